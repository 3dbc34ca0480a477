#!/usr/bin/env bash
# Sets up the machine, builds, and runs the server in the foreground (extra arguments go to it,
# e.g. --working-dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVELK_BUILD_TESTS=OFF
exec build/velk-backend "$@"
