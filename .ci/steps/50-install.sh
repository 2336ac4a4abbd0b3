#!/usr/bin/env bash
# The README's first command without GoogleTest, the install rules, the
# manual page and the Debian package: the program builds with tests off, the
# page renders without a warning and its examples are the shipped ones and
# print what it shows, cmake --install puts the static program, the page and
# the documents in place, and the .deb, from a dynamically linked build with
# Debian's build flags, holds what it should and passes lintian without an
# error or a warning.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make g++ groff man-db dpkg-dev lintian python3 gzip file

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
# the documents in the usual places.
cmake --install build-pkg/plain --prefix "$scratch/usr/local"
test -x "$scratch/usr/local/bin/talvire"
file -L "$scratch/usr/local/bin/talvire" | grep -q 'statically linked'
for doc in copyright changelog.gz examples/network.cmd examples/nonet.cmd examples/startup.sh; do
  test -f "$scratch/usr/local/share/doc/talvire/$doc"
done
page=$(MANPATH="$scratch/usr/local/share/man" man -w talvire)
case $page in "$scratch"/usr/local/share/man/man1/talvire.1*) ;; *) echo "man -w: $page" >&2; exit 1 ;; esac
MANWIDTH=80 man -l "$page" 2>"$scratch/man.err" | grep -q 'talvire - edit INI files'
[ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; exit 1; }
# The installed program does the bundled example's main job.
TALVIRE=$scratch/usr/local/bin/talvire sh examples/demo.sh >"$scratch/demo.out"
grep -q 'Wrote 11 lines to win.ini' "$scratch/demo.out"

# The Debian package, from a dynamic build with Debian's hardening flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-pkg/deb -DBUILD_TESTING=OFF -DTALVIRE_WERROR=ON -DTALVIRE_STATIC=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-pkg/deb -j "$(nproc)"
rm -f build-pkg/deb/talvire_*.deb
(cd build-pkg/deb && cpack -G DEB)
deb=$(ls build-pkg/deb/talvire_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = talvire ]
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/^project(talvire VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ]
dpkg-deb -f "$deb" Maintainer | grep -q '<[^@>]*@[^>]*\.invalid>$'
dpkg-deb -f "$deb" Depends | grep -q 'libc6'
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort >"$scratch/contents"
sort >"$scratch/expected" <<'LIST'
-rw-r--r-- ./usr/share/man/man1/talvire.1.gz
-rwxr-xr-x ./usr/bin/talvire
-rw-r--r-- ./usr/share/doc/talvire/copyright
-rw-r--r-- ./usr/share/doc/talvire/changelog.gz
-rw-r--r-- ./usr/share/doc/talvire/examples/mail.ini
-rw-r--r-- ./usr/share/doc/talvire/examples/network.cmd
-rw-r--r-- ./usr/share/doc/talvire/examples/nonet.cmd
-rw-r--r-- ./usr/share/doc/talvire/examples/startup.bat
-rw-r--r-- ./usr/share/doc/talvire/examples/startup.sh
-rw-r--r-- ./usr/share/doc/talvire/examples/win.ini
LIST
diff "$scratch/expected" "$scratch/contents"
dpkg-deb -x "$deb" "$scratch/deb"
status=0
"$scratch/deb/usr/bin/talvire" </dev/null >"$scratch/usage.out" || status=$?
[ "$status" = 2 ] || { echo "the usage screen: status $status, not 2" >&2; exit 1; }
grep -q 'This program requires one parameter' "$scratch/usage.out"
zcat "$scratch/deb/usr/share/man/man1/talvire.1.gz" | cmp - man/talvire.1
zcat "$scratch/deb/usr/share/doc/talvire/changelog.gz" | cmp - packaging/changelog
cmp "$scratch/deb/usr/share/doc/talvire/copyright" packaging/copyright

# lintian: any error or warning fails; information tags are shown.
lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v '^running with root privileges' \
  | tee "$scratch/lintian.out"
echo "lintian: $(grep -c '^[EW]:' "$scratch/lintian.out" || true) errors and warnings"
echo "installed, rendered and packaged: $(basename "$deb")"
