#!/usr/bin/env bash
# Renders the station logo src/logo.png (2000 x 2000, 8-bit RGBA, transparent
# background) from its vector source src/art/logo.svg. Needs rsvg-convert
# (librsvg2-bin). The PNG is committed; run this after editing the SVG.
set -euo pipefail
cd "$(dirname "$0")/.."
rsvg-convert --width 2000 --height 2000 --format png \
  --output src/logo.png src/art/logo.svg
