#!/usr/bin/env python3
"""Checks a README transcript: runs the command whose output a README block
shows and compares what it prints on standard output with the block, line
for line.

A checked block is an indented (or fenced) code block right after a marker,
an HTML comment that does not show when the README is rendered:

    <!-- output of RecognizePhone dual_recognizer.txt -->

        streaming 70400 bytes of 16-bit PCM at 16000 Hz
        ...
        recognized: hello world

The words after "output of" are the keys. They pick the command: the one
README line that starts with "java " or "build-release/" and contains
every key. It runs from the clone's root as written, with "build-release/"
replaced by BUILD_DIR and "java" by JAVA -Xcheck:jni; a COMMAND given after
"--" runs in its place (the demo's block is compared with what
scripts/demo.sh prints).

In the block, a line "..." stands for any number of lines (none too), and
a first line starting with "$ " shows the command and is not compared.
Where a printed number may vary from run to run, the marker says by how
much, and the README says the same in words beside the block:

    <!-- output of TrackCamera; numbers within 2 14 2 -->

lets the first number of each line differ from the README's by 2, the
second by 14 and the third by 2; a number without a tolerance, or with 0,
must have the README's digits. Standard error (the libraries' log) passes
through and is not compared. The command must exit with 0.

A new sample: its README command line, the marker and its block in the
README, and a readme_sample(NAME "KEYS") line in java/CMakeLists.txt.

Usage: check_readme_output.py ROOT BUILD_DIR JAVA "KEY..." [-- COMMAND...]
       check_readme_output.py --markers ROOT "KEY..."...
The second form checks that the README's markers are exactly those given
(the ones the test build checks) and that every sample command line, a
"java " line whose class path names build-release/java/samples, has one.
"""

import difflib
import re
import subprocess
import sys

MARKER = re.compile(r"^\s*<!--\s*output of\s+(.*?)\s*-->\s*$")
NUMBER = re.compile(r"\d+(?:\.\d+)?")
SAMPLES_CLASS_PATH = "build-release/java/samples"


def fail(message):
    print("check_readme_output: " + message)
    sys.exit(1)


def parse_marker(text):
    """Splits a marker's text into its keys and the tolerances of numbers."""
    keys, _, options = text.partition(";")
    tolerances = []
    options = options.strip()
    if options:
        m = re.fullmatch(r"numbers within((?:\s+\d+(?:\.\d+)?)+)", options)
        if not m:
            fail('marker "%s": expected "; numbers within T..." after the keys' % text)
        tolerances = [float(t) for t in m.group(1).split()]
    return " ".join(keys.split()), tolerances


def markers(readme):
    """(line number, keys, tolerances) of every marker, in order."""
    found = []
    for n, line in enumerate(readme, 1):
        m = MARKER.match(line)
        if m:
            keys, tolerances = parse_marker(m.group(1))
            found.append((n, keys, tolerances))
    return found


def block_after(readme, n):
    """The code block after line n (1-based): its first line's number and lines."""
    i = n
    while i < len(readme) and not readme[i].strip():
        i += 1
    if i < len(readme) and readme[i].lstrip().startswith("```"):
        fence = readme[i].strip()[:3]
        start = i + 1
        end = start
        while end < len(readme) and not readme[end].strip().startswith(fence):
            end += 1
        return start + 1, readme[start:end]
    start = i
    lines = []
    while i < len(readme) and (readme[i].startswith("    ") or not readme[i].strip()):
        lines.append(readme[i][4:])
        i += 1
    while lines and not lines[-1].strip():
        lines.pop()
    if not lines:
        fail("README.md:%d: no code block after the marker" % n)
    return start + 1, lines


def command_lines(readme, keys):
    found = []
    for line in readme:
        line = line.strip()
        if line.startswith(("java ", "build-release/")) and all(k in line for k in keys.split()):
            found.append(line)
    return found


def numbers_match(expected, actual, tolerances):
    """Whether two lines agree: the same text between their numbers, and each
    number equal, or within its tolerance."""
    expected_numbers = NUMBER.findall(expected)
    actual_numbers = NUMBER.findall(actual)
    if NUMBER.split(expected) != NUMBER.split(actual):
        return False
    for i, (e, a) in enumerate(zip(expected_numbers, actual_numbers)):
        tolerance = tolerances[i] if i < len(tolerances) else 0
        if tolerance == 0:
            if e != a:
                return False
        elif abs(float(e) - float(a)) > tolerance + 1e-9:
            return False
    return True


