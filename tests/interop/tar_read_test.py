"""Archives made by GNU tar in every format it writes, plain, compressed by
the standard compressors, split into gzip members and fed through a pipe,
read by kofrel_dump and compared field by field with Python's tarfile."""

import gzip
import os
import unittest

from interop_common import (InteropCase, TempDir, dump, expected_entries, main,
                            require_programs, run, to_bytes)

FORMAT_NAMES = {
    "v7": "tar (non-POSIX)",
    "ustar": "POSIX ustar format",
    "oldgnu": "GNU tar format",
    "gnu": "GNU tar format",
    "posix": "POSIX pax interchange format",
}

COMPRESSORS = {  # name the library reports: command that compresses stdin
    "gzip": ["gzip", "-c"],
    "bzip2": ["bzip2", "-c"],
    "xz": ["xz", "-c"],
    "lzma": ["xz", "--format=lzma", "-c"],
}

NS_TIME = 1577836800123456789       # 2020-01-01 00:00:00.123456789
PRE_EPOCH_TIME = -315619199500000000  # 1960-01-01 00:00:00.5

NON_ASCII = "ünïcödé-ファイル.txt".encode()
NOT_UTF8 = b"caf\xe9.txt"
SPLIT_DIR = b"p" * 155
SPLIT_PATH = SPLIT_DIR + b"/" + b"q" * 100          # 256 bytes: ustar prefix + name
LONG_DIR = b"L" * 150
LONG_PATH = LONG_DIR + b"/" + b"m" * 149           # 300 bytes
LINK_100 = b"y" * 100
LINK_150 = b"z" * 150


def pattern(size, seed):
    """Deterministic bytes without any all-zero block."""
    return bytes((i * 131 + seed * 17 + 1) % 251 + 1 for i in range(size))


def write(root, name, data, mode=0o644, mtime_ns=None):
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def make_tree(root):
    """The files every archive draws from; returns the member lists."""
    root = os.fsencode(root)
    os.makedirs(os.path.join(root, b"d", b"sub"))
    for size in (0, 1, 511, 512, 513, 10000, 100000):
        write(root, b"d/f%d" % size, pattern(size, size))
    os.symlink(b"d/f1", os.path.join(root, b"sl"))
    os.link(os.path.join(root, b"d/f511"), os.path.join(root, b"hl"))
    write(root, b"ns", b"nanoseconds\n", mtime_ns=NS_TIME)
    write(root, b"old", b"before 1970\n", mtime_ns=PRE_EPOCH_TIME)
    write(root, b"n" * 99, b"99")
    write(root, b"a" * 100, b"100")
    write(root, NON_ASCII, "non-ASCII name\n".encode())
    write(root, NOT_UTF8, b"Latin-1 name\n")
    write(root, b"setuid", b"#!/bin/sh\n", mode=0o4755)
    os.mkdir(os.path.join(root, b"sticky"))
    os.chmod(os.path.join(root, b"sticky"), 0o1777)
    os.mkfifo(os.path.join(root, b"fifo"))
    os.mkdir(os.path.join(root, SPLIT_DIR))
    write(root, SPLIT_PATH, b"split between prefix and name\n")
    os.symlink(LINK_100, os.path.join(root, b"sl100"))
    os.mkdir(os.path.join(root, LONG_DIR))
    write(root, LONG_PATH, pattern(3000, 3))
    write(root, b"r" * 101, b"101")
    os.symlink(LINK_150, os.path.join(root, b"sl150"))
    os.link(os.path.join(root, LONG_PATH), os.path.join(root, b"hl300"))

    v7 = [b"d", b"sl", b"hl", b"ns", b"n" * 99, b"a" * 100, NON_ASCII, NOT_UTF8, b"setuid",
          b"sticky"]
    ustar = v7 + [b"fifo", SPLIT_PATH, b"sl100"]
    full = ustar + [b"old", LONG_DIR, b"r" * 101, b"sl150", b"hl300"]
    return {"v7": v7, "ustar": ustar, "oldgnu": full, "gnu": full, "posix": full}


# GNU tar writes pax names in the locale's bytes; a name that is not UTF-8
# cannot be converted and is kept as it is, with a warning.
WARNINGS = {"posix": {NOT_UTF8: "Pathname in pax header can't be converted to current locale."}}


SMALL_IDS = ["--owner=kowner:1234", "--group=kgroup:5678"]
LARGE_IDS = ["--owner=bigowner:3000000", "--group=biggroup:4000000"]


