#!/usr/bin/env bash
# Starts the fake organisation and the client against it, in a throw-away profile, so the
# client can be tried without an organisation of one's own:
#   sudo scripts/demo.sh            (needs root for the fake organisation's namespaces)
# The sign-in form fills and submits itself; close the window to end the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${LUMACAST_DEMO_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (sudo scripts/demo.sh): the fake organisation needs its own namespaces" >&2
    exit 1
  fi
  bash scripts/setup.sh
  . scripts/generator.sh
  build=build/release
  cmake -S . -B "$build" -G "$(generator "$build")" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMACAST_TESTS=OFF -DLUMACAST_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
  # The client runs on this desktop's display; the fake organisation's network namespace
  # keeps every request on its loopback.
  LUMACAST_DEMO_INSIDE=1 LUMACAST_DEMO_BINARY="$root/$build/lumacast" \
    exec bash tests/e2e/with-fake-org.sh bash "$root/scripts/demo.sh"
fi

python3 - <<'PY'
import sys
sys.path.insert(0, "tests/e2e")
import fakeorg
fakeorg.Control().config(auto_sign_in=True)
PY

profile=$(mktemp -d /tmp/lumacast-demo.XXXXXX)
trap 'rm -rf "$profile"' EXIT
echo "demo: organisation $LUMACAST_E2E_HOST, profile in $profile"
# sudo leaves the desktop's session bus behind: the client gets one of its own, which ends
# with it, rather than a bus its libraries would start for the rest of the X session.
HOME=$profile XDG_CONFIG_HOME=$profile/.config XDG_DATA_HOME=$profile/.local/share \
  XDG_CACHE_HOME=$profile/.cache LUMACAST_ACCESS_FILE=$LUMACAST_E2E_ACCESS_FILE \
  dbus-run-session -- "$LUMACAST_DEMO_BINARY"
