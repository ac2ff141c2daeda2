"""Zip archives written by `strunk --format zip` (deflated, stored, deflated
on threads, and to standard output) from a tree with symbolic links, hard links, empty
directories and files, non-ASCII names and several permissions: unzip -t,
7zz t and Python's zipfile.testzip() accept them; unzip extracts the same
tree (types, bytes, permissions, modification times to the second through
the "UT" field, link targets) and zipfile reports the same members (data,
Unix modes, MS-DOS times to two seconds, UTF-8 names).  Times that "UT"
cannot hold are clamped, as unzip and strunk read them back.

The ZIP64 cases: a sparse file of more than 4 GiB archived by strunk, and,
written by the library through kofrel_write_tool into a sparse file, an
archive past 4 GiB and one of more than 65,535 members.  These take about a
minute in all: the peers read every byte of the 4 GiB members."""

import concurrent.futures
import os
import stat
import subprocess
import tempfile
import time
import unittest
import zipfile
import zlib

import interop_common as common

STRUNK = None
WRITE_TOOL = os.environ.get("KOFREL_WRITE_TOOL")
WORK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
STAMP = 1623760497  # 2021-06-15 12:34:57 UTC: an odd second, which MS-DOS time drops
GiB = 1 << 30


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + 1) % 251 for i in range(size))


def make_tree(root):
    """Files zip deflates and files it cannot shrink, with their modes."""
    files = {
        "a.txt": (b"hello\n", 0o644),
        "empty": (b"", 0o600),
        "tool.sh": (b"#!/bin/sh\necho hi\n", 0o755),
        "dir/text.txt": (b"".join(b"line %d\n" % i for i in range(20000)), 0o640),
        "dir/sub/random.bin": (pattern(70001, 3), 0o644),
        # Large enough to be deflated on threads when asked.
        "dir/large.txt": (b"".join(b"record %d of %d\n" % (i, i * i) for i in range(80000)), 0o644),
        "dir/sub/\u00fcn\u00efc\u00f6d\u00e9 \u20ac.txt": ("non-ASCII name\n".encode(), 0o644),
    }
    for d in ("dir/sub", "dir/empty", "private"):
        os.makedirs(os.path.join(root, d))
    for name, (data, mode) in files.items():
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    os.link(os.path.join(root, "a.txt"), os.path.join(root, "dir/hard-link"))
    links = {"link-to-file": "a.txt", "dir/link-to-dir": "sub", "dir/dangling": "../nowhere",
             "dir/sub/\u00fcber": "../text.txt"}
    for name, target in links.items():
        os.symlink(target, os.path.join(root, name))
    os.chmod(os.path.join(root, "private"), 0o700)
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in dirnames + filenames + [""]:
            os.utime(os.path.join(dirpath, name), (STAMP, STAMP), follow_symlinks=False)
    return files, links


def tree_of(root):
    """Every path under root: kind, bytes or link target, permissions and
    mtime (None for links, whose times unzip does not restore)."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                result[os.path.relpath(full, root)] = ("symlink", os.readlink(full), None, None)
                continue
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            kind = "dir" if stat.S_ISDIR(st.st_mode) else "file"
            result[os.path.relpath(full, root)] = (kind, data, stat.S_IMODE(st.st_mode),
                                                   int(st.st_mtime))
    return result


def strunk(*args, cwd=None, stdout=None):
    return subprocess.run([STRUNK, *args], capture_output=stdout is None, stdout=stdout,
                          env=ENV, cwd=cwd, timeout=600)


def peers_accept(test, path):
    """unzip -t, 7zz t and zipfile.testzip(), run side by side."""
    def unzip_t():
        return subprocess.run(["unzip", "-t", path], capture_output=True, env=ENV, timeout=600)

    def sevenzip_t():
        return subprocess.run(["7zz", "t", path], capture_output=True, env=ENV, timeout=600)

    def python_testzip():
        with zipfile.ZipFile(path) as z:
            return z.testzip()

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        unzip, sevenzip, python = (pool.submit(unzip_t), pool.submit(sevenzip_t),
                                   pool.submit(python_testzip))
        u, s = unzip.result(), sevenzip.result()
        test.assertEqual(u.returncode, 0, u.stdout[-2000:] + u.stderr)
        test.assertIn(b"No errors detected", u.stdout)
        test.assertEqual(s.returncode, 0, s.stdout[-2000:] + s.stderr)
        test.assertIn(b"Everything is Ok", s.stdout)
        test.assertIsNone(python.result())


def write_tool(description, path, *options):
    """The library's writer through kofrel_write_tool into a sparse file."""
    result = subprocess.run([WRITE_TOOL, "--format", "zip", "--sparse-output", path, *options],
                            input=description.encode(), capture_output=True, env=ENV,
                            timeout=600)
    if result.returncode != 0:
        raise AssertionError("kofrel_write_tool failed: %r" % result.stderr[-2000:])
    return path


