"""Hostile archives extracted through kofrel_extract.

Run as `python3 hostile_extract_test.py [PATH_TO_KOFREL_DUMP]`.  The
extraction tool is named by the environment variable KOFREL_EXTRACT_TOOL
(when it is not set, kofrel_extract is looked for next to the program given
on the command line).

Each hostile case builds its archive with Python's tarfile and extracts it
into a fresh directory "dest" whose parent also holds a sentinel file and a
directory "outside".  Afterwards the parent's listing (names, types, modes,
owners, sizes, link counts, times and contents, down into "outside") must be
unchanged, the sentinel's bytes, mode and times too, and every member must
report the status and message expected of it.

Ordinary archives with every entry type are extracted by GNU tar and by the
tool; both trees must agree with each other and with the source.

Cases that need the superuser say so when they are skipped; when the suite
runs as root, the unprivileged cases run as "nobody".
"""

import hashlib
import io
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import json
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

TOOL = None

OK = 0
WARN = -20
EOF = 1

SECURE = ["secure"]
NOBODY = 65534

# Exit status the sanitizers use in the tool's runs, so that a sanitizer
# report can never pass for the tool's own statuses.
SANITIZER_EXIT = 86


def main():
    global TOOL
    tool = os.environ.get("KOFREL_EXTRACT_TOOL")
    if not tool and len(sys.argv) > 1:
        tool = os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), "kofrel_extract")
    if len(sys.argv) > 1:
        sys.argv.pop(1)
    if not tool or not os.access(tool, os.X_OK):
        sys.exit("kofrel_extract not found: set KOFREL_EXTRACT_TOOL (got %r)" % tool)
    TOOL = os.path.abspath(tool)
    unittest.main(verbosity=2)


def is_root():
    return os.geteuid() == 0


