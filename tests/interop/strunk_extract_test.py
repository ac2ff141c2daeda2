"""strunk's extract mode.

Run as `python3 strunk_extract_test.py PATH_TO_KOFREL_DUMP`; the strunk
program is taken from the build directory above the tool's.  GNU tar's own
extraction of the same archive is the control for the extracted tree;
hostile archives are made with Python's tarfile.
"""

import hashlib
import io
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None
IS_ROOT = os.geteuid() == 0
DELAYED = "strunk: Error exit delayed from previous errors.\n"
MTIME = 1234567890
MTIME_NS = 1234567890123456789


def strunk_env(no_leak_check=False):
    env = common.tool_env()
    env.update(TZ="UTC", LC_ALL="C.UTF-8")
    env.pop("TAPE", None)
    if no_leak_check:
        # The leak checker reads /proc, which a new root does not have.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


class Run:
    def __init__(self, args, returncode, out, err):
        self.args, self.rc = args, returncode
        self.out = out
        self.err = err.decode("utf-8", "surrogateescape")

    def describe(self):
        return "strunk %s -> %d\nstderr: %r" % (" ".join(self.args), self.rc, self.err[-3000:])


def strunk(*args, cwd=None, input_bytes=None, no_leak_check=False, preexec_fn=None):
    cmd = [STRUNK, *args]
    result = subprocess.run(cmd, cwd=cwd or WORK, input=input_bytes, capture_output=True,
                            timeout=300, env=strunk_env(no_leak_check), preexec_fn=preexec_fn)
    run = Run(list(args), result.returncode, result.stdout, result.stderr)
    if run.rc < 0 or run.rc == common.SANITIZER_EXIT or "Sanitizer" in run.err \
            or "runtime error:" in run.err or "INTERNAL ERROR" in run.err:
        raise AssertionError("strunk crashed: " + run.describe())
    return run


def gnu_tar(*args, cwd=None):
    return common.run(["tar", *args], cwd=cwd or WORK)


def new_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=WORK)


def write(path, data, mode=None, mtime_ns=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---- Snapshots of trees ----------------------------------------------------------

KIND = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "symlink",
        stat.S_IFIFO: "fifo", stat.S_IFCHR: "chr", stat.S_IFBLK: "blk"}


def has_holes(path, st):
    """Whether the file leaves part of its length unallocated."""
    return st.st_size > 0 and st.st_blocks * 512 < st.st_size


