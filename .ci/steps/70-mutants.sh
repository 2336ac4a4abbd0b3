#!/usr/bin/env bash
# Proves that CI can fail: each fault below is planted in a scratch copy of
# the tree, and the step or test that guards against it must go red there,
# with that fault's own failure in its log. Plants are made with sed on
# texts and calls of the program; one whose pattern matches nothing fails
# this step, so a change to the code cannot make a mutant vanish unnoticed.
# The copy's builds are kept from one mutant to the next.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make g++ libgtest-dev strace tmux python3 clang libclang-rt-14-dev

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir "$tree" "$scratch/orig" "$scratch/shim"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$tree"
export CI=true

failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Keeps the file's text to put back after the mutant.
keep() {
  local f
  for f; do
    [ -f "$tree/$f" ] || { echo "mutant plant: no file $f" >&2; return 1; }
    mkdir -p "$scratch/orig/$(dirname "$f")"
    cp "$tree/$f" "$scratch/orig/$f"
  done
}

# Puts back every kept file, with a new time stamp so that make rebuilds.
restore() {
  local f
  (cd "$scratch/orig" && find . -type f) | while read -r f; do
    cat "$scratch/orig/$f" >"$tree/$f"
  done
  rm -rf "$scratch/orig" "$scratch/shim"
  mkdir "$scratch/orig" "$scratch/shim"
}

# plant_sed EXPRESSION FILE...: sed on the copies; each file must change.
plant_sed() {
  local expr=$1 f
  shift
  [ $# -gt 0 ] || { echo "mutant plant: no file to apply '$expr' to" >&2; return 1; }
  keep "$@" || return 1
  for f; do
    sed -i -E "$expr" "$tree/$f"
    if cmp -s "$tree/$f" "$scratch/orig/$f"; then
      echo "mutant plant: '$expr' matches nothing in $f" >&2
      return 1
    fi
  done
}

# Source files and headers (not the Windows ones) that hold the fixed string.
sources_with() {
  (cd "$tree" && grep -rlF --include='*.cpp' --include='*.h' -- "$1" src | grep -v '_win\.cpp$') || true
}

# expect_red NAME REGEX COMMAND...: in the copy, COMMAND must fail and its
# output match REGEX; a run of .ci/run must also end on its summary line.
expect_red() {
  local name=$1 regex=$2 log=$scratch/$1.log start=$SECONDS
  shift 2
  if (cd "$tree" && "$@") >"$log" 2>&1; then
    bad "mutant $name: stayed green"
    tail -n 20 "$log"
  elif ! grep -qE -- "$regex" "$log"; then
    bad "mutant $name: red, but not with /$regex/"
    tail -n 20 "$log"
  elif grep -q '^=== summary$' "$log" && [ "$(tail -n 1 "$log")" != "0 passed, 1 failed" ]; then
    bad "mutant $name: .ci/run did not end on '0 passed, 1 failed'"
    tail -n 5 "$log"
  else
    echo "red as it should be: $name ($((SECONDS - start)) s): $(grep -E -m 1 -- "$regex" "$log" | cut -c 1-110)"
  fi
}

# mutant NAME PLANT...: runs the plant (a function call); a plant that
# cannot be made fails the step and skips the mutant's check.
mutant() {
  echo "== mutant $1"
  if ! "${@:2}"; then
    bad "mutant $1: could not be planted"
    restore
    return 1
  fi
}

# A build error in a test file: the README's test command must fail.
plant_test_error() {
  keep tests/e2e_test.cpp || return 1
  { echo '#warning planted build error'; cat "$scratch/orig/tests/e2e_test.cpp"; } >"$tree/tests/e2e_test.cpp"
}
if mutant test-build-error plant_test_error; then
  expect_red test-build-error 'planted build error' bash .ci/run tests
  restore
fi

# GoogleTest not found: the README's test command, left with no test to
# run, must fail by itself.
if mutant no-tests plant_sed 's/^  find_package\(GTest QUIET\)$/  set(GTest_FOUND FALSE)/' CMakeLists.txt; then
  expect_red no-tests 'No tests were found' bash -c '. .ci/readme.sh && bash -c "$README_TESTS"'
  restore
fi

# A wrong message text: the end-to-end cases must see it.
if mutant wrong-message plant_sed 's/    Wrote %lld lines to %s\\n/    Wrote %lld lines into %s\\n/' \
    $(sources_with '    Wrote %lld lines to %s\n'); then
  expect_red wrong-message 'Cases/Case\.Run.*\(Failed\)' bash .ci/run tests
  restore
fi

# Copy-back that skips the rename of the new file over the destination, and
# says it succeeded: the interrupt test's clean run must see no rename.
plant_skip_rename() {
  local files f
  files=$(sources_with 'rename(')
  plant_sed 's/(std::|::)?\<rename\(/talvire_planted_skip(/g' $files || return 1
  for f in $files; do
    sed -i '1i static inline int talvire_planted_skip(const char *, const char *) { return 0; }' "$tree/$f"
  done
}
if mutant skip-rename plant_skip_rename; then
  expect_red skip-rename 'FAIL: a clean run under strace did not rename' bash .ci/run tests
  restore
fi

# A strace that fails: the interrupt test must fail in CI, not skip.
plant_broken_strace() {
  printf '#!/bin/sh\necho "strace: planted failure" >&2\nexit 1\n' >"$scratch/shim/strace"
  chmod +x "$scratch/shim/strace"
}
if mutant broken-strace plant_broken_strace; then
  expect_red broken-strace 'the interrupt test needs a working strace' \
    env PATH="$scratch/shim:$PATH" bash .ci/run tests
  restore
fi

# A strace that traces but injects nothing: no interrupt is delivered.
plant_inert_strace() {
  cat >"$scratch/shim/strace" <<EOF
#!/usr/bin/env bash
args=()
for a in "\$@"; do
  case \$a in inject=*) unset 'args[\${#args[@]}-1]' ;; *) args+=("\$a") ;; esac
