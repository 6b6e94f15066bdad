#!/usr/bin/env bash
# Runs the main job (java/demo/RecognizeWav on the shipped example) against a
# built library and fails unless its output holds the expected lines, in
# order. Usage: check_demo.sh JAVA CLASSES_DIR LIBRARY
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JAVA="$1" CLASSES="$2" LIB="$3"
# What the example must print, in this order (extended regular expressions).
EXPECTED=(
  '^event endpointer: START_OF_SPEECH at [0-9]+ us, detected at [0-9]+ us$'
  '^event endpointer: END_OF_SPEECH at [0-9]+ us, detected at [0-9]+ us$'
  '^event endpointer: END_OF_AUDIO at [0-9]+ us$'
  '^result: status 0 \(SUCCESS\)'
)
out="$("$JAVA" -Xcheck:jni -cp "$CLASSES" RecognizeWav "$LIB" \
  "$ROOT/examples/pipeline.txt" "$ROOT/examples/tone_burst.wav" 2>&1)" || {
  echo "$out"; echo "check_demo: the demo failed"; exit 1; }
echo "$out"
rest="$out"
for pattern in "${EXPECTED[@]}"; do
  line=$(grep -n -E -m1 -- "$pattern" <<<"$rest" | cut -d: -f1) || true
  if [ -z "$line" ]; then
    echo "check_demo: missing (in order): $pattern"
    exit 1
  fi
  rest="$(tail -n +"$((line + 1))" <<<"$rest")"
done
echo "check_demo: all expected lines present"
