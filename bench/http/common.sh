# shellcheck shell=bash disable=SC2154
# What bench/http/run.sh and bench/http/bodies.sh share: the tools they need,
# the temporary folder and its clean-up, our bench server and nginx started
# in that folder, and the figures read from wrk. Sourced once `root`,
# `duration`, `conns` and `threads` are set (and `server_bin` before
# start_ours).

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/deps.d/http.txt)" >&2; exit 1; }
done

work=""
server_pid=""
nginx_pid=""
# A client a script keeps running beside wrk (run.sh's slow loop), if any.
slow_pid=""
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
}

# The temporary folder everything lives in, named /tmp/$1.XXXXXX; it goes
# with the servers when the script ends.
make_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap cleanup EXIT
}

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

# Our server ($server_bin, 4 workers), fed through a fifo so that closing it
# stops the server. Sets our_port and our_url (its "/json").
start_ours() {
  mkfifo "$work/in"
  "$server_bin" 4 <"$work/in" >"$work/port" 2>"$work/server.err" &
  server_pid=$!
  exec 3>"$work/in"
  for _ in $(seq 100); do grep -q '^port' "$work/port" && break; sleep 0.1; done
  our_port=$(awk '/^port/ { print $2 }' "$work/port")
  [ -n "$our_port" ] || { echo "the bench server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
  our_url=http://127.0.0.1:$our_port/json
  wait_for "$our_url"
}

# nginx, 4 workers, keep-alive off, on a free loopback port. The arguments
# are further directives of its http block, one each; standard input is what
# its server block holds beside the listen. Sets nginx_port and nginx_url (its
# "/json").
start_nginx() {
  local server
  server=$(cat)
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  {
    cat <<CONF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout ${nginx_keepalive:-0};
  client_body_temp_path $work/nginx;
CONF
    [ $# -eq 0 ] || printf '  %s\n' "$@"
    cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port;
$server
  }
}
CONF
  } >"$work/nginx.conf"
  # nginx may not keep the fifo open: our server stops when its last writer
  # is gone.
  nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx-error.log" 3>&- &
  nginx_pid=$!
  nginx_url=http://127.0.0.1:$nginx_port/json
  wait_for "$nginx_url"
}

print_settings() {
  echo "wrk: $threads threads, $conns connections, $duration, ${wrk_connection:-Connection: close}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Runs wrk against $1, with the further wrk arguments after it; prints
# "<requests per second> <p99 in ms> <answers other than 2xx>".
load() {
  local url=$1 out
  shift
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url")
  awk '
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      ms = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : (unit == "m") ? v * 60000 : v
    }
    END { printf "%.0f %.2f %d\n", rps, ms, bad }' <<<"$out"
}

# The median of the numbers on standard input, one a line.
median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# $1 / $2 with two decimals (0 when $2 is 0).
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'
}
