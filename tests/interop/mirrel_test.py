"""mirrel's command line and its four modes.

Run as `python3 mirrel_test.py PATH_TO_KOFREL_DUMP`; the mirrel program is
taken from the build directory above the tool's.  GNU cpio, MirBSD pax and
busybox cpio are the peers: archives they write must list and extract the
same with mirrel, and archives mirrel writes must extract the same with
them.  Hostile archives are built here, byte by byte.  TZ is UTC and the
locale C.UTF-8 in every run.
"""

import bz2
import fcntl
import grp
import gzip
import hashlib
import lzma
import os
import pty
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

MIRREL = None
WORK = None

NOBODY = 65534
DAY = 86400

USAGE = ("Brief Usage:\n"
         "  List:    mirrel -it < archive\n"
         "  Extract: mirrel -i < archive\n"
         "  Create:  mirrel -o < filenames > archive\n"
         "  Help:    mirrel --help\n")
HELP_BODY = ("First option must be a mode specifier:\n"
             "  -i Input  -o Output  -p Pass\n"
             "Common Options:\n"
             "  -v    Verbose\n"
             "Create: %(p)s -o [options]  < [list of files] > [archive]\n"
             "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
             "  --zstd,--lz4  Compress archive with zstd/lz4\n"
             "  --format {odc|newc|ustar}  Select archive format\n"
             "List: %(p)s -it < [archive]\n"
             "Extract: %(p)s -i [options] < [archive]\n"
             "mirrel 2.8.4 -- kofrel 2.8.4\n")


def main():
    global MIRREL
    _, (MIRREL,) = common.programs_from_argv("mirrel")
    unittest.main(verbosity=2)


# ---- Running programs ------------------------------------------------------------

def env_for_runs():
    env = common.tool_env()
    env.update(TZ="UTC", LC_ALL="C.UTF-8")
    return env


class Run:
    def __init__(self, args, result):
        self.args = args
        self.rc = result.returncode
        self.out_bytes = result.stdout
        self.out = result.stdout.decode("utf-8", "surrogateescape")
        self.err = result.stderr.decode("utf-8", "surrogateescape")

    def describe(self):
        return "mirrel %s -> %d\nstdout: %r\nstderr: %r" % (
            " ".join(map(str, self.args)), self.rc, self.out[-3000:], self.err[-3000:])


def mirrel(*args, cwd=None, input_bytes=None, stdin_path=None, program=None, **kwargs):
    """Runs mirrel; standard input is input_bytes, the file stdin_path, or
    empty.  A crash or a sanitizer report fails the test at once."""
    cmd = [program or MIRREL, *map(str, args)]
    stdin = open(stdin_path, "rb") if stdin_path is not None else None
    try:
        result = subprocess.run(cmd, cwd=cwd or WORK,
                                input=input_bytes if stdin is None else None,
                                stdin=stdin if stdin is not None else
                                (None if input_bytes is not None else subprocess.DEVNULL),
                                capture_output=True, timeout=300, env=env_for_runs(), **kwargs)
    finally:
        if stdin is not None:
            stdin.close()
    run = Run(args, result)
    if run.rc < 0 or run.rc == common.SANITIZER_EXIT or "Sanitizer" in run.err \
            or "runtime error:" in run.err or "INTERNAL ERROR" in run.err:
        raise AssertionError("mirrel crashed: " + run.describe())
    return run


def peer(cmd, cwd=None, input_bytes=None, stdin_path=None):
    """Runs a peer program; its failure fails the test setup.  Returns
    (stdout, stderr)."""
    stdin = open(stdin_path, "rb") if stdin_path is not None else None
    try:
        result = subprocess.run(cmd, cwd=cwd, input=input_bytes if stdin is None else None,
                                stdin=stdin, capture_output=True, timeout=300,
                                env=env_for_runs())
    finally:
        if stdin is not None:
            stdin.close()
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), result.returncode,
                                                   result.stderr.decode(errors="replace")))
    return result.stdout, result.stderr.decode(errors="replace")


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def names_input(names, sep=b"\n"):
    return b"".join(os.fsencode(n) + sep for n in names)


# ---- The source tree and what a copy of it must keep ----------------------------

BASE = 1262304000  # 2010-01-01 00:00:00 UTC

# Every kind of entry: two hard-link groups (one of three links), symbolic
# links (one dangling, one to a directory), a FIFO, empty and non-empty
# directories, an empty file and names beyond ASCII.
TREE_DIRS = ["d", "d/sub", "empty", "ünï", "ünï/深い"]
TREE_FILES = [
    ("a", b"linked three times\n", 0o644),
    ("solo", b"just one\n", 0o600),
    ("run.sh", b"#!/bin/sh\necho hi\n", 0o755),
    ("zero", b"", 0o644),
    ("big", bytes(range(256)) * 1200 + b"tail", 0o644),
    ("ünï/日本語.txt", "テキスト\n".encode(), 0o640),
    ("two1", b"second group\n", 0o664),
]
TREE_LINKS = [("d/b", "a"), ("d/sub/c", "a"), ("ünï/深い/two2", "two1")]
TREE_SYMLINKS = [("s", "a"), ("d/dangling", "../nowhere"), ("dirlink", "d")]
TREE_FIFOS = ["fifo"]


def make_tree(root, extra_names=()):
    """Builds the tree under root with fixed modes and times; returns its
    member names (without "./"), parents before children."""
    os.makedirs(root)
    for d in TREE_DIRS:
        os.makedirs(os.path.join(root, d))
    for i, (name, data, mode) in enumerate(TREE_FILES):
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        os.utime(path, (BASE + 100 * i + 7, BASE + 100 * i))
    for name in extra_names:
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"odd name\n")
    for name, target in TREE_LINKS:
        os.link(os.path.join(root, target), os.path.join(root, name))
    for name, target in TREE_SYMLINKS:
        os.symlink(target, os.path.join(root, name))
    for name in TREE_FIFOS:
        os.mkfifo(os.path.join(root, name), 0o640)
        os.utime(os.path.join(root, name), (BASE + 5000, BASE + 5000))
    for i, d in enumerate(reversed(TREE_DIRS)):
        os.utime(os.path.join(root, d), (BASE + 9000 + i, BASE + 9000 + i))
    names = []
    for top, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(top, root)
        for n in sorted(dirs + files):
            names.append(n if rel == "." else os.path.join(rel, n))
    return names


