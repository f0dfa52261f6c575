#!/usr/bin/env bash
# The message-queue benchmark against a private broker.
# Usage: bench/mq/run.sh [messages [plain16|layer16]] (one side alone, for a profiler)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/with_broker.sh" "$root/build/release/service/mq_bench" "$@"
