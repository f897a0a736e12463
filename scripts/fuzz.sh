#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) into build/libfuzzer and
# runs each for the given number of seconds (default 600).
#   scripts/fuzz.sh [seconds] [target...]     targets by name, e.g. json_data; default all
#   FUZZ_JOBS=3 scripts/fuzz.sh 600           run up to three targets at once
# The seed corpus of a target is fuzz/corpus/<name> (read only); what the fuzzer finds
# grows build/libfuzzer/corpus/<name>; failing inputs land in build/libfuzzer/artifacts/<name>/
# and the log in build/libfuzzer/logs/<name>.log. Exits non-zero when any target failed.
# A failing input belongs in fuzz/corpus/<name> once its fault is fixed: ./test.sh
# replays every corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
jobs=${FUZZ_JOBS:-1}

ZUV_FUZZ_DEPS=1 ./scripts/install-deps.sh
out=build/libfuzzer
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZUV_FUZZ=ON -DZUV_BUILD_TESTS=ON -DZUV_BUILD_BENCH=OFF >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi
cmake --build "$out" -j "${BUILD_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

run_one() {
  local name=$1 seconds=$2 out=$3
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$out/logs"
  local rc=0
  "$out/fuzz/fuzz_$name" "$out/corpus/$name" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name/" >"$out/logs/$name.log" 2>&1 || rc=$?
  local done_line
  done_line=$(grep -E '^Done [0-9]+ runs' "$out/logs/$name.log" | tail -1 || true)
  if [ "$rc" -eq 0 ]; then
    echo "$name: ok, ${done_line:-no summary}"
  else
    echo "$name: FAILED (exit $rc), see $out/logs/$name.log and $out/artifacts/$name/"
  fi
  return "$rc"
}
export -f run_one

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out"
