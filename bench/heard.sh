#!/usr/bin/env bash
# heard.sh [BUILD_DIR] [ROUNDS]: how soon a stop, a mute and a volume change
# are heard, the audio engine's console driver against mpv, each playing the
# demo station's tone into a private PulseAudio null sink and then into a
# private PipeWire server. Prints per-case medians of ROUNDS rounds (5 by
# default), the engine/mpv ratio, and the bar: every case heard within 75 ms
# on both servers. Exits 1 when a bar is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$ROOT/build}")
ROUNDS=${2:-5}

[[ -x $BUILD_DIR/kalimora-audio ]] || { echo "heard.sh: build $BUILD_DIR/kalimora-audio first" >&2; exit 1; }
command -v mpv >/dev/null || { echo "heard.sh: mpv is missing (bash scripts/install-deps.sh)" >&2; exit 1; }

exec env PYTHONPATH="$ROOT/tests/support:$ROOT/bench" /usr/bin/python3 "$ROOT/bench/heard/heard_bench.py" \
    "$BUILD_DIR/kalimora-audio" "$ROUNDS"