def setUpModule():
    require_programs("tar", "gzip", "bzip2", "xz")
    global WORK, ARCHIVES, EXPECTED
    WORK = TempDir("kofrel-interop-")
    unittest.addModuleCleanup(WORK.cleanup)
    src = WORK.join("src")
    members = make_tree(src)
    ARCHIVES, EXPECTED = {}, {}
    for fmt, names in members.items():
        archive = WORK.join("%s.tar" % fmt)
        ids = SMALL_IDS if fmt in ("v7", "ustar") else LARGE_IDS
        run(["tar", "--format=" + fmt, "-C", src, "-cf", archive] + ids + ["--"] + names,
            env=dict(os.environ, LC_ALL="C.UTF-8"))
        ARCHIVES[fmt] = archive
        EXPECTED[fmt] = expected_entries(archive)



def compress(archive, compressor):
    with open(archive, "rb") as f:
        data = run(COMPRESSORS[compressor], stdin=f)
    path = "%s.%s" % (archive, compressor)
    with open(path, "wb") as f:
        f.write(data)
    return path


class GnuTarFormats(InteropCase):

    def test_every_format_reads_like_tarfile(self):
        for fmt, archive in ARCHIVES.items():
            with self.subTest(format=fmt):
                d = dump(archive)
                self.assert_clean_dump(fmt, d, EXPECTED[fmt], compression="none",
                                       warnings=WARNINGS.get(fmt))
                self.assertEqual(d.end["format"], FORMAT_NAMES[fmt])
                # GNU tar's own listing gives the stored names byte for byte,
                # a directory's trailing slash included.
                listed = run(["tar", "--quoting-style=literal", "-tf", archive],
                             env=dict(os.environ, LC_ALL="C.UTF-8")).split(b"\n")[:-1]
                self.assertEqual([to_bytes(e["path"]) for e in d.entries], listed)

    def test_blocks_at_their_offsets(self):
        for fmt, archive in ARCHIVES.items():
            with self.subTest(format=fmt):
                self.assert_clean_dump(fmt + " by block", dump(archive, "--by-block"),
                                       expected_entries(archive, mode="by_block"),
                                       warnings=WARNINGS.get(fmt))

    def test_listing_skips_data(self):
        skipped = ("sha256", "data_bytes")
        for fmt, archive in ARCHIVES.items():
            with self.subTest(format=fmt):
                d = dump(archive, "--list")
                self.assert_clean_dump(fmt + " list", d, EXPECTED[fmt], ignore=skipped,
                                       warnings=WARNINGS.get(fmt))
                self.assertFalse(any("sha256" in e for e in d.entries))

    def test_fields_the_archives_were_made_with(self):
        # The control could share a blind spot with the reader: pin the
        # values the archives were made with.
        d = dump(ARCHIVES["gnu"])
        by_path = {e["path"].encode("utf-8", "surrogateescape"): e for e in d.entries}
        self.assertEqual(by_path[b"ns"]["mtime"], [1577836800, 0])
        self.assertEqual(by_path[b"old"]["mtime"], [-315619200, 0])
        self.assertEqual((by_path[b"ns"]["uid"], by_path[b"ns"]["gid"]), (3000000, 4000000))
        self.assertEqual((by_path[b"ns"]["uname"], by_path[b"ns"]["gname"]),
                         ("bigowner", "biggroup"))
        self.assert_has(LONG_PATH, by_path)
        self.assertEqual(by_path[b"hl300"]["hardlink"], LONG_PATH.decode())
        self.assertEqual(by_path[b"sl150"]["symlink"], LINK_150.decode())
        self.assertEqual(by_path[b"fifo"]["type"], "fifo")
        self.assertEqual(by_path[b"setuid"]["mode"], "104755")
        self.assertEqual(by_path[b"sticky/"]["mode"], "41777")
        self.assert_has(NOT_UTF8, by_path)
        posix = {e["path"].encode("utf-8", "surrogateescape"): e
                 for e in dump(ARCHIVES["posix"]).entries}
        self.assertEqual(posix[b"ns"]["mtime"], [1577836800, 123456789])
        self.assert_has(NOT_UTF8, posix)
        self.assert_has(NON_ASCII, posix)
        ustar = {e["path"].encode("utf-8", "surrogateescape"): e
                 for e in dump(ARCHIVES["ustar"]).entries}
        self.assert_has(SPLIT_PATH, ustar)
        self.assertEqual(ustar[b"sl100"]["symlink"], LINK_100.decode())


