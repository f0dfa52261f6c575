#!/usr/bin/env bash
# rabbitmq.sh start|stop : a private RabbitMQ broker on loopback for the tests,
# with its own node name, ports and folders, so that several can run at once.
# start writes ZOV_AMQP_HOST, ZOV_AMQP_PORT, ZOV_AMQP_USER, ZOV_AMQP_PASSWORD
# to $ZOV_TEST_STATE/rabbitmq.env.
set -euo pipefail
state=${ZOV_TEST_STATE:?ZOV_TEST_STATE must name the test state folder}
info="$state/rabbitmq.info"

. "$(dirname "$0")/lib/ports.sh"

start_once() {
  if ! id rabbitmq >/dev/null 2>&1 || ! command -v rabbitmq-server >/dev/null; then
    echo "rabbitmq.sh: rabbitmq-server is not installed; tests that need it will skip" >&2
    return 0
  fi
  local dir node port dist ctl
  dir=$(mktemp -d /tmp/zov-rabbit.XXXXXX)
  chmod 755 "$dir"
  mkdir -p "$dir/mnesia" "$dir/log"
  echo '[].' >"$dir/enabled_plugins"
  # The broker runs as its own user and must own everything it writes.
  chown -R rabbitmq:rabbitmq "$dir"
  node="zov$$x$RANDOM@localhost"
  # The command-line tools listen on a port of a block of their own too:
  # left to itself, it is 35672-35682, inside the ephemeral range.
  port=$(service_port)
  dist=$(service_port)
  ctl=$(service_port 11)
  while [ "$dist" = "$port" ] || { [ "$port" -ge "$ctl" ] && [ "$port" -le $((ctl + 10)) ]; } ||
    { [ "$dist" -ge "$ctl" ] && [ "$dist" -le $((ctl + 10)) ]; }; do
    dist=$(service_port)
    ctl=$(service_port 11)
  done
  cat >"$info" <<INFO
dir=$dir
node=$node
ctl=$ctl
INFO
  export RABBITMQ_CTL_DIST_PORT_MIN=$ctl RABBITMQ_CTL_DIST_PORT_MAX=$((ctl + 10))
  (
    export RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" RABBITMQ_PID_FILE="$dir/rabbit.pid" \
      RABBITMQ_NODENAME="$node" RABBITMQ_NODE_PORT="$port" RABBITMQ_DIST_PORT="$dist" \
      RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" \
      RABBITMQ_CONFIG_FILE="$dir/rabbitmq" RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
    setsid rabbitmq-server >"$dir/server.out" 2>&1 </dev/null &
  )
  if ! rabbitmqctl -n "$node" wait "$dir/rabbit.pid" --timeout 60 >"$dir/wait.out" 2>&1; then
    echo "rabbitmq.sh: broker $node did not start" >&2
    cat "$dir/wait.out" "$dir/server.out" >&2 || true
    tail -n 30 "$dir"/log/*.log >&2 2>/dev/null || true
    stop
    return 1
  fi
  # The broker must not outlive the test state: once the folder is removed
  # without a stop (an interrupted run), this watcher ends the broker.
  local broker_pid
  broker_pid=$(cat "$dir/rabbit.pid")
  (
    while kill -0 "$broker_pid" 2>/dev/null && [ -d "$state" ]; do sleep 2; done
    kill "$broker_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$broker_pid" 2>/dev/null || break; sleep 0.1; done
    rm -rf "$dir" || true
  ) </dev/null >/dev/null 2>&1 &
  disown || true
  cat >"$state/rabbitmq.env" <<ENV
ZOV_AMQP_HOST=127.0.0.1
ZOV_AMQP_PORT=$port
ZOV_AMQP_USER=guest
ZOV_AMQP_PASSWORD=guest
ENV
  echo "rabbitmq.sh: broker $node on 127.0.0.1:$port"
}

# A port taken between the check and the broker's bind fails one start; the
# second try picks new ports and a new node name.
start() {
  start_once || start_once
}

stop() {
  [ -f "$info" ] || return 0
  local dir node pid ctl
  dir=$(sed -n 's/^dir=//p' "$info")
  node=$(sed -n 's/^node=//p' "$info")
  ctl=$(sed -n 's/^ctl=//p' "$info")
  [ -z "$ctl" ] || export RABBITMQ_CTL_DIST_PORT_MIN=$ctl RABBITMQ_CTL_DIST_PORT_MAX=$((ctl + 10))
  # Bounded: the stop waits for the process its pid file names, and the
  # test run must end whatever became of that file.
  timeout 60 rabbitmqctl -n "$node" stop "$dir/rabbit.pid" >/dev/null 2>&1 || true
  # A broker that would not stop politely is ended by its own pid only.
  if [ -f "$dir/rabbit.pid" ]; then
    pid=$(cat "$dir/rabbit.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  fi
  case "$dir" in /tmp/zov-rabbit.*) rm -rf "$dir" || true ;; esac
  rm -f "$info" "$state/rabbitmq.env"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
