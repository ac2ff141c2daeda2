"""strunk's create, append and update modes (-c, -r, -u).

Run as `python3 strunk_create_test.py PATH_TO_KOFREL_DUMP`; the strunk
program is taken from the build directory above the tool's.  The control
is every other reader at hand: GNU tar and Python's tarfile read each
archive strunk writes (MirBSD pax too, for ustar), and what they extract
or report must be the tree that was archived; strunk's own extraction must
reproduce it as well.  Append and update run on archives that GNU tar and
strunk made, and GNU tar must list every old and new member.
"""

import hashlib
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None

GNU_TAR_QUIET = ["--warning=no-unknown-keyword"]
DELAYED = "strunk: Error exit delayed from previous errors.\n"
CHUNK = 4096
# A base time with a fraction of a second; every file gets its own.
BASE_NS = 1234567890 * 10**9 + 123456789


def strunk_env():
    env = common.tool_env()
    env.update(TZ="UTC", LC_ALL="C.UTF-8")
    env.pop("TAPE", None)
    return env


class Run:
    def __init__(self, args, result):
        self.args = args
        self.rc = result.returncode
        self.out = result.stdout
        self.err = result.stderr.decode("utf-8", "surrogateescape")

    def describe(self):
        return "strunk %s -> %d\nstderr: %r" % (" ".join(map(str, self.args)), self.rc,
                                                self.err[-3000:])


def check_ended_by_itself(run):
    if run.rc < 0 or run.rc == common.SANITIZER_EXIT or "Sanitizer" in run.err \
            or "runtime error:" in run.err or "INTERNAL ERROR" in run.err:
        raise AssertionError("strunk crashed: " + run.describe())


def strunk(*args, cwd=None, input_bytes=None):
    result = subprocess.run([STRUNK, *args], cwd=cwd or WORK, input=input_bytes,
                            capture_output=True, timeout=600, env=strunk_env())
    r = Run(list(args), result)
    check_ended_by_itself(r)
    return r


