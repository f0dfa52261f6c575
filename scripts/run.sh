#!/usr/bin/env bash
# run.sh              installs what is missing, builds, and runs the sample
#                     site: the service from build/sample with a simulated GT
#                     controller and alarm panel, and a private RabbitMQ when
#                     the configured one is on this machine and silent.
# run.sh --folder DIR runs the service from DIR, a service folder of a real
#                     site (its own configuration files): no simulators, no
#                     private broker.
#
# Both put the built programs and libraries into the folder and run the host
# program zovhost from it: with its tray icon on a desktop, headless without
# one (warnings and errors of its log on the console). A restart of the host
# (/restartapp, its tray, a settings save with restart) starts a new copy and
# ends the old one; the script follows the new copy. Ctrl+C, SIGTERM or
# SIGHUP to this script (the end of its terminal), or a stop of the host
# that runs, ends the host and then everything this script started for the
# run, within a bound; so does SIGKILL to this script
# (scripts/run.d/supervise.sh says how).
#
# One run at a time runs a sample site: a second run on a site that a run
# serves says which run has it (its pid) and ends at once, and changes
# nothing of it.
#
# The console gets one line per stage; the package installation and the
# build write to build/run-build.log, the service to its folder's log/.
# --verbose (or ZOV_LOG_STDERR=1) shows all of it on the console as well.
#
# For tests: ZOV_RUN_BUILD=<build folder> runs that build as it is (no
# package install, no build); ZOV_SAMPLE_DIR=<folder> assembles the sample
# site there instead of build/sample; ZOV_RUN_OWN_PORTS=1 gives the sample
# site HTTP, JieLink and controller ports of its own in place of the
# sample's, and a private broker even where one answers (at the sample's
# port when it can bind it): another run on the machine may take any fixed
# port at any time, and ends its broker when it is done. ZOV_RUN_PORTS="<http>
# <jielink> <controller> <broker>" puts those ports in place of the sample's
# 9500 9501 14370 5672, so that two runs of one test meet on the same ports.
# ZOV_RUN_BROKER=<program> starts the private broker with that program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [--folder DIR] [--verbose]" >&2
}

folder="" verbose=""
while [ $# -gt 0 ]; do
  case "$1" in
    --folder)
      [ $# -ge 2 ] || { usage; exit 2; }
      folder=$2
      shift 2
      ;;
    --verbose) verbose=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage; exit 2 ;;
  esac
done
case "${ZOV_LOG_STDERR:-}" in
  "" | 0 | warn) ;;
  *) verbose=1 ;;
esac
# The host's console: every line of its log, or what needs attention.
if [ -n "$verbose" ]; then export ZOV_LOG_STDERR=1; else export ZOV_LOG_STDERR=warn; fi

# One line per stage on the console: "[n/N] what".
stage_no=0
stages=1
[ -z "${ZOV_RUN_BUILD:-}" ] && stages=$((stages + 2))
[ -z "$folder" ] && stages=$((stages + 2))
stage() {
  stage_no=$((stage_no + 1))
  echo "[$stage_no/$stages] $*" >&2
}

# Runs a command with its output in the build log (and on the console with
# --verbose); on failure the log's last lines are shown.
build_log="$root/build/run-build.log"
logged() {
  local rc=0
  if [ -n "$verbose" ]; then
    "$@" 2>&1 | tee -a "$build_log" || rc=$?
  else
    "$@" >>"$build_log" 2>&1 || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "run.sh: failed: $*; the end of $build_log:" >&2
    tail -n 30 "$build_log" >&2
    exit "$rc"
  fi
}

# The last step ninja counted in the build log ("[120/319] ...").
# shellcheck disable=SC2317 # called through out_of
last_build_step() {
  grep -E '^\[[0-9]+/[0-9]+\]' "$build_log" | tail -n 1
}

