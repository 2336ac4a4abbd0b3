#!/usr/bin/env bash
# Keys piped to the usage screen are taken as they come, whenever they come:
# "E" after a pause still shows the example, and the key between its two
# parts, after another pause, still shows the second part. Each run must
# print exactly what the usage screen with the example prints (the case
# help-example) and end with that case's status.
# Usage: pipedkeys_test.sh TALVIRE CASEDIR
set -uo pipefail
bin=$1 casedir=$2
expected=$(cat "$casedir/out/stdout"; echo .)
status=$(cat "$casedir/out/status")
failures=0
for pause in 0 0.2 0.5 1; do
  out=$( { sleep "$pause"; printf E; sleep "$pause"; printf x; sleep "$pause"; } |
    timeout 20 "$bin"; echo "status $?" )
  got=${out%status *}.
  rc=${out##*status }
  [ "$got" = "$(printf '%s' "$expected")" ] && [ "$rc" = "$status" ] ||
    { echo "FAIL: keys after ${pause}s: status $rc, output differs"; failures=$((failures + 1)); }
done
[ $failures = 0 ] && echo "piped keys: all taken"
exit $((failures > 0))