def snapshot(root, dir_times=True):
    """path -> what a faithful copy keeps: type, permissions, size, content
    digest or link target, and modification time (not of symbolic links;
    of directories only with dir_times); and the hard-link groups."""
    entries, inodes = {}, {}
    for top, dirs, files in os.walk(root):
        for n in dirs + files:
            path = os.path.join(top, n)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            row = [kind, stat.S_IMODE(st.st_mode)]
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    row += [st.st_size, hashlib.sha256(f.read()).hexdigest()]
                if st.st_nlink > 1:
                    inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
            elif stat.S_ISLNK(st.st_mode):
                row.append(os.readlink(path))
            if not stat.S_ISLNK(st.st_mode) and (dir_times or not stat.S_ISDIR(st.st_mode)):
                row.append(int(st.st_mtime))
            entries[rel] = tuple(row)
    groups = sorted(sorted(g) for g in inodes.values() if len(g) > 1)
    return entries, groups


def without(snap, omitted):
    """The snapshot of a tree from which the paths in omitted are missing."""
    entries, groups = snap
    entries = {k: v for k, v in entries.items() if k not in omitted}
    groups = [[p for p in g if p not in omitted] for g in groups]
    return entries, [g for g in groups if len(g) > 1]


def block_count(stderr):
    for line in stderr.splitlines():
        words = line.split()
        if len(words) == 2 and words[0].isdigit() and words[1] in ("block", "blocks"):
            return int(words[0])
    return None


# ---- Hand-made archives ---------------------------------------------------------

class Member:
    def __init__(self, name, mode, data=b"", ino=0, nlink=1, uid=0, gid=0, mtime=BASE,
                 rdev=(0, 0)):
        self.name = name.encode() if isinstance(name, str) else name
        self.mode, self.data, self.ino, self.nlink = mode, data, ino, nlink
        self.uid, self.gid, self.mtime, self.rdev = uid, gid, mtime, rdev


def regular(name, data=b"", mode=0o644, **kw):
    return Member(name, stat.S_IFREG | mode, data, **kw)


def directory(name, mode=0o755, **kw):
    return Member(name, stat.S_IFDIR | mode, **kw)


def symlink(name, target, **kw):
    return Member(name, stat.S_IFLNK | 0o777, target.encode(), **kw)


def pad4(n):
    return (4 - n % 4) % 4


def newc(members):
    out = bytearray()
    for i, m in enumerate(members + [Member("TRAILER!!!", 0)]):
        trailer = m.name == b"TRAILER!!!"
        fields = [m.ino or (0 if trailer else 1000 + i), m.mode, m.uid, m.gid,
                  m.nlink if not trailer else 1, m.mtime, len(m.data), 0, 0,
                  m.rdev[0], m.rdev[1], len(m.name) + 1, 0]
        header = b"070701" + b"".join(b"%08X" % f for f in fields) + m.name + b"\0"
        out += header + b"\0" * pad4(len(header)) + m.data + b"\0" * pad4(len(m.data))
    out += b"\0" * ((512 - len(out) % 512) % 512)
    return bytes(out)


def odc(members):
    out = bytearray()
    for i, m in enumerate(members + [Member("TRAILER!!!", 0)]):
        trailer = m.name == b"TRAILER!!!"
        rdev = (m.rdev[0] << 8) | m.rdev[1]
        out += b"070707" + b"%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
            0 if trailer else 1, m.ino or (0 if trailer else 1000 + i), m.mode, m.uid, m.gid,
            m.nlink if not trailer else 1, rdev, m.mtime, len(m.name) + 1, len(m.data))
        out += m.name + b"\0" + m.data
    out += b"\0" * ((512 - len(out) % 512) % 512)
    return bytes(out)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def setUpModule():
    global WORK
    common.require_programs("cpio", "pax", "busybox", "find", "gzip", "bzip2", "xz")
    WORK = tempfile.mkdtemp(prefix="mirrel_")
    os.chmod(WORK, 0o755)
    os.umask(0o022)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


# ---- The command line -------------------------------------------------------------

# Rows: arguments, exit status, standard error, standard output (None: not
# checked).
COMMAND_LINES = [
    ([], 1, "mirrel: Must specify at least one of -i, -o, or -p\n", ""),
    (["-v"], 1, "mirrel: Must specify at least one of -i, -o, or -p\n", ""),
    (["-i", "-o"], 1, "mirrel: Cannot use both -o and -i\n", ""),
    (["-o", "-i"], 1, "mirrel: Cannot use both -i and -o\n", ""),
    (["-pi", "d"], 1, "mirrel: Cannot use both -i and -p\n", ""),
    (["-o", "--pass-through"], 1, "mirrel: Cannot use both -p and -o\n", ""),
    (["-o", "-t"], 1, "mirrel: Option -t requires -i\n", ""),
    (["-t", "-p", "d"], 1, "mirrel: Option -t requires -i\n", ""),
    (["-o", "-n"], 1, "mirrel: Option -n requires -it\n", ""),
    (["-i", "-n"], 1, "mirrel: Option -n requires -it\n", ""),
    (["-i", "-c"], 1, "mirrel: Option --format requires -o\n", ""),
    (["-p", "--format=newc", "d"], 1, "mirrel: Option --format requires -o\n", ""),
    (["-o", "-l"], 1, "mirrel: Option -l requires -p\n", ""),
    (["-i", "--link"], 1, "mirrel: Option -l requires -p\n", ""),
    (["-p"], 1, "mirrel: -p mode requires a target directory\n", ""),
    (["-p", ""], 1, "mirrel: -p mode requires a target directory\n", ""),
    (["-i", "-C", "0"], 1, "mirrel: Invalid blocksize 0\n", ""),
    (["-i", "-Cx"], 1, "mirrel: Invalid blocksize x\n", ""),
    (["-o", "-A"], 1, "mirrel: Append mode not yet supported.\n", ""),
    # Parser errors: the warning, then the usage text.
    (["-iQ"], 1, "mirrel: Option -Q is not supported\n" + USAGE, ""),
    (["-C"], 1, "mirrel: Option -C requires an argument\n" + USAGE, ""),
    (["--p"], 1, "mirrel: Ambiguous option --p (matches --preserve-owner and "
     "--preserve-modification-time)\n" + USAGE, ""),
    (["--list=x"], 1, "mirrel: Option --list does not allow an argument\n" + USAGE, ""),
    (["-i", "--owner"], 1, "mirrel: Option --owner requires an argument\n" + USAGE, ""),
    (["--bogus=1"], 1, "mirrel: Option --bogus=1 is not supported\n" + USAGE, ""),
    (["-W", "bogus"], 1, "mirrel: Option -W bogus is not supported\n" + USAGE, ""),
    (["-i", "-R", ""], 1, "mirrel: Invalid empty user/group spec\n" + USAGE, ""),
    (["-i", "-R", "no-such-user-xq:"], 1,
     "mirrel: Couldn't lookup user ``no-such-user-xq''\n" + USAGE, ""),
    (["-i", "-R", ":no-such-group-xq"], 1,
     "mirrel: Couldn't lookup group ``no-such-group-xq''\n" + USAGE, ""),
    # Help and version end the run at once, whatever follows.
    (["--version", "-Q"], 0, "", "mirrel 2.8.4 -- kofrel 2.8.4\n"),
    (["-h"], 0, "", "mirrel: manipulate archive files\n" + HELP_BODY % {"p": "mirrel"}),
    (["--he"], 0, "", "mirrel: manipulate archive files\n" + HELP_BODY % {"p": "mirrel"}),
    # -t alone lists standard input (empty here: a valid empty archive).
    (["-t", "--quiet"], 0, "", ""),
    (["-it"], 0, "0 blocks\n", ""),
]


