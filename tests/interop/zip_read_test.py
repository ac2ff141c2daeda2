"""Zip archives made by Python's zipfile (stored, deflated, written to a
pipe, a member over 4 GiB), by Info-ZIP zip (stored, deflated, with
symbolic links, written to a pipe so that members carry data descriptors,
forced ZIP64, self-extracting) and by 7-Zip (deflated and stored), and
copies behind a split marker and an executable prefix, listed by
`strunk -tf` and extracted by `strunk -xf`, from the file and from a pipe,
and compared with what unzip lists and extracts of them: names, types,
bytes, link targets, permissions and modification times to the second.
From a file the central directory gives types and permissions; from a pipe
only the local headers count.  Then members strunk cannot read (their
reason said once), damaged copies (a wrong CRC, a flipped byte,
directories that disagree, every cut of a small archive), random archives
read from the file and from a pipe with the same results, and hostile names
written as zip archives."""

import os
import random
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402
import hostile_extract_test as hostile  # noqa: E402

STRUNK = None
WORK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
UNZIP_ORACLE = {"split marker": "zip deflated", "executable prefix": "zip deflated",
                "zip -fz to a pipe": "zip to a pipe"}
# From a pipe, a stored member whose size follows its data cannot be
# delimited: reading stops there with this explanation.
NOT_FROM_A_PIPE = {"zipfile to a pipe": b"read the archive from a file"}
DEFAULT_MODES = {"file": 0o644, "dir": 0o755}


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + 1) % 251 for i in range(size))


def make_tree(root):
    """A small tree with files zip compresses and files it stores, a
    symbolic link, and permissions other than the defaults."""
    files = {
        "a.txt": b"hello\n",
        "empty": b"",
        "dir/text.txt": b"".join(b"line %d\n" % i for i in range(20000)),
        "dir/sub/random.bin": pattern(70001, 3),
        "dir/sub/\u00fcn\u00efc\u00f6d\u00e9.txt": "non-ASCII name\n".encode(),
    }
    os.makedirs(os.path.join(root, "dir/sub"))
    os.makedirs(os.path.join(root, "dir/empty"))
    stamp = time.mktime((2021, 6, 15, 12, 34, 56, 0, 0, -1))
    for name, data in files.items():
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (stamp, stamp))
    os.chmod(os.path.join(root, "dir/sub/random.bin"), 0o750)
    os.makedirs(os.path.join(root, "dir/private"))
    os.chmod(os.path.join(root, "dir/private"), 0o700)
    os.symlink("text.txt", os.path.join(root, "dir/link"))
    return files


def strunk(*args, input_bytes=None, cwd=None):
    return subprocess.run([STRUNK, *args], input=input_bytes, capture_output=True, env=ENV,
                          cwd=cwd, timeout=300)


def info_zip(archive, *options, cwd):
    """Info-ZIP zip of the tree under cwd, written to `archive`, or through
    a pipe (so that the members get data descriptors) when `archive` is a
    pair ("-", path)."""
    if isinstance(archive, tuple):
        out = common.run(["zip", "-q", "-r", *options, "-", "."], cwd=cwd, env=ENV)
        with open(archive[1], "wb") as f:
            f.write(out)
        return archive[1]
    common.run(["zip", "-q", "-r", *options, archive, "."], cwd=cwd, env=ENV)
    return archive


class Unseekable:
    """A file that zipfile cannot seek in, as a pipe: members get data
    descriptors, stored ones too."""

    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def flush(self):
        self.f.flush()


def python_zip(path, root, method, to_pipe=False):
    out = open(path, "wb")
    with out, zipfile.ZipFile(Unseekable(out) if to_pipe else out, "w", compression=method) as z:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(dirnames) + sorted(filenames):
                full = os.path.join(dirpath, name)
                z.write(full, os.path.relpath(full, root))
    return path


def unzip_names(path):
    out = common.run(["unzip", "-Z1", path], env=ENV)
    return out.decode("utf-8").splitlines()


