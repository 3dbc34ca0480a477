#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
scripts/check-format.sh
scripts/build.sh -DVELK_BUILD_TESTS=ON
cd build
ctest --output-on-failure --timeout 300 -j 2

# Reliability (in CI, or with VELK_RELIABILITY=1): every test again under AddressSanitizer +
# UndefinedBehaviorSanitizer, then each fuzz target for a short time on its seed corpus.
if [ -n "${CI:-}" ] || [ "${VELK_RELIABILITY:-0}" = 1 ]; then
  cd ..
  scripts/test-sanitized.sh asan
  scripts/fuzz.sh "${VELK_FUZZ_SECONDS:-15}"
fi

# Benchmarks (in CI, or with VELK_BENCH=1): each once on a tiny size, so that they keep working.
# They measure nothing here; the full run is scripts/bench.sh. About a minute.
if [ -n "${CI:-}" ] || [ "${VELK_BENCH:-0}" = 1 ]; then
  [ -d scripts ] || cd ..
  BENCH_BUILD_DIR=build scripts/bench.sh --quick
fi

# The Windows build (in CI, or with VELK_WINDOWS=1): cross-built with MinGW-w64, its unit tests and
# end-to-end tests run under Wine. Ends with the line "N passed, N failed" for those tests.
if [ -n "${CI:-}" ] || [ "${VELK_WINDOWS:-0}" = 1 ]; then
  [ -d scripts ] || cd ..
  scripts/test-windows.sh
fi
