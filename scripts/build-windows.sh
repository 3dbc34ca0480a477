#!/usr/bin/env bash
# Sets up the machine and cross-builds the Windows console program build-windows/velk-backend.exe
# (64-bit, statically linked) with MinGW-w64 and cmake/mingw-w64-x86_64.cmake. Release by default
# (BUILD_TYPE overrides); further arguments go to cmake, e.g. -DVELK_BUILD_TESTS=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-windows.sh
cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVELK_BUILD_TESTS=OFF "$@"
cmake --build build-windows -j "${JOBS:-2}"
