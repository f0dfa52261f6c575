#!/usr/bin/env bash
# The message-queue benchmark against a private broker. Usage: bench/mq/run.sh [messages]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/with_broker.sh" "$root/build/release/service/mq_bench" "$@"
