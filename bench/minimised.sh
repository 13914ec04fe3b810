#!/usr/bin/env bash
# minimised.sh [PROGRAM|BUILD_DIR] [MINUTES]: the player's CPU while minimised
# and stopped, over MINUTES (default 5) on a private Xvfb desktop with a
# private PulseAudio null sink and the demo station on 127.0.0.1:8020/9001
# (which must be free): the whole tree's share of one core, and per thread
# its CPU and wake-ups. Exits non-zero when the share is above the bar, or
# when the player's processes at the end are not those of the start (one
# that crashed would lower the figure).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=$(realpath "${1:-$ROOT/build}")
MINUTES=${2:-5}
PROGRAM=$TARGET
[[ -d $TARGET ]] && PROGRAM=$TARGET/kalimora-player

[[ -x $PROGRAM ]] || { echo "minimised.sh: build $PROGRAM first" >&2; exit 1; }

exec env PYTHONPATH="$ROOT/tests/support" /usr/bin/python3 "$ROOT/bench/app/minimised_bench.py" "$PROGRAM" "$MINUTES"
