"""The order of names and messages when strunk's and mirrel's standard
output and standard error go to the same pipe or file.

Run as `python3 output_order_test.py PATH_TO_KOFREL_DUMP`; the programs
are taken from the build directory above the tool's.  Standard output is
buffered when it is no terminal; every message must still come out whole,
after the names printed before it and before the names printed after it,
as it would with unbuffered output.  Each case runs the program three
times: with the streams apart (which says what each stream holds), then
joined on one pipe and joined on one file.  The listings are long enough
to fill the output buffer more than once before the message.  GNU tar and
GNU cpio are the control for the plain listings' bytes.
"""

import io
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
MIRREL = None

# Enough members of long names that the listing before the damage passes
# any output buffer size.
MEMBERS_BEFORE = 1500
MEMBERS_AFTER = 300
NAME_PAD = "n" * 60


def member_name(group, i):
    return "%s/%s_%04d" % (group, NAME_PAD, i)


def env():
    e = common.tool_env()
    e.update(TZ="UTC", LC_ALL="C.UTF-8")
    e.pop("TAPE", None)
    return e


def run_apart(cmd, cwd, stdin_bytes):
    r = subprocess.run(cmd, cwd=cwd, input=stdin_bytes, capture_output=True, env=env(),
                       timeout=120)
    return r.returncode, r.stdout, r.stderr


def run_on_pipe(cmd, cwd, stdin_bytes):
    r = subprocess.run(cmd, cwd=cwd, input=stdin_bytes, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, env=env(), timeout=120)
    return r.returncode, r.stdout


def run_on_file(cmd, cwd, stdin_bytes, scratch):
    with open(scratch, "w+b") as out:
        r = subprocess.run(cmd, cwd=cwd, input=stdin_bytes, stdout=out, stderr=out, env=env(),
                           timeout=120)
        out.seek(0)
        return r.returncode, out.read()


# ---- Archives ------------------------------------------------------------------------

def tar_with_members(path, names, fmt=tarfile.USTAR_FORMAT):
    with tarfile.open(path, "w", format=fmt) as t:
        for n in names:
            data = n[-1:].encode()
            info = tarfile.TarInfo(n)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))


def damage_tar_header(path, name):
    """Spoils the checksum of the named member's header."""
    data = bytearray(open(path, "rb").read())
    at = data.index(name.encode() + b"\0")
    data[at + 148:at + 156] = b"0000000\0"
    open(path, "wb").write(bytes(data))


def newc_member(name, data, ino, mode=0o100644):
    raw = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 1700000000, len(data), 0, 0, 0, 0, len(raw), 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields) + raw
    header += b"\0" * (-len(header) % 4)
    return header + data + b"\0" * (-len(data) % 4)


def newc_archive(names):
    """A newc archive of one-byte files; a name ending in "/" is a directory."""
    body = b"".join(newc_member(n[:-1], b"", i + 1, 0o40755) if n.endswith("/")
                    else newc_member(n, n[-1:].encode(), i + 1)
                    for i, n in enumerate(names))
    body += newc_member("TRAILER!!!", b"", 0)
    return body + b"\0" * (-len(body) % 512)


def damage_newc_header(archive, name):
    """Spoils the magic of the named member's header."""
    data = bytearray(archive)
    at = data.index(name.encode() + b"\0") - 110
    data[at:at + 6] = b"XXXXXX"
    return bytes(data)


