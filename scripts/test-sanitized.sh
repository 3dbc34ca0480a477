#!/usr/bin/env bash
# Builds the whole project with a sanitizer preset ("asan": AddressSanitizer + UBSan, the
# default; "tsan": ThreadSanitizer) and runs every test with it, in a network namespace of its
# own (scripts/in-private-network.sh). The end-to-end tests then start the sanitized server, and
# a sanitizer report on its standard error fails the test that was running.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-asan}
cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset" -j "${JOBS:-2}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
scripts/in-private-network.sh ctest --preset "$preset" --timeout 900 -j 2