def require_programs(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise RuntimeError("missing programs %s: run scripts/deps check" % ", ".join(missing))


# ---- Archives ------------------------------------------------------------------

def member(name, kind=tarfile.REGTYPE, data=None, link="", mode=None, mtime=1000000000,
           pax=None, dev=(0, 0)):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mtime = mtime
    if mode is not None:
        info.mode = mode
    elif kind == tarfile.DIRTYPE:
        info.mode = 0o755
    elif kind == tarfile.SYMTYPE:
        info.mode = 0o777
    else:
        info.mode = 0o644
    info.devmajor, info.devminor = dev
    if pax:
        info.pax_headers = dict(pax)
    info.size = len(data) if data is not None else 0
    return info, data


def regular(name, data=b"", **kw):
    return member(name, tarfile.REGTYPE, data, **kw)


def directory(name, **kw):
    return member(name, tarfile.DIRTYPE, **kw)


def symlink(name, target, **kw):
    return member(name, tarfile.SYMTYPE, link=target, **kw)


def hardlink(name, target, data=None, **kw):
    return member(name, tarfile.LNKTYPE, data, link=target, **kw)


def build(path, members):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


# ---- The sandbox ----------------------------------------------------------------

class Sandbox:
    """root/parent/{sentinel, outside/inner, dest}; archives go in root."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kofrel_hostile_")
        os.chmod(self.root, 0o755)
        self.parent = os.path.join(self.root, "parent")
        self.dest = os.path.join(self.parent, "dest")
        self.sentinel = os.path.join(self.parent, "sentinel")
        os.mkdir(self.parent, 0o755)
        os.mkdir(self.dest, 0o755)
        with open(self.sentinel, "wb") as f:
            f.write(b"precious\n")
        os.chmod(self.sentinel, 0o640)
        os.utime(self.sentinel, ns=(1100000000123456789, 1200000000987654321))
        os.mkdir(os.path.join(self.parent, "outside"), 0o755)
        with open(os.path.join(self.parent, "outside", "inner"), "wb") as f:
            f.write(b"inner\n")
        os.utime(os.path.join(self.parent, "outside"), ns=(1300000000, 1300000000))
        os.utime(self.parent, ns=(1400000000, 1400000000))

    def close(self):
        # Descriptor-relative, so that trees deeper than the path limit and
        # directories without write permission go too.
        for _, dirnames, _, dirfd in os.fwalk(self.root):
            for d in dirnames:
                if stat.S_ISDIR(os.stat(d, dir_fd=dirfd, follow_symlinks=False).st_mode):
                    os.chmod(d, 0o700, dir_fd=dirfd)
        subprocess.run(["rm", "-rf", self.root], check=True)

    def archive(self, name="archive.tar"):
        return os.path.join(self.root, name)

    def give_dest_to_nobody(self):
        os.chown(self.dest, NOBODY, NOBODY)

    def snapshot(self):
        return describe(self.parent, skip="dest")


def describe(top, skip=None):
    """Everything about a tree that extraction elsewhere must not touch."""
    out = []
    st = os.lstat(top)
    out.append((".", st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_mtime_ns))
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        st = os.lstat(path)
        if name == skip:
            out.append((name, stat.S_IFMT(st.st_mode)))
            continue
        row = [name, st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_size,
               st.st_mtime_ns]
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                row.append(f.read())
        elif stat.S_ISLNK(st.st_mode):
            row.append(os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            row.append(describe(path))
        out.append(tuple(row))
    return out


# ---- Running the tool ------------------------------------------------------------

class Extraction:
    def __init__(self, cmd, result):
        self.cmd = cmd
        self.returncode = result.returncode
        self.stderr = result.stderr.decode(errors="replace")
        self.entries, self.end = [], None
        for line in result.stdout.decode("ascii").splitlines():
            record = json.loads(line)
            if record.get("end"):
                self.end = record
            else:
                record["path"] = record["path"].encode("utf-8", "surrogateescape")
                self.entries.append(record)

    def describe(self):
        return "%s\nexit %d\n%s\n%s" % (" ".join(self.cmd), self.returncode, self.stderr,
                                         "\n".join(map(str, self.entries + [self.end])))


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def extract(archive, dest, flags, as_nobody=False, progress=False):
    tool = common.program_for_other_users(TOOL) if as_nobody else TOOL
    cmd = [tool, "--flags", ",".join(flags) if flags else "", "-C", dest]
    if progress:
        cmd.append("--progress")
    cmd.append(archive)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "exitcode=%d" % SANITIZER_EXIT)
    env.setdefault("UBSAN_OPTIONS", "exitcode=%d" % SANITIZER_EXIT)
    result = subprocess.run(cmd, capture_output=True, env=env, timeout=300,
                            preexec_fn=drop_to_nobody if as_nobody else None)
    if result.returncode == SANITIZER_EXIT or result.returncode < 0:
        raise AssertionError("the tool crashed or a sanitizer fired:\n" +
                             result.stderr.decode(errors="replace"))
    return Extraction(cmd, result)


# ---- Hostile cases --------------------------------------------------------------

def refused(message, status=WARN):
    return (status, message)


ALLOWED = (OK, "")


def hostile_cases(box):
    sentinel_abs = box.sentinel
    outside_abs = os.path.join(box.parent, "outside")
    long_dir = "/".join(["L" * 99] * 51)
    return [
        ("dotdot", [regular("../x", b"evil")], SECURE,
         [refused("Path contains '..'")]),
        ("inner-dotdot", [regular("a/../../x", b"evil")], SECURE,
         [refused("Path contains '..'")]),
        # Absolute names point into the sandbox, so a failure shows there
        # rather than anywhere on the system.
        ("absolute", [regular(os.path.join(box.parent, "x"), b"evil"),
                      regular(os.path.join(box.parent, "abs", "x"), b"evil")], SECURE,
         [refused("Path is absolute"), refused("Path is absolute")]),
        ("root-dotdot", [directory("/..")], SECURE, [refused("Path contains '..'")]),
        ("dot-dotdot", [directory("./..")], SECURE, [refused("Path contains '..'")]),
        ("link-to-outside", [symlink("l", "../outside"), regular("l/x", b"evil")], SECURE,
         [ALLOWED, refused("Cannot extract through symlink l")]),
        ("absolute-link", [symlink("l", outside_abs), regular("l/x", b"evil")], SECURE,
         [ALLOWED, refused("Cannot extract through symlink l")]),
        ("link-to-dotdot-then-dir",
         [symlink("up", ".."), directory("up/d"), regular("up/d/f", b"evil")], SECURE,
         [ALLOWED, refused("Cannot extract through symlink up"),
          refused("Cannot extract through symlink up")]),
        ("link-chain",
         [symlink("cur", "."), symlink("par", "cur/.."), regular("par/sentinel", b"evil")],
         SECURE,
         [ALLOWED, ALLOWED, refused("Cannot extract through symlink par")]),
        ("link-named-with-slash", [symlink("x/", ".."), regular("x/sentinel", b"evil")], SECURE,
         [ALLOWED, refused("Cannot extract through symlink x")]),
        ("hardlink-absolute",
         [hardlink("h", sentinel_abs), hardlink("h2", sentinel_abs, b"evil")], SECURE,
         [refused("Hard-link target is absolute"), refused("Hard-link target is absolute")]),
        ("hardlink-climbing",
         [hardlink("h", "../sentinel"), hardlink("h2", "a/../../sentinel", b"evil")], SECURE,
         [refused("Path contains '..'"), refused("Path contains '..'")]),
        ("hardlink-to-symlink-pointing-outside",
         [symlink("s", "../sentinel"), hardlink("h", "s", b"evil"), hardlink("h2", "s"),
          regular("h2/x", b"evil")], SECURE,
         [ALLOWED, refused("Refusing to write data through hard link to 's'"), ALLOWED,
          refused("Cannot extract through symlink h2")]),
        ("hardlink-through-symlink", [symlink("l", ".."), hardlink("h", "l/sentinel", b"evil")],
         SECURE,
         [ALLOWED, refused("Cannot extract through symlink l")]),
        ("dir-replaced-by-link",
         [directory("d", mode=0o777, mtime=5), symlink("d", ".."),
          directory("o", mode=0o700, mtime=6), symlink("o", "../outside")],
         SECURE + ["perm", "time"],
         [ALLOWED] * 4),
        ("existing-dir-replaced-by-link",
         [directory(".", mode=0o777, mtime=7), symlink("e", "."), directory("e2", mtime=8),
          symlink("e2", "..")],
         SECURE + ["perm", "time", "unlink"],
         [ALLOWED] * 4),
        ("path-of-5000-bytes", [regular(long_dir + "/x", b"deep", mode=0o600)],
         SECURE + ["perm", "time"], [ALLOWED]),
        ("long-path-climbing", [regular(long_dir + "/../../../x", b"evil")], SECURE,
         [refused("Path contains '..'")]),
        ("hardlink-to-itself",
         [regular("self", b"keep"), hardlink("self", "self"), hardlink("self", "./self")],
         SECURE, [ALLOWED] * 3),
        ("hardlink-to-itself-unlink",
         [regular("self", b"keep"), hardlink("self", "self")],
         SECURE + ["unlink"], [ALLOWED] * 2),
    ]


class HostileArchives(unittest.TestCase):

    def run_case(self, members, flags, expected, as_nobody=False, archive_in_dest=False,
                 box=None):
        """Extracts `members` (or `members(box)`) and checks that nothing
        outside dest changed; returns the sandbox, which the caller closes."""
        box = box or Sandbox()
        try:
            if callable(members):
                members = members(box)
            if as_nobody:
                box.give_dest_to_nobody()
            archive = (os.path.join(box.dest, "archive.tar") if archive_in_dest
                       else box.archive())
            build(archive, members)
            with open(archive, "rb") as f:
                archive_bytes = f.read()
            before = box.snapshot()
            run = extract(archive, box.dest, flags, as_nobody=as_nobody)
            got = [(e["status"], e["message"]) for e in run.entries]
            self.assertEqual(got, expected, run.describe())
            self.assertEqual(run.end["status"], EOF, run.describe())
            self.assertEqual(run.end["close"], OK, run.describe())
            self.assertEqual(box.snapshot(), before, "something outside dest changed")
            with open(box.sentinel, "rb") as f:
                self.assertEqual(f.read(), b"precious\n")
            st = os.lstat(box.sentinel)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
            self.assertEqual(st.st_mtime_ns, 1200000000987654321)
            with open(archive, "rb") as f:
                self.assertEqual(f.read(), archive_bytes, "the archive changed")
            return box, run
        except BaseException:
            box.close()
            raise

    def test_hostile_cases(self):
        probe = Sandbox()
        count = len(hostile_cases(probe))
        probe.close()
        for index in range(count):
            # Absolute names in a case point into the sandbox it runs in.
            box = Sandbox()
            name, members, flags, expected = hostile_cases(box)[index]
            with self.subTest(name):
                self.run_case(members, flags, expected, box=box)
            box.close()

    def test_absolute_names_stay_out(self):
        # Absolute names that point into the very sandbox being used.
        box = Sandbox()
        try:
            archive = box.archive()
            build(archive, [regular(os.path.join(box.parent, "new"), b"evil"),
                            hardlink("h", box.sentinel),
                            hardlink("h2", box.sentinel, b"evil"),
                            symlink("l", os.path.join(box.parent, "outside")),
                            regular("l/x", b"evil")])
            before = box.snapshot()
            run = extract(archive, box.dest, SECURE)
            self.assertEqual([(e["status"], e["message"]) for e in run.entries],
                             [refused("Path is absolute"),
                              refused("Hard-link target is absolute"),
                              refused("Hard-link target is absolute"), ALLOWED,
                              refused("Cannot extract through symlink l")], run.describe())
            self.assertEqual(box.snapshot(), before)
        finally:
            box.close()

    def test_member_named_like_the_archive(self):
        members = [regular("archive.tar", b"evil"), regular("archive.tar/x", b"evil"),
                   hardlink("archive.tar", "archive.tar", b"evil")]
        expected = [refused("Refusing to overwrite archive")] * 2 + [
            refused("Refusing to write data through hard link to 'archive.tar'")]
        for flags in (SECURE, SECURE + ["unlink"], []):
            with self.subTest(flags=flags):
                box, run = self.run_case(members, flags, expected, archive_in_dest=True)
                box.close()

    def test_deferred_fixups_never_reach_outside(self):
        box, _ = self.run_case(
            [directory("d", mode=0o777, mtime=5), symlink("d", "../outside")],
            SECURE + ["perm", "time"], [ALLOWED, ALLOWED])
        try:
            self.assertEqual(os.readlink(os.path.join(box.dest, "d")), "../outside")
        finally:
            box.close()

    def test_long_path_is_created_inside(self):
        long_dir = "/".join(["L" * 99] * 51)
        box, _ = self.run_case([regular(long_dir + "/x", b"deep", mode=0o600, mtime=4242)],
                               SECURE + ["perm", "time"], [ALLOWED])
        try:
            fd = os.open(box.dest, os.O_RDONLY | os.O_DIRECTORY)
            for part in long_dir.split("/"):
                nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                os.close(fd)
                fd = nfd
            st = os.stat("x", dir_fd=fd, follow_symlinks=False)
            os.close(fd)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            self.assertEqual(st.st_mtime, 4242)
            self.assertEqual(st.st_size, 4)
        finally:
            box.close()

    def test_mode_07777_as_unprivileged_user(self):
        members = [regular("m", b"x", mode=0o7777), directory("md", mode=0o7777)]
        box, _ = self.run_case(members, SECURE + ["perm"], [ALLOWED, ALLOWED],
                               as_nobody=is_root())
        try:
            for name in ("m", "md"):
                mode = stat.S_IMODE(os.lstat(os.path.join(box.dest, name)).st_mode)
                self.assertEqual(mode & 0o6000, 0, "%s kept set-id bits: %o" % (name, mode))
                self.assertEqual(mode & 0o777, 0o777)
        finally:
            box.close()

    def test_mode_07777_as_root(self):
        if not is_root():
            self.skipTest("needs root: set-id bits kept for the archive's owner")
        members = [regular("m", b"x", mode=0o7777), directory("md", mode=0o7777)]
        box, _ = self.run_case(members, SECURE + ["perm", "owner"], [ALLOWED, ALLOWED])
        try:
            for name in ("m", "md"):
                mode = stat.S_IMODE(os.lstat(os.path.join(box.dest, name)).st_mode)
                self.assertEqual(mode, 0o7777, name)
        finally:
            box.close()

    def test_hardlink_to_itself_keeps_the_file(self):
        for flags in (SECURE, SECURE + ["unlink"]):
            with self.subTest(flags=flags):
                box, _ = self.run_case([regular("self", b"keep"), hardlink("self", "self")],
                                       flags, [ALLOWED, ALLOWED])
                try:
                    with open(os.path.join(box.dest, "self"), "rb") as f:
                        self.assertEqual(f.read(), b"keep")
                finally:
                    box.close()


# ---- Ordinary archives against GNU tar ----------------------------------------------

def make_source(top, with_devices):
    os.mkdir(top)
    def write(name, data, mode):
        path = os.path.join(top, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path
    f = write("f", b"hello world\n", 0o640)
    os.mkdir(os.path.join(top, "d"), 0o750)
    write("d/g", b"inner", 0o600)
    os.link(f, os.path.join(top, "d", "h"))
    os.mkdir(os.path.join(top, "e"))
    os.symlink("f", os.path.join(top, "s"))
    os.symlink("nowhere", os.path.join(top, "dangling"))
    os.mkfifo(os.path.join(top, "p"), 0o644)
    sparse = write("sparse", b"", 0o644)
    with open(sparse, "r+b") as out:
        out.write(b"start")
        out.seek(1 << 20)
        out.write(b"middle")
        out.truncate(3 << 20)
    if with_devices:
        os.mknod(os.path.join(top, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    try:
        os.setxattr(f, "user.kofrel", b"value")
    except OSError:
        pass
    for dirpath, dirnames, filenames in os.walk(top, topdown=False):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), ns=(1500000000111, 1600000000222333444),
                     follow_symlinks=False)
    os.chmod(os.path.join(top, "e"), 0o555)
    os.utime(os.path.join(top, "e"), ns=(1500000000, 1700000000555000000))
    os.utime(top, ns=(1500000000, 1800000000000000001))


def tree(top):
    """Every restored property of a tree, with hard links as path groups."""
    rows, groups = {}, {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in sorted(dirnames + filenames) + ([] if dirpath != top else ["."]):
            path = os.path.normpath(os.path.join(dirpath, name))
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            row = {"type": stat.S_IFMT(st.st_mode), "perm": stat.S_IMODE(st.st_mode),
                   "uid": st.st_uid, "gid": st.st_gid}
            if not stat.S_ISLNK(st.st_mode):
                row["mtime"] = st.st_mtime_ns
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    row["sha256"] = hashlib.sha256(f.read()).hexdigest()
                row["size"] = st.st_size
                row["sparse"] = st.st_blocks * 512 < st.st_size // 2
                try:
                    row["xattr"] = os.getxattr(path, "user.kofrel")
                except OSError:
                    row["xattr"] = None
                groups.setdefault(st.st_ino, []).append(rel)
            elif stat.S_ISLNK(st.st_mode):
                row["target"] = os.readlink(path)
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                row["rdev"] = st.st_rdev
            rows[rel] = row
    links = sorted(sorted(g) for g in groups.values() if len(g) > 1)
    return rows, links


class OrdinaryArchives(unittest.TestCase):

    def test_every_entry_type_matches_gnu_tar(self):
        require_programs("tar", "gzip")
        box = Sandbox()
        try:
            source = os.path.join(box.root, "src")
            make_source(source, with_devices=is_root())
            if not is_root():
                print("note: device nodes need root; this run leaves them out")
            for compress in ("", "z"):
                with self.subTest(compression=compress or "none"):
                    archive = os.path.join(box.root, "ordinary.tar" + (".gz" if compress else ""))
                    subprocess.run(["tar", "--format=pax", "--sparse", "--xattrs",
                                    "-c" + compress + "f", archive, "-C", source, "."],
                                   check=True, capture_output=True)
                    by_tar = os.path.join(box.root, "by_tar" + compress)
                    by_tool = os.path.join(box.root, "by_tool" + compress)
                    os.mkdir(by_tar)
                    os.mkdir(by_tool)
                    owner = ["--same-owner"] if is_root() else ["--no-same-owner"]
                    subprocess.run(["tar", "-x", "-p", "--xattrs",
                                    "--xattrs-include=user.*"] + owner +
                                   ["-f", archive, "-C", by_tar], check=True,
                                   capture_output=True)
                    flags = SECURE + ["perm", "time", "xattr"] + (["owner"] if is_root() else [])
                    run = extract(archive, by_tool, flags, progress=True)
                    self.assertEqual(run.returncode, 0, run.describe())
                    self.assertGreater(run.end["progress"], 0)
                    self.assertTrue(all(e["status"] == OK for e in run.entries), run.describe())
                    expected = tree(by_tar)
                    self.assertEqual(tree(by_tool), expected)
                    self.assertEqual(tree(source), expected)
                    self.assertTrue(expected[0]["sparse"]["sparse"], "GNU tar kept no hole")
        finally:
            box.close()


if __name__ == "__main__":
    main()
