"""Several processes logging to the same files, as every tenant's proxy on a
host does: real writer processes at the rate limit across a lowered size
limit, then every generation read back and every line counted."""
import glob
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402

WRITERS = 4
LINES = 600          # 200 at once, then 100 a second: about 4 s per writer
MAX_FILE_SIZE = 8192
KEEP = 200           # more than the rotations, so no generation is deleted
BUFFER = 1024        # small, so the processes' write-outs interleave often
LINE_RE = re.compile(r"^\d+\t0\t10\t-\t(w\d+) (\d+) some text to give the line a size$")


class SharedFileTest(unittest.TestCase):
    def run_writers(self, root, src):
        procs = [subprocess.Popen([vesktest.bin_path("vesk_log_writer"), root, src, f"w{i}",
                                   str(LINES), str(MAX_FILE_SIZE), str(KEEP), str(BUFFER)],
                                  stderr=subprocess.PIPE)
                 for i in range(WRITERS)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            self.assertEqual((p.returncode, err), (0, b""))

    def test_every_line_lands_once_in_a_gapless_series_of_generations(self):
        root = vesktest.short_tmpdir(self)
        self.run_writers(root, "shared")
        lives = glob.glob(os.path.join(root, "shared", "[0-9][0-9]-[0-9][0-9].log"))
        self.assertTrue(lives)
        seen = {}
        for live in lives:  # one, unless the run crossed midnight UTC
            generations = sorted(int(p.rsplit(".", 1)[1]) for p in glob.glob(live + ".*"))
            # Rotated about once per MAX_FILE_SIZE, numbered 1..n without a gap:
            # none skipped, none renamed over another.
            self.assertEqual(generations, list(range(1, len(generations) + 1)), live)
            files = [f"{live}.{n}" for n in reversed(generations)] + [live]
            for path in files:
                size = os.path.getsize(path)
                if path != live:
                    # Rotated once past the limit, and not appended to after:
                    # by then at most one write-out (a buffer and a line) of
                    # each process could land past the limit.
                    self.assertGreaterEqual(size, MAX_FILE_SIZE, path)
                    self.assertLess(size, MAX_FILE_SIZE + WRITERS * (BUFFER + 100), path)
                with open(path) as f:
                    for line in f.read().splitlines():
                        m = LINE_RE.match(line)
                        self.assertIsNotNone(m, line)
                        writer, seq = m.group(1), int(m.group(2))
                        # Oldest generation first, each writer's lines in order.
                        seen.setdefault(writer, []).append(seq)
        self.assertEqual(sorted(seen), [f"w{i}" for i in range(WRITERS)])
        for writer, seqs in seen.items():
            self.assertEqual(seqs, list(range(LINES)), writer)
        total = WRITERS * LINES * len("1767312000\t0\t10\t-\tw0 100 some text to give the line "
                                      "a size\n")
        self.assertGreater(len(generations), total // MAX_FILE_SIZE // 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
