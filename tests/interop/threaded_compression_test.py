"""strunk's compressors on several threads: gzip, pigz and xz read what
they write, it holds the same archive as the one stream without threads, and the bytes do
not depend on the number of threads.

Run as `python3 threaded_compression_test.py PATH_TO_KOFREL_DUMP`; strunk
is taken from the build directory above the tool's.
"""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None


def strunk(*args):
    r = subprocess.run([STRUNK, *args], cwd=WORK, capture_output=True, env=common.tool_env(),
                       timeout=300)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("strunk %s -> %d: %s" % (" ".join(args), r.returncode,
                                                      r.stderr.decode(errors="replace")))


def read(path):
    with open(os.path.join(WORK, path), "rb") as f:
        return f.read()


class Threads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(2026)
        os.makedirs(os.path.join(WORK, "tree/sub"))
        words = [b"alpha ", b"beta ", b"gamma ", b"delta\n"]
        for i in range(30):
            size = rng.choice([0, 10, 5000, 140000, 300000])
            data = b"".join(rng.choice(words) for _ in range(size // 6))
            data += bytes(rng.getrandbits(8) for _ in range(size % 997))
            with open(os.path.join(WORK, "tree/sub" if i % 3 else "tree", "f%02d" % i), "wb") as f:
                f.write(data)
        for dirpath, dirnames, filenames in os.walk(os.path.join(WORK, "tree")):
            for name in dirnames + filenames + ["."]:
                os.utime(os.path.join(dirpath, name), (1700000000, 1700000000))
        strunk("-czf", "one.tgz", "tree")
        strunk("--options", "xz:compression-level=0", "-cJf", "one.txz", "tree")
        cls.tar = {"gzip": common.run(["gzip", "-dc", os.path.join(WORK, "one.tgz")]),
                   "xz": common.run(["xz", "-dc", os.path.join(WORK, "one.txz")])}

    def test_gzip(self):
        outputs = set()
        for threads in ("1", "3", "0"):
            name = "t%s.tgz" % threads
            strunk("--options", "gzip:threads=%s,gzip:!timestamp" % threads, "-czf", name, "tree")
            for tool in (["gzip", "-dc"], ["pigz", "-dc"]):
                self.assertEqual(common.run(tool + [os.path.join(WORK, name)]), self.tar["gzip"])
            outputs.add(read(name))
        self.assertEqual(len(outputs), 1, "the output depends on the number of threads")

    def test_xz(self):
        """Level 0's blocks are 768 KiB: the archive makes several."""
        outputs = set()
        for threads in ("1", "4", "0"):
            name = "t%s.txz" % threads
            strunk("--options", "xz:compression-level=0,xz:threads=%s" % threads, "-cJf", name,
                   "tree")
            self.assertEqual(common.run(["xz", "-dc", os.path.join(WORK, name)]), self.tar["xz"])
            outputs.add(read(name))
        self.assertEqual(len(outputs), 1, "the output depends on the number of threads")


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    common.require_programs("gzip", "pigz", "xz")
    with common.work_directory("kofrel_threads_") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
