#!/usr/bin/env bash
# The usage screen on a real terminal, on a plain build of the program alone:
# the pty test, which proves tmux works first (its exit 77, a skip, fails
# this step too).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make g++ tmux
cmake -S . -B build-pty -DBUILD_TESTING=OFF -DTALVIRE_WERROR=ON
cmake --build build-pty -j "$(nproc)" --target talvire
timeout 300 bash tests/pty_test.sh build-pty/talvire </dev/null
