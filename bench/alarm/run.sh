#!/usr/bin/env bash
# Builds the release tree and runs the open-alarm benchmark. Usage: bench/alarm/run.sh [alarms]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/build.sh release
build/release/service/alarm_bench "$@"
