#!/usr/bin/env bash
# listen.sh [BUILD_DIR] [MINUTES] [EVERY]: the real program, page included,
# plays the demo station's music programme on a private desktop into a private
# PulseAudio null sink for MINUTES (60 by default) while the station's feed
# changes track every 20 s; the sink is recorded throughout. Prints every
# EVERY minutes (10 by default) the PSS, threads and descriptors of each of
# the program's processes (its own, WebKit's web and network processes), and
# at the end the gaps heard (silences of 50 ms or more: the programme has
# none) and the sound server's underruns; for each silence, the stream's
# network lead before it and what the output saw around it (the server
# running dry on it, samples given again), from the output's trace. The
# sound server runs as desktops run it (see kmrtest.pulse). Bars: no gap; no
# underrun; PSS of all the processes growing by less than 5 MiB an hour from
# the first reading (at EVERY minutes) to the end, a shorter run allowed the
# same growth per minute; threads and descriptors no more at the end than at that reading.
# Exits 1 when a bar is missed. Needs 127.0.0.1:8020 and 9001 free.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$ROOT/build}")
MINUTES=${2:-60}
EVERY=${3:-10}

[[ -x $BUILD_DIR/kalimora-player ]] || { echo "listen.sh: build $BUILD_DIR/kalimora-player first" >&2; exit 1; }

exec env PYTHONPATH="$ROOT/tests/support:$ROOT/bench/app" \
    /usr/bin/python3 "$ROOT/bench/listen/listen_bench.py" "$BUILD_DIR/kalimora-player" "$MINUTES" "$EVERY"
