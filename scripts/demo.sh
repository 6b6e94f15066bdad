#!/usr/bin/env bash
# Installs what is missing, builds the optimized build and runs the main job
# on the example words that the build generates. With DEMO_RUN_ONLY=1 it
# runs the main job alone, on the tree BUILD_DIR already holds (the test
# build checks what it prints).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-release}"
if [ -z "${DEMO_RUN_ONLY:-}" ]; then
  "$ROOT/scripts/install_deps.sh"
  export CCACHE_BASEDIR="$ROOT"
  # clang with lld, the sources of each component compiled in batches
  # (SPEECH_UNITY) and the precompiled common headers: the same levers as the
  # test trees. GCC is about twice as slow on the template-heavy units, and its
  # 150 MB precompiled header, read by every compile, cost a third of the CPU
  # time in system calls and page faults.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPEECH_BUILD_TESTS=OFF \
    -DSPEECH_UNITY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  # Only what the main job runs: the engine library, the example model set,
  # the engine's jar and the samples. `cmake --build "$BUILD"` builds the rest
  # of the tree (benchmarks, the phone and camera libraries, the tools).
  cmake --build "$BUILD" -j "$(nproc)" --target demo
fi
JAVA_HOME="${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}"
# The example words (synthetic sounds, not speech) are made by the build in
# $BUILD/examples/words; the sample runs with the engine's jar, the samples
# and protobuf-java.
"$JAVA_HOME/bin/java" \
  -cp "$BUILD/java/speech_engine_jni.jar:$BUILD/java/samples:/usr/share/java/protobuf.jar" \
  RecognizeWav "$BUILD/libspeech_engine_jni.so" "$BUILD/examples/words/example_recognizer.txt" \
  "$BUILD/examples/words/example_words.wav"
