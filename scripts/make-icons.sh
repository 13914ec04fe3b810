#!/usr/bin/env bash
# Renders the application icon set from native/icons/icon.svg: the packaging
# PNGs (32x32.png is also the default window icon compiled into the
# configuration), icon.icns and icon.ico (the six sizes of the Windows icon
# group, 32 first). Tools: rsvg-convert (librsvg2-bin), png2icns (icnsutils),
# icotool (icoutils).
set -euo pipefail
cd "$(dirname "$0")/../native/icons"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert -w "$1" -h "$1" icon.svg -o "$2"; }

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png

for size in 16 24 32 48 64 128 256 512; do
  render "$size" "$tmp/$size.png"
done
png2icns icon.icns "$tmp"/{16,32,48,128,256,512}.png >/dev/null
# Every image of the icon group is a 32-bit PNG, in this order.
icotool -c -o icon.ico --raw="$tmp"/32.png --raw="$tmp"/16.png --raw="$tmp"/24.png \
  --raw="$tmp"/48.png --raw="$tmp"/64.png --raw="$tmp"/256.png
