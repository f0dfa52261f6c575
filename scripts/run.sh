#!/usr/bin/env bash
# Installs what is missing, builds, assembles the service folder from the
# sample configuration and starts the host program: with its tray icon on a
# desktop, headless (logging to stderr, Ctrl+C ends it) without one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release
svc="$root/build/release/service"
# Settings already in the folder are the user's; only missing files are added.
for f in "$root"/examples/*; do
  name=$(basename "$f")
  [ "$name" = README.md ] && continue
  [ -e "$svc/$name" ] || cp "$f" "$svc/$name"
done
echo "service folder: $svc" >&2
exec "$svc/zovhost"
