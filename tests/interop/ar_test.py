"""ar archives against binutils and dpkg-deb.

Run as `python3 ar_test.py PATH_TO_KOFREL_DUMP`; strunk is taken from the
build directory above the tool's.

Reading: archives that binutils `ar rc` makes (the GNU variant, with long
names in its filename table, with and without the symbol table `ar s`
adds, with real times and owners), a BSD archive made here (this
binutils writes no BSD archives, but lists them, so `ar` stays the
control), and a Debian package that `dpkg-deb --build` makes: `strunk -tf`
lists what `ar t` lists, `strunk -xf` (from the file and from a pipe)
gives the bytes and times `ar xo` gives, and kofrel_dump reports the
modes, owners and sizes `ar tv` shows.  Every cut of a small archive that
is not at a member's end fails the run.

Writing: what `strunk -c --format ar|arbsd|argnu|arsvr4` writes is listed
and extracted by `ar`, to a file and to standard output; a long name in the
GNU variant, which needs a filename table strunk does not write, fails
that member alone; a static library in the GNU variant links once
`ranlib` has given it the symbol table the writer leaves to it.

Hostile members ("..", absolute names, names that lead through a symbolic
link, a name that stands on a link) go through the disk writer's guards:
nothing outside the extraction directory changes.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
MTIME = 1234567890


def strunk(*args, input_bytes=None, cwd=None):
    return subprocess.run([STRUNK, *args], input=input_bytes, capture_output=True, env=ENV,
                          cwd=cwd, timeout=300)


def ar(*args, cwd=None):
    return common.run(["ar", *args], cwd=cwd, env=ENV)


def ar_member(name_field, data, mode=b"100644", mtime=MTIME, uid=1000, gid=100):
    """One member: the header with `name_field`, the data, its padding."""
    header = (name_field.ljust(16) + b"%-12d%-6d%-6d" % (mtime, uid, gid) + mode.ljust(8)
              + b"%-10d" % len(data) + b"`\n")
    return header + data + (b"\n" if len(data) % 2 else b"")


def bsd_archive(members):
    """A BSD archive of (name, data) pairs: a name of 16 bytes or more, or
    with a space or a slash in it, opens the member's data (binutils reads
    at most 15 bytes of a name field)."""
    out = b"!<arch>\n"
    for name, data in members:
        if len(name) > 15 or b" " in name or b"/" in name:
            out += ar_member(b"#1/%d" % len(name), name + data)
        else:
            out += ar_member(name, data)
    return out


def member_ends(archive):
    """The offsets at which each member of an archive ends (with padding)."""
    ends, pos = [8], 8
    while pos + 60 <= len(archive):
        size = int(archive[pos + 48:pos + 58].strip())
        pos += 60 + size + size % 2
        ends.append(pos)
    return ends


def tree_of(root):
    """Every path under root: its bytes (None for a directory) and mtime."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            result[os.path.relpath(full, root)] = (stat.S_IFMT(st.st_mode), data,
                                                   int(st.st_mtime))
    return result


def ar_tv(path):
    """What `ar tv` says of each member: permissions, uid, gid, size."""
    rows = []
    for line in ar("tv", path).decode("utf-8").splitlines():
        perms, ids, size, rest = line.split(None, 3)
        uid, gid = ids.split("/")
        bits = 0
        for i, c in enumerate(perms[:9]):
            if c != "-":
                bits |= 1 << (8 - i)
        rows.append((rest.split(None, 4)[4], bits, int(uid), int(gid), int(size)))
    return rows


def compile_object(directory, name, source):
    path = os.path.join(directory, name + ".c")
    with open(path, "w") as f:
        f.write(source)
    common.run(["cc", "-c", "-o", os.path.join(directory, name + ".o"), path])
    return name + ".o"


def fresh_dir():
    return tempfile.mkdtemp(dir=WORK)


class ArRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("ar", "ranlib", "cc", "dpkg-deb")
        cls.src = os.path.join(WORK, "read-src")
        os.makedirs(cls.src)
        cls.objects = [
            compile_object(cls.src, "a_very_long_object_name", "int f1(void) { return 1; }\n"),
            compile_object(cls.src, "s", "int f2(void) { return 2; }\n"),
        ]
        cls.files = {
            "odd.txt": b"odd",
            "empty": b"",
            "with space.txt": b"spaced\n",
            "exactly15bytes_": b"fifteen",
            "exactly_16_bytes": b"sixteen",
            "another_long_file_name.txt": b"long\n" * 300,
        }
        for name, data in cls.files.items():
            path = os.path.join(cls.src, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (MTIME, MTIME))
        members = cls.objects + list(cls.files)
        cls.archives = {}

        def archive(label, *ar_args, names=members):
            path = os.path.join(WORK, label.replace(" ", "-") + ".a")
            ar(*ar_args, path, *names, cwd=cls.src)
            cls.archives[label] = path
            return path

        archive("ar rcS without index", "rcS")
        ar("s", archive("ar rc then ar s", "rc"))
        archive("ar rcU real times and owners", "rcU")
        archive("ar rc text only", "rc", names=list(cls.files))
        bsd = os.path.join(WORK, "bsd.a")
        with open(bsd, "wb") as f:
            f.write(bsd_archive([(n.encode(), d) for n, d in cls.files.items()]
                                + [(b"__.SYMDEF", b"\0" * 8)]))
        cls.archives["BSD made here"] = bsd
        cls.archives["dpkg-deb"] = cls.debian_package()

    @classmethod
    def debian_package(cls):
        root = os.path.join(WORK, "pkg")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr/share/doc/kofrel-test"))
        with open(os.path.join(root, "DEBIAN/control"), "w") as f:
            f.write("Package: kofrel-test\nVersion: 1.0\nArchitecture: all\n"
                    "Maintainer: Nobody <nobody@example.org>\nDescription: test package\n")
        with open(os.path.join(root, "usr/share/doc/kofrel-test/README"), "w") as f:
            f.write("a test\n" * 100)
        path = os.path.join(WORK, "kofrel-test.deb")
        common.run(["dpkg-deb", "--root-owner-group", "--build", root, path], env=ENV)
        return path

    def test_listing_matches_ar_t(self):
        for label, path in self.archives.items():
            with self.subTest(archive=label):
                result = strunk("-tf", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                names = [n for n in ar("t", path).decode().splitlines() if n != "__.SYMDEF"]
                self.assertEqual(result.stdout.decode().splitlines(), names)

    def test_extraction_matches_ar_x_from_file_and_pipe(self):
        for label, path in self.archives.items():
            expected_dir = fresh_dir()
            ar("xo", path, cwd=expected_dir)
            expected = tree_of(expected_dir)
            expected.pop("__.SYMDEF", None)  # ar extracts the BSD table; it is no file
            for source in ("file", "pipe"):
                with self.subTest(archive=label, source=source):
                    target = fresh_dir()
                    if source == "file":
                        result = strunk("-xf", path, "-C", target)
                    else:
                        with open(path, "rb") as f:
                            result = strunk("-xf", "-", "-C", target, input_bytes=f.read())
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(tree_of(target), expected)

    def test_fields_match_ar_tv(self):
        for label in ("ar rcU real times and owners", "BSD made here", "dpkg-deb"):
            path = self.archives[label]
            with self.subTest(archive=label):
                d = common.dump(path)
                self.assertEqual(d.returncode, 0, d.describe())
                got = [(e["path"], int(e["mode"], 8) & 0o777, e["uid"], e["gid"], e["size"])
                       for e in d.entries if e["path"] not in ("/", "//", "__.SYMDEF")]
                want = [row for row in ar_tv(path) if row[0] != "__.SYMDEF"]
                self.assertEqual(got, want)
                self.assertTrue(all(e["type"] == "file" for e in d.entries))

    def test_every_cut_inside_a_member_fails(self):
        with open(self.archives["ar rc text only"], "rb") as f:
            data = f.read()
        ends = set(member_ends(data))
        for cut in range(1, len(data)):
            if cut in ends:
                continue
            for mode in ("-tf", "-xf"):
                with self.subTest(cut=cut, mode=mode):
                    target = fresh_dir()
                    result = strunk(mode, "-", "-C", target, input_bytes=data[:cut])
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertNotEqual(result.stderr, b"")


class ArWrite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("ar", "ranlib", "cc")
        cls.src = os.path.join(WORK, "write-src")
        os.makedirs(os.path.join(cls.src, "sub"))
        cls.short_files = {"odd.txt": b"odd", "empty": b"", "sub/in_a_dir.txt": b"x" * 1001,
                           "exactly15bytes_": b"15"}
        cls.bsd_only = {"with space.txt": b"spaced\n", "exactly_16_bytes": b"16",
                        "a_name_of_twenty_six_bytes": b"twenty six\n"}
        for name, data in {**cls.short_files, **cls.bsd_only}.items():
            path = os.path.join(cls.src, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o640)
            os.utime(path, (MTIME, MTIME))

    def check_ar_reads(self, archive, files):
        """ar lists the members by their base names in order and extracts
        their bytes, times and permissions."""
        names = [os.path.basename(n) for n in files]
        self.assertEqual(ar("t", archive).decode().splitlines(), names)
        target = fresh_dir()
        ar("xo", archive, cwd=target)
        for name, data in files.items():
            path = os.path.join(target, os.path.basename(name))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, name)
            self.assertEqual(int(os.stat(path).st_mtime), MTIME, name)
        self.assertEqual([row[1] for row in ar_tv(archive)], [0o640] * len(files))

    def test_ar_reads_what_strunk_writes(self):
        variants = {"ar": True, "arbsd": True, "argnu": False, "arsvr4": False}
        for fmt, bsd in variants.items():
            files = {**self.short_files, **(self.bsd_only if bsd else {})}
            for to_stdout in (False, True):
                with self.subTest(format=fmt, stdout=to_stdout):
                    archive = os.path.join(fresh_dir(), "out.a")
                    if to_stdout:
                        result = strunk("-cf", "-", "--format", fmt, *files, cwd=self.src)
                        with open(archive, "wb") as f:
                            f.write(result.stdout)
                    else:
                        result = strunk("-cf", archive, "--format", fmt, *files, cwd=self.src)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.check_ar_reads(archive, files)
                    listed = strunk("-tf", archive)
                    self.assertEqual(listed.stdout.decode().splitlines(),
                                     [os.path.basename(n) for n in files])

    def test_gnu_long_names_and_directories_fail_alone(self):
        archive = os.path.join(fresh_dir(), "out.a")
        result = strunk("-cf", archive, "--format", "argnu", "odd.txt",
                        "a_name_of_twenty_six_bytes", "sub", cwd=self.src)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"a_name_of_twenty_six_bytes: Can't find string table", result.stderr)
        self.assertIn(b"sub: Regular file required for non-pseudo member", result.stderr)
        self.assertEqual(ar("t", archive).decode().splitlines(), ["odd.txt", "in_a_dir.txt"])

    def test_a_static_library_links_after_ranlib(self):
        work = fresh_dir()
        compile_object(work, "x", "int answer(void) { return 42; }\n")
        main = compile_object(work, "main",
                              "int answer(void);\nint main(void) { return answer() - 42; }\n")
        result = strunk("-cf", "libx.a", "--format", "argnu", "x.o", cwd=work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(ar("t", os.path.join(work, "libx.a")).decode(), "x.o\n")
        # The writer leaves the symbol table to the caller, as ar rcS does.
        link = subprocess.run(["cc", main, "-L.", "-lx", "-o", "prog"], cwd=work,
                              capture_output=True)
        self.assertNotEqual(link.returncode, 0)
        self.assertIn(b"no index", link.stderr)
        common.run(["ranlib", "libx.a"], cwd=work)
        common.run(["cc", main, "-L.", "-lx", "-o", "prog"], cwd=work)
        common.run([os.path.join(work, "prog")])
        listed = strunk("-tf", os.path.join(work, "libx.a"))
        self.assertEqual(listed.stdout, b"x.o\n", listed.stderr)


class ArHostile(unittest.TestCase):
    """Members that aim outside the extraction directory."""

    def sandbox(self):
        root = fresh_dir()
        target, outside = os.path.join(root, "target"), os.path.join(root, "outside")
        os.makedirs(target)
        os.makedirs(outside)
        with open(os.path.join(outside, "victim"), "wb") as f:
            f.write(b"victim\n")
        os.symlink("../outside", os.path.join(target, "link"))
        os.symlink("../outside/victim", os.path.join(target, "victimlink"))
        return target, outside

    @staticmethod
    def hostile_archives(outside):
        absolute = os.path.join(outside, "absolute.txt").encode()
        return {
            "BSD": bsd_archive([(b"../escape.txt", b"pwned"), (absolute, b"pwned"),
                                (b"sub/../../escape2.txt", b"pwned"),
                                (b"link/through.txt", b"pwned"), (b"victimlink", b"pwned"),
                                (b"fine.txt", b"ok")]),
            "GNU": b"!<arch>\n" + b"".join([
                ar_member(b"../escape.txt/", b"pwned"), ar_member(b"link/x.txt/", b"pwned"),
                ar_member(b"victimlink/", b"pwned"), ar_member(b"fine.txt/", b"ok")]),
            # A mode field that names a symbolic link still makes a file.
            "link mode": bsd_archive([]) + ar_member(b"victimlink", b"../outside/victim",
                                                     mode=b"120777"),
        }

    def test_members_cannot_reach_outside(self):
        for label in ("BSD", "GNU", "link mode"):
            with self.subTest(archive=label):
                target, outside = self.sandbox()
                data = self.hostile_archives(outside)[label]
                before = tree_of(outside)
                result = strunk("-xf", "-", input_bytes=data, cwd=target)
                self.assertEqual(tree_of(outside), before, result.stderr)
                self.assertLess(result.returncode, 128)
                if label != "link mode":
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(b"Path contains '..'", result.stderr)
                    self.assertIn(b"Cannot extract through symlink", result.stderr)
                    with open(os.path.join(target, "fine.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"ok")
                st = os.lstat(os.path.join(target, "victimlink"))
                self.assertTrue(stat.S_ISREG(st.st_mode), label)


def main():
    global STRUNK, WORK
    if len(sys.argv) > 1:
        common.TOOL = os.path.abspath(sys.argv[1])
    _, (STRUNK,) = common.programs_from_argv("strunk")
    WORK = tempfile.mkdtemp(prefix="kofrel-ar-")
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
