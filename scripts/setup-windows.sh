#!/usr/bin/env bash
# Installs what the Windows build needs on Debian 12, besides what scripts/setup.sh installs: the
# MinGW-w64 cross compiler in its posix-thread variant (the win32-thread one lacks std::thread)
# and wine64, which runs the tests. Idempotent and non-interactive.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh "$@"

packages=(g++-mingw-w64-x86-64-posix wine64)
scripts/install-packages.sh setup-windows "${packages[@]}"
