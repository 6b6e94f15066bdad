#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test (among them the main job on
# the shipped example, scripts/check_demo.sh), then builds and runs the
# threaded tests under ThreadSanitizer. Prints the wall time of each phase at
# the end.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-test}"
TSAN_BUILD="${TSAN_BUILD_DIR:-$ROOT/build-tsan}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
JOBS="${JOBS:-$(nproc)}"

# Phase timing: "phase NAME command..." runs the command and records its wall
# time; the table is printed when the script ends, also after a failure.
PHASES=()
phase() {
  local name="$1" start end status=0
  shift
  echo "=== $name"
  start=$(date +%s.%N)
  "$@" || status=$?
  end=$(date +%s.%N)
  PHASES+=("$(printf '%-32s %8.1f s' "$name" "$(awk "BEGIN {print $end - $start}")")")
  return $status
}
SCRIPT_START=$(date +%s.%N)
print_phases() {
  local status=$?
  echo
  echo "=== Phase times (wall clock)"
  for p in "${PHASES[@]}"; do echo "$p"; done
  printf '%-32s %8.1f s\n' "total" "$(awk "BEGIN {print $(date +%s.%N) - $SCRIPT_START}")"
  exit $status
}
trap print_phases EXIT

phase "install packages" "$ROOT/scripts/install_deps.sh"

# Test trees are built with clang, which compiles the template-heavy units
# (OpenFst above all) in less than half the time GCC takes, and keep line
# tables only: sanitizer reports still name files and lines, and compiling and
# linking is much cheaper than with full debug information. The test,
# bench, tool and fuzz executables link one shared library per component
# (the deliverables stay linked from objects): whole-object links made each
# executable hundreds of megabytes and the tree close to 30 GB. Both test
# trees are unity builds (SPEECH_UNITY): a component's or test's sources
# compile in batches, which takes about a quarter less time where a target
# has several sources.
TEST_CC="${TEST_CC:-clang}"
TEST_CXX="${TEST_CXX:-clang++}"
phase "configure asan+ubsan" \
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSPEECH_SANITIZE=ON \
    -DSPEECH_SHARED_COMPONENTS=ON -DSPEECH_UNITY=ON \
    -DCMAKE_C_COMPILER="$TEST_CC" -DCMAKE_CXX_COMPILER="$TEST_CXX" \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only
phase "build asan+ubsan" cmake --build "$BUILD" -j "$JOBS"
# OpenCV's solvers reach OpenBLAS, whose worker threads spin on every small
# solve; with the tests run side by side they starve each other, so the
# tests run it on one thread (the code under test picks its own threads).
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
phase "test asan+ubsan" \
  ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300

# The threaded tests again, under ThreadSanitizer. Unoptimized: the tree
# compiles in about two thirds of the time -O1 takes, and its tests run
# only slightly longer.
phase "configure tsan" \
  cmake -S "$ROOT" -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSPEECH_TSAN=ON -DSPEECH_BUILD_BENCH=OFF -DSPEECH_UNITY=ON \
    -DCMAKE_C_COMPILER="$TEST_CC" -DCMAKE_CXX_COMPILER="$TEST_CXX" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG"
phase "build tsan" cmake --build "$TSAN_BUILD" -j "$JOBS" --target threads_tests
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}"
phase "test tsan" \
  ctest --test-dir "$TSAN_BUILD" -j "$JOBS" -L threads --output-on-failure --timeout 300
