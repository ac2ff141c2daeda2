"""GNU tar's everyday option spellings in strunk, each checked against what
GNU tar does with the same command line on the same tree.

Run as `python3 strunk_gnu_options_test.py PATH_TO_KOFREL_DUMP`; strunk is
taken from the build directory above the tool's.  Archives are compared
member by member through Python's tarfile: names, types, owners, modes,
times and link targets (GNU tar writes its own format, strunk restricted
pax, so bytes are not compared across the two).
"""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None


def env():
    e = common.tool_env()
    e.update(TZ="UTC", LC_ALL="C.UTF-8")
    e.pop("TAPE", None)
    return e


def run(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, capture_output=True, env=env(), timeout=300)
    if r.returncode != 0 or r.stderr:
        raise AssertionError("%s -> %d\n%s" % (" ".join(argv), r.returncode,
                                                r.stderr.decode(errors="replace")))
    return r.stdout


def members(path, ordered=False):
    """What tarfile sees of every member; a list in archive order, or a
    sorted list when the order does not matter."""
    with tarfile.open(path) as t:
        rows = [(m.name, m.type, m.uid, m.gid, m.uname, m.gname, int(m.mtime), m.mode,
                 m.linkname) for m in t.getmembers()]
    return rows if ordered else sorted(rows)


def make_tree(root):
    """A tree with nested directories, a symbolic link, a hard link, names
    that sort differently from their creation order, and times on both
    sides of 2017-07-14 (1500000000)."""
    os.makedirs(os.path.join(root, "t/zeta/inner"))
    os.makedirs(os.path.join(root, "t/alpha"))
    files = {"t/zeta/inner/deep.c": b"deep\n", "t/zeta/b.o": b"object\n",
             "t/alpha/a.c": b"int a;\n", "t/m.txt": b"middle\n", "t/B.txt": b"upper\n"}
    for i, (name, data) in enumerate(files.items()):
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o640 + (i % 2) * 0o100)
    os.symlink("m.txt", os.path.join(root, "t/link"))
    os.link(os.path.join(root, "t/m.txt"), os.path.join(root, "t/zeta/hard"))
    times = [1400000000, 1600000000]
    for i, (dirpath, dirnames, filenames) in enumerate(sorted(os.walk(os.path.join(root, "t")),
                                                          reverse=True)):
        for name in filenames + dirnames:
            p = os.path.join(dirpath, name)
            os.utime(p, (times[i % 2], times[(i + len(name)) % 2]), follow_symlinks=False)
        os.utime(dirpath, (times[0], times[i % 2]))


