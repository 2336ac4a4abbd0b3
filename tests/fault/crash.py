#!/usr/bin/env python3
"""Crash test: kills a run of a two-file command file (one large file edited
in place, one written into another directory) at every system call it
makes, after random short delays, and at random moments of copy-back, and
checks byte for byte that each destination holds its old or its complete
new text, that the sources and the command file are untouched, and that the
only leftovers are the temporary file and new files named
NAME.talvire-XXXXXX.

SIGKILL cannot be caught: the new file has no name until just before the
rename, so a kill may leave a NAME.talvire-XXXXXX behind only in that
moment: of the kills at each system call only those at the rename, and at
most 1% of the kills at random moments of copy-back. SIGTERM and every other
signal that ends a run are caught, so after them nothing may be left; also
where the new file has a name from the start (a user without /proc, run as
root where a mount namespace can hide it), where each of those signals in
turn is sent at each system call.

Usage: crash.py [PROGRAM]   (default: build-fault/talvire at the repo root)
"""

import os
import pwd
import random
import resource
import statistics
import re
import signal
import subprocess
import sys
import time

from faultlib import NEWFILE, Failures, Scratch, bigini, binary, compare_tree, crlf, run

CMD = crlf([
    "tmpfil t.tmp",
    "[sec10]",
    "key2=changed",
    "added=1",
    "[sec9000]",
    "key0=x",
    "TALVIRE big.ini big.ini",
    "TALVIRE small.ini out/small.ini",
])
FILES = {
    "cmd": CMD,
    "big.ini": bigini(9500, 10, seed=11),  # about 3 MB: a dozen 256 KiB blocks
    "small.ini": crlf(["[sec10]", "key2=old"]),
    "out/small.ini": crlf(["old text"]),
}
DESTS = ["big.ini", "out/small.ini"]
# For the kills during copy-back: the same with a larger file, whose copy-back
# is long beside the moment between naming the new file and the rename.
COPYBACK_FILES = dict(FILES, **{"big.ini": bigini(30000, 10, seed=11)})
TMP = "t.tmp"
SEED = 20240611
DELAYED_KILLS = 150
COPYBACK_KILLS = 1000
STRAYS_PER_KILL = 0.01

CALL = re.compile(r"^\d+ +(\w+)\(")

# The signals that end a run and that it catches, taken in turn where the
# new file has a name from the start.
CAUGHT = [signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
          signal.SIGPROF, signal.SIGXCPU, signal.SIGIO, signal.SIGPWR, signal.SIGABRT,
          signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMAX, signal.SIGTERM, signal.SIGINT,
          signal.SIGHUP]
# As the unprivileged user with /proc hidden: a file without a name could not
# be named later, so the new file is named from the start.
NOBODY = pwd.getpwnam("nobody")
NAMED = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec setpriv --reuid=%d '
         '--regid=%d --clear-groups "$@"' % (NOBODY.pw_uid, NOBODY.pw_gid), "sh"]


def named_path():
    """Whether runs can be made where the new file is named from the start."""
    return os.geteuid() == 0 and subprocess.run(NAMED + ["true"], stderr=subprocess.DEVNULL).returncode == 0


def fresh(scratch, files, named):
    """The tree of files; where the new file is named, the user's own (whose
    group the new file can be given)."""
    scratch.fresh(files)
    if named:
        for root, _, names in os.walk(scratch.work):
            for n in names:
                os.chown(os.path.join(root, n), NOBODY.pw_uid, NOBODY.pw_gid)


def nocore():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def calls_of_a_clean_run(scratch, log, named):
    """The names of the system calls a run makes once it has started."""
    fresh(scratch, FILES, named)
    if named:
        open(log, "w").close()
        os.chmod(log, 0o666)
    status, _, _ = run((NAMED if named else []) + ["strace", "-f", "-o", log, scratch.program, "cmd"],
                       scratch.work)
    if status != 0:
        sys.exit("clean run under strace failed: %d" % status)
    names = []
    started = False
    with open(log) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            started = started or '"cmd"' in line
            if started and m.group(1) not in names and m.group(1) != "exit_group":
                names.append(m.group(1))
    return names


