#!/usr/bin/env bash
# Load test of the embedded HTTP server beside nginx from Debian: the same
# body, 4 workers each, a new connection for every request. Then runs in which
# one of our workers is held in a 2-second handler the whole time, against a
# quick route and against a route served by the workers. Prints requests per
# second, p99 latency and the ratio ours/nginx. The p99 figures follow the
# machine's load: nginx's p99 in the same run is the yardstick.
#
# The two servers take turns (ROUNDS runs each) so that both see the same
# machine; the median of each is printed.
#
#   bash bench/http/run.sh    (DURATION=10s CONNECTIONS=64 THREADS=4 ROUNDS=3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
duration=${DURATION:-10s}
conns=${CONNECTIONS:-64}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
body='{"ret":0, "content":{}}'

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/deps.d/http.txt)" >&2; exit 1; }
done

ZOV_JOBS=${ZOV_JOBS:-4} bash "$root/scripts/build.sh" release >/dev/null
server_bin=$root/build/release/service/http_bench_server

work=$(mktemp -d /tmp/zov-bench-http.XXXXXX)
server_pid=""
nginx_pid=""
slow_pid=""
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  exit 1
}

# Runs wrk against $1; prints "<requests per second> <p99 in ms>".
load() {
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency -H 'Connection: close' "$1")
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      ms = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : (unit == "m") ? v * 60000 : v
    }
    END { printf "%.0f %.2f\n", rps, ms }' <<<"$out"
}

# Our server, fed through a fifo so that closing it stops the server.
mkfifo "$work/in"
"$server_bin" 4 <"$work/in" >"$work/port" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q '^port' "$work/port" && break; sleep 0.1; done
our_port=$(awk '/^port/ { print $2 }' "$work/port")
[ -n "$our_port" ] || { echo "the bench server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
our_url=http://127.0.0.1:$our_port/json
wait_for "$our_url"

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "text/plain; charset=UTF-8";
      return 200 '$body';
    }
  }
}
CONF
# Neither nginx nor the slow loop may keep the fifo open: the server stops
# when its last writer is gone.
nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx-error.log" 3>&- &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port/json
wait_for "$nginx_url"

echo "wrk: $threads threads, $conns connections, $duration, Connection: close; load average $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/ours.txt"
: >"$work/nginx.txt"
for _ in $(seq "$rounds"); do
  load "$our_url" >>"$work/ours.txt"
  load "$nginx_url" >>"$work/nginx.txt"
done
# Median of each column: "<requests per second> <p99 in ms>".
median() {
  local rps p99
  rps=$(cut -d' ' -f1 "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  p99=$(cut -d' ' -f2 "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$rps $p99"
}
read -r ours_rps ours_p99 < <(median "$work/ours.txt")
read -r nginx_rps nginx_p99 < <(median "$work/nginx.txt")

# One worker held in the slow handler for the whole run, again and again.
( while :; do curl -s -o /dev/null "http://127.0.0.1:$our_port/slow"; done ) 3>&- &
slow_pid=$!
sleep 0.5
read -r held_rps held_p99 < <(load "$our_url")
read -r work_rps work_p99 < <(load "http://127.0.0.1:$our_port/work")
kill "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
slow_pid=""

printf '\n%-44s %12s %10s\n' "" "requests/s" "p99 ms"
printf '%-44s %12s %10s\n' "zovhttp, 4 workers (median of $rounds)" "$ours_rps" "$ours_p99"
printf '%-44s %12s %10s\n' "nginx, 4 workers, keep-alive off (median)" "$nginx_rps" "$nginx_p99"
printf '%-44s %12s\n' "ratio ours/nginx (target >= 1.00)" "$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"
printf '%-44s %12s %10s\n' "zovhttp, one worker held in a 2 s handler" "$held_rps" "$held_p99"
printf '%-44s %12s %10s\n' "  the same, route served by the workers" "$work_rps" "$work_p99"
printf '%-44s %12s\n' "held run p99 under 20 ms" "$(awk -v p="$held_p99" 'BEGIN { print (p < 20) ? "yes" : "no" }')"
printf '%-44s %12s\n' "held run p99 within nginx's p99 (same load)" "$(awk -v p="$held_p99" -v n="$nginx_p99" 'BEGIN { print (p <= n) ? "yes" : "no" }')"
