#!/bin/sh
# Checks a JNI deliverable: it exports only what cmake/jni_exports.map lets
# out (the JNI entry points and OpenFst's registry statics; the phone
# library's map adds Abseil's zone-source factory), and, when a
# second argument is given, that the text appears in the library.
# Usage: check_library.sh LIBRARY [TEXT]
set -eu
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' |
      grep -v -E '^(JNI_OnLoad|JNI_OnUnload|Java_.*|_ZZN3fst15GenericRegister.*|_ZGVZN3fst15GenericRegister.*)$' |
      grep -v -E '^_ZN4absl[0-9a-z_]*13time_internal14cctz_extension24zone_info_source_factory' || true)
if [ -n "$bad" ]; then
  echo "exported beyond the JNI map:"
  echo "$bad"
  exit 1
fi
if [ $# -ge 2 ]; then
  if ! strings "$lib" | grep -q -F "$2"; then
    echo "\"$2\" not found in $lib"
    exit 1
  fi
fi
echo "ok: $lib"
