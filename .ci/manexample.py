#!/usr/bin/env python3
"""Checks the manual page's examples against the shipped ones and the program.

A roff comment line '.\\" example: KIND [ARG]' marks the .EX block after it:
  file NAME   the block is examples/NAME, byte for byte (line ends aside);
  run CMD     the block is CMD, which is run with sh in a scratch copy of
              examples/, with the program first on PATH; it must exit 0;
  output      the block is what the last run printed;
  result NAME the block is NAME in the scratch copy after the last run.

Usage: manexample.py PROGRAM [PAGE [EXAMPLES]]
  (default page: man/talvire.1, which may be gzipped as installed; default
  EXAMPLES: the examples/ folder beside this script's)
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = re.compile(r'^\.\\" example: (file|run|output|result)(?: (.*))?$')
ESCAPES = {r"\&": "", r"\(aq": "'", r"\(dq": '"', r"\-": "-", r"\e": "\\"}


def unroff(line, where):
    out, i = "", 0
    while i < len(line):
        if line[i] != "\\":
            out += line[i]
            i += 1
            continue
        for esc, text in ESCAPES.items():
            if line.startswith(esc, i):
                out += text
                i += len(esc)
                break
        else:
            sys.exit("%s: an escape this check does not know: %s" % (where, line[i:i + 4]))
    return out


def blocks(page):
    """(kind, arg, text, line number) of every marked block."""
    opener = gzip.open if page.endswith(".gz") else open
    with opener(page, "rt", encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    for n, line in enumerate(lines):
        m = MARK.match(line)
        if not m:
            continue
        start = next((i for i in range(n + 1, len(lines)) if lines[i] == ".EX"), None)
        if start is None or any(lines[i].startswith(".SH") for i in range(n + 1, start)):
            sys.exit("%s:%d: no .EX block after the mark" % (page, n + 1))
        end = lines.index(".EE", start)
        text = "".join(unroff(l, "%s:%d" % (page, i + 1)) + "\n"
                       for i, l in enumerate(lines[start + 1:end], start + 1))
        found.append((m.group(1), m.group(2), text, n + 1))
    return found


def plain(data):
    return data.replace("\r\n", "\n")


def main():
    program = os.path.abspath(sys.argv[1])
    page = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "man", "talvire.1")
    examples = sys.argv[3] if len(sys.argv) > 3 else os.path.join(ROOT, "examples")
    marked = blocks(page)
    if not any(k == "run" for k, *_ in marked) or not any(k == "output" for k, *_ in marked):
        sys.exit("%s: no example that is run and its output" % page)
    scratch = tempfile.mkdtemp()
    work = os.path.join(scratch, "examples")
    shutil.copytree(examples, work)
    env = dict(os.environ, PATH=os.path.dirname(program) + os.pathsep + os.environ["PATH"])
    env.pop("NETSERVER", None)
    failures, printed = 0, None
    try:
        for kind, arg, text, n in marked:
            where = "%s:%d: %s %s" % (page, n, kind, arg or "")
            if kind == "file":
                want = plain(open(os.path.join(examples, arg), encoding="latin-1").read())
            elif kind == "run":
                want = arg + "\n"
                p = subprocess.run(["sh", "-c", arg], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                printed = p.stdout.decode("latin-1")
                if p.returncode != 0:
                    print("FAIL %s: exit status %d\n%s" % (where, p.returncode, printed))
                    failures += 1
            elif kind == "output":
                want = printed
            else:
                want = plain(open(os.path.join(work, arg), encoding="latin-1").read())
            if text != want:
                print("FAIL %s: the page shows\n%s--- where it should show\n%s" % (where, text, want))
                failures += 1
            else:
                print("ok   %s" % where.split(": ", 1)[1])
    finally:
        shutil.rmtree(scratch)
    print("manual page examples: %d blocks, %d failures" % (len(marked), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
