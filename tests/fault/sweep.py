#!/usr/bin/env python3
"""Fault sweep: for each row (a system call and an error, and perhaps a
fault held for the whole run), runs a four-file command file with that
call's Nth use failing, for N = 1, 2, ... until the fault no longer fires,
and checks that

  - every file is as it was or holds its complete new text, the source and
    the command file untouched, no NAME.talvire-XXXXXX left behind, and
    the destination as it was after a failure on its new file;
  - a run that exits 0 did all its work and printed what a clean run prints;
  - a run that exits 1 printed what a clean run prints up to the failure,
    then the message for the failed call on that file, then the fatal-error
    line with the injected error and an empty line.

A row whose fault never fires (0 points) fails the sweep.

Then the plain ways to fail, run as an unprivileged user: /dev/full, a file
size limit, a directory as the source or destination, an unreadable source
or command file, read-only directories.

Usage: sweep.py [PROGRAM]   (default: build-fault/talvire at the repo root)
"""

import errno
import os
import pwd
import re
import resource
import subprocess
import sys

from faultlib import (FATAL, NEWFILE, Failures, Scratch, acl, bigini, binary, compare_tree, crlf,
                      nobody, run)

# (system call, error[, a fault of every use of another call]); an error the
# program retries or works around must leave a clean run.
ROWS = [
    ("openat", "ENOENT"), ("openat", "EACCES"), ("openat", "EMFILE"), ("openat", "ENOSPC"),
    ("read", "EIO"), ("read", "EINTR"),
    # a source that is the destination, and the compare beside the pass
    ("pread64", "EIO"), ("pread64", "EINTR"),
    ("write", "ENOSPC"), ("write", "EIO"), ("write", "EDQUOT"), ("write", "EINTR"),
    ("writev", "ENOSPC"), ("writev", "EIO"), ("writev", "EINTR"),
    ("fsync", "EIO"), ("fsync", "ENOSPC"),
    ("close", "EIO"),
    ("rename", "EACCES"), ("rename", "EXDEV"), ("rename", "EIO"),
    ("fchmod", "EPERM"), ("fchown", "EPERM"),
    ("newfstatat", "EIO"),
    ("flock", "ENOLCK"), ("flock", "EINTR"), ("flock", "EAGAIN"), ("flock", "EBADF"),
    # the byte-range locks where flock fails as on NFS
    ("fcntl", "ENOLCK", "flock:error=EBADF"), ("fcntl", "EAGAIN", "flock:error=EBADF"),
    ("copy_file_range", "EIO"), ("copy_file_range", "ENOSPC"),
    ("copy_file_range", "EXDEV"), ("copy_file_range", "ENOSYS"),
    ("ftruncate", "EIO"), ("lseek", "EIO"),
    # the new file: unnamed, given the destination's attributes, then named
    ("openat", "EOPNOTSUPP"), ("openat", "EINVAL"),
    ("listxattr", "EIO"), ("getxattr", "EIO"), ("flistxattr", "EIO"),
    ("fremovexattr", "EIO"), ("fsetxattr", "EOPNOTSUPP"), ("fsetxattr", "ENOSPC"),
    ("linkat", "EIO"), ("linkat", "EEXIST"), ("linkat", "ENOENT"),
]
RETRIED = {"EINTR"}
# Failures the program meets with another way: a held lock is waited for, a
# flock that fails as on NFS is taken as a byte-range lock, a copy the kernel
# cannot make goes through memory, a filesystem that cannot make a file
# without a name gets a named one. Each must leave a clean run.
OTHERWAY = {("flock", "EAGAIN"), ("flock", "EBADF"), ("flock", "ENOLCK"), ("fcntl", "EAGAIN"),
            ("copy_file_range", "EXDEV"), ("copy_file_range", "ENOSYS")}
UNNAMED_REFUSED = {"EOPNOTSUPP", "EISDIR", "EINVAL"}
# Why a lock's file that cannot be opened for writing is opened for reading.
READ_ONLY_LOCK = {"EACCES", "EPERM", "EROFS", "ETXTBSY", "EAGAIN", "EISDIR"}

