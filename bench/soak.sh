#!/usr/bin/env bash
# soak.sh [BUILD_DIR] [COMMANDS] [SEED]: the full soak of the console driver:
# COMMANDS (10,000 by default) random play/stop/volume commands with pauses of
# 0 to 20 ms against a private demo station and PulseAudio null sink. Checks
# and prints the idle RSS after the first tenth of the commands and at the end
# (growth must stay under 2 MiB), the idle thread and descriptor counts and the
# outcome counts, and that the last play is heard. Takes about 9 minutes for
# 10,000 commands (most plays are overtaken by newer commands and skipped; one
# that is not costs some 0.3 s against Icecast); ctest runs a shorter version
# (reliability_soak).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$ROOT/build}")
COMMANDS=${2:-10000}
SEED=${3:-2026}

[[ -x $BUILD_DIR/kalimora-audio ]] || { echo "soak.sh: build $BUILD_DIR/kalimora-audio first" >&2; exit 1; }

exec env KMR_AUDIO_BIN="$BUILD_DIR/kalimora-audio" PYTHONPATH="$ROOT/tests/support" \
    KMR_SOAK_COMMANDS="$COMMANDS" KMR_SOAK_SEED="$SEED" \
    /usr/bin/python3 "$ROOT/tests/reliability/engine/test_soak.py"
