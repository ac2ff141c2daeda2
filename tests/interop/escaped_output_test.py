"""Names with control characters in the output of strunk and mirrel.

Run as `python3 escaped_output_test.py PATH_TO_KOFREL_DUMP`; strunk and
mirrel are taken from the build directory above the tool's.

Member names, symbolic-link and hard-link targets and owner names carry
ESC and BEL, as names from a stranger's archive or file system may.  In
every mode, in listings and in every message (the library's included,
which quote the names), both programs must print them escaped: no byte
below 0x20 other than the newline, and no 0x7F, may reach standard output
or standard error, and the escaped form must be there instead.  The tar
archives come from Python's tarfile, the cpio archive from GNU cpio.
"""

import io
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
MIRREL = None
WORK = None
NOBODY = 65534
MTIME = 1234567890

# An operating-system command that retitles the terminal, ended by BEL,
# and a command that clears the screen.
NAME = "ev\x1b]0;t\x07il"
TARGET = "to\x1b[2J"
OWNER = "own\x1b[7m"
GROUP = "grp\x07"


def shown(text):
    """The escaped form both programs print for the test's texts."""
    return text.replace("\x1b", "\\033").replace("\x07", "\\a")


def main():
    global STRUNK, MIRREL, WORK
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    common.require_programs("cpio")
    # One run is an unprivileged user's.
    with common.work_directory("kofrel-escaped-", mode=0o755) as WORK:
        unittest.main(verbosity=2)


# ---- Runs -----------------------------------------------------------------------

class Run:
    def __init__(self, cmd, result):
        self.cmd, self.rc, self.out, self.err = cmd, result.returncode, result.stdout, \
            result.stderr

    def describe(self):
        return "%r -> %d\nstdout: %r\nstderr: %r" % (self.cmd, self.rc, self.out[-2000:],
                                                    self.err[-2000:])


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def run(program, *args, cwd, input_bytes=b"", as_nobody=False):
    """Runs a program of ours; a crash or a sanitizer report fails at once."""
    if as_nobody:
        program = common.program_for_other_users(program)
    cmd = [program, *args]
    env = dict(common.tool_env(), TZ="UTC", LC_ALL="C.UTF-8")
    result = subprocess.run(cmd, cwd=cwd, input=input_bytes, capture_output=True, timeout=120,
                            env=env, preexec_fn=drop_to_nobody if as_nobody else None)
    r = Run(cmd, result)
    text = r.err.decode(errors="replace")
    if r.rc < 0 or r.rc == common.SANITIZER_EXIT or "Sanitizer" in text \
            or "runtime error:" in text:
        raise AssertionError("crashed: " + r.describe())
    return r


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chmod(path, 0o777)
    return path


def archive_path():
    """Where a run writes its archive: never standard output, which the
    checks read as text."""
    return os.path.join(fresh_dir("archive"), "out")


def names_input(*names):
    return b"".join(os.fsencode(n) + b"\n" for n in names)


# ---- Fixtures -------------------------------------------------------------------