# The build's stage line, kept up to date on a terminal with ninja's step
# counter ("step 120 of 319"); the generators' banners and ninja's own lines
# go to the build log only.
build_release() {
  local what="building the release build" rc=0 steps=""
  if [ -n "$verbose" ] || [ ! -t 2 ]; then
    stage "$what (log: $build_log)"
    logged bash "$root/scripts/build.sh" release
    return
  fi
  stage_no=$((stage_no + 1))
  printf '[%d/%d] %s' "$stage_no" "$stages" "$what" >&2
  set +e
  (
    set -o pipefail
    bash "$root/scripts/build.sh" release 2>&1 | while IFS= read -r out; do
      printf '%s\n' "$out" >>"$build_log"
      if [[ $out =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
        printf '\r\033[K[%d/%d] %s: step %s of %s' "$stage_no" "$stages" "$what" \
          "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >&2
      fi
    done
  )
  rc=$?
  set -e
  out_of last_build_step && [[ $REPLY =~ ^\[[0-9]+/([0-9]+)\] ]] && steps=${BASH_REMATCH[1]}
  printf '\r\033[K' >&2
  if [ "$rc" -ne 0 ]; then
    echo "[$stage_no/$stages] $what: failed; the end of $build_log:" >&2
    tail -n 30 "$build_log" >&2
    exit "$rc"
  fi
  echo "[$stage_no/$stages] $what: done${steps:+, $steps steps} (log: $build_log)" >&2
}

# The supervision of the run (what it starts ends with it; one run per site;
# the host across restarts), the look at ports, and the private broker.
for part in supervise ports broker; do
  # shellcheck source=run.d/supervise.sh
  . "$root/scripts/run.d/$part.sh"
done

# ---- the stages -----------------------------------------------------------------
trap cleanup EXIT
trap 'exit 130' INT USR1
trap 'exit 143' TERM
trap 'exit 129' HUP
# Ctrl+C reaches the whole process group. Bash drops a SIGINT now and then
# (see out_of), never another signal: a sentinel in the group, started
# with SIGINT at its default so that it may take it, passes it on to this
# script as SIGUSR1, which ends the run as SIGINT does.
# shellcheck disable=SC2016 # the sentinel's shell expands them
tied env --default-signal=INT bash -c 'trap "kill -USR1 $1 2>/dev/null; exit 0" INT
  while :; do setpriv --pdeathsig KILL sleep 3600 & wait $!; done' sentinel "$$"

if [ -z "$folder" ]; then
  site=${ZOV_SAMPLE_DIR:-$root/build/sample}
  if ! mkdir -p "$site" 2>/dev/null; then
    out_of dirname "$site" && out_of stat -c %U "$REPLY" 2>/dev/null || REPLY="another user"
    echo "run.sh: this run cannot make the sample site's folder $site: its parent is $REPLY's; run it as that user, or from a clone of your own" >&2
    exit 1
  fi
  out_of abs_dir "$site"
  site=$REPLY
  take_site_lock
fi

if [ -n "${ZOV_RUN_BUILD:-}" ]; then
  out_of abs_dir "$ZOV_RUN_BUILD"
  build=$REPLY
else
  mkdir -p "$root/build"
  : >"$build_log"
  stage "checking the Debian packages, installing any that are missing"
  # A service the installation starts must not hold the site's lock.
  logged bash "$root/scripts/install-deps.sh" 8>&- 9>&-
  build_release 9>&-
  build="$root/build/release"
fi
bin="$build/service"
[ -x "$bin/zovhost" ] || { echo "run.sh: no $bin/zovhost; build first" >&2; exit 1; }

# The host finds its folder from its own file, so it is copied; a copy is
# replaced by a rename, never rewritten in place under a running program.
put_file() {
  local src=$1 dst=$2
  cmp -s "$src" "$dst" 2>/dev/null && return 0
  cp -f "$src" "$dst.new.$$"
  mv -f "$dst.new.$$" "$dst"
}

# Puts the programs, libraries and language texts of the build into $1:
# copies for a real site, links for the sample site (mode "link").
install_programs() {
  local dir=$1 mode=$2 f name
  for f in "$bin"/lib*.so; do
    name=${f##*/}
    # Of the test build's player libraries a site keeps the stand-in the
    # README names; the others only serve the tests.
    case "$name" in libtestplayer_full.so) ;; libtestplayer_*) continue ;; esac
    if [ "$mode" = link ]; then ln -sfn "$f" "$dir/$name"; else put_file "$f" "$dir/$name"; fi
  done
  if [ -d "$bin/Lang" ]; then
    if [ "$mode" = link ]; then
      if [ -L "$dir/Lang" ] || [ ! -e "$dir/Lang" ]; then ln -sfn "$bin/Lang" "$dir/Lang"; fi
    else
      mkdir -p "$dir/Lang"
      for f in "$bin"/Lang/*; do [ -e "$dir/Lang/${f##*/}" ] || cp "$f" "$dir/Lang/"; done
    fi
  fi
  put_file "$bin/zovhost" "$dir/zovhost"
  chmod 755 "$dir/zovhost"
}

# ---- a real site ------------------------------------------------------------
if [ -n "$folder" ]; then
  [ -d "$folder" ] || { echo "run.sh: $folder is not a folder" >&2; exit 1; }
  out_of abs_dir "$folder"
  folder=$REPLY
  [ -f "$folder/config.xml" ] || echo "run.sh: $folder has no config.xml: no part of the service will start" >&2
  install_programs "$folder" copy
  stage "starting the service in $folder (log: $folder/log/zovhost.log)"
  site=$folder
  start_host
  set +e
  follow_hosts
  exit $?
