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
JAVA_HOME="${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}"
"$JAVA_HOME/bin/java" -cp "$BUILD/java/classes:/usr/share/java/protobuf.jar" RecognizeWav \
  "$BUILD/libspeech_engine_jni.so" "$ROOT/examples/pipeline.txt" \
  "$ROOT/examples/tone_burst.wav"