def seven_zip(path, root, *options):
    common.run(["7zz", "a", "-tzip", "-bd", "-bso0", *options, path, "."], cwd=root, env=ENV)
    return path


def self_extracting(path, body):
    """An executable stub before the archive, its offsets adjusted by zip -A."""
    with open(path, "wb") as f:
        f.write(b"MZ" + pattern(7000, 2) + body)
    common.run(["zip", "-q", "-A", path], env=ENV)
    return path


def tree_of(root):
    """Every path under root: type, bytes (or link target), permissions and
    mtime (None for links, whose time unzip leaves)."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            mtime = int(st.st_mtime)
            if stat.S_ISLNK(st.st_mode):
                kind, content, mtime = "link", os.readlink(full).encode(), None
            elif stat.S_ISDIR(st.st_mode):
                kind, content = "dir", None
            else:
                kind = "file"
                with open(full, "rb") as f:
                    content = f.read()
            result[os.path.relpath(full, root)] = (kind, content, stat.S_IMODE(st.st_mode),
                                                   mtime)
    return result


def as_streamed(tree):
    """The tree as the local headers alone give it: links are files that
    hold their target, and permissions are the defaults."""
    result = {}
    for name, (kind, content, _, mtime) in tree.items():
        kind = "file" if kind == "link" else kind
        result[name] = (kind, content, DEFAULT_MODES[kind], mtime)
    return result


class ZipRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("zip", "unzip", "7zz")
        cls.src = os.path.join(WORK, "src")
        cls.files = make_tree(cls.src)
        cls.archives = {
            "zip deflated": info_zip(os.path.join(WORK, "deflated.zip"), cwd=cls.src),
            "zip stored": info_zip(os.path.join(WORK, "stored.zip"), "-0", cwd=cls.src),
            "zip -y": info_zip(os.path.join(WORK, "links.zip"), "-y", cwd=cls.src),
            "zip to a pipe": info_zip(("-", os.path.join(WORK, "piped.zip")), cwd=cls.src),
            "zip -fz": info_zip(os.path.join(WORK, "zip64.zip"), "-fz", cwd=cls.src),
            "zip -fz to a pipe": info_zip(("-", os.path.join(WORK, "piped64.zip")), "-fz",
                                          cwd=cls.src),
            "zipfile stored": python_zip(os.path.join(WORK, "py-stored.zip"), cls.src,
                                         zipfile.ZIP_STORED),
            "zipfile deflated": python_zip(os.path.join(WORK, "py-deflated.zip"), cls.src,
                                           zipfile.ZIP_DEFLATED),
            "zipfile to a pipe": python_zip(os.path.join(WORK, "py-pipe.zip"), cls.src,
                                            zipfile.ZIP_STORED, to_pipe=True),
            "7zz deflated": seven_zip(os.path.join(WORK, "7z-deflated.zip"), cls.src, "-snl"),
            "7zz stored": seven_zip(os.path.join(WORK, "7z-stored.zip"), cls.src, "-mx0"),
        }
        with open(cls.archives["zip deflated"], "rb") as f:
            body = f.read()
        for label, prefix in (("split marker", b"PK00"),
                              ("executable prefix", b"MZ" + pattern(9000, 1))):
            path = os.path.join(WORK, label.replace(" ", "-") + ".zip")
            with open(path, "wb") as f:
                f.write(prefix + body)
            cls.archives[label] = path
        cls.archives["zip -A"] = self_extracting(os.path.join(WORK, "sfx.zip"), body)

    def unzipped(self, path):
        target = tempfile.mkdtemp(dir=WORK)
        common.run(["unzip", "-q", "-o", path, "-d", target], env=ENV)
        return tree_of(target)

    def test_listing_matches_unzip(self):
        for label, path in self.archives.items():
            with self.subTest(archive=label):
                result = strunk("-tf", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                # unzip warns on a prefix, and miscounts the pipe's ZIP64
                # records: the same tree zipped otherwise is the oracle.
                path = self.archives[UNZIP_ORACLE.get(label, label)]
                self.assertEqual(result.stdout.decode("utf-8").splitlines(), unzip_names(path))

    def test_extraction_matches_unzip_from_file_and_pipe(self):
        for label, path in self.archives.items():
            from_unzip = self.unzipped(self.archives[UNZIP_ORACLE.get(label, label)])
            for source in ("file", "pipe"):
                with self.subTest(archive=label, source=source):
                    target = tempfile.mkdtemp(dir=WORK)
                    if source == "file":
                        result = strunk("-xf", path, "-C", target)
                    else:
                        with open(path, "rb") as f:
                            result = strunk("-xf", "-", "-C", target, input_bytes=f.read())
                    if source == "pipe" and label in NOT_FROM_A_PIPE:
                        self.assertNotEqual(result.returncode, 0, result.stderr)
                        self.assertIn(NOT_FROM_A_PIPE[label], result.stderr)
                        continue
                    self.assertEqual(result.returncode, 0, result.stderr)
                    expected = from_unzip if source == "file" else as_streamed(from_unzip)
                    got = tree_of(target)
                    self.assertEqual(sorted(got), sorted(expected))
                    for name, (kind, content, mode, mtime) in expected.items():
                        self.assertEqual(got[name][:3], (kind, content, mode), name)
                        # Directories get the time of their last file.
                        if kind == "file" and mtime is not None:
                            self.assertEqual(got[name][3], mtime, name)

    def test_members_without_unix_attributes_are_not_world_writable(self):
        target = tempfile.mkdtemp(dir=WORK)
        result = strunk("-xf", self.archives["zipfile deflated"], "-C", target)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ("a.txt", "dir", "dir/sub/random.bin"):
            mode = os.stat(os.path.join(target, name)).st_mode
            self.assertEqual(mode & 0o022, 0, name)

    def test_verbose_listing_names_the_format(self):
        result = strunk("-tvvvf", self.archives["zip deflated"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Archive Format: ZIP", result.stdout)

    def damaged(self, name, data):
        path = os.path.join(WORK, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_damaged_members_fail_the_run(self):
        with open(self.archives["zipfile stored"], "rb") as f:
            stored = bytearray(f.read())
        with open(self.archives["zip deflated"], "rb") as f:
            deflated = bytearray(f.read())
        crc_at = stored.find(b"PK\x03\x04") + 14
        bad_crc = bytearray(stored)
        bad_crc[crc_at] ^= 1
        flipped = bytearray(deflated)
        text_at = flipped.find(b"dir/text.txt")
        flipped[text_at + 200] ^= 0xFF
        end_at = deflated.rfind(b"PK\x05\x06")
        outside = patched(deflated, end_at + 16, struct.pack("<I", 0x7FFFFFF0))
        huge_extra = patched(deflated, deflated.find(b"PK\x03\x04") + 28, b"\xff\xff")
        central_at = deflated.find(b"PK\x01\x02")
        other_name = patched(deflated, central_at + 46, b"#")
        for label, data in (("bad CRC", bad_crc), ("flipped byte", flipped),
                            ("directory outside the file", outside),
                            ("huge extra length", huge_extra),
                            ("other name in the directory", other_name)):
            with self.subTest(damage=label):
                path = self.damaged(label.replace(" ", "-") + ".zip", data)
                before = set(os.listdir(WORK))
                target = tempfile.mkdtemp(dir=WORK)
                result = strunk("-xf", path, "-C", target)
                self.assertEqual(set(os.listdir(WORK)), before | {os.path.basename(target)})
                self.assertEqual(result.returncode, 2 if b"Error is not recoverable"
                                 in result.stderr else 1, result.stderr)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(b"ZIP", result.stderr)

    def test_every_cut_of_a_small_archive_fails_cleanly(self):
        small = os.path.join(WORK, "small.zip")
        with zipfile.ZipFile(small, "w", compression=zipfile.ZIP_DEFLATED) as z:
            z.writestr("one", b"first member " * 20)
            z.writestr("two", b"second")
        with open(small, "rb") as f:
            data = f.read()
        cut_file = os.path.join(WORK, "cut.zip")
        # Cuts in the central directory and the end record too: from a
        # file the directory is missing, from a pipe the records end early.
        for source in ("pipe", "file"):
            for cut in range(1, len(data)):
                with self.subTest(cut=cut, source=source):
                    target = tempfile.mkdtemp(dir=WORK)
                    if source == "pipe":
                        result = strunk("-xf", "-", "-C", target, input_bytes=data[:cut])
                    else:
                        with open(cut_file, "wb") as f:
                            f.write(data[:cut])
                        result = strunk("-xf", cut_file, "-C", target)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertLess(result.returncode, 128, result.stderr)
                    self.assertNotIn(b"Sanitizer", result.stderr)
                    self.assertNotEqual(result.stderr, b"")

    def test_unreadable_members_leave_nothing_on_disk(self):
        """Members of a method strunk does not read, and encrypted ones, are
        listed, refused with the reason, and never made on disk."""
        path = os.path.join(WORK, "unreadable.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("before", b"readable first")
            z.writestr("bzip2ed", b"bz" * 5000, compress_type=zipfile.ZIP_BZIP2)
            z.writestr("lzmaed", b"xz" * 5000, compress_type=zipfile.ZIP_LZMA)
            z.writestr("secret", b"not really encrypted")
            z.writestr("after", b"readable last")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        # Flag bit 0 in the local and the central header of "secret".
        for signature, name_at, flags_at in ((b"PK\x03\x04", 30, 6), (b"PK\x01\x02", 46, 8)):
            header = data.find(signature)
            while data[header + name_at:header + name_at + 6] != b"secret":
                header = data.find(signature, header + 1)
            data[header + flags_at] |= 1
        with open(path, "wb") as f:
            f.write(data)
        listed = strunk("-tf", path)
        self.assertNotEqual(listed.returncode, 0)
        self.assertEqual(listed.stdout.decode().splitlines(), unzip_names(path))
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                target = tempfile.mkdtemp(dir=WORK)
                if source == "file":
                    result = strunk("-xf", path, "-C", target)
                else:
                    result = strunk("-xf", "-", "-C", target, input_bytes=bytes(data))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"Unsupported ZIP compression method (??)", result.stderr)
                self.assertIn(b"Encrypted ZIP members are not supported", result.stderr)
                self.assertEqual(sorted(os.listdir(target)), ["after", "before"])
                with open(os.path.join(target, "after"), "rb") as f:
                    self.assertEqual(f.read(), b"readable last")

    def test_a_refused_member_is_reported_once(self):
        """The header's warning gives the reason, the member's line says it
        was not extracted; the reason is not repeated."""
        src = tempfile.mkdtemp(dir=WORK)
        with open(os.path.join(src, "numbers"), "wb") as f:
            f.write(b"".join(b"%d\n" % i for i in range(20000)))
        for label, options, refused, reason in (
                ("zip -P", ["-P", "x"], ["numbers"], b"Encrypted ZIP members are not supported"),
                ("zip -Z bzip2", ["-Z", "bzip2"], ["numbers"],
                 b"Unsupported ZIP compression method (??)")):
            with self.subTest(archive=label):
                path = os.path.join(WORK, label.replace(" ", "") + ".zip")
                common.run(["zip", "-q", *options, path, "numbers"], cwd=src, env=ENV)
                result = strunk("-xf", path, "-C", tempfile.mkdtemp(dir=WORK))
                expected = b"".join(b"strunk: %s\n%s: Can't read the entry's data\n" %
                                    (reason, name.encode()) for name in refused)
                self.assertEqual(result.stderr,
                                 expected + b"strunk: Error exit delayed from previous errors.\n")
                self.assertEqual(result.returncode, 1)

    def test_member_over_4_gib(self):
        """A member of 4 GiB and more, in ZIP64 records, from the file and
        from a pipe.  Its zeros deflate to a few megabytes."""
        size = (4 << 30) + (4 << 20)
        path = os.path.join(WORK, "large.zip")
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            with z.open("zeros", "w", force_zip64=True) as member:
                chunk = bytes(4 << 20)
                for _ in range(size // len(chunk)):
                    member.write(chunk)
        listed = strunk("-tvf", path)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(b" %d " % size, listed.stdout)
        self.assertEqual(strunk("-tf", path).stdout.decode().splitlines(), unzip_names(path))
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                reader = ("%s -xOf %s" % (STRUNK, path) if source == "file"
                          else "cat %s | %s -xOf -" % (path, STRUNK))
                command = "%s | cmp -n %d - /dev/zero" % (reader, size)
                result = subprocess.run(["bash", "-o", "pipefail", "-c", command],
                                        capture_output=True, env=ENV, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)


def patched(data, at, replacement):
    return data[:at] + replacement + data[at + len(replacement):]


# ---- The file read with pread against the pipe ----------------------------------

def random_zip(path, rng):
    """A random archive made by zipfile: files stored or deflated, of random
    sizes (empty ones too), directories, symbolic links, Unix modes or none,
    ZIP64 records on some members, and, written as to a pipe, data
    descriptors on all.  Returns the member names."""
    to_pipe = rng.random() < 0.3
    names = []
    out = open(path, "wb")
    with out, zipfile.ZipFile(Unseekable(out) if to_pipe else out, "w") as z:
        for i in range(rng.randrange(1, 25)):
            kind = rng.choice("fffffdl")
            name = "d%d/%s%d" % (rng.randrange(3), "fdl"["fdl".index(kind)], i)
            info = zipfile.ZipInfo(name + ("/" if kind == "d" else ""),
                                   date_time=(2020, 1 + rng.randrange(12), 1 + rng.randrange(28),
                                              rng.randrange(24), rng.randrange(60), 0))
            if kind == "d":
                info.external_attr = (stat.S_IFDIR | 0o750) << 16
                z.writestr(info, b"")
            elif kind == "l":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, b"../target%d" % i)
            else:
                size = rng.choice((0, 1, 100, 3000, 70000, 300000))
                data = (rng.randbytes(size) if rng.random() < 0.5
                        else bytes(rng.choice(b"abc\n") for _ in range(size)))
                if rng.random() < 0.7:
                    info.external_attr = (stat.S_IFREG | rng.choice((0o644, 0o600, 0o755))) << 16
                info.compress_type = rng.choice((zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED))
                with z.open(info, "w", force_zip64=rng.random() < 0.2) as member:
                    member.write(data)
            names.append(info.filename)
    return names


class ZipFileAgainstPipe(unittest.TestCase):
    """From a file the reader takes the local headers and the data it is
    asked for with pread, passing over the rest unread; from a pipe it reads
    everything in order.  Random archives, listed and extracted whole and
    with random members named (so that the others are passed over), give
    the same names, the same tree (as a stream can tell it: links as files
    holding their targets, default permissions), the same messages and the
    same exit status both ways, where the pipe can read them at all."""

    def test_random_archives(self):
        rng = random.Random(1717)
        compared = 0
        for number in range(40):
            path = os.path.join(WORK, "random%d.zip" % number)
            names = random_zip(path, rng)
            with open(path, "rb") as f:
                data = f.read()
            chosen = rng.sample(names, rng.randrange(len(names) + 1)) if rng.random() < 0.6 else []
            with self.subTest(archive=number, chosen=chosen):
                listed = strunk("-tf", path, *chosen)
                listed_piped = strunk("-tf", "-", *chosen, input_bytes=data)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                from_file, from_pipe = tempfile.mkdtemp(dir=WORK), tempfile.mkdtemp(dir=WORK)
                extracted = strunk("-xf", path, "-C", from_file, *chosen)
                piped = strunk("-xf", "-", "-C", from_pipe, *chosen, input_bytes=data)
                self.assertEqual(extracted.returncode, 0, extracted.stderr)
                if piped.returncode != 0 and b"read the archive from a file" in piped.stderr:
                    continue
                self.assertEqual(listed.stdout, listed_piped.stdout)
                self.assertEqual((listed.stderr, listed.returncode),
                                 (listed_piped.stderr, listed_piped.returncode))
                self.assertEqual((extracted.stderr, extracted.returncode),
                                 (piped.stderr, piped.returncode))
                streamed = tree_of(from_pipe)
                self.assertEqual(sorted(as_streamed(tree_of(from_file))), sorted(streamed))
                for name, (kind, content, mode, mtime) in as_streamed(tree_of(from_file)).items():
                    self.assertEqual(streamed[name][:3], (kind, content, mode), name)
                    if kind == "file" and mtime is not None:
                        self.assertEqual(streamed[name][3], mtime, name)
                compared += 1
        self.assertGreater(compared, 20)


# ---- Hostile names ---------------------------------------------------------------

DOS_EPOCH = 315532800  # 1980-01-01, the first time MS-DOS dates hold


def zip_member(info, data):
    """The tar suite's member as zipfile writes it: a Unix mode in the
    external attributes, a link's target as its data."""
    name = info.name
    if info.isdir() and not name.endswith("/"):
        name += "/"
    member = zipfile.ZipInfo(name, date_time=time.localtime(max(info.mtime, DOS_EPOCH))[:6])
    member.create_system = 3
    kind = stat.S_IFLNK if info.issym() else stat.S_IFDIR if info.isdir() else stat.S_IFREG
    member.external_attr = (kind | info.mode) << 16
    if info.issym():
        data = info.linkname.encode()
    return member, data or b""


