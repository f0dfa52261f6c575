#!/usr/bin/env bash
# Installs what is missing, builds the test build, starts the services the
# tests need, runs every test and stops the services again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh test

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
cd "$root/build/test"
ctest --output-on-failure -j "${ZOV_TEST_JOBS:-$(nproc)}" "$@"
