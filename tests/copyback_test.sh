#!/bin/sh
# Copy-back gives the destination only what the pass wrote: a temporary file
# that gives back fewer bytes (the kernel's copy made to stop at once, under
# strace) leaves the destination untouched, with the message and status 1.
# A large text's copy-back begins beside the pass, in a second thread, which
# copies through memory where the kernel cannot. When that copy fails,
# copy-back makes the new file again after the pass; a destination that holds
# the text already is left as it is, also when a read of the compare fails
# (the run then stops as a failed read does); and a FIFO is written in place.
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

# About 3.6 MB, so that copy-back begins during the pass and its thread
# makes more than three copies.
awk 'BEGIN { for (s = 0; s < 10000; s++) { printf "[sec%d]\r\n", s
  for (k = 0; k < 10; k++) printf "key%d=value%024d\r\n", k, s * 10 + k } }' > big.ini
printf 'tmpfil t.tmp\n[sec9999]\nkey9=new\nTALVIRE big.ini big.out\n' > bigcmd
"$bin" bigcmd > clean.out || fail "clean run of big.ini: exit $?"
mv big.out big.expected
grep -q '^key9=new' big.expected || fail "the clean run made no change"
# Beside the pass, a kernel that cannot copy (the copy refused once in each
# thread) is met by copying through memory; a copy that fails (the third
# call of each thread: the main one makes two at most) by copy-back after
# the pass.
for fault in error=EXDEV:when=1 error=EIO:when=3; do
  case $fault in *EXDEV*) after=0 ;; *) after=1 ;; esac
  rm -f big.out
  out=$(ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -o log \
    -e trace=copy_file_range,execve -e inject=copy_file_range:$fault "$bin" bigcmd)
  status=$?
  main=$(awk '/execve\(/ { print $1; exit }' log)
  grep INJECTED log | awk -v main="$main" '$1 != main { found = 1 } END { exit !found }' ||
    fail "$fault: no copy beside the pass failed: $(grep INJECTED log)"
  awk -v main="$main" -v want=$after '$1 == main && /copy_file_range/ { found = 1 }
    END { exit (found + 0) != want }' log ||
    fail "$fault: the main thread copied (1) or not (0): not $after"
  [ $status = 0 ] || fail "$fault: exit $status"
  [ "$out" = "$(cat clean.out)" ] || fail "$fault: output $out"
  cmp -s big.out big.expected || fail "$fault: big.out is not the clean run's text"
done
# Over a destination that differs in one byte, only at its end, is longer or
# is shorter, the new text; over one with the text already, nothing is
# replaced.
for old in big.ini onebyte longer shorter; do
  case $old in
    onebyte) sed 's/^key3=value000000000000000000050003/key3=value000000000000000000050004/' big.expected > big.out
      cmp -s big.out big.expected && fail "no byte changed in the middle" ;;
    longer) { cat big.expected; printf 'x\r\n'; } > big.out ;;
    shorter) head -c -1 big.expected > big.out ;;
    *) cp "$old" big.out ;;
  esac
  "$bin" bigcmd > /dev/null || fail "run over $old: exit $?"
  cmp -s big.out big.expected || fail "big.out over $old is not the clean run's text"
done
before=$(stat -c %i big.out)
"$bin" bigcmd > /dev/null || fail "run over the finished destination: exit $?"
[ "$(stat -c %i big.out)" = "$before" ] || fail "big.out was replaced although it held its text"
cmp -s big.out big.expected || fail "big.out changed"
ls -A | grep -q -- '\.talvire-' && fail "left $(ls -A | grep -- '\.talvire-')"
# The compare's first read of each side fails: the temporary file's, then
# the destination's.
for side in t.tmp big.out; do
  out=$(ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -o log -P "$PWD/$side" \
    -e trace=pread64 -e inject=pread64:error=EIO:when=1 "$bin" bigcmd)
  status=$?
  grep -q 'INJECTED' log || fail "no read of the compare on $side"
  [ $status = 1 ] || fail "a failed read of $side in the compare: exit $status"
  [ "$out" = "$(printf 'File: big.ini\n    Changing assignment  [sec9999] key9=new\nCould not read file: %s line: 0\nFatal Error 5 Input/output error' "$side")" ] ||
    fail "a failed read of $side in the compare: output $out"
  [ "$(stat -c %i big.out)" = "$before" ] || fail "big.out was replaced after a failed read of $side"
  cmp -s big.out big.expected || fail "big.out changed after a failed read of $side"
  ls -A | grep -q -- '\.talvire-' && fail "left $(ls -A | grep -- '\.talvire-')"
done
# A FIFO is written in place, however large the text: it stays a FIFO.
mkfifo big.fifo
timeout 20 cat big.fifo > fifo.out &
reader=$!
sed 's/big\.out/big.fifo/' bigcmd > fifocmd
timeout 20 "$bin" fifocmd > /dev/null || fail "run into a FIFO: exit $?"
wait $reader || fail "the FIFO's reader: exit $?"
[ -p big.fifo ] || fail "big.fifo is no longer a FIFO"
cmp -s fifo.out big.expected || fail "the FIFO gave another text"
echo "copy-back: $failures failures"
[ $failures = 0 ]
