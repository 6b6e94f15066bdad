#!/bin/sh
# OpenFst is reached only through speech/portable/fst/nlp_fst.h (everything),
# nlp_fst_light.h (weights, arcs, heap, symbol table, mapped file, util) and
# nlp_far.h (archives), which include it logging first and with default
# visibility; base/logging.h includes OpenFst's log header to take its macros
# over.
# Usage: check_openfst_includes.sh SOURCE_DIR
set -eu
cd "$1"
bad=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]fst/' \
        --include='*.h' --include='*.hpp' --include='*.cc' --include='*.cpp' \
        --include='*.inc' --exclude-dir='build*' --exclude-dir='.git' . |
      sed 's|^\./||' |
      grep -vE '^speech/portable/fst/(nlp_fst|nlp_fst_light|nlp_far)\.h:' |
      grep -vE '^base/logging\.h:[0-9]+:#include <fst/log\.h>' || true)
if [ -n "$bad" ]; then
  echo "OpenFst included besides speech/portable/fst/nlp_fst.h, nlp_fst_light.h and nlp_far.h:"
  echo "$bad"
  exit 1
fi
echo "ok: OpenFst is included only through the nlp_fst headers"
