#!/bin/sh
# Runs the bundled example in a scratch copy and shows what it changed.
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${TALVIRE:-$here/../build/talvire}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$here/win.ini" "$here/network.cmd" "$scratch/"
cd "$scratch"
NETSERVER=fileserv "$bin" network.cmd
echo "--- changes to win.ini:"
diff "$here/win.ini" win.ini | tr -d '\r' || true
