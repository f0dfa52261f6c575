#!/usr/bin/env bash
# Runs with the broker of bench/with_broker.sh: the plain publish rate of
# bench/mq, then the door benchmark with 1 and 128 controllers and the ratio.
set -euo pipefail
svc=$(cd "$(dirname "$0")/../.." && pwd)/build/release/service
events=$1
plain=$("$svc/mq_bench" "$events" | awk '/plain rabbitmq-c publish loop/ {print $(NF-1)}')
echo "plain rabbitmq-c publish loop: $plain msgs/s"
for n in 1 128; do
  line=$("$svc/door_bench" "$events" "$n" || true)
  echo "$line"
  rate=$(echo "$line" | awk '{print $(NF-1)}')
  awk -v r="$rate" -v p="$plain" 'BEGIN { if (p + 0 > 0) printf "  ratio door/plain: %.2f (target 0.5)\n", r / p }'
done