def gnu_tar(*args, cwd=None, input_bytes=None):
    return common.run(["tar", *GNU_TAR_QUIET, *args], cwd=cwd or WORK, input=input_bytes,
                      env=dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC"))


def pattern(size, seed):
    block = bytes((i * 131 + seed * 17 + 1) % 251 + 1 for i in range(4093))
    return (block * (size // len(block) + 1))[:size]


def write(path, data=b""):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fresh_dir(name):
    path = os.path.join(WORK, name)
    if os.path.lexists(path):
        for dirpath, dirnames, _ in os.walk(path):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(path)
    os.makedirs(path)
    return path


# ---- The tree of every entry type -------------------------------------------

def long_name(total):
    """A member name of `total` bytes under "t/" whose directories and file
    ustar can all hold up to 255 bytes: prefix (at most 155 bytes) and name
    (at most 100) split at a "/"."""
    if total <= 100:
        return "f%d" % total + "f" * (total - 2 - len("f%d" % total))
    tag = "d%d" % total
    file_length = min(99, total - 3 - len(tag))
    prefix = total - file_length - 1
    if prefix <= 100:
        directories = tag + "a" * (prefix - 2 - len(tag))
    else:
        inner = min(99, prefix - 4)
        directories = tag + "a" * (prefix - 3 - inner - len(tag)) + "/" + "b" * inner
    return directories + "/" + "n" * file_length


def build_tree(root, ustar):
    """Builds the test tree under root ("t"); without the entries ustar
    cannot hold when ustar is set."""
    files = {
        "d/file": pattern(150000, 1),      # more than two copy buffers
        "d/sub/small": b"small\n",
        "zero": b"",
        "\u00fcn\u00efc\u00f8d\u00e9-\u540d\u524d.txt": b"utf-8 name\n",
        "ro/inside": b"in a read-only directory\n",
    }
    for total in (99, 100, 101, 155, 156, 200, 255) + (() if ustar else (300,)):
        files[long_name(total)] = b"%d\n" % total
    for rel, data in files.items():
        write(os.path.join(root, rel), data)
    os.makedirs(os.path.join(root, "empty"))
    write(os.path.join(root, "links/h1"), pattern(70000, 2))
    os.link(os.path.join(root, "links/h1"), os.path.join(root, "links/h2"))
    os.link(os.path.join(root, "links/h1"), os.path.join(root, "d/h3"))
    os.symlink("d/file", os.path.join(root, "sl"))
    os.symlink("nowhere", os.path.join(root, "dangling"))
    if not ustar:
        os.symlink(("c" * 200 + "/") * 7 + "end", os.path.join(root, "longlink"))
    os.mkfifo(os.path.join(root, "fifo"))
    with open(os.path.join(root, "sparse"), "wb") as f:
        for offset, data in ((0, b"head"), (2 << 20, b"middle"), ((4 << 20) - 4, b"tail")):
            f.seek(offset)
            f.write(data)
    # Nanosecond times, directories last and deepest first (filling a
    # directory changes its time).
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        entries += [os.path.join(dirpath, n) for n in filenames + dirnames]
    entries.sort(key=lambda p: (-p.count(os.sep), p))
    for i, path in enumerate(entries + [root]):
        t = BASE_NS + i * 1000000007
        os.utime(path, ns=(t, t), follow_symlinks=False)
    os.chmod(os.path.join(root, "ro"), 0o555)
    t = BASE_NS - 5 * 10**9
    os.utime(os.path.join(root, "ro"), ns=(t, t))


def manifest(root, ns=True):
    """What a tree holds: {relative path: fields}, and its hard-link groups.
    Times in nanoseconds, or whole seconds when ns is false."""
    records, inodes = {}, {}
    for dirpath, dirnames, filenames in os.walk(root.encode()):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root.encode())
            st = os.lstat(full)
            r = {}
            if stat.S_ISLNK(st.st_mode):
                r["type"], r["target"] = "symlink", os.readlink(full)
            else:
                r["perm"] = oct(st.st_mode & 0o7777)
                mtime = st.st_mtime_ns if ns else st.st_mtime_ns // 10**9
                r["mtime"] = mtime
                if stat.S_ISDIR(st.st_mode):
                    r["type"] = "dir"
                elif stat.S_ISFIFO(st.st_mode):
                    r["type"] = "fifo"
                else:
                    r["type"] = "file"
                    with open(full, "rb") as f:
                        r["sha256"] = hashlib.sha256(f.read()).hexdigest()
                    if st.st_nlink > 1:
                        inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
            records[rel] = r
    return records, sorted(sorted(g) for g in inodes.values())


def tarfile_manifest(archive, ns=True, mode="r:"):
    """The same view of an archive, as Python's tarfile reads it (members
    under "t/")."""
    records, groups = {}, {}
    with tarfile.open(archive, mode) as tf:
        members = tf.getmembers()
        by_name = {m.name: m for m in members}
        for m in members:
            if m.name == "t":
                continue
            assert m.name.startswith("t/"), m.name
            rel = m.name[2:].encode("utf-8", "surrogateescape")
            r = {}
            if m.issym():
                r["type"], r["target"] = "symlink", m.linkname.encode("utf-8", "surrogateescape")
            else:
                r["perm"] = oct(m.mode & 0o7777)
                if "mtime" in m.pax_headers:
                    s, n = common.pax_time(m.pax_headers["mtime"])
                    mtime = s * 10**9 + n
                else:
                    mtime = int(m.mtime) * 10**9
                r["mtime"] = mtime if ns else mtime // 10**9
                if m.isdir():
                    r["type"] = "dir"
                elif m.isfifo():
                    r["type"] = "fifo"
                else:
                    r["type"] = "file"
                    source = by_name[m.linkname] if m.islnk() else m
                    data = tf.extractfile(source).read()
                    r["sha256"] = hashlib.sha256(data).hexdigest()
                    if m.islnk():
                        target = m.linkname[2:].encode("utf-8", "surrogateescape")
                        groups.setdefault(target, {target}).add(rel)
            records[rel] = r
    return records, sorted(sorted(g) for g in groups.values())


class TreeCase(unittest.TestCase):
    def assert_same_tree(self, label, got, want):
        got_records, got_links = got
        want_records, want_links = want
        problems = []
        for rel in sorted(set(got_records) | set(want_records)):
            if got_records.get(rel) != want_records.get(rel):
                problems.append("%s: %r: expected %r, got %r" % (
                    label, rel, want_records.get(rel), got_records.get(rel)))
        if got_links != want_links:
            problems.append("%s: hard links %r, expected %r" % (label, got_links, want_links))
        if problems:
            self.fail("\n".join(problems[:20]))

    def assert_ok(self, r):
        if r.rc != 0 or r.err:
            self.fail("expected a clean run: " + r.describe())


def extract_with(tool, archive, out):
    if tool == "gnu tar":
        gnu_tar("-xpf", archive, "-C", out)
    elif tool == "mirbsd pax":
        common.run(["pax", "-r", "-pe", "-f", archive], cwd=out)
    elif tool == "strunk":
        r = strunk("-xf", archive, "-C", out)
        if r.rc != 0 or r.err:
            raise AssertionError("strunk -x failed: " + r.describe())


class CreateEveryEntryType(TreeCase):
    """Each format and each compression, read back by every reader."""

    @classmethod
    def setUpClass(cls):
        common.require_programs("tar", "pax", "gzip", "bzip2", "xz", "lzma")
        cls.trees = {}
        for ustar in (False, True):
            base = fresh_dir("every-ustar" if ustar else "every")
            build_tree(os.path.join(base, "t"), ustar)
            cls.trees[ustar] = base

    def check_format(self, label, options, ustar, ns, readers):
        base = self.trees[ustar]
        archive = os.path.join(WORK, "every-%s.tar" % label)
        r = strunk("-cf", archive, *options, "t", cwd=base)
        self.assert_ok(r)
        want = manifest(os.path.join(base, "t"), ns)
        self.assert_same_tree(label + " tarfile", tarfile_manifest(archive, ns), want)
        for tool in readers:
            out = fresh_dir("out-%s-%s" % (label, tool.replace(" ", "-")))
            extract_with(tool, archive, out)
            self.assert_same_tree("%s %s" % (label, tool), manifest(os.path.join(out, "t"), ns),
                                  manifest(os.path.join(base, "t"), ns))

    def test_default_restricted_pax(self):
        self.check_format("default", [], False, False, ["gnu tar", "strunk"])

    def test_pax_keeps_nanoseconds(self):
        self.check_format("pax", ["--format", "pax"], False, True, ["gnu tar", "strunk"])

    def test_ustar(self):
        self.check_format("ustar", ["--format", "ustar"], True, False,
                          ["gnu tar", "mirbsd pax", "strunk"])

    def test_ustar_refuses_what_it_cannot_hold(self):
        """Entries ustar cannot describe are reported and the run fails;
        the archive still holds everything else."""
        base = self.trees[False]
        archive = os.path.join(WORK, "ustar-refused.tar")
        r = strunk("-cf", archive, "--format", "ustar", "t", cwd=base)
        self.assertEqual(r.rc, 1, r.describe())
        self.assertIn("t/longlink: Link contents too long", r.err)
        self.assertIn("t/" + long_name(300)[:20], r.err)
        names = gnu_tar("-tf", archive).decode().split("\n")
        self.assertIn("t/d/file", names)
        self.assertNotIn("t/longlink", names)

    def test_compressions(self):
        base = self.trees[False]
        want = manifest(os.path.join(base, "t"), False)
        for option, program in (("-z", "gzip"), ("-j", "bzip2"), ("-J", "xz"),
                                ("--lzma", "lzma")):
            with self.subTest(option=option):
                archive = os.path.join(WORK, "every%s.tar.c" % option)
                self.assert_ok(strunk("-cf", archive, option, "t", cwd=base))
                plain = archive + ".plain"
                with open(plain, "wb") as f:
                    f.write(common.run([program, "-dc", archive]))
                self.assert_same_tree(option + " tarfile", tarfile_manifest(plain, False), want)
                out = fresh_dir("out-compressed")
                extract_with("strunk", archive, out)
                self.assert_same_tree(option + " strunk", manifest(os.path.join(out, "t"), False),
                                      want)


# ---- The order of the members -----------------------------------------------

# Directory modes of the nested tree, by path under its root.
NESTED_DIRS = {"": 0o755, "a": 0o750, "a/b": 0o700, "a/b/c": 0o751, "a/b/c/d": 0o750,
               "a/e": 0o711, "f": 0o750, "f/g": 0o705, "f/g/h": 0o755, "empty": 0o700}


def build_nested_tree(root):
    """Directories four levels deep, several side by side, each with a dozen
    files and a link (enough names for the file system to list them in an
    order of its own); modes that are not the umask's, and times in the
    past, a second apart, set deepest first (filling a directory changes
    its time)."""
    for rel in NESTED_DIRS:
        os.makedirs(os.path.join(root, rel), exist_ok=True)
    for rel in NESTED_DIRS:
        if rel != "empty":
            for i in range(12):
                write(os.path.join(root, rel, "file%02d" % i), b"%s %d\n" % (rel.encode(), i))
            os.symlink("file00", os.path.join(root, rel, "link"))
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        entries += [os.path.join(dirpath, n) for n in filenames + dirnames]
    entries.sort(key=lambda p: (-p.count(os.sep), p))
    for i, path in enumerate(entries + [root]):
        t = 946684800 + i  # from 2000-01-01 on
        os.utime(path, (t, t), follow_symlinks=False)
    for rel, mode in NESTED_DIRS.items():
        os.chmod(os.path.join(root, rel), mode)


def depth_first_order(root):
    """Every path under root (root first) as a walk that reads each
    directory's names in the order the file system lists them and goes
    into a subdirectory as soon as it is named."""
    order = [root]
    with os.scandir(root) as it:
        names = [e.name for e in it]
    for name in names:
        path = os.path.join(root, name)
        if os.path.isdir(path) and not os.path.islink(path):
            order += depth_first_order(path)
        else:
            order.append(path)
    return order


def member_names(archive):
    """The members in archive order, as GNU tar lists them, without the
    trailing "/" of directories."""
    listed = gnu_tar("-tf", archive).decode("utf-8", "surrogateescape").split("\n")
    return [name.rstrip("/") for name in listed if name]


class MemberOrder(TreeCase):
    """Each directory's contents follow it at once, depth first, in the order
    the file system lists them: the order GNU tar writes, and the one its
    extraction needs to give every directory its own time and mode."""

    @classmethod
    def setUpClass(cls):
        common.require_programs("tar")
        cls.base = fresh_dir("nested")
        build_nested_tree(os.path.join(cls.base, "t"))

    def test_gnu_tar_restores_every_directory(self):
        source = os.path.join(self.base, "t")
        for label, options in (("default", []), ("ustar", ["--format", "ustar"])):
            with self.subTest(format=label):
                archive = os.path.join(WORK, "nested-%s.tar" % label)
                self.assert_ok(strunk("-cf", archive, *options, "t", cwd=self.base))
                out = fresh_dir("out-nested-" + label)
                gnu_tar("-xpf", archive, "-C", out)
                self.assert_same_tree(label, manifest(os.path.join(out, "t"), ns=False),
                                      manifest(source, ns=False))
                got, want = os.stat(os.path.join(out, "t")), os.stat(source)
                self.assertEqual((oct(got.st_mode), int(got.st_mtime)),
                                 (oct(want.st_mode), int(want.st_mtime)))

    def test_order_matches_gnu_tar(self):
        # Both programs read the same directories on the same file system,
        # so both see the same listing order; GNU tar keeps it with
        # --sort=none.  A walk of our own in that order is a third opinion.
        source = os.path.join(self.base, "t")
        self.assertEqual(member_names(self.create_with_gnu_tar()),
                         [os.path.relpath(p, self.base) for p in depth_first_order(source)])
        exclusions = ["--exclude", "c", "--exclude", "file0*"]
        for ours, theirs in (([], []), (exclusions, exclusions), (["-n"], ["--no-recursion"])):
            with self.subTest(options=ours):
                archive = os.path.join(WORK, "order.tar")
                self.assert_ok(strunk("-cf", archive, *ours, "t", cwd=self.base))
                self.assertEqual(member_names(archive),
                                 member_names(self.create_with_gnu_tar(*theirs)))

    def create_with_gnu_tar(self, *options):
        archive = os.path.join(WORK, "gnu-order.tar")
        gnu_tar("--sort=none", "-cf", archive, *options, "t", cwd=self.base)
        return archive


class CreateLargeFile(unittest.TestCase):
    """A file over 8 GiB (sparse on disk) is archived whole in pax, where
    GNU tar reads it back byte for byte; ustar refuses it."""

    SIZE = (8 << 30) + 3 * CHUNK
    MARKS = ((0, b"first"), (4 << 30, b"middle"), ((8 << 30) + 2 * CHUNK, b"last"))

    @classmethod
    def setUpClass(cls):
        cls.dir = fresh_dir("large")
        with open(os.path.join(cls.dir, "big"), "wb") as f:
            for offset, data in cls.MARKS:
                f.seek(offset)
                f.write(data)
            f.truncate(cls.SIZE)

    def test_pax_member_over_8_gib(self):
        creator = subprocess.Popen([STRUNK, "-cf", "-", "big"], cwd=self.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=strunk_env())
        extractor = subprocess.Popen(["tar", *GNU_TAR_QUIET, "-xOf", "-"], stdin=creator.stdout,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        creator.stdout.close()
        marks = dict(self.MARKS)
        offset, wrong = 0, []
        zero = bytes(1 << 20)
        while True:
            block = extractor.stdout.read(1 << 20)
            if not block:
                break
            expected_marks = [(o, d) for o, d in marks.items() if offset <= o < offset + len(block)]
            check = bytearray(block)
            for o, d in expected_marks:
                if bytes(check[o - offset:o - offset + len(d)]) != d:
                    wrong.append(o)
                check[o - offset:o - offset + len(d)] = bytes(len(d))
            if check != zero[:len(check)]:
                wrong.append(offset)
            offset += len(block)
        extractor.stdout.close()
        with extractor.stderr, creator.stderr:
            self.assertEqual(extractor.wait(), 0, extractor.stderr.read())
            self.assertEqual(creator.wait(), 0, creator.stderr.read())
        self.assertEqual(offset, self.SIZE)
        self.assertEqual(wrong, [])

    def test_ustar_refuses(self):
        r = strunk("-cf", os.devnull, "--format", "ustar", "big", cwd=self.dir)
        self.assertEqual(r.rc, 1, r.describe())
        self.assertTrue(r.err.startswith("strunk: big: "), r.describe())


# ---- Append and update -------------------------------------------------------

def listing(archive):
    return gnu_tar("-tf", archive).decode("utf-8", "surrogateescape").splitlines()


class AppendAndUpdate(unittest.TestCase):
    def setUp(self):
        self.dir = fresh_dir("append")
        write(os.path.join(self.dir, "a"), b"a\n")
        write(os.path.join(self.dir, "dir/b"), b"b\n")
        write(os.path.join(self.dir, "new"), b"new\n")
        for p in ("a", "dir/b", "dir", "new"):
            os.utime(os.path.join(self.dir, p), ns=(BASE_NS, BASE_NS))

    def path(self, name):
        return os.path.join(self.dir, name)

    def make_archive(self, maker, name):
        archive = self.path(name)
        if maker == "gnu tar":
            gnu_tar("-cf", archive, "a", "dir", cwd=self.dir)
        elif maker == "gnu tar pax":
            gnu_tar("--format=pax", "-cf", archive, "a", "dir", cwd=self.dir)
        else:
            self.assertEqual(strunk("-cf", archive, "a", "dir", cwd=self.dir).rc, 0)
        return archive

    def test_append_lists_old_and_new(self):
        for maker in ("gnu tar", "gnu tar pax", "strunk"):
            with self.subTest(maker=maker):
                archive = self.make_archive(maker, "r.tar")
                r = strunk("-rf", archive, "new", "dir/b", cwd=self.dir)
                self.assertEqual((r.rc, r.err), (0, ""))
                self.assertEqual(listing(archive), ["a", "dir/", "dir/b", "new", "dir/b"])
                out = fresh_dir("append-out")
                gnu_tar("-xf", archive, "-C", out)
                with open(os.path.join(out, "new"), "rb") as f:
                    self.assertEqual(f.read(), b"new\n")

    def test_update_adds_only_newer_files(self):
        for maker in ("gnu tar", "strunk"):
            with self.subTest(maker=maker):
                archive = self.make_archive(maker, "u.tar")
                with open(archive, "rb") as f:
                    before = f.read()
                r = strunk("-uf", archive, "a", "dir", cwd=self.dir)
                self.assertEqual((r.rc, r.err), (0, ""))
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), before, "an unchanged tree added something")
                later = BASE_NS + 10**9
                os.utime(self.path("dir/b"), ns=(later, later))
                # "./a" is the member "a", which has not changed.
                self.assertEqual(strunk("-uf", archive, "./a", "dir", "new", cwd=self.dir).rc, 0)
                self.assertEqual(listing(archive), ["a", "dir/", "dir/b", "dir/b", "new"])
                with open(archive, "rb") as f:
                    before = f.read()
                self.assertEqual(strunk("-uf", archive, "a", "dir", "new", cwd=self.dir).rc, 0)
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), before, "a second update added something")
                os.utime(self.path("dir/b"), ns=(BASE_NS, BASE_NS))

    def test_update_compares_rewritten_names(self):
        archive = self.path("s.tar")
        rule = ["-s", ",^dir,renamed,"]
        self.assertEqual(strunk("-cf", archive, *rule, "dir", cwd=self.dir).rc, 0)
        with open(archive, "rb") as f:
            before = f.read()
        self.assertEqual(strunk("-uf", archive, *rule, "dir", cwd=self.dir).rc, 0)
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), before)
        absolute = self.path("abs.tar")
        self.assertEqual(strunk("-cf", absolute, self.path("a")).rc, 0)
        with open(absolute, "rb") as f:
            before = f.read()
        self.assertEqual(strunk("-uf", absolute, self.path("a")).rc, 0)
        with open(absolute, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_append_refusals(self):
        plain = self.make_archive("strunk", "plain.tar")
        common.run(["gzip", "-k", plain])
        damaged = self.path("damaged.tar")
        with open(plain, "rb") as f:
            data = f.read()
        with open(damaged, "wb") as f:
            f.write(data[:1024 + 100])  # the second member's header is cut
        cases = [
            (["-rf", plain + ".gz", "new"], "strunk: Cannot append to compressed archive.\n"),
            (["-rf", os.devnull, "new"], "strunk: Cannot append to %s: not a regular file.\n"
             % os.devnull),
            (["-r", "--format", "cpio", "-f", plain, "new"],
             "strunk: Format cpio is incompatible with the archive %s.\n" % plain),
            (["-rf", plain], "strunk: no files or directories specified\n"),
            (["-uf", plain], "strunk: no files or directories specified\n"),
            (["-uf", self.path("missing.tar"), "new"], None),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = strunk(*args, cwd=self.dir)
                self.assertEqual(r.rc, 1, r.describe())
                if message is not None:
                    self.assertEqual(r.err, message)
        with open(plain, "rb") as f:
            self.assertEqual(f.read(), data)
        r = strunk("-rf", damaged, "new", cwd=self.dir)
        self.assertEqual(r.rc, 1, r.describe())
        self.assertIn("damaged", r.err)
        with open(damaged, "rb") as f:
            self.assertEqual(f.read(), data[:1124], "a damaged archive was written to")

    def test_append_creates_missing_archive(self):
        archive = self.path("created.tar")
        self.assertEqual(strunk("-rf", archive, "new", cwd=self.dir).rc, 0)
        self.assertEqual(listing(archive), ["new"])
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o644)

    def test_append_passes_over_a_member_the_reader_warns_about(self):
        """A pax path that is not UTF-8 makes the reader warn; the member
        stays, and the new one goes after it."""
        archive = self.path("warned.tar")
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as tf:
            info = tarfile.TarInfo("\u00e9t\u00e9")
            info.size = 3
            tf.addfile(info, tarfile.io.BytesIO(b"abc"))
        with open(archive, "r+b") as f:
            data = f.read()
            record = "path=\u00e9t\u00e9".encode()
            at = data.index(record)
            f.seek(at + 5)
            f.write(b"\xff\xfe")
        r = strunk("-rf", archive, "new", cwd=self.dir)
        self.assertEqual((r.rc, r.err), (0, ""))
        self.assertEqual(len(listing(archive)), 2)
        self.assertEqual(listing(archive)[1], "new")


# ---- Choosing what goes in ---------------------------------------------------

def names_in(archive):
    with tarfile.open(archive) as tf:
        return [m.name + ("/" if m.isdir() else "") for m in tf.getmembers()]


class Selection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = fresh_dir("select")
        for rel in ("one/x", "one/y", "two/z", "two/deep/w", "-C"):
            write(os.path.join(cls.dir, rel), rel.encode())
        os.symlink("../two", os.path.join(cls.dir, "one/to-two"))
        os.symlink("one", os.path.join(cls.dir, "link-one"))
        old = 946684800 * 10**9  # 2000-01-01
        new = 1640995200 * 10**9  # 2022-01-01
        for rel in ("one/x", "two/z", "two/deep", "two", "one"):
            os.utime(os.path.join(cls.dir, rel), ns=(old, old))
        os.utime(os.path.join(cls.dir, "one/y"), ns=(new, new))
        os.utime(os.path.join(cls.dir, "two/deep/w"), ns=(new, new))
        os.utime(os.path.join(cls.dir, "two/deep"), ns=(old, old))
        for rel in ("one/to-two", "link-one"):
            os.utime(os.path.join(cls.dir, rel), ns=(old, old), follow_symlinks=False)

    def create(self, *args, input_bytes=None):
        archive = os.path.join(WORK, "select.tar")
        r = strunk("-cf", archive, *args, cwd=self.dir, input_bytes=input_bytes)
        self.assertEqual(r.rc, 0, r.describe())
        return names_in(archive)

    def test_listings(self):
        cases = [
            (["-C", "one", "x", "-C", "../two", "z"], ["x", "z"]),
            (["-Cone", "x", "y"], ["x", "y"]),
            (["--exclude", "y", "--exclude", "deep", "one", "two"],
             ["one/", "one/x", "one/to-two", "two/", "two/z"]),
            (["-s", ",^one/,ONE/,", "one/x", "two/z"], ["ONE/x", "two/z"]),
            (["-n", "one", "two/deep"], ["one/", "two/deep/"]),
            (["--newer-mtime", "2010-01-01", "one", "two"], ["one/y", "two/deep/w"]),
            (["-L", "link-one"], ["link-one/", "link-one/x", "link-one/y", "link-one/to-two/",
                                  "link-one/to-two/z", "link-one/to-two/deep/",
                                  "link-one/to-two/deep/w"]),
            (["-H", "link-one"], ["link-one/", "link-one/x", "link-one/y", "link-one/to-two"]),
            (["link-one"], ["link-one"]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(sorted(self.create(*args)), sorted(want))

    def test_link_to_an_ancestor_is_not_walked_forever(self):
        base = fresh_dir("loop")
        write(os.path.join(base, "top/file"), b"f")
        os.symlink(".", os.path.join(base, "top/up"))
        archive = os.path.join(WORK, "loop.tar")
        r = strunk("-cLf", archive, "top", cwd=base)
        self.assertEqual(r.rc, 1, r.describe())
        self.assertIn("strunk: top/up: Couldn't visit directory: Too many levels of symbolic "
                      "links\n", r.err)
        self.assertEqual(sorted(names_in(archive)), ["top/", "top/file", "top/up/"])

    def test_names_files(self):
        self.assertEqual(self.create("-T", "-", input_bytes=b"one/x\n-C\ntwo\nz\n"),
                         ["one/x", "z"])
        self.assertEqual(self.create("--null", "-T", "-", input_bytes=b"-C\0two/z\0"),
                         ["-C", "two/z"])
        r = strunk("-cf", os.path.join(WORK, "sel.tar"), "-T", "-", cwd=self.dir,
                   input_bytes=b"one/x\n-C\n")
        self.assertEqual(r.rc, 1)
        self.assertIn("Unexpected end of filename list; directory expected after -C", r.err)
        r = strunk("-cf", os.path.join(WORK, "sel.tar"), cwd=self.dir)
        self.assertEqual((r.rc, r.err), (1, "strunk: no files or directories specified\n"))

    def test_copying_archives(self):
        source = os.path.join(WORK, "source.tar")
        gnu_tar("-cf", source, "one", "two", cwd=self.dir)
        self.assertEqual(sorted(self.create("--exclude", "deep", "@" + source, "-C", "one", "x")),
                         ["one/", "one/to-two", "one/x", "one/y", "two/", "two/z", "x"])
        with open(source, "rb") as f:
            got = self.create("--newer-mtime", "2010-01-01", "@-", input_bytes=f.read())
        self.assertEqual(got, ["one/y", "two/deep/w"])
        r = strunk("-cf", os.path.join(WORK, "sel.tar"), "@" + os.path.join(WORK, "nothing"),
                   "one/x", cwd=self.dir)
        self.assertEqual(r.rc, 1, r.describe())
        self.assertEqual(names_in(os.path.join(WORK, "sel.tar")), ["one/x"])

    def test_one_file_system(self):
        base = fresh_dir("mounts")
        os.makedirs(os.path.join(base, "top/mnt"))
        write(os.path.join(base, "top/file"), b"f")
        mount = subprocess.run(["mount", "-t", "tmpfs", "none", os.path.join(base, "top/mnt")],
                               capture_output=True)
        if mount.returncode != 0:
            raise RuntimeError("cannot mount a tmpfs: %s" % mount.stderr.decode())
        try:
            write(os.path.join(base, "top/mnt/inside"), b"i")
            archive = os.path.join(WORK, "fs.tar")
            r = strunk("-cf", archive, "--one-file-system", "top", cwd=base)
            self.assertEqual(r.rc, 0, r.describe())
            self.assertEqual(sorted(names_in(archive)), ["top/", "top/file", "top/mnt/"])
        finally:
            subprocess.run(["umount", os.path.join(base, "top/mnt")])


# ---- Output, messages and files that change --------------------------------------

class OutputAndMessages(unittest.TestCase):
    def setUp(self):
        self.dir = fresh_dir("output")
        write(os.path.join(self.dir, "f"), pattern(5000, 3))

    def test_stdout_totals_verbose_and_blocks(self):
        r = strunk("-cf", "-", "f", cwd=self.dir)
        self.assertEqual(r.rc, 0)
        with tarfile.open(fileobj=tarfile.io.BytesIO(r.out)) as tf:
            self.assertEqual(tf.getnames(), ["f"])
        self.assertEqual(len(r.out) % 10240, 0)
        os.makedirs(os.path.join(self.dir, "d"))
        archive = os.path.join(WORK, "totals.tar")
        r = strunk("-cv", "--totals", "-b", "1", "-f", archive, "f", "d", cwd=self.dir)
        self.assertEqual(r.rc, 0)
        size = os.path.getsize(archive)
        self.assertEqual(size % 512, 0)
        self.assertEqual(r.err, "a f\na d\nTotal bytes written: %d\n" % size)

    def test_archive_itself_is_skipped(self):
        r = strunk("-cf", "self.tar", ".", cwd=self.dir)
        self.assertEqual(r.rc, 0, r.describe())
        self.assertIn("./self.tar: Can't add archive to itself", r.err)
        self.assertNotIn("./self.tar", names_in(os.path.join(self.dir, "self.tar")))

    def test_unreadable_sources_fail_the_run(self):
        write(os.path.join(self.dir, "secret"), b"s")
        os.chmod(os.path.join(self.dir, "secret"), 0)
        write(os.path.join(self.dir, "closed/x"), b"x")
        os.chmod(os.path.join(self.dir, "closed"), 0)
        try:
            r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                STRUNK, "-cf", "-", "f", "closed", "secret", "missing"],
                               cwd=self.dir, capture_output=True, env=strunk_env())
        finally:
            os.chmod(os.path.join(self.dir, "closed"), 0o755)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 1, err)
        self.assertIn("strunk: closed: Couldn't visit directory: Permission denied\n", err)
        self.assertIn("strunk: secret: could not open file: Permission denied\n", err)
        self.assertIn("strunk: missing: Cannot stat: No such file or directory\n", err)
        self.assertTrue(err.endswith(DELAYED), err)
        with tarfile.open(fileobj=tarfile.io.BytesIO(r.stdout)) as tf:
            self.assertEqual(tf.getnames(), ["f", "closed"])


