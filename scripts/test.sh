#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Each stage prints how long it took
# when it ends ("== build took 4:10"), and the run ends with all of them and the total (also
# when a stage fails, which is then named).
set -euo pipefail
cd "$(dirname "$0")/.."

stage=
stage_began=$SECONDS
times=()
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
# start_stage NAME: the stage NAME starts now.
start_stage() {
  stage=$1
  stage_began=$SECONDS
}
# Ends the running stage and prints its time.
end_stage() {
  local took=$((SECONDS - stage_began))
  times+=("$(printf '%-11s %s' "$stage" "$(minutes "$took")")")
  echo "== $stage took $(minutes "$took")"
  stage=
}
summary() {
  local status=$?
  if [ -n "$stage" ]; then
    times+=("$(printf '%-11s %s (failed)' "$stage" "$(minutes $((SECONDS - stage_began)))")")
  fi
  echo "== stage times"
  printf '%s\n' "${times[@]}"
  printf '%-11s %s\n' total "$(minutes "$SECONDS")"
  # A CI run on two cores has 40 minutes.
  [ "$SECONDS" -le 2400 ] || echo "== over the 40 minutes a CI run may take"
  exit "$status"
}
trap summary EXIT

# Build: the packages, the format check, the build, and the documentation tests' npm tools (the
# one step that needs the network: the tests below run without it).
start_stage build
scripts/setup.sh --test
scripts/check-format.sh
scripts/build.sh -DVELK_BUILD_TESTS=ON
(cd build && ctest --output-on-failure -R '^docs_npm_ci$')
end_stage

# Every test, in a network namespace of its own (loopback only): the fixed ports 8765 and 11434
# are free whatever else runs on the machine, and nothing the tests start can be reached from
# outside. Each end-to-end test makes one of its own again inside it, so they run side by side.
start_stage tests
(cd build && ../scripts/in-private-network.sh ctest --output-on-failure --timeout 300 -j 2)
end_stage

# Reliability (in CI, or with VELK_RELIABILITY=1): every test again under AddressSanitizer +
# UndefinedBehaviorSanitizer, then each fuzz target for a short time on its seed corpus.
if [ -n "${CI:-}" ] || [ "${VELK_RELIABILITY:-0}" = 1 ]; then
  start_stage sanitizers
  scripts/test-sanitized.sh asan
  end_stage
  start_stage fuzzing
  scripts/fuzz.sh "${VELK_FUZZ_SECONDS:-15}"
  end_stage
fi

# Benchmarks (in CI, or with VELK_BENCH=1): each once on a tiny size, so that they keep working.
# They measure nothing here; the full run is scripts/bench.sh. About a minute.
if [ -n "${CI:-}" ] || [ "${VELK_BENCH:-0}" = 1 ]; then
  start_stage benchmarks
  BENCH_BUILD_DIR=build scripts/bench.sh --quick
  end_stage
fi

# The Windows build (in CI, or with VELK_WINDOWS=1): cross-built with MinGW-w64, its unit tests and
# end-to-end tests run under Wine. Ends with the line "N passed, N failed" for those tests.
if [ -n "${CI:-}" ] || [ "${VELK_WINDOWS:-0}" = 1 ]; then
  start_stage Windows
  scripts/test-windows.sh
  end_stage
fi
