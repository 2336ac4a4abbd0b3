#!/usr/bin/env python3
"""Bad input: runs the program on hostile command files and sources, each
under a time limit and (for the plain build) a memory limit, and checks that
it neither crashes, hangs nor runs out of memory unreported: it ends with
status 0 or 1 as the row says, and where the outcome is known, with the right
files and messages.

Usage: badinput.py [PROGRAM [SANITIZED_PROGRAM]]
PROGRAM defaults to build-fault/talvire at the repo root; with a
sanitizer build as the second argument every row runs under it as well.
"""

import os
import random
import resource
import subprocess
import sys

from faultlib import NEWFILE, Failures, Scratch, binary, crlf

SEED = 977
TIMEOUT = 120
MEMORY = 256 << 20  # address space of the plain build
# Lines of any length are streamed, not held: far less than one such line.
LONG_LINE_MEMORY = 12 << 20


def rnd_bytes(seed, n):
    return random.Random(seed).randbytes(n)


def cmdfor(ini, *assignments):
    return crlf(["tmpfil t.tmp", *assignments, "TALVIRE %s %s" % (ini, ini)])


def has(rel, data):
    return lambda files, out, err: files.get(rel) == data or "%s is not as expected" % rel


def says(text):
    return lambda files, out, err: text in out or "output lacks %r" % text


def warns(text):
    return lambda files, out, err: text in err or "standard error lacks %r: %r" % (text, err)


def no_new_file(files, out, err):
    left = [f for f in files if NEWFILE.search(f)]
    return not left or "left %s" % left


def million_sections():
    return b"".join(b"[s%d]\r\nk=1\r\n" % i for i in range(1000000))


def many_assignments():
    return crlf(["tmpfil t.tmp", "[s]"] + ["k%d=v%d" % (i, i) for i in range(100000)]
                + ["TALVIRE small.ini small.ini"])


def verbose_lines(n):
    return crlf(["verbose", "tmpfil t.tmp", "[s]", "k=new"] + ["; comment %d" % i for i in range(n)]
                + ["TALVIRE small.ini small.ini"])


SMALL = crlf(["[s]", "k=old"])
SMALL_NEW = crlf(["[s]", "k=new"])

# name, files, standard output ("pipe", "closed", "brokenpipe", "full",
# "allclosed"), allowed statuses, checks on (files after, output, error output)
ROWS = [
    ("random bytes as the command file", {"cmd": rnd_bytes(SEED, 1 << 16)}, "pipe", {0, 1}, []),
    ("random text lines as the command file",
     {"cmd": b"\r\n".join(rnd_bytes(SEED + i, 40).replace(b"\x1a", b"") for i in range(2000)),
      "small.ini": SMALL}, "pipe", {0, 1}, []),
    ("random bytes as the source",
     {"cmd": cmdfor("rnd.ini", "[s]", "k=new"), "rnd.ini": rnd_bytes(SEED + 1, 1 << 20)},
     "pipe", {0}, [says("    Wrote ")]),
    ("a 20 MB single line",
     {"cmd": cmdfor("long.ini", "[s]", "k=new", "add=1"),
      "long.ini": b"[s]\r\nk=" + b"x" * (20 << 20) + b"\r\n"}, "pipe", {0}, [says("    Wrote ")]),
    ("a 20 MB line without a line end",
     {"cmd": cmdfor("long.ini", "[s]", "add=1"), "long.ini": b"y" * (20 << 20)},
     "pipe", {0}, [says("    Wrote ")]),
    ("a million sections",
     {"cmd": cmdfor("many.ini", "[s5]", "k=2", "[s999999]", "new=1"), "many.ini": million_sections()},
     "pipe", {0}, [says("    Read 2000000 lines from many.ini\n    Wrote 2000003 lines to many.ini\n")]),
    ("zero bytes in the source and the command file",
     {"cmd": b"tmpfil t.tmp\r\n[s]\0junk\r\nk=new\0\r\n\0\0\r\nTALVIRE z.ini z.ini\r\n",
      "z.ini": b"[s]\r\nk\0=old\r\n\0\0\0\r\nk=old\0tail\r\n"}, "pipe", {0}, [says("    Wrote ")]),
    ("lone CRs",
     {"cmd": b"tmpfil t.tmp\r[s]\r\nk=new\r\r\nTALVIRE cr.ini cr.ini\r\n", "cr.ini": b"[s]\rk=old\r\r\n\r\r"},
     "pipe", {0}, [says("    Wrote ")]),
    ("Ctrl-Z in the middle of the source",
     {"cmd": cmdfor("small.ini", "[s]", "k=new"), "small.ini": SMALL + b"\x1a[t]\r\nx=2\r\n"},
     "pipe", {0}, [has("small.ini", SMALL_NEW)]),
    ("Ctrl-Z in the middle of the command file",
     {"cmd": b"tmpfil t.tmp\r\n[s]\r\nk=new\r\n\x1aTALVIRE small.ini small.ini\r\n", "small.ini": SMALL},
     "pipe", {0}, [has("small.ini", SMALL), lambda f, out, err: out == "" or "output %r" % out]),
    ("a command file of 100,000 assignments",
     {"cmd": many_assignments(), "small.ini": crlf(["[s]", "k0=old"])}, "pipe", {0},
     [says("    Read 2 lines from small.ini\n    Wrote 100003 lines to small.ini\n")]),
    # plain build only: a line that must be held whole (its start does not
    # tell what it is) grows until memory runs out; an endless line of zero
    # bytes (/dev/zero) no longer does, as its rest is streamed
    ("out of memory: a source line of 20 MB of spaces before its key",
     {"cmd": crlf(["tmpfil t.tmp", "[s]", "k=new", "TALVIRE spaces.ini small.ini"]), "small.ini": SMALL,
      "spaces.ini": b" " * (20 << 20) + b"k=old\r\n"},
     "pipe", {1},
     [says("File: spaces.ini\nError: Out of memory\n"), has("small.ini", SMALL), no_new_file]),
    ("standard output closed",
     {"cmd": cmdfor("small.ini", "[s]", "k=new"), "small.ini": SMALL}, "closed", {1},
     [has("small.ini", SMALL_NEW), warns("talvire: Could not write to standard output: Bad file descriptor\n")]),
    ("standard output a pipe whose reader has gone",
     {"cmd": cmdfor("small.ini", "[s]", "k=new"), "small.ini": SMALL}, "brokenpipe", {1},
     [has("small.ini", SMALL_NEW), no_new_file,
      warns("talvire: Could not write to standard output: Broken pipe\n")]),
    ("standard output on /dev/full",
     {"cmd": cmdfor("small.ini", "[s]", "k=new"), "small.ini": SMALL}, "full", {1},
     [has("small.ini", SMALL_NEW), warns("talvire: Could not write to standard output: No space left on device\n")]),
    ("standard output on /dev/full, more than a buffer of messages",
     {"cmd": verbose_lines(3000), "small.ini": SMALL}, "full", {1},
     [has("small.ini", SMALL_NEW), warns("talvire: Could not write to standard output: No space left on device\n")]),
    ("standard output on /dev/full, more than a buffer of assignment messages",
     {"cmd": many_assignments(), "small.ini": crlf(["[s]", "k0=old"])}, "full", {1},
     [has("small.ini", crlf(["[s]", "k0=v0", ";Added by TALVIRE"] + ["k%d=v%d" % (i, i) for i in range(1, 100000)]
                            + [""])),
      warns("talvire: Could not write to standard output: No space left on device\n")]),
    # the files then take the lowest descriptors, where messages must not land
    ("standard input, output and error closed, more than a buffer of messages",
     {"cmd": verbose_lines(3000), "small.ini": SMALL}, "allclosed", {1},
     [has("small.ini", SMALL_NEW), has("cmd", verbose_lines(3000))]),
]


