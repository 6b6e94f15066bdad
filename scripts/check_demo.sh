#!/usr/bin/env bash
# Runs the main job as scripts/demo.sh runs it (its last step, DEMO_RUN_ONLY,
# on the example words made at build time) against a built tree, with
# -Xcheck:jni, and fails unless it prints the README's demo screen
# (scripts/check_readme_output.py).
# Usage: check_demo.sh ROOT BUILD_DIR JAVA
set -euo pipefail
ROOT="$1" BUILD="$2" JAVA="$3"
exec "$ROOT/scripts/check_readme_output.py" "$ROOT" "$BUILD" "$JAVA" \
  "RecognizeWav example_recognizer.txt" -- \
  env DEMO_RUN_ONLY=1 BUILD_DIR="$BUILD" JAVA_HOME="$(dirname "$(dirname "$JAVA")")" \
  JAVA_TOOL_OPTIONS=-Xcheck:jni "$ROOT/scripts/demo.sh"
