#!/usr/bin/env bash
# Installs what is missing, builds the test build, starts the services the
# tests need, runs every test and stops the services again.
# test.sh [--tsan] [ctest arguments]: --tsan runs the ThreadSanitizer build
# (build/tsan) instead of the AddressSanitizer one. $ZOV_BUILD_DIR picks
# another build folder, as for scripts/build.sh.
# After the tests of the usual build comes the clang check: every target
# built by clang (scripts/build.sh clang, build/clang), so that code clang
# cannot build fails the run, and there the tests labelled loads_libs (those
# that reach a call into a library loaded by name, where a call through a
# pointer of another function type, which only clang's UBSan sees, would
# cross; cmake/ZovBuild.cmake finds them from the build), or the
# same ctest arguments when some are given. ZOV_CLANG=0 leaves it out; it is
# left out too with --tsan and with $ZOV_BUILD_DIR, which name the one build
# to run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ -z "${ZOV_BUILD_DIR:-}" ] || export ZOV_BUILD_DIR=$(realpath -m "$ZOV_BUILD_DIR")
cd "$root"
kind=test
if [ "${1:-}" = --tsan ]; then
  kind=tsan
  shift
fi
clang_check=${ZOV_CLANG:-1}
[ "$kind" = test ] && [ -z "${ZOV_BUILD_DIR:-}" ] || clang_check=0
bash scripts/install-deps.sh
bash scripts/build.sh "$kind"
# Built before any service starts, so that a build that fails stops the
# run before the tests.
clang_build_s=$SECONDS
[ "$clang_check" = 0 ] || bash scripts/build.sh clang
clang_build_s=$((SECONDS - clang_build_s))

export ZOV_TEST_STATE=$(mktemp -d /tmp/zov-test.XXXXXX)
chmod 755 "$ZOV_TEST_STATE"
started=()
stop_services() {
  cd "$root"
  for ((i=${#started[@]}-1; i>=0; i--)); do
    bash "${started[$i]}" stop || true
  done
  rm -rf "$ZOV_TEST_STATE"
}
trap stop_services EXIT

# Each service script starts its server and writes the variables the tests
# read to $ZOV_TEST_STATE/<name>.env.
for svc in scripts/services/*.sh; do
  [ -e "$svc" ] || continue
  bash "$svc" start
  started+=("$svc")
done
for envf in "$ZOV_TEST_STATE"/*.env; do
  [ -e "$envf" ] || continue
  set -a; source "$envf"; set +a
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Every report is printed and the run goes on; a process that reported exits
# with 66, which fails its test.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/scripts/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1}
cd "${ZOV_BUILD_DIR:-$root/build/$kind}"
status=0
rm -f Testing/Temporary/LastTestsFailed.log
ctest --output-on-failure -j "${ZOV_TEST_JOBS:-$(nproc)}" "$@" || status=$?
usual_build=$PWD

# What each failed test said, in short (where it failed, what was expected,
# a sanitizer's report, its time), from ctest's log of a build: the full
# output is above, but a reader of the tail sees only the end.
failure_digest() {
  local dir=$1 failed=$1/Testing/Temporary/LastTestsFailed.log log=$1/Testing/Temporary/LastTest.log
  [ -s "$failed" ] && [ -s "$log" ] || return 0
  echo "== failed in ${dir#"$root"/}, in short (the whole output is above) =="
  while IFS=: read -r _ name; do
    echo "-- $name"
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Testing: / { on = substr($0, index($0, "Testing: ") + 9) == name; next }
      !on { next }
      /^"[^"]*" end time:/ { exit }
      /: Failure$|Sanitizer|runtime error|^SUMMARY|Google Test trace|^Test time =|Timeout|Exception|Child aborted|^\[  FAILED  \]/ { left = 6 }
      left > 0 { print substr($0, 1, 240); left--; if (++shown >= 40) exit }' "$log"
  done <"$failed"
}

if [ "$clang_check" != 0 ]; then
  echo "== clang check (build/clang) =="
  cd "$root/build/clang"
  rm -f Testing/Temporary/LastTestsFailed.log
  [ $# -gt 0 ] || set -- -L loads_libs
  clang_run_s=$SECONDS
  ctest --output-on-failure -j "${ZOV_TEST_JOBS:-$(nproc)}" "$@" || status=$?
  echo "== clang check: build ${clang_build_s} s, tests $((SECONDS - clang_run_s)) s =="
fi
if [ "$status" != 0 ]; then
  failure_digest "$usual_build"
  [ "$clang_check" = 0 ] || failure_digest "$root/build/clang"
fi
exit $status
