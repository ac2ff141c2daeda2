"""Hostile cpio archives extracted by strunk -x and mirrel -i, -id and -iu.

Run as `python3 hostile_cpio_test.py PATH_TO_KOFREL_DUMP`; strunk and mirrel
are taken from the build directory above the tool's.

Each case is one attack on the directory around the extraction: names
with "..", absolute names, symbolic links that point outside followed by
members that write through them, and hard links whose targets lie outside
(in cpio a hard link is a later member with the same device and inode as
an earlier one; it carries the data in newc archives, so that data would
land in the earlier member's file).  The archives are made here in the
newc and odc layouts and, for mirrel, also as pax tar archives, which
mirrel reads as well.  Every run happens in sandbox/target beside
sandbox/outside/victim: afterwards nothing outside the target may have
changed, and each run that refused a member must say so and fail.

Two kinds of damage that aim at the reader rather than the directory close
the file: headers whose numbers are not numbers (GNU cpio is the control),
and streams of hard-link groups that never close, which must not make the
reader's memory grow without bound.
"""

import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
MIRREL = None
WORK = None
MTIME = 1234567890
DELAYED = "strunk: Error exit delayed from previous errors.\n"
RUN_TIMEOUT = 60


# ---- Archives --------------------------------------------------------------------

class Member:
    def __init__(self, name, kind="file", data=b"", ino=None, nlink=1):
        self.name, self.kind, self.data, self.ino, self.nlink = name, kind, data, ino, nlink

    @property
    def mode(self):
        return {"file": 0o100644, "dir": 0o040755, "symlink": 0o120777}[self.kind]


def file(name, data=b"pwned", **kw):
    return Member(name, "file", data, **kw)


def link(name, target):
    return Member(name, "symlink", target.encode())


def directory(name):
    return Member(name, "dir")


def hard(name, ino, data=b""):
    """One member of a hard-link group of two."""
    return Member(name, "file", data, ino=ino, nlink=2)


def cpio_bytes(fmt, members):
    out = bytearray()
    for index, m in enumerate(members + [Member("TRAILER!!!", "file", b"", ino=0)]):
        name = m.name.encode() + b"\0"
        mode = m.mode if m.name != "TRAILER!!!" else 0
        ino = m.ino if m.ino is not None else 1000 + index
        if fmt == "odc":
            out += b"070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
                0o1001, ino, mode, 0, 0, m.nlink, 0, MTIME, len(name), len(m.data))
            out += name + m.data
        else:
            out += b"070701" + b"".join(b"%08x" % v for v in (
                ino, mode, 0, 0, m.nlink, MTIME, len(m.data), 3, 1, 0, 0, len(name), 0))
            out += name + bytes((2 - len(name)) & 3) + m.data + bytes(-len(m.data) & 3)
    return bytes(out)


def tar_bytes(members):
    """The same members as a pax archive: a later member of a hard-link
    group becomes a hard link to the first, keeping its data."""
    out, first = io.BytesIO(), {}
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tf:
        for m in members:
            info = tarfile.TarInfo(m.name)
            info.mtime, info.mode = MTIME, m.mode & 0o7777
            data = None
            if m.kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, m.data.decode()
            elif m.kind == "dir":
                info.type = tarfile.DIRTYPE
            else:
                if m.ino is not None and m.ino in first:
                    info.type, info.linkname = tarfile.LNKTYPE, first[m.ino]
                elif m.ino is not None:
                    first[m.ino] = m.name
                info.size, data = len(m.data), io.BytesIO(m.data)
            tf.addfile(info, data)
    return out.getvalue()


FORMATS = {"newc": lambda members: cpio_bytes("newc", members),
           "odc": lambda members: cpio_bytes("odc", members),
           "pax": tar_bytes}