def zip_hostile_cases(box):
    """The hostile cases of the tar suite that zip can hold: no hard links,
    no link whose name ends in "/" (zip calls that a directory)."""
    for name, members, flags, expected in hostile.hostile_cases(box):
        if any(m.islnk() or (m.issym() and m.name.endswith("/")) for m, _ in members):
            continue
        yield name, [zip_member(m, d) for m, d in members], flags, expected


class ZipHostileNames(unittest.TestCase):
    """"..", absolute names and names through symbolic links, written as
    zip archives: the disk writer's guards refuse them as they refuse tar
    members, and nothing outside the target changes, through kofrel_extract
    and through strunk."""

    def check_untouched(self, box, before):
        self.assertEqual(box.snapshot(), before, "something outside dest changed")
        with open(box.sentinel, "rb") as f:
            self.assertEqual(f.read(), b"precious\n")

    def test_hostile_cases(self):
        probe = hostile.Sandbox()
        names = [case[0] for case in zip_hostile_cases(probe)]
        probe.close()
        self.assertGreater(len(names), 10)
        for name in names:
            for tool in ("kofrel_extract", "strunk"):
                box = hostile.Sandbox()
                try:
                    _, members, flags, expected = next(
                        c for c in zip_hostile_cases(box) if c[0] == name)
                    with self.subTest(name, tool=tool):
                        archive = box.archive("archive.zip")
                        with zipfile.ZipFile(archive, "w") as z:
                            for info, data in members:
                                z.writestr(info, data)
                        before = box.snapshot()
                        if tool == "kofrel_extract":
                            run = hostile.extract(archive, box.dest, flags)
                            got = [(e["status"], e["message"]) for e in run.entries]
                            self.assertEqual(got, expected, run.describe())
                            self.assertEqual(run.end["status"], hostile.EOF, run.describe())
                        else:
                            result = strunk("-xf", archive, "-C", box.dest)
                            self.assertLess(result.returncode, 128, result.stderr)
                            self.assertNotIn(b"Sanitizer", result.stderr)
                        self.check_untouched(box, before)
                finally:
                    box.close()

def main():
    global STRUNK, WORK
    if len(sys.argv) > 1:
        hostile.TOOL = os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])),
                                    "kofrel_extract")
    _, (STRUNK,) = common.programs_from_argv("strunk")
    with common.work_directory("kofrel-zip-") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
