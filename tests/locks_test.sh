#!/bin/bash
# Runs at the same time on the same files: every edit survives, two runs that
# share a temporary file name never mix their texts, a run that waits too long
# gives up without touching anything (the temporary file's mode included),
# and a temporary file of another user is refused (run as root). Where locks
# work as on network filesystems (strace makes flock fail as NFS does), the
# byte-range lock is taken and waited for; where a lock is enforced (SMB),
# a source that is the destination is read through the lock's descriptor.
# Usage: locks_test.sh TALVIRE-BINARY
bin=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The tools the waiting case needs, proved on a known case first.
tools=yes
flock -n probe true 2>/dev/null || tools=no
# A byte-range lock held by another process, as a run over NFS takes it
# (perl: Debian's is always there), on FILE until it is killed, "held" made
# once it is. Run in the background, the holder is perl itself (exec), so
# that a kill ends it at once, not after its sleep.
holdbyterange() {
  exec perl -MFcntl -e 'open(my $f, "+<", $ARGV[0]) or die "$ARGV[0]: $!\n";
    fcntl($f, F_SETLK, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0)) or die "lock: $!\n";
    open(my $held, ">", "held") or die; close $held; sleep 60' "$1"
}
: > probe
holdbyterange probe 2>/dev/null & holder=$!
for i in $(seq 100); do [ -e held ] && break; sleep 0.05; done
[ -e held ] || tools=no
kill $holder 2>/dev/null; wait $holder 2>/dev/null
rm -f held
strace -f -o /dev/null -e trace=clock_nanosleep -e inject=clock_nanosleep:retval=0 \
  timeout 5 sleep 30 2>/dev/null || tools=no
if [ $tools = no ]; then
  if [ "$CI" = true ]; then echo "flock(1), perl or strace does not work"; exit 1; fi
  echo "flock(1), perl or strace missing: the waiting cases are skipped"
fi
rm -f probe

# A run under strace (where LeakSanitizer cannot work), never for long.
traced() { ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 60 strace -f -o /dev/null "$@"; }

leftovers() { ls -A | grep -- '\.talvire-'; }

# 20 runs at once, each adding its own key to one file (destination = source),
# 20 rounds. The file is large enough for runs that lock it after it was
# first replaced to overlap those still waiting for the old one.
runs=20 rounds=20
{ printf '[s]\r\nbase=1\r\n[filler]\r\n'; seq -f 'f%g=1' 20000 | sed 's/$/\r/'; } > shared.start
for i in $(seq $runs); do
  printf 'tmpfil t%d.tmp\n[s]\nk%d=v%d\nTALVIRE shared.ini shared.ini\n' $i $i $i > cmd$i
done
for round in $(seq $rounds); do
  cp shared.start shared.ini
  pids=()
  for i in $(seq $runs); do
    "$bin" cmd$i > out$i & pids+=($!)
  done
  for i in $(seq $runs); do
    wait "${pids[$((i - 1))]}" || fail "round $round: run $i exited $?: $(cat out$i)"
  done
  for i in $(seq $runs); do
    grep -q "^k$i=v$i"$'\r'"\$" shared.ini || fail "round $round: k$i lost"
  done
  [ "$(grep -c '^k' shared.ini)" = $runs ] || fail "round $round: $(grep -c '^k' shared.ini) keys"
  [ -z "$(leftovers)" ] || fail "round $round: left $(leftovers)"
done
rm -f cmd* out* t*.tmp shared.*

# Two runs at once sharing one temporary file name, each on its own file,
# large enough for the runs to overlap.
{ echo '[a]'; seq -f 'a%g=1' 100000; } | sed 's/$/\r/' > a.src
{ echo '[b]'; seq -f 'b%g=2' 70000; } | sed 's/$/\r/' > b.src
printf 'tmpfil ta.tmp\n[a]\na7=A\nTALVIRE a.src a.want\n' > cmda
printf 'tmpfil tb.tmp\n[b]\nb9=B\nTALVIRE b.src b.want\n' > cmdb
"$bin" cmda > /dev/null && "$bin" cmdb > /dev/null || fail "shared tmpfil: runs one by one failed"
sed -i 's/t[ab]\.tmp/t.tmp/; s/\.want/.ini/' cmda cmdb
for round in $(seq 20); do
  cp a.src a.ini; cp b.src b.ini  # existing: locked each on its own
  "$bin" cmda > outa & pa=$!
  "$bin" cmdb > outb & pb=$!
  wait $pa || fail "shared tmpfil, round $round: a exited $?: $(cat outa)"
  wait $pb || fail "shared tmpfil, round $round: b exited $?: $(cat outb)"
  cmp -s a.ini a.want || fail "shared tmpfil, round $round: a.ini is not its own text"
  cmp -s b.ini b.want || fail "shared tmpfil, round $round: b.ini is not its own text"
done
rm -f a.* b.* cmda cmdb outa outb t*.tmp

