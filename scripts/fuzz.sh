#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan, into build-fuzz/) and runs
# each for SECONDS seconds (default 15) on a scratch copy of its seed corpus, one after another,
# each with one job. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# A finding stops with the input saved as build-fuzz/findings/<target>-crash-...; once fixed,
# copy it into fuzz/corpus/<target>/ as a regression case (every run replays the corpus first).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_request_body fuzz_model_reply fuzz_path fuzz_http_front fuzz_image_size fuzz_tiff_size)

cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "${JOBS:-2}" --target "${targets[@]}"
mkdir -p build-fuzz/findings

for target in "${targets[@]}"; do
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="build-fuzz/findings/$target-")
  case $target in
    fuzz_request_body | fuzz_model_reply) options+=(-dict=fuzz/json.dict -max_len=4096) ;;
    fuzz_http_front) options+=(-dict=fuzz/http.dict -max_len=8192) ;;
    fuzz_path) options+=(-max_len=1024) ;;
    fuzz_image_size | fuzz_tiff_size) options+=(-max_len=4096) ;;
  esac
  scratch=$(mktemp -d)
  echo "fuzz: $target for ${seconds}s"
  status=0
  build-fuzz/fuzz/"$target" "${options[@]}" "$scratch" "fuzz/corpus/$target" > "$scratch.log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec' "$scratch.log" | sed "s/^/fuzz: $target /" || true
  rm -rf "$scratch"
  if [ $status -ne 0 ]; then
    tail -n 60 "$scratch.log"
    rm -f "$scratch.log"
    echo "fuzz: $target found a problem (exit status $status)"
    exit 1
  fi
  rm -f "$scratch.log"
done
