#!/usr/bin/env bash
# Runs with the broker of bench/with_broker.sh: the door benchmark with 1 and
# 128 controllers, each beside the plain publish loop measured in the same
# process run.
set -euo pipefail
svc=$(cd "$(dirname "$0")/../.." && pwd)/build/release/service
events=$1
status=0
for n in 1 128; do
  echo "== $n controller(s), $events swipes"
  "$svc/door_bench" "$events" "$n" || status=1
done
exit $status
