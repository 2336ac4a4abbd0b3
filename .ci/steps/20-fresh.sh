#!/usr/bin/env bash
# The README's set-up on a new machine: in a fresh Debian 12 root with
# nothing but the README's package line installed, the README's first
# command and its test command, each exactly as the README gives it, as root
# in a copy of the tree in root's home. Either failing, or any suite skipped
# there, fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/readme.sh
. .ci/freshroot.sh

readme_has "$README_PACKAGES" "$README_FIRST" "$README_TESTS"

scratch=$(mktemp -d)
root=$scratch/root
trap 'fresh_remove "$root"; rm -rf "$scratch"' EXIT

timed "fresh root" fresh_root "$root"
fresh_tree "$root/root/talvire"

timed "the package line" in_root "$root" bash -c "$README_PACKAGES"
timed "the first command" in_root "$root" bash -c "cd /root/talvire && $README_FIRST" | tee "$scratch/first.log"
grep -q 'Wrote 11 lines to win.ini' "$scratch/first.log"
timed "the test command" in_root "$root" bash -c "cd /root/talvire && $README_TESTS" 2>&1 | tee "$scratch/tests.log"
CI=true ctest_complete "$scratch/tests.log"
echo "the README's set-up works in a fresh Debian 12 root"