done
exec $(command -v strace) "\${args[@]}"
EOF
  chmod +x "$scratch/shim/strace"
}
if mutant inert-strace plant_inert_strace; then
  expect_red inert-strace 'SIGINT at rename #1 was never delivered' \
    env PATH="$scratch/shim:$PATH" sh tests/interrupt_test.sh build/talvire
  restore
fi

# A fault-sweep row whose call the program never makes.
if mutant sweep-row-never-fires plant_sed 's/^ROWS = \[$/ROWS = [("mknodat", "EIO"),/' tests/fault/sweep.py; then
  expect_red sweep-row-never-fires 'mknodat:EIO: the fault never fired \(0 points\)' \
    python3 tests/fault/sweep.py build/talvire
  restore
fi

# A program that does nothing under the interrupt test.
echo "== mutant true-as-program"
expect_red true-as-program 'did not rename its new file' sh tests/interrupt_test.sh /bin/true

# A tmux that fails: the pty test must fail in CI, not skip.
plant_broken_tmux() {
  printf '#!/bin/sh\nexit 1\n' >"$scratch/shim/tmux"
  chmod +x "$scratch/shim/tmux"
}
if mutant broken-tmux plant_broken_tmux; then
  expect_red broken-tmux 'the pty test needs a working tmux' \
    env PATH="$scratch/shim:$PATH" bash tests/pty_test.sh build/talvire
  restore
fi

# A fuzz target that crashes on one input, saved as a regression: the replay
# of the regressions folder must find it before any fuzzing.
plant_fuzz_crash() {
  local f=fuzz/fuzz_text.cpp
  plant_sed 's/\<LLVMFuzzerTestOneInput\>/talvire_planted_one/' "$f" || return 1
  cat >>"$tree/$f" <<'EOF'

#include <cstdint>
#include <cstring>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 13 && memcmp(data, "planted crash", 13) == 0)
        __builtin_trap();
    return talvire_planted_one(data, size);
}
EOF
  mkdir -p "$tree/fuzz/regressions/text"
  printf 'planted crash' >"$tree/fuzz/regressions/text/planted-crash"
}
if mutant fuzz-crash plant_fuzz_crash; then
  expect_red fuzz-crash 'ERROR: libFuzzer: deadly signal' env TALVIRE_FUZZ_SECONDS=1 bash .ci/run 40-fuzz
  rm -f "$tree/fuzz/regressions/text/planted-crash"
  restore
fi

# An unguarded write to the copy thread's offer, made without its lock: the
# ThreadSanitizer step must report the race.
if mutant tsan-race plant_sed \
    's/tellfollowing\(\[&\]\(followingcopy &c\) \{ c\.offered = upto; \}\);/following.offered = upto; following.changed.notify_one();/' \
    $(sources_with 'c.offered = upto;'); then
  expect_red tsan-race 'WARNING: ThreadSanitizer: data race' bash .ci/run 45-tsan
  restore
fi

echo "mutants: $failures failures"
[ "$failures" = 0 ]
