#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps.d/*.txt that are missing.
# Two runs on one machine (two clones tested side by side) take turns: the
# second waits for the first and then finds what it installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(cat "$here"/deps.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing_packages() {
  missing=()
  for p in "${pkgs[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}
missing_packages
[ ${#missing[@]} -gt 0 ] || exit 0
lock=${TMPDIR:-/tmp}/zov-install-deps.lock
if { exec 9>>"$lock"; } 2>/dev/null; then
  flock 9
  missing_packages
  [ ${#missing[@]} -gt 0 ] || exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# Another package manager at work (an unattended upgrade, say) is waited for.
wait_lock=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${wait_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
