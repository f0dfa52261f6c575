#!/usr/bin/env bash
# The service manager's message-queue callback against a private broker.
# Usage: bench/mgr_mq/run.sh [messages]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/with_broker.sh" "$root/build/release/service/mgr_mq_bench" "$@"
