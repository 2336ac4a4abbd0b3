#!/bin/sh
# Start-up: puts win.ini and mail.ini (in this script's directory) into the
# configuration chosen at boot, with or without network.
#   sh startup.sh [net|nonet]     (no choice: asked, network by default)
cd "$(dirname "$0")" || exit 1
choice=$1
if [ -z "$choice" ]; then
    printf 'Start with network? [Y/n] '
    read -r answer || answer=
    case $answer in [nN]*) choice=nonet ;; *) choice=net ;; esac
fi
case $choice in
    net)   NETSERVER=${NETSERVER:-fileserv} exec "${TALVIRE:-talvire}" network.cmd ;;
    nonet) exec "${TALVIRE:-talvire}" nonet.cmd ;;
    *)     echo "usage: sh startup.sh [net|nonet]" >&2; exit 2 ;;
esac
