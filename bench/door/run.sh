#!/usr/bin/env bash
# Card swipes through the door module to a private broker with 1 and 128
# controllers, each beside the plain publish loop in the same run.
# Usage: bench/door/run.sh [events]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/bench/with_broker.sh" bash "$root/bench/door/compare.sh" "${1:-4000}"
