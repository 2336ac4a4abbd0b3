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
# One wineserver for the whole step. One that ends a moment after its last
# client, as it does by default, can drop the connection of a run that starts
# just then ("wine client error: recvmsg: Connection reset by peer").
timeout 60 wineserver -w
wineserver -p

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

# A source without any line end takes the system's own, CR LF here: the
# case ini-no-line-end (skipped below) with its Linux LF ends as CR LF.
(
  case=$root/tests/cases/ini-no-line-end
  mkdir "$scratch/noend"
  cp "$case/in/"* "$scratch/noend/"
  (cd "$scratch/noend" && timeout 120 wine "$exe" cmd </dev/null) | cmp - "$case/out/stdout"
  for f in key.out header.out; do
    sed 's/$/\r/' "$case/out/files/$f" | cmp - "$scratch/noend/$f"
  done
  cmp "$scratch/noend/t.tmp" "$scratch/noend/header.out"
  echo "a source without line ends: written with CR LF"
)

# Windows' own file rules: long paths and files held open by others.
(
  # The manifest asks for paths past MAX_PATH where Windows allows them.
  x86_64-w64-mingw32-objdump -p "$exe" | grep -q 'Entry: ID: 0x000018' ||
    { echo "talvire.exe has no manifest resource" >&2; exit 1; }
  grep -aq '<ws2:longPathAware>true</ws2:longPathAware>' "$exe" ||
    { echo "talvire.exe's manifest is not longPathAware" >&2; exit 1; }

  # A command file, source, temporary file and destination in a directory
  # nested past 300 characters, named relative and absolute. Wine takes such
  # names in any form, Windows without long-path support only as \\?\ paths:
  # wine's trace shows each name reaching Windows in that form.
  deep=long
  for i in 1 2 3 4 5; do deep=$deep/$(printf 'segment%053d' "$i"); done
  [ ${#deep} -gt 300 ]
  mkdir -p "$c/$deep"
  wdeep=${deep//\//\\}
  printf '[s]\r\nk=1\r\n' >"$c/$deep/a.ini"
  printf 'tmpfil %s\\t.tmp\r\n[s]\r\nk=2\r\nTALVIRE c:\\%s\\a.ini c:\\%s\\b.ini\r\n' \
    "$wdeep" "$wdeep" "$wdeep" >"$c/$deep/cmd"
  (cd "$c" && WINEDEBUG=trace+file timeout 120 wine "$exe" "$wdeep\\cmd" </dev/null) \
    >"$scratch/long.out" 2>"$scratch/long.trace"
  printf 'File: c:\\%s\\a.ini\n    Changing assignment  [s] k=2\n    Read 2 lines from c:\\%s\\a.ini\n    Wrote 2 lines to c:\\%s\\b.ini\n' \
    "$wdeep" "$wdeep" "$wdeep" | diff - "$scratch/long.out"
  printf '[s]\r\nk=2\r\n' | cmp - "$c/$deep/b.ini"
  cmp "$c/$deep/b.ini" "$c/$deep/t.tmp"
  [ "$(ls "$c/$deep" | grep -c talvire-)" = 0 ]
  names=$(grep -F 'RtlDosPathNameToNtPathName_U_WithStatus (L"' "$scratch/long.trace" | grep -F segment0000 || true)
  [ "$(grep -c . <<<"$names")" -ge 6 ] ||
    { echo "wine's trace shows no file names: cannot tell their form" >&2; exit 1; }
  if grep -vF '(L"\\\\?\\' <<<"$names"; then
    echo "long names above reached Windows without the \\\\?\\ form" >&2
    exit 1
  fi
  echo "long paths: $(grep -c . <<<"$names") names of ${#deep}+ characters, all as \\\\?\\ paths"

  # A destination that another program holds open without leave to rename it
  # is reported in use and left as it was; once let go, the same run replaces it.
  x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -o "$scratch/holdopen.exe" tests/win/holdopen.c
  mkdir -p "$c/held"
  printf '[s]\r\nk=1\r\n' >"$c/held/a.ini"
  printf 'tmpfil c:\\held\\t.tmp\r\n[s]\r\nk=2\r\nTALVIRE c:\\held\\a.ini c:\\held\\a.ini\r\n' >"$c/held/cmd"
  mkfifo "$scratch/hold"
  wine "$scratch/holdopen.exe" 'c:\held\a.ini' <"$scratch/hold" >"$scratch/held" &
  holder=$!
  exec 3>"$scratch/hold"
  for _ in $(seq 300); do grep -q held "$scratch/held" && break; sleep 0.1; done
  grep -q held "$scratch/held" || { echo "holdopen.exe did not get the file" >&2; exit 1; }
  status=0
  (cd "$c" && timeout 120 wine "$exe" 'c:\held\cmd' </dev/null) >"$scratch/held.out" || status=$?
  exec 3>&-
  wait "$holder"
  printf 'File: c:\\held\\a.ini\n    Changing assignment  [s] k=2\nError: File c:\\held\\a.ini is in use by another program\n' |
    diff - "$scratch/held.out"
  [ "$status" = 1 ] || { echo "in use: status $status, not 1" >&2; exit 1; }
  printf '[s]\r\nk=1\r\n' | cmp - "$c/held/a.ini"
  [ "$(ls "$c/held" | grep -c talvire-)" = 0 ]
  (cd "$c" && timeout 120 wine "$exe" 'c:\held\cmd' </dev/null) >/dev/null
  printf '[s]\r\nk=2\r\n' | cmp - "$c/held/a.ini"
  echo "a destination held open: reported in use, left as it was"
)

# Cases that test what only Linux has, one a line with the reason.
skip=$(sed 's/#.*//' <<'LIST'
ini-dest-attributes   # Unix permission bits, owner and hard-link counts (chmod, stat)
ini-dest-symlink      # a Unix symbolic link, which Windows does not see as one
ini-tmp-symlink       # the same, as the temporary file
ini-tmp-fifo          # a FIFO
ini-tmp-mode          # Unix permission bits (stat)
help-example-runs     # files named "c:\windows\..." in the scratch directory: real DOS paths on Windows (checked above)
ini-no-line-end       # the system's own line ends: LF on Linux, CR LF on Windows (checked above)
LIST
)
export TALVIRE_E2E_SKIP=$skip TALVIRE_E2E_BIN=$exe TALVIRE_E2E_WRAPPER=wine
timeout 900 "$root/build-win/host/tests/e2e_test"