class HeldLinks(unittest.TestCase):
    """The cpio newc format holds a file's links back until the last one
    (or the end of the run) and then writes the data, through a path valid
    from wherever the run is by then.  Until then the file may be replaced:
    by a symbolic link (never followed) or another file (whose status is not
    the header's); either is reported and the run fails."""

    def setUp(self):
        self.dir = fresh_dir("held")
        write(os.path.join(self.dir, "h/one"), b"linked\n")
        os.link(os.path.join(self.dir, "h/one"), os.path.join(self.dir, "h/two"))
        os.link(os.path.join(self.dir, "h/one"), os.path.join(self.dir, "h/three"))
        write(os.path.join(self.dir, "other"), b"other data\n")
        write(os.path.join(self.dir, "big"), pattern(4 << 20, 5))

    def test_links_written_at_the_end_open_from_anywhere(self):
        archive = os.path.join(WORK, "held.cpio")
        r = strunk("-cf", archive, "--format", "newc", "-C", self.dir, "h/one", "h/two",
                   cwd="/")
        self.assertEqual((r.rc, r.err), (0, ""))
        out = fresh_dir("held-out")
        with open(archive, "rb") as f:
            common.run(["cpio", "-id", "--quiet"], cwd=out, input=f.read())
        for name in ("one", "two"):
            with open(os.path.join(out, "h", name), "rb") as f:
                self.assertEqual(f.read(), b"linked\n")
        self.assertTrue(os.path.samefile(os.path.join(out, "h/one"), os.path.join(out, "h/two")))

    def test_replaced_before_the_data_is_read(self):
        held = os.path.join(self.dir, "h/two")
        replacements = {
            "symbolic link": (lambda: os.symlink(os.path.join(self.dir, "other"), held),
                              "h/two: could not open file: Too many levels of symbolic links"),
            "other file": (lambda: os.link(os.path.join(self.dir, "other"), held),
                           "h/two: file was replaced while being archived; skipped"),
        }
        for label, (replace, message) in replacements.items():
            with self.subTest(replacement=label):
                if os.path.lexists(held):
                    os.unlink(held)
                os.link(os.path.join(self.dir, "h/one"), held)
                # "big" keeps strunk writing into a pipe nobody reads yet,
                # with h/two held back.
                proc = subprocess.Popen([STRUNK, "-cf", "-", "--format", "newc", "h/one",
                                         "h/two", "big"], cwd=self.dir,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=strunk_env())
                wait_until_reading(proc, os.path.join(self.dir, "big"))
                os.unlink(held)
                replace()
                out, err = proc.communicate(timeout=120)
                err = err.decode()
                self.assertEqual(proc.returncode, 1, err)
                self.assertIn("strunk: " + message + "\n", err)
                self.assertNotIn(b"other data", out)


