#!/usr/bin/env bash
# blips.sh [BUILD_DIR] [CUTS_EACH]: the real program plays the demo station's
# stepped-tone programme on a private desktop and PulseAudio null sink
# through a relay on the page's station port that cuts the connection (a
# reset or a clean close, in turn) and refuses new ones for 0.2, 1, 2 and
# 5 s, CUTS_EACH (5) times each; then mpv plays the same cuts. Prints, per
# cut, the longest gap heard (0 when none) and the repeats and skips the
# recording shows, and per length and player their worst. Bars, for the
# program: no gap, repeat or skip for cuts of up to 2 s; after the longer
# cuts the sound back, as the page's reconnect brings it; exits 1 when one is
# missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$ROOT/build}")
CUTS_EACH=${2:-5}

[[ -x $BUILD_DIR/kalimora-player ]] || { echo "blips.sh: build $BUILD_DIR/kalimora-player first" >&2; exit 1; }

exec env KMR_E2E_PROGRAM="$BUILD_DIR/kalimora-player" \
    PYTHONPATH="$ROOT/tests/support" \
    /usr/bin/python3 "$ROOT/bench/outage/blips_bench.py" "$ROOT/tests/e2e/automation-launcher.sh" "$CUTS_EACH"