class Openers(InteropCase):
    """The same archive through every way of opening it."""

    def test_descriptor_small_blocks_and_small_buffers(self):
        archive = ARCHIVES["gnu"]
        for options in (["--fd"], ["--blocks", "1"], ["--blocks", "7"], ["--blocks", "4097"],
                        ["--buffer", "1"], ["--buffer", "1000"], ["--fd", "--buffer", "513"]):
            with self.subTest(options=options):
                self.assert_clean_dump(" ".join(options), dump(archive, *options),
                                       EXPECTED["gnu"])

    def test_pipe(self):
        for fmt in ("ustar", "posix"):
            with self.subTest(format=fmt):
                with open(ARCHIVES[fmt], "rb") as f:
                    data = f.read()
                for options in (["--stdin"], ["--stdin", "--list"]):
                    ignore = ("sha256", "data_bytes") if "--list" in options else ()
                    d = dump(None, *options, input_bytes=data)
                    self.assert_clean_dump(fmt + " through a pipe", d, EXPECTED[fmt],
                                           ignore=ignore, warnings=WARNINGS.get(fmt))

    def test_compressed_through_a_pipe(self):
        path = compress(ARCHIVES["gnu"], "gzip")
        with open(path, "rb") as f:
            d = dump(None, "--stdin", input_bytes=f.read())
        self.assert_clean_dump("gnu.tar.gz through a pipe", d, EXPECTED["gnu"],
                               compression="gzip")


class Compressed(InteropCase):

    def test_every_compressor_is_recognised(self):
        for fmt, archive in ARCHIVES.items():
            for compressor in COMPRESSORS:
                with self.subTest(format=fmt, compressor=compressor):
                    path = compress(archive, compressor)
                    self.assert_clean_dump("%s.%s" % (fmt, compressor), dump(path),
                                           EXPECTED[fmt], compression=compressor,
                                           warnings=WARNINGS.get(fmt))

    def test_small_client_blocks_through_decompressors(self):
        for compressor in COMPRESSORS:
            with self.subTest(compressor=compressor):
                path = compress(ARCHIVES["posix"], compressor)
                self.assert_clean_dump("posix.%s in 3-byte blocks" % compressor,
                                       dump(path, "--blocks", "3"), EXPECTED["posix"],
                                       compression=compressor, warnings=WARNINGS["posix"])

    def test_concatenated_gzip_members(self):
        with open(ARCHIVES["gnu"], "rb") as f:
            data = f.read()
        for cut in (1000, 512 * 7, len(data) // 2 + 1):
            with self.subTest(cut=cut):
                path = WORK.join("two-members-%d.tar.gz" % cut)
                with open(path, "wb") as f:
                    f.write(gzip.compress(data[:cut], mtime=0))
                    f.write(gzip.compress(data[cut:], mtime=0))
                self.assert_clean_dump("two gzip members cut at %d" % cut, dump(path),
                                       EXPECTED["gnu"], compression="gzip")

    def test_gzip_followed_by_zero_padding(self):
        with open(ARCHIVES["ustar"], "rb") as f:
            data = f.read()
        path = WORK.join("padded.tar.gz")
        with open(path, "wb") as f:
            f.write(gzip.compress(data, mtime=0) + bytes(10240))
        self.assert_clean_dump("gzip with zero padding", dump(path), EXPECTED["ustar"],
                               compression="gzip")


class ExtendedAttributes(InteropCase):
    """GNU tar stores extended attributes as SCHILY.xattr.NAME pax records."""

    def test_gnu_tar_xattrs(self):
        src = WORK.join("xattr-src")
        os.mkdir(src)
        values = {"user.comment": b"hello", "user.binary": bytes(range(256)),
                  "user.empty": b"", "user.utf8": "ünï\n=".encode()}
        path = os.path.join(src, "xa")
        write(src, "xa", b"attributes\n")
        try:
            for name, value in values.items():
                os.setxattr(path, name, value)
        except OSError as e:
            self.fail("cannot set user extended attributes in %s (%s): the test needs a "
                      "file system that allows them, such as ext4 or tmpfs; set TMPDIR" %
                      (src, e))
        os.mkdir(os.path.join(src, "xd"))
        os.setxattr(os.path.join(src, "xd"), "user.dir", b"on a directory")
        archive = WORK.join("xattrs.tar")
        run(["tar", "--format=posix", "--xattrs", "--xattrs-include=user.*", "-C", src,
             "-cf", archive, "xa", "xd"])
        expected = expected_entries(archive)
        self.assertEqual(expected[0]["xattrs"], {k: v.hex() for k, v in values.items()},
                         "tarfile does not see what GNU tar stored")
        self.assert_clean_dump("xattrs", dump(archive), expected)


if __name__ == "__main__":
    main()
