"""Zip archives made by Python's zipfile and by Info-ZIP zip (stored,
deflated, written to a pipe so that members carry data descriptors, forced
ZIP64, behind a split marker and an executable prefix), listed by
`strunk -tf` and extracted by `strunk -xf`, from the file and from a pipe,
and compared with what zipfile and unzip say of them: names, bytes, types
and modification times to the second.  Then damaged copies: a wrong CRC,
a flipped byte in deflated data, every cut of a small archive."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

import interop_common as common

STRUNK = None
WORK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
UNZIP_ORACLE = {"split marker": "zip deflated", "executable prefix": "zip deflated",
                "zip -fz to a pipe": "zip to a pipe"}


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + 1) % 251 for i in range(size))


def make_tree(root):
    """A small tree with files zip compresses and files it stores."""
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


def python_zip(path, root, method):
    with zipfile.ZipFile(path, "w", compression=method) as z:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(dirnames) + sorted(filenames):
                full = os.path.join(dirpath, name)
                z.write(full, os.path.relpath(full, root))
    return path


def unzip_names(path):
    out = common.run(["unzip", "-Z1", path], env=ENV)
    return out.decode("utf-8").splitlines()


def tree_of(root):
    """Every path under root: type, bytes and mtime."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            data = None
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
            result[os.path.relpath(full, root)] = (os.path.isdir(full), data, int(st.st_mtime))
    return result


class ZipRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("zip", "unzip")
        cls.src = os.path.join(WORK, "src")
        cls.files = make_tree(cls.src)
        cls.archives = {
            "zip deflated": info_zip(os.path.join(WORK, "deflated.zip"), cwd=cls.src),
            "zip stored": info_zip(os.path.join(WORK, "stored.zip"), "-0", cwd=cls.src),
            "zip to a pipe": info_zip(("-", os.path.join(WORK, "piped.zip")), cwd=cls.src),
            "zip -fz": info_zip(os.path.join(WORK, "zip64.zip"), "-fz", cwd=cls.src),
            "zip -fz to a pipe": info_zip(("-", os.path.join(WORK, "piped64.zip")), "-fz",
                                          cwd=cls.src),
            "zipfile stored": python_zip(os.path.join(WORK, "py-stored.zip"), cls.src,
                                         zipfile.ZIP_STORED),
            "zipfile deflated": python_zip(os.path.join(WORK, "py-deflated.zip"), cls.src,
                                           zipfile.ZIP_DEFLATED),
        }
        with open(cls.archives["zip deflated"], "rb") as f:
            body = f.read()
        for label, prefix in (("split marker", b"PK00"),
                              ("executable prefix", b"MZ" + pattern(9000, 1))):
            path = os.path.join(WORK, label.replace(" ", "-") + ".zip")
            with open(path, "wb") as f:
                f.write(prefix + body)
            cls.archives[label] = path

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
            expected = self.unzipped(self.archives["zip deflated"])
            for source in ("file", "pipe"):
                with self.subTest(archive=label, source=source):
                    target = tempfile.mkdtemp(dir=WORK)
                    if source == "file":
                        result = strunk("-xf", path, "-C", target)
                    else:
                        with open(path, "rb") as f:
                            result = strunk("-xf", "-", "-C", target, input_bytes=f.read())
                    self.assertEqual(result.returncode, 0, result.stderr)
                    got = tree_of(target)
                    self.assertEqual(sorted(got), sorted(expected))
                    for name, (is_dir, data, mtime) in expected.items():
                        self.assertEqual(got[name][:2], (is_dir, data), name)
                        if not is_dir:  # directories get the time of their last file
                            self.assertEqual(got[name][2], mtime, name)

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
        for label, data in (("bad CRC", bad_crc), ("flipped byte", flipped)):
            with self.subTest(damage=label):
                target = tempfile.mkdtemp(dir=WORK)
                result = strunk("-xf", self.damaged(label.replace(" ", "-") + ".zip", data),
                                "-C", target)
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
        central = data.find(b"PK\x01\x02")
        for cut in range(1, central):
            with self.subTest(cut=cut):
                target = tempfile.mkdtemp(dir=WORK)
                result = strunk("-xf", "-", "-C", target, input_bytes=data[:cut])
                self.assertNotEqual(result.returncode, 0)
                self.assertLess(result.returncode, 128, result.stderr)
                self.assertNotIn(b"Sanitizer", result.stderr)
                self.assertNotEqual(result.stderr, b"")


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    WORK = tempfile.mkdtemp(prefix="kofrel-zip-")
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
