#!/usr/bin/env bash
# What a replaced destination keeps: its ACL exactly (mask included), its
# extended attributes, and as root its owner, group, setuid, setgid and
# sticky bits and its capabilities; edited by a user (made here, with groups
# of its own), its group. A default ACL of the directory that the
# destination lacks stays off it, while a new destination takes it as any new
# file does. Names as long as the filesystem takes are replaced. A
# destination whose group, ACL or security attribute cannot be carried over
# is refused and left as it was, and so is a destination that the temporary
# file names.
#
# Needs setfacl/getfacl (acl), setfattr/getfattr (attr), and for the refusals
# root, setpriv, useradd and strace. Without them it is skipped (exit 77),
# except in CI (CI=true), where that fails.
#
# Usage: metadata_test.sh TALVIRE-BINARY
set -u
. "$(dirname "$0")/needtool.sh"
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL [$case]: $*"; failures=$((failures + 1)); }

# The tools work on a known file.
case=tools
: >probe
setfacl -m u:nobody:r probe 2>/dev/null && getfacl -n probe 2>/dev/null | grep -q '^user:[0-9]*:r--$' ||
  notool metadata acl "setfacl/getfacl do not work here"
setfattr -n user.probe -v 1 probe 2>/dev/null && [ "$(getfattr --only-values -n user.probe probe 2>/dev/null)" = 1 ] ||
  notool metadata attr "setfattr/getfattr do not work here"
rm probe
root=0
[ "$(id -u)" = 0 ] && root=1

# Mode, owner, group, ACL and every extended attribute of a file, in one text.
state() {
  stat -c '%a %u %g' "$1"
  getfacl -n "$1" 2>/dev/null | grep -v '^# file:'
  getfattr -d -m - -e hex "$1" 2>/dev/null | grep -v '^# file:'
}

# Edits file (destination = source) as the arguments after it run it.
edit() {
  local file=$1
  shift
  printf '[s]\r\nk=1\r\n' >"$file"
  printf 'tmpfil t.tmp\r\n[s]\r\nk=2\r\nTALVIRE %s %s\r\n' "$file" "$file" >cmd
  chmod 644 cmd
}

edited() {
  [ "$(cat "$1")" = "$(printf '[s]\r\nk=2\r')" ]
}

leftovers() {
  ls -a "${1:-.}" | grep 'talvire-' && fail "left a new file behind"
}

# kept NAME SETUP [RUNNER...]: a file set up by SETUP keeps its state through
# an edit that RUNNER runs.
kept() {
  case=$1
  rm -f t.tmp
  edit f.ini
  eval "$2" || { fail "setup failed"; return; }
  local before
  before=$(state f.ini)
  shift 2
  "$@" "$bin" cmd >out || fail "exit status $?: $(cat out)"
  edited f.ini || fail "not edited"
  [ "$(state f.ini)" = "$before" ] || fail "changed from
$before
to
$(state f.ini)"
  leftovers
  rm -f f.ini
}

kept "ACL with a mask above the group's entry" \
  'chmod 640 f.ini && setfacl -m u:nobody:rw,g::-,m::rw f.ini'
kept "ACL with a named group and no access for others" \
  'chmod 600 f.ini && setfacl -m g:nogroup:r,o::- f.ini'
kept "user attributes" \
  'setfattr -n user.checksum -v 0123abc f.ini && setfattr -n user.empty f.ini'
if [ $root = 1 ]; then
  kept "owner, group, setuid, setgid and sticky as root" \
    'chown nobody:nogroup f.ini && chmod 7750 f.ini'
  kept "capabilities as root" \
    'setfattr -n security.capability -v 0x0100000200040000000000000000000000000000 f.ini'
else
  echo "not root: owner, setuid and capability cases skipped"
  [ "${CI:-}" = true ] && fail "CI runs as root"
fi

# A directory's default ACL: not given to a destination that lacks it, given
# to a new one as to any new file.
case="default ACL of the directory"
mkdir d
setfacl -d -m u:nobody:rw d
edit d/f.ini
setfacl -b d/f.ini
before=$(state d/f.ini)
printf 'TALVIRE d/f.ini d/new.ini\r\n' >>cmd
"$bin" cmd >out || fail "exit status $?: $(cat out)"
edited d/f.ini || fail "not edited"
[ "$(state d/f.ini)" = "$before" ] || fail "the destination took the default ACL:
$(state d/f.ini)"
: >d/probe
[ "$(getfacl -n d/new.ini | grep -v '^# file:')" = "$(getfacl -n d/probe | grep -v '^# file:')" ] ||
  fail "a new destination's ACL differs from a new file's:
$(getfacl -n d/new.ini)"
leftovers d
rm -rf d

# The longest names: the new file's name is cut to fit.
for len in 250 255; do
  case="destination name of $len bytes"
  name=$(printf "%${len}s" | tr ' ' n)
  edit "$name"
  "$bin" cmd >out || fail "exit status $?: $(tail -2 out)"
  edited "$name" || fail "not edited"
  leftovers
  rm -f "$name"