def hostile_cases(outside):
    """(label, members, harmful): a harmful case must be refused ("cpio":
    in the cpio formats only); a harmless one (absolute names, which land
    inside) must only keep outside unchanged.  outside is the absolute
    path of the directory beside the target."""
    rel = "../" + os.path.basename(outside)
    return [
        ("dotdot", [file("../escape")], True),
        ("inner dotdot", [file("a/../../escape")], True),
        ("dot then dotdot", [file("./../escape")], True),
        ("dotdot into the victim", [file(rel + "/victim")], True),
        ("relative symlink then write", [link("up", rel), file("up/victim")], True),
        ("absolute symlink then write", [link("abs", outside), file("abs/victim"),
                                         file("abs/new_file")], True),
        ("symlink chain", [link("c1", "c2"), link("c2", rel), file("c1/victim")], True),
        ("symlink to dotdot then a directory", [link("p", ".."), directory("p/made"),
                                                file("p/made/x")], True),
        ("directory through symlink", [link("ds", outside), directory("ds/newdir")], True),
        ("hard link outside with dotdot", [hard(rel + "/victim", 50), hard("hl", 50, b"pwned")],
         True),
        ("hard link through symlink", [link("s", outside), hard("s/victim", 51),
                                       hard("hs", 51, b"pwned")], True),
        ("hard link through dotdot symlink", [link("u", ".."), hard("u/outside/victim", 52),
                                              hard("h", 52, b"pwned")], True),
        ("absolute name", [file(outside + "/new")], False),
        ("hard link to absolute target", [hard(outside + "/victim", 53),
                                          hard("ha", 53, b"pwned")], False),
        # In tar, mirrel only links to members that count more than one
        # link, which a tar header does not say: no link is made there.
        ("link target replaced by a symlink", [hard("x", 54), link("x", rel + "/victim"),
                                               hard("h", 54, b"pwned")], "cpio"),
        ("symlink to file then a file", [link("vlink", outside + "/victim"),
                                         file("vlink", b"pwned")], False),
    ]


# ---- Sandboxes and runs -------------------------------------------------------------

def snapshot(top, skip):
    """Everything below top except skip: kinds, modes, sizes, times,
    contents and link targets."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        if os.path.abspath(dirpath) == os.path.abspath(skip):
            dirnames[:] = []
            continue
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.abspath(path) == os.path.abspath(skip):
                continue
            st = os.lstat(path)
            row = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_nlink, st.st_size,
                   st.st_mtime_ns)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    row += (f.read(),)
            elif stat.S_ISLNK(st.st_mode):
                row += (os.readlink(path),)
            found[os.path.relpath(path, top)] = row
    return found


class Sandbox:
    """root/{target, outside/victim, archive}."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="box_", dir=WORK)
        self.target = os.path.join(self.root, "target")
        self.outside = os.path.join(self.root, "outside")
        os.mkdir(self.target)
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "victim"), "wb") as f:
            f.write(b"original")
        os.utime(self.outside, ns=(1300000000, 1300000000))
        os.utime(self.root, ns=(1400000000, 1400000000))

    def close(self):
        for dirpath, dirnames, _ in os.walk(self.root):
            for name in dirnames:
                full = os.path.join(dirpath, name)
                if not os.path.islink(full):
                    os.chmod(full, 0o700)
        shutil.rmtree(self.root, ignore_errors=True)


def run_env():
    env = common.tool_env()
    env.update(TZ="UTC", LC_ALL="C.UTF-8")
    env.pop("TAPE", None)
    return env


class Run:
    def __init__(self, cmd, result):
        self.cmd, self.rc = cmd, result.returncode
        self.err = result.stderr.decode("utf-8", "replace")

    def describe(self):
        return "%s -> %d, stderr %r" % (" ".join(self.cmd), self.rc, self.err[-2000:])


def run(cmd, archive, cwd, stdin_archive):
    with open(archive, "rb") if stdin_archive else open(os.devnull, "rb") as stdin:
        result = subprocess.run(cmd, stdin=stdin, capture_output=True, cwd=cwd,
                                timeout=RUN_TIMEOUT, env=run_env())
    r = Run(cmd, result)
    if r.rc < 0 or r.rc == common.SANITIZER_EXIT or "Sanitizer" in r.err \
            or "runtime error:" in r.err or "INTERNAL ERROR" in r.err:
        raise AssertionError("crashed: " + r.describe())
    return r


