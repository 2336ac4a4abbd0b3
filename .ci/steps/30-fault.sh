#!/usr/bin/env bash
# Faults, crashes and bad input: every system call of a multi-file run failed
# in turn and killed in turn, the plain ways to fail as an unprivileged user,
# and hostile input under time and memory limits in the plain and the
# sanitizer build. Each check fails the step on a real fault.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make g++ strace python3 util-linux
command -v python3 >/dev/null
# strace must inject faults here: a known case, cat made to fail its opens.
probe=$(strace -o /dev/null -e trace=openat -e inject=openat:error=EACCES:when=1+ \
  cat /etc/hostname 2>&1 >/dev/null || true)
grep -q 'Permission denied' <<<"$probe" || { echo "strace injects no fault here: $probe" >&2; exit 1; }

cmake -S . -B build-fault -DBUILD_TESTING=OFF -DTALVIRE_WERROR=ON >/dev/null
cmake --build build-fault -j "$(nproc)"
cmake -S . -B build-fault/sanitize -DCMAKE_BUILD_TYPE=Debug -DTALVIRE_SANITIZE=ON \
  -DBUILD_TESTING=OFF -DTALVIRE_WERROR=ON >/dev/null
cmake --build build-fault/sanitize -j "$(nproc)"

status=0
python3 tests/fault/sweep.py build-fault/talvire || status=1
python3 tests/fault/crash.py build-fault/talvire || status=1
python3 tests/fault/badinput.py build-fault/talvire build-fault/sanitize/talvire || status=1
exit $status
