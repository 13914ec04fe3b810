#!/bin/sh
# run_fuzzer.sh FUZZER SEED_CORPUS WORK_DIR SECONDS [libFuzzer options...]
# Runs one libFuzzer harness for SECONDS over a fresh copy of what it finds
# (WORK_DIR/corpus) and the committed seeds, which it never writes to. A
# crashing input is kept in WORK_DIR/artifacts and fails the run.
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
