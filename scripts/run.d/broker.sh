# shellcheck shell=bash
# Sourced by scripts/run.sh: the sample site's private broker.

# A private broker for the site, on the configured port when it is free.
# Another program may hold that port, or take it while the broker starts
# (another run's private broker, say): the broker then cannot bind it, and
# moves to a port of the services' range, and both of the site's broker
# links (mq_config.json, alarm_config.json) follow it. REPLY: the port.
start_broker() {
  local port=$1 attempt lost rc ended_once=""
  if [ ! -x "$broker_program" ]; then
    echo "run.sh: rabbitmq-server is not installed ($broker_program)" >&2
    return 1
  fi
  for attempt in 1 2 3 4 5; do
    if listened "$port"; then
      out_of service_port || return 1
      port=$REPLY
      continue
    fi
    rc=0
    start_broker_on "$port" || rc=$?
    if [ "$rc" = 0 ]; then
      REPLY=$port
      return 0
    fi
    # A port lost to somebody else is worth every try: the AMQP port, or
    # one of the node's (its distribution or its port mapper's, which leaves
    # the node without distribution), which another program may have taken
    # since it was chosen. A start that ended for another cause is tried
    # once more, as a busy machine may fail a boot on a passing cause; its
    # output is kept for the console's reader.
    out_of lost_port_lines
    lost=$REPLY
    end_tied "$broker_guard"
    broker_guard=""
    # The namespaces refused: no retry helps, and the broker never ran.
    if [ "$rc" = 1 ] && namespace_refused; then return 1; fi
    if [ "$lost" = 0 ]; then
      [ "$rc" = 1 ] && [ -z "$ended_once" ] || break
      ended_once=1
      broker_output >"$site/log/broker.failed.out" || true
      echo "run.sh: the private broker's start ended before it served (see $site/log/broker.failed.out); trying once more" >&2
    fi
    out_of service_port || return 1
    port=$REPLY
  done
  echo "run.sh: the private broker did not start; see $site/log/broker.out and the broker's log in $broker_dir/log/${ended_once:+, and $site/log/broker.failed.out}" >&2
  return 1
}

# Whether the broker's start ended because unshare could not make its
# namespaces (a user namespace, for a user other than root, where the
# machine refuses unprivileged ones: "No space left on device" when
# user.max_user_namespaces is 0, "Operation not permitted" when
# kernel.unprivileged_userns_clone is 0 or a security module forbids it; a
# pid namespace, in a container that may not make one); if so, says so
# with what to do.
namespace_refused() {
  local why
  out_of grep -m1 '^unshare: ' "$site/log/broker.out" 2>/dev/null || return 1
  why=$REPLY
  out_of id -u
  if [ "$REPLY" -ne 0 ]; then
    out_of id -un
    echo "run.sh: the private broker cannot start: this machine refuses $REPLY the user namespace its pid namespace needs ($why)." >&2
    echo "run.sh: run as a user allowed unprivileged user namespaces (sysctl user.max_user_namespaces above 0, and kernel.unprivileged_userns_clone=1 where there is one), or give the site a broker of its own: one that answers at ${mq_ip:-127.0.0.1}:$mq_port is used as it is, or name another in $root/examples/mq_config.json" >&2
  else
    echo "run.sh: the private broker cannot start: its pid namespace cannot be made here ($why)." >&2
    echo "run.sh: give the site a broker of its own: one that answers at ${mq_ip:-127.0.0.1}:$mq_port is used as it is, or name another in $root/examples/mq_config.json" >&2
  fi
  return 0
}

# What the broker said in its start: its console, and its log.
broker_output() {
  cat "$site/log/broker.out" "$broker_dir"/log/*.log 2>/dev/null || true
}
broker_output_size() {
  broker_output | wc -c
}
# How many of its lines tell of a port lost to another program.
lost_port_lines() {
  broker_output | grep -c -e eaddrinuse -e dist_port_already_used -e 'epmd.*address already in use' -e nodistribution || true
}

# One start of the broker on port, as this script's user, in a pid
# namespace of its own (see "what a run starts ends with it"): its own
# folder, cookie (HOME) and port mapper (ERL_EPMD_PORT), so that it shares
# nothing with another broker of the machine. 1 when it ended before it
# served, 2 when it does not serve there while its start goes on (seconds on
# a quiet machine, minutes on one busy with builds and other brokers'
# starts); it has then been ended.
start_broker_on() {
  local port=$1 userns=() began seen="" now last dist_port epmd_port
  broker_dir="$site/broker"
  rm -rf "$broker_dir"
  mkdir -p "$broker_dir/mnesia" "$broker_dir/log"
  echo '[].' >"$broker_dir/enabled_plugins"
  # A user other than root gets a user namespace, in which it may make the
  # pid namespace.
  out_of id -u
  [ "$REPLY" -eq 0 ] || userns=(--user --map-root-user)
  # run_broker knows the private brokers of runs by this name.
  broker_node="zovrun$$x$RANDOM@localhost"
  out_of service_port
  dist_port=$REPLY
  out_of service_port
  epmd_port=$REPLY
  tied unshare --pid --fork --kill-child=KILL --mount-proc "${userns[@]}" \
    env HOME="$broker_dir" RABBITMQ_MNESIA_BASE="$broker_dir/mnesia" RABBITMQ_LOG_BASE="$broker_dir/log" \
    RABBITMQ_NODENAME="$broker_node" RABBITMQ_NODE_PORT="$port" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_DIST_PORT="$dist_port" ERL_EPMD_PORT="$epmd_port" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$broker_dir/enabled_plugins" RABBITMQ_CONFIG_FILE="$broker_dir/rabbitmq" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$broker_dir/advanced.config" \
    "$broker_program" >"$site/log/broker.out" 2>&1
  broker_guard=$REPLY
  # It serves once the port answers as this node (its cluster name is the
  # node's name with the machine's own); a start that failed ends its
  # namespace's first process, and with it the guard. A busy machine slows
  # every step of a start, and the broker writes nothing for a while between
  # some of them: the wait follows its output (console and log), and gives a
  # start up once that output has stood still for five minutes, or after
  # fifteen in all.
  began=$SECONDS
  last=$SECONDS
  while :; do
    ended "$broker_guard" && return 1
    if speaks_amqp 127.0.0.1 "$port" && [[ $REPLY == *cluster_nameS?"${broker_node%@*}@"* ]]; then return 0; fi
    out_of broker_output_size
    now=$REPLY
    if [ "$now" != "$seen" ]; then
      seen=$now
      last=$SECONDS
    fi
    [ $((SECONDS - last)) -lt 300 ] && [ $((SECONDS - began)) -lt 900 ] || return 2
    sleep 0.2
  done
}
# The broker's own program, not the Debian wrapper that starts it as the
# broker's user through su; ZOV_RUN_BROKER puts another in its place (tests).
broker_program=${ZOV_RUN_BROKER:-/usr/lib/rabbitmq/bin/rabbitmq-server}
