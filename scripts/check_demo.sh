#!/usr/bin/env bash
# Runs the main job (java/demo/RecognizeWav on the example words, made at
# build time) against a built library and fails unless its output holds the
# expected lines, in order.
# Usage: check_demo.sh JAVA CLASSPATH LIBRARY EXAMPLE_DIR
set -euo pipefail
JAVA="$1" CLASSPATH="$2" LIB="$3" EXAMPLE="$4"
WORDS=(bako lesa dimu runo bako)
# What the example must print, in this order (extended regular expressions):
# the final event, the status, the recognized words and each word's times.
EXPECTED=(
  "^event recognition: RECOGNITION_COMPLETED STATUS_SUCCESS, result \"${WORDS[*]}\"\$"
  '^result: status 0 \(SUCCESS\)'
  "^recognized: ${WORDS[*]}\$"
)
for w in "${WORDS[@]}"; do
  EXPECTED+=("^  word $w [0-9]+\\.[0-9]{2}-[0-9]+\\.[0-9]{2} s\$")
done
exec "$(dirname "$0")/../java/demo/check_sample.sh" "${EXPECTED[@]}" -- \
  "$JAVA" -Xcheck:jni -cp "$CLASSPATH" RecognizeWav "$LIB" \
  "$EXAMPLE/example_recognizer.txt" "$EXAMPLE/example_words.wav"
