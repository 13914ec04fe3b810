#!/usr/bin/env bash
# engine.sh [BUILD_DIR] [RUNS] [SECONDS]: benchmarks the audio engine's console
# driver against mpv on the demo station, both playing into a private
# PulseAudio null sink, runs interleaved. Prints per-run figures, medians and
# engine/mpv ratios for time to first sound, CPU time per minute of playback
# (the player's, the sound server's while serving it alone, and both
# together), wake-ups per second (the player's, and the sound server's for
# it) and peak RSS; then time to first sound again
# from a loopback server that, unlike Icecast, answers at once, which shows
# each player's own start-up, and each player's share of it: from the first
# body byte to the first sound. Bars: ratios to mpv for CPU, the sound
# server's wake-ups, memory and first sound; and the engine's own wake-ups while playing (at most 22 a
# second) and first body byte to first sound (at most 25 ms). Exits 1 when
# a bar it prints is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$ROOT/build}")
RUNS=${2:-5}
SECONDS_PLAYED=${3:-25}

[[ -x $BUILD_DIR/kalimora-audio ]] || { echo "engine.sh: build $BUILD_DIR/kalimora-audio first" >&2; exit 1; }
command -v mpv >/dev/null || { echo "engine.sh: mpv is missing (bash scripts/install-deps.sh)" >&2; exit 1; }

exec env PYTHONPATH="$ROOT/tests/support" /usr/bin/python3 "$ROOT/bench/engine_bench.py" \
    "$BUILD_DIR/kalimora-audio" "$RUNS" "$SECONDS_PLAYED"