def wait_until_reading(proc, path, timeout=20):
    """Waits until proc has path open and has read some of it."""
    deadline = time.time() + timeout
    real = os.path.realpath(path)
    while time.time() < deadline:
        try:
            for fd in os.listdir("/proc/%d/fd" % proc.pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)) != real:
                        continue
                    with open("/proc/%d/fdinfo/%s" % (proc.pid, fd)) as f:
                        if int(f.readline().split()[1]) > 0:
                            return
                except OSError:
                    pass
        except OSError:
            pass
        time.sleep(0.005)
    raise AssertionError("strunk never started reading " + path)


def converse(proc, answers_socket, answers):
    """Answers each " (y/N)? " question strunk asks on its standard error
    (a socket, since the answer is read from the same descriptor) and
    returns everything it wrote there."""
    said = b""
    for asked, answer in enumerate(answers, 1):
        while said.count(b" (y/N)? ") < asked:
            chunk = answers_socket.recv(4096)
            if not chunk:
                raise AssertionError("strunk stopped asking: %r" % said)
            said += chunk
        answers_socket.sendall(answer)
    answers_socket.shutdown(socket.SHUT_WR)
    while chunk := answers_socket.recv(4096):
        said += chunk
    proc.wait(timeout=60)
    return said.decode()


class Interaction(unittest.TestCase):
    def test_progress_report_and_questions(self):
        base = fresh_dir("interaction")
        write(os.path.join(base, "big"), pattern(4 << 20, 6))
        write(os.path.join(base, "small"), b"small")
        proc = subprocess.Popen([STRUNK, "-cf", "-", "big"], cwd=base, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=strunk_env())
        wait_until_reading(proc, os.path.join(base, "big"))
        proc.send_signal(signal.SIGUSR1)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        self.assertRegex(err.decode(), r"^In: \d+ files, \d+ bytes; Out: \d+ bytes, "
                         r"compression -?\d+%\nCurrent: big \(\d+/4194304 bytes\)\n$")

        ours, theirs = socket.socketpair()
        with ours, theirs:
            proc = subprocess.Popen([STRUNK, "-cwf", "asked.tar", "big", "small"], cwd=base,
                                    stdin=subprocess.DEVNULL, stderr=theirs, env=strunk_env())
            theirs.close()
            said = converse(proc, ours, [b"n\n", b"y\n"])
        self.assertEqual(proc.returncode, 0, said)
        self.assertEqual(said, "add 'big' (y/N)? add 'small' (y/N)? ")
        self.assertEqual(names_in(os.path.join(base, "asked.tar")), ["small"])


