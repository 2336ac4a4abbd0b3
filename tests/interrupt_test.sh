#!/bin/sh
# An interrupt (SIGINT, SIGTERM, SIGHUP) at any system call of copy-back
# leaves the destination old or complete-new and no new file behind.
# Usage: interrupt_test.sh TALVIRE-BINARY
bin=$1
command -v strace >/dev/null || { echo "strace not installed: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
printf '[s]\r\nk=1\r\n' > old.ini
printf '[s]\r\nk=2\r\n' > new.ini
printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE a.ini a.ini\n' > cmd
runs=0 failures=0
for sig in SIGINT SIGTERM SIGHUP; do
  for call in openat read write fsync close rename; do
    n=1
    while [ $n -le 12 ]; do
      cp old.ini a.ini
      rm -f t.tmp
      strace -f -o /dev/null -e trace=$call -e inject=$call:signal=$sig:when=$n "$bin" cmd >/dev/null 2>&1
      runs=$((runs + 1))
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
echo "$runs interrupted runs, $failures failures"
[ $failures -eq 0 ]
