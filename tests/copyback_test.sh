#!/bin/sh
# Copy-back gives the destination only what the pass wrote: a temporary file
# that gives back fewer bytes (the kernel's copy made to stop at once, under
# strace) leaves the destination untouched, with the message and status 1.
# Usage: copyback_test.sh TALVIRE-BINARY
bin=$1
. "$(dirname "$0")/needtool.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
strace -f -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:retval=0 true 2>/dev/null ||
  notool copy-back strace "strace cannot inject a fault here"
printf '[s]\r\nk=1\r\nx=2\r\n' > a.ini
cp a.ini a.before
printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE a.ini a.ini\n' > cmd
out=$(ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -o log -e trace=copy_file_range \
  -e inject=copy_file_range:retval=0:when=1 "$bin" cmd)
status=$?
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
grep -q 'INJECTED' log || fail "copy_file_range was never called"
[ $status = 1 ] || fail "exit $status, not 1"
[ "$out" = "$(printf 'File: a.ini\n    Changing assignment  [s] k=2\nError: TMPFIL t.tmp gave back 0 lines, not 3')" ] ||
  fail "output: $out"
cmp -s a.ini a.before || fail "a.ini changed"
ls -A | grep -q -- '\.talvire-' && fail "left $(ls -A | grep -- '\.talvire-')"
echo "copy-back: $failures failures"
[ $failures = 0 ]
