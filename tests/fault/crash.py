#!/usr/bin/env python3
"""Crash test: kills a run of a two-file command file (one large file edited
in place, one written into another directory) at every system call it
makes, and after random short delays, and checks byte for byte that each
destination holds its old or its complete new text, that the sources and
the command file are untouched, and that the only leftovers are the
temporary file and new files named NAME.talvire-XXXXXX.

SIGKILL cannot be caught, so it may leave a NAME.talvire-XXXXXX behind;
SIGTERM, SIGINT and SIGHUP are caught, so after them nothing may be left.

Usage: crash.py [PROGRAM]   (default: build-fault/talvire at the repo root)
"""

import os
import random
import re
import signal
import subprocess
import sys
import time

from faultlib import Failures, Scratch, bigini, binary, compare_tree, crlf, run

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
TMP = "t.tmp"
SEED = 20240611
DELAYED_KILLS = 150

CALL = re.compile(r"^\d+ +(\w+)\(")


def calls_of_a_clean_run(scratch, log):
    """The names of the system calls a run makes once it has started."""
    scratch.fresh(FILES)
    status, _, _ = run(["strace", "-f", "-o", log, scratch.program, "cmd"], scratch.work)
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


def check(fail, where, scratch, before, new, sig, status):
    after = scratch.snapshot()
    caught = sig != signal.SIGKILL
    if status not in (0, -sig):
        fail.add(where, "exit status %d" % status)
    compare_tree(fail, where, before, after, new, ignore=[TMP], leftovers_ok=not caught)


def sweep(fail, scratch, before, new, sig):
    log = os.path.join(scratch.dir, "strace.log")
    names = calls_of_a_clean_run(scratch, log)
    kills = 0
    for name in names:
        n = 1
        while True:
            where = "%s at %s #%d" % (signal.Signals(sig).name, name, n)
            scratch.fresh(FILES)
            argv = ["strace", "-f", "-o", "/dev/null", "-e", "trace=" + name,
                    "-e", "inject=%s:signal=%s:when=%d" % (name, signal.Signals(sig).name, n),
                    scratch.program, "cmd"]
            p = subprocess.run(argv, cwd=scratch.work, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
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
            kills += 1
            check(fail, where, scratch, before, new, sig, status)
            n += 1
    print("  %s at each system call: %d kills over %d calls" % (signal.Signals(sig).name, kills,
                                                               len(names)), flush=True)
    return kills


def delayed(fail, scratch, before, new):
    """SIGKILL and SIGTERM after random short delays over the run's length."""
    scratch.fresh(FILES)
    t0 = time.monotonic()
    run([scratch.program, "cmd"], scratch.work)
    length = time.monotonic() - t0
    rnd = random.Random(SEED)
    kills = 0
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
        kills += status != 0
        check(fail, "%s after %.4f s" % (signal.Signals(sig).name, delay), scratch, before, new,
              sig, status)
    print("  delayed signals: %d runs over %.3f s, %d ended by the signal"
          % (DELAYED_KILLS, length, kills), flush=True)
    return kills


def main():
    program = binary(sys.argv)
    fail = Failures("crash test")
    scratch = Scratch(program)
    try:
        scratch.fresh(FILES)
        before = scratch.snapshot()
        status, _, _ = run([scratch.program, "cmd"], scratch.work)
        after = scratch.snapshot()
        if status != 0:
            sys.exit("clean run failed: %d" % status)
        new = {d: after[d] for d in DESTS}
        kills = 0
        for sig in (signal.SIGKILL, signal.SIGTERM):
            kills += sweep(fail, scratch, before, new, sig)
        kills += delayed(fail, scratch, before, new)
        print("kills: %d" % kills, flush=True)
    finally:
        scratch.remove()
    return fail.finish()


if __name__ == "__main__":
    sys.exit(main())
