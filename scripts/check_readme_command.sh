#!/usr/bin/env bash
# Runs a Java sample exactly as the README's command line gives it, against
# another build tree, and fails unless its output holds the expected lines
# (java/demo/check_sample.sh). The command is the one README line that
# starts with "java " and contains every KEY; "build-release/" in it becomes
# BUILD_DIR, and "java" the given JVM with -Xcheck:jni. It runs from the
# clone's root, as the README says, so a README command that stops working
# fails the test build.
# Usage: check_readme_command.sh ROOT BUILD_DIR JAVA KEY... -- PATTERN...
set -uo pipefail
ROOT="$1" BUILD="$2" JAVA="$3"
shift 3
keys=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do keys+=("$1"); shift; done
shift || { echo "check_readme_command: no patterns"; exit 2; }
[ ${#keys[@]} -gt 0 ] || { echo "check_readme_command: no key"; exit 2; }

lines=()
while IFS= read -r line; do
  line="${line#"${line%%[![:space:]]*}"}"
  [[ "$line" == "java "* ]] || continue
  match=1
  for key in "${keys[@]}"; do [[ "$line" == *"$key"* ]] || match=0; done
  [ $match -eq 1 ] && lines+=("$line")
done < "$ROOT/README.md"
if [ ${#lines[@]} -ne 1 ]; then
  echo "check_readme_command: README.md has ${#lines[@]} command lines starting with" \
       "\"java \" and containing: ${keys[*]}"
  printf '  %s\n' "${lines[@]}"
  exit 1
fi
command="${lines[0]}"
echo "README: $command"
command="${command//build-release\//$BUILD/}"
command="${JAVA} -Xcheck:jni ${command#java }"
cd "$ROOT" || exit 1
exec "$ROOT/java/demo/check_sample.sh" "$@" -- bash -c "$command"
