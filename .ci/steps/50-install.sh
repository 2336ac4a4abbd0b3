#!/usr/bin/env bash
# Install rules, the manual page and the Debian package: cmake --install puts
# the program and talvire(1) in place, the page renders without a warning,
# and the .deb from the same build holds /usr/bin/talvire and the page.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

bash .ci/install cmake make g++ groff man-db dpkg-dev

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
for section in NAME SYNOPSIS DESCRIPTION MESSAGES 'EXIT STATUS' FILES EXAMPLES; do
  grep -qx "\.SH \"*$section\"*" man/talvire.1 || { echo "man/talvire.1: no $section" >&2; exit 1; }
done

cmake -S . -B build-pkg -DBUILD_TESTING=OFF -DTALVIRE_WERROR=ON
cmake --build build-pkg -j "$(nproc)"

# cmake --install: the program and the page in the usual places.
cmake --install build-pkg --prefix "$scratch/usr/local"
test -x "$scratch/usr/local/bin/talvire"
page=$(MANPATH="$scratch/usr/local/share/man" man -w talvire)
case $page in "$scratch"/usr/local/share/man/man1/talvire.1*) ;; *) echo "man -w: $page" >&2; exit 1 ;; esac
MANWIDTH=80 man -l "$page" 2>"$scratch/man.err" | grep -q 'talvire - edit INI files'
[ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; exit 1; }
# The installed program does the bundled example's main job.
TALVIRE=$scratch/usr/local/bin/talvire sh examples/demo.sh >"$scratch/demo.out"
grep -q 'Wrote 11 lines to win.ini' "$scratch/demo.out"

# The Debian package.
rm -f build-pkg/talvire_*.deb
(cd build-pkg && cpack -G DEB)
deb=$(ls build-pkg/talvire_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = talvire ]
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/^project(talvire VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ]
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort >"$scratch/contents"
printf '%s\n' '-rw-r--r-- ./usr/share/man/man1/talvire.1.gz' '-rwxr-xr-x ./usr/bin/talvire' | sort >"$scratch/expected"
diff "$scratch/expected" "$scratch/contents"
dpkg-deb -x "$deb" "$scratch/deb"
"$scratch/deb/usr/bin/talvire" </dev/null | grep -q 'This program requires one parameter'
zcat "$scratch/deb/usr/share/man/man1/talvire.1.gz" | cmp - man/talvire.1
echo "installed, rendered and packaged: $(basename "$deb")"