def snapshot(root, times=True):
    """Everything an extraction decides about a tree: per path its kind,
    permissions, owner, times, contents, link target, device number and
    holes, and which paths share an inode."""
    tree, inodes = {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.fsencode(os.path.relpath(path, root))
            st = os.lstat(path)
            kind = KIND.get(stat.S_IFMT(st.st_mode), "other")
            record = {"kind": kind, "uid": st.st_uid, "gid": st.st_gid}
            if kind != "symlink":
                record["perm"] = oct(stat.S_IMODE(st.st_mode))
            if times and kind != "symlink":
                record["mtime_ns"] = st.st_mtime_ns
            if kind == "file":
                record["size"] = st.st_size
                record["sha256"] = hashlib.sha256(read_bytes(path)).hexdigest()
                record["holes"] = has_holes(path, st)
                inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
            elif kind == "symlink":
                record["target"] = os.readlink(os.fsencode(path))
            elif kind in ("chr", "blk"):
                record["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
            tree[rel] = record
    links = sorted(sorted(group) for group in inodes.values() if len(group) > 1)
    return tree, links


def tree_differences(want, got):
    (want_tree, want_links), (got_tree, got_links) = want, got
    problems = []
    for path in sorted(set(want_tree) | set(got_tree)):
        w, g = want_tree.get(path), got_tree.get(path)
        if w != g:
            problems.append("%r: expected %r, got %r" % (path, w, g))
    if want_links != got_links:
        problems.append("hard links: expected %r, got %r" % (want_links, got_links))
    return problems


# ---- Archives from GNU tar and from tarfile --------------------------------------

def source_tree(root):
    """A tree with one of each kind of object, fixed times, and names that
    need the long-name and multibyte paths of the formats."""
    top = os.path.join(root, "top")
    write(os.path.join(top, "file.txt"), b"hello, world\n" * 100, 0o644, MTIME_NS)
    write(os.path.join(top, "exec.sh"), b"#!/bin/sh\n", 0o755, MTIME_NS)
    write(os.path.join(top, "setuid"), b"s", 0o4755, MTIME_NS)
    write(os.path.join(top, "empty"), b"", 0o600, MTIME_NS)
    write(os.path.join(top, "dir/nested/deep.txt"), b"deep\n", 0o640, MTIME_NS)
    os.link(os.path.join(top, "file.txt"), os.path.join(top, "hard"))
    os.link(os.path.join(top, "file.txt"), os.path.join(top, "dir/hard2"))
    os.symlink("file.txt", os.path.join(top, "sym"))
    os.symlink("no/such/target", os.path.join(top, "dangling"))
    os.symlink("/etc/passwd", os.path.join(top, "absolute_sym"))
    write(os.path.join(top, "extra/fifo_dir/.keep"), b"", 0o644, MTIME_NS)
    os.mkfifo(os.path.join(top, "extra/fifo_dir/fifo"))
    if IS_ROOT:
        os.mknod(os.path.join(top, "extra/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(os.path.join(top, "extra/loop"), 0o660 | stat.S_IFBLK, os.makedev(7, 200))
    long_dir = os.path.join(top, "extra", "d" * 90)
    write(os.path.join(long_dir, "f" * 95), b"long name\n", 0o644, MTIME_NS)
    write(os.path.join(top, "extra/ünïcödé.txt"), "ünï\n".encode(), 0o644, MTIME_NS)
    for dirpath, dirnames, _ in os.walk(top, topdown=False):
        for name in dirnames:
            os.utime(os.path.join(dirpath, name), ns=(MTIME_NS, MTIME_NS))
    os.chmod(os.path.join(top, "dir"), 0o750)
    os.utime(top, ns=(MTIME_NS, MTIME_NS))


def sparse_tree(root):
    """A file that is mostly holes, with data in the middle and a hole at
    its end, and one without holes."""
    path = os.path.join(root, "sp/holes.bin")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.seek(1 << 20)
        f.write(b"A" * 5000)
        f.seek(3 << 20)
        f.write(b"B" * 4096)
        f.truncate(4 << 20)
    write(os.path.join(root, "sp/dense.bin"), os.urandom(9000), 0o644)
    for name in ("holes.bin", "dense.bin", ""):
        os.utime(os.path.join(root, "sp", name), ns=(MTIME_NS, MTIME_NS))


def tarfile_members(fmt):
    """(TarInfo, data) pairs: owners by name and by number, every type, and
    what the format can say about long and multibyte names and times."""
    def info(name, kind=tarfile.REGTYPE, mode=0o644, **fields):
        i = tarfile.TarInfo(name)
        i.type, i.mode, i.mtime = kind, mode, MTIME
        i.uid, i.gid, i.uname, i.gname = 1234, 4321, "nosuchuserxyz", "nosuchgroupxyz"
        for key, value in fields.items():
            setattr(i, key, value)
        return i

    members = [
        (info("p/", tarfile.DIRTYPE, 0o750), None),
        (info("p/file", size=11, mode=0o640), b"tarfile!!\n\n"),
        (info("p/owned_by_root_name", size=1, uname="root", gname="root"), b"r"),
        (info("p/sym", tarfile.SYMTYPE, linkname="file"), None),
        (info("p/hard", tarfile.LNKTYPE, linkname="p/file"), None),
        (info("p/fifo", tarfile.FIFOTYPE), None),
        (info("p/sticky", tarfile.DIRTYPE, 0o1777), None),
    ]
    if IS_ROOT:
        members.append((info("p/null", tarfile.CHRTYPE, 0o666, devmajor=1, devminor=3), None))
    if fmt != tarfile.USTAR_FORMAT:
        members.append((info("p/" + "L" * 150, size=4), b"long"))
        members.append((info("p/ln_" + "k" * 120, tarfile.SYMTYPE, linkname="t" * 130), None))
    if fmt == tarfile.PAX_FORMAT:
        members.append((info("p/ünïcödé", size=2, mtime=MTIME + 0.25), b"u\n"))
        members.append((info("p/big_ids", size=1, uid=3000000, gid=3000001,
                                 uname="bigidowner", gname="bigidgroup"), b"b"))
    return members


def tarfile_archive(path, fmt):
    with tarfile.open(path, "w", format=fmt) as tf:
        for member, data in tarfile_members(fmt):
            tf.addfile(member, io.BytesIO(data) if data is not None else None)


def setUpModule():
    global WORK
    common.require_programs("tar")
    WORK = tempfile.mkdtemp(prefix="strunk_extract_")
    os.umask(0o022)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class SameTreeAsGnuTar(unittest.TestCase):
    """strunk -x and GNU tar -x of one archive give the same tree."""

    @classmethod
    def setUpClass(cls):
        cls.src = new_dir("src_")
        source_tree(cls.src)
        sparse_tree(cls.src)

    def compare(self, archive, *options, gnu_options=()):
        ref, out = new_dir("ref_"), new_dir("out_")
        gnu_tar(*gnu_options, "-xf", archive, "-C", ref)
        r = strunk("-xf", archive, "-C", out, *options)
        self.assertEqual((r.rc, r.err), (0, ""), r.describe())
        problems = tree_differences(snapshot(ref), snapshot(out))
        if problems:
            self.fail("%s:\n%s" % (archive, "\n".join(problems)))
        return snapshot(out)

    def test_gnu_tar_archives_of_every_format(self):
        for fmt in ("gnu", "oldgnu", "ustar", "posix", "v7"):
            with self.subTest(fmt=fmt):
                archive = os.path.join(WORK, "tree_%s.tar" % fmt)
                excluded = ["--exclude=top/extra"] if fmt == "v7" else []
                gnu_tar("--format=" + fmt, *excluded, "-cf", archive, "-C", self.src, "top")
                tree, links = self.compare(archive)
                self.assertIn([b"top/dir/hard2", b"top/file.txt", b"top/hard"], links)
                self.assertEqual(tree[b"top/setuid"]["perm"], oct(0o4755 if IS_ROOT else 0o755))

    def test_tarfile_archives_of_every_format(self):
        for name, fmt in (("ustar", tarfile.USTAR_FORMAT), ("gnu", tarfile.GNU_FORMAT),
                          ("pax", tarfile.PAX_FORMAT)):
            with self.subTest(fmt=name):
                archive = os.path.join(WORK, "py_%s.tar" % name)
                tarfile_archive(archive, fmt)
                tree, links = self.compare(archive)
                self.assertEqual(links, [[b"p/file", b"p/hard"]])
                if IS_ROOT:
                    self.assertEqual((tree[b"p/file"]["uid"], tree[b"p/file"]["gid"]),
                                     (1234, 4321))
                    self.assertEqual(tree[b"p/owned_by_root_name"]["uid"], 0)

    def test_sparse_members_keep_their_holes(self):
        cases = [("gnu", []), ("oldgnu", []), ("posix", ["--sparse-version=0.0"]),
                 ("posix", ["--sparse-version=0.1"]), ("posix", ["--sparse-version=1.0"])]
        for fmt, sparse_options in cases:
            with self.subTest(fmt=fmt, options=sparse_options):
                archive = os.path.join(WORK, "sparse_%s%s.tar" % (fmt, "".join(sparse_options)))
                gnu_tar("--format=" + fmt, "--sparse", *sparse_options, "-cf", archive,
                        "-C", self.src, "sp")
                for options in ([], ["-S"]):
                    tree, _ = self.compare(archive, *options)
                    self.assertTrue(tree[b"sp/holes.bin"]["holes"])
                    self.assertFalse(tree[b"sp/dense.bin"]["holes"])

    def test_runs_of_zeros_become_holes_with_S(self):
        archive = os.path.join(WORK, "zeros.tar")
        with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as tf:
            data = b"\0" * (1 << 20) + b"data" + b"\0" * (1 << 20)
            info = tarfile.TarInfo("zeros.bin")
            info.size, info.mtime = len(data), MTIME
            tf.addfile(info, io.BytesIO(data))
        for options, holes in (([], False), (["-S"], True)):
            out = new_dir("zeros_")
            r = strunk("-xf", archive, "-C", out, *options)
            self.assertEqual(r.rc, 0, r.describe())
            path = os.path.join(out, "zeros.bin")
            self.assertEqual(read_bytes(path), data)
            self.assertEqual(has_holes(path, os.stat(path)), holes, options)

    def test_compressed_archive_from_standard_input(self):
        archive = os.path.join(WORK, "tree.tar.xz")
        gnu_tar("--format=posix", "-cJf", archive, "-C", os.path.join(self.src, "top"), "dir")
        ref, out = new_dir("ref_"), new_dir("out_")
        gnu_tar("-xf", archive, "-C", ref)
        for options in ([], ["-J"], ["-z"]):
            r = strunk("-xf", "-", "-C", out, *options, input_bytes=read_bytes(archive))
            self.assertEqual((r.rc, r.err), (0, ""), r.describe())
            self.assertEqual(tree_differences(snapshot(ref), snapshot(out)), [])


# ---- Options of extract mode -------------------------------------------------------

def small_archive(path, members, fmt=tarfile.PAX_FORMAT):
    """members: (name, data or a TarInfo field dict)."""
    with tarfile.open(path, "w", format=fmt) as tf:
        for name, fields in members:
            info = tarfile.TarInfo(name)
            info.mtime = MTIME
            data = None
            if isinstance(fields, bytes):
                info.size, data = len(fields), io.BytesIO(fields)
            else:
                for key, value in fields.items():
                    setattr(info, key, value)
            tf.addfile(info, data)


class ExtractOptions(unittest.TestCase):
    def archive(self, name, members, **kwargs):
        path = os.path.join(WORK, name)
        small_archive(path, members, **kwargs)
        return path

    def test_keep_old_and_newer_files(self):
        archive = self.archive("keep.tar", [("f", b"from archive")])
        out = new_dir("keep_")
        write(os.path.join(out, "f"), b"on disk")
        r = strunk("-xkf", archive, "-C", out)
        self.assertEqual(r.rc, 1, r.describe())
        self.assertEqual(read_bytes(os.path.join(out, "f")), b"on disk")
        # --keep-newer-files keeps only what is newer than the member.
        os.utime(os.path.join(out, "f"), (MTIME + 1, MTIME + 1))
        strunk("-xf", archive, "-C", out, "--keep-newer-files")
        self.assertEqual(read_bytes(os.path.join(out, "f")), b"on disk")
        os.utime(os.path.join(out, "f"), (MTIME - 1, MTIME - 1))
        r = strunk("-xf", archive, "-C", out, "--keep-newer-files")
        self.assertEqual(r.rc, 0, r.describe())
        self.assertEqual(read_bytes(os.path.join(out, "f")), b"from archive")

    def test_damaged_sparse_map_makes_no_file(self):
        # A GNU 1.0 sparse member claiming 1 TiB whose map (at the start of
        # its data) asks for more blocks than the entry holds.
        path = os.path.join(WORK, "bad_map.tar")
        with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
            info = tarfile.TarInfo("GNUSparseFile.0/big")
            info.mtime = MTIME
            info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                                "GNU.sparse.name": "big", "GNU.sparse.realsize": str(1 << 40)}
            data = b"999999\n".ljust(512, b"\0")
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
        out = new_dir("bad_map_")
        r = strunk("-xf", path, "-C", out)
        self.assertEqual(r.rc, 1, r.describe())
        self.assertIn("Invalid sparse file map: too many blocks", r.err)
        self.assertEqual(os.listdir(out), [])

    def test_failures_keep_the_order_of_the_members(self):
        # Without -v small files are finished on a helper thread: the same
        # failures come out as with -v, in the same order, for the same names.
        archive = self.archive("limit.tar", [
            ("a", b"a" * 4000), ("b", b"b" * 12000),
            ("s", {"type": tarfile.SYMTYPE, "linkname": "elsewhere"}), ("s/f", b"x"),
            ("c", b"small"), ("e", b"e" * 20000), ("f", b"last")])

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (10000, 10000))
        errors = {}
        for options in ("-xf", "-xvf"):
            out = new_dir("limit_")
            r = strunk(options, archive, "-C", out, preexec_fn=limit_file_size)
            self.assertEqual(r.rc, 1, r.describe())
            for name, data in (("a", b"a" * 4000), ("c", b"small"), ("f", b"last")):
                self.assertEqual(read_bytes(os.path.join(out, name)), data, options)
            errors[options] = r.err.splitlines(keepends=True)
        quiet = errors["-xf"]
        verbose = [line[2:] for line in errors["-xvf"] if line.startswith("x ") and ": " in line]
        self.assertEqual([line.split(":")[0] for line in quiet], ["b", "s/f", "e", "strunk"],
                         quiet)
        self.assertEqual(quiet[:-1], verbose)
        self.assertEqual(quiet[-1], DELAYED)

    def test_unlink_replaces_a_symlink_among_the_directories(self):
        archive = self.archive("unlink.tar", [("lnk/file", b"data")])
        for options, rc in (([], 1), (["-U"], 0)):
            out = new_dir("unlink_")
            os.mkdir(os.path.join(out, "real"))
            os.symlink("real", os.path.join(out, "lnk"))
            r = strunk("-xf", archive, "-C", out, *options)
            self.assertEqual(r.rc, rc, r.describe())
            self.assertEqual(os.path.islink(os.path.join(out, "lnk")), not options)
            self.assertEqual(os.listdir(os.path.join(out, "real")), [])

    def test_modification_times(self):
        archive = self.archive("times.tar", [("d/f", b"x"),
                                             ("d/l", {"type": tarfile.SYMTYPE, "linkname": "f"})])
        out = new_dir("times_")
        strunk("-xf", archive, "-C", out)
        self.assertEqual(os.stat(os.path.join(out, "d/f")).st_mtime, MTIME)
        # Symbolic links get their times too, as with GNU tar.
        self.assertEqual(os.lstat(os.path.join(out, "d/l")).st_mtime, MTIME)
        out = new_dir("times_")
        before = time.time()
        strunk("-xmf", archive, "-C", out)
        self.assertGreaterEqual(os.stat(os.path.join(out, "d/f")).st_mtime, before - 2)

    def test_permissions(self):
        archive = self.archive("perm.tar", [("open", {"size": 0, "mode": 0o777}),
                                            ("suid", {"size": 0, "mode": 0o4755})])
        cases = [([], 0o777 if IS_ROOT else 0o755), (["-p"], 0o777),
                 (["--no-same-permissions"], 0o755), (["-p", "--no-same-permissions"], 0o755),
                 (["--no-same-permissions", "--same-permissions"], 0o777)]
        for options, perm in cases:
            out = new_dir("perm_")
            r = strunk("-xf", archive, "-C", out, *options)
            self.assertEqual(r.rc, 0, r.describe())
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, "open")).st_mode), perm,
                             options)

    def test_owners(self):
        archive = self.archive("owner.tar", [
            ("by_id", {"size": 0, "uid": 1234, "gid": 4321, "uname": "", "gname": ""}),
            ("by_name", {"size": 0, "uid": 1234, "gid": 4321, "uname": "nobody",
                         "gname": "nogroup"})])
        me = (os.geteuid(), os.getegid())
        try:
            nobody = (__import__("pwd").getpwnam("nobody").pw_uid,
                      __import__("grp").getgrnam("nogroup").gr_gid)
        except KeyError:
            nobody = (1234, 4321)
        restored = IS_ROOT
        cases = [
            ([], (1234, 4321) if restored else me, nobody if restored else me),
            (["--numeric-owner"], (1234, 4321) if restored else me,
             (1234, 4321) if restored else me),
            (["-o"], me, me),
            (["--no-same-owner"], me, me),
            (["--no-same-owner", "--same-owner"], (1234, 4321) if restored else None, nobody),
        ]
        for options, by_id, by_name in cases:
            out = new_dir("owner_")
            r = strunk("-xf", archive, "-C", out, *options)
            if by_id is None:
                continue  # an ordinary user cannot give files away
            self.assertEqual(r.rc, 0, r.describe())
            for name, want in (("by_id", by_id), ("by_name", by_name)):
                st = os.lstat(os.path.join(out, name))
                self.assertEqual((st.st_uid, st.st_gid), want, (options, name))

    def test_absolute_paths(self):
        outside = new_dir("abs_target_")
        victim = os.path.join(outside, "made_by_P")
        archive = self.archive("abs.tar", [(victim, b"absolute")])
        out = new_dir("abs_")
        r = strunk("-xf", archive, "-C", out)
        self.assertEqual((r.rc, r.err), (0, "strunk: Removing leading '/' from member names\n"))
        self.assertEqual(read_bytes(os.path.join(out, victim.lstrip("/"))), b"absolute")
        self.assertFalse(os.path.exists(victim))
        r = strunk("-xPf", archive, "-C", out)
        self.assertEqual((r.rc, r.err), (0, ""), r.describe())
        self.assertEqual(read_bytes(victim), b"absolute")

    def test_chroot(self):
        archive = self.archive("chroot.tar", [("/inside_root", b"c"), ("../up", b"u")])
        out = new_dir("chroot_")
        r = strunk("-x", "--chroot", "-P", "-f", archive, "-C", out, no_leak_check=True)
        if not IS_ROOT:
            self.assertEqual(r.rc, 1)
            self.assertIn("Can't chroot to \".\"", r.err)
            return
        self.assertEqual((r.rc, r.err), (0, ""), r.describe())
        # Inside the new root, "/" and ".." both lead to the target.
        self.assertEqual(sorted(os.listdir(out)), ["inside_root", "up"])

    def test_change_directory(self):
        archive = self.archive("cd.tar", [("f", b"here")])
        out = new_dir("cd_")
        os.makedirs(os.path.join(out, "a/b"))
        r = strunk("-x", "-C", out, "-C", "a", "--directory=b", "-f", archive)
        self.assertEqual(r.rc, 0, r.describe())
        self.assertEqual(read_bytes(os.path.join(out, "a/b/f")), b"here")
        r = strunk("-xf", archive, "-C", os.path.join(out, "missing"))
        self.assertEqual((r.rc, r.err), (1, "strunk: could not chdir to '%s'\n\n"
                                         % os.path.join(out, "missing")))

    def test_to_stdout(self):
        archive = self.archive("stdout.tar", [("a", b"first\n"), ("dir/", {"type": tarfile.DIRTYPE, "mode": 0o755}),
                                              ("b", b"second\n")])
        r = strunk("-xOvf", archive)
        self.assertEqual((r.rc, r.out, r.err), (0, b"first\nsecond\n", "x a\nx dir/\nx b\n"))
        r = strunk("-xOf", archive, "b")
        self.assertEqual((r.rc, r.out, r.err), (0, b"second\n", ""))
        self.assertFalse(os.path.exists(os.path.join(WORK, "a")))

    def test_confirmation(self):
        archive = self.archive("ask.tar", [("yes_1", b"1"), ("no_2", b"2"), ("yes_3", b"3")])
        out = new_dir("ask_")
        ours, theirs = socket.socketpair()
        proc = subprocess.Popen([STRUNK, "-xwvf", archive, "-C", out], stderr=theirs,
                                stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                env=strunk_env(), cwd=WORK)
        theirs.close()
        transcript = b""
        with ours:
            ours.settimeout(60)
            for answer in (b"y\n", b"  no\n", b"Yup\n"):
                while not transcript.endswith(b" (y/N)? "):
                    chunk = ours.recv(4096)
                    if not chunk:
                        break
                    transcript += chunk
                ours.sendall(answer)
                transcript += b"|"
            ours.shutdown(socket.SHUT_WR)
            while chunk := ours.recv(4096):
                transcript += chunk
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(transcript, b"extract 'yes_1' (y/N)? |x yes_1\n"
                                     b"extract 'no_2' (y/N)? |extract 'yes_3' (y/N)? |x yes_3\n")
        self.assertEqual(sorted(os.listdir(out)), ["yes_1", "yes_3"])


