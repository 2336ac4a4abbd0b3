#!/bin/sh
# Run by ctest after the tests (CTestCustom.cmake): names each suite that
# skipped in this run, with the reason it left in DIR.
# Usage: skipped.sh DIR
set -- "$1"/*
[ -e "$1" ] || exit 0
echo "Skipped, and why:"
for note; do
  echo "    $(cat "$note")"
done
