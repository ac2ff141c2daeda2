"""Where strunk and mirrel leave a seekable standard input when the archive
read from it ends.

Run as `python3 stdin_offset_test.py PATH_TO_KOFREL_DUMP`; the programs are
taken from the build directory above the tool's.  GNU cpio and GNU tar are
the control: the offset each leaves (after the last block or record it
read) must be the offset ours leave, for every block size, so that a
second program on the same input starts at the next archive, as in
`(cpio -idm; zcat | cpio -idm) < initramfs.img`.
"""

import gzip
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
MIRREL = None


def env():
    e = common.tool_env()
    e.update(TZ="UTC", LC_ALL="C.UTF-8")
    e.pop("TAPE", None)
    return e


def offset_after(cmd, path, cwd):
    """Runs cmd with the file as standard input; the offset it leaves there
    (the child shares the open file) and its exit status."""
    with open(path, "rb") as f:
        r = subprocess.run(cmd, stdin=f, cwd=cwd, capture_output=True, env=env(), timeout=120)
        return os.lseek(f.fileno(), 0, os.SEEK_CUR), r.returncode


def both_listings(script, program, path, cwd):
    """Runs the shell script with $P the program and the file as input."""
    with open(path, "rb") as f:
        r = subprocess.run(["sh", "-c", script, "sh", program], stdin=f, cwd=cwd,
                           capture_output=True, env=env(), timeout=120)
    return r.returncode, r.stdout.decode()


class StdinOffset(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("tar", "cpio", "gzip", "sh")
        cls.tmp = tempfile.TemporaryDirectory(prefix="kofrel-offset-")
        cls.dir = cls.tmp.name
        first = os.path.join(cls.dir, "first")
        second = os.path.join(cls.dir, "second")
        os.makedirs(first)
        os.makedirs(second)
        # Sizes that end the archives inside blocks of every size tried.
        for name, size in (("one", 5), ("two", 3000), ("three", 777)):
            with open(os.path.join(first, name), "wb") as f:
                f.write(os.urandom(size))
        with open(os.path.join(second, "later"), "wb") as f:
            f.write(b"after the first archive\n")
        cls.first_names = ["one", "three", "two"]

        def cpio_out(directory, fmt):
            names = "".join(n + "\n" for n in sorted(os.listdir(directory))).encode()
            return common.run(["cpio", "-o", "-H", fmt], cwd=directory, input=names)

        # An uncompressed archive, then a compressed one: an initramfs image.
        cls.image = os.path.join(cls.dir, "image")
        with open(cls.image, "wb") as f:
            f.write(cpio_out(first, "newc"))
            f.write(gzip.compress(cpio_out(second, "newc")))
        cls.odc_pair = os.path.join(cls.dir, "odc_pair")
        with open(cls.odc_pair, "wb") as f:
            f.write(cpio_out(first, "odc"))
            f.write(cpio_out(second, "odc"))

        # Two tar archives back to back, the first of 512-byte records so
        # that it ends inside the larger records.
        cls.tars = os.path.join(cls.dir, "tars")
        with open(cls.tars, "wb") as f:
            f.write(common.run(["tar", "-b", "1", "-cf", "-", "one", "two", "three"],
                               cwd=first))
            f.write(common.run(["tar", "-cf", "-", "later"], cwd=second))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def scratch(self):
        return tempfile.mkdtemp(dir=self.dir)

    def test_mirrel_leaves_the_offset_where_gnu_cpio_does(self):
        cases = [
            ("image", ["-it"]), ("image", ["-itv"]), ("image", ["-idm"]),
            ("image", ["-it", "-C", "2048"]), ("image", ["-it", "-C", "1000"]),
            ("image", ["-itB"]), ("odc_pair", ["-it"]), ("odc_pair", ["-idm"]),
        ]
        for archive, args in cases:
            with self.subTest(archive=archive, args=args):
                path = os.path.join(self.dir, archive)
                theirs, their_rc = offset_after(["cpio"] + args, path, self.scratch())
                ours, our_rc = offset_after([MIRREL] + args, path, self.scratch())
                self.assertEqual(their_rc, 0)
                self.assertEqual((ours, our_rc), (theirs, 0))

    def test_concatenated_image_lists_both_archives(self):
        for script in ('("$1" -it; gzip -dc | "$1" -it)',
                       '("$1" -idm; gzip -dc | "$1" -idm) && ls -R . | sort'):
            for program in ("cpio", MIRREL):
                with self.subTest(script=script, program=program):
                    rc, out = both_listings(script, program, self.image, self.scratch())
                    self.assertEqual(rc, 0)
                    names = sorted(line for line in out.splitlines() if line and line != ".:")
                    self.assertEqual(names, sorted(self.first_names + ["later"]))

    def test_strunk_leaves_the_offset_where_gnu_tar_does(self):
        cases = [["-tf", "-"], ["-tvf", "-"], ["-b", "1", "-tf", "-"], ["-b", "3", "-tf", "-"],
                 ["-b", "20", "-tf", "-"], ["-xf", "-"], ["-b", "1", "-xf", "-"],
                 ["-xOf", "-"]]
        for args in cases:
            with self.subTest(args=args):
                theirs, their_rc = offset_after(["tar"] + args, self.tars, self.scratch())
                ours, our_rc = offset_after([STRUNK] + args, self.tars, self.scratch())
                self.assertEqual(their_rc, 0)
                self.assertEqual((ours, our_rc), (theirs, 0))

    def test_tar_archives_back_to_back(self):
        script = '"$1" -b 1 -tf -; echo --; "$1" -b 1 -tf -'
        for program in ("tar", STRUNK):
            with self.subTest(program=program):
                rc, out = both_listings(script, program, self.tars, self.scratch())
                self.assertEqual(rc, 0)
                self.assertEqual(out, "one\ntwo\nthree\n--\nlater\n")


def main():
    global STRUNK, MIRREL
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
