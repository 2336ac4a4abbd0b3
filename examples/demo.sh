#!/bin/sh
# Runs the start-up example in a scratch copy: the network setup, then the
# one without, showing what each changed in win.ini and mail.ini.
# TALVIRE names the program (default: the build in build/).
set -e
here=$(cd "$(dirname "$0")" && pwd)
TALVIRE=${TALVIRE:-$here/../build/talvire}
case $TALVIRE in /*) ;; */*) TALVIRE=$PWD/$TALVIRE ;; esac
export TALVIRE
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$here/win.ini" "$here/mail.ini" "$here/network.cmd" "$here/nonet.cmd" \
   "$here/startup.sh" "$scratch/"
for choice in net nonet; do
    echo "=== sh startup.sh $choice"
    cp "$scratch/win.ini" "$scratch/win.before"
    cp "$scratch/mail.ini" "$scratch/mail.before"
    NETSERVER=fileserv sh "$scratch/startup.sh" "$choice"
    for ini in win mail; do
        echo "--- changes to $ini.ini:"
        diff "$scratch/$ini.before" "$scratch/$ini.ini" | tr -d '\r' || true
    done
done
