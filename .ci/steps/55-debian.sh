#!/usr/bin/env bash
# The Debian source package, built as the README says in a fresh Debian 12
# root that has only what the README's build-dep line installs, so that a
# missing Build-Depends fails the build: the README's three package
# commands exactly as given, the tests run in the build, the package's
# contents, lintian with no error, no warning and no override on the .dsc,
# .changes and .deb, then autopkgtest with its null runner in the same root.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/readme.sh
. .ci/freshroot.sh

readme_has "$README_BUILD_DEP" "$README_BUILD_DEB" "$README_INSTALL_DEB"
overrides=$(find debian -name '*lintian-overrides*')
[ -z "$overrides" ] || { echo "lintian overrides: $overrides"; exit 1; }

scratch=$(mktemp -d)
root=$scratch/root
trap 'fresh_remove "$root"; rm -rf "$scratch"' EXIT

timed "fresh root" fresh_root "$root"
fresh_tree "$root/build/talvire"
# in_tree COMMAND: COMMAND, with bash, at the top of the tree in the root.
in_tree() { in_root "$root" env DEB_BUILD_OPTIONS="parallel=$(nproc)" bash -c "cd /build/talvire && $1"; }

timed "build-dep" in_tree "$README_BUILD_DEP"
timed "build" in_tree "$README_BUILD_DEB" 2>&1 | tee "$scratch/build.log"
# the build ran every test, none skipped
CI=true ctest_complete "$scratch/build.log"

version=$(sed -n 's/^project(talvire VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(in_root "$root" dpkg --print-architecture)
out=$root/build
deb=$out/talvire_${version}_$arch.deb
for f in talvire_$version.dsc talvire_$version.tar.xz talvire_${version}_$arch.changes; do
  test -f "$out/$f" || { echo "the build made no $f (is debian/changelog's version $version?)"; exit 1; }
done
# Linked dynamically: dpkg-shlibdeps found the C++ library among its dependencies.
dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6'
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort >"$scratch/contents"
sort >"$scratch/expected" <<'LIST'
-rwxr-xr-x ./usr/bin/talvire
-rw-r--r-- ./usr/share/bash-completion/completions/talvire
-rw-r--r-- ./usr/share/doc/talvire/changelog.gz
-rw-r--r-- ./usr/share/doc/talvire/copyright
-rw-r--r-- ./usr/share/doc/talvire/examples/mail.ini
-rw-r--r-- ./usr/share/doc/talvire/examples/network.cmd
-rw-r--r-- ./usr/share/doc/talvire/examples/nonet.cmd
-rw-r--r-- ./usr/share/doc/talvire/examples/startup.bat
-rw-r--r-- ./usr/share/doc/talvire/examples/startup.sh
-rw-r--r-- ./usr/share/doc/talvire/examples/win.ini
-rw-r--r-- ./usr/share/man/man1/talvire.1.gz
LIST
diff "$scratch/expected" "$scratch/contents"

# lintian and autopkgtest come after the build, so that they bring it nothing.
timed "lintian and autopkgtest installed" in_root "$root" apt-get install -q lintian autopkgtest
timed "lintian" in_root "$root" lintian --fail-on error,warning --display-info \
  "/build/talvire_${version}_$arch.changes"

timed "install" in_tree "$README_INSTALL_DEB"
[ "$(in_root "$root" talvire --version)" = "talvire $version" ]

timed "autopkgtest" in_root "$root" autopkgtest --output-dir /build/autopkgtest \
  "/build/talvire_${version}_$arch.changes" -- null
echo "built, linted and tested: $(basename "$deb")"
