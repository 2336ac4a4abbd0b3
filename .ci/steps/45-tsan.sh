#!/usr/bin/env bash
# ThreadSanitizer: the program built with -fsanitize=thread (clang), and
# under it what runs the copy beside the pass: its unit table, the
# differential test, the copy-back test, the whole-run fuzz target's saved inputs (with its seeds)
# and the crash test. Any report fails the step: every process writes its
# reports to a log of its own (TSAN_OPTIONS log_path) and ends with status 66
# at the first, and after all the parts no log may be there.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make clang libclang-rt-14-dev libgtest-dev strace python3 util-linux

CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIRE_TSAN=ON \
  -DTALVIRE_WERROR=ON >/dev/null
cmake --build build-tsan -j "$(nproc)" --target talvire differential_test followcopy_test
CXX=clang++ cmake -S fuzz -B build-tsan/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ_SANITIZE=thread \
  >/dev/null
cmake --build build-tsan/fuzz -j "$(nproc)" --target fuzz_run

reports=$(mktemp -d)
chmod 1777 "$reports"  # the crash test runs some as another user
# Whatever ends the step, every report is shown at its end.
trap 'if [ -n "$(ls -A "$reports")" ]; then cat "$reports"/*; fi; rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan"
noreports() {
  if [ -n "$(ls -A "$reports")" ]; then
    echo "ThreadSanitizer reported in the $1" >&2
    return 1
  fi
}

echo "== the copy beside the pass's unit table"
build-tsan/tests/followcopy_test --gtest_brief=1
noreports "copy's unit table"
echo "== differential test"
build-tsan/tests/differential_test --gtest_brief=1
noreports "differential test"
echo "== copy-back test"
sh tests/copyback_test.sh "$PWD/build-tsan/talvire"
noreports "copy-back test"
echo "== whole-run fuzz target: saved inputs and seeds"
rm -rf build-tsan/seeds
python3 fuzz/makeseeds.py build-tsan/seeds
build-tsan/fuzz/fuzz_run -runs=0 fuzz/regressions/run build-tsan/seeds/run 2>&1 | tail -n 3
noreports "whole-run fuzz target"
echo "== crash test"
python3 tests/fault/crash.py build-tsan/talvire
noreports "crash test"
