#!/usr/bin/env bash
# Installs what the Windows build needs on Debian 12, besides what scripts/setup.sh installs: the
# MinGW-w64 cross compiler in its posix-thread variant (the win32-thread one lacks std::thread)
# and wine64, which runs the tests. Idempotent and non-interactive.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh "$@"

packages=(g++-mingw-w64-x86-64-posix wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=300 update -q
  $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
fi