class Create(unittest.TestCase):
    """Options that shape a new archive: strunk's archive must hold what GNU
    tar's does."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(dir=WORK)
        make_tree(cls.dir)
        with open(os.path.join(cls.dir, "list0"), "wb") as f:
            f.write(b"t/m.txt\0t/alpha\0")

    def compare(self, options, ordered=False):
        ours = os.path.join(self.dir, "ours.tar")
        gnu = os.path.join(self.dir, "gnu.tar")
        for path in (ours, gnu):
            if os.path.exists(path):
                os.unlink(path)
        run([STRUNK, "-cf", ours] + options, self.dir)
        run(["tar", "-cf", gnu] + options, self.dir)
        self.assertEqual(members(ours, ordered), members(gnu, ordered), options)

    def test_table(self):
        table = [
            ["--owner=nobody", "--group=nogroup", "t"],
            ["--owner=someone:1234", "--group=staff:99", "t"],
            ["--owner=0", "--group=0", "--numeric-owner", "t"],
            ["--numeric-owner", "t"],
            ["--mtime=@1000000000", "t"],
            ["--mtime=2001-02-03 04:05:06", "t"],
            ["--mtime=@1500000000", "--clamp-mtime", "t"],
            ["--transform=s/zeta/Z/", "t"],
            ["--xform=s,^t/,top/,", "t"],
            ["--transform", "s/a/A/g", "t"],
            ["--exclude=*.o", "t"],
            ["--exclude", "inner", "t"],
            ["-C", "t", "alpha", "m.txt"],
            ["--directory=t/zeta", "inner"],
            ["--null", "-T", "list0"],
            ["--wildcards", "t"],
        ]
        for options in table:
            with self.subTest(options=options):
                self.compare(options)

    def test_sort_by_name(self):
        for options in (["--sort=name", "t"], ["--sort=name", "--owner=0", "t/zeta", "t/B.txt"]):
            with self.subTest(options=options):
                self.compare(options, ordered=True)

    def test_reproducible_archives(self):
        """The same tree twice gives the same bytes, gzip-compressed too,
        and the gzip header then holds no time."""
        reproducible = ["--sort=name", "--mtime=@0", "--owner=0", "--group=0",
                        "--numeric-owner"]
        for flag, suffix in (("-cf", ".tar"), ("-czf", ".tgz")):
            outputs = []
            for i in range(2):
                out = os.path.join(self.dir, "r%d%s" % (i, suffix))
                run([STRUNK] + reproducible + [flag, out, "t"], self.dir)
                with open(out, "rb") as f:
                    outputs.append(f.read())
                os.utime(os.path.join(self.dir, "t/m.txt"))  # new access and change times
            self.assertEqual(outputs[0], outputs[1], flag)
            if suffix == ".tgz":
                self.assertEqual(outputs[0][4:8], b"\0\0\0\0", "gzip header time")
                gnu = os.path.join(self.dir, "gnu_r.tar")
                run(["tar", "-cf", gnu] + reproducible + ["t"], self.dir)
                self.assertEqual(members(os.path.join(self.dir, "r0.tgz"), True),
                                 members(gnu, True))

    def test_auto_compress(self):
        """-a picks the compressor from the archive's suffix; GNU tar reads
        the result."""
        magic = {".tgz": b"\x1f\x8b", ".tar.gz": b"\x1f\x8b", ".tbz2": b"BZh",
                 ".tar.bz2": b"BZh", ".txz": b"\xfd7zXZ", ".tar.xz": b"\xfd7zXZ",
                 ".tar.lzma": b"\x5d\0\0", ".tar": b"t/"}
        for suffix, start in magic.items():
            for flag in (["-a"], ["--auto-compress"]):
                with self.subTest(suffix=suffix, flag=flag):
                    out = os.path.join(self.dir, "auto" + suffix)
                    run([STRUNK, "-c"] + flag + ["-f", out, "t"], self.dir)
                    with open(out, "rb") as f:
                        self.assertTrue(f.read(8).startswith(start), suffix)
                    # GNU tar does not recognise lzma data by its contents
                    # (nor by the suffix when reading): it is told.
                    told = ["--lzma"] if suffix == ".tar.lzma" else []
                    listing = run(["tar"] + told + ["-tf", out], self.dir).decode()
                    self.assertIn("t/alpha/a.c", listing)


@unittest.skipUnless(os.geteuid() == 0, "restoring other owners needs root (CI runs as root)")
class Extract(unittest.TestCase):
    """Options that shape an extraction: strunk must leave the tree GNU tar
    leaves from the same archive."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(dir=WORK)
        make_tree(cls.dir)
        cls.archive = os.path.join(cls.dir, "a.tar")
        run(["tar", "-cf", cls.archive, "--owner=someone:1234", "--group=staff:99", "t"], cls.dir)

    def tree(self, root):
        rows = []
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                rows.append((os.path.relpath(p, root), st.st_mode, st.st_uid, st.st_gid,
                             st.st_mtime_ns if not os.path.isdir(p) else 0))
        return sorted(rows)

    def compare(self, options, patterns=()):
        results = []
        for name, program in (("ours", STRUNK), ("gnu", "tar")):
            dest = os.path.join(self.dir, "x_" + name)
            shutil.rmtree(dest, ignore_errors=True)
            os.mkdir(dest)
            old = os.umask(0o027)
            try:
                run([program, "-xf", self.archive] + options + list(patterns), dest)
            finally:
                os.umask(old)
            results.append(self.tree(dest))
        self.assertEqual(results[0], results[1], options)
        self.assertTrue(results[0], "nothing was extracted")

    def test_table(self):
        table = [
            ([], ()),
            (["--strip-components=1"], ()),
            (["--strip-components", "2"], ("t/zeta/inner",)),
            (["--no-same-owner"], ()),
            (["--no-same-permissions"], ()),
            (["--numeric-owner"], ()),
            # Not "t/zeta/*": t/zeta/hard may be the archive's link to
            # t/m.txt, which neither program extracts without its target.
            (["--wildcards"], ("t/*.c", "t/zeta/*.o", "t/zeta/in*")),
            (["-C", "."], ("t/alpha",)),
        ]
        for options, patterns in table:
            with self.subTest(options=options, patterns=patterns):
                self.compare(options, patterns)


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    common.require_programs("tar")
    with common.work_directory("kofrel_gnu_options_") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
