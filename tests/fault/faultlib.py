"""Shared pieces of the fault, crash and bad-input checks.

Each check builds a scratch tree of INI files and a command file, runs the
program on it (under strace, with a signal, or with a limit), then compares
every file in the tree with what it held before the run and with what a clean
run leaves: each file must be as it was or hold the complete new text.
"""

import os
import pwd
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# A leftover new file of an unfinished replacement: NAME.talvire-XXXXXX.
NEWFILE = re.compile(r"\.talvire-[A-Za-z0-9]{6}$")

FATAL = re.compile(r"Fatal Error (-?\d+) (.*)\n\n\Z")


def binary(argv):
    """The program to test: the first argument, else build-fault/talvire."""
    path = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build-fault", "talvire")
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        sys.exit("no program at %s (build it first)" % path)
    return path


def acl(mode, named=()):
    """A POSIX access or default ACL as the kernel stores it in an extended
    attribute: the owner, group and other entries of mode, the named entries
    (tag, permissions, id), and a mask of the group's bits when there are any."""
    entries = [(1, (mode >> 6) & 7, 0xFFFFFFFF)] + list(named) + [(4, (mode >> 3) & 7, 0xFFFFFFFF)]
    if named:
        entries.append((0x10, (mode >> 3) & 7, 0xFFFFFFFF))
    entries.append((0x20, mode & 7, 0xFFFFFFFF))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def crlf(lines):
    return "".join(l + "\r\n" for l in lines).encode()


def bigini(sections, keys, seed):
    """A large CR LF INI file of sections sec0.. with keys key0.., fixed by seed."""
    rnd = random.Random(seed)
    out = []
    for s in range(sections):
        out.append("[sec%d]" % s)
        for k in range(keys):
            out.append("key%d=%s" % (k, "".join(rnd.choice("abcdefghij0123456789") for _ in range(24))))
        out.append("")
    return crlf(out)


class Scratch:
    """A scratch directory that the unprivileged user can reach, holding a
    copy of the program so that user can run it too."""

    def __init__(self, program):
        self.dir = tempfile.mkdtemp(prefix="talvire-fault-")
        os.chmod(self.dir, 0o755)
        self.program = os.path.join(self.dir, "talvire")
        shutil.copy2(program, self.program)
        os.chmod(self.program, 0o755)
        self.work = os.path.join(self.dir, "w")

    def fresh(self, files, dirs=()):
        """Empties the work tree and fills it with files {relpath: bytes}."""
        if os.path.exists(self.work):
            for root, ds, _ in os.walk(self.work):
                for d in ds:
                    os.chmod(os.path.join(root, d), 0o755)
            shutil.rmtree(self.work)
        os.mkdir(self.work)
        os.chmod(self.work, 0o777)
        for d in dirs:
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
            os.chmod(os.path.join(self.work, d), 0o777)
        for rel, data in files.items():
            p = os.path.join(self.work, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            os.chmod(os.path.dirname(p), 0o777)
            with open(p, "wb") as f:
                f.write(data)
            os.chmod(p, 0o666)

    def snapshot(self):
        """{relpath: bytes} of every regular file in the work tree."""
        files = {}
        for root, _, names in os.walk(self.work):
            for n in names:
                p = os.path.join(root, n)
                rel = os.path.relpath(p, self.work)
                if stat.S_ISREG(os.lstat(p).st_mode):
                    with open(p, "rb") as f:
                        files[rel] = f.read()
        return files

    def remove(self):
        for root, ds, _ in os.walk(self.dir):
            for d in ds:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir, ignore_errors=True)


def nobody():
    """The preexec function that drops to the unprivileged user, or None if
    the checks already run unprivileged."""
    if os.geteuid() != 0:
        return None
    pw = pwd.getpwnam("nobody")

    def drop():
        os.setgroups([])
        os.setgid(pw.pw_gid)
        os.setuid(pw.pw_uid)

    return drop


def run(argv, cwd, timeout=60, preexec=None, stdout=subprocess.PIPE, env=None):
    """Runs argv; gives (status, stdout bytes). A negative status is a signal."""
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=timeout, preexec_fn=preexec,
                       env=env if env is not None else {"PATH": "/usr/bin:/bin"})
    return p.returncode, (p.stdout or b""), p.stderr


class Failures:
    """Collects what went wrong; every check adds to one of these."""

    def __init__(self, name):
        self.name = name
        self.items = []
        self.runs = 0

    def add(self, where, what):
        self.items.append("%s: %s" % (where, what))
        print("FAIL %s: %s" % (where, what), flush=True)

    def finish(self):
        print("%s: %d runs, %d failures" % (self.name, self.runs, len(self.items)), flush=True)
        return 1 if self.items else 0


def compare_tree(fail, where, before, after, new, must_new=(), must_old=(), leftovers_ok=False,
                 ignore=()):
    """Checks the promise on a tree: every file of before is unchanged or, if
    it is a destination (a key of new), holds new's complete text; a created
    file is a destination holding its new text (or, with leftovers_ok, an
    unfinished NAME.talvire-XXXXXX). must_new and must_old pin some
    destinations to one of the two states. ignore names files left out,
    such as the temporary file, which holds whatever was written so far."""
    for rel, old in before.items():
        if rel in ignore:
            continue
        got = after.get(rel)
        if got is None:
            fail.add(where, "%s is gone" % rel)
        elif got != old and (rel not in new or got != new[rel]):
            fail.add(where, "%s is neither its old nor its new text (%d bytes)" % (rel, len(got)))
    for rel, got in after.items():
        if rel in before or rel in ignore:
            continue
        if rel in new:
            if got != new[rel]:
                fail.add(where, "created %s is not its complete new text (%d bytes of %d)"
                         % (rel, len(got), len(new[rel])))
        elif leftovers_ok and NEWFILE.search(rel) and rel[:-15] in new:
            pass
        else:
            fail.add(where, "unexpected file left: %s" % rel)
    for rel in must_new:
        if after.get(rel) != new[rel]:
            fail.add(where, "%s should hold its new text" % rel)
    for rel in must_old:
        if after.get(rel) != before.get(rel):
            fail.add(where, "%s should be as it was" % rel)
