#!/bin/sh
# build_fuzzers.sh CLANGXX BUILD_DIR ROOT CONFIG_DIR AUDIO_SOURCES PAGES_CPP:
# configures and builds the harnesses of clang/ with CLANGXX into BUILD_DIR;
# CONFIG_DIR is the main build's folder of the configuration's generated
# files, AUDIO_SOURCES the engine's source list, separated by commas. Run by ctest
# before the fuzzers (a failure to compile them fails those tests, not the
# main build).
set -eu
clangxx=$1 build=$2 root=$3 config=$4 audio=$5 pages=$6
here=$(cd "$(dirname "$0")" && pwd)
cmake -S "$here/clang" -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE= \
    -DKMR_ROOT="$root" -DKMR_CONFIG_DIR="$config" -DKMR_AUDIO_SOURCES="$audio" -DKMR_PAGES_CPP="$pages" >/dev/null
cmake --build "$build" -j2
