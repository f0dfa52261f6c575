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

# shellcheck source=bench/http/common.sh
. "$root/bench/http/common.sh"

ZOV_JOBS=${ZOV_JOBS:-4} bash "$root/scripts/build.sh" release >/dev/null
server_bin=$root/build/release/service/http_bench_server

make_work zov-bench-http

# A GET on a new connection each, as a client without keep-alive sends it.
get() {
  load "$1" -H 'Connection: close'
}

start_ours
start_nginx <<CONF
    location / {
      default_type "text/plain; charset=UTF-8";
      return 200 '$body';
    }
CONF

print_settings
: >"$work/ours.txt"
: >"$work/nginx.txt"
for _ in $(seq "$rounds"); do
  get "$our_url" >>"$work/ours.txt"
  get "$nginx_url" >>"$work/nginx.txt"
done
ours_rps=$(cut -d' ' -f1 "$work/ours.txt" | median)
ours_p99=$(cut -d' ' -f2 "$work/ours.txt" | median)
nginx_rps=$(cut -d' ' -f1 "$work/nginx.txt" | median)
nginx_p99=$(cut -d' ' -f2 "$work/nginx.txt" | median)

# One worker held in the slow handler for the whole run, again and again. Nor
# may this loop keep the fifo open.
( while :; do curl -s -o /dev/null "http://127.0.0.1:$our_port/slow"; done ) 3>&- &
slow_pid=$!
sleep 0.5
read -r held_rps held_p99 _ < <(get "$our_url")
read -r work_rps work_p99 _ < <(get "http://127.0.0.1:$our_port/work")
kill "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
slow_pid=""

printf '\n%-44s %12s %10s\n' "" "requests/s" "p99 ms"
printf '%-44s %12s %10s\n' "zovhttp, 4 workers (median of $rounds)" "$ours_rps" "$ours_p99"
printf '%-44s %12s %10s\n' "nginx, 4 workers, keep-alive off (median)" "$nginx_rps" "$nginx_p99"
printf '%-44s %12s\n' "ratio ours/nginx (target >= 1.00)" "$(ratio "$ours_rps" "$nginx_rps")"
printf '%-44s %12s %10s\n' "zovhttp, one worker held in a 2 s handler" "$held_rps" "$held_p99"
printf '%-44s %12s %10s\n' "  the same, route served by the workers" "$work_rps" "$work_p99"
printf '%-44s %12s\n' "held run p99 under 20 ms" "$(awk -v p="$held_p99" 'BEGIN { print (p < 20) ? "yes" : "no" }')"
printf '%-44s %12s\n' "held run p99 within nginx's p99 (same load)" "$(awk -v p="$held_p99" -v n="$nginx_p99" 'BEGIN { print (p <= n) ? "yes" : "no" }')"
