#!/usr/bin/env bash
# The README's first command without GoogleTest, the install rules and the
# manual page: the program builds with tests off, the page renders without a
# warning and its examples are the shipped ones and print what it shows, and
# cmake --install puts the static program, the page and the start-up
# example in place. (The Debian package is 55-debian.sh's.)
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make g++ groff man-db python3 file

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The page renders cleanly, with groff's warnings on and as man shows it.
groff -man -ww -z man/talvire.1 2>"$scratch/groff.err" || true
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z man/talvire.1 >/dev/null 2>"$scratch/man.err" || true
if [ -s "$scratch/groff.err" ] || [ -s "$scratch/man.err" ]; then
  cat "$scratch/groff.err" "$scratch/man.err" >&2
  echo "man/talvire.1: warnings" >&2
  exit 1
fi
# Every section the page promises.
for section in NAME SYNOPSIS DESCRIPTION OPTIONS MESSAGES 'EXIT STATUS' FILES EXAMPLES LIMITATIONS \
    'SEE ALSO'; do
  grep -qx "\.SH \"*$section\"*" man/talvire.1 || { echo "man/talvire.1: no $section" >&2; exit 1; }
done

# The README's first command needs no test framework: with GoogleTest hidden
# the tests are off with a notice, and the program builds and runs the example.
cmake -S . -B build-pkg/plain -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTALVIRE_WERROR=ON \
  >"$scratch/configure.log"
grep -x -- '-- GoogleTest not found: tests are off (Debian: libgtest-dev)' "$scratch/configure.log"
cmake --build build-pkg/plain -j "$(nproc)"
TALVIRE=build-pkg/plain/talvire sh examples/demo.sh >"$scratch/demo.out"
grep -q 'Wrote 11 lines to win.ini' "$scratch/demo.out"

# The page's examples, run.
python3 .ci/manexample.py build-pkg/plain/talvire

# cmake --install: the program, linked statically by default, the page and
# the example in the usual places.
cmake --install build-pkg/plain --prefix "$scratch/usr/local"
test -x "$scratch/usr/local/bin/talvire"
file -L "$scratch/usr/local/bin/talvire" | grep -q 'statically linked'
for example in network.cmd nonet.cmd win.ini mail.ini startup.sh startup.bat; do
  test -f "$scratch/usr/local/share/doc/talvire/examples/$example"
done
page=$(MANPATH="$scratch/usr/local/share/man" man -w talvire)
case $page in "$scratch"/usr/local/share/man/man1/talvire.1*) ;; *) echo "man -w: $page" >&2; exit 1 ;; esac
MANWIDTH=80 man -l "$page" 2>"$scratch/man.err" | grep -q 'talvire - edit INI files'
[ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; exit 1; }
# The installed program does the bundled example's main job.
TALVIRE=$scratch/usr/local/bin/talvire sh examples/demo.sh >"$scratch/demo.out"
grep -q 'Wrote 11 lines to win.ini' "$scratch/demo.out"

echo "installed and rendered"