class Kills:
    """SIGKILLs that ended a run, and how many of them left a new file behind."""

    def __init__(self):
        self.kills = 0
        self.strays = 0

    def report(self, what):
        share = self.strays / self.kills if self.kills else 0
        print("  %s: %d SIGKILLs, %d left a new file (%.2f%%)" % (what, self.kills, self.strays,
                                                                 100 * share), flush=True)
        return share


def check(fail, where, scratch, before, new, sig, status, kills=None):
    """Checks the tree after a run; True when a SIGKILL left a new file."""
    after = scratch.snapshot()
    caught = sig != signal.SIGKILL
    if status not in (0, -sig):
        fail.add(where, "exit status %d" % status)
    compare_tree(fail, where, before, after, new, ignore=[TMP], leftovers_ok=not caught)
    stray = status == -signal.SIGKILL and any(NEWFILE.search(rel) for rel in after)
    if kills is not None and status == -signal.SIGKILL:
        kills.kills += 1
        kills.strays += stray
    return stray


def sweep(fail, scratch, before, new, sigs, kills, named=False):
    """Each of sigs in turn at each use of each system call of a run (where
    the new file is named from the start, with named)."""
    log = os.path.join(scratch.dir, "strace.log")
    names = calls_of_a_clean_run(scratch, log, named)
    killed = 0
    for name in names:
        n = 1
        while True:
            sig = sigs[killed % len(sigs)]
            where = "%s at %s #%d%s" % (signal.Signals(sig).name, name, n, " (named)" if named else "")
            fresh(scratch, FILES, named)
            # strace takes a real-time signal by its number
            argv = (NAMED if named else []) + [
                "strace", "-f", "-o", "/dev/null", "-e", "trace=" + name,
                "-e", "inject=%s:signal=%d:when=%d" % (name, sig, n), scratch.program, "cmd"]
            p = subprocess.run(argv, cwd=scratch.work, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                               preexec_fn=nocore)
            fail.runs += 1
            # strace ends as its tracee did: killed by the signal, or exit 0 once
            # N is past the call's last use
            status = p.returncode
            if status == 0:
                check(fail, where, scratch, before, new, sig, status)
                for d in DESTS:
                    if scratch.snapshot().get(d) != new[d]:
                        fail.add(where, "run without a signal left %s unfinished" % d)
                break
            killed += 1
            if check(fail, where, scratch, before, new, sig, status, kills) and name != "rename":
                fail.add(where, "left a new file behind: it had a name before the rename")
            n += 1
    print("  %s at each system call%s: %d kills over %d calls"
          % ("/".join(signal.Signals(sig).name for sig in sigs), " (named)" if named else "", killed,
             len(names)), flush=True)
    return killed


def delayed(fail, scratch, before, new, kills):
    """SIGKILL and SIGTERM after random short delays over the run's length."""
    scratch.fresh(FILES)
    t0 = time.monotonic()
    run([scratch.program, "cmd"], scratch.work)
    length = time.monotonic() - t0
    rnd = random.Random(SEED)
    ended = 0
    for i in range(DELAYED_KILLS):
        sig = signal.SIGKILL if i % 3 else signal.SIGTERM
        delay = rnd.uniform(0, length * 1.2)
        scratch.fresh(FILES)
        p = subprocess.Popen([scratch.program, "cmd"], cwd=scratch.work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay)
        p.send_signal(sig)
        status = p.wait(timeout=60)
        fail.runs += 1
        ended += status != 0
        check(fail, "%s after %.4f s" % (signal.Signals(sig).name, delay), scratch, before, new,
              sig, status, kills)
    print("  delayed signals: %d runs over %.3f s, %d ended by the signal"
          % (DELAYED_KILLS, length, ended), flush=True)
    return ended


