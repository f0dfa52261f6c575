#!/usr/bin/env bash
# Memory the alarm spool takes for the texts it holds while the broker is
# away. Usage: bench/alarm_spool/run.sh [texts]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/build.sh release
build/release/service/alarm_spool_bench "$@"