fi

# ---- the sample site ----------------------------------------------------------
mkdir -p "$site/log" "$site/sim"
install_programs "$site" link
# The sample site is ours: its configuration is the sample's, every run.
for f in "$root"/examples/*; do
  name=${f##*/}
  [ "$name" = README.md ] || [ -d "$f" ] && continue
  cp -f "$f" "$site/$name"
done

set_json() { # file jq-filter port: rewrites one number of a sample file
  jq --argjson v "$3" "$2 = \$v" "$1" >"$1.new" && mv -f "$1.new" "$1"
}
if [ -n "${ZOV_RUN_PORTS:-}" ]; then
  read -r p_http p_jielink p_gt p_mq <<<"$ZOV_RUN_PORTS"
  set_json "$site/http_svr_config.json" .port "$p_http"
  set_json "$site/http_svr_jielink_config.json" .port "$p_jielink"
  set_json "$site/door_config.json" '.door_ctrls[0].port' "$p_gt"
  set_json "$site/mq_config.json" .port "$p_mq"
  set_json "$site/alarm_config.json" .alarm_queue.port "$p_mq"
fi


# port: the sample's port is not for this run. Looked up, never connected
# to: the simulated controller serves the last link it accepted, so a
# connection to another run's controller would cut that run's service off
# it.
taken() {
  [ -n "${ZOV_RUN_OWN_PORTS:-}" ] || listened "$1"
}
# The service's HTTP port, and the JieLink listener's, moved to free ones.
move_http_port() {
  local old=$http_port
  out_of service_port
  http_port=$REPLY
  set_json "$site/http_svr_config.json" .port "$http_port"
  echo "run.sh: port $old of the sample's HTTP server taken; using $http_port" >&2
}
move_jielink_port() {
  local old=$jielink_port
  out_of service_port
  jielink_port=$REPLY
  set_json "$site/http_svr_jielink_config.json" .port "$jielink_port"
  echo "run.sh: port $old of the sample's parking (JieLink) listener taken; using $jielink_port" >&2
}


out_of jq -r '.ip' "$site/mq_config.json"
mq_ip=$REPLY
out_of jq -r '.port' "$site/mq_config.json"
mq_port=$REPLY
case "$mq_ip" in
  127.* | localhost)
    usable=""
    if [ -z "${ZOV_RUN_OWN_PORTS:-}" ] && speaks_amqp "$mq_ip" "$mq_port"; then
      if run_broker "$REPLY"; then
        echo "run.sh: the broker at $mq_ip:$mq_port is another run's private one, which ends with that run" >&2
      else
        usable=1
      fi
    fi
    if [ -n "$usable" ]; then
      stage "a broker answers at $mq_ip:$mq_port; the site uses it"
    else
      stage "starting a private RabbitMQ at $mq_ip:$mq_port (a minute at most, more on a busy machine; log: $site/log/broker.out)"
      start_broker "$mq_port"
      if [ "$REPLY" != "$mq_port" ]; then
        broker_port=$REPLY
        echo "run.sh: port $mq_port of the sample's broker taken; the private broker listens on $broker_port" >&2
        out_of jq -r '.alarm_queue.port' "$site/alarm_config.json"
        [ "$REPLY" = "$mq_port" ] && set_json "$site/alarm_config.json" .alarm_queue.port "$broker_port"
        mq_port=$broker_port
        set_json "$site/mq_config.json" .port "$mq_port"
      fi
    fi
    ;;
  *) stage "the broker is at $mq_ip:$mq_port (mq_config.json); not started here" ;;
esac

# The controller of the sample's door_config.json, swiping a card every 10 s.
# Its port was free when chosen, but another run that chose it too may
# listen there first: the simulator then cannot, and moves to another port,
# as the service's link to it (door_config.json) does; otherwise this site's
# service would talk to the other run's controller.
# A port is chosen just before the program that listens on it starts, not
# before the broker's start: a port found free stays free only until
# another program takes it, and the broker's start lasts up to a minute.
out_of jq -r '.door_ctrls[0].port' "$site/door_config.json"
gt_port=$REPLY
if taken "$gt_port"; then
  out_of service_port
  gt_port=$REPLY
  set_json "$site/door_config.json" '.door_ctrls[0].port' "$gt_port"