class CommandLine(unittest.TestCase):

    def test_table(self):
        for args, status, err, out in COMMAND_LINES:
            with self.subTest(args=args):
                run = mirrel(*args)
                self.assertEqual(run.rc, status, run.describe())
                self.assertEqual(run.err, err, run.describe())
                if out is not None:
                    self.assertEqual(run.out, out, run.describe())

    def test_help_under_another_name(self):
        other = os.path.join(WORK, "mycpio")
        if not os.path.exists(other):
            os.symlink(MIRREL, other)
        run = mirrel("--help", program=other)
        self.assertEqual(run.rc, 0)
        self.assertEqual(run.out, "mycpio(mirrel): manipulate archive files\n"
                         + HELP_BODY % {"p": "mycpio"})
        self.assertIn("  Help:    mycpio --help\n", mirrel("-Q", program=other).err)

    def test_format_names_and_block_sizes(self):
        src = fresh_dir("fmt")
        write_file(os.path.join(src, "f"), b"x" * 700)
        for args, magic in ((["-o"], b"070707"), (["-o", "-c"], b"070707"),
                            (["-o", "--form", "newc"], b"070701"),
                            (["-o", "-Wformat=newc"], b"070701"),
                            (["-o", "-H", "ustar"], None)):
            run = mirrel(*args, cwd=src, input_bytes=b"f\n")
            self.assertEqual(run.rc, 0, run.describe())
            if magic is None:
                self.assertEqual(run.out_bytes[257:262], b"ustar")
            else:
                self.assertEqual(run.out_bytes[:6], magic)
        # Output is blocked in records of -C bytes (-B: 5120).
        for args, size in ((["-C", "1024"], 1024), (["-C1000"], 1000), (["-B"], 5120)):
            run = mirrel("-o", *args, cwd=src, input_bytes=b"f\n")
            self.assertEqual(len(run.out_bytes) % size, 0, run.describe())
        run = mirrel("-o", "-H", "no-such-format", cwd=src, input_bytes=b"f\n")
        self.assertEqual(run.rc, 1)
        self.assertTrue(run.err.startswith("mirrel: "), run.describe())


# ---- Peer archives in, mirrel out ----------------------------------------------------