class OutputOrder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("tar", "cpio")
        cls.tmp = tempfile.TemporaryDirectory(prefix="kofrel-order-")
        cls.dir = cls.tmp.name
        cls.before = [member_name("a", i) for i in range(MEMBERS_BEFORE)]
        cls.after = [member_name("b", i) for i in range(MEMBERS_AFTER)]
        cls.dirs = os.path.join(cls.dir, "dirs")
        for group in ("a", "b"):
            os.makedirs(os.path.join(cls.dirs, group))
        for n in cls.before + cls.after:
            with open(os.path.join(cls.dirs, n), "w") as f:
                f.write(n[-1:])

        cls.plain_tar = os.path.join(cls.dir, "plain.tar")
        tar_with_members(cls.plain_tar, cls.before + cls.after)
        last = cls.after[-1]
        cls.truncated_tar = os.path.join(cls.dir, "truncated.tar")
        with open(cls.plain_tar, "rb") as f:
            whole = f.read()
        with open(cls.truncated_tar, "wb") as f:
            # Cut inside the end-of-archive blocks, after the last member.
            f.write(whole[:whole.index(last.encode() + b"\0") + 2 * tarfile.BLOCKSIZE + 10])
        cls.damaged_tar = os.path.join(cls.dir, "damaged.tar")
        tar_with_members(cls.damaged_tar, cls.before + ["damaged"] + cls.after)
        damage_tar_header(cls.damaged_tar, "damaged")
        # A name longer than any file name the system takes cannot be
        # created; the members around it can.
        cls.uncreatable_tar = os.path.join(cls.dir, "uncreatable.tar")
        tar_with_members(cls.uncreatable_tar, cls.before + ["L" * 300] + cls.after,
                         tarfile.PAX_FORMAT)

        cpio_before = ["a/"] + cls.before
        cpio_after = ["b/"] + cls.after
        cls.plain_cpio = newc_archive(cpio_before + cpio_after)
        # Cut where the last member's data begins.
        header = cls.plain_cpio.index(last.encode() + b"\0") - 110
        cls.truncated_cpio = cls.plain_cpio[:header + (110 + len(last) + 1 + 3) // 4 * 4]
        cls.damaged_cpio = damage_newc_header(
            newc_archive(cpio_before + ["damaged"] + cpio_after), "damaged")
        # Without -d the directory of this member is not made, so its file
        # cannot be created.
        cls.uncreatable_cpio = newc_archive(cpio_before + ["nodir/file"] + cpio_after)
        cls.name_list = ("\n".join(cls.before + ["missing"] + cls.after) + "\n").encode()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def fresh_dir(self):
        return tempfile.mkdtemp(prefix="run-", dir=self.dir)

    def check_order(self, label, cmd, cwd, stdin_bytes=None, split_after=None, tail=0,
                    fresh_cwd=False):
        """Runs cmd apart and joined.  The joined output must be the
        standard output's lines up to and including the one ending with
        split_after (all of them when None), the messages but the last
        `tail`, the rest of standard output, then those last messages."""
        def where():
            return self.fresh_dir() if fresh_cwd else cwd

        rc, out, err = run_apart(cmd, where(), stdin_bytes)
        self.assertNotIn(b"Sanitizer", err, label)
        out_lines = out.splitlines(keepends=True)
        err_lines = err.splitlines(keepends=True)
        self.assertTrue(err_lines, "%s: no message at all: %r" % (label, out[-300:]))
        if split_after is None:
            cut = len(out_lines)
        else:
            ends = [i for i, line in enumerate(out_lines)
                    if line.rstrip(b"\n").endswith(split_after.encode())]
            self.assertEqual(len(ends), 1, "%s: %r in stdout %d times" %
                             (label, split_after, len(ends)))
            cut = ends[0] + 1
        mid = len(err_lines) - tail
        expected = b"".join(out_lines[:cut] + err_lines[:mid] + out_lines[cut:] +
                            err_lines[mid:])
        for how, (joined_rc, joined) in (
                ("pipe", run_on_pipe(cmd, where(), stdin_bytes)),
                ("file", run_on_file(cmd, where(), stdin_bytes,
                                     os.path.join(self.dir, "joined.out")))):
            self.assertEqual(joined_rc, rc, "%s on a %s" % (label, how))
            if joined != expected:
                got = joined.splitlines(keepends=True)
                want = expected.splitlines(keepends=True)
                first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w),
                             min(len(got), len(want)))
                self.fail("%s on a %s: line %d is %r, expected %r" %
                          (label, how, first + 1, got[first:first + 2], want[first:first + 2]))
        return out, err

    def test_strunk(self):
        last_before = member_name("a", MEMBERS_BEFORE - 1)
        cases = [
            # label, arguments, the stdout line before the message, tail
            ("strunk -t", ["-tf", self.damaged_tar], last_before, 1),
            ("strunk -t, truncated", ["-tf", self.truncated_tar], self.after[-1], 1),
            ("strunk -tv", ["-tvf", self.damaged_tar], last_before, 1),
            # The lines of -v go to standard error, as the messages do.
            ("strunk -xv", ["-xvf", self.uncreatable_tar], None, 1),
        ]
        for label, args, split_after, tail in cases:
            with self.subTest(label):
                self.check_order(label, [STRUNK] + args, self.dir, split_after=split_after,
                                 tail=tail, fresh_cwd=label.startswith("strunk -x"))
        with self.subTest("strunk -cv"):
            names = self.before + ["missing"] + self.after
            out, _ = self.check_order("strunk -cv",
                                      [STRUNK, "-cvf", os.path.join(self.dir, "out.tar")] +
                                      names, self.dirs, tail=1)
            self.assertEqual(out, b"")

    def test_mirrel(self):
        last_before = member_name("a", MEMBERS_BEFORE - 1)
        cases = [
            # label, arguments, input, the stdout line before the message,
            # tail (the block count)
            ("mirrel -it", ["-it"], self.damaged_cpio, last_before, 1),
            ("mirrel -it, truncated", ["-it"], self.truncated_cpio, self.after[-1], 0),
            ("mirrel -itv", ["-itv"], self.damaged_cpio, last_before, 1),
            ("mirrel -iv", ["-iv"], self.uncreatable_cpio, "nodir/file", 1),
        ]
        for label, args, archive, split_after, tail in cases:
            with self.subTest(label):
                self.check_order(label, [MIRREL] + args, self.dir, archive,
                                 split_after=split_after, tail=tail,
                                 fresh_cwd=label == "mirrel -iv")
        with self.subTest("mirrel -ov"):
            out, _ = self.check_order("mirrel -ov",
                                      [MIRREL, "-ov", "-O", os.path.join(self.dir, "out.cpio")],
                                      self.dirs, self.name_list, tail=1)
            self.assertEqual(out, b"")

    def test_plain_listings_match_the_peers(self):
        """Buffering changes no byte of a listing."""
        ours = subprocess.run([STRUNK, "-tf", self.plain_tar], capture_output=True, env=env())
        theirs = common.run(["tar", "-tf", self.plain_tar])
        self.assertEqual((ours.returncode, ours.stderr), (0, b""))
        self.assertEqual(ours.stdout, theirs)

        ours = subprocess.run([MIRREL, "-it"], input=self.plain_cpio, capture_output=True,
                              env=env())
        theirs = subprocess.run(["cpio", "-it"], input=self.plain_cpio, capture_output=True)
        self.assertEqual(ours.returncode, 0, ours.stderr)
        self.assertEqual(theirs.returncode, 0, theirs.stderr)
        self.assertEqual(ours.stdout, theirs.stdout)
        self.assertEqual(ours.stdout.decode().splitlines(),
                         ["a"] + self.before + ["b"] + self.after)


def main():
    global STRUNK, MIRREL
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
