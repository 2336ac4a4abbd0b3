#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets with clang (address and undefined
# behaviour sanitizers), replays the seed corpora from the end-to-end fixtures
# and the saved regressions, then fuzzes each target for a fixed time with a
# fixed seed. Any finding fails the step; its input is kept in
# build-fuzz/artifacts/ to be saved under fuzz/regressions/TARGET/.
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
for target in text inipass run; do
  bin="build-fuzz/fuzz_$target"
  replay=(build-fuzz/seeds/"$target")
  if compgen -G "fuzz/regressions/$target/*" >/dev/null; then
    replay+=(fuzz/regressions/"$target"/*)
  fi
  echo "== replay $target"
  "$bin" -runs=0 "${replay[@]}" 2>&1 | tail -n 3
  echo "== fuzz $target for $seconds s"
  mkdir -p "build-fuzz/corpus/$target"
  "$bin" -seed=1 -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
    "build-fuzz/corpus/$target" "build-fuzz/seeds/$target" 2>&1 | tail -n 15
done