class PeerArchives(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.src = os.path.join(WORK, "peer_src")
        cls.names = make_tree(cls.src)
        cls.snap = snapshot(cls.src)
        cls.archives = {}
        for fmt in ("bin", "odc", "newc", "crc"):
            out, _ = peer(["cpio", "--quiet", "-o", "-H", fmt], cwd=cls.src,
                          input_bytes=names_input(cls.names))
            cls.archives["cpio-" + fmt] = out
        for fmt in ("bcpio", "sv4cpio", "sv4crc"):
            out, _ = peer(["pax", "-w", "-d", "-x", fmt] + cls.names, cwd=cls.src)
            cls.archives["pax-" + fmt] = out
        for label, data in cls.archives.items():
            write_file(os.path.join(WORK, label + ".cpio"), data)

    def test_listing_matches_peer(self):
        for label in self.archives:
            with self.subTest(label):
                path = os.path.join(WORK, label + ".cpio")
                run = mirrel("-it", "--quiet", stdin_path=path)
                self.assertEqual(run.rc, 0, run.describe())
                control, _ = peer(["cpio", "--quiet", "-it"], stdin_path=path)
                self.assertEqual(run.out_bytes, control)
                self.assertEqual(sorted(run.out.splitlines()), sorted(self.names))

    def test_extraction_reproduces_tree(self):
        for label in self.archives:
            with self.subTest(label):
                out = fresh_dir("peer_out_" + label)
                run = mirrel("-idm", stdin_path=os.path.join(WORK, label + ".cpio"), cwd=out)
                self.assertEqual(run.rc, 0, run.describe())
                self.assertEqual(snapshot(out), self.snap)

    def test_write_failures_as_with_verbose_names(self):
        # Without -v small files are finished on a helper thread: a member
        # that cannot be written is reported as with -v, by name and with
        # the reason, and keeps only what was written.
        src = fresh_dir("limit_src")
        for name, size in (("a", 4000), ("b", 12000), ("c", 10), ("e", 20000)):
            with open(os.path.join(src, name), "wb") as f:
                f.write(name.encode() * size)
        archive = mirrel("-o", "--quiet", cwd=src, input_bytes=b"a\nb\nc\ne\n").out_bytes

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (10000, 10000))
        errors = []
        for options in ("-i", "-iv"):
            out = fresh_dir("limit_out" + options)
            run = mirrel(options, "--quiet", input_bytes=archive, cwd=out,
                         preexec_fn=limit_file_size)
            self.assertEqual(run.rc, 1, run.describe())
            with open(os.path.join(out, "a"), "rb") as f:
                self.assertEqual(f.read(), b"a" * 4000)
            self.assertLessEqual(os.path.getsize(os.path.join(out, "b")), 10000)
            errors.append(run.err)
        self.assertEqual(errors[0], errors[1])
        self.assertEqual(errors[0], "b: Write failed: File too large\n"
                                    "e: Write failed: File too large\n")

    def test_refused_link_targets_as_with_verbose_names(self):
        # Without -v a small file may be created after its turn; a link
        # whose target turns out refused still becomes a file of its own.
        members = [symlink("l", ".."), regular("l/t", b"", ino=9, nlink=2),
                   regular("h", b"own", ino=9, nlink=2),
                   regular("n", b"", ino=10, nlink=2, mtime=BASE),
                   regular("m", b"mine", ino=10, nlink=2, mtime=BASE)]
        trees, errors = [], []
        # -m: the files get the archive's times, so that the two runs' trees
        # do not differ by a clock second between them.
        for options in ("-im", "-imv"):
            out = fresh_dir("refused_links" + options)
            write_file(os.path.join(out, "n"), b"newer")
            os.utime(os.path.join(out, "n"), (BASE + 100, BASE + 100))
            run = mirrel(options, "--quiet", input_bytes=newc(members), cwd=out)
            self.assertEqual(run.rc, 1, run.describe())
            for name, data in (("h", b"own"), ("m", b"mine"), ("n", b"newer")):
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(f.read(), data, name + "\n" + run.describe())
            trees.append(snapshot(out))
            errors.append([line for line in run.err.splitlines() if ": " in line])
        self.assertEqual(trees[0], trees[1])
        self.assertEqual(errors[0], errors[1])
        self.assertEqual(len(errors[0]), 2, errors[0])

    def test_tar_hard_links_stay_links(self):
        # tar headers carry no link count; a hard link must still be linked.
        import io
        import tarfile
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            f = tarfile.TarInfo("f")
            f.size = 4
            tar.addfile(f, io.BytesIO(b"data"))
            h = tarfile.TarInfo("h")
            h.type = tarfile.LNKTYPE
            h.linkname = "f"
            tar.addfile(h)
        out = fresh_dir("tar_links")
        run = mirrel("-id", input_bytes=buf.getvalue(), cwd=out)
        self.assertEqual(run.rc, 0, run.describe())
        first, second = (os.stat(os.path.join(out, n)) for n in ("f", "h"))
        self.assertEqual((first.st_ino, second.st_nlink), (second.st_ino, 2))

    def test_patterns_select_members(self):
        path = os.path.join(WORK, "cpio-newc.cpio")
        cases = [
            (["d/*"], [], ["d/b", "d/dangling", "d/sub/c"]),
            (["d"], ["*/c"], ["d/b", "d/dangling"]),
            # The data of the link group comes with a link whose targets
            # were all excluded.
            ([], ["ünï*", "d*", "*i*"], ["a", "run.sh", "s", "solo", "two1", "zero"]),
        ]
        for includes, excludes, expected in cases:
            with self.subTest(includes=includes, excludes=excludes):
                out = fresh_dir("patterns")
                args = ["-id"] + sum((["-f", e] for e in excludes), []) + includes
                run = mirrel(*args, stdin_path=path, cwd=out)
                self.assertEqual(run.rc, 0, run.describe())
                got = sorted(k for k in snapshot(out)[0] if not os.path.isdir(
                    os.path.join(out, k)) or os.path.islink(os.path.join(out, k)))
                self.assertEqual(got, expected)
                for name in got:
                    if os.path.isfile(os.path.join(out, name)):
                        self.assertEqual(snapshot(out)[0][name][:4], self.snap[0][name][:4])
        # -E reads the patterns from a file; "--" lets a name start with "-".
        patterns = os.path.join(WORK, "patterns.txt")
        write_file(patterns, b"solo\nzero\n")
        run = mirrel("-it", "-E", patterns, stdin_path=path)
        self.assertEqual(run.out, "solo\nzero\n", run.describe())
        archive = os.path.join(WORK, "dash.cpio")
        write_file(archive, newc([regular("-x", b"dash"), regular("y", b"why")]))
        run = mirrel("-it", "--", "-x", stdin_path=archive)
        self.assertEqual(run.out, "-x\n", run.describe())

    def test_garbage_before_a_member_is_fatal(self):
        # Junk between two members: the reader finds the second one, and
        # the warning it gives is fatal here.
        whole = newc([regular("first", b"1"), regular("f", b"data")])
        second = whole.index(b"070701", 6)
        path = os.path.join(WORK, "garbage.cpio")
        write_file(path, whole[:second] + b"JUNKJUNK" + whole[second:])
        run = mirrel("-it", stdin_path=path)
        self.assertEqual(run.rc, 1, run.describe())
        self.assertEqual(run.out, "first\n")
        self.assertIn("Skipped 8 bytes before finding valid header", run.err)
        out = fresh_dir("garbage_out")
        run = mirrel("-i", stdin_path=path, cwd=out)
        self.assertEqual(run.rc, 1, run.describe())


# ---- mirrel out, peers in ---------------------------------------------------------------