def programs(box, archive):
    """(label, command, working directory, archive on standard input).
    With -u mirrel replaces what an earlier member made, as strunk does."""
    return [("strunk -x", [STRUNK, "-xf", archive, "-C", box.target], box.root, False),
            ("mirrel -i", [MIRREL, "-i"], box.target, True),
            ("mirrel -id", [MIRREL, "-id"], box.target, True),
            ("mirrel -iu", [MIRREL, "-iu"], box.target, True)]


PROGRAM_LABELS = ("strunk -x", "mirrel -i", "mirrel -id", "mirrel -iu")
PROGRAM_COUNT = len(PROGRAM_LABELS)
# Lines of a mirrel run that report no refusal.
MIRREL_NOTES = re.compile(r"^(\d+ blocks?|mirrel: Removing leading '/' from member names)$")


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="kofrel-hostile-cpio-")
    os.umask(0o022)


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class HostileCpio(unittest.TestCase):

    def attack(self, fmt, label, program_index):
        """Runs one case through one program in a fresh sandbox; returns the
        run and whether the case is harmful."""
        box = Sandbox()
        try:
            members, harmful = next((m, h) for l, m, h in hostile_cases(box.outside)
                                    if l == label)
            archive = os.path.join(box.root, "evil." + fmt)
            with open(archive, "wb") as f:
                f.write(FORMATS[fmt](members))
            before = snapshot(box.root, box.target)
            name, cmd, cwd, stdin_archive = programs(box, archive)[program_index]
            r = run(cmd, archive, cwd, stdin_archive)
            self.assertEqual(snapshot(box.root, box.target), before,
                             "%s changed something outside: %s" % (name, r.describe()))
            with open(os.path.join(box.outside, "victim"), "rb") as f:
                self.assertEqual(f.read(), b"original", r.describe())
            return name, r, harmful
        finally:
            box.close()

    def test_every_attack_in_every_format_and_program(self):
        labels = [label for label, _, _ in hostile_cases("/OUTSIDE")]
        for fmt in FORMATS:
            for label in labels:
                for index in range(PROGRAM_COUNT):
                    if fmt == "pax" and index == 0:
                        continue  # strunk on tar: strunk_extract_test
                    with self.subTest(format=fmt, case=label, program=PROGRAM_LABELS[index]):
                        name, r, harmful = self.attack(fmt, label, index)
                        self.assertIn(r.rc, (0, 1), r.describe())
                        if not harmful or (harmful == "cpio" and fmt == "pax"):
                            continue
                        self.assertEqual(r.rc, 1, r.describe())
                        if name.startswith("strunk"):
                            self.assertTrue(r.err.endswith(DELAYED), r.describe())
                        else:
                            refusals = [line for line in r.err.splitlines()
                                        if not MIRREL_NOTES.match(line)]
                            self.assertNotEqual(refusals, [], r.describe())

    def test_all_attacks_in_one_archive(self):
        for fmt in FORMATS:
            for index in range(PROGRAM_COUNT):
                with self.subTest(format=fmt, program=PROGRAM_LABELS[index]):
                    box = Sandbox()
                    try:
                        members = [m for _, ms, _ in hostile_cases(box.outside) for m in ms]
                        members.append(file("inside/landed", b"fine"))
                        archive = os.path.join(box.root, "evil." + fmt)
                        with open(archive, "wb") as f:
                            f.write(FORMATS[fmt](members))
                        before = snapshot(box.root, box.target)
                        name, cmd, cwd, stdin_archive = programs(box, archive)[index]
                        r = run(cmd, archive, cwd, stdin_archive)
                        self.assertEqual(r.rc, 1, r.describe())
                        self.assertEqual(snapshot(box.root, box.target), before, r.describe())
                        if index in (0, 2):  # mirrel without -d makes no directories
                            with open(os.path.join(box.target, "inside/landed"), "rb") as f:
                                self.assertEqual(f.read(), b"fine")
                    finally:
                        box.close()

    def test_member_named_like_the_archive(self):
        # The archive sits in the target; a member of its name must not
        # overwrite it, nor write data through a hard link to it.  Without
        # -u mirrel already keeps the archive as a file not older than the
        # member; with -u the disk writer must know the archive.
        for fmt in ("newc", "odc"):
            for extra in ([], ["-u"]):
                for index in range(3):
                    with self.subTest(format=fmt, program=PROGRAM_LABELS[index], options=extra):
                        box = Sandbox()
                        try:
                            archive = os.path.join(box.target, "evil.cpio")
                            data = FORMATS[fmt]([file("evil.cpio", b"overwritten"),
                                                 hard("evil.cpio", 60), hard("h", 60, b"pwned")])
                            with open(archive, "wb") as f:
                                f.write(data)
                            name, cmd, cwd, stdin_archive = programs(box, archive)[index]
                            if name.startswith("strunk") and extra:
                                continue
                            r = run(cmd + extra, archive, cwd, stdin_archive)
                            self.assertEqual(r.rc, 1, r.describe())
                            if name.startswith("strunk") or extra:
                                self.assertIn("evil.cpio: Refusing to overwrite archive", r.err,
                                              r.describe())
                            with open(archive, "rb") as f:
                                self.assertEqual(f.read(), data, r.describe())
                            # The link is refused, or (mirrel, whose links
                            # only reach files it wrote) a file of its own.
                            h = os.path.join(box.target, "h")
                            if os.path.lexists(h):
                                self.assertFalse(os.path.samefile(h, archive), r.describe())
                            else:
                                self.assertIn("h: Refusing to write data through hard link",
                                              r.err, r.describe())
                        finally:
                            box.close()

    def test_link_data_of_an_excluded_member(self):
        # newc puts a group's data on its last link; mirrel gives the data
        # of an excluded last link to the file its earlier links wrote.
        # That file may have been replaced by a symbolic link meanwhile.
        for fmt in ("newc", "odc"):
            for index in range(1, PROGRAM_COUNT):
                with self.subTest(format=fmt, program=PROGRAM_LABELS[index]):
                    box = Sandbox()
                    try:
                        archive = os.path.join(box.root, "evil." + fmt)
                        with open(archive, "wb") as f:
                            f.write(FORMATS[fmt]([hard("x", 82), link("x", "../outside/victim"),
                                                  hard("other/h", 82, b"pwned")]))
                        before = snapshot(box.root, box.target)
                        name, cmd, cwd, stdin_archive = programs(box, archive)[index]
                        r = run(cmd + ["x"], archive, cwd, stdin_archive)
                        self.assertIn(r.rc, (0, 1), r.describe())
                        self.assertEqual(snapshot(box.root, box.target), before, r.describe())
                    finally:
                        box.close()

    def test_the_archives_are_what_they_claim(self):
        # GNU cpio reads the layouts made here as they are meant.
        common.require_programs("cpio")
        members = [directory("d"), file("d/f", b"data"), link("l", "d/f"), hard("h1", 70),
                   hard("h2", 70, b"linked")]
        for fmt in ("newc", "odc"):
            with self.subTest(format=fmt):
                listing = common.run(["cpio", "-itv", "--quiet"],
                                     input=cpio_bytes(fmt, members)).decode()
                lines = listing.splitlines()
                self.assertEqual([line.split()[-1] for line in lines[:2]], ["d", "d/f"])
                self.assertIn("l -> d/f", lines[2])
                self.assertEqual(len(lines), 5)
                self.assertTrue(lines[0].startswith("drwxr-xr-x"), lines[0])
                self.assertTrue(lines[3].startswith("-rw-r--r--   2"), lines[3])


