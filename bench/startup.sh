#!/usr/bin/env bash
# startup.sh [PROGRAM|BUILD_DIR] [STARTS]: where the player's start-up goes,
# from its exec to the page's first paint on a private Xvfb desktop with a
# private PulseAudio null sink: the medians over STARTS starts (default 10)
# of the moments its web and network processes appear, its start line is
# written and its page first shows. Measures only; bench/app.sh holds the bar.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=$(realpath "${1:-$ROOT/build}")
STARTS=${2:-10}
PROGRAM=$TARGET
[[ -d $TARGET ]] && PROGRAM=$TARGET/kalimora-player

[[ -x $PROGRAM ]] || { echo "startup.sh: build $PROGRAM first" >&2; exit 1; }

exec env PYTHONPATH="$ROOT/tests/support" /usr/bin/python3 "$ROOT/bench/app/startup_bench.py" "$PROGRAM" "$STARTS"
