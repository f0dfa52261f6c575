#!/usr/bin/env bash
# POSTs with bodies of 64 KiB and 256 KiB to the embedded HTTP server beside
# nginx from Debian reading the same bodies whole into memory before it
# answers: 4 workers each, a new connection for every request. The route is
# the bench server's quick "/json", which takes the body whole as a handler
# does (http_sever_request_parse); nginx reads each body into one buffer
# (mirror_request_body) and then answers the same text. Prints requests per
# second, p99 latency and the ratio ours/nginx for each size, and the same
# for a request without a body as a yardstick.
#
# The two servers take turns (ROUNDS runs each) so that both see the same
# machine; the median of each is printed. All connections come from one
# address, which holds at most a quarter of the body budget (16 MiB): the
# connections are kept few enough that their bodies stay within it.
#
#   bash bench/http/bodies.sh    (DURATION=10s CONNECTIONS=16 THREADS=4 ROUNDS=3)
#   HTTP_BENCH_SERVER=<path of a bench server built elsewhere> skips the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
duration=${DURATION:-10s}
conns=${CONNECTIONS:-16}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
reply='{"ret":0, "content":{}}'

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/deps.d/http.txt)" >&2; exit 1; }
done

if [ -z "${HTTP_BENCH_SERVER:-}" ]; then
  ZOV_JOBS=${ZOV_JOBS:-4} bash "$root/scripts/build.sh" release >/dev/null
fi
server_bin=${HTTP_BENCH_SERVER:-$root/build/release/service/http_bench_server}

work=$(mktemp -d /tmp/zov-bench-bodies.XXXXXX)
server_pid=""
nginx_pid=""
cleanup() {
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

# wrk's script for a POST of $1 bytes (none: a GET).
script_of() {
  local f=$work/post-$1.lua
  if [ "$1" -gt 0 ]; then
    cat >"$f" <<LUA
wrk.method = "POST"
wrk.body = string.rep("b", $1)
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA
  else
    echo 'wrk.headers["Connection"] = "close"' >"$f"
  fi
  echo "$f"
}

# Runs wrk against $1 with the script $2; prints "<requests per second> <p99
# in ms> <answers other than 2xx>".
load() {
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency -s "$2" "$1")
  awk '
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      ms = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : (unit == "m") ? v * 60000 : v
    }
    END { printf "%.0f %.2f %d\n", rps, ms, bad }' <<<"$out"
}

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
mkdir -p "$work/nginx/html"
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
  # Each body read whole into one buffer in memory, as ours is.
  client_max_body_size 1m;
  client_body_buffer_size 1m;
  client_body_in_single_buffer on;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      # The body is read before the answer is made.
      mirror /read;
      mirror_request_body on;
      default_type "text/plain; charset=UTF-8";
      # A static file answers a GET; a POST to it gets 405, turned into
      # the same answer.
      root $work/nginx/html;
      error_page 405 =200 /answer;
    }
    location = /read { internal; return 204; }
    location = /answer {
      default_type "text/plain; charset=UTF-8";
      return 200 '$reply';
    }
  }
}
CONF
printf '%s' "$reply" >"$work/nginx/html/json"
# nginx's workers run as another user (nobody, when started by root).
chmod 755 "$work" "$work/nginx" "$work/nginx/html"
chmod 644 "$work/nginx/html/json"
nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx-error.log" 3>&- &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port/json
wait_for "$nginx_url"

echo "wrk: $threads threads, $conns connections, $duration, Connection: close; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-28s %12s %10s %12s %10s %8s\n' "" "ours req/s" "p99 ms" "nginx req/s" "p99 ms" "ratio"
median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
for size in 0 65536 262144; do
  script=$(script_of "$size")
  : >"$work/ours.txt"
  : >"$work/nginx.txt"
  for _ in $(seq "$rounds"); do
    load "$our_url" "$script" >>"$work/ours.txt"
    load "$nginx_url" "$script" >>"$work/nginx.txt"
  done
  ours_rps=$(cut -d' ' -f1 "$work/ours.txt" | median)
  ours_p99=$(cut -d' ' -f2 "$work/ours.txt" | median)
  nginx_rps=$(cut -d' ' -f1 "$work/nginx.txt" | median)
  nginx_p99=$(cut -d' ' -f2 "$work/nginx.txt" | median)
  bad=$(awk '{ s += $3 } END { print s + 0 }' "$work/ours.txt" "$work/nginx.txt")
  case $size in
    0) what="GET, no body" ;;
    *) what="POST, $((size / 1024)) KiB body" ;;
  esac
  printf '%-28s %12s %10s %12s %10s %8s\n' "$what" "$ours_rps" "$ours_p99" "$nginx_rps" "$nginx_p99" \
    "$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"
  [ "$bad" -eq 0 ] || echo "  ($bad answers other than 2xx in these runs)"
done