def copying_back(pid):
    """Whether the run has a destination's new file open: copy-back has begun."""
    fds = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fds):
            target = os.readlink(os.path.join(fds, fd))
            if target.endswith("(deleted)") or NEWFILE.search(target):
                return True
    except OSError:
        pass  # ended meanwhile
    return False


def start_copyback(scratch):
    """Starts a run and returns it once copy-back has begun, with the time it
    was seen to begin (or the run, ended before it was seen)."""
    scratch.fresh(COPYBACK_FILES)
    p = subprocess.Popen([scratch.program, "cmd"], cwd=scratch.work, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while p.poll() is None:
        if copying_back(p.pid):
            return p, time.monotonic()
    return p, None


def during_copyback(fail, scratch, kills):
    """SIGKILL at random moments between the start of copy-back and the end of
    the run, until COPYBACK_KILLS have ended a run."""
    before, new = clean_run(scratch, COPYBACK_FILES)
    lengths = []
    for _ in range(20):
        p, seen = start_copyback(scratch)
        p.wait(timeout=60)
        if seen is not None:
            lengths.append(time.monotonic() - seen)
    if len(lengths) < 10:
        fail.add("copy-back", "copy-back was seen in only %d of 20 runs" % len(lengths))
        return
    length = statistics.median(lengths)
    rnd = random.Random(SEED + 1)
    runs = 0
    while kills.kills < COPYBACK_KILLS and runs < 3 * COPYBACK_KILLS:
        delay = rnd.uniform(0, length)
        p, seen = start_copyback(scratch)
        if seen is not None:
            time.sleep(max(0, seen + delay - time.monotonic()))
            p.send_signal(signal.SIGKILL)
        status = p.wait(timeout=60)
        runs += 1
        fail.runs += 1
        check(fail, "SIGKILL %.5f s into copy-back" % delay, scratch, before, new, signal.SIGKILL,
              status, kills)
    print("  SIGKILL during copy-back: %d runs over %.4f s" % (runs, length), flush=True)
    if kills.kills < COPYBACK_KILLS:
        fail.add("copy-back", "only %d of %d runs were killed during copy-back"
                 % (kills.kills, runs))


def clean_run(scratch, files):
    """The tree before a run on files and the destinations' texts after it."""
    scratch.fresh(files)
    before = scratch.snapshot()
    status, _, _ = run([scratch.program, "cmd"], scratch.work)
    after = scratch.snapshot()
    if status != 0:
        sys.exit("clean run failed: %d" % status)
    return before, {d: after[d] for d in DESTS}


def main():
    program = binary(sys.argv)
    fail = Failures("crash test")
    scratch = Scratch(program)
    try:
        before, new = clean_run(scratch, FILES)
        killed = 0
        anytime = Kills()
        for sig in (signal.SIGKILL, signal.SIGTERM):
            killed += sweep(fail, scratch, before, new, [sig], anytime)
        if named_path():
            killed += sweep(fail, scratch, before, new, CAUGHT, anytime, named=True)
        elif os.environ.get("CI") == "true":
            fail.add("named", "no mount namespace to hide /proc in (needed in CI)")
        else:
            print("  no mount namespace to hide /proc in: the named new file skipped", flush=True)
        killed += delayed(fail, scratch, before, new, anytime)
        copyback = Kills()
        during_copyback(fail, scratch, copyback)
        killed += copyback.kills
        print("kills: %d" % killed, flush=True)
        anytime.report("at each system call and after delays")
        if copyback.report("during copy-back") > STRAYS_PER_KILL:
            fail.add("copy-back", "%d of %d SIGKILLs left a new file behind, more than %d%%"
                     % (copyback.strays, copyback.kills, 100 * STRAYS_PER_KILL))
    finally:
        scratch.remove()
    return fail.finish()


if __name__ == "__main__":
    sys.exit(main())