CMD = crlf([
    "tmpfil work/t.tmp",
    "[sec5]",
    "key3=changed",
    "newkey=added",
    "[sec1500]",
    "key1=x",
    "TALVIRE big.ini big.ini",
    "reset",
    "[main]",
    "beep=Yes",
    "extra=1",
    "TALVIRE small.ini out/small.ini",
    "TALVIRE last.ini last.ini",
    "reset",
    "[sec3]",
    "key2=mixed",
    "TALVIRE mixed.ini mixed.ini",
])


def latecr(text):
    """text with LF ends but for one CR LF nine tenths in: the destination's
    line ends turn CR LF after copy-back has begun beside the pass."""
    lf = text.replace(b"\r\n", b"\n")
    late = lf.index(b"\n", len(lf) * 9 // 10)
    return lf[:late] + b"\r" + lf[late:]


FILES = {
    "cmd": CMD,
    # large enough for several 256 KiB blocks on each side
    "big.ini": bigini(2000, 10, seed=7),
    "small.ini": crlf(["[main]", "beep=No", "", "[other]", "a=1"]),
    "out/small.ini": crlf(["old text"]),
    "last.ini": b"[main]\r\nbeep=No\r\nx=1",
    "mixed.ini": latecr(bigini(1200, 10, seed=9)),
    # an older, longer temporary file of everyone's: set to 0600 and cut to length
    "work/t.tmp": b"stale text of an earlier run\r\n" * 40000,
}
DIRS = ["work"]
SOURCES = ["big.ini", "small.ini", "last.ini", "mixed.ini"]
DESTS = ["big.ini", "out/small.ini", "last.ini", "mixed.ini"]
TMP = "work/t.tmp"
# Destinations with what a replacement must keep: an ACL and a user attribute
# on last.ini; out/ has a default ACL, which out/small.ini does not.
ACL_USER_NOBODY_R = (2, 4, pwd.getpwnam("nobody").pw_uid)
KEEP = "Error: Could not keep the owner, mode and attributes of file: %s\n"


def protect(work):
    last = os.path.join(work, "last.ini")
    os.setxattr(last, "system.posix_acl_access", acl(0o640, [ACL_USER_NOBODY_R]))
    os.setxattr(last, "user.origin", b"sweep")
    out = os.path.join(work, "out")
    os.setxattr(out, "system.posix_acl_default", acl(0o755, [ACL_USER_NOBODY_R]))
    os.chmod(os.path.join(out, "small.ini"), 0o666)  # made before the default ACL: none


DECORATED = re.compile(r"^(?:\d+ +)?(\w+)\((-?\d+)<([^>]*)>")
OPENED = re.compile(r'^(?:\d+ +)?(\w+)\((?:AT_FDCWD<[^>]*>, )?"([^"]*)"')
LINKED = re.compile(r'^(?:\d+ +)?linkat\(.*, "([^"]*)", AT_(?:SYMLINK_FOLLOW|EMPTY_PATH)\)')
# strace's name for a file that has none yet: DIR/#INODE, "(deleted)" after it
UNNAMED = re.compile(r"(?:^|/)#\d+$")


class Hit:
    """The injected call: its name, its descriptor (or None), the relative
    path of the file it acts on (or None), whether that is a new file
    opened without a name, the strace line, and whether the call traced
    before it was a rename."""

    def __init__(self, call, fd, rel, unnamed, line, renamed=False):
        self.call, self.fd, self.rel, self.unnamed, self.line = call, fd, rel, unnamed, line
        self.renamed = renamed


CALLED = re.compile(r"^(?:\d+ +)?(\w+)\(")
UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def joined(log):
    """The strace log with each call that another thread's interrupted
    ("<unfinished ...>", then "<... call resumed>") on one line, where it
    resumed."""
    lines, pending = [], {}
    for line in log.splitlines():
        m = UNFINISHED.match(line)
        if m:
            pending[m.group(1)] = m.group(2)
            continue
        m = RESUMED.match(line)
        if m and m.group(1) in pending:
            line = "%s %s%s" % (m.group(1), pending.pop(m.group(1)), m.group(2))
        lines.append(line)
    return "\n".join(lines)


def injected_call(log, work, call):
    """The Hit of the injected use of call in the strace log (which traces
    renames too, and the call of a fault held for the whole run), or None."""
    renamed = False
    for line in log.splitlines():
        m = CALLED.match(line)
        if "(INJECTED)" not in line or not m or m.group(1) != call:
            renamed = bool(re.match(r"^(?:\d+ +)?rename\(", line))
            continue
        m = LINKED.match(line)
        if m:
            return Hit("linkat", None, os.path.normpath(m.group(1)), False, line)
        m = DECORATED.match(line)
        if m:
            path = m.group(3)
            rel = os.path.relpath(path, work) if path.startswith(work) else path
            unnamed = bool(UNNAMED.search(path)) and line[m.end():].startswith("(deleted)")
            return Hit(m.group(1), int(m.group(2)), rel, unnamed, line, renamed)
        m = OPENED.match(line)
        if m:
            return Hit(m.group(1), None, os.path.normpath(m.group(2)), False, line)
        return Hit(line.split("(", 1)[0].split()[-1], None, None, False, line)
    return None


OPENEDFD = re.compile(r'^(?:\d+ +)?openat\(.*, (O_[A-Z_|]+)(?:, \d+)?\) = (\d+)<')


def opens_to_lock(line):
    """Whether an openat opens a file only to hold a lock on it: not waiting,
    creating nothing (the temporary file is created where it is missing)."""
    return "O_NONBLOCK" in line and "O_CREAT" not in line


def opened_to_lock(log, fd):
    """Whether descriptor fd was last opened, before the injected call, only
    to hold a lock (never written through; read as the source's file at
    most, where the source is the destination)."""
    flags = None
    for line in log.splitlines():
        if "(INJECTED)" in line:
            break
        m = OPENEDFD.match(line)
        if m and int(m.group(2)) == fd:
            flags = m.group(1)
    return flags is not None and opens_to_lock(flags)


def on_new_file(hit):
    """Whether the failed call acted on the new file of a destination, or on
    the destination to read what it must keep."""
    return (hit.unnamed or (hit.rel is not None and bool(NEWFILE.search(hit.rel)))
            or "O_TMPFILE" in hit.line or hit.call in ("linkat", "listxattr", "getxattr"))


def worked_around(hit, err):
    """Whether the program gets past this failure and must leave a clean run."""
    return (err in RETRIED or (hit.call == "linkat" and err == "EEXIST")
            # a lock's file opened for reading where it may not be written
            or (hit.call == "openat" and "O_RDWR" in hit.line and opens_to_lock(hit.line)
                and err in READ_ONLY_LOCK)
            # linked by its descriptor where allowed, else through /proc
            or (hit.call == "linkat" and err == "ENOENT" and "AT_EMPTY_PATH" in hit.line)
            or ("O_TMPFILE" in hit.line and err in UNNAMED_REFUSED)
            # the last descriptor of a new file that is in place, synced and
            # closed through its stream already
            or (hit.call == "close" and hit.unnamed and hit.renamed))


def let_go(hit, work):
    """Whether the call acted on a new file without a name that no
    destination is after the run: one let go unused (the copy beside the
    pass stopped when the line ends changed), whose close cannot matter."""
    m = UNNAMED.search(hit.rel or "")
    if not (hit.unnamed and m):
        return False
    inode = int(m.group(0).lstrip("/#"))
    return all(os.stat(os.path.join(work, d)).st_ino != inode for d in DESTS)


def expected_message(hit, dest, work, log):
    """The message a failure of the call on its file must print (a regex), ""
    where the run cannot print one (standard output itself), or None where
    the call may fail harmlessly or in several ways. dest is the current
    destination."""
    call, fd, rel = hit.call, hit.fd, hit.rel
    if fd == 1 and call == "write":
        return ""
    if rel is None:
        return None
    newof = dest if hit.unnamed else rel[:-15] if NEWFILE.search(rel) else None
    isdir = os.path.isdir(os.path.join(work, rel))
    q = re.escape
    if call == "openat":
        if "O_TMPFILE" in hit.line:
            return r"Error: Could not open file: %s\n" % q(dest)
        if newof:
            return r"Error: Could not open file: %s\n" % q(newof)
        if isdir:
            return r"Could not close file: %s line: \d+\n" % q(dest)
        return r"Error: Could not open file: %s\n" % q(rel)
    if call in ("read", "pread64"):
        if call == "read" and rel == TMP:  # read back to copy it, or to write it again with CR LF ends
            return r"Could not (read|write to) file: %s line: \d+\n" % q(rel)
        return r"Could not read file: %s line: \d+\n" % q(rel)
    if call in ("write", "writev"):
        if newof:
            return r"Could not write to file: %s line: \d+\n" % q(newof)
        return (r"(Could not write to file: %s line: \d+|Could not add new assignment \(write\) to %s)\n"
                % (q(rel), q(rel)))
    if call == "fsync":
        if newof:
            return r"Could not write to file: %s line: \d+\n" % q(newof)
        return r"Could not close file: %s line: \d+\n" % q(dest)
    if call == "close":
        if isdir or rel == "cmd" or opened_to_lock(log, fd):
            return None  # closed unchecked: nothing was written through it
        return r"Could not close file: %s line: \d+\n" % q(newof or rel)
    if call in ("rename", "linkat"):
        return r"Could not close file: %s line: \d+\n" % q(rel[:-15])
    if call in ("fchmod", "fchown") and not newof:
        return r"Error: Could not open file: %s\n" % q(rel)
    if call in ("fchmod", "fchown", "flistxattr", "fremovexattr", "fsetxattr"):
        return q(KEEP % newof)
    if call in ("listxattr", "getxattr"):
        return q(KEEP % rel)
    if call == "flock" or (call == "fcntl" and "SETLK" in hit.line):
        return r"Error: Could not lock file: %s\n" % q(rel)
    if call == "fcntl":
        # the descriptor of a new file without a name, kept to name it later
        return r"Error: Could not open file: %s\n" % q(dest)
    if call == "copy_file_range":
        return r"Could not write to file: %s line: \d+\n" % q(dest)
    if call == "ftruncate":
        return r"Could not write to file: %s line: \d+\n" % q(rel)
    return None


def check_run(fail, where, scratch, before, new, clean_stdout, status, out, hit, err, log):
    after = scratch.snapshot()
    text = out.decode("latin-1")
    call, rel = hit.call, hit.rel
    started = text.count("File: ")
    current = DESTS[min(max(started, 1), len(DESTS)) - 1]
    expect = expected_message(hit, current, scratch.work, log)
    done = [d for d in DESTS if re.search(r"    Wrote \d+ lines to %s\n" % re.escape(d), text)]
    if expect == "":
        # its own messages are what failed: the run cannot say how far it got
        if status != 1:
            fail.add(where, "exit status %d after its output failed" % status)
        compare_tree(fail, where, before, after, new, ignore=[TMP])
        return
    # a failed close of a new file that the run then commits is no such case:
    # that file becomes a destination
    if worked_around(hit, err) or (status == 0 and call == "close" and let_go(hit, scratch.work)):
        if status != 0 or out != clean_stdout:
            fail.add(where, "exit %d after a failure the program works around:\n%s" % (status, text))
        compare_tree(fail, where, before, after, new, must_new=DESTS, ignore=[TMP])
        return
    if status == 0:
        if (call, err) in OTHERWAY or expect is None:
            if out != clean_stdout:
                fail.add(where, "exit 0 but output differs from a clean run:\n" + text)
            compare_tree(fail, where, before, after, new, must_new=DESTS, ignore=[TMP])
            return
        fail.add(where, "exit 0 although the %s on %s failed:\n%s" % (call, rel, text))
        compare_tree(fail, where, before, after, new, ignore=[TMP])
        return
    if status != 1:
        fail.add(where, "exit status %d" % status)
        compare_tree(fail, where, before, after, new, ignore=[TMP], leftovers_ok=True)
        return
    later = DESTS[started:]
    if current not in done and on_new_file(hit):
        later = [current] + later  # a failure on its new file leaves the destination as it was
    compare_tree(fail, where, before, after, new, must_new=done, must_old=later, ignore=[TMP])
    m = FATAL.search(text)
    num = getattr(errno, err)
    if not m:
        fail.add(where, "exit 1 without the fatal-error line:\n" + text)
        return
    if int(m.group(1)) != num or m.group(2) != os.strerror(num):
        fail.add(where, "fatal-error line shows %s %s, not the injected %d %s"
                 % (m.group(1), m.group(2), num, os.strerror(num)))
    head = text[:m.start()]
    if expect is not None:
        mm = re.search(expect + r"\Z", head)
        if not mm:
            fail.add(where, "message for the %s on %s should match %r:\n%s"
                     % (call, rel, expect, text))
            return
        head = head[:mm.start()]
    else:
        head = head[:head.rfind("\n", 0, len(head) - 1) + 1]
    if not clean_stdout.decode("latin-1").startswith(head):
        fail.add(where, "output before the failure differs from a clean run:\n" + text)


def sweep(fail, scratch):
    scratch.fresh(FILES, DIRS)
    protect(scratch.work)
    before = scratch.snapshot()
    status, clean_stdout, _ = run([scratch.program, "cmd"], scratch.work)
    after = scratch.snapshot()
    if status != 0:
        fail.add("clean run", "exit %d" % status)
        return
    new = {d: after[d] for d in DESTS}
    for d in DESTS:
        if new[d] == before[d]:
            fail.add("clean run", "%s did not change" % d)
    log = os.path.join(scratch.dir, "strace.log")
    points = 0
    for call, err, *held in ROWS:
        n = 1
        while True:
            where = "%s:%s:when=%d%s" % (call, err, n, "".join(" with " + h for h in held))
            scratch.fresh(FILES, DIRS)
            protect(scratch.work)
            # a close is told apart by how its descriptor was opened, or by
            # the rename before it
            traced = call + ",rename" + (",openat" if call == "close" else "")
            traced += "".join("," + h.split(":")[0] for h in held)
            argv = ["strace", "-f", "-yy", "-o", log, "-e", "trace=" + traced,
                    "-e", "inject=%s:error=%s:when=%d" % (call, err, n)]
            argv += [a for h in held for a in ("-e", "inject=" + h)]
            status, out, _ = run(argv + [scratch.program, "cmd"], scratch.work)
            fail.runs += 1
            with open(log, errors="replace") as f:
                logtext = joined(f.read())
            hit = injected_call(logtext, scratch.work, call)
            if hit is None:
                # past the last use: a clean run under strace
                if status != 0 or out != clean_stdout:
                    fail.add(where, "run without a fault: exit %d\n%s" % (status, out.decode("latin-1")))
                break
            points += 1
            check_run(fail, where, scratch, before, new, clean_stdout, status, out, hit, err, logtext)
            n += 1
        print("  %-15s %-10s %3d points%s" % (call, err, n - 1, "".join(" with " + h for h in held)),
              flush=True)
        if n == 1:
            # a row that never fires checks nothing: the call is gone or strace injects nothing
            fail.add("%s:%s" % (call, err), "the fault never fired (0 points)")
    print("fault points swept: %d" % points, flush=True)


def fsize(limit):
    drop = nobody()

    def pre():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if drop:
            drop()
    return pre


SMALL = crlf(["[main]", "beep=No"])


def yours(rel):
    """The setup that gives rel to the unprivileged user, whose new file can
    be given only a group of theirs."""
    pw = pwd.getpwnam("nobody")
    return lambda w: os.chown(os.path.join(w, rel), pw.pw_uid, pw.pw_gid)


def plain_cmd(tmp, ini):
    return crlf(["tmpfil " + tmp, "[main]", "beep=Yes", ini])


# name, files, setup(work), preexec, expected status, expected output (regex),
# files that may change
PLAIN = [
    ("temporary file on /dev/full",
     {"cmd": plain_cmd("/dev/full", "TALVIRE small.ini small.ini"), "small.ini": SMALL}, None, None,
     1, r"File: small.ini\nError: TMPFIL /dev/full is refused: not a regular file\n"),
    ("destination on /dev/full",
     {"cmd": plain_cmd("t.tmp", "TALVIRE small.ini /dev/full"), "small.ini": SMALL}, None, None,
     1, r"File: small.ini\n    Changing assignment  \[main\] beep=Yes\n"
        r"Could not write to file: /dev/full line: \d+\nFatal Error 28 No space left on device\n\n"),
    ("file size limit below the new text",
     {"cmd": plain_cmd("t.tmp", "TALVIRE big.ini big.ini"), "big.ini": bigini(300, 10, seed=3)}, None,
     fsize(65536),
     1, r"File: big.ini\nCould not write to file: t.tmp line: \d+\nFatal Error 27 File too large\n\n"),
    ("file size limit between the two files",
     {"cmd": plain_cmd("t.tmp", "TALVIRE small.ini small.ini\r\nTALVIRE big.ini big.ini"),
      "small.ini": SMALL, "big.ini": bigini(300, 10, seed=3)}, yours("small.ini"), fsize(65536),
     1, r"File: small.ini\n(.*\n)*    Wrote 2 lines to small.ini\nFile: big.ini\n"
        r"Could not write to file: t.tmp line: \d+\nFatal Error 27 File too large\n\n"),
    ("directory as the source",
     {"cmd": plain_cmd("t.tmp", "TALVIRE adir out.ini")}, lambda w: os.mkdir(os.path.join(w, "adir")),
     nobody(), 1, r"File: adir\nCould not read file: adir line: 0\nFatal Error 21 Is a directory\n\n"),
    ("directory as the destination",
     {"cmd": plain_cmd("t.tmp", "TALVIRE small.ini adir"), "small.ini": SMALL},
     lambda w: os.mkdir(os.path.join(w, "adir")), nobody(),
     1, r"File: small.ini\n    Changing assignment  \[main\] beep=Yes\n"
        r"Error: Could not open file: adir\nFatal Error 21 Is a directory\n\n"),
    ("unreadable source",
     {"cmd": plain_cmd("t.tmp", "TALVIRE small.ini small.ini"), "small.ini": SMALL},
     lambda w: os.chmod(os.path.join(w, "small.ini"), 0), nobody(),
     1, r"Error: Could not open file: small.ini\nFatal Error 13 Permission denied\n\n"),
    ("unreadable command file",
     {"cmd": plain_cmd("t.tmp", "TALVIRE small.ini small.ini"), "small.ini": SMALL},
     lambda w: os.chmod(os.path.join(w, "cmd"), 0), nobody(),
     1, r"Error: Could not open file: cmd\nFatal Error 13 Permission denied\n\n"),
    ("read-only destination directory",
     {"cmd": plain_cmd("t.tmp", "TALVIRE small.ini ro/small.ini"), "small.ini": SMALL,
      "ro/small.ini": crlf(["old"])},
     lambda w: os.chmod(os.path.join(w, "ro"), 0o555), nobody(),
     1, r"File: small.ini\n    Changing assignment  \[main\] beep=Yes\n"
        r"Error: Could not open file: ro/small.ini\nFatal Error 13 Permission denied\n\n"),
    ("read-only directory of the temporary file",
     {"cmd": plain_cmd("ro/t.tmp", "TALVIRE small.ini small.ini"), "small.ini": SMALL, "ro/x": b""},
     lambda w: os.chmod(os.path.join(w, "ro"), 0o555), nobody(),
     1, r"File: small.ini\nError: Could not open file: ro/t.tmp\nFatal Error 13 Permission denied\n\n"),
]


def plain(fail, scratch):
    for name, files, setup, pre, want_status, want_out in PLAIN:
        failed = len(fail.items)
        scratch.fresh(files)
        if setup:
            setup(scratch.work)
        before = scratch.snapshot()
        status, out, _ = run([scratch.program, "cmd"], scratch.work, preexec=pre)
        fail.runs += 1
        after = scratch.snapshot()
        text = out.decode("latin-1")
        if status != want_status:
            fail.add(name, "exit status %d, not %d:\n%s" % (status, want_status, text))
        if not re.fullmatch(want_out, text):
            fail.add(name, "output should match %r:\n%s" % (want_out, text))
        new = {}
        if "small.ini" in files and "between" in name:
            new = {"small.ini": after.get("small.ini")}
        compare_tree(fail, name, before, after, new, ignore=["t.tmp"])
        print("  %-45s %s" % (name, "ok" if len(fail.items) == failed else "FAILED"), flush=True)


def main():
    program = binary(sys.argv)
    if subprocess.run(["strace", "-V"], stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("strace is needed")
    fail = Failures("fault sweep")
    scratch = Scratch(program)
    try:
        sweep(fail, scratch)
        plain(fail, scratch)
    finally:
        scratch.remove()
    return fail.finish()


if __name__ == "__main__":
    sys.exit(main())
