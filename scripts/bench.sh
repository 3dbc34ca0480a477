#!/usr/bin/env bash
# Builds the service in Release (build-bench/), runs every benchmark, prints one table and writes
# docs/benchmarks.md with its plot (docs/benchmarks.png).
#   scripts/bench.sh           the full run (about 9 minutes on 2 cores)
#   scripts/bench.sh --quick   tiny sizes, one run each, nothing written (CI keeps them working)
#   scripts/bench.sh --only ocr-peer   one step (or several, comma-separated); with a document,
#                              a step run alone rewrites only its own section of it
# BENCH_BUILD_DIR chooses another Release build directory (CI uses build/).
# Other arguments go to bench/run_benchmarks.py (e.g. --only health,query --runs 3).
# The benchmarks run in a network namespace of their own (loopback only), so the fixed ports
# 8765 and 11434 are free whatever else runs on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The OCR peer (ocr-peer) needs Node.js, Debian's chromium and DejaVu fonts to render its screen
# crops, and python3-levenshtein for the error rate of the texts.
packages=(wrk golang-go iproute2 chromium fonts-dejavu-core python3 python3-levenshtein)
[[ " $* " == *" --quick "* ]] || packages+=(gnuplot-nox)
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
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

# The OCR peer's npm packages (tesseract.js and its WebAssembly core, playwright-core), pinned by
# bench/peers/ocr-js/package-lock.json: installed here, while there is a network; the benchmarks
# below run without one. Nothing is fetched once that lock file's packages are in place.
mkdir -p "$build/peers/ocr-js"
cp bench/peers/ocr-js/package.json bench/peers/ocr-js/package-lock.json "$build/peers/ocr-js/"
(cd "$build/peers/ocr-js" && sh "$OLDPWD/tests/docs/npm_ci.sh" npm >/dev/null)

args=(--build-dir "$build")
if [[ " $* " == *" --quick "* ]]; then
  args+=(--results "$build/bench-results-quick.json")
else
  args+=(--results "$build/bench-results.json" --before bench/results/before.json --doc docs/benchmarks.md)
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true  # a thousand pending queries hold four thousand sockets

# Debian's Python, the one its python3-levenshtein is for (another python3 may come first on PATH).
run=(/usr/bin/python3 bench/run_benchmarks.py "${args[@]}" "$@")
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
fi
echo "bench: no network namespace available; using the machine's own loopback" >&2
exec "${run[@]}"