class CopyOut(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.src = os.path.join(WORK, "out_src")
        cls.names = make_tree(cls.src)
        cls.snap = snapshot(cls.src)
        # One link of the three-link group is left out of the list.
        cls.listed = [n for n in cls.names if n != "d/sub/c"]
        cls.expected = without(cls.snap, {"d/sub/c"})

    def extract_with(self, program, archive, label):
        out = fresh_dir(label)
        cmd = {"gnu": ["cpio", "--quiet", "-idm"], "busybox": ["busybox", "cpio", "-idm"],
               "mirrel": [MIRREL, "-idm"]}[program]
        peer(cmd, cwd=out, stdin_path=archive)
        return out

    def test_peers_extract_the_same_tree(self):
        for fmt in ("odc", "newc"):
            run = mirrel("-o", "-H", fmt, cwd=self.src, input_bytes=names_input(self.listed))
            self.assertEqual(run.rc, 0, run.describe())
            archive = os.path.join(WORK, "mirrel-%s.cpio" % fmt)
            write_file(archive, run.out_bytes)
            _, gnu_err = peer(["cpio", "-o", "-H", fmt], cwd=self.src,
                              input_bytes=names_input(self.listed))
            self.assertEqual(block_count(run.err), block_count(gnu_err), (run.err, gnu_err))
            # busybox reads only the newc layouts.
            programs = ("gnu", "busybox", "mirrel") if fmt == "newc" else ("gnu", "mirrel")
            for program in programs:
                with self.subTest(fmt=fmt, program=program):
                    out = self.extract_with(program, archive, "out_%s_%s" % (fmt, program))
                    # GNU cpio and busybox set a directory's time before
                    # filling it.
                    dir_times = program == "mirrel"
                    want = without(snapshot(self.src, dir_times), {"d/sub/c"})
                    self.assertEqual(snapshot(out, dir_times), want)

    def test_newc_data_travels_with_the_last_link(self):
        run = mirrel("-o", "-H", "newc", "--quiet", cwd=self.src,
                     input_bytes=b"a\nd/b\nd/sub/c\n")
        sizes = []
        data = run.out_bytes
        while True:
            name_size, file_size = int(data[94:102], 16), int(data[54:62], 16)
            name = data[110:110 + name_size - 1]
            if name == b"TRAILER!!!":
                break
            sizes.append((name.decode(), file_size))
            header = 110 + name_size
            data = data[header + pad4(header) + file_size + pad4(file_size):]
        self.assertEqual(sizes, [("a", 0), ("d/b", 0), ("d/sub/c", 19)])
        run = mirrel("-itv", "--quiet", input_bytes=mirrel(
            "-o", "--quiet", cwd=self.src, input_bytes=b"a\nd/b\n").out_bytes)
        self.assertEqual([line.split()[4] for line in run.out.splitlines()], ["19", "19"])

    def test_null_separated_names(self):
        src = os.path.join(WORK, "null_src")
        odd = ["new\nline", "tab\there", "space d"]
        make_tree(src, extra_names=odd)
        listing, _ = peer(["find", ".", "-print0"], cwd=src)
        run = mirrel("-o", "-0", "-H", "newc", cwd=src, input_bytes=listing)
        self.assertEqual(run.rc, 0, run.describe())
        archive = os.path.join(WORK, "null.cpio")
        write_file(archive, run.out_bytes)
        out = fresh_dir("null_out")
        run = mirrel("-idm", stdin_path=archive, cwd=out)
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(snapshot(out), snapshot(src))
        # Listings escape what a terminal would act on.
        listed = mirrel("-it", "--quiet", stdin_path=archive).out.splitlines()
        self.assertIn("./new\\nline", listed)
        self.assertIn("./tab\\there", listed)
        self.assertIn("./ünï/日本語.txt", listed)
        # Pass mode takes the same list.
        dest = fresh_dir("null_pass")
        run = mirrel("-p0dm", dest, cwd=src, input_bytes=listing)
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(snapshot(dest), snapshot(src))

    def test_block_count_and_quiet(self):
        src = fresh_dir("count_src")
        write_file(os.path.join(src, "e"), b"")
        run = mirrel("-o", cwd=src, input_bytes=b"e\n")
        self.assertEqual(run.err, "1 block\n")
        run = mirrel("-o", "--quiet", cwd=src, input_bytes=b"e\n")
        self.assertEqual(run.err, "")
        write_file(os.path.join(src, "f"), b"x" * 1000)
        run = mirrel("-o", cwd=src, input_bytes=b"f\n")
        _, gnu_err = peer(["cpio", "-o"], cwd=src, input_bytes=b"f\n")
        self.assertEqual(run.err, "3 blocks\n")
        self.assertEqual(block_count(gnu_err), 3)
        run = mirrel("-it", input_bytes=run.out_bytes)
        self.assertEqual(run.err, "3 blocks\n")

    def test_verbose_names_and_file_option(self):
        archive = os.path.join(WORK, "verbose.cpio")
        run = mirrel("-ov", "-F", archive, cwd=self.src, input_bytes=b"a\nsolo\n")
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(run.out, "")
        self.assertEqual(run.err, "a\nsolo\n1 block\n")
        out = fresh_dir("verbose_out")
        run = mirrel("-iv", "-F", archive, cwd=out)
        self.assertEqual(run.out, "a\nsolo\n", run.describe())
        self.assertEqual(run.err, "1 block\n")
        self.assertEqual(mirrel("-it", "-I", archive, "--quiet").out, "a\nsolo\n")

    def test_compression(self):
        def unxz(data):
            # One stream; the zeros of the last block come after it.
            return lzma.LZMADecompressor().decompress(data)

        def uncompress(data):
            return subprocess.run(["uncompress", "-c"], input=data, capture_output=True,
                                  check=True).stdout

        decompress = {"-z": gzip.decompress, "-J": unxz, "--xz": unxz,
                      "-j": bz2.decompress, "-y": bz2.decompress, "--lzma": unxz,
                      "-Z": uncompress}
        plain = mirrel("-o", "-H", "newc", cwd=self.src,
                       input_bytes=names_input(self.listed)).out_bytes
        for option, undo in decompress.items():
            with self.subTest(option):
                run = mirrel("-o", "-H", "newc", option, cwd=self.src,
                             input_bytes=names_input(self.listed))
                self.assertEqual(run.rc, 0, run.describe())
                self.assertEqual(undo(run.out_bytes).rstrip(b"\0"), plain.rstrip(b"\0"))
                # The block count is of the archive before compression.
                self.assertEqual(block_count(run.err), (len(plain.rstrip(b"\0")) + 511) // 512)
                archive = os.path.join(WORK, "compressed.cpio")
                write_file(archive, run.out_bytes)
                out = fresh_dir("compressed_out")
                self.assertEqual(mirrel("-idm", stdin_path=archive, cwd=out).rc, 0)
                self.assertEqual(snapshot(out), self.expected)

    def test_follow_symlinks(self):
        run = mirrel("-o", "-L", "--quiet", cwd=self.src, input_bytes=b"s\n")
        listing = mirrel("-itv", "--quiet", input_bytes=run.out_bytes).out
        self.assertTrue(listing.startswith("-rw-r--r--"), listing)
        run = mirrel("-o", "--quiet", cwd=self.src, input_bytes=b"s\n")
        listing = mirrel("-itv", "--quiet", input_bytes=run.out_bytes).out
        self.assertTrue(listing.startswith("lrwxrwxrwx"), listing)
        self.assertTrue(listing.rstrip("\n").endswith("s -> a"), listing)

    def test_owner_override_in_the_archive(self):
        run = mirrel("-o", "-R", "4242:4343", "--quiet", cwd=self.src, input_bytes=b"solo\n")
        listing = mirrel("-itn", "--quiet", input_bytes=run.out_bytes).out.split()
        self.assertEqual(listing[2:4], ["4242", "4343"])

    def test_missing_and_unreadable_files(self):
        src = fresh_dir("unreadable")
        os.chmod(src, 0o755)
        write_file(os.path.join(src, "secret"), b"hidden")
        os.chmod(os.path.join(src, "secret"), 0)
        write_file(os.path.join(src, "open"), b"fine")
        os.chmod(os.path.join(src, "open"), 0o644)
        run = mirrel("-o", cwd=src, input_bytes=b"secret\nopen\nmissing\n",
                     program=common.program_for_other_users(MIRREL), preexec_fn=drop_to_nobody)
        self.assertEqual(run.rc, 1, run.describe())
        self.assertIn("mirrel: secret: could not open file: Permission denied\n", run.err)
        self.assertIn("missing", run.err)
        self.assertEqual(mirrel("-it", "--quiet", input_bytes=run.out_bytes).out, "open\n")

    def test_restore_access_times(self):
        src = fresh_dir("atime")
        path = os.path.join(src, "f")
        write_file(path, b"read me\n")
        for mode_args, extra in ((["-o"], []), (["-pd"], [fresh_dir("atime_dest")])):
            with self.subTest(mode_args):
                os.utime(path, (BASE, BASE + DAY))  # atime before mtime: a read updates it
                run = mirrel(*mode_args, "-a", *extra, cwd=src, input_bytes=b"f\n")
                self.assertEqual(run.rc, 0, run.describe())
                st = os.stat(path)
                self.assertEqual((int(st.st_atime), int(st.st_mtime)), (BASE, BASE + DAY))


# ---- Pass mode --------------------------------------------------------------------------

class PassMode(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.src = os.path.join(WORK, "pass_src")
        cls.names = make_tree(cls.src)
        cls.snap = snapshot(cls.src)

    def test_copy_reproduces_tree(self):
        dest = fresh_dir("pass_copy")
        run = mirrel("-pdm", dest, cwd=self.src, input_bytes=names_input(self.names))
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(snapshot(dest), self.snap)
        # The count is of all the data copied, as GNU cpio counts it.
        data = sum(len(d) for _, d, _ in TREE_FILES)
        self.assertEqual(block_count(run.err), (data + 511) // 512, run.err)
        _, gnu_err = peer(["cpio", "-pdm", fresh_dir("pass_copy_gnu")], cwd=self.src,
                          input_bytes=names_input(self.names))
        self.assertEqual(block_count(run.err), block_count(gnu_err), gnu_err)

    def test_links_to_sources(self):
        dest = fresh_dir("pass_link")
        run = mirrel("-pdl", dest + "/", cwd=self.src, input_bytes=names_input(self.names))
        self.assertEqual(run.rc, 0, run.describe())
        want_entries, _ = self.snap
        got_entries, _ = snapshot(dest)
        self.assertEqual(got_entries.keys(), want_entries.keys())
        for name in self.names:
            a, b = os.lstat(os.path.join(self.src, name)), os.lstat(os.path.join(dest, name))
            if stat.S_ISREG(a.st_mode):
                self.assertEqual((a.st_dev, a.st_ino), (b.st_dev, b.st_ino), name)
            else:
                self.assertNotEqual(a.st_ino, b.st_ino, name)

    def test_absolute_sources_lose_their_slash(self):
        dest = fresh_dir("pass_abs")
        source = os.path.join(self.src, "solo")
        run = mirrel("-pd", dest, input_bytes=names_input([source]))
        self.assertEqual(run.rc, 0, run.describe())
        with open(os.path.join(dest, source.lstrip("/")), "rb") as f:
            self.assertEqual(f.read(), b"just one\n")

    def test_link_through_symbolic_link_is_copied(self):
        # A source reached through a symbolic link of the system (like /bin
        # on merged-/usr systems) cannot pass the link guards: it is copied.
        via = os.path.join(WORK, "via_link")
        if not os.path.lexists(via):
            os.symlink(self.src, via)
        dest = fresh_dir("pass_via")
        run = mirrel("-pdl", dest, cwd=WORK, input_bytes=b"via_link/solo\n")
        self.assertEqual(run.rc, 0, run.describe())
        self.assertIn("mirrel: Copying file instead\n", run.err)
        copy = os.path.join(dest, "via_link/solo")
        self.assertFalse(os.path.islink(os.path.join(dest, "via_link")))
        self.assertNotEqual(os.stat(copy).st_ino, os.stat(os.path.join(self.src, "solo")).st_ino)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), b"just one\n")

    def test_link_across_file_systems_is_copied(self):
        other = "/dev/shm"
        if not os.path.isdir(other) or os.stat(other).st_dev == os.stat(WORK).st_dev:
            self.skipTest("no second file system at /dev/shm")
        src = tempfile.mkdtemp(dir=other)
        try:
            write_file(os.path.join(src, "f"), b"far away\n")
            dest = fresh_dir("pass_xdev")
            run = mirrel("-pdl", dest, cwd=src, input_bytes=b"f\n")
            self.assertEqual(run.rc, 0, run.describe())
            self.assertIn("Copying file instead", run.err)
            with open(os.path.join(dest, "f"), "rb") as f:
                self.assertEqual(f.read(), b"far away\n")
        finally:
            shutil.rmtree(src)

    def test_unconditional_and_owner(self):
        dest = fresh_dir("pass_u")
        target = os.path.join(dest, "solo")
        write_file(target, b"newer\n")
        os.utime(target, (BASE + DAY, BASE + DAY))
        run = mirrel("-p", dest, cwd=self.src, input_bytes=b"solo\n")
        self.assertEqual(run.rc, 1, run.describe())
        self.assertIn("File on disk is not older; skipping.", run.err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"newer\n")
        # -u overwrites; -R imposes owner and group over the names the
        # disk reader found, which would otherwise map back to root.
        run = mirrel("-pu", "-R", "4242:4343", dest, cwd=self.src, input_bytes=b"solo\n")
        self.assertEqual(run.rc, 0, run.describe())
        st = os.stat(target)
        self.assertEqual((st.st_uid, st.st_gid), (4242, 4343))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"just one\n")

    def test_without_make_directories(self):
        dest = fresh_dir("pass_nod")
        run = mirrel("-p", dest, cwd=self.src, input_bytes=b"d/b\n")
        self.assertEqual(run.rc, 1, run.describe())
        self.assertFalse(os.path.exists(os.path.join(dest, "d")))


# ---- Copy-in ----------------------------------------------------------------------------

class CopyIn(unittest.TestCase):

    def test_unconditional(self):
        archive = os.path.join(WORK, "u.cpio")
        write_file(archive, odc([regular("f", b"from archive", mtime=BASE)]))
        out = fresh_dir("in_u")
        write_file(os.path.join(out, "f"), b"on disk")
        os.utime(os.path.join(out, "f"), (BASE + 10, BASE + 10))
        run = mirrel("-i", stdin_path=archive, cwd=out)
        self.assertEqual(run.rc, 1, run.describe())
        self.assertIn("f: File on disk is not older; skipping.\n", run.err)
        run = mirrel("-iu", stdin_path=archive, cwd=out)
        self.assertEqual(run.rc, 0, run.describe())
        with open(os.path.join(out, "f"), "rb") as f:
            self.assertEqual(f.read(), b"from archive")

    def test_owner_options(self):
        archive = os.path.join(WORK, "owner.cpio")
        write_file(archive, newc([regular("f", b"x", uid=4242, gid=4343)]))
        for args, owner in ((["-i"], (4242, 4343)),
                            (["-i", "--no-preserve-owner"], (0, 0)),
                            (["-i", "-R", "4444:4545"], (4444, 4545)),
                            (["-i", "-R", ":4545"], (4242, 4545))):
            with self.subTest(args):
                out = fresh_dir("in_owner")
                run = mirrel(*args, stdin_path=archive, cwd=out)
                self.assertEqual(run.rc, 0, run.describe())
                st = os.lstat(os.path.join(out, "f"))
                self.assertEqual((st.st_uid, st.st_gid), owner)

    def test_modification_times_only_with_m(self):
        archive = os.path.join(WORK, "mtime.cpio")
        write_file(archive, newc([regular("f", b"x", mtime=BASE)]))
        out = fresh_dir("in_mtime")
        mirrel("-i", stdin_path=archive, cwd=out)
        self.assertGreater(os.stat(os.path.join(out, "f")).st_mtime, BASE + DAY)
        out = fresh_dir("in_mtime_m")
        mirrel("-im", stdin_path=archive, cwd=out)
        self.assertEqual(os.stat(os.path.join(out, "f")).st_mtime, BASE)


# ---- Interactive rename -------------------------------------------------------------------

def run_with_terminal(args, archive, cwd, answers):
    """Runs mirrel with a terminal of its own that already holds the typed
    answers; returns (run, what the terminal showed)."""
    master, slave = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    shown = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            shown.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    os.write(master, answers)
    try:
        run = mirrel(*args, stdin_path=archive, cwd=cwd, preexec_fn=take_terminal,
                     pass_fds=(slave,))
    finally:
        os.close(slave)
        reader.join(timeout=10)
        os.close(master)
    return run, shown.decode("utf-8", "replace")


class Rename(unittest.TestCase):

    def test_answers(self):
        archive = os.path.join(WORK, "rename.cpio")
        members = [regular(n, n.encode()) for n in ("keep", "skip", "blank", "move", "deep")]
        write_file(archive, newc(members))
        deep = "/".join(["p" * 200] * 6) + "/file"
        answers = b".\n\n   \t\n  moved  \n" + deep.encode() + b"\n"
        out = fresh_dir("rename")
        run, shown = run_with_terminal(["-idrv"], archive, out, answers)
        self.assertEqual(run.rc, 0, run.describe())
        self.assertIn("keep (Enter/./(new name))? ", shown)
        self.assertIn("deep (Enter/./(new name))? ", shown)
        self.assertEqual(run.out, "keep\nmoved  \n%s\n" % deep)
        self.assertEqual(sorted(os.listdir(out)), ["keep", "moved  ", "p" * 200])
        with open(os.path.join(out, deep), "rb") as f:
            self.assertEqual(f.read(), b"deep")

    def test_end_of_input_skips(self):
        archive = os.path.join(WORK, "rename_eof.cpio")
        write_file(archive, newc([regular("only", b"x")]))
        out = fresh_dir("rename_eof")
        run, _ = run_with_terminal(["-ir"], archive, out, b"\x04")
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(os.listdir(out), [])

    def test_without_terminal_names_stay(self):
        archive = os.path.join(WORK, "rename_notty.cpio")
        write_file(archive, newc([regular("only", b"x")]))
        out = fresh_dir("rename_notty")
        run = mirrel("-ir", stdin_path=archive, cwd=out, start_new_session=True)
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(os.listdir(out), ["only"])


# ---- Verbose listing ------------------------------------------------------------------------

class VerboseListing(unittest.TestCase):

    def test_columns(self):
        now = int(time.time())
        old, recent = now - 200 * DAY, now - 100 * DAY
        members = [
            regular("old", b"o" * 123, uid=0, gid=0, mtime=old),
            regular("recent", b"r", mode=0o600, uid=4242, gid=4343, mtime=recent),
            Member("tty", stat.S_IFCHR | 0o620, uid=0, gid=0, mtime=recent, rdev=(5, 1)),
            symlink("sym", "old", mtime=recent),
            regular("h1", b"", ino=77, nlink=2, mtime=old),
            regular("h2", b"hh", ino=77, nlink=2, mtime=old),
            regular(b"bad\x1bname", b"", mtime=old),
        ]
        archive = os.path.join(WORK, "verbose_list.cpio")
        write_file(archive, newc(members))

        def date(t):
            recent_enough = abs(t - now) <= 15724800
            return time.strftime("%b %e %H:%M" if recent_enough else "%b %e  %Y", time.gmtime(t))

        root_user = pwd_name(0)
        root_group = grp_name(0)
        rows = [
            ("-rw-r--r-- ", 1, root_user, root_group, "123", date(old), "old"),
            ("-rw------- ", 1, "4242", "4343", "1", date(recent), "recent"),
            ("crw--w---- ", 1, root_user, root_group, "5,1", date(recent), "tty"),
            ("lrwxrwxrwx ", 1, root_user, root_group, "3", date(recent), "sym -> old"),
            ("-rw-r--r-- ", 2, root_user, root_group, "0", date(old), "h1"),
            ("-rw-r--r-- ", 2, root_user, root_group, "2", date(old), "h2 link to h1"),
            ("-rw-r--r-- ", 1, root_user, root_group, "0", date(old), "bad\\033name"),
        ]
        want = "".join("%s%3d %-8s %-8s %8s %12s %s\n" % r for r in rows)
        run = mirrel("-itv", "--quiet", stdin_path=archive)
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(run.out, want)
        self.assertIn("  %d " % (time.gmtime(old).tm_year), run.out)

        numeric = [(r[0], r[1], "0" if r[2] == root_user else r[2],
                    "0" if r[3] == root_group else r[3]) + r[4:] for r in rows]
        run = mirrel("-itn", "--quiet", stdin_path=archive)
        self.assertEqual(run.out, "".join("%s%3d %-8s %-8s %8s %12s %s\n" % r for r in numeric))


def pwd_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def grp_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


# ---- Hostile archives -----------------------------------------------------------------------

class Sandbox:
    """parent/ holds dest/ (where mirrel runs), a sentinel file and a
    directory outside/; nothing but dest/ may change."""

    def __init__(self):
        self.parent = tempfile.mkdtemp(prefix="box_", dir=WORK)
        self.dest = os.path.join(self.parent, "dest")
        os.mkdir(self.dest)
        os.mkdir(os.path.join(self.parent, "outside"))
        self.sentinel = os.path.join(self.parent, "sentinel")
        write_file(self.sentinel, b"precious\n")
        os.chmod(self.sentinel, 0o640)
        os.utime(self.sentinel, ns=(1200000000987654321, 1200000000987654321))

    def snapshot(self):
        return describe(self.parent, skip="dest")

    def close(self):
        shutil.rmtree(self.parent, ignore_errors=True)


def describe(top, skip=None):
    out = []
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        st = os.lstat(path)
        if name == skip:
            continue
        row = [name, st.st_mode, st.st_uid, st.st_nlink, st.st_size, st.st_mtime_ns]
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                row.append(f.read())
        elif stat.S_ISLNK(st.st_mode):
            row.append(os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            row.append(describe(path))
        out.append(tuple(row))
    return out


def hostile_cases(box):
    """(label, members, refused member names); the refused members must
    be reported, with exit status 1."""
    outside = os.path.join(box.parent, "outside")
    evil = b"evil"
    return [
        ("dotdot", [regular("../x", evil)], ["../x"]),
        ("inner-dotdot", [regular("a/../../x", evil)], ["a/../../x"]),
        ("root-dotdot", [directory("/..")], [".."]),
        ("link-to-outside", [symlink("l", "../outside"), regular("l/x", evil)], ["l/x"]),
        ("absolute-link", [symlink("l", outside), regular("l/x", evil)], ["l/x"]),
        ("link-to-parent-then-dir",
         [symlink("up", ".."), directory("up/d"), regular("up/d/f", evil)],
         ["up/d", "up/d/f"]),
        ("link-chain", [symlink("cur", "."), symlink("par", "cur/.."),
                        regular("par/sentinel", evil)], ["par/sentinel"]),
        # A symbolic link is replaced, never written through.
        ("replace-link", [symlink("s", "../sentinel"), regular("s", evil)], []),
        # Hard links in cpio are members that share an inode; the later one
        # names the first as its target.
        # A link whose target was refused becomes a file of its own.
        ("hardlink-climbing", [regular("../sentinel", b"", ino=7, nlink=2),
                               regular("h", evil, ino=7, nlink=2)], ["../sentinel"]),
        ("hardlink-through-symlink", [symlink("l", ".."),
                                      regular("l/sentinel", b"", ino=8, nlink=2),
                                      regular("h", evil, ino=8, nlink=2)], ["l/sentinel"]),
    ]


class HostileArchives(unittest.TestCase):

    def check(self, box, archive, args, refused):
        before = box.snapshot()
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        run = mirrel(*args, stdin_path=archive, cwd=box.dest)
        self.assertEqual(box.snapshot(), before, "something outside dest changed\n" +
                         run.describe())
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), archive_bytes, "the archive changed")
        self.assertEqual(run.rc, 1 if refused else 0, run.describe())
        for name in refused:
            self.assertIn("\n" + name + ": ", "\n" + run.err, run.describe())
        return run

    def test_cases(self):
        probe = Sandbox()
        labels = [c[0] for c in hostile_cases(probe)]
        probe.close()
        for index, label in enumerate(labels):
            for layout in (newc, odc):
                for args in (["-i"], ["-id"], ["-idmu"]):
                    with self.subTest(label, layout=layout.__name__, args=args):
                        box = Sandbox()
                        try:
                            _, members, refused = hostile_cases(box)[index]
                            archive = os.path.join(box.parent, "a.cpio")
                            write_file(archive, layout(members))
                            self.check(box, archive, args, refused)
                        finally:
                            box.close()

    def test_absolute_names_are_made_relative(self):
        box = Sandbox()
        try:
            inside = box.sentinel.lstrip("/")
            members = [regular(box.sentinel, b"", ino=9, nlink=2),
                       regular("h", b"evil", ino=9, nlink=2),
                       regular("/top", b"top")]
            archive = os.path.join(box.parent, "a.cpio")
            write_file(archive, newc(members))
            run = self.check(box, archive, ["-id"], [])
            self.assertEqual(run.err.count("mirrel: Removing leading '/' from member names\n"),
                             1, run.describe())
            # The hard link follows its target into dest.
            a = os.stat(os.path.join(box.dest, inside))
            b = os.stat(os.path.join(box.dest, "h"))
            self.assertEqual((a.st_ino, a.st_nlink), (b.st_ino, 2))
            with open(os.path.join(box.dest, "top"), "rb") as f:
                self.assertEqual(f.read(), b"top")
        finally:
            box.close()

    def test_insecure_keeps_absolute_names(self):
        box = Sandbox()
        try:
            target = os.path.join(box.parent, "outside", "placed")
            archive = os.path.join(box.parent, "a.cpio")
            write_file(archive, newc([regular(target, b"trusted")]))
            run = mirrel("-i", "--insecure", stdin_path=archive, cwd=box.dest)
            self.assertEqual(run.rc, 0, run.describe())
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"trusted")
        finally:
            box.close()

    def test_member_named_like_the_archive(self):
        for via_file in (False, True):
            with self.subTest(via_file=via_file):
                box = Sandbox()
                try:
                    archive = os.path.join(box.dest, "a.cpio")
                    write_file(archive, newc([regular("a.cpio", b"evil"),
                                              regular("other", b"fine")]))
                    before = open(archive, "rb").read()
                    args = ["-iu"] + (["-F", archive] if via_file else [])
                    run = mirrel(*args, stdin_path=None if via_file else archive,
                                 cwd=box.dest)
                    self.assertEqual(run.rc, 1, run.describe())
                    self.assertIn("a.cpio: Refusing to overwrite archive\n", run.err)
                    self.assertEqual(open(archive, "rb").read(), before)
                    self.assertTrue(os.path.exists(os.path.join(box.dest, "other")))
                finally:
                    box.close()


if __name__ == "__main__":
    main()