def add_member(tf, name, kind=tarfile.REGTYPE, data=b"", linkname=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.size = kind, linkname, len(data)
    info.mtime, info.mode = MTIME, 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.uname, info.gname, info.uid, info.gid = OWNER, GROUP, 1234, 5678
    tf.addfile(info, io.BytesIO(data) if data else None)


def tar_archive(path, members):
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tf:
        for member in members:
            add_member(tf, *member)
    with open(path, "rb") as f:
        return f.read()


def make_tree(root):
    """A file, a symbolic link and a hard link with the hostile texts."""
    os.makedirs(root)
    with open(os.path.join(root, NAME), "wb") as f:
        f.write(b"data\n")
    os.symlink(TARGET, os.path.join(root, NAME + "-s"))
    os.link(os.path.join(root, NAME), os.path.join(root, NAME + "-h"))
    return [NAME, NAME + "-s", NAME + "-h"]


class EscapedOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = os.path.join(WORK, "tree")
        cls.tree_names = make_tree(cls.tree)
        # Every kind of text in the listing: names, both link targets and
        # owner names.
        cls.listing_tar = tar_archive(os.path.join(WORK, "listing.tar"), [
            (NAME, tarfile.REGTYPE, b"data\n"),
            (NAME + "-s", tarfile.SYMTYPE, b"", TARGET),
            (NAME + "-h", tarfile.LNKTYPE, b"", NAME),
        ])
        # A symbolic link and a member through it, which the disk writer
        # refuses in a message that quotes the link's name.
        cls.through_tar = tar_archive(os.path.join(WORK, "through.tar"), [
            (NAME, tarfile.SYMTYPE, b"", TARGET),
            (NAME + "/f", tarfile.REGTYPE, b"x"),
        ])
        cls.listing_cpio = common.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=cls.tree,
                                      input=names_input(*cls.tree_names))

    def check(self, r, *lines):
        """Nothing raw in either stream, and for each tuple of texts (stream
        name, then texts) a line of that stream holding all of them,
        escaped."""
        for label, data in (("stdout", r.out), ("stderr", r.err)):
            raw = sorted({b for b in data if (b < 0x20 and b != 0x0A) or b == 0x7F})
            if raw:
                self.fail("raw control bytes %r in %s: %s" % (raw, label, r.describe()))
        for stream, *texts in lines:
            data = r.out if stream == "out" else r.err
            wanted = [os.fsencode(shown(t)) for t in texts]
            if not any(all(w in line for w in wanted) for line in data.split(b"\n")):
                self.fail("no line of std%s with %r: %s" % (stream, wanted, r.describe()))

    def table(self, program, cases):
        """Runs each case (label, args, input, cwd or None for a fresh
        directory, expected lines) and checks its output."""
        for label, args, input_bytes, cwd, lines in cases:
            with self.subTest(label):
                directory = cwd or fresh_dir("run")
                self.check(run(program, *args, cwd=directory, input_bytes=input_bytes), *lines)

    # ---- mirrel --------------------------------------------------------------------

    def test_mirrel_copy_out(self):
        missing = NAME + "-missing"
        self.table(MIRREL, [
            ("-o, names that do not exist", ["-o", "-F", archive_path()], names_input(missing),
             self.tree, [("err", "Can't lstat ", missing)]),
            ("-ov", ["-ov", "-H", "ustar", "-F", archive_path()], names_input(*self.tree_names),
             self.tree, [("err", name) for name in self.tree_names]),
        ])

    def test_mirrel_copy_out_unreadable_file(self):
        src = fresh_dir("unreadable")
        secret = os.path.join(src, NAME)
        with open(secret, "wb") as f:
            f.write(b"hidden")
        os.chmod(secret, 0)
        r = run(MIRREL, "-o", "-F", archive_path(), cwd=src, input_bytes=names_input(NAME),
                as_nobody=True)
        self.assertEqual(r.rc, 1, r.describe())
        self.check(r, ("err", NAME + ": could not open file"))

    def test_mirrel_list(self):
        self.table(MIRREL, [
            ("-it, tar", ["-it"], self.listing_tar, None,
             [("out", name) for name in self.tree_names]),
            ("-it, cpio", ["-it"], self.listing_cpio, None,
             [("out", name) for name in self.tree_names]),
            ("-itv, tar", ["-itv"], self.listing_tar, None,
             [("out", OWNER, GROUP, NAME), ("out", NAME + "-s -> " + TARGET),
              ("out", NAME + "-h link to " + NAME)]),
            ("-itv, cpio", ["-itv"], self.listing_cpio, None,
             [("out", NAME + "-s -> " + TARGET), ("out", NAME + "-h")]),
            ("-it, missing archive", ["-it", "-F", NAME], b"", None,
             [("err", "Failed to open", NAME)]),
        ])

    def test_mirrel_copy_in(self):
        refused = ("err", NAME + "/f: Cannot extract through symlink ", NAME)
        self.table(MIRREL, [
            ("-i", ["-i"], self.through_tar, None, [refused]),
            ("-iv", ["-iv"], self.through_tar, None, [("out", NAME + "/f"), refused]),
            ("-iv, cpio", ["-iv"], self.listing_cpio, None,
             [("out", name) for name in self.tree_names]),
        ])

    def test_mirrel_pass(self):
        # The target directory holds a symbolic link where the copy of a
        # directory goes, so the disk writer refuses what lies below it.
        src = fresh_dir("pass-src")
        os.mkdir(os.path.join(src, NAME))
        with open(os.path.join(src, NAME, "f"), "wb") as f:
            f.write(b"x")
        dest = fresh_dir("pass-dest")
        os.symlink(TARGET, os.path.join(dest, NAME))
        self.table(MIRREL, [
            ("-p, names that do not exist", ["-p", dest], names_input(NAME + "-missing"), src,
             [("err", "Can't lstat ", NAME + "-missing")]),
            ("-pv, through a symlink", ["-pv", dest], names_input(NAME + "/f"), src,
             [("err", NAME + "/f"), ("err", "Cannot extract through symlink ", NAME)]),
            ("-pv", ["-pv", fresh_dir("pass-copy")], names_input(*self.tree_names), self.tree,
             [("err", name) for name in self.tree_names]),
        ])

    # ---- strunk --------------------------------------------------------------------

    def test_strunk_create(self):
        missing = NAME + "-missing"
        self.table(STRUNK, [
            ("-c, a file that does not exist", ["-cf", "out.tar", missing], b"", None,
             [("err", missing + ": Cannot stat")]),
            ("-cv", ["-cvf", archive_path(), *self.tree_names], b"", self.tree,
             [("err", "a " + name) for name in self.tree_names]),
        ])

    def test_strunk_list(self):
        self.table(STRUNK, [
            ("-t", ["-tf", "-"], self.listing_tar, None,
             [("out", name) for name in self.tree_names]),
            ("-tv", ["-tvf", "-"], self.listing_tar, None,
             [("out", OWNER, GROUP, NAME), ("out", NAME + "-s -> " + TARGET),
              ("out", NAME + "-h link to " + NAME)]),
            ("-tv, cpio", ["-tvf", "-"], self.listing_cpio, None,
             [("out", NAME + "-s -> " + TARGET)]),
            ("-t, missing archive", ["-tf", NAME], b"", None,
             [("err", "Failed to open", NAME)]),
        ])

    def test_strunk_extract(self):
        refused = ("err", NAME + "/f: Cannot extract through symlink ", NAME)
        self.table(STRUNK, [
            ("-x", ["-xf", "-"], self.through_tar, None, [refused]),
            ("-xv", ["-xvf", "-"], self.through_tar, None, [("err", "x " + NAME), refused]),
        ])


if __name__ == "__main__":
    main()
