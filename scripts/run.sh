#!/usr/bin/env bash
# Installs what is missing, builds, assembles the service folder from the
# sample configuration and starts the host program.
set -euo pipefail
echo "The host program is not built yet; run scripts/test.sh to build and test the libraries." >&2
exit 1
