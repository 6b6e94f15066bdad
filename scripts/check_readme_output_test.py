#!/usr/bin/env python3
"""Tests of check_readme_output.py: what a README block matches, and the
answers of a whole check on a small README of our own."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_readme_output as check  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_readme_output.py")


class CompareTest(unittest.TestCase):
    def test_cases(self):
        # (block, output, tolerances, index of the first unmatched block line or None)
        cases = [
            (["a 1", "b 2"], ["a 1", "b 2"], [], None),
            (["a 1", "b 2"], ["a 1", "b 3"], [], 1),
            (["a 1", "b 2"], ["a 1"], [], 1),
            (["a 1"], ["a 1", "b 2"], [], 1),  # more output than the block shows
            (["a 1", "b 2"], ["b 2", "a 1"], [], 0),
            (["x 0.50"], ["x 0.5"], [], 0),  # no tolerance: the same digits
            (["word a 0.21-0.67 s"], ["word a 0.21 0.67 s"], [], 0),
            (["word a 0.21-0.67 s"], ["word b 0.21-0.67 s"], [], 0),
            # "..." stands for any run of lines, none included.
            (["a", "...", "z"], ["a", "b", "c", "z"], [], None),
            (["a", "...", "z"], ["a", "z"], [], None),
            (["a", "..."], ["a", "b", "c"], [], None),
            (["...", "z"], ["z", "y"], [], 2),
            (["a", "...", "c", "...", "c"], ["a", "c", "b", "c"], [], None),
            (["a", "...", "c", "...", "c"], ["a", "c"], [], 4),
            # The first line "$ command" shows the command.
            (["$ ./run.sh", "...", "done"], ["building", "done"], [], None),
            # Tolerances by the place of a number on its line.
            (["frame 20: at (355, 245)"], ["frame 22: at (369, 247)"], [2, 14, 2], None),
            (["frame 20: at (355, 245)"], ["frame 23: at (355, 245)"], [2, 14, 2], 0),
            (["frame 20: at (355, 245)"], ["frame 20: at (355, 248)"], [2, 14, 2], 0),
            (["frame 20: at (355, 245)"], ["frame 20: at (355, 246)"], [2, 14], 0),
            ([" 0.75 s: 1.989"], [" 0.75 s: 1.991"], [0, 0.002], None),
            ([" 0.75 s: 1.989"], [" 0.76 s: 1.989"], [0, 0.002], 0),
        ]
        for block, output, tolerances, want in cases:
            with self.subTest(block=block, output=output, tolerances=tolerances):
                self.assertEqual(check.compare(block, output, tolerances), want)


README = """\
Run it:

    java -cp build-release/java/samples Hello build-release/x

<!-- output of Hello; numbers within 1 -->

    hello 10
    ...
    done
"""


class WholeCheckTest(unittest.TestCase):
    def run_check(self, readme, *args):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
                f.write(readme)
            return subprocess.run([sys.executable, SCRIPT] + [a.replace("ROOT", root) for a in args],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_output_against_the_block(self):
        # (what the command prints, its exit status, whether the check passes)
        cases = [
            ("hello 11\\nwarm\\ndone\\n", 0, True),
            ("hello 12\\ndone\\n", 0, False),
            ("hello 10\\ndone\\nmore\\n", 0, False),
            ("hello 10\\ndone\\n", 3, False),
        ]
        for printed, status, passes in cases:
            with self.subTest(printed=printed, status=status):
                run = self.run_check(README, "ROOT", "build", "java", "Hello", "--",
                                     "sh", "-c", "printf '%s'; exit %d" % (printed, status))
                self.assertEqual(run.returncode == 0, passes, run.stdout)

    def test_the_readme_command_line_runs_against_the_build(self):
        # "java" becomes the given JVM with -Xcheck:jni, build-release/ the build.
        run = self.run_check(README.replace("hello 10\n    ...\n", "hello 10\n"),
                             "ROOT", "/b", "echo hello 10; echo done; true", "Hello")
        self.assertEqual(run.returncode, 0, run.stdout)

    def test_a_tool_command_line_runs_from_the_build(self):
        # A line starting with build-release/ runs as it stands, the build's
        # path in place of build-release/.
        with tempfile.TemporaryDirectory() as build:
            tool = os.path.join(build, "tools", "say")
            os.makedirs(os.path.dirname(tool))
            with open(tool, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\necho \"said $1\"\n")
            os.chmod(tool, 0o755)
            readme = "    build-release/tools/say hi\n\n<!-- output of say -->\n\n    said hi\n"
            run = self.run_check(readme, "ROOT", build, "java", "say")
            self.assertEqual(run.returncode, 0, run.stdout)
            run = self.run_check(readme.replace("said hi", "said ho"), "ROOT", build, "java", "say")
            self.assertNotEqual(run.returncode, 0, run.stdout)

    def test_markers_against_the_tests(self):
        no_marker = README.replace("<!-- output of Hello; numbers within 1 -->", "")
        # (README, keys the tests check, whether the check passes)
        cases = [
            (README, ["Hello"], True),
            (README, ["Hello", "Bye"], False),  # a test without a marker
            (README, [], False),  # a marker without a test
            (no_marker, [], False),  # a sample command line without a block
            (README + "\n<!-- output of Hello -->\n\n    x\n", ["Hello"], False),
        ]
        for readme, keys, passes in cases:
            with self.subTest(keys=keys, readme=readme):
                run = self.run_check(readme, "--markers", "ROOT", *keys)
                self.assertEqual(run.returncode == 0, passes, run.stdout)


if __name__ == "__main__":
    unittest.main()
