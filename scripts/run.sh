#!/usr/bin/env bash
# run.sh BUILD_DIR: the program's main job for `make run`. Starts the demo
# station on its usual ports (stream 8020, feed 9001) in a temporary
# directory, runs the player against it, and stops the station on the way out.
# Until BUILD_DIR holds the player, the engine's console driver plays the
# station at volume 30%.
set -euo pipefail

BUILD_DIR=$(realpath "${1:?usage: $0 BUILD_DIR}")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
STREAM_URL="http://127.0.0.1:${KMR_STREAM_PORT:-8020}/stream"

STATION_DIR=$(mktemp -d /tmp/kmr-station.XXXXXX)
stop_station() {
    "$ROOT/scripts/demo-station.sh" stop "$STATION_DIR" || true
    rm -rf "$STATION_DIR"
}
trap stop_station EXIT
trap 'exit 130' INT TERM

"$ROOT/scripts/demo-station.sh" start "$STATION_DIR"

if [[ -x $BUILD_DIR/kalimora-player ]]; then
    "$BUILD_DIR/kalimora-player"
    exit
fi

echo "Playing $STREAM_URL through $BUILD_DIR/kalimora-audio."
if [[ -t 0 ]]; then
    echo "Type 'volume 0.6', 'stop' or 'play $STREAM_URL 0.3'; Ctrl-D or Ctrl-C ends."
    keep_input() { cat; }
else
    echo "Ctrl-C ends."
    keep_input() { sleep infinity; }
fi
{ echo "play $STREAM_URL 0.3"; keep_input; } | "$BUILD_DIR/kalimora-audio"
