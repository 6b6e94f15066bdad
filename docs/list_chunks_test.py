#!/usr/bin/env python3
"""Checks docs/list_chunks.py on the example files a build writes, and on
truncated copies of them.

    python3 docs/list_chunks_test.py BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "list_chunks.py")
BUILD = None


def run(*args):
    p = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines(), p.stderr


def example(*parts):
    return os.path.join(BUILD, "examples", *parts)


class ListChunksTest(unittest.TestCase):
    def test_known_kinds_and_forms(self):
        # (file, the kind named first, lines that must appear as regexes)
        cases = [
            (example("words", "example_hmm_list.bin"), "HMM list", [
                r"sizes_: \d+ bytes, 1-D array of \d+ elements of 4 bytes: number of states",
                r"states_: \d+ bytes, 1-D array of \d+ elements of 4 bytes: the acoustic-state",
            ]),
            (example("words", "example_am.bin"), "GMM acoustic model", [
                r"gauss_model_: \d+ bytes, nested container \(Gaussian table\)",
                r"  vecdim_: 4 bytes, int32 \d+: feature dimension",
                r"  feature_type_: \d+ bytes, string '.*': feature type",
                r"  means_: \d+ bytes, 1-D array of \d+ elements of 4 bytes: means",
            ]),
            (example("tagger", "frames.bin"), "FST-set file", [
                r"v_: 4 bytes, int32 2: version",
                r"name_0: \d+ bytes, string '.+': name of image 0",
                r"f_0: \d+ bytes, nested container \(memory-mapped FST\): image 0",
                r"  p_: 8 bytes, int64 0x[0-9a-f]+: property bits",
                r"  c_: \d+ bytes, 1-D array of \d+ (elements of \d+ )?bytes: the elements",
            ]),
        ]
        for path, kind, patterns in cases:
            with self.subTest(path=path):
                code, out, err = run(path)
                self.assertEqual(code, 0, err)
                self.assertEqual(out[0], f"{path}: {kind}")
                for pattern in patterns:
                    self.assertTrue(any(re.fullmatch(pattern + ".*", line) for line in out),
                                    f"no line matches {pattern!r} in\n" + "\n".join(out))

    def test_truncated_file_lists_what_fits_then_names_the_bad_chunk(self):
        path = example("words", "example_hmm_list.bin")
        with open(path, "rb") as f:
            data = f.read()
        code, whole, _ = run(path)
        self.assertEqual(code, 0)
        last = whole[-1].split(":")[0]
        last_at = data.rfind(last.encode() + b"\0")
        with tempfile.TemporaryDirectory() as tmp:
            cut = os.path.join(tmp, "cut.bin")
            with open(cut, "wb") as f:
                f.write(data[:-20])
            code, out, err = run(cut)
            self.assertEqual(code, 1)
            self.assertEqual(out[1:], whole[1:-1])
            self.assertRegex(err, rf"^{re.escape(cut)}: chunk '{last}' at offset {last_at}: its "
                                  r"\d+ bytes of data at offset \d+ run past the end of the file")

            # Cut between two chunks, the chunks the kind needs are counted.
            with open(cut, "wb") as f:
                f.write(data[:last_at])
            code, out, err = run(cut)
            self.assertEqual(code, 1)
            self.assertEqual(out[1:], whole[1:-1])
            self.assertIn(f"missing chunks of its kind (HMM list): {last}", err)

            # Cut inside the first name there is no chunk to list.
            with open(cut, "wb") as f:
                f.write(data[:3])
            code, out, err = run(cut)
            self.assertEqual((code, out), (1, []))
            self.assertIn("not a chunk container", err)

    def test_other_files_are_not_containers(self):
        code, out, err = run(example("words", "example_words.wav"))
        self.assertEqual((code, out), (1, []))
        self.assertIn("not a chunk container", err)

    def test_command_line(self):
        code, out, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertIn("opaque bytes", "\n".join(out))
        for args in ([], ["--bogus"], ["a", "b"]):
            with self.subTest(args=args):
                code, _, err = run(*args)
                self.assertEqual(code, 2)
                self.assertIn("usage:", err)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    BUILD = sys.argv.pop(1)
    unittest.main()
