# shellcheck shell=bash
# Sourced by scripts/run.sh: what the run starts, and how it all ends with
# the run; the site's lock; the host across its restarts.

# ---- what a run starts ends with it -------------------------------------------
# However this script ends (Ctrl+C, SIGTERM, the end of its terminal, or
# SIGKILL, which runs no clean-up), nothing it started outlives it, and no
# look at the process table is needed to find what that is:
# - the simulated controller has a parent-death signal (setpriv
#   --pdeathsig): the kernel kills it when this script ends;
# - the private broker runs as the first process of a pid namespace of its
#   own (unshare --pid), made by a process with that same signal: when this
#   script ends, the kernel kills that process, then the namespace's first
#   process, and with it every process in the namespace (the broker's
#   scripts, the Erlang VM, its port mapper), whatever sessions they made;
# - the host restarts by starting its next copy itself, and that copy names
#   its own pid in zovhost.lock, which operators use to stop it: it runs
#   beside this script, in its process group (which Ctrl+C and the end of a
#   terminal reach whole), and a watcher ends it when this script is killed
#   alone.
# tied and the programs started through it run from this script's own shell,
# never from a subshell, whose end would be taken for the run's.

# REPLY: the output of "$@" (run in a subshell), its last newlines dropped;
# the status is its own. The script's shell takes a program's output this
# way, through a file, never through a command or process substitution:
# bash (5.2) now and then drops a SIGINT that reaches it while it runs a
# command substitution whose process ends at once and not by that signal
# (one that ignores it, or runs in a process group of its own, as timeout
# does), and a Ctrl+C, or a kill -INT of the script alone, would then not
# end the run; and it may run the INT trap while it reads the text of either
# substitution, where the trap's own text fails to parse ("unexpected EOF
# while looking for matching `)'") and the script ends with 2. Nor does it
# wait for a process substitution reliably. The run's loops take such output
# several times a second, and a busy machine stretches each of those
# moments. A command in the foreground, its output in a file, has none of
# this. Words of a function's call are expanded by this shell too (tied's
# among them). The file is descriptor 8, opened on a file removed at once,
# so that nothing of it is left, however the run ends; the watcher, which
# takes output only once the script has ended, has it too. It is made new
# under a name nobody can foresee (a folder shared by all users), in memory
# where the machine has it, so that a full /tmp does not stop the run.
out_dir=/dev/shm
[ -d "$out_dir" ] && [ -w "$out_dir" ] || out_dir=${TMPDIR:-/tmp}
out_file=$(mktemp "$out_dir/zov-run.XXXXXXXX")
exec 8<>"$out_file"
rm -f "$out_file"
out_of() {
  local rc=0
  ("$@") >"/proc/$BASHPID/fd/8" || rc=$?
  REPLY=""
  IFS= read -r -d '' REPLY <"/proc/$BASHPID/fd/8" || true
  while [[ $REPLY == *$'\n' ]]; do REPLY=${REPLY%$'\n'}; done
  return "$rc"
}

# A folder's absolute name, as cd sees it (for out_of).
abs_dir() {
  cd "$1" && pwd
}

