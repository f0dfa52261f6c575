#!/usr/bin/env bash
# build.sh test|tsan|release : configures and builds into build/<kind>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-test}
jobs=${ZOV_JOBS:-$(nproc)}
case "$kind" in
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=ON -DZOV_TSAN=OFF -DZOV_BUILD_TESTS=ON) ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=OFF -DZOV_TSAN=ON -DZOV_BUILD_TESTS=ON) ;;
  release) opts=(-DCMAKE_BUILD_TYPE=Release -DZOV_SANITIZE=OFF -DZOV_TSAN=OFF -DZOV_BUILD_TESTS=OFF -DZOV_BUILD_BENCH=ON) ;;
  *) echo "usage: $0 test|tsan|release" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$root/build/$kind" -j "$jobs"
