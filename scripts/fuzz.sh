#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer), then runs TARGET, or every
# target one after another, for SECONDS each (default 60) from the seeds its
# seed writer makes (fuzz/targets.cmake lists the targets).
#
#   scripts/fuzz.sh [SECONDS] [TARGET]
#
# A unit that runs longer than 10 seconds fails the run like a crash. The
# status is that of the first failing target; the others still run.
#
# FUZZ_BUILD_DIR: build directory (default build-fuzz); FUZZ_CXX, FUZZ_CC: the
# clang compilers (default clang++, clang); FUZZ_NO_BUILD=1 skips the build
# (CTest sets it: the main build has built the targets). New inputs are kept
# in $FUZZ_BUILD_DIR/corpus/TARGET between runs; a failing input is saved in
# $FUZZ_BUILD_DIR/artifacts/TARGET. FUZZ_SHOW_LOGS=1 keeps the engine's log
# lines on standard error (they are dropped by default, since nearly every
# input is a corrupt file that logs). Further libFuzzer flags may follow in
# FUZZ_FLAGS (for example "-jobs=2" or "-runs=1000").
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-60}"
ONLY="${2:-}"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"

if [ "${FUZZ_NO_BUILD:-0}" != "1" ]; then
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    LAUNCHER=()
    if command -v ccache >/dev/null 2>&1; then
      LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja \
      -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" -DCMAKE_C_COMPILER="${FUZZ_CC:-clang}" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}"
  fi
  cmake --build "$BUILD" ${FUZZ_JOBS:+-j "$FUZZ_JOBS"}
fi

mapfile -t TARGETS < "$BUILD/targets.txt"
if [ -n "$ONLY" ]; then
  if ! printf '%s\n' "${TARGETS[@]}" | grep -qx -- "$ONLY"; then
    echo "unknown fuzz target '$ONLY'; the targets: ${TARGETS[*]}" >&2
    exit 2
  fi
  TARGETS=("$ONLY")
fi

MASK=2
[ "${FUZZ_SHOW_LOGS:-0}" = "1" ] && MASK=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
STATUS=0
for target in "${TARGETS[@]}"; do
  [ -n "$target" ] || continue
  SEEDS="$BUILD/seeds/$target"
  CORPUS="$BUILD/corpus/$target"
  ARTIFACTS="$BUILD/artifacts/$target"
  rm -rf "$SEEDS"
  mkdir -p "$SEEDS" "$CORPUS" "$ARTIFACTS"
  if [ -x "$BUILD/${target}_seeds" ]; then "$BUILD/${target}_seeds" "$SEEDS"; fi
  echo "=== fuzz $target for $SECONDS_TO_RUN s"
  # shellcheck disable=SC2086
  "$BUILD/$target" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2560 \
    -close_fd_mask="$MASK" -print_final_stats=1 -artifact_prefix="$ARTIFACTS/" \
    ${FUZZ_FLAGS:-} "$CORPUS" "$SEEDS" || {
    status=$?
    [ "$STATUS" -ne 0 ] || STATUS=$status
    echo "=== fuzz $target failed" >&2
  }
done
exit $STATUS
