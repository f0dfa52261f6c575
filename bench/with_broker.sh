#!/usr/bin/env bash
# Builds the release tree, starts a private RabbitMQ broker, runs the given
# command with ZOV_AMQP_* set, and stops the broker.
# Usage: bench/with_broker.sh COMMAND [ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh release
export ZOV_TEST_STATE=$(mktemp -d /tmp/zov-bench.XXXXXX)
chmod 755 "$ZOV_TEST_STATE"
cleanup() {
  bash "$root/scripts/services/rabbitmq.sh" stop || true
  rm -rf "$ZOV_TEST_STATE"
}
trap cleanup EXIT
bash scripts/services/rabbitmq.sh start
set -a
source "$ZOV_TEST_STATE/rabbitmq.env"
set +a
"$@"
