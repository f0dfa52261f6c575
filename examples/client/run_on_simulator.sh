#!/usr/bin/env bash
# run_on_simulator.sh SIMULATOR PROGRAM [options]
# Starts the platform simulator playing a video server (--media) on a free
# port, runs PROGRAM --port N [options] against it once and stops the
# simulator; PROGRAM's exit code, or 1 when the simulator itself failed (a
# sanitizer's report in it, for one), with what the simulator printed.
set -euo pipefail
simulator=$1 program=$2
shift 2
work=$(mktemp -d /tmp/zov-client-example.XXXXXX)
sim_pid=""
finish() {
  local code=$? sim_code=0
  exec 3>&- # the simulator ends when its standard input closes
  if [ -n "$sim_pid" ]; then
    wait "$sim_pid" 2>/dev/null || sim_code=$?
  fi
  if [ "$sim_code" != 0 ]; then
    echo "the simulator ended with $sim_code:" >&2
    cat "$work/simulator.out" >&2
    [ "$code" != 0 ] || code=1
  fi
  rm -rf "$work"
  exit "$code"
}
trap finish EXIT

mkfifo "$work/in"
"$simulator" --media <"$work/in" >"$work/simulator.out" 2>&1 &
sim_pid=$!
exec 3>"$work/in"
port=""
for _ in $(seq 1 600); do
  port=$(sed -n 's/^port //p' "$work/simulator.out")
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "the simulator did not start:" >&2
  cat "$work/simulator.out" >&2
  exit 1
fi
"$program" --port "$port" "$@"