# A run that waits longer than the bound for a lock (the pauses cut short)
# gives up with status 1 and touches nothing, the temporary file's mode
# included: first the destination's lock, then the temporary file's; held
# with flock, and as a byte-range lock where flock fails as on NFS (EBADF).
waiting() { # LOCKED-FILE flock|byterange
  printf '[s]\r\nk=1\r\n' > d.ini
  printf 'old\r\n' > t.tmp
  chmod 644 t.tmp
  cp d.ini d.before
  cp t.tmp t.before
  printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE d.ini d.ini\n' > cmd
  local nfs=()
  if [ "$2" = flock ]; then
    flock --no-fork -x "$1" sleep 60 & holder=$!
    while flock -n "$1" true; do sleep 0.05; done  # until it is held
  else
    holdbyterange "$1" & holder=$!
    while [ ! -e held ]; do sleep 0.05; done
    nfs=(-e trace=flock,clock_nanosleep -e inject=flock:error=EBADF)
  fi
  out=$(traced -e trace=clock_nanosleep "${nfs[@]}" -e inject=clock_nanosleep:retval=0 "$bin" cmd)
  status=$?
  kill $holder; wait $holder 2>/dev/null
  [ $status = 1 ] || fail "waiting for $1 ($2): exit $status"
  want="Error: Could not lock file: $1 (held by another run for 60 s)"
  case $out in *"$want") ;; *) fail "waiting for $1 ($2): output $out";; esac
  cmp -s d.ini d.before || fail "waiting for $1 ($2): d.ini changed"
  cmp -s t.tmp t.before || fail "waiting for $1 ($2): t.tmp changed"
  [ "$(stat -c %a t.tmp)" = 644 ] || fail "waiting for $1 ($2): t.tmp's mode is $(stat -c %a t.tmp)"
  [ -z "$(leftovers)" ] || fail "waiting for $1 ($2): left $(leftovers)"
  rm -f d.* t.* cmd held
}
if [ $tools = yes ]; then
  for how in flock byterange; do
    waiting d.ini $how
    waiting t.tmp $how
  done
fi

# Locks as on a network filesystem. Over NFS flock needs a descriptor open
# for writing (else EBADF), and some filesystems have no flock at all
# (ENOLCK): with every flock failing so, the run takes byte-range locks and
# edits the file. Over SMB a lock is enforced: a descriptor other than the
# lock's cannot read the locked file. Here the source is the destination
# under another name (a hard link), and every read through a descriptor
# opened by that name fails.
if [ $tools = yes ]; then
  for err in EBADF ENOLCK; do
    printf '[s]\r\nk=1\r\n' > d.ini
    printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE d.ini d.ini\n' > cmd
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 60 strace -f -o log -e trace=flock,fcntl \
      -e inject=flock:error=$err "$bin" cmd > out || fail "flock failing with $err: exit $?: $(cat out)"
    grep -q '^k=2' d.ini || fail "flock failing with $err: d.ini not edited"
    [ "$(grep -cE 'F_(OFD_)?SETLK, .*\) = 0$' log)" = 2 ] ||
      fail "flock failing with $err: no byte-range lock on both files: $(grep fcntl log)"
  done
  printf '[s]\r\nk=1\r\n' > d.ini
  ln -f d.ini other.ini
  printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE other.ini d.ini\n' > cmd
  traced -P "$PWD/other.ini" -e trace=read,pread64 -e inject=read,pread64:error=EACCES "$bin" cmd > out ||
    fail "reads through a second descriptor refused: exit $?: $(cat out)"
  grep -q '^k=2' d.ini || fail "reads through a second descriptor refused: d.ini not edited"
  grep -q '^k=1' other.ini || fail "reads through a second descriptor refused: other.ini changed"
  rm -f d.ini other.ini cmd out log t.tmp
fi

# A lock taken on a file that was replaced between its opening and its
# locking guards nothing: the run must lock the file the name stands for.
# Run b opens the destination and is held back (strace) before each lock
# and before its rename; meanwhile a replaces the file, then c edits the new
# one while b waits to rename.
renamed() {
  printf '[s]\r\n' > r.ini
  for k in a b c; do printf 'tmpfil t%s.tmp\n[s]\n%s=1\nTALVIRE r.ini r.ini\n' $k $k > cmd$k; done
  traced -e trace=flock,rename -e inject=flock:delay_enter=300000 \
    -e inject=rename:delay_enter=500000 "$bin" cmdb > outb & pb=$!
  sleep 0.1
  "$bin" cmda > outa || fail "replaced while locking: a exited $?"
  sleep 0.25
  "$bin" cmdc > outc || fail "replaced while locking: c exited $?"
  wait $pb || fail "replaced while locking: b exited $?"
  for k in a b c; do
    grep -q "^$k=1" r.ini || fail "replaced while locking: $k lost: $(cat -A r.ini)"
  done
  rm -f r.ini cmd? out? t?.tmp
}
[ $tools = yes ] && renamed

# A temporary file that another user owns is refused, as root.
if [ "$(id -u)" = 0 ]; then
  printf '[s]\r\nk=1\r\n' > d.ini
  cp d.ini d.before
  printf 'planted\r\n' > t.tmp
  chown nobody t.tmp
  printf 'tmpfil t.tmp\n[s]\nk=2\nTALVIRE d.ini d.ini\n' > cmd
  out=$("$bin" cmd)
  status=$?
  [ $status = 1 ] || fail "another user's t.tmp: exit $status"
  [ "$out" = "$(printf 'File: d.ini\nError: TMPFIL t.tmp is refused: another user'"'"'s file')" ] ||
    fail "another user's t.tmp: output $out"
  cmp -s d.ini d.before || fail "another user's t.tmp: d.ini changed"
  [ "$(cat t.tmp)" = "$(printf 'planted\r')" ] || fail "another user's t.tmp: t.tmp changed"
else
  echo "not root: the case of another user's temporary file is skipped"
fi

echo "locks: $failures failures"
[ $failures = 0 ]
