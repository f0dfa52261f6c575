#!/usr/bin/env bash
# build.sh test|tsan|release|clang : configures and builds into build/<kind>,
# or into $ZOV_BUILD_DIR when set (a second compiler's build beside the first:
# CC=clang CXX=clang++ ZOV_BUILD_DIR=build/clang-test bash scripts/build.sh test).
# clang is the check build scripts/test.sh adds after the tests: clang with
# UndefinedBehaviorSanitizer alone and line tables only, every target; the
# tests that do not reach a library loaded by name (no loads_libs label) are
# compiled, not linked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-test}
jobs=${ZOV_JOBS:-$(nproc)}
case "$kind" in
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=ON -DZOV_TSAN=OFF -DZOV_BUILD_TESTS=ON) ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=OFF -DZOV_TSAN=ON -DZOV_BUILD_TESTS=ON) ;;
  release) opts=(-DCMAKE_BUILD_TYPE=Release -DZOV_SANITIZE=OFF -DZOV_TSAN=OFF -DZOV_BUILD_TESTS=OFF -DZOV_BUILD_BENCH=ON) ;;
  clang)
    export CC=clang CXX=clang++
    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
      -DZOV_SANITIZE=OFF -DZOV_TSAN=OFF -DZOV_UBSAN=ON -DZOV_CHECK_BUILD=ON -DZOV_BUILD_TESTS=ON)
    ;;
  *) echo "usage: $0 test|tsan|release|clang" >&2; exit 2 ;;
esac
dir=$(realpath -m "${ZOV_BUILD_DIR:-$root/build/$kind}")
cmake -S "$root" -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
