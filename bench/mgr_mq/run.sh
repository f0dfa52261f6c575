#!/usr/bin/env bash
# Builds the release tree, starts a private broker, runs the benchmark of the
# service manager's message-queue callback against it and stops the broker.
# Usage: bench/mgr_mq/run.sh [messages]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/build.sh release
export ZOV_TEST_STATE=$(mktemp -d /tmp/zov-bench.XXXXXX)
chmod 755 "$ZOV_TEST_STATE"
cleanup() {
  bash scripts/services/rabbitmq.sh stop || true
  rm -rf "$ZOV_TEST_STATE"
}
trap cleanup EXIT
bash scripts/services/rabbitmq.sh start
set -a
source "$ZOV_TEST_STATE/rabbitmq.env"
set +a
build/release/service/mgr_mq_bench "$@"
