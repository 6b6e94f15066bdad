#!/usr/bin/env bash
# Runs a program (a JVM test of one library) and checks every line its
# process writes to standard error: each must be a native log line,
# "P/native: source:line text" with P one of V D I W E F and the source a
# file name without extension, or "F/native: terminating." after a fatal
# one. At least one line must match WANT, so that the kinds of line the
# program sets out to cause are seen. The program must exit with status 0.
# Usage: check_stderr_form.sh WORK_DIR WANT COMMAND...
set -uo pipefail
WORK="$1" WANT="$2"
shift 2
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
ERR="$WORK/stderr.txt"
"$@" 2>"$ERR"
status=$?
cat "$ERR" >&2
failed=0
if [ "$status" -ne 0 ]; then
  echo "check_stderr_form: the program exited with status $status"
  failed=1
fi
FORM='^([VDIWEF]/native: [A-Za-z0-9_-]+:[0-9]+ |F/native: terminating\.$)'
others=$(grep -Ev "$FORM" "$ERR")
if [ -n "$others" ]; then
  echo "check_stderr_form: lines on standard error not in the native log's form:"
  printf '%s\n' "$others"
  failed=1
fi
if ! grep -Eq "$WANT" "$ERR"; then
  echo "check_stderr_form: no line on standard error matches $WANT"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "check_stderr_form: every line in the native log's form"
exit "$failed"
