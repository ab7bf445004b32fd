#!/usr/bin/env bash
# Renders the bundle icons from icons/icon.svg. Run after changing the drawing;
# the rendered files are kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in rsvg-convert png2icns icotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done

source=icons/icon.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$source" -o "$2"; }

render 32 icons/32x32.png
render 128 icons/128x128.png
render 256 icons/128x128@2x.png

# png2icns takes only the sizes the format knows.
for size in 16 32 48 128 256 512; do render "$size" "$work/icns-$size.png"; done
png2icns icons/icon.icns "$work"/icns-{16,32,48,128,256,512}.png >/dev/null

# The Windows icon keeps the six sizes of the application's icon group; 256 is stored as PNG.
for size in 16 24 32 48 64 256; do render "$size" "$work/ico-$size.png"; done
icotool --create --output=icons/icon.ico \
  "$work"/ico-{16,24,32,48,64}.png --raw="$work/ico-256.png"
