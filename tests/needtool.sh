# Sourced by the tests that need a tool, which each prove it on a known case
# first. notool TEST TOOL WHY: in CI (CI=true) the test fails, since a check
# that cannot run cannot fail; elsewhere it is skipped with a visible word
# (exit 77, which CTest counts as skipped).
notool() {
  echo "$3"
  if [ "${CI:-}" = true ]; then echo "FAIL: the $1 test needs a working $2"; exit 1; fi
  echo "SKIPPED: $1 test"
  # for the list that ctest ends with (tests/skipped.sh)
  if [ -n "${TALVIRE_SKIPPED:-}" ]; then
    mkdir -p "$TALVIRE_SKIPPED" && echo "$1 test: $3" >"$TALVIRE_SKIPPED/$1"
  fi
  exit 77
}