def run_row(program, scratch, files, mode, sanitized, memory=MEMORY):
    scratch.fresh(files)
    env = {"PATH": "/usr/bin:/bin"}
    if sanitized:
        env["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1:exitcode=99"
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:exitcode=99"

    def pre():
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        if mode in ("closed", "allclosed"):
            os.close(1)
        if mode == "allclosed":
            os.close(0)
            os.close(2)

    out = {"pipe": subprocess.PIPE, "closed": subprocess.DEVNULL, "allclosed": subprocess.DEVNULL,
           "full": open("/dev/full", "wb"), "brokenpipe": None}[mode]
    if mode == "brokenpipe":
        reader, out = os.pipe()
        os.close(reader)
    try:
        p = subprocess.run([program, "cmd"], cwd=scratch.work, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.PIPE, timeout=TIMEOUT, preexec_fn=pre, env=env)
    finally:
        if mode == "full":
            out.close()
        if mode == "brokenpipe":
            os.close(out)
    return p.returncode, (p.stdout or b"").decode("latin-1"), p.stderr.decode("latin-1")


def main():
    args = sys.argv[1:]
    programs = [(binary(["", args[0]] if args else [""]), False)]
    if len(args) > 1:
        programs.append((binary(["", args[1]]), True))
    fail = Failures("bad input")
    for program, sanitized in programs:
        scratch = Scratch(program)
        label = "sanitized" if sanitized else "plain"
        try:
            for name, files, mode, statuses, checks in ROWS:
                if sanitized and name.startswith("out of memory"):
                    continue  # without the memory limit, which the sanitizer's shadow needs
                where = "%s (%s)" % (name, label)
                failed = len(fail.items)
                try:
                    memory = LONG_LINE_MEMORY if name.startswith(("a 20 MB", "out of memory")) else MEMORY
                    status, out, err = run_row(scratch.program, scratch, files, mode, sanitized, memory)
                except subprocess.TimeoutExpired:
                    fail.add(where, "still running after %d s" % TIMEOUT)
                    continue
                fail.runs += 1
                if status not in statuses:
                    fail.add(where, "exit status %d, not one of %s\n%s%s"
                             % (status, sorted(statuses), out[-2000:], err[-4000:]))
                else:
                    after = scratch.snapshot()
                    for c in checks:
                        r = c(after, out, err)
                        if r is not True:
                            fail.add(where, r)
                print("  %-70s %s" % (where, "ok" if len(fail.items) == failed else "FAILED"),
                      flush=True)
        finally:
            scratch.remove()
    return fail.finish()


if __name__ == "__main__":
    sys.exit(main())
