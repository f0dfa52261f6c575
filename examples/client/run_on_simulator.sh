#!/usr/bin/env bash
# run_on_simulator.sh SIMULATOR PROGRAM [options]
# Starts the platform simulator playing a video server (--media) on a free
# port, runs PROGRAM --port N [options] against it once and stops the
# simulator; PROGRAM's exit code.
set -euo pipefail
simulator=$1 program=$2
shift 2
work=$(mktemp -d /tmp/zov-client-example.XXXXXX)
sim_pid=""
finish() {
  exec 3>&- # the simulator ends when its standard input closes
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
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
