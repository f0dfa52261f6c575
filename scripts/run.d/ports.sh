# shellcheck shell=bash
# Sourced by scripts/run.sh: looks at the ports of the machine, and at the
# broker that answers on one.

# ip port: an AMQP broker answers there: the protocol header it is sent is
# met with a method frame (type 1). A socket that only accepts, or closes at
# once, or another program's server is no broker for the site. REPLY: that
# frame, the broker's Connection.Start, without its NUL bytes.
# A busy machine's broker (and the shell, dd and od started here) may take
# seconds to answer; a listener that says nothing costs the wait once.
speaks_amqp() {
  out_of timeout 15 bash -c 'exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf "AMQP\x00\x00\x09\x01" >&3
    set -- $(dd bs=7 count=1 iflag=fullblock <&3 2>/dev/null | od -An -tu1)
    [ $# = 7 ] && [ "$1" = 1 ] || exit 1
    size=$((($4 << 24) | ($5 << 16) | ($6 << 8) | $7))
    [ "$size" -le 65536 ] || exit 1
    dd bs="$size" count=1 iflag=fullblock <&3 2>/dev/null | tr -d "\0"' _ "$1" "$2" 2>/dev/null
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
    out_of ss -Hltnp "( sport = :$1 )" 2>/dev/null || REPLY=""
    out=$REPLY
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
# shellcheck source=../services/lib/ports.sh
. "$root/scripts/services/lib/ports.sh"
