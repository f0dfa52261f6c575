#!/usr/bin/env bash
# Builds the release tree, starts a private broker and runs the door
# benchmark with 1 and 128 controllers beside the plain publish loop of
# bench/mq. Usage: bench/door/run.sh [events]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
events=${1:-2000}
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
plain=$(build/release/service/mq_bench "$events" | awk '/plain rabbitmq-c publish loop/ {print $NF}')
echo "plain rabbitmq-c publish loop: $plain msgs/s"
for n in 1 128; do
  line=$(build/release/service/door_bench "$events" "$n" || true)
  echo "$line"
  rate=$(echo "$line" | awk '{print $(NF-1)}')
  awk -v r="$rate" -v p="$plain" 'BEGIN { if (p > 0) printf "  ratio door/plain: %.2f (target 0.5)\n", r / p }'
done