fi
stage "starting the simulated GT controller gate-a at 127.0.0.1:$gt_port (log: $site/log/gt_sim.out)"
put_file "$bin/tests/gt_sim" "$site/sim/gt_sim"
for attempt in 1 2 3 4 5; do
  tied "$site/sim/gt_sim" tcp "$gt_port" --swipe 10 >"$site/log/gt_sim.out" 2>&1
  sim_pid=$REPLY
  for ((look = 0; look < 300; look++)); do
    holds_port "$sim_pid" "$gt_port" && break 2
    ended "$sim_pid" && break
    sleep 0.2
  done
  # A simulator that ended could not listen on its port, whether or not
  # another program listens there now: two that bind the port at the same
  # moment may both be refused at listen, and neither holds it.
  if ! ended "$sim_pid" || [ "$attempt" = 5 ]; then
    echo "run.sh: the simulated controller did not start; see $site/log/gt_sim.out" >&2
    exit 1
  fi
  end_tied "$sim_pid"
  sim_pid=""
  old=$gt_port
  out_of service_port
  gt_port=$REPLY
  set_json "$site/door_config.json" '.door_ctrls[0].port' "$gt_port"
  echo "run.sh: port $old of the controller taken; it listens on $gt_port" >&2
done

# Ready once the controller is online and this run's host, not another's,
# serves the HTTP port; the JieLink listener has been started by then, as
# the HTTP server accepts only after every module's start. REPLY: the ports
# the host lost (http, jielink), when it could not listen there.
site_ready() {
  local pid lost look
  REPLY=""
  for ((look = 0; look < 300; look++)); do
    live_host || break
    pid=$REPLY
    listener "$http_port" "$pid"
    if [ "$REPLY" = own ]; then
      if curl -s --max-time 2 "$base/doorserver/onlinestatus" | grep -q '"status": 1'; then
        if holds_port "$pid" "$jielink_port" || ! listened "$jielink_port"; then
          REPLY=""
          return 0
        fi
        break
      fi
    elif [ "$REPLY" = other ]; then
      # Another program listens there: this host will not.
      break
    fi
    sleep 0.2
  done
  lost=""
  live_host && pid=$REPLY || pid=""
  # A host that runs on without its HTTP port lost it, whether or not
  # another program listens there now: two programs that bind a port at the
  # same moment may both be refused at listen.
  if [ -n "$pid" ]; then
    holds_port "$pid" "$http_port" || lost="http"
  else
    listened "$http_port" && lost="http"
  fi
  lost_to_another "$jielink_port" && lost="$lost jielink"
  REPLY=${lost# }
  return 1
}
lost_to_another() { # port: listened, and not by the host $pid
  listened "$1" && { [ -z "$pid" ] || ! holds_port "$pid" "$1"; }
}

out_of jq -r '.port // 9500' "$site/http_svr_config.json"
http_port=$REPLY
taken "$http_port" && move_http_port
out_of jq -r '.port // 9501' "$site/http_svr_jielink_config.json"
jielink_port=$REPLY
taken "$jielink_port" && move_jielink_port
stage "starting the service, zovhost (log: $site/log/zovhost.log)"
ready=""
for attempt in 1 2 3 4 5; do
  base="http://127.0.0.1:$http_port"
  start_host
  if site_ready; then
    ready=1
    break
  fi
  lost=$REPLY
  if [ -z "$lost" ] || [ "$attempt" = 5 ]; then break; fi
  # Another run took a port of the service after it was chosen: the host
  # could not listen there. It starts again on new ones.
  end_hosts
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
  case " $lost " in *" http "*) move_http_port ;; esac
  case " $lost " in *" jielink "*) move_jielink_port ;; esac
done
if [ -z "$ready" ]; then
  echo "run.sh: the sample site did not come up; see $site/log/" >&2
  if ! live_host; then
    set +e
    follow_hosts
    exit $?
  fi
  # Lines that another site answers would open its doors.
  if ! holds_port "$REPLY" "$http_port"; then
    echo "run.sh: zovhost does not serve port $http_port; the run ends" >&2
    exit 1
  fi
fi

out_of jq -r '.weather_station_queue_name' "$site/mq_config.json"
queue=$REPLY
console_note="This console shows the service's warnings and errors; all of its log is in $site/log/zovhost.log."
[ -n "$verbose" ] && console_note="This console shows all of the service's log (--verbose)."
cat <<EOF

The sample site runs from $site (logs in $site/log/).
$console_note
Try, from another terminal (open door 0 of gate-a; list panel-1's partitions; read the event texts on the queue):
  curl -s -X POST -d '{"ctrl_id":"gate-a","door_no":0,"time":5}' $base/doorserver/open
  curl -s '$base/alarmserver/partition_status?host_id=panel-1&partion_ch=-1'
  amqp-consume -s $mq_ip --port=$mq_port -q $queue -- sh -c 'cat; echo'
Ctrl+C ends the site.

EOF

set +e
follow_hosts
exit $?