def compare(expected, actual, tolerances):
    """Matches the block's lines against the output, "..." matching any run of
    lines. Answers None on a match, else the index of the first block line
    that cannot be matched (the block's length when the output goes on)."""
    expected = [line.rstrip() for line in expected]
    first = 1 if expected and expected[0].startswith("$ ") else 0
    # The output positions at which the next block line may start.
    reach = {0}
    for i in range(first, len(expected)):
        if expected[i].strip() == "...":
            reach = set(range(min(reach), len(actual) + 1))
        else:
            reach = {j + 1 for j in reach
                     if j < len(actual) and numbers_match(expected[i], actual[j], tolerances)}
        if not reach:
            return i
    return None if len(actual) in reach else len(expected)


def check_markers(root, wanted):
    with open(root + "/README.md", encoding="utf-8") as f:
        readme = f.read().splitlines()
    found = markers(readme)
    ok = True
    counts = {}
    for n, keys, _ in found:
        counts.setdefault(keys, []).append(n)
    for keys, lines in counts.items():
        if len(lines) > 1:
            print("README.md:%s: marker \"%s\" more than once" % (",".join(map(str, lines)), keys))
            ok = False
        if keys not in wanted:
            print("README.md:%d: marker \"%s\" has no test (readme_sample in java/CMakeLists.txt)"
                  % (lines[0], keys))
            ok = False
    for keys in wanted:
        if keys not in counts:
            print("the test \"%s\" has no marker in README.md" % keys)
            ok = False
    claimed = set()
    for keys in counts:
        claimed.update(command_lines(readme, keys))
    for n, line in enumerate(readme, 1):
        line = line.strip()
        if line.startswith("java ") and SAMPLES_CLASS_PATH in line and line not in claimed:
            print("README.md:%d: a sample command line whose output no marker shows: %s" % (n, line))
            ok = False
    if not ok:
        sys.exit(1)
    print("check_readme_output: %d markers, every sample command line has one" % len(found))


def main(argv):
    if len(argv) >= 2 and argv[0] == "--markers":
        check_markers(argv[1], [" ".join(k.split()) for k in argv[2:]])
        return
    if len(argv) < 4:
        fail('usage: check_readme_output.py ROOT BUILD_DIR JAVA "KEY..." [-- COMMAND...]')
    root, build, java, keys = argv[:4]
    keys = " ".join(keys.split())
    command = argv[5:] if len(argv) > 4 and argv[4] == "--" else None
    if len(argv) > 4 and command is None:
        fail("expected -- before the command, got %s" % argv[4])

    with open(root + "/README.md", encoding="utf-8") as f:
        readme = f.read().splitlines()
    found = [(n, t) for n, k, t in markers(readme) if k == keys]
    if len(found) != 1:
        fail('README.md has %d markers "<!-- output of %s -->"' % (len(found), keys))
    marker_line, tolerances = found[0]
    block_line, expected = block_after(readme, marker_line)

    if command is None:
        lines = command_lines(readme, keys)
        if len(lines) != 1:
            fail('README.md has %d command lines starting with "java " or "build-release/" '
                 'and containing: %s\n%s'
                 % (len(lines), keys, "\n".join("  " + line for line in lines)))
        print("README: " + lines[0])
        line = lines[0].replace("build-release/", build.rstrip("/") + "/")
        if line.startswith("java "):
            line = java + " -Xcheck:jni " + line[len("java "):]
        command = ["bash", "-c", line]
    sys.stdout.flush()
    run = subprocess.run(command, cwd=root, stdout=subprocess.PIPE, text=True)
    actual = [line.rstrip() for line in run.stdout.splitlines()]
    print("standard output:")
    print("\n".join("  " + line for line in actual))
    if run.returncode != 0:
        fail("the command exited with %d" % run.returncode)

    missed = compare(expected, actual, tolerances)
    if missed is None:
        print("check_readme_output: the output matches README.md:%d-%d"
              % (block_line, block_line + len(expected) - 1))
        return
    where = block_line + min(missed, len(expected) - 1)
    if missed >= len(expected):
        print("README.md:%d: the output goes on after the block's last line" % where)
    else:
        within = " ".join("%g" % t for t in tolerances) or "0"
        print("README.md:%d: no output line matches \"%s\" (in order; numbers within %s)"
              % (where, expected[missed].rstrip(), within))
    print("README block against the output:")
    for line in difflib.unified_diff([e.rstrip() for e in expected], actual,
                                     "README.md", "output", lineterm="", n=2):
        print("  " + line)
    sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