def entry_text(name, size=0, data=None):
    text = "entry\npath %s\ntype file\nperm 644\nmtime %d 0\nsize %d\n" % (
        name.encode().hex(), STAMP, size)
    if data:
        text += "chunk 0 %s\n" % data.hex()
    return text


class ZipWrite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("unzip", "7zz")
        os.umask(0o022)
        cls.src = os.path.join(WORK, "src")
        os.makedirs(cls.src)
        cls.files, cls.links = make_tree(os.path.join(cls.src, "tree"))
        cls.expected = tree_of(cls.src)
        cls.archives = {}
        for label, options in (("deflated", []), ("stored", ["--options", "zip:compression=store"]),
                               ("deflated on threads", ["--options", "zip:threads=0"])):
            path = os.path.join(WORK, label + ".zip")
            result = strunk("--format", "zip", *options, "-cf", path, "tree", cwd=cls.src)
            if result.returncode != 0:
                raise AssertionError("strunk failed: %r" % result.stderr)
            cls.archives[label] = path
        # To standard output, where the last block is filled with zeros.
        path = os.path.join(WORK, "stdout.zip")
        with open(path, "wb") as f:
            result = strunk("--format", "zip", "-cf", "-", "tree", cwd=cls.src, stdout=f)
        if result.returncode != 0:
            raise AssertionError("strunk to standard output failed")
        cls.archives["standard output"] = path

    def test_peers_accept_the_archives(self):
        for label, path in self.archives.items():
            with self.subTest(archive=label):
                peers_accept(self, path)

    def test_members_are_deflated_or_stored_as_asked(self):
        for label, method in (("deflated", zipfile.ZIP_DEFLATED), ("stored", zipfile.ZIP_STORED)):
            with zipfile.ZipFile(self.archives[label]) as z:
                info = z.getinfo("tree/dir/text.txt")
                self.assertEqual(info.compress_type, method, label)
                # Nothing to compress in links, directories and empty files.
                for name in ("tree/link-to-file", "tree/dir/empty/", "tree/empty"):
                    self.assertEqual(z.getinfo(name).compress_type, zipfile.ZIP_STORED, name)

    def test_unzip_extracts_the_tree(self):
        for label, path in self.archives.items():
            with self.subTest(archive=label):
                target = tempfile.mkdtemp(dir=WORK)
                common.run(["unzip", "-q", path, "-d", target], env=ENV)
                got = tree_of(target)
                self.assertEqual(sorted(got), sorted(self.expected))
                for name, want in self.expected.items():
                    self.assertEqual(got[name], want, name)

    def test_zipfile_reports_the_tree(self):
        for label, path in self.archives.items():
            with self.subTest(archive=label), zipfile.ZipFile(path) as z:
                infos = {i.filename.rstrip("/"): i for i in z.infolist()}
                self.assertEqual(sorted(infos), sorted(self.expected))
                for name, (kind, data, perms, mtime) in self.expected.items():
                    info = infos[name]
                    mode = info.external_attr >> 16
                    self.assertEqual(info.is_dir(), kind == "dir", name)
                    if kind == "symlink":
                        self.assertTrue(stat.S_ISLNK(mode), name)
                        self.assertEqual(z.read(info).decode(), data, name)
                        continue
                    self.assertEqual(stat.S_IMODE(mode), perms, name)
                    if kind == "file":
                        self.assertTrue(stat.S_ISREG(mode), name)
                        self.assertEqual(z.read(info), data, name)
                    self.assertEqual(info.date_time, time.gmtime(mtime - mtime % 2)[:6], name)
                    # zipfile decodes names by bit 11: only non-ASCII ones carry it.
                    self.assertEqual(bool(info.flag_bits & 0x800), not name.isascii(), name)

    def test_strunk_lists_what_unzip_lists(self):
        for label, path in self.archives.items():
            with self.subTest(archive=label):
                result = strunk("-tf", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                names = common.run(["unzip", "-Z1", path], env=ENV).decode().splitlines()
                self.assertEqual(result.stdout.decode().splitlines(), names)

    def test_devices_and_fifos_are_refused_and_the_rest_written(self):
        root = tempfile.mkdtemp(dir=WORK)
        os.mkfifo(os.path.join(root, "fifo"))
        with open(os.path.join(root, "kept"), "wb") as f:
            f.write(b"kept\n")
        path = os.path.join(WORK, "with-fifo.zip")
        result = strunk("--format", "zip", "-cf", path, "fifo", "kept", cwd=root)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"fifo: Filetype not supported", result.stderr)
        peers_accept(self, path)
        with zipfile.ZipFile(path) as z:
            self.assertEqual(z.namelist(), ["kept"])

    def test_times_beyond_the_extended_timestamp_are_clamped(self):
        """A file of 2128 gets the last time "UT" holds for every reader,
        early 2038, not the 1992 of its low 32 bits; one before 1970 gets
        1970.  As unzip and strunk see it."""
        root = tempfile.mkdtemp(dir=WORK)
        for name, when in (("late", 5000000000), ("early", -100000000)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(name.encode())
            os.utime(os.path.join(root, name), (when, when))
        path = os.path.join(WORK, "clamped.zip")
        result = strunk("--format", "zip", "-cf", path, "late", "early", cwd=root)
        self.assertEqual(result.returncode, 0, result.stderr)
        listing = common.run(["unzip", "-Z", "-v", path], env=ENV).decode()
        self.assertIn("(UT extra field modtime): 2038 Jan 19 03:14:07 UTC", listing)
        self.assertIn("(UT extra field modtime): 1970 Jan 1 00:00:00 UTC", listing)
        expected = {"late": 2**31 - 1, "early": 0}
        for tool in ("unzip", "strunk"):
            with self.subTest(extracted_by=tool):
                target = tempfile.mkdtemp(dir=WORK)
                if tool == "unzip":
                    common.run(["unzip", "-q", path, "-d", target], env=ENV)
                else:
                    result = strunk("-xf", path, "-C", target)
                    self.assertEqual(result.returncode, 0, result.stderr)
                for name, when in expected.items():
                    self.assertEqual(int(os.stat(os.path.join(target, name)).st_mtime), when, name)


class Zip64(unittest.TestCase):
    """Members of 4 GiB and more, an archive past 4 GiB, more than 65,535
    members: each needs ZIP64 records, which every peer must find."""

    def test_sparse_file_past_4_gib(self):
        root = tempfile.mkdtemp(dir=WORK)
        huge = os.path.join(root, "huge")
        size = 4 * GiB + 4097
        head, tail = pattern(100000, 5), pattern(5000, 6)
        with open(huge, "wb") as f:
            f.write(head)
            f.seek(size - len(tail))
            f.write(tail)
        with open(os.path.join(root, "after"), "wb") as f:
            f.write(b"after the big one\n")
        path = os.path.join(WORK, "huge.zip")
        result = strunk("--format", "zip", "-cf", path, "huge", "after", cwd=root)
        self.assertEqual(result.returncode, 0, result.stderr)
        peers_accept(self, path)
        crc = 0
        with open(huge, "rb") as f:
            while block := f.read(1 << 24):
                crc = zlib.crc32(block, crc)
        with zipfile.ZipFile(path) as z:
            info = z.getinfo("huge")
            self.assertEqual((info.file_size, info.CRC), (size, crc))
            self.assertEqual(z.read("after"), b"after the big one\n")
        listed = common.run(["unzip", "-Z1", path], env=ENV).decode().splitlines()
        self.assertEqual(listed, ["huge", "after"])

    def test_archive_past_4_gib(self):
        """A stored member of zeros moves the next one and the directory
        past 4 GiB: ZIP64 offsets and the ZIP64 end record."""
        path = os.path.join(WORK, "past-4gib.zip")
        write_tool(entry_text("zeros", 4 * GiB + 10) + entry_text("after", 6, b"after\n"),
                   path, "--options", "zip:compression=store")
        self.assertGreater(os.path.getsize(path), 4 * GiB)
        peers_accept(self, path)
        with zipfile.ZipFile(path) as z:
            self.assertEqual(z.read("after"), b"after\n")
            self.assertGreater(z.getinfo("after").header_offset, 4 * GiB)

    def test_more_than_65535_members(self):
        count = 70000
        path = os.path.join(WORK, "many.zip")
        write_tool("".join(entry_text("m%05d" % i, 2, b"%02d" % (i % 100))
                           for i in range(count)), path)
        peers_accept(self, path)
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
            self.assertEqual(len(names), count)
            self.assertEqual(names[-1], "m%05d" % (count - 1))
            self.assertEqual(z.read(names[-1]), b"99")
        listed = common.run(["unzip", "-Z1", path], env=ENV).decode().splitlines()
        self.assertEqual(len(listed), count)


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    if not WRITE_TOOL or not os.access(WRITE_TOOL, os.X_OK):
        raise SystemExit("KOFREL_WRITE_TOOL does not name kofrel_write_tool: %r" % WRITE_TOOL)
    os.environ["TZ"] = "UTC"
    time.tzset()
    with common.work_directory("kofrel-zip-write-") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
