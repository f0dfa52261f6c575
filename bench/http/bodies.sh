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
# KEEPALIVE=1 lets wrk keep its connections and nginx keep them too (ours
# closes each after its reply, so its clients connect anew).
#
#   bash bench/http/bodies.sh    (DURATION=10s CONNECTIONS=16 THREADS=4 ROUNDS=3 KEEPALIVE=)
#   HTTP_BENCH_SERVER=<path of a bench server built elsewhere> skips the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
duration=${DURATION:-10s}
conns=${CONNECTIONS:-16}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
reply='{"ret":0, "content":{}}'

# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

if [ -z "${HTTP_BENCH_SERVER:-}" ]; then
  ZOV_JOBS=${ZOV_JOBS:-4} bash "$root/scripts/build.sh" release >/dev/null
fi
server_bin=${HTTP_BENCH_SERVER:-$root/build/release/service/http_bench_server}

make_work zov-bench-bodies
if [ -n "${KEEPALIVE:-}" ]; then
  nginx_keepalive=65
  wrk_connection="keep-alive"
fi

# wrk's script for a POST of $1 bytes (none: a GET).
script_of() {
  local f=$work/post-$1.lua
  if [ "$1" -gt 0 ]; then
    cat >"$f" <<LUA
wrk.method = "POST"
wrk.body = string.rep("b", $1)
wrk.headers["Content-Type"] = "application/json"
LUA
  else
    : >"$f"
  fi
  [ -n "${KEEPALIVE:-}" ] || echo 'wrk.headers["Connection"] = "close"' >>"$f"
  echo "$f"
}

start_ours

# A static file answers a GET; a POST to it gets 405, turned into the same
# answer. nginx's workers run as another user (nobody, when started by root).
mkdir -p "$work/nginx/html"
printf '%s' "$reply" >"$work/nginx/html/json"
chmod 755 "$work" "$work/nginx" "$work/nginx/html"
chmod 644 "$work/nginx/html/json"
# Each body read whole into one buffer in memory, as ours is.
start_nginx 'client_max_body_size 1m;' 'client_body_buffer_size 1m;' 'client_body_in_single_buffer on;' <<CONF
    location / {
      # The body is read before the answer is made.
      mirror /read;
      mirror_request_body on;
      default_type "text/plain; charset=UTF-8";
      root $work/nginx/html;
      error_page 405 =200 /answer;
    }
    location = /read { internal; return 204; }
    location = /answer {
      default_type "text/plain; charset=UTF-8";
      return 200 '$reply';
    }
CONF

print_settings
printf '\n%-28s %12s %10s %12s %10s %8s\n' "" "ours req/s" "p99 ms" "nginx req/s" "p99 ms" "ratio"
for size in 0 65536 262144; do
  script=$(script_of "$size")
  : >"$work/ours.txt"
  : >"$work/nginx.txt"
  for _ in $(seq "$rounds"); do
    load "$our_url" -s "$script" >>"$work/ours.txt"
    load "$nginx_url" -s "$script" >>"$work/nginx.txt"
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
    "$(ratio "$ours_rps" "$nginx_rps")"
  [ "$bad" -eq 0 ] || echo "  ($bad answers other than 2xx in these runs)"
done
