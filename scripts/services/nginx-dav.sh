#!/usr/bin/env bash
# nginx-dav.sh start|stop : a private nginx on loopback that stores what is
# PUT to it (WebDAV), standing in for the file-saver server in the tests.
# start writes ZOV_SAVER_HOST, ZOV_SAVER_PORT and ZOV_SAVER_DIR (where the
# stored files appear) to $ZOV_TEST_STATE/nginx-dav.env.
set -euo pipefail
state=${ZOV_TEST_STATE:?ZOV_TEST_STATE must name the test state folder}
info="$state/nginx-dav.info"

. "$(dirname "$0")/lib/ports.sh"

start() {
  if ! command -v nginx >/dev/null; then
    echo "nginx-dav.sh: nginx is not installed; tests that need it will skip" >&2
    return 0
  fi
  local dir port try
  dir=$(mktemp -d /tmp/zov-nginx.XXXXXX)
  mkdir -p "$dir/files" "$dir/tmp"
  # Workers run as an unprivileged user when started by root.
  chmod 755 "$dir"
  chmod 777 "$dir/files" "$dir/tmp"
  echo "dir=$dir" >"$info"
  for try in 1 2 3 4 5; do
    port=$(service_port)
    cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/files;
    client_max_body_size 64m;
    location / {
      dav_methods PUT;
      dav_access user:rw group:r all:r;
    }
  }
}
CONF
    if nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon on;' 2>"$dir/start.err"; then
      # nginx must not outlive the test state: once the folder is removed
      # without a stop (an interrupted run), this watcher ends it.
      local master
      for _ in $(seq 1 50); do [ -s "$dir/nginx.pid" ] && break; sleep 0.1; done
      master=$(cat "$dir/nginx.pid")
      (
        while kill -0 "$master" 2>/dev/null && [ -d "$state" ]; do sleep 2; done
        kill -QUIT "$master" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
        rm -rf "$dir" || true
      ) </dev/null >/dev/null 2>&1 &
      disown || true
      cat >"$state/nginx-dav.env" <<ENV
ZOV_SAVER_HOST=127.0.0.1
ZOV_SAVER_PORT=$port
ZOV_SAVER_DIR=$dir/files
ENV
      echo "nginx-dav.sh: WebDAV on 127.0.0.1:$port, files in $dir/files"
      return 0
    fi
  done
  echo "nginx-dav.sh: nginx did not start" >&2
  cat "$dir/start.err" "$dir/error.log" >&2 2>/dev/null || true
  stop
  return 1
}

stop() {
  [ -f "$info" ] || return 0
  local dir pid
  dir=$(sed -n 's/^dir=//p' "$info")
  if [ -f "$dir/nginx.pid" ]; then
    pid=$(cat "$dir/nginx.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -QUIT "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  case "$dir" in /tmp/zov-nginx.*) rm -rf "$dir" || true ;; esac
  rm -f "$info" "$state/nginx-dav.env"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
