#!/usr/bin/env bash
# Runs one of the Java samples and fails unless it exits with 0 and its
# output (standard output and error) holds a line matching each pattern, in
# order (extended regular expressions).
# Usage: check_sample.sh PATTERN... -- COMMAND [ARG...]
set -uo pipefail
patterns=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do patterns+=("$1"); shift; done
shift || { echo "check_sample: no command"; exit 2; }
out="$("$@" 2>&1)"
status=$?
echo "$out"
if [ $status -ne 0 ]; then
  echo "check_sample: the sample exited with $status"
  exit 1
fi
rest="$out"
for pattern in "${patterns[@]}"; do
  line=$(grep -n -E -m1 -- "$pattern" <<<"$rest" | cut -d: -f1) || true
  if [ -z "$line" ]; then
    echo "check_sample: missing (in order): $pattern"
    exit 1
  fi
  rest="$(tail -n +"$((line + 1))" <<<"$rest")"
done
echo "check_sample: all expected lines present"
