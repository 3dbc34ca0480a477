#!/usr/bin/env bash
# Builds the Windows program and its tests and runs them under Wine:
#   - cross-builds build-windows/ (velk-backend.exe, unit_tests.exe, the stand-ins ollama.exe and
#     tesseract.exe);
#   - builds the host's end-to-end test programs (into build/, or HOST_BUILD_DIR), which start
#     velk-backend.exe under Wine and talk to it over loopback;
#   - runs ctest in build-windows/, in a network namespace of its own (scripts/in-private-network.sh:
#     the fixed ports are free whatever else runs on the machine), which makes Wine's prefix
#     build-windows/wineprefix once and runs every test in one Wine session
#     (tests/windows/wine-session.sh), and ends with the line "N passed, N failed", counting the
#     test cases of every test program. A test program that ran no test case (all skipped, say)
#     counts as a failure, and so does a run in which nothing passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
host_build=${HOST_BUILD_DIR:-$root/build}

scripts/setup-windows.sh
cmake -S . -B "$host_build" -G Ninja -DVELK_BUILD_TESTS=ON >/dev/null
cmake --build "$host_build" -j "${JOBS:-2}" --target e2e_tests wine_e2e_tests
scripts/build-windows.sh -DVELK_BUILD_TESTS=ON -DVELK_HOST_BUILD_DIR="$host_build"

results=$root/build-windows/test-results
rm -rf "$results"
mkdir -p "$results"
status=0
(cd build-windows && "$root"/scripts/in-private-network.sh ctest --output-on-failure --timeout 900) || status=$?

# Every test program wrote a JUnit-style report; one that crashed wrote none.
passed=0
failed=0
for name in unit_tests e2e_under_wine windows_e2e; do
  report=$results/$name.xml
  if [ ! -s "$report" ]; then
    echo "test-windows: $name left no report"
    failed=$((failed + 1))
    continue
  fi
  head=$(grep -m1 '<testsuites ' "$report")
  attribute() { sed -E "s/.* $1=\"([0-9]+)\".*/\1/" <<<"$head"; }
  tests=$(attribute tests) failures=$(attribute failures) errors=$(attribute errors)
  disabled=$(attribute disabled) skipped=$(grep -c 'result="skipped"' "$report" || true)
  passed=$((passed + tests - failures - errors - disabled - skipped))
  failed=$((failed + failures + errors))
  if [ $((tests - disabled - skipped)) -le 0 ]; then
    echo "test-windows: $name ran no test"
    failed=$((failed + 1))
  fi
done
echo "Windows build under Wine:"
echo "$passed passed, $failed failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
