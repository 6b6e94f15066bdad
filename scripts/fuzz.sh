#!/usr/bin/env bash
# Builds the chunk-container fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for SECONDS (default 60) from a seed
# corpus of valid containers.
#
#   scripts/fuzz.sh [SECONDS]
#
# FUZZ_BUILD_DIR: build directory (default build-fuzz); FUZZ_CXX: the clang
# C++ compiler (default clang++). New inputs are kept in $FUZZ_BUILD_DIR/corpus
# between runs; a crashing input is saved in $FUZZ_BUILD_DIR as crash-*.
# FUZZ_SHOW_LOGS=1 keeps the engine's log lines on standard error (they are
# dropped by default, since nearly every input is a corrupt file that logs).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-60}"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
CXX_CLANG="${FUZZ_CXX:-clang++}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  LAUNCHER=()
  if command -v ccache >/dev/null 2>&1; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT/speech/portable/mirrordata/fuzz" -B "$BUILD" -G Ninja \
    -DCMAKE_CXX_COMPILER="$CXX_CLANG" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${LAUNCHER[@]}"
fi
cmake --build "$BUILD"

SEEDS="$BUILD/seeds"
CORPUS="$BUILD/corpus"
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$CORPUS"
"$BUILD/write_seed_corpus" "$SEEDS"

MASK=2
[ "${FUZZ_SHOW_LOGS:-0}" = "1" ] && MASK=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$BUILD/data_map_fuzzer" -max_total_time="$SECONDS_TO_RUN" \
  -close_fd_mask="$MASK" -print_final_stats=1 \
  -artifact_prefix="$BUILD/" "$CORPUS" "$SEEDS"
