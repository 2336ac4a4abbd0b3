#!/bin/sh
# An interrupt (SIGINT, SIGTERM, SIGHUP) at any system call of copy-back
# leaves the destination old or complete-new and no new file behind: the new
# file without a name, and (as another user, run by root where a mount
# namespace can hide /proc) the named one made where a file without a name
# cannot be linked. There every other signal that ends a run leaves nothing
# behind either, and ends it as the signal says; and a large text's copy
# beside the pass, which needs a new file without a name, makes no named one.
# strace first shows that it traces here, and the program under it does the
# job; every call must then see its interrupts delivered, or nothing was tested.
# Usage: interrupt_test.sh TALVIRE-BINARY
# (exit 77, skipped, when strace is missing or cannot trace; a failure in CI)
bin=$1
case $bin in /*) ;; *) bin=$PWD/$bin ;; esac
# LeakSanitizer cannot work under strace; the rest of a sanitizer build can.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
. "$(dirname "$0")/needtool.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1

command -v strace >/dev/null || notool interrupt strace "strace not installed"
strace -o probe.log -e trace=write sh -c 'echo probe' >/dev/null 2>&1
grep -q '^write(1, "probe\\n", 6) *= 6$' probe.log 2>/dev/null ||
  notool interrupt strace "strace does not trace here: it did not show the write of 'echo probe'"

printf '[s]\r\nk=1\r\n' > old.ini
printf '[s]\r\nk=2\r\n' > new.ini
printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE a.ini a.ini\n' > cmd

# Traced without a fault, the run puts the new text in place with a rename.
cp old.ini a.ini
if ! strace -f -o trace.log -e trace=rename "$bin" cmd >/dev/null 2>&1 || ! cmp -s a.ini new.ini ||
   ! grep -q 'rename("a\.ini\.talvire-' trace.log; then
  echo "FAIL: a clean run under strace did not rename its new file over a.ini"
  exit 1
fi

runs=0 delivered=0 failures=0
# interrupted CALLS WRAPPER...: every interrupt at each of CALLS, the run under WRAPPER
interrupted() {
  calls=$1
  shift
  for sig in SIGINT SIGTERM SIGHUP; do
    for call in $calls; do
      n=1
      while [ $n -le 12 ]; do
        cp old.ini a.ini
        rm -f t.tmp
        "$@" strace -f -o trace.log -e trace=$call -e inject=$call:signal=$sig:when=$n "$bin" cmd >/dev/null 2>&1
        runs=$((runs + 1))
        # an injected signal comes from the kernel, the program's own re-raise does not
        if grep -q -- "--- $sig {si_signo=$sig, si_code=SI_KERNEL" trace.log; then
          delivered=$((delivered + 1))
        elif [ $n = 1 ]; then
          echo "FAIL: $sig at $call #1 was never delivered"; failures=$((failures + 1))
        fi
        if ! cmp -s a.ini old.ini && ! cmp -s a.ini new.ini; then
          echo "FAIL: $sig at $call #$n: destination neither old nor new"; failures=$((failures + 1))
        fi
        if ls | grep -q 'talvire-'; then
          echo "FAIL: $sig at $call #$n: left $(ls | grep talvire-)"; failures=$((failures + 1))
          rm -f ./*talvire-*
        fi
        n=$((n + 1))
      done
    done
  done
}
interrupted "openat read write fsync close linkat rename"
# A rename that fails while interrupts are held off: the name that the new
# file was given for it is gone before the interrupt ends the run.
for sig in SIGTERM SIGQUIT; do
  cp old.ini a.ini
  rm -f t.tmp
  strace -f -o trace.log -e trace=rename -e inject=rename:error=EIO:signal=$sig "$bin" cmd >/dev/null 2>&1
  runs=$((runs + 1))
  if grep -q -- "--- $sig {si_signo=$sig, si_code=SI_KERNEL" trace.log; then
    delivered=$((delivered + 1))
  else
    echo "FAIL: $sig at a failed rename was never delivered"; failures=$((failures + 1))
  fi
  cmp -s a.ini old.ini || { echo "FAIL: $sig at a failed rename: destination changed"; failures=$((failures + 1)); }
  if ls | grep -q 'talvire-'; then
    echo "FAIL: $sig at a failed rename: left $(ls | grep talvire-)"; failures=$((failures + 1))
    rm -f ./*talvire-*
  fi
done
# Without /proc a user other than root (who links it by its descriptor)
# cannot link the new file later: it is named from the start.
# That user runs a copy here, since the build may sit where only root can
# reach it (under /root, say).
chmod 777 .
cp "$bin" prog
bin=$dir/prog
: > trace.log
chmod 666 trace.log
hidden="mount -t tmpfs none /proc && exec setpriv --reuid=$(id -u nobody) --regid=$(id -g nobody) --clear-groups \"\$@\""
if unshare -m sh -c "$hidden" sh true 2>/dev/null; then
  # the user's own file, whose group the new file can be given
  cp old.ini a.ini
  chown "$(id -u nobody):$(id -g nobody)" a.ini
  rm -f t.tmp
  unshare -m sh -c "$hidden" sh strace -o trace.log -e trace=openat "$bin" cmd >/dev/null 2>&1
  grep -q 'a\.ini\.talvire-.*O_CREAT|O_EXCL' trace.log || {
    echo "FAIL: with /proc hidden the new file was not made with a name"; failures=$((failures + 1)); }
  interrupted "openat read write fsync close rename" unshare -m sh -c "$hidden" sh
  # Each other signal, while the named new file is synced (SIGRT_2 is the C
  # library's first real-time signal, SIGRT_32 the last). A sanitizer build
  # has handlers of its own for SIGSEGV, SIGBUS and SIGFPE, which the program
  # leaves in place (and whose options cannot reach it with /proc hidden):
  # those three are left out there.
  faults="SIGBUS SIGFPE SIGSEGV"
  grep -q '__[at]san_init' "$bin" && faults=
  ulimit -c 0
  for sig in SIGQUIT SIGILL SIGTRAP SIGABRT SIGUSR1 SIGUSR2 SIGALRM SIGSTKFLT SIGXCPU SIGVTALRM \
      SIGPROF SIGIO SIGPWR SIGSYS SIGRT_2 SIGRT_32 $faults; do
    cp old.ini a.ini
    rm -f t.tmp
    unshare -m sh -c "$hidden" sh strace -f -o trace.log -e trace=fsync \
      -e inject=fsync:signal=$sig:when=1 "$bin" cmd >/dev/null 2>&1
    runs=$((runs + 1))
    if ! grep -q -- "--- $sig {si_signo=$sig, si_code=SI_KERNEL" trace.log; then
      echo "FAIL: $sig at the named new file's fsync was never delivered"; failures=$((failures + 1))
      continue
    fi
    delivered=$((delivered + 1))
    grep -q "^[0-9]* *+++ killed by $sig " trace.log || {
      echo "FAIL: $sig did not end the run as the signal: $(tail -n 1 trace.log)"; failures=$((failures + 1)); }
    if ! cmp -s a.ini old.ini && ! cmp -s a.ini new.ini; then
      echo "FAIL: $sig: destination neither old nor new"; failures=$((failures + 1))
    fi
    if ls | grep -q 'talvire-'; then
      echo "FAIL: $sig: left $(ls | grep talvire-)"; failures=$((failures + 1))
      rm -f ./*talvire-*
    fi
  done
  # Over 256 KiB, so that the copy beside the pass is tried.
  awk 'BEGIN { printf "[s]\r\nk=1\r\n"; for (i = 0; i < 50000; i++) printf "f%d=1\r\n", i }' > big.ini
  chown "$(id -u nobody):$(id -g nobody)" big.ini
  printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE big.ini big.ini\n' > bigcmd
  unshare -m sh -c "$hidden" sh strace -f -o trace.log -e trace=openat,unlink "$bin" bigcmd >/dev/null 2>&1
  made=$(grep -c 'big\.ini\.talvire-.*O_CREAT|O_EXCL' trace.log)
  if [ "$made" != 1 ] || grep -q 'unlink("big\.ini\.talvire-' trace.log || ! grep -q '^k=2' big.ini; then
    echo "FAIL: a large text's run made $made named new files, removed: $(grep -c 'unlink(' trace.log)"
    failures=$((failures + 1))
  fi
elif [ "${CI:-}" = true ]; then
  echo "FAIL: no mount namespace to hide /proc in (needed in CI)"; failures=$((failures + 1))
else
  echo "no mount namespace to hide /proc in: the named new file skipped"
fi
echo "$runs interrupted runs, $delivered interrupts delivered, $failures failures"
[ $failures -eq 0 ] && [ $delivered -gt 0 ]
