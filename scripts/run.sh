#!/usr/bin/env bash
# Installs what is missing, builds, lays out the program folder and starts Quillmoor from it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build-run} # its own folder: the test build keeps its tests and benchmarks
PREFIX=${QUILLMOOR_HOME:-$HOME/Quillmoor}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
cd "$PREFIX"
exec ./quillmoor
