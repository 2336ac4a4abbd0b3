#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the end-to-end fixtures
(tests/cases/*/in/): every fixture file for the text target, each case's
command file, a "====" line and each of its INI files for the pass target, and
for the run target each case whole: its command file, then a "==== NAME" part
for each file beside it and a "==== env" part with its environment.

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


def main():
    out = sys.argv[1]
    n = 0
    for case in sorted(glob.glob(os.path.join(ROOT, "tests", "cases", "*", "in"))):
        files = {}
        for p in sorted(glob.glob(os.path.join(case, "**"), recursive=True)):
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    files[os.path.relpath(p, case)] = f.read()[:1 << 16]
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
        env = os.path.join(os.path.dirname(case), "env")
        if os.path.isfile(env):
            with open(env, "rb") as f:
                whole += b"\n==== env\n" + f.read()
        put(os.path.join(out, "run"), whole)
    print("seeds: %d text, %d inipass, %d run" % (len(os.listdir(os.path.join(out, "text"))), n,
                                                 len(os.listdir(os.path.join(out, "run")))))


if __name__ == "__main__":
    main()