done

# refused NAME SETUP EXPECTED-FATAL-LINE RUNNER...: a file set up by SETUP is
# left as it was, with the message and status 1, when RUNNER runs the edit.
refused() {
  case=$1
  rm -f t.tmp
  edit f.ini
  chmod 666 f.ini
  eval "$2" || { fail "setup failed"; return; }
  local before fatal=$3
  before=$(state f.ini)
  shift 3
  "$@" "$bin" cmd >out
  status=$?
  [ $status = 1 ] || fail "exit status $status"
  printf 'File: f.ini\n    Changing assignment  [s] k=2\nError: Could not keep the owner, mode and attributes of file: f.ini\n%s\n\n' "$fatal" |
    cmp -s - out || fail "output: $(cat out)"
  [ "$(cat f.ini)" = "$(printf '[s]\r\nk=1\r')" ] || fail "text changed"
  [ "$(state f.ini)" = "$before" ] || fail "state changed to
$(state f.ini)"
  leftovers
  rm -f f.ini
}

if [ $root = 1 ] && command -v setpriv >/dev/null; then
  chmod 777 .
  refused "a capability that the user may not set" \
    'setfattr -n security.capability -v 0x0100000200040000000000000000000000000000 f.ini' \
    "Fatal Error 1 Operation not permitted" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups
  chmod 755 .
else
  echo "not root or no setpriv: the refused capability skipped"
  [ "${CI:-}" = true ] && fail "CI runs as root with setpriv"
fi
if command -v strace >/dev/null; then
  refused "an ACL that the filesystem does not take" \
    'setfacl -m u:nobody:rw f.ini' \
    "Fatal Error 95 Operation not supported" \
    strace -o /dev/null -e trace=fsetxattr -e inject=fsetxattr:error=EOPNOTSUPP:when=1
else
  echo "no strace: the refused ACL skipped"
  [ "${CI:-}" = true ] && fail "CI has strace"
fi

# A user edits a file of theirs in a group of theirs that is not their
# primary one: the group stays, and with it who may read the file. Where
# the file is in a group that is not theirs, the new file cannot be given it,
# and the file is left as it was.
if [ $root = 1 ] && command -v useradd >/dev/null && command -v setpriv >/dev/null; then
  user=talvire-u$$ group=talvire-g$$ others=talvire-o$$
  trap 'userdel "$user" 2>/dev/null; groupdel "$group" 2>/dev/null; groupdel "$others" 2>/dev/null
    rm -rf "$scratch"' EXIT
  if groupadd "$group" && groupadd "$others" && useradd -M -N -g users -G "$group" "$user"; then
    chmod 777 .
    asuser="setpriv --reuid=$user --regid=users --init-groups"
    kept "a user's file in a group of theirs that is not their primary one" \
      "chown $user:$group f.ini && chmod 640 f.ini" $asuser
    refused "a user's file in a group that is not theirs" \
      "chown $user:$others f.ini && chmod 640 f.ini" "Fatal Error 1 Operation not permitted" $asuser
    chmod 755 .
  else
    case="made user"
    fail "could not make a user and its groups"
  fi
else
  echo "not root, or no setpriv or useradd: the user's group skipped"
  [ "${CI:-}" = true ] && fail "CI runs as root with setpriv and useradd"
fi

# A temporary file that is the destination, or that the destination links to,
# is refused before anything is written (a write to it made to fail, in case
# one were made): the destination keeps its text, mode and ACL.
if command -v strace >/dev/null; then
  for dest in f.ini link.ini; do
    case="the temporary file as the destination $dest"
    printf '[s]\r\nk=1\r\n' >src.ini
    printf '[s]\r\nold=1\r\n' >f.ini
    chmod 644 f.ini
    setfacl -m u:nobody:rw f.ini
    ln -sf f.ini link.ini
    printf 'tmpfil f.ini\r\n[s]\r\nk=2\r\nTALVIRE src.ini %s\r\n' "$dest" >cmd
    before=$(state f.ini)
    strace -f -o /dev/null -P "$PWD/f.ini" -e trace=write -e inject=write:error=EIO:when=1 "$bin" cmd >out
    status=$?
    [ $status = 1 ] || fail "exit status $status"
    printf 'File: src.ini\nError: TMPFIL f.ini is the same file as %s\n' "$dest" | cmp -s - out ||
      fail "output: $(cat out)"
    [ "$(cat f.ini)" = "$(printf '[s]\r\nold=1\r')" ] || fail "text changed"
    [ "$(state f.ini)" = "$before" ] || fail "state changed to
$(state f.ini)"
    leftovers
    rm -f f.ini link.ini src.ini
  done
else
  echo "no strace: the temporary file as the destination skipped"
  [ "${CI:-}" = true ] && fail "CI has strace"
fi

echo "$failures failures"
[ $failures = 0 ]
