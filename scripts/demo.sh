#!/usr/bin/env bash
# Installs what is missing, builds the optimized build and runs the main job
# on the example shipped in examples/.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/install_deps.sh"
BUILD="${BUILD_DIR:-$ROOT/build-release}"
export CCACHE_BASEDIR="$ROOT"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPEECH_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
"$BUILD/tools/error_codes" "$ROOT/examples/statuses.txt"
