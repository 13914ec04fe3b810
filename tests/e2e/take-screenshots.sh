#!/usr/bin/env bash
# take-screenshots.sh [PROGRAM]: runs the display-mode test of the real
# program under Xvfb and saves its pictures of the full player and the
# compact strip as docs/screenshots/app-full.png and app-compact.png.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PROGRAM=$(realpath "${1:-$ROOT/build/kalimora-player}")
[[ -x $PROGRAM ]] || { echo "take-screenshots.sh: build $PROGRAM first" >&2; exit 1; }
cd "$ROOT/tests/e2e"
exec env KMR_PROGRAM="$PROGRAM" KMR_E2E_SCREENSHOTS="$ROOT/docs/screenshots" \
    PYTHONPATH="$ROOT/tests/support" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m unittest test_display.NowPlaying.test_compact_strip_and_back_to_the_full_player
