#!/usr/bin/env bash
# The Windows build: a static talvire.exe cross-compiled with mingw-w64 from
# the same sources, checked to need no DLL of its own, then run under wine on
# a command file with DOS paths and on every end-to-end case but those that
# test things only Linux has.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

bash .ci/install cmake make g++ libgtest-dev g++-mingw-w64-x86-64 wine wine64

cmake -S . -B build-win/exe -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DBUILD_TESTING=OFF -DTALVIRE_WERROR=ON
cmake --build build-win/exe -j "$(nproc)"
exe=$root/build-win/exe/talvire.exe

# Static: only DLLs that come with Windows itself.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "talvire.exe imports: $(echo $dlls)"
for dll in $dlls; do
  case $dll in
    kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|api-ms-win-crt-*.dll) ;;
    *) echo "talvire.exe needs $dll: not a static build" >&2; exit 1 ;;
  esac
done

# The runner of the end-to-end cases is a Linux program.
cmake -S . -B build-win/host -DTALVIRE_WERROR=ON
cmake --build build-win/host -j "$(nproc)" --target e2e_test

scratch=$(mktemp -d)
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
timeout 600 wineboot -i </dev/null

# DOS paths are real paths: the usage screen's example, first part. It is
# also the known case that shows wine runs talvire.exe here at all.
c=$WINEPREFIX/drive_c
mkdir -p "$c/tmp" "$c/windows"
printf '[windows]\r\nBeep = no\r\n\r\n[Desktop]\r\nWallpaper=(None)\r\n' >"$c/windows/win2.ini"
printf 'nonverbose\r\ntmpfil c:\\tmp\\test.tmp\r\n[windows]\r\nbeep=Yes\r\nTALVIRE c:\\windows\\win2.ini c:\\windows\\win2.ini\r\nRESET\r\n' >"$scratch/example.cmd"
(cd "$scratch" && timeout 120 wine "$exe" example.cmd </dev/null) >"$scratch/example.out"
printf 'File: c:\\windows\\win2.ini\n    Changing assignment  [windows] Beep=Yes\n    Read 5 lines from c:\\windows\\win2.ini\n    Wrote 5 lines to c:\\windows\\win2.ini\n' >"$scratch/example.expected"
diff "$scratch/example.expected" "$scratch/example.out"
printf '[windows]\r\nBeep=Yes\r\n\r\n[Desktop]\r\nWallpaper=(None)\r\n' | cmp - "$c/windows/win2.ini"
cmp "$c/windows/win2.ini" "$c/tmp/test.tmp"
[ "$(ls "$c/windows" | grep -c talvire-)" = 0 ]

# Cases that test what only Linux has, one a line with the reason.
skip=$(sed 's/#.*//' <<'LIST'
ini-dest-attributes   # Unix permission bits, owner and hard-link counts (chmod, stat)
ini-dest-symlink      # a Unix symbolic link, which Windows does not see as one
help-example-runs     # files named "c:\windows\..." in the scratch directory: real DOS paths on Windows (checked above)
LIST
)
export TALVIRE_E2E_SKIP=$skip TALVIRE_E2E_BIN=$exe TALVIRE_E2E_WRAPPER=wine
timeout 900 "$root/build-win/host/tests/e2e_test"
