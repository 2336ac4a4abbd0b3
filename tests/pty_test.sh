#!/usr/bin/env bash
# The usage screen on a real terminal: a pseudo-terminal that tmux drives.
# Keys must arrive without echo and without Enter, function and cursor keys
# must be read whole and ignored (only a lone ESC ends the screen, and no
# stray byte is left for the shell), "E" and one more key show the whole
# example, and the terminal's settings must be the same after the run as
# before it, also when the run is interrupted at the screen. A screen that
# ends on its keys exits with 2, a usage error's status.
#
# Usage: pty_test.sh TALVIRE_BINARY
# (exit 77, skipped, when tmux is missing or cannot drive a terminal; a
# failure in CI)
set -euo pipefail

. "$(dirname "$0")/needtool.sh"

command -v tmux >/dev/null || notool pty tmux "tmux not installed"
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

scratch=$(mktemp -d)
sock=talvire-pty-$$
tm() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null || true; rm -rf "$scratch"' EXIT
unset TMUX

# tmux must show what a pane prints before it can show the usage screen.
tm new-session -d -s probe -x 100 -y 50 "echo talvire-pty-probe; sleep 60" 2>/dev/null ||
  notool pty tmux "tmux cannot start a session"
for i in $(seq 50); do
  tm capture-pane -p -t probe 2>/dev/null | grep -qx talvire-pty-probe && break
  sleep 0.1
done
tm capture-pane -p -t probe 2>/dev/null | grep -qx talvire-pty-probe ||
  notool pty tmux "tmux does not drive a terminal here: a pane's 'echo' never showed"
tm kill-session -t probe

failures=0
fail() { echo "FAIL [$scenario]: $*"; failures=$((failures + 1)); }

# What runs in the pane: the terminal's settings before and after the run,
# the run's status, then whatever input is still pending half a second later.
cat >"$scratch/pane.sh" <<'EOF'
trap : INT
cd "$1"
stty -g >before
"$2"
echo $? >status
stty -g >after
stty -icanon -echo min 0 time 5
dd bs=256 count=1 of=rest 2>/dev/null
stty "$(cat before)"
: >finished
EOF

screen() { tm capture-pane -p -J -S - -t "$scenario"; }

# Waits, for at most ten seconds, until the pane shows text.
waitfortext() {
  local i
  for i in $(seq 100); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "the screen never showed '$1'"
  screen | sed 's/^/    | /'
  return 1
}

waitforfinish() {
  local i
  for i in $(seq 100); do
    [ -e "$dir/finished" ] && return 0
    sleep 0.1
  done
  fail "the run did not end"
  return 1
}

# Starts a scenario's pane and waits for the usage screen.
start() {
  scenario=$1
  dir=$scratch/$scenario
  mkdir "$dir"
  tm new-session -d -s "$scenario" -x 100 -y 50 "sh '$scratch/pane.sh' '$dir' '$bin'; sleep 60"
  waitfortext "ESC    =exit"
}

# The checks every run must pass once it has ended.
checkend() {
  local want=$1
  [ "$(cat "$dir/status")" = "$want" ] || fail "exit status $(cat "$dir/status"), not $want"
  cmp -s "$dir/before" "$dir/after" ||
    fail "terminal settings changed: '$(cat "$dir/before")' -> '$(cat "$dir/after")'"
  [ ! -s "$dir/rest" ] || fail "bytes left for the shell: $(od -An -c "$dir/rest")"
  tm kill-session -t "$scenario"
}

# Ordinary keys, cursor and function keys in the encodings terminals use
# (ESC [ A, ESC O P, ESC [ 15 ~, the Linux console's ESC [ [ E), then a lone ESC.
if start keys; then
  tm send-keys -t keys -l '@#'
  tm send-keys -t keys Up F1 F5
  tm send-keys -t keys -H 1b 5b 5b 45
  tm send-keys -t keys -l '~'
  tm send-keys -t keys Escape
  if waitforfinish; then
    out=$(screen)
    for echoed in '@' '#' '~' '^['; do
      if grep -qF -- "$echoed" <<<"$out"; then fail "'$echoed' was echoed"; fi
    done
    if grep -qF 'This is an example' <<<"$out"; then
      fail "a key other than E showed the example"
    fi
    checkend 2
  fi
fi

# "E" shows the first part and waits for one key; the key shows the rest.
if start example; then
  tm send-keys -t example Down
  tm send-keys -t example -l 'E'
  if waitfortext ";--------------end-of-win2.ini-----------------"; then
    if screen | grep -qF 'WINFAX2'; then fail "the second part came before a key"; fi
    if [ -e "$dir/status" ]; then fail "the run ended before the second part"; fi
    tm send-keys -t example -l '#'
    if waitforfinish; then
      out=$(screen)
      if ! grep -qF ';--------------end-of-winfax2.ini-----------------' <<<"$out"; then
        fail "the second part was not shown"
      fi
      if grep -qF '#' <<<"$out"; then fail "the key between the parts was echoed"; fi
      checkend 2
    fi
  fi
fi

# An interrupt at the screen ends the run and restores the terminal.
if start interrupt; then
  tm send-keys -t interrupt C-c
  if waitforfinish; then checkend 130; fi
fi

[ "$failures" = 0 ] && echo "pty: all scenarios passed"
exit $((failures > 0))
