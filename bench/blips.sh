#!/usr/bin/env bash
# blips.sh [BUILD_DIR] [CUTS_EACH]: the real program plays the demo station's
# stepped-tone programme on a private desktop and PulseAudio null sink
# through a relay on the page's station port that breaks the connection:
# cuts (a reset or a clean close, in turn) refusing new ones for 0.2, 1, 2
# and 5 s; stalls (the connection stays open and silent, new ones refused)
# of 0.5, 1 and 2 s; and a reset whose reconnects hang (accepted, never
# answered) for 1.5 s; CUTS_EACH (5) times each. Then mpv, started afresh
# for each break, plays the same breaks. Prints, per break, the longest gap
# heard (0 when none) and the repeats and skips the recording shows, and per
# break and player their worst. Bars, for the program: no gap, repeat or
# skip for any break of up to 2 s, stalls and the hang included; after the
# longer cuts the sound back, as the page's reconnect brings it; exits 1
# when one is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$ROOT/build}")
CUTS_EACH=${2:-5}

[[ -x $BUILD_DIR/kalimora-player ]] || { echo "blips.sh: build $BUILD_DIR/kalimora-player first" >&2; exit 1; }

exec env KMR_E2E_PROGRAM="$BUILD_DIR/kalimora-player" \
    PYTHONPATH="$ROOT/tests/support" \
    /usr/bin/python3 "$ROOT/bench/outage/blips_bench.py" "$ROOT/tests/e2e/automation-launcher.sh" "$CUTS_EACH"
