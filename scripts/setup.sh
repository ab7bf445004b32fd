#!/usr/bin/env bash
# Installs every Debian package the build, the client and the tests need.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config g++ clang clang-format lld
  libclang-rt-14-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libbrotli-dev libsodium-dev
  libicu-dev
  libarchive-dev
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 at-spi2-core python3 openssl ca-certificates curl
  minisign chromium
  xdotool tesseract-ocr x11-utils gsettings-desktop-schemas dbus-daemon
  desktop-file-utils
  # icons
  librsvg2-bin icnsutils icoutils imagemagick
)

# The machine image may bring its own Node.js (with npm); Debian's is the fallback.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page tests need Node.js 20 or later (package.json). Debian 12 ships 18:
# then Node.js 22 comes from npm (the `node` package, which fetches the
# official binary from the npm registry) into /usr/local, ahead of /usr/bin on
# PATH.
node_major() {
  node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0
}
if [ "$(node_major)" -lt 20 ]; then
  "${sudo_cmd[@]}" env npm_config_allow_scripts=node npm install --global --prefix /usr/local node@22
  hash -r
  if [ "$(node_major)" -lt 20 ]; then
    echo "setup.sh: the page tests need Node.js 20 or later, but 'node' is" \
      "$(node --version 2>/dev/null || echo missing) at $(command -v node || echo '(none)')." \
      "Install Node.js 20 or 22 (e.g. 'npm install --global --prefix /usr/local node@22')" \
      "and put its bin directory first on PATH." >&2
    exit 1
  fi
fi
