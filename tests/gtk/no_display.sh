#!/usr/bin/env bash
# The client started where no display can be opened: one line on standard
# error, "Could not start Lumacast: ...", nothing from GTK itself, exit 101.
set -u
binary=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY -u LUMACAST_ACCESS_FILE HOME="$home" \
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home" "$binary" >"$home/out" 2>"$home/err"
rc=$?
fail() {
  echo "no_display: $*" >&2
  echo "--- stderr:" >&2
  cat "$home/err" >&2
  exit 1
}
[ "$rc" -eq 101 ] || fail "exit code $rc, expected 101"
[ ! -s "$home/out" ] || fail "wrote to standard output"
[ "$(wc -l <"$home/err")" -eq 1 ] || fail "expected exactly one line on standard error"
grep -q '^Could not start Lumacast: ' "$home/err" || fail "the message is not the start-up failure"
echo "ok: $(cat "$home/err")"
