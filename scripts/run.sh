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
# ends the old one; the script follows the new copy. Ctrl+C or SIGTERM to
# this script (or the end of its terminal), or to the host that runs, ends
# the host, and then everything this script started for the run, within a
# bound.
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
  [[ $(grep -E '^\[[0-9]+/[0-9]+\]' "$build_log" | tail -n 1) =~ ^\[[0-9]+/([0-9]+)\] ]] && steps=${BASH_REMATCH[1]}
  printf '\r\033[K' >&2
  if [ "$rc" -ne 0 ]; then
    echo "[$stage_no/$stages] $what: failed; the end of $build_log:" >&2
    tail -n 30 "$build_log" >&2
    exit "$rc"
  fi
  echo "[$stage_no/$stages] $what: done${steps:+, $steps steps} (log: $build_log)" >&2
}

# REPLY: the fields of /proc/<pid>/stat after the command name (state first).
proc_stat() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  REPLY=${line##*) }
}

# Whether process pid has ended (a zombie has: it holds no socket).
ended() {
  proc_stat "$1" || return 0
  [ "${REPLY:0:1}" = Z ]
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
as_root() {
  if [ -z "$SUDO" ]; then "$@"; else sudo --preserve-env "$@"; fi
}
broker_ctl_port=""
broker_ctl() { # rabbitmqctl on the private broker's node
  $SUDO env ${broker_ctl_port:+RABBITMQ_CTL_DIST_PORT_MIN=$broker_ctl_port RABBITMQ_CTL_DIST_PORT_MAX=$((broker_ctl_port + 10))} rabbitmqctl "$@"
}

# ---- the private broker's end ---------------------------------------------------
# The broker runs as its own user in a session of its own, started through
# a chain of programs (sudo, rabbitmq-server's scripts, su). Its end follows
# its processes, never its pid file, which may be gone: SIGTERM to the
# broker (a graceful stop), and what is left after 30 s, or everything of a
# start cut short before the broker named its pid, is stopped and killed.
# So a stop never takes more than about 40 s.
broker_node="" broker_dir="" broker_pid="" broker_launcher="" broker_waiter=""
# The broker's processes seen so far, pid -> start time (field 22 of its
# stat): one whose parent has ended is still the broker's, and a pid that
# another process got since is not.
declare -A broker_known=()

# REPLY: the processes of the broker that still run: broker_pid, and every
# process below broker_launcher or below broker_waiter, the rabbitmqctl that
# waits for the broker's start (zombies left out). Only builtins: the scan
# runs over every process.
broker_processes() {
  local p pid up grew=1
  local -a f
  local -A parent=() start=()
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    proc_stat "$pid" || continue
    read -r -a f <<<"$REPLY"
    [ "${f[0]:-}" != Z ] || continue
    parent[$pid]=${f[1]:-} start[$pid]=${f[19]:-}
  done
  for pid in $broker_launcher $broker_pid $broker_waiter; do
    if [ -n "${start[$pid]:-}" ] && [ -z "${broker_known[$pid]:-}" ]; then broker_known[$pid]=${start[$pid]}; fi
  done
  while [ "$grew" = 1 ]; do
    grew=0
    for pid in "${!parent[@]}"; do
      up=${parent[$pid]}
      if [ -z "${broker_known[$pid]:-}" ] && [ -n "${broker_known[$up]:-}" ] && [ "${broker_known[$up]}" = "${start[$up]:-}" ]; then
        broker_known[$pid]=${start[$pid]}
        grew=1
      fi
    done
  done
  REPLY=""
  for pid in "${!broker_known[@]}"; do
    if [ "${broker_known[$pid]}" = "${start[$pid]:-}" ]; then REPLY+=" $pid"; fi
  done
  REPLY=${REPLY# }
}

# SIGKILL to the broker's processes, stopped first (SIGSTOP) until no new
# one appears, so that none starts another that escapes the kill.
kill_broker() {
  local seen="" n
  for ((n = 0; n < 10; n++)); do
    broker_processes
    [ -n "$REPLY" ] || return 0
    [ "$REPLY" != "$seen" ] || break
    seen=$REPLY
    # shellcheck disable=SC2086
    $SUDO kill -STOP $REPLY 2>/dev/null || true
  done
  # shellcheck disable=SC2086
  $SUDO kill -KILL $REPLY 2>/dev/null || true
}

# Ends the private broker of the run, if one was started.
stop_broker() {
  local deadline pid
  [ -n "$broker_node" ] || return 0
  # The broker writes its pid without a newline.
  [ -n "$broker_pid" ] || broker_pid=$(cat "$broker_dir/rabbit.pid" 2>/dev/null) || true
  [[ $broker_pid =~ ^[0-9]+$ ]] || broker_pid=""
  broker_processes
  if [ -n "$REPLY" ]; then
    if [ -n "$broker_pid" ] && ! ended "$broker_pid"; then
      $SUDO kill -TERM "$broker_pid" 2>/dev/null || true
      deadline=$((SECONDS + 30))
      while broker_processes && [ -n "$REPLY" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2 9>&-; done
    fi
    deadline=$((SECONDS + 10))
    while broker_processes && [ -n "$REPLY" ] && [ "$SECONDS" -lt "$deadline" ]; do
      kill_broker
      sleep 0.2 9>&-
    done
  fi
  for pid in $broker_launcher $broker_waiter; do wait "$pid" 2>/dev/null || true; done
  broker_node="" broker_pid="" broker_launcher="" broker_waiter=""
  broker_known=()
}

# kind pid: notes a process this run started (the broker's start, the
# broker, the simulator) in the site's lock file with its start time (field
# 22 of its stat), for the next run to end should this run be killed
# outright before its watcher runs, or with it.
note_process() {
  local -a f
  proc_stat "$2" || return 0
  read -r -a f <<<"$REPLY"
  printf '%s %s %s\n' "$1" "$2" "${f[19]}" >>"$lock_file"
}

# Whether the process noted as pid and start-time still runs: a process
# that got the pid since is left alone.
still_runs() {
  local -a f
  proc_stat "$1" || return 1
  read -r -a f <<<"$REPLY"
  [ "${f[19]:-}" = "$2" ] && [ "${f[0]}" != Z ]
}

# Ends what an earlier run of the site noted ("kind pid start-time" lines,
# in REPLY) and left running.
end_left_processes() {
  local kind pid start deadline sim="" launcher="" broker="" waiter=""
  while read -r kind pid start; do
    if ! [[ $pid =~ ^[0-9]+$ && $start =~ ^[0-9]+$ ]] || ! still_runs "$pid" "$start"; then continue; fi
    case "$kind" in
      sim) sim=$pid ;;
      launcher) launcher=$pid ;;
      broker) broker=$pid ;;
      waiter) waiter=$pid ;;
    esac
  done <<<"$REPLY"
  if [ -n "$sim" ]; then
    echo "run.sh: ending the simulated controller (pid $sim) an earlier run of this site left running" >&2
    kill -TERM "$sim" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while ! ended "$sim" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    kill -KILL "$sim" 2>/dev/null || true
  fi
  if [ -n "$launcher$broker$waiter" ]; then
    if [ -n "$broker" ]; then
      echo "run.sh: ending the private broker (pid $broker) an earlier run of this site left running" >&2
    else
      echo "run.sh: ending the private broker's start (pid ${launcher:-$waiter}) an earlier run of this site left running" >&2
    fi
    broker_node=left broker_pid=$broker broker_launcher=$launcher broker_waiter=$waiter
    stop_broker
  fi
  # No run serves the site while this one holds its lock: a host that runs
  # from it was left by a run killed outright, or is still ending after a
  # SIGKILL (its threads hold its own lock until they have ended), and this
  # run's host would refuse to start beside it.
  local p hosts=() ending=() host_lock="" comm=""
  for p in /proc/[0-9]*; do
    if [ "$p/exe" -ef "$site/zovhost" ]; then hosts+=("${p#/proc/}"); fi
  done
  # A host whose main thread has ended no longer names its program; the
  # lock file names it, and its name tells it from a process that got the
  # pid since.
  { read -r host_lock <"$site/zovhost.lock"; } 2>/dev/null || true
  if [[ $host_lock =~ ^[0-9]+$ ]]; then { read -r comm <"/proc/$host_lock/comm"; } 2>/dev/null || true; fi
  [ "$comm" != zovhost ] || ending+=("$host_lock")
  for pid in "${hosts[@]}"; do
    ended "$pid" && continue
    echo "run.sh: ending the service (pid $pid) an earlier run of this site left running" >&2
    kill -TERM "$pid" 2>/dev/null || true
  done
  deadline=$((SECONDS + 25))
  for pid in "${hosts[@]}" "${ending[@]}"; do
    while ! left_host_gone "$pid" && [ "$SECONDS" -lt "$deadline" ]; do
      if [ "$SECONDS" -ge $((deadline - 5)) ] && [[ " ${hosts[*]} " == *" $pid "* ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
      sleep 0.2
    done
  done
}

# Whether pid, a host a killed run left, has ended: gone, or a zombie whose
# other threads have ended too.
left_host_gone() {
  local tasks
  proc_stat "$1" || return 0
  [ "${REPLY:0:1}" = Z ] || return 1
  tasks=("/proc/$1/task/"*)
  [ ${#tasks[@]} -le 1 ]
}

# ---- one run per sample site --------------------------------------------------
# A second run on the sample site of a run under way would rewrite the
# configuration files the first one's service reads, and remove its broker's
# folder under the broker. A site is a run's while its script holds a lock
# (flock) on run.lock in it: the lock goes with the processes that hold it,
# so a run that was killed holds none. That is this script and, once the
# script is killed outright, the watcher that ends what the script started;
# no program the run starts gets the lock's descriptor (9>&-), as one that
# outlived the run would keep the site from the next run. The file names
# the script's pid, for the run that is refused, and then the processes the
# run starts that could outlive it, for the next run to end (note_process):
# a run killed before it started its watcher, or killed with it, leaves
# its broker running, in a session of its own.
lock_file=""
take_site_lock() {
  local pid said="" noted deadline=$((SECONDS + 120))
  lock_file="$site/run.lock"
  exec 9>>"$lock_file"
  while [ "$SECONDS" -lt "$deadline" ]; do
    if flock -n 9; then
      # The last notes are those of the processes that may still run.
      noted=$(tail -n +2 "$lock_file" | tail -n 40)
      printf '%s\n' "$$" >"$lock_file"
      REPLY=$noted
      end_left_processes
      return 0
    fi
    pid=""
    { read -r pid <"$lock_file"; } 2>/dev/null || true
    if [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ] && [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *run.sh* ]]; then
      echo "run.sh: the sample site in $site is run by another run.sh, pid $pid; end that run first (Ctrl+C in its terminal, or: kill $pid)" >&2
      exit 1
    fi
    # The run that holds the lock has just taken it and not yet written its
    # pid, or its script has ended and its watcher is ending what it started.
    if [ -z "$said" ] && [ "$SECONDS" -ge $((deadline - 118)) ]; then
      echo "run.sh: an earlier run of the sample site in $site is ending; waiting for it" >&2
      said=1
    fi
    sleep 0.2
  done
  echo "run.sh: a process of an earlier run still holds $lock_file; the site stays as it is" >&2
  exit 1
}

if [ -z "$folder" ]; then
  site=${ZOV_SAMPLE_DIR:-$root/build/sample}
  mkdir -p "$site"
  site=$(cd "$site" && pwd)
  take_site_lock
fi

if [ -n "${ZOV_RUN_BUILD:-}" ]; then
  build=$(cd "$ZOV_RUN_BUILD" && pwd)
else
  mkdir -p "$root/build"
  : >"$build_log"
  stage "checking the Debian packages, installing any that are missing"
  # A service the installation starts must not hold the site's lock.
  logged bash "$root/scripts/install-deps.sh" 9>&-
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
    name=$(basename "$f")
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
      for f in "$bin"/Lang/*; do [ -e "$dir/Lang/$(basename "$f")" ] || cp "$f" "$dir/Lang/"; done
    fi
  fi
  put_file "$bin/zovhost" "$dir/zovhost"
  chmod 755 "$dir/zovhost"
}

# ---- the host across restarts -------------------------------------------------
# A restart starts "<site>/zovhost --wait-pid <old pid>" from the running copy
# and ends that copy, so after one the host is no child of this script. The
# copies of this run are the site's program in this script's process group,
# which a restart keeps; the one that holds zovhost.lock serves. Only
# builtins here: the scan runs over every process.
host_program="" run_pgrp=""

# hosts: the running copies of this run (zombies left out).
hosts=()
find_hosts() {
  local p
  local -a f
  hosts=()
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$host_program" ] || continue
    proc_stat "${p#/proc/}" || continue
    read -r -a f <<<"$REPLY"
    [ "${f[0]:-}" != Z ] && [ "${f[2]:-}" = "$run_pgrp" ] && hosts+=("${p#/proc/}")
  done
  [ ${#hosts[@]} -gt 0 ]
}

# REPLY: the host of this run that runs now: the holder of zovhost.lock, or a
# copy a restart started that has not taken the lock yet. 1 when none runs.
live_host() {
  local locked="" pid
  find_hosts || return 1
  { read -r locked <"$site/zovhost.lock"; } 2>/dev/null
  REPLY=${hosts[0]}
  for pid in "${hosts[@]}"; do [ "$pid" = "$locked" ] && REPLY=$pid; done
  return 0
}

# Whether process pid has ended: gone, or a zombie whose other threads have
# ended too (they hold the port until then); a pid that names another
# program now has ended as a host.
host_gone() {
  local tasks
  proc_stat "$1" || return 0
  if [ "${REPLY:0:1}" = Z ]; then
    tasks=("/proc/$1/task/"*)
    [ ${#tasks[@]} -le 1 ]
  else
    [ ! "/proc/$1/exe" -ef "$host_program" ]
  fi
}

# Ends every host of this run by its pid: SIGTERM, SIGKILL after 20 s. A copy
# that a restart under way started meanwhile is found and ended after.
end_hosts() {
  local pid i n
  for ((n = 0; n < 10; n++)); do
    live_host || return 0
    pid=$REPLY
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
      host_gone "$pid" && break
      sleep 0.2
    done
    if ! host_gone "$pid"; then
      kill -KILL "$pid" 2>/dev/null
      for ((i = 0; i < 25; i++)); do
        host_gone "$pid" && break
        sleep 0.2
      done
    fi
  done
}

# Waits for the host of this run, across any number of restarts, until none
# is left. The status is that of the first copy when it was the last; a copy
# that a restart started is no child of this script, and its end counts as 0.
follow_hosts() {
  local pid=$host_pid rc=0
  while :; do
    if [ "$pid" = "$host_pid" ]; then
      wait "$host_pid"
      rc=$?
      host_pid=""
    else
      rc=0
      # In the background, so that a signal to this script is taken at once.
      while ! host_gone "$pid"; do
        sleep 0.5 &
        wait $!
      done
    fi
    live_host || return "$rc"
    pid=$REPLY
    echo "run.sh: the service restarted; zovhost runs as pid $pid" >&2
  done
}

# Everything started for the run is ended by cleanup, by its own pid.
sim_pid="" host_pid="" watcher_pid=""
# Every step of it is bounded, and a second Ctrl+C or SIGTERM does not cut
# it short (nor the programs it runs, which inherit the ignored signals):
# cut short, it would leave the broker running. The watcher goes last, so
# that it ends the rest should this script be killed outright meanwhile.
cleanup() {
  trap '' INT TERM HUP
  trap - EXIT
  set +e
  [ -n "$host_program" ] && end_hosts
  [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  stop_broker
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
}

# Starts the host of the folder $site and, beside the first one, a watcher
# that ends what this run started even when this script is killed outright.
start_host() {
  host_program="$site/zovhost"
  proc_stat "$$"
  read -r -a run_fields <<<"$REPLY"
  run_pgrp=${run_fields[2]}
  "$host_program" </dev/null 9>&- &
  host_pid=$!
  # Until the copy of this script that starts the host has become it, a
  # scan of the processes finds no host of this run (live_host), and the
  # site would be taken for one whose host ended at once.
  local deadline=$((SECONDS + 60))
  while ! ended "$host_pid" && [ ! "/proc/$host_pid/exe" -ef "$host_program" ] && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.05 9>&-
  done
  [ -z "$watcher_pid" ] || return 0
  (
    # Ctrl+C, or the terminal's end, reaches the whole process group.
    trap '' INT HUP
    set +e
    while kill -0 $$ 2>/dev/null; do sleep 1 9>&-; done
    end_hosts
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null
    stop_broker
  ) </dev/null >/dev/null 2>&1 &
  watcher_pid=$!
}

# ---- a real site ------------------------------------------------------------
if [ -n "$folder" ]; then
  [ -d "$folder" ] || { echo "run.sh: $folder is not a folder" >&2; exit 1; }
  folder=$(cd "$folder" && pwd)
  [ -f "$folder/config.xml" ] || echo "run.sh: $folder has no config.xml: no part of the service will start" >&2
  install_programs "$folder" copy
  stage "starting the service in $folder (log: $folder/log/zovhost.log)"
  site=$folder
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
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
  name=$(basename "$f")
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

# ip port: an AMQP broker answers there: the protocol header it is sent is
# met with a method frame (type 1). A socket that only accepts, or closes at
# once, or another program's server is no broker for the site. REPLY: that
# frame, the broker's Connection.Start, without its NUL bytes.
speaks_amqp() {
  REPLY=$(timeout 3 bash -c 'exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf "AMQP\x00\x00\x09\x01" >&3
    set -- $(dd bs=7 count=1 iflag=fullblock <&3 2>/dev/null | od -An -tu1)
    [ $# = 7 ] && [ "$1" = 1 ] || exit 1
    size=$((($4 << 24) | ($5 << 16) | ($6 << 8) | $7))
    [ "$size" -le 65536 ] || exit 1
    dd bs="$size" count=1 iflag=fullblock <&3 2>/dev/null | tr -d "\0"' _ "$1" "$2" 2>/dev/null)
}
# A broker's Connection.Start (REPLY of speaks_amqp) names the private broker
# of a run of this script: its cluster name is its node's, zovrun<pid>x<n>@.
# That broker ends with its run, and the run's site with it.
run_broker() {
  local LC_ALL=C
  [[ $1 =~ cluster_nameS.zovrun[0-9]+x[0-9]+@ ]]
}
# port: some TCP socket of this machine listens on it.
listened() {
  ss -Hltn "( sport = :$1 )" 2>/dev/null | grep -q .
}
# port pid: REPLY "own" when process pid listens on TCP port, "other" when
# only other sockets listen there, "" when none does; from one look, so
# that a socket that starts listening meanwhile is not missed by both.
# ss reads every process's descriptors before it lists the sockets: a
# socket that starts listening in between is listed without its owner, as
# is one of another user's process when this script is not root. Such a
# look is taken again, and a socket still without an owner is another's.
listener() {
  local out look
  for look in 1 2 3; do
    out=$(ss -Hltnp "( sport = :$1 )" 2>/dev/null) || out=""
    if [ -z "$out" ]; then
      REPLY=""
      return 0
    elif [[ $out == *"pid=$2,"* ]]; then
      REPLY=own
      return 0
    fi
    [[ $out == *"users:"* ]] && break
    sleep 0.1
  done
  REPLY=other
}
# pid port: process pid holds a socket that listens on TCP port. A port
# chosen free may be taken by another run before this run's program binds
# it; only its own program's socket makes it this run's. The caller's REPLY
# is kept: listener's goes to this function's own.
holds_port() {
  local REPLY
  listener "$2" "$1"
  [ "$REPLY" = own ]
}
# Ports of our own when the sample's are taken, and the private broker's
# node ports: from the range the test script's services use, apart from the
# ports tests pick for their servers and from the kernel's ephemeral range.
# shellcheck source=services/lib/ports.sh
. "$root/scripts/services/lib/ports.sh"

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
  http_port=$(service_port)
  set_json "$site/http_svr_config.json" .port "$http_port"
  echo "run.sh: port $old of the sample's HTTP server taken; using $http_port" >&2
}
move_jielink_port() {
  local old=$jielink_port
  jielink_port=$(service_port)
  set_json "$site/http_svr_jielink_config.json" .port "$jielink_port"
  echo "run.sh: port $old of the sample's parking (JieLink) listener taken; using $jielink_port" >&2
}

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A private broker for the site, on the configured port when it is free.
# Another program may hold that port, or take it while the broker starts
# (another run's private broker, say): the broker then cannot bind it, and
# moves to a port of the services' range, and both of the site's broker
# links (mq_config.json, alarm_config.json) follow it.
# REPLY: the broker's port.
start_broker() {
  local port=$1 attempt lost
  if ! id rabbitmq >/dev/null 2>&1 || ! command -v rabbitmq-server >/dev/null; then
    echo "run.sh: rabbitmq-server is not installed" >&2
    return 1
  fi
  for attempt in 1 2 3 4 5; do
    if listened "$port"; then
      port=$(service_port) || return 1
      continue
    fi
    if start_broker_on "$port"; then
      REPLY=$port
      return 0
    fi
    # Only a port lost to somebody else is worth another try: the AMQP
    # port, or the node's distribution port, which another run's broker or
    # rabbitmqctl may have taken since it was chosen.
    lost=$(cat "$site/log/broker.out" "$broker_dir"/log/*.log 2>/dev/null |
      grep -c -e eaddrinuse -e dist_port_already_used || true)
    stop_broker
    [ "$lost" != 0 ] || break
    port=$(service_port) || return 1
  done
  echo "run.sh: the private broker did not start; see $site/log/broker.out" >&2
  return 1
}

# One start of the broker on port; 1 when it does not serve there.
start_broker_on() {
  local port=$1 dist
  broker_dir="$site/broker"
  $SUDO rm -rf "$broker_dir"
  mkdir -p "$broker_dir/mnesia" "$broker_dir/log"
  echo '[].' >"$broker_dir/enabled_plugins"
  $SUDO chown -R rabbitmq:rabbitmq "$broker_dir"
  # The broker runs as its own user; a build folder it cannot reach makes it
  # keep its files in a folder of its own under /tmp.
  if ! $SUDO runuser -u rabbitmq -- test -w "$broker_dir/mnesia" 2>/dev/null; then
    broker_dir=$(mktemp -d /tmp/zov-run-rabbit.XXXXXX)
    chmod 755 "$broker_dir"
    mkdir -p "$broker_dir/mnesia" "$broker_dir/log"
    echo '[].' >"$broker_dir/enabled_plugins"
    $SUDO chown -R rabbitmq:rabbitmq "$broker_dir"
  fi
  dist=$(service_port)
  # rabbitmqctl's own node takes a port of a fixed range by default, inside
  # the ephemeral one.
  broker_ctl_port=$(service_port 11)
  # run_broker knows the private brokers of other runs by this name.
  broker_node="zovrun$$x$RANDOM@localhost"
  # A child of this script, so that the broker's end can follow everything
  # the start started, before the broker has named its pid too.
  as_root env RABBITMQ_MNESIA_BASE="$broker_dir/mnesia" RABBITMQ_LOG_BASE="$broker_dir/log" \
    RABBITMQ_PID_FILE="$broker_dir/rabbit.pid" RABBITMQ_NODENAME="$broker_node" RABBITMQ_NODE_PORT="$port" \
    RABBITMQ_DIST_PORT="$dist" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_CTL_DIST_PORT_MIN="$broker_ctl_port" RABBITMQ_CTL_DIST_PORT_MAX=$((broker_ctl_port + 10)) \
    RABBITMQ_ENABLED_PLUGINS_FILE="$broker_dir/enabled_plugins" RABBITMQ_CONFIG_FILE="$broker_dir/rabbitmq" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$broker_dir/advanced.config" \
    setsid rabbitmq-server >"$site/log/broker.out" 2>&1 </dev/null 9>&- &
  broker_launcher=$!
  note_process launcher "$broker_launcher"
  # In the background, so that a signal is taken at once, and the clean-up
  # or the next run ends it with the broker.
  broker_ctl -n "$broker_node" wait "$broker_dir/rabbit.pid" --timeout 60 >"$site/log/broker.wait" 2>&1 </dev/null 9>&- &
  broker_waiter=$!
  note_process waiter "$broker_waiter"
  # The broker runs below its launcher: once the launcher has ended, the
  # start has failed, and the wait (up to a minute) is not waited out; the
  # broker's stop ends the waiter with the rest.
  while ! ended "$broker_waiter"; do
    ended "$broker_launcher" && return 1
    sleep 0.2 9>&-
  done
  wait "$broker_waiter" || return 1
  broker_waiter=""
  broker_pid=$(cat "$broker_dir/rabbit.pid" 2>/dev/null) || return 1
  [[ $broker_pid =~ ^[0-9]+$ ]] || { broker_pid=""; return 1; }
  note_process broker "$broker_pid"
}

mq_ip=$(jq -r '.ip' "$site/mq_config.json")
mq_port=$(jq -r '.port' "$site/mq_config.json")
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
      stage "starting a private RabbitMQ at $mq_ip:$mq_port (up to a minute; log: $site/log/broker.out)"
      start_broker "$mq_port"
      if [ "$REPLY" != "$mq_port" ]; then
        echo "run.sh: port $mq_port of the sample's broker taken; the private broker listens on $REPLY" >&2
        alarm_port=$(jq -r '.alarm_queue.port' "$site/alarm_config.json")
        [ "$alarm_port" = "$mq_port" ] && set_json "$site/alarm_config.json" .alarm_queue.port "$REPLY"
        mq_port=$REPLY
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
gt_port=$(jq -r '.door_ctrls[0].port' "$site/door_config.json")
if taken "$gt_port"; then
  gt_port=$(service_port)
  set_json "$site/door_config.json" '.door_ctrls[0].port' "$gt_port"
fi
stage "starting the simulated GT controller gate-a at 127.0.0.1:$gt_port (log: $site/log/gt_sim.out)"
put_file "$bin/tests/gt_sim" "$site/sim/gt_sim"
for attempt in 1 2 3 4 5; do
  "$site/sim/gt_sim" tcp "$gt_port" --swipe 10 >"$site/log/gt_sim.out" 2>&1 </dev/null 9>&- &
  sim_pid=$!
  note_process sim "$sim_pid"
  for _ in $(seq 1 300); do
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
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  old=$gt_port
  gt_port=$(service_port)
  set_json "$site/door_config.json" '.door_ctrls[0].port' "$gt_port"
  echo "run.sh: port $old of the controller taken; it listens on $gt_port" >&2
done

# Ready once the controller is online and this run's host, not another's,
# serves the HTTP port; the JieLink listener has been started by then, as
# the HTTP server accepts only after every module's start. REPLY: the ports
# the host lost (http, jielink), when it could not listen there.
site_ready() {
  local pid lost
  REPLY=""
  for _ in $(seq 1 300); do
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

http_port=$(jq -r '.port // 9500' "$site/http_svr_config.json")
taken "$http_port" && move_http_port
jielink_port=$(jq -r '.port // 9501' "$site/http_svr_jielink_config.json")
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

queue=$(jq -r '.weather_station_queue_name' "$site/mq_config.json")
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
