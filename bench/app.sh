#!/usr/bin/env bash
# app.sh [PROGRAM|BUILD_DIR] [RUNS] [SECONDS]: benchmarks the whole program
# against Debian's Chromium showing the same page files in app mode, on a
# private Xvfb desktop with a private PulseAudio null sink and the demo station
# on 127.0.0.1:8020/9001 (which must be free), and the program once more with
# the desktop's reduce-animation setting on (GTK's gtk-enable-animations off);
# each run starts with the next of the three. Prints per-run figures, medians
# and ratios for: start-up to the page's first paint on the screen, PSS of
# the whole process tree, CPU while idle and visible, while minimised, and
# while playing (SECONDS each, default 30). Exits non-zero when a bar is
# missed: the program's figures against Chromium's (the minimised CPU is
# barred by bench/minimised.sh, over minutes), and its idle CPU with reduced
# motion against its own without.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=$(realpath "${1:-$ROOT/build}")
RUNS=${2:-3}
SECONDS_MEASURED=${3:-30}
PROGRAM=$TARGET
[[ -d $TARGET ]] && PROGRAM=$TARGET/kalimora-player

[[ -x $PROGRAM ]] || { echo "app.sh: build $PROGRAM first" >&2; exit 1; }
command -v chromium >/dev/null || { echo "app.sh: chromium is missing (bash scripts/install-deps.sh)" >&2; exit 1; }

exec env PYTHONPATH="$ROOT/tests/support" /usr/bin/python3 "$ROOT/bench/app/app_bench.py" "$PROGRAM" "$RUNS" "$SECONDS_MEASURED"