# ---- Renaming and selection ------------------------------------------------------------

LINK_ARCHIVE = [("dir/", {"type": tarfile.DIRTYPE, "mode": 0o755}), ("dir/file.txt", b"one"),
                ("dir/other", b"two"),
                ("sym", {"type": tarfile.SYMTYPE, "linkname": "dir/file.txt"}),
                ("hard", {"type": tarfile.LNKTYPE, "linkname": "dir/file.txt"})]


def tree_summary(root):
    """path -> "dir", "file:CONTENT" or "->TARGET"."""
    tree, links = snapshot(root, times=False)
    summary = {}
    for path, record in tree.items():
        if record["kind"] == "file":
            summary[path.decode()] = "file:" + read_bytes(os.path.join(root, path.decode())) \
                .decode()
        elif record["kind"] == "symlink":
            summary[path.decode()] = "->" + record["target"].decode()
        else:
            summary[path.decode()] = record["kind"]
    return summary, [[p.decode() for p in group] for group in links]


class PathEditing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.links = os.path.join(WORK, "links.tar")
        small_archive(cls.links, LINK_ARCHIVE)
        cls.paths = os.path.join(WORK, "paths.tar")
        small_archive(cls.paths, [("a/b/c", b"c"), ("a/b/", {"type": tarfile.DIRTYPE, "mode": 0o755}),
                                  ("a", b"top"), ("x/y/z", {"type": tarfile.LNKTYPE,
                                                            "linkname": "a/b/c"}),
                                  ("x/y/s", {"type": tarfile.SYMTYPE, "linkname": "a/b/c"}),
                                  ("/abs/p/q", b"q")])

    def extract(self, archive, *options):
        out = new_dir("edit_")
        r = strunk("-xf", archive, "-C", out, *options)
        summary, links = tree_summary(out)
        return r, summary, links

    def test_substitution_rules(self):
        base = {"dir": "dir", "dir/other": "file:two"}
        cases = [
            # Names only; a hard-link target follows the s flag when
            # neither h nor H is given.
            (["/file/FILE/"], 1, {**base, "dir/FILE.txt": "file:one", "sym": "->dir/file.txt"},
             []),
            (["/file/FILE/h"], 0, {**base, "dir/FILE.txt": "file:one", "sym": "->dir/file.txt",
                                   "hard": "file:one"}, [["dir/FILE.txt", "hard"]]),
            (["/file/FILE/s"], 0, {**base, "dir/FILE.txt": "file:one", "sym": "->dir/FILE.txt",
                                   "hard": "file:one"}, [["dir/FILE.txt", "hard"]]),
            (["/file/FILE/sH"], 1, {**base, "dir/FILE.txt": "file:one",
                                    "sym": "->dir/FILE.txt"}, []),
            # R leaves the names alone.
            (["/file/FILE/RS"], 1, {**base, "dir/file.txt": "file:one",
                                    "sym": "->dir/FILE.txt"}, []),
            (["/file/FILE/Rr"], 1, {**base, "dir/FILE.txt": "file:one",
                                    "sym": "->dir/file.txt"}, []),
            # Back-references, "~" and its escapes; another delimiter.
            ([r"|\(d[a-z]*\)/\(o.*\)|\2_in_\1|"], 0,
             {"dir": "dir", "other_in_dir": "file:two", "dir/file.txt": "file:one",
              "sym": "->dir/file.txt", "hard": "file:one"}, [["dir/file.txt", "hard"]]),
            ([r"/ot.*/[~]\~\\/"], 0,
             {"dir": "dir", "dir/[other]~\\": "file:two", "dir/file.txt": "file:one",
              "sym": "->dir/file.txt", "hard": "file:one"}, [["dir/file.txt", "hard"]]),
            (["|dir/|d2/|"], 1, {"d2": "dir", "d2/other": "file:two", "d2/file.txt": "file:one",
                                 "sym": "->dir/file.txt"}, []),
            # Without g the first matching rule is the only one; with g the
            # next rules go on after its match.
            (["/i/I/", "-s", "/e/E/"], 1, {"dIr": "dir", "dIr/other": "file:two",
                                           "dIr/file.txt": "file:one", "sym": "->dir/file.txt"},
             []),
            (["/i/I/g", "-s", "/e/E/"], 1, {"dIr": "dir", "dIr/othEr": "file:two",
                                            "dIr/filE.txt": "file:one",
                                            "sym": "->dir/file.txt"}, []),
            # A rule that empties a name drops the entry without a word.
            (["/.*//"], 0, {}, []),
        ]
        for rules, rc, tree, links in cases:
            options = ["-s", rules[0], *rules[1:]]
            r, got, got_links = self.extract(self.links, *options)
            self.assertEqual((r.rc, got, got_links), (rc, tree, links), rules)

    def test_substitution_print_flag_and_invalid_references(self):
        r, tree, _ = self.extract(self.links, "-s", "/other/\x1bOTHER/p")
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.err, "dir/other >> dir/\\033OTHER\n")
        self.assertIn("dir/\x1bOTHER", tree)
        r, tree, _ = self.extract(self.links, "-s", r"/ar/\1/")
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.err, "strunk: Invalid substitution, skipping entry\n")
        self.assertNotIn("hard", tree)
        self.assertIn("sym", tree)

    def test_strip_components(self):
        cases = [
            # A leading "/" counts as an element; a hard-link target is
            # stripped too, a symbolic-link target is not.
            (["--strip-components", "1"], {"b": "dir", "b/c": "file:c", "y": "dir",
                                           "y/z": "file:c", "y/s": "->a/b/c", "abs": "dir",
                                           "abs/p": "dir", "abs/p/q": "file:q"},
             [["b/c", "y/z"]]),
            (["--strip-components=2"], {"c": "file:c", "z": "file:c", "s": "->a/b/c",
                                        "p": "dir", "p/q": "file:q"}, [["c", "z"]]),
            (["--strip-components", "3"], {"q": "file:q"}, []),
            (["--strip-components", "9"], {}, []),
        ]
        for options, tree, links in cases:
            r, got, got_links = self.extract(self.paths, *options)
            self.assertEqual((got, got_links), (tree, links), (options, r.describe()))

    def test_include_and_exclude(self):
        excludes = os.path.join(WORK, "excludes")
        write(excludes, b"other\nsym\n")
        cases = [
            (["dir"], 0, {"dir", "dir/file.txt", "dir/other"}),
            (["dir/other", "sym"], 0, {"dir", "dir/other", "sym"}),
            (["--exclude", "dir"], 1, {"sym"}),
            (["-X", excludes], 0, {"dir", "dir/file.txt", "hard"}),
            (["--include", "h*"], 1, set()),
            (["--include", "h*", "dir/file.txt"], 0, {"dir", "dir/file.txt", "hard"}),
            (["missing"], 1, set()),
        ]
        for options, rc, paths in cases:
            r, got, _ = self.extract(self.links, *options)
            self.assertEqual((r.rc, set(got)), (rc, paths), (options, r.describe()))


