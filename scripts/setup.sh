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

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
