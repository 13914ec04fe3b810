#!/usr/bin/env bash
# outage.sh [BUILD_DIR] [SECONDS] [SEED]: the real program plays the demo
# station on a private desktop and PulseAudio null sink for SECONDS (1200 by
# default) while the station is killed and started again at random intervals,
# and the sound server twice. Prints, per outage, the time from the station
# (or sound server) being back to the tone being heard at the sink without
# any press (signed: from the first 200 of the bench's own poll of the mount),
# their median and worst, and the program's threads, descriptors and RSS at
# the start, after the first outage and at the end. Bars: every outage
# recovered, median under 2 s, worst under 6 s, no growth after the first
# outage; exits 1 when one is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$ROOT/build}")
SECONDS_PLAYED=${2:-1200}
SEED=${3:-2026}

[[ -x $BUILD_DIR/kalimora-player ]] || { echo "outage.sh: build $BUILD_DIR/kalimora-player first" >&2; exit 1; }

exec env KMR_E2E_PROGRAM="$BUILD_DIR/kalimora-player" \
    PYTHONPATH="$ROOT/tests/support" \
    /usr/bin/python3 "$ROOT/bench/outage/outage_bench.py" "$ROOT/tests/e2e/automation-launcher.sh" \
    "$SECONDS_PLAYED" "$SEED"