# ---- Hostile archives ------------------------------------------------------------------------

def hostile_members(outside):
    """Each entry tries to change something outside the extraction
    directory; outside is the absolute path of a sibling directory that
    holds victim files."""
    rel = "../" + os.path.basename(outside)
    sym, lnk = tarfile.SYMTYPE, tarfile.LNKTYPE
    return [
        ("dotdot", [("../escape", b"x")]),
        ("inner dotdot", [("a/../../escape", b"x")]),
        ("dot then dotdot", [("./../escape", b"x")]),
        ("relative symlink then write", [("up", {"type": sym, "linkname": rel}),
                                         ("up/victim", b"pwned")]),
        ("absolute symlink then write", [("abs", {"type": sym, "linkname": outside}),
                                         ("abs/victim", b"pwned"),
                                         ("abs/new_file", b"pwned")]),
        ("symlink to file then write", [("vlink", {"type": sym,
                                                   "linkname": outside + "/victim"}),
                                        ("vlink", b"pwned")]),
        ("symlink chain", [("c1", {"type": sym, "linkname": "c2"}),
                           ("c2", {"type": sym, "linkname": rel}),
                           ("c1/victim", b"pwned")]),
        ("hard link outside with dotdot", [("hl", {"type": lnk, "linkname": rel + "/victim"}),
                                           ("hl", b"pwned")]),
        ("hard link to absolute target", [("ha", {"type": lnk,
                                                  "linkname": outside + "/victim"}),
                                          ("ha", b"pwned")]),
        ("hard link with data", [("hd", {"type": lnk, "linkname": rel + "/victim",
                                         "size": 5})]),
        ("hard link through symlink", [("s", {"type": sym, "linkname": outside}),
                                       ("hs", {"type": lnk, "linkname": "s/victim"}),
                                       ("hs", b"pwned")]),
        ("directory through symlink", [("ds", {"type": sym, "linkname": outside}),
                                       ("ds/newdir/", {"type": tarfile.DIRTYPE,
                                                       "mode": 0o777})]),
    ]