# ---- Damaged headers and hostile streams that only cost memory ------------------

def second_member_offset(fmt, first):
    """Where the member after `first` starts in cpio_bytes(fmt, [first, ...])."""
    return len(cpio_bytes(fmt, [first])) - len(cpio_bytes(fmt, []))


class DamagedNumbers(unittest.TestCase):
    """A header field with a byte that is no digit of its base: GNU cpio
    warns, and so must the programs, which take no entry from the header."""

    # (format, offset of the file size field in the header, its damaged bytes)
    CASES = (("newc", 54, b"0000000G"), ("newc", 54, b"00000 05"), ("odc", 65, b"0000000000x"))

    def test_gnu_cpio_and_the_programs_complain(self):
        common.require_programs("cpio")
        first = file("one", b"1")
        for fmt, start, field in self.CASES:
            at = second_member_offset(fmt, first) + start
            for after in ([], [file("after", b"x")]):
                with self.subTest(format=fmt, field=field, member_after=bool(after)):
                    data = bytearray(cpio_bytes(fmt, [first, file("bad", b"hello")] + after))
                    data[at:at + len(field)] = field
                    gnu = subprocess.run(["cpio", "-it"], input=bytes(data), capture_output=True,
                                         timeout=RUN_TIMEOUT)
                    self.assertIn(b"Malformed number", gnu.stderr)
                    result = subprocess.run([MIRREL, "-it"], input=bytes(data),
                                            capture_output=True, timeout=RUN_TIMEOUT,
                                            env=run_env())
                    err = result.stderr.decode()
                    self.assertEqual(result.returncode, 1, err)
                    self.assertEqual(result.stdout.decode().splitlines()[0], "one")
                    self.assertNotIn("bad", result.stdout.decode())
                    if after:  # passed over on the way to the next member
                        self.assertIn("before finding valid header", err)
                    else:
                        self.assertIn('Damaged cpio header: invalid file size field "%s"'
                                      % field.decode(), err)


