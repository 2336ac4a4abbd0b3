#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets (fuzz/fuzz_NAME.cpp) with clang
# (address and undefined behaviour sanitizers), replays for each target the
# seed corpus from the end-to-end fixtures and the folder of saved
# regressions (fuzz/regressions/NAME/, every file an input that must pass),
# then fuzzes each target for a fixed time with a fixed seed, with its
# dictionary (fuzz/fuzz_NAME.dict) where it has one. Any finding
# fails the step; its input is kept in build-fuzz/artifacts/ to be saved
# under fuzz/regressions/NAME/.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make clang libclang-rt-14-dev python3

CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"

rm -rf build-fuzz/seeds build-fuzz/corpus build-fuzz/artifacts
python3 fuzz/makeseeds.py build-fuzz/seeds
mkdir -p build-fuzz/artifacts

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
seconds="${TALVIRE_FUZZ_SECONDS:-60}"
# Runs a target with its output in a log: the log's end on success, a longer
# part with the finding's report on failure.
runlogged() {
  local log=$1
  shift
  if "$@" >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    tail -n 60 "$log"
    echo "$* failed" >&2
    return 1
  fi
}

targets=()
for source in fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  targets+=("${target#fuzz_}")
done
for target in "${targets[@]}"; do
  bin="build-fuzz/fuzz_$target"
  test -x "$bin"
  # Folders only: libFuzzer takes a list of paths as corpus folders.
  replay=()
  for dir in "build-fuzz/seeds/$target" "fuzz/regressions/$target"; do
    if [ -d "$dir" ]; then
      replay+=("$dir")
    fi
  done
  [ ${#replay[@]} -gt 0 ] || { echo "fuzz_$target: no seeds and no regressions to replay" >&2; exit 1; }
  regressions=0
  if [ -d "fuzz/regressions/$target" ]; then
    regressions=$(find "fuzz/regressions/$target" -type f | wc -l)
  fi
  echo "== replay $target: ${replay[*]} ($regressions saved regressions)"
  runlogged "build-fuzz/replay-$target.log" "$bin" -runs=0 \
    -artifact_prefix="build-fuzz/artifacts/$target-" "${replay[@]}"
  echo "== fuzz $target for $seconds s"
  mkdir -p "build-fuzz/corpus/$target"
  dict=()
  if [ -f "fuzz/fuzz_$target.dict" ]; then
    dict=(-dict="fuzz/fuzz_$target.dict")
  fi
  runlogged "build-fuzz/fuzz-$target.log" "$bin" -seed=1 -max_total_time="$seconds" -max_len=8192 "${dict[@]}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
    "build-fuzz/corpus/$target" "${replay[@]}"
done
