#!/usr/bin/env bash
# Starts a client on the current X display and prints what the desktop sees of
# its main window: WM_CLASS and the sizes of the icons it offers.
#   window_identity.sh CLIENT HOME
# HOME is the client's home (its settings and web data go there). Fails when
# no main window shows within 20 seconds.
set -u
client=$1
home=$2
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
unset LUMACAST_ACCESS_FILE
"$client" >"$home/client.log" 2>&1 &
pid=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^Lumacast$' 2>/dev/null | head -n1)
  [ -n "$window" ] && break
  sleep 0.2
done
if [ -n "$window" ]; then
  xprop -id "$window" WM_CLASS
  xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ -n "$window" ] || { echo "no main window; the client said:"; cat "$home/client.log"; exit 1; }
