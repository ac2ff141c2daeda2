"""Damaged gzip archives, and extraction under a file-size limit, through
strunk and mirrel.

Run as `python3 gzip_integrity_test.py PATH_TO_KOFREL_DUMP`; strunk and
mirrel are taken from the build directory above the tool's.

GNU tar makes the archive, gzip compresses it (Python's zlib at level 0
makes the stored-block one), and then it is damaged: a wrong CRC or length
in the trailer, a changed byte inside a stored block, the trailer cut off,
the stream cut inside a member.  gzip -t and GNU tar are the control: each
damaged archive fails them.  Both programs must fail it too, listing and
extracting, after extracting every byte that decoded before the damage.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
MIRREL = None
WORK = None
DELAYED = "strunk: Error exit delayed from previous errors.\n"
A_DATA = os.urandom(100000)
B_DATA = os.urandom(5000)
INCOMPLETE = "src/a: Truncated gzip input; file is incomplete\n"


class Run:
    def __init__(self, cmd, result):
        self.cmd, self.rc = cmd, result.returncode
        self.out = result.stdout.decode("utf-8", "surrogateescape")
        self.err = result.stderr.decode("utf-8", "surrogateescape")

    def describe(self):
        return "%s -> %d\nstdout: %r\nstderr: %r" % (" ".join(self.cmd), self.rc,
                                                     self.out[-2000:], self.err[-2000:])


def program(cmd, cwd, stdin_path=None):
    """Runs strunk or mirrel; a signal or a sanitizer report fails at once."""
    env = common.tool_env()
    env.pop("TAPE", None)
    with open(stdin_path or os.devnull, "rb") as stdin:
        result = subprocess.run(cmd, cwd=cwd, stdin=stdin, capture_output=True, timeout=300,
                                env=env)
    run = Run(cmd, result)
    if run.rc < 0 or run.rc > 1 or "Sanitizer" in run.err or "runtime error:" in run.err:
        raise AssertionError("crashed or killed: " + run.describe())
    return run


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def flip(data, offset):
    damaged = bytearray(data)
    damaged[offset] ^= 0x55
    return bytes(damaged)


def gzip_level0(data):
    packer = zlib.compressobj(0, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


def decodable_prefix(gz):
    """What zlib decodes from a gzip stream before it ends or breaks."""
    return zlib.decompressobj(31).decompress(gz)


def setUpModule():
    global WORK
    common.require_programs("tar", "gzip", "bash")
    WORK = tempfile.mkdtemp(prefix="kofrel-gzip-integrity-")
    src = os.path.join(WORK, "src")
    os.makedirs(src)
    write_bytes(os.path.join(src, "a"), A_DATA)
    write_bytes(os.path.join(src, "b"), B_DATA)
    common.run(["tar", "cf", "plain.tar", "--format=gnu", "src/a", "src/b"], cwd=WORK)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class DamagedArchives(unittest.TestCase):
    """Each damage: the archive, the message, and what extraction leaves of
    src/a and src/b (None: not there)."""

    @classmethod
    def setUpClass(cls):
        tar = read_bytes(os.path.join(WORK, "plain.tar"))
        gz = common.run(["gzip", "-n", "-c", os.path.join(WORK, "plain.tar")])
        stored = gzip_level0(tar)
        inside_a = stored.find(A_DATA[50000:50064])
        assert inside_a > 0, "a's bytes stand as they are in a stored block"
        changed_a = flip(A_DATA, 50000)
        cut = gz[:60000]
        arrived = decodable_prefix(cut)[512:512 + len(A_DATA)]
        assert 50000 < len(arrived) < len(A_DATA), len(arrived)
        cls.cases = {
            "wrong_crc": (flip(gz, len(gz) - 8), "gzip CRC mismatch", A_DATA, B_DATA),
            "wrong_length": (flip(gz, len(gz) - 1), "gzip length mismatch", A_DATA, B_DATA),
            "changed_stored_byte": (flip(stored, inside_a), "gzip CRC mismatch", changed_a,
                                    B_DATA),
            "trailer_missing": (gz[:-8], "Truncated gzip input", A_DATA, B_DATA),
            "cut_inside_a": (cut, "Truncated gzip input", arrived, None),
        }
        for name, (data, _, _, _) in cls.cases.items():
            write_bytes(os.path.join(WORK, name + ".tgz"), data)

    def archive(self, name):
        return os.path.join(WORK, name + ".tgz")

    def check_tree(self, out, a, b, padded_a):
        """src/a starts with the bytes in a (padded to its size when the
        member was cut: the writer restores the declared size), src/b is b."""
        got_a = read_bytes(os.path.join(out, "src/a"))
        self.assertTrue(got_a.startswith(a), "src/a lost bytes that were decoded")
        if not padded_a:
            self.assertEqual(len(got_a), len(a))
        b_path = os.path.join(out, "src/b")
        if b is None:
            self.assertFalse(os.path.exists(b_path))
        else:
            self.assertEqual(read_bytes(b_path), b)

    def test_peers_refuse_every_damaged_archive(self):
        for name in self.cases:
            with self.subTest(name):
                for cmd in (["gzip", "-t", self.archive(name)],
                            ["tar", "-tzf", self.archive(name)]):
                    result = subprocess.run(cmd, capture_output=True, timeout=60)
                    self.assertNotEqual(result.returncode, 0, " ".join(cmd))

    def test_strunk_fails_after_extracting_what_decoded(self):
        for name, (_, message, a, b) in self.cases.items():
            cut_member = name == "cut_inside_a"
            with self.subTest(name):
                r = program([STRUNK, "-tzf", self.archive(name)], WORK)
                self.assertEqual((r.rc, r.err), (1, "strunk: %s\n" % message + DELAYED),
                                 r.describe())
                self.assertEqual(r.out, "src/a\nsrc/b\n" if not cut_member else "src/a\n")
                for options, line in (("-xzf", INCOMPLETE), ("-xvzf", "x " + INCOMPLETE)):
                    out = fresh_dir("strunk_" + name)
                    r = program([STRUNK, options, self.archive(name), "-C", out], WORK)
                    if cut_member:
                        self.assertEqual((r.rc, r.err), (1, line + DELAYED), r.describe())
                    else:
                        self.assertEqual(r.rc, 1, r.describe())
                        self.assertTrue(r.err.endswith("strunk: %s\n" % message + DELAYED),
                                        r.describe())
                    self.check_tree(out, a, b, padded_a=cut_member)

    def test_mirrel_fails_after_extracting_what_decoded(self):
        for name, (_, message, a, b) in self.cases.items():
            cut_member = name == "cut_inside_a"
            with self.subTest(name):
                r = program([MIRREL, "-it"], WORK, stdin_path=self.archive(name))
                self.assertEqual((r.rc, r.err), (1, "mirrel: %s\n" % message), r.describe())
                for options in ("-id", "-idv"):
                    out = fresh_dir("mirrel_" + name)
                    r = program([MIRREL, options], out, stdin_path=self.archive(name))
                    self.assertEqual(r.rc, 1, r.describe())
                    expected = "mirrel: " + (INCOMPLETE if cut_member else message + "\n")
                    self.assertEqual(r.err, expected, r.describe())
                    self.check_tree(out, a, b, padded_a=cut_member)


class FileSizeLimit(unittest.TestCase):
    """Under `ulimit -f` a file that outgrows the limit is a write error
    that names it, and the run ends with status 1, not by SIGXFSZ."""

    LIMIT_BLOCKS = 100  # of 1024 bytes

    @classmethod
    def setUpClass(cls):
        src = os.path.join(WORK, "limit", "big")
        os.makedirs(src)
        # 200000 bytes are held for the disk writer's finisher threads;
        # 300000 are written in place.
        cls.data = {"big/held": os.urandom(200000), "big/large": os.urandom(300000)}
        for name, data in cls.data.items():
            write_bytes(os.path.join(WORK, "limit", name), data)
        common.run(["tar", "cf", "limit.tar", "-C", "limit", *sorted(cls.data)], cwd=WORK)

    def limited(self, command, out):
        cmd = ["bash", "-c", "ulimit -f %d; exec %s" % (self.LIMIT_BLOCKS, command)]
        return program(cmd, out)

    def test_both_programs_report_the_file_and_exit_1(self):
        archive = os.path.join(WORK, "limit.tar")
        runs = (("strunk -xf", '"%s" -xf "%s"' % (STRUNK, archive)),
                ("strunk -xvf", '"%s" -xvf "%s"' % (STRUNK, archive)),
                ("mirrel -id", '"%s" -id < "%s"' % (MIRREL, archive)),
                ("mirrel -idv", '"%s" -idv < "%s"' % (MIRREL, archive)))
        for label, command in runs:
            with self.subTest(label):
                out = fresh_dir("limit_out")
                r = self.limited(command, out)
                self.assertEqual(r.rc, 1, r.describe())
                self.assertIn("big/held: ", r.err, r.describe())
                limit = self.LIMIT_BLOCKS * 1024
                got = read_bytes(os.path.join(out, "big/held"))
                self.assertEqual(got[:limit], self.data["big/held"][:limit])


def main():
    global STRUNK, MIRREL
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