# pids (the caller's): the processes pgrep "$@" lists.
pgrep_pids() {
  pids=()
  out_of pgrep "$@" || true
  [ -z "$REPLY" ] || mapfile -t pids <<<"$REPLY"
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

# secs test pid [args]: waits until "test pid args" holds (ended, host_gone),
# at most secs seconds (none: for good); 1 when it still does not. tail
# --pid wakes it as soon as the process is gone; a zombie, which it takes
# for running, is looked at again every half second. In the background,
# waited for, so that a signal to this script is taken at once.
wait_for() {
  local secs=$1 deadline
  shift
  deadline=$((SECONDS + ${secs:-0}))
  until "$@"; do
    [ -z "$secs" ] || [ "$SECONDS" -lt "$deadline" ] || return 1
    timeout --foreground 0.5 tail --pid="$2" -s 0.1 -f /dev/null </dev/null 9>&- 2>/dev/null &
    wait $! 2>/dev/null || true
  done
}

# Starts "$@" in the background with the parent-death signal; REPLY: its pid
# (setpriv, and the shell that checks its parent, execute the program in
# their own place). The signal comes only for a parent that ends after it was
# set: a script ended just as it started the program (a Ctrl+C, on a busy
# machine) would leave it running for good, so the program runs only while
# this script is still its parent. No program the run starts gets the site
# lock's descriptor (9>&-), nor out_of's file (8>&-): they are the run's alone.
tied() {
  # shellcheck disable=SC2016 # the inner shell expands them
  setpriv --pdeathsig KILL bash -c '[ "$PPID" = "$1" ] || exit 1; shift; exec "$@"' tied "$$" "$@" </dev/null 8>&- 9>&- &
  REPLY=$!
}

# Ends a program started through tied, and what runs below it: SIGKILL, its
# status reaped, and its children waited for (bounded): a pid namespace's
# first process ends once every process in it has.
end_tied() {
  local kids="" pid
  [ -n "$1" ] || return 0
  { read -r kids <"/proc/$1/task/$1/children"; } 2>/dev/null || true
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for pid in $kids; do wait_for 10 ended "$pid" || true; done
}

# ---- one run per site -----------------------------------------------------------
# A second run on a site that a run serves would rewrite the configuration
# files the first one's service reads, and remove its broker's folder under
# the broker. A site is a run's while its script, or its watcher, holds a
# lock (flock) on run.lock in it; the lock goes with the processes that hold
# it, so a run that was killed holds none. The file names the script's pid,
# for the run that is refused.
lock_file=""
take_site_lock() {
  local pid said="" deadline=$((SECONDS + 120))
  lock_file="$site/run.lock"
  if ! { exec 9>>"$lock_file"; } 2>/dev/null; then
    out_of stat -c %U "$site" 2>/dev/null || REPLY="another user"
    echo "run.sh: this run cannot open $lock_file: the site in $site is $REPLY's; run it as that user, or from a clone of your own" >&2
    exit 1
  fi
  while [ "$SECONDS" -lt "$deadline" ]; do
    if flock -n 9; then
      printf '%s\n' "$$" >"$lock_file"
      end_left_hosts
      return 0
    fi
    pid=""
    { read -r pid <"$lock_file"; } 2>/dev/null || true
    if [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ] && out_of tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" &&
      [[ $REPLY == *run.sh* ]]; then
      echo "run.sh: the sample site in $site is run by another run.sh, pid $pid; end that run first (Ctrl+C in its terminal, or: kill $pid)" >&2
      exit 1
    fi
    # The run that holds the lock has just taken it and not yet written its
    # pid, or its script has ended and its watcher is ending its host.
    if [ -z "$said" ] && [ "$SECONDS" -ge $((deadline - 118)) ]; then
      echo "run.sh: an earlier run of the site in $site is ending; waiting for it" >&2
      said=1
    fi
    sleep 0.2
  done
  echo "run.sh: a process of an earlier run still holds $lock_file; the site stays as it is" >&2
  exit 1
}

# A host an earlier run left: one killed together with its watcher, but not
# with its process group, or a host still ending after a SIGKILL (its
# threads hold its own lock until they have ended). This run's host would
# refuse to start beside it.
end_left_hosts() {
  local pid hosts=() ending=() host_lock="" comm=""
  local -a pids
  pgrep_pids -x zovhost
  for pid in "${pids[@]}"; do
    if [ "/proc/$pid/exe" -ef "$site/zovhost" ]; then hosts+=("$pid"); fi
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
  # 20 s for each to stop cleanly, then SIGKILL (a host's own) and 5 more.
  for pid in "${hosts[@]}" "${ending[@]}"; do
    wait_for 20 host_gone "$pid" "$site/zovhost" && continue
    if [[ " ${hosts[*]} " == *" $pid "* ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait_for 5 host_gone "$pid" "$site/zovhost" || true
  done
}

# pid program: process pid, a host, has ended: gone, or a zombie whose other
# threads have ended too (they hold its ports until then); a pid that runs
# another program now has ended as a host.
host_gone() {
  local tasks
  proc_stat "$1" || return 0
  if [ "${REPLY:0:1}" = Z ]; then
    tasks=("/proc/$1/task/"*)
    [ ${#tasks[@]} -le 1 ]
  else
    [ ! "/proc/$1/exe" -ef "$2" ]
  fi
}

# ---- the host across restarts -------------------------------------------------
# A restart starts "<site>/zovhost --wait-pid <old pid>" from the running copy
# and ends that copy, so after one the host is no child of this script. The
# copies of this run are the site's program in this script's process group,
# which a restart keeps; the one that holds zovhost.lock serves.
host_program="" run_pgrp=""

# hosts: the running copies of this run (zombies left out).
hosts=()
# The look reads pgrep through out_of: it follows each restart of the host,
# while the run waits for its stop.
# A restart starts the new copy before the old one ends, so a copy always
# runs; but one look can miss both: the copy pgrep lists may have ended by
# the time it is checked here, and the new copy, whose pid may lie below
# the place pgrep's scan of /proc has reached once pids wrap round, is not
# listed. So no copy is said to run only when three looks in a row find none.
find_hosts() {
  local pid look
  local -a pids
  for ((look = 0; look < 3; look++)); do
    hosts=()
    pgrep_pids -g "$run_pgrp" -x zovhost
    for pid in "${pids[@]}"; do
      [ "/proc/$pid/exe" -ef "$host_program" ] || continue
      proc_stat "$pid" || continue
      [ "${REPLY:0:1}" != Z ] && hosts+=("$pid")
    done
    [ ${#hosts[@]} -eq 0 ] || return 0
  done
  return 1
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

# Ends every host of this run by its pid: SIGTERM, SIGKILL after 20 s. A copy
# that a restart under way started meanwhile is found and ended after.
end_hosts() {
  local pid n
  for ((n = 0; n < 10; n++)); do
    live_host || return 0
    pid=$REPLY
    kill -TERM "$pid" 2>/dev/null || true
    wait_for 20 host_gone "$pid" "$host_program" && continue
    kill -KILL "$pid" 2>/dev/null || true
    wait_for 5 host_gone "$pid" "$host_program" || true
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
      wait_for "" host_gone "$pid" "$host_program"
    fi
    live_host || return "$rc"
    pid=$REPLY
    echo "run.sh: the service restarted; zovhost runs as pid $pid" >&2
  done
}

# The watcher's work once the script has ended: the hosts of this run are
# ended, and so is, once it has become one, a copy of the script that was
# about to start a host; the watcher ends as soon as nothing else of the
# run's process group is left (the simulator goes with the script), at most
# a minute on. A stop that reaches a host during a restart ends its new copy
# too.
end_left_of_run() {
  local self=$BASHPID pid left deadline=$((SECONDS + 60))
  local -a f
  while :; do
    end_hosts
    left=""
    for pid in $(pgrep -g "$run_pgrp"); do
      if [ "$pid" = "$self" ] || ! proc_stat "$pid"; then continue; fi
      read -r -a f <<<"$REPLY"
      if [ "${f[0]}" != Z ] && [ "${f[1]}" != "$self" ]; then
        left=$pid
        break
      fi
    done
    if [ -z "$left" ] || [ "$SECONDS" -ge "$deadline" ]; then return 0; fi
    wait_for 1 ended "$left" || true
  done
}

# Starts the host of the folder $site; before the first one, the watcher: once
# this script has ended, it ends what is left of this run (after a SIGKILL,
# which runs no clean-up; end_left_of_run), holding the site's lock until
# then. It takes no signal of the process group's
# (Ctrl+C, the terminal's end), and it is no child of this script: a wait of
# the script's, in a trap that cut another wait short, may wait for every
# child it has, and would wait for the watcher for good.
start_host() {
  local -a f
  host_program="$site/zovhost"
  proc_stat "$$"
  read -r -a f <<<"$REPLY"
  run_pgrp=${f[2]}
  if [ -z "$watching" ]; then
    ( (
      trap '' INT HUP TERM
      set +e
      wait_for "" ended "$$"
      end_left_of_run
    ) </dev/null >/dev/null 2>&1 & )
    watching=1
  fi
  "$host_program" </dev/null 8>&- 9>&- &
  host_pid=$!
  # Until the copy of this script that starts the host has become it, a
  # scan of the processes finds no host of this run (live_host), and the
  # site would be taken for one whose host ended at once.
  local deadline=$((SECONDS + 60))
  while ! ended "$host_pid" && [ ! "/proc/$host_pid/exe" -ef "$host_program" ] && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.05 9>&-
  done
}

# The clean-up, at every end of the script but SIGKILL: the hosts (SIGTERM
# first, so that they stop cleanly), then the rest of what the run started.
# Every step is bounded, and a second Ctrl+C or SIGTERM does not cut it short
# (nor the programs it runs, which inherit the ignored signals).
# shellcheck disable=SC2034 # the controller's and the broker's: run.sh and broker.sh keep them
sim_pid="" broker_guard="" host_pid="" watching=""
cleanup() {
  trap '' INT TERM HUP USR1
  trap - EXIT
  set +e
  [ -n "$host_program" ] && end_hosts
  [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null
  # Then every program of the run still there: the controller, the broker,
  # the sentinel, and one started as the run was told to end, before its pid
  # was kept.
  local kid kids=""
  { read -r kids <"/proc/$$/task/$$/children"; } 2>/dev/null || true
  for kid in $kids; do end_tied "$kid"; done
}