class ChangingFiles(unittest.TestCase):
    """A file changed while strunk reads it.  strunk writes to a pipe that
    is not read until the file has changed, so it is caught mid-file."""

    SIZE = 4 << 20

    def archive_while(self, change):
        base = fresh_dir("changing")
        path = os.path.join(base, "moving")
        data = pattern(self.SIZE, 4)
        write(path, data)
        proc = subprocess.Popen([STRUNK, "-cf", "-", "moving"], cwd=base,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=strunk_env())
        wait_until_reading(proc, path)
        change(path)
        out, err = proc.communicate(timeout=120)
        with tarfile.open(fileobj=tarfile.io.BytesIO(out)) as tf:
            member = tf.getmember("moving")
            content = tf.extractfile(member).read()
        return proc.returncode, err.decode(), member.size, content, data

    def test_shrinking_file(self):
        rc, err, size, content, data = self.archive_while(lambda p: os.truncate(p, 1000))
        self.assertEqual(rc, 1, err)
        self.assertEqual(size, self.SIZE)
        self.assertIn("moving: File shrank while being archived", err)
        kept = len(content.rstrip(b"\0"))  # the pattern has no zero bytes
        self.assertGreaterEqual(kept, 1000)
        self.assertEqual(content[:kept], data[:kept])

    def test_growing_file(self):
        def grow(path):
            with open(path, "ab") as f:
                f.write(b"more" * 100000)
        rc, err, size, content, data = self.archive_while(grow)
        self.assertEqual(rc, 0, err)
        self.assertEqual(size, self.SIZE)
        self.assertEqual(content, data)
        self.assertIn("moving: Truncated write; file may have grown while being archived.", err)


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    # One test runs strunk as an unprivileged user.
    with common.work_directory("strunk-create-", mode=0o755) as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
