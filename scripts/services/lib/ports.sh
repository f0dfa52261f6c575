# shellcheck shell=bash
# Sourced by the service scripts: ports for the services the tests use.
# Three kinds of port must never meet on a machine that runs several suites
# at once: the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range,
# local ports of outgoing connections and binds to port 0), the range the
# tests' listen_port() draws from (tests/support/listen_port.h: from 12000 up
# to the ephemeral range, or above it), and the services' own range here,
# 10000-11999. A port drawn here is checked against the ephemeral range too,
# for a machine whose range reaches down into it.
zov_service_lo=10000
zov_service_span=2000

# service_port [count]: the first of count consecutive ports (1 when not
# given) in the services' range that no TCP or UDP socket holds now, in any
# state. Another program may still take one before the service binds it: a
# start that fails is tried again with new ports.
service_port() {
  local count=${1:-1} lo hi p k busy
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { lo=32768; hi=60999; }
  for _ in $(seq 1 200); do
    p=$((zov_service_lo + (RANDOM * 32768 + RANDOM) % (zov_service_span - count + 1)))
    if [ $((p + count - 1)) -ge "$lo" ] && [ "$p" -le "$hi" ]; then continue; fi
    busy=0
    for ((k = p; k < p + count; k++)); do
      if ss -Hatun "( sport = :$k )" 2>/dev/null | grep -q .; then
        busy=1
        break
      fi
    done
    if [ "$busy" = 0 ]; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port in $zov_service_lo..$((zov_service_lo + zov_service_span - 1))" >&2
  return 1
}