def write_hostile(path, members):
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tf:
        for name, fields in members:
            info = tarfile.TarInfo(name)
            info.mtime = MTIME
            data = None
            if isinstance(fields, bytes):
                info.size, data = len(fields), io.BytesIO(fields)
            else:
                for key, value in fields.items():
                    setattr(info, key, value)
                if info.size:
                    data = io.BytesIO(b"pwned"[:info.size])
            tf.addfile(info, data)


class HostileArchives(unittest.TestCase):
    def sandbox(self):
        """sandbox/target (where strunk extracts) beside sandbox/outside."""
        sandbox = new_dir("hostile_")
        outside = os.path.join(sandbox, "outside")
        write(os.path.join(outside, "victim"), b"original", 0o644)
        os.makedirs(os.path.join(sandbox, "target"))
        return sandbox, outside

    def assert_outside_unchanged(self, sandbox, before, label):
        after = snapshot(sandbox)
        after_tree = {p: r for p, r in after[0].items()
                      if not p.startswith(b"target/") and p != b"target"}
        before_tree = {p: r for p, r in before[0].items() if p != b"target"}
        after_tree.pop(b"target", None)
        self.assertEqual(after_tree, before_tree, label)
        self.assertEqual(read_bytes(os.path.join(sandbox, "outside/victim")), b"original", label)

    def test_each_attack_fails_and_changes_nothing_outside(self):
        # Replacing a symbolic link by a file is no failure.
        harmless = {"symlink to file then write"}
        for label, _ in hostile_members("OUTSIDE"):
            with self.subTest(label):
                sandbox, outside = self.sandbox()
                archive = os.path.join(sandbox, "evil.tar")
                write_hostile(archive, dict(hostile_members(outside))[label])
                before = snapshot(sandbox)
                r = strunk("-xf", archive, "-C", os.path.join(sandbox, "target"))
                if label in harmless:
                    self.assertEqual((r.rc, r.err), (0, ""), r.describe())
                else:
                    self.assertEqual(r.rc, 1, r.describe())
                    self.assertTrue(r.err.endswith(DELAYED), r.describe())
                self.assert_outside_unchanged(sandbox, before, label)

    def test_all_attacks_in_one_archive(self):
        sandbox, outside = self.sandbox()
        members = [m for _, ms in hostile_members(outside) for m in ms]
        members.append(("/abs/landed_inside", b"fine"))
        archive = os.path.join(sandbox, "evil.tar")
        write_hostile(archive, members)
        before = snapshot(sandbox)
        for options in ([], ["-U"], ["-k"], ["-p", "-S"]):
            r = strunk("-xf", archive, "-C", os.path.join(sandbox, "target"), *options)
            self.assertEqual(r.rc, 1, r.describe())
            self.assertTrue(r.err.endswith(DELAYED), r.describe())
            self.assert_outside_unchanged(sandbox, before, options)
        self.assertEqual(read_bytes(os.path.join(sandbox, "target/abs/landed_inside")), b"fine")


def main():
    global STRUNK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
