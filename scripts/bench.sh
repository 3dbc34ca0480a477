#!/usr/bin/env bash
# Builds the service in Release (build-bench/), runs every benchmark, prints one table and writes
# docs/benchmarks.md with its plot (docs/benchmarks.png).
#   scripts/bench.sh           the full run (about 7 minutes on 2 cores)
#   scripts/bench.sh --quick   tiny sizes, one run each, nothing written (CI keeps them working)
# BENCH_BUILD_DIR chooses another Release build directory (CI uses build/).
# Other arguments go to bench/run_benchmarks.py (e.g. --only health,query --runs 3).
# The benchmarks run in a network namespace of their own (loopback only), so the fixed ports
# 8765 and 11434 are free whatever else runs on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
packages=(wrk golang-go iproute2)
[[ " $* " == *" --quick "* ]] || packages+=(gnuplot-nox)
command -v python3 >/dev/null || packages+=(python3)
scripts/install-packages.sh bench "${packages[@]}"

build="${BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=ON -DVELK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target velk-backend fake-ollama-server velk-load velk-peer-lookup
# The comparison peer of the health figure: Go's net/http with the same reply.
if command -v go >/dev/null; then
  mkdir -p "$build/peers"
  GOCACHE="$PWD/$build/peers/gocache" GOPATH="$PWD/$build/peers/gopath" GO111MODULE=off \
    go build -o "$build/peers/go-health" bench/peers/go_health.go
fi

args=(--build-dir "$build")
if [[ " $* " == *" --quick "* ]]; then
  args+=(--results "$build/bench-results-quick.json")
else
  args+=(--results "$build/bench-results.json" --before bench/results/before.json --doc docs/benchmarks.md)
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true  # a thousand pending queries hold four thousand sockets

run=(python3 bench/run_benchmarks.py "${args[@]}" "$@")
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
fi
echo "bench: no network namespace available; using the machine's own loopback" >&2
exec "${run[@]}"
