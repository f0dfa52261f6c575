#!/usr/bin/env bash
# mariadb.sh start|stop : a throw-away MariaDB on loopback for the tests.
#
# The server lives in $ZOV_TEST_STATE/mariadb (its own data folder, socket and
# a free port), speaks SQL Server's dialect (bracketed names) and is reached
# through its ODBC driver registered in a private ODBC configuration, so the
# machine's /etc/odbc*.ini are neither read nor changed. On start the variables
# the tests read are written to $ZOV_TEST_STATE/mariadb.env.
set -euo pipefail

: "${ZOV_TEST_STATE:?ZOV_TEST_STATE must name the folder for test state}"
base="$ZOV_TEST_STATE/mariadb"
data="$base/data"
run="$base/run"
# Temporary tables live in a folder of this server's own: at its start a
# server removes every "#sql" file in its temporary folder, and in a folder
# shared with another suite's server (/tmp) it would take that one's tables
# away under it, its set-up's included.
tmp="$base/tmp"
odbc="$ZOV_TEST_STATE/odbc"
sock="$run/mariadb.sock"
pidf="$run/mariadb.pid"
envf="$ZOV_TEST_STATE/mariadb.env"
dsn=zovtest
db=zovtest
db_user=zov

client() { mariadb --no-defaults --socket="$sock" -uroot "$@"; }

. "$(dirname "$0")/lib/ports.sh"

find_driver() {
  local f
  for f in /usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so /usr/lib/*/odbc/libmaodbc.so /usr/lib/odbc/libmaodbc.so; do
    [ -e "$f" ] && { echo "$f"; return 0; }
  done
  return 1
}

start() {
  command -v mariadbd >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
  local driver
  driver=$(find_driver) || { echo "mariadb.sh: the MariaDB ODBC driver (odbc-mariadb) is not installed" >&2; exit 1; }

  # a server left over from an earlier start in this folder goes first
  stop
  rm -rf "$base"
  mkdir -p "$data" "$run" "$tmp" "$odbc"
  local as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    # the server refuses to run as root; its folders must be writable by it
    as_user=(--user=mysql)
    chown -R mysql: "$base"
  fi

  mariadb-install-db --no-defaults --datadir="$data" --tmpdir="$tmp" "${as_user[@]}" \
    --auth-root-authentication-method=normal --skip-test-db >"$base/install.log" 2>&1 ||
    { cat "$base/install.log" >&2; exit 1; }

  local port="" try
  for try in 1 2 3 4 5; do
    port=$(service_port)
    mariadbd --no-defaults --datadir="$data" --tmpdir="$tmp" "${as_user[@]}" \
      --socket="$sock" --pid-file="$pidf" --log-error="$run/error.log" \
      --bind-address=127.0.0.1 --port="$port" --skip-name-resolve --skip-log-bin \
      --sql-mode=MSSQL --character-set-server=gbk --collation-server=gbk_chinese_ci \
      --innodb-buffer-pool-size=32M --innodb-log-file-size=8M --performance-schema=OFF \
      >/dev/null 2>&1 &
    local pid=$! ok=0
    for _ in $(seq 150); do
      if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then ok=1; break; fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    [ "$ok" -eq 1 ] && break
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    port=""
  done
  if [ -z "$port" ]; then
    echo "mariadb.sh: the server did not start" >&2
    tail -20 "$run/error.log" >&2 || true
    exit 1
  fi
  # The server must not outlive the test state: once the folder is removed
  # without a stop (an interrupted run), this watcher ends the server.
  local server_pid
  server_pid=$(cat "$pidf")
  (
    while kill -0 "$server_pid" 2>/dev/null && [ -d "$data" ]; do sleep 2; done
    kill "$server_pid" 2>/dev/null || true
  ) </dev/null >/dev/null 2>&1 &
  disown || true

  # The tests' user may create databases of its own, so that test processes
  # running side by side each work in their own database.
  local pw
  pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  client <<SQL
CREATE DATABASE $db CHARACTER SET gbk COLLATE gbk_chinese_ci;
CREATE USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER '$db_user'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO '$db_user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$db_user'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL

  cat >"$odbc/odbcinst.ini" <<INI
[MariaDB]
Description = MariaDB Connector/ODBC
Driver = $driver
Threading = 0
INI
  # The client character set is GBK, the code page that the site's
  # database hands its Chinese texts over in. No password is kept here.
  cat >"$odbc/odbc.ini" <<INI
[$dsn]
Driver = MariaDB
SERVER = 127.0.0.1
PORT = $port
DATABASE = $db
CHARSET = gbk
INI
  chmod 600 "$odbc/odbc.ini"

  cat >"$envf" <<ENV
ODBCSYSINI=$odbc
ODBCINI=$odbc/odbc.ini
ZOV_ODBC_DSN=$dsn
ZOV_DB_IP=127.0.0.1
ZOV_DB_PORT=$port
ZOV_DB_NAME=$db
ZOV_DB_USER=$db_user
ZOV_DB_PASSWORD=$pw
ZOV_DB_SOCKET=$sock
ENV
  chmod 600 "$envf"
  echo "mariadb: 127.0.0.1:$port"
}

stop() {
  [ -f "$pidf" ] || return 0
  local pid
  pid=$(cat "$pidf")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
