#!/bin/sh
# An interrupt (SIGINT, SIGTERM, SIGHUP) at any system call of copy-back
# leaves the destination old or complete-new and no new file behind: the new
# file without a name, and (as another user, run by root where a mount
# namespace can hide /proc) the named one made where a file without a name
# cannot be linked.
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
  cp old.ini a.ini
  rm -f t.tmp
  unshare -m sh -c "$hidden" sh strace -o trace.log -e trace=openat "$bin" cmd >/dev/null 2>&1
  grep -q 'a\.ini\.talvire-.*O_CREAT|O_EXCL' trace.log || {
    echo "FAIL: with /proc hidden the new file was not made with a name"; failures=$((failures + 1)); }
  interrupted "openat read write fsync close rename" unshare -m sh -c "$hidden" sh
elif [ "${CI:-}" = true ]; then
  echo "FAIL: no mount namespace to hide /proc in (needed in CI)"; failures=$((failures + 1))
else
  echo "no mount namespace to hide /proc in: the named new file skipped"
fi
echo "$runs interrupted runs, $delivered interrupts delivered, $failures failures"
[ $failures -eq 0 ] && [ $delivered -gt 0 ]
