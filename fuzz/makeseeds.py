#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the end-to-end fixtures
(tests/cases/*/in/, and the rows of tests/cases/*.table): every fixture file
for the text target, each case's command file, a "====" line and each of its
INI files for the pass target, and for the run target each case whole: its
command file, then a "==== NAME" part for each file beside it and a "==== env"
part with its environment.

Usage: makeseeds.py OUTDIR   (writes OUTDIR/text/, OUTDIR/inipass/ and OUTDIR/run/)
"""

import glob
import hashlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def put(d, data):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def decode(lines):
    """A table block's bytes (see tests/e2e_test.cpp): each line with an LF,
    none after a last "\\c"; "\\r", "\\\\" and "\\xHH" escapes."""
    out = bytearray()
    for line in lines:
        lf, i = True, 0
        while i < len(line):
            c = line[i]
            if c != "\\" or i + 1 == len(line):
                out += c.encode("latin-1")
            elif line[i + 1] == "r":
                out += b"\r"
                i += 1
            elif line[i + 1] == "\\":
                out += b"\\"
                i += 1
            elif line[i + 1] == "c" and i + 2 == len(line):
                lf = False
                i += 1
            elif line[i + 1] == "x":
                out.append(int(line[i + 2:i + 4], 16))
                i += 3
            i += 1
        if lf:
            out += b"\n"
    return bytes(out)


def tablecases(path):
    """Each row of a table as (its input files, no environment)."""
    rows, block = [], None
    with open(path, encoding="latin-1") as f:
        for line in f.read().split("\n")[:-1]:
            if line.startswith("== "):
                rows.append({})
                block = None
            elif line.startswith("-- ") and rows:
                head = line[3:]
                name = "cmd" if head == "cmd" else head[3:] if head.startswith("in ") else None
                block = rows[-1].setdefault(name, []) if name else []
            elif block is not None:
                block.append(line)
    return [({name: decode(lines)[:1 << 16] for name, lines in row.items()}, None) for row in rows]


def dircase(case):
    """A case directory's input files and environment file."""
    files = {}
    for p in sorted(glob.glob(os.path.join(case, "**"), recursive=True)):
        if os.path.isfile(p) and not os.path.islink(p):
            with open(p, "rb") as f:
                files[os.path.relpath(p, case)] = f.read()[:1 << 16]
    return files, os.path.join(os.path.dirname(case), "env")


def main():
    out = sys.argv[1]
    n = 0
    cases = [dircase(case) for case in sorted(glob.glob(os.path.join(ROOT, "tests", "cases", "*", "in")))]
    for table in sorted(glob.glob(os.path.join(ROOT, "tests", "cases", "*.table"))):
        cases += tablecases(table)
    for files, env in cases:
        for data in files.values():
            put(os.path.join(out, "text"), b"\x08" + data)
        cmd = files.get("cmd", b"")
        whole = cmd
        for rel, data in files.items():
            if rel != "cmd":
                put(os.path.join(out, "inipass"), cmd + b"\n====\n" + data)
                n += 1
                if "/" not in rel:
                    whole += b"\n==== " + rel.encode() + b"\n" + data
        if env and os.path.isfile(env):
            with open(env, "rb") as f:
                whole += b"\n==== env\n" + f.read()
        put(os.path.join(out, "run"), whole)
    print("seeds: %d text, %d inipass, %d run" % (len(os.listdir(os.path.join(out, "text"))), n,
                                                 len(os.listdir(os.path.join(out, "run")))))


if __name__ == "__main__":
    main()
