#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVELK_BUILD_TESTS=ON
cd build
ctest --output-on-failure --timeout 300 -j 2