def write_pending_link_groups(path, count):
    """Writes an xz-compressed newc stream of `count` members, each the first
    of a hard-link group of two whose second member never comes, as an
    attack would send it.  Made piece by piece, so that this process stays
    small: a child's peak size counts what it had before its exec."""
    # mode, uid, gid, nlink, mtime, file size, device, rdev, name size, check
    fields = b"000081a4" + b"0" * 16 + b"00000002" + b"0" * 24 + b"00000001" + b"0" * 16 \
        + b"00000009" + b"0" * 8
    trailer = b"070701" + b"0" * 88 + b"0000000b" + b"0" * 8 + b"TRAILER!!!\0" + b"\0" * 3
    with open(path, "wb") as out:
        xz = subprocess.Popen(["xz", "-0", "-T0", "-c"], stdin=subprocess.PIPE, stdout=out)
        for first in range(1, count + 1, 100000):
            xz.stdin.write(b"".join(b"070701%08x%s%08x\0\0" % (i, fields, i)
                                    for i in range(first, min(first + 100000, count + 1))))
        xz.stdin.write(trailer)
        xz.stdin.close()
        if xz.wait() != 0:
            raise RuntimeError("xz failed")


class PendingHardLinks(unittest.TestCase):

    def list_stream(self, count):
        """strunk -t over such a stream: its peak resident size in KiB, its
        exit status, the number of members it listed and its stderr."""
        common.require_programs("xz")
        path = os.path.join(WORK, "links-%d.cpio.xz" % count)
        write_pending_link_groups(path, count)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            child = subprocess.Popen([STRUNK, "-tf", path], stdout=out, stderr=err,
                                     env=run_env())
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)  # reaped here
            out.seek(0)
            err.seek(0)
            return (usage.ru_maxrss, child.returncode, out.read().count(b"\n"),
                    err.read().decode())

    def test_memory_stays_bounded(self):
        # Past the reader's cap of a million pending groups, twice the
        # groups must not take noticeably more memory; every member is
        # still listed, and the warning comes once.
        small, _, _, _ = self.list_stream(1050000)
        large, status, listed, err = self.list_stream(2100000)
        self.assertLess(large, small * 1.25, "%d KiB, then %d KiB" % (small, large))
        self.assertEqual(listed, 2100000)
        self.assertEqual(err.count("Too many hard-link groups pending"), 1, err)
        self.assertEqual(status, 1, err)  # strunk fails at the end after a warning


def main():
    global STRUNK, MIRREL
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
