#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the end-to-end fixtures
(tests/cases/*/in/): every fixture file for the text target, and each case's
command file, a "====" line and each of its INI files for the pass target.

Usage: makeseeds.py OUTDIR   (writes OUTDIR/text/ and OUTDIR/inipass/)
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
        for rel, data in files.items():
            if rel != "cmd":
                put(os.path.join(out, "inipass"), cmd + b"\n====\n" + data)
                n += 1
    print("seeds: %d text, %d inipass" % (len(os.listdir(os.path.join(out, "text"))), n))


if __name__ == "__main__":
    main()
