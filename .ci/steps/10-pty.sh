#!/usr/bin/env bash
# The usage screen on a real terminal: installs tmux, so that the pty test,
# which the main suite skips without it, always runs here (exit 77, the
# skip, fails this step).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash .ci/install cmake make g++ tmux
cmake -S . -B build-pty -DBUILD_TESTING=OFF -DTALVIRE_WERROR=ON
cmake --build build-pty -j "$(nproc)" --target talvire
timeout 300 bash tests/pty_test.sh build-pty/talvire </dev/null
