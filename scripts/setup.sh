#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and run the service (and with --test, to
# test it). Idempotent and non-interactive: packages already present are not touched.
set -euo pipefail

# libtiff-dev and libfuse3-dev are for the tests (built by default): the TIFF header reader is held
# against libtiff, and a stalled file system is built against libfuse3.
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libcli11-dev
  libgtest-dev libgmock-dev libtiff-dev libfuse3-dev
  tesseract-ocr tesseract-ocr-eng libtesseract-dev libleptonica-dev libstb-dev
  clang libclang-rt-14-dev iproute2
  help2man
)

# With --test, also what only the tests need: Debian's chromium for the browser test (driven by
# playwright-core from npm, never a downloaded browser), curl, and Node.js with npm; for the
# package's checks lintian, systemd-analyze (systemd), man (man-db) and logrotate; German language
# data for the OCR worker's test against the command line; FUSE (fuse3; the test tree builds its
# stalled file system against libfuse3-dev, above, as it does the tests against libgtest-dev);
# Python for the test of the benchmark report.
if [ "${1:-}" = --test ]; then
  packages+=(chromium curl clang-format git lintian systemd man-db logrotate tesseract-ocr-deu fuse3 python3)
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi

"$(dirname "$0")/install-packages.sh" setup "${packages[@]}"
