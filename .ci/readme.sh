# Sourced by the CI steps that run the README's commands: each command
# exactly as the README gives it, a check that it still does, and the check
# of a ctest log.

# The packages that the two commands and every test need.
README_PACKAGES='apt-get install cmake make g++ libgtest-dev strace tmux acl attr'
# The first command: the program and the bundled example.
README_FIRST='cmake -S . -B build && cmake --build build -j && sh examples/demo.sh'
# The test command.
README_TESTS='cmake -S . -B build -DTALVIRE_WERROR=ON && cmake --build build -j "$(nproc)" && ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"'
# The Debian package: what its build needs, the build, the install.
README_BUILD_DEP='apt-get build-dep ./'
README_BUILD_DEB='dpkg-buildpackage -us -uc'
README_INSTALL_DEB='apt-get install ../talvire_*.deb'

# readme_has COMMAND...: README.md still gives each COMMAND as a line of its own.
readme_has() {
  local command
  for command; do
    grep -qxF "    $command" README.md || { echo "README.md no longer gives: $command"; return 1; }
  done
}

# ctest_complete LOG: the ctest log LOG is of a complete run: tests were
# found, and in CI none was skipped.
ctest_complete() {
  if grep -q "No tests were found" "$1" || ! grep -q "tests passed" "$1"; then
    echo "ctest ran no tests"
    return 1
  fi
  if [ "${CI:-}" = true ] && grep -q "(Skipped)" "$1"; then
    echo "skipped in CI:"
    grep "(Skipped)" "$1"
    return 1
  fi
}
