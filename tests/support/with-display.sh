#!/usr/bin/env bash
# Runs a command on an X server of its own, on a display number no other test
# can take: `xvfb-run -a` can give two tests started at once the same number,
# and the second then talks to the first one's server.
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
lock=
stop() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  if [ -n "$lock" ]; then
    rm -f "$lock"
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

# A display number is held by its lock file, /tmp/.X<n>-lock, created here
# with O_EXCL before the server starts; every X server honours it, in any
# network namespace (Xvfb's -displayfd, used to learn when the server is ready,
# creates none, and a server in another network namespace cannot see this
# one's sockets). The lock names this script, which lives as long as the
# server. A number whose server cannot start is given back and the next tried.
take_lock() {
  (set -C && printf '%10d\n' $$ >"/tmp/.X$1-lock") 2>/dev/null && lock="/tmp/.X$1-lock"
}
start_server() {
  rm -f "$work/display"
  mkfifo "$work/display"
  # shellcheck disable=SC2086  # the server's arguments are words
  Xvfb ":$1" -displayfd 3 -auth "$work/auth" -nolisten tcp $server_args 3>"$work/display" \
    >"$work/server.log" 2>&1 &
  server=$!
  local ready=
  read -r ready <"$work/display" || true
  [ -n "$ready" ] && return 0
  wait "$server" 2>/dev/null || true
  server=
  return 1
}

number=
for candidate in $(seq 100 1100); do
  take_lock "$candidate" || continue
  if start_server "$candidate"; then
    number=$candidate
    break
  fi
  rm -f "$lock"
  lock=
done
if [ -z "$number" ]; then
  echo "with-display.sh: Xvfb did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

status=0
DISPLAY=":$number" XAUTHORITY="$work/auth" "$@" || status=$?
exit "$status"
