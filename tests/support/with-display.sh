#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb picks a free display number
# itself (-displayfd), so tests started side by side never take each other's,
# as `xvfb-run -a` can when two of them choose the same number at once.
#
#   with-display.sh [-s "SERVER ARGS"] COMMAND [ARGS...]
#
# SERVER ARGS go to Xvfb (default "-screen 0 1280x1024x24"). The server admits
# only clients holding the cookie in this run's XAUTHORITY; it stops when the
# command ends, and the command's exit code is this script's.
set -euo pipefail

server_args="-screen 0 1280x1024x24"
if [ "${1:-}" = "-s" ]; then
  server_args=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: with-display.sh [-s \"SERVER ARGS\"] COMMAND [ARGS...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumacast-display-XXXXXX")
server=
stop() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The display number is known only once the server runs, and the server reads
# its cookies when it starts: the entry names no address and no display
# number, so it matches whichever the server takes.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
: >"$work/auth"
echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" |
  xauth -q -f "$work/auth" nmerge -

mkfifo "$work/display"
# shellcheck disable=SC2086  # the server's arguments are words
Xvfb -displayfd 3 -auth "$work/auth" -nolisten tcp $server_args 3>"$work/display" \
  >"$work/server.log" 2>&1 &
server=$!
number=
read -r number <"$work/display" || true
if [ -z "$number" ]; then
  echo "with-display.sh: Xvfb did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

status=0
DISPLAY=":$number" XAUTHORITY="$work/auth" "$@" || status=$?
exit "$status"
