"""Archives made by Python's tarfile in its GNU, ustar and pax formats, with
devices, long names and link targets, large ids, pax times, extended
attributes and ACLs, and members over 8 GiB."""

import base64
import io
import tarfile
import unittest

from interop_common import (BLOCK, InteropCase, TempDir, dump, expected_entries, main,
                            round_up)

BIG_SIZE = (8 << 30) + 100
BIG_TAIL = b"T" * 100  # the big member's last bytes; the rest is a hole


def pattern(size, seed):
    return bytes((i * 7 + seed) % 256 for i in range(size))


def info(name, kind=tarfile.REGTYPE, **fields):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = fields.pop("mode", 0o644)
    ti.mtime = fields.pop("mtime", 1234567890)
    ti.uid, ti.gid = fields.pop("uid", 1000), fields.pop("gid", 1000)
    ti.uname, ti.gname = fields.pop("uname", "alice"), fields.pop("gname", "staff")
    for key, value in fields.items():
        setattr(ti, key, value)
    return ti


def members(fmt):
    """(TarInfo, data) pairs the format can hold."""
    big_id = 2097150 if fmt == tarfile.USTAR_FORMAT else (1 << 21) + 5
    items = [
        (info("dir/", tarfile.DIRTYPE, mode=0o755), None),
        (info("dir/file", mode=0o640), pattern(1234, 1)),
        (info("dir/empty"), b""),
        (info("dir/block", mode=0o600), pattern(512, 2)),
        (info("link", tarfile.SYMTYPE, mode=0o777, linkname="dir/file"), None),
        (info("hard", tarfile.LNKTYPE, linkname="dir/file"), None),
        (info("chr", tarfile.CHRTYPE, devmajor=1, devminor=3), None),
        (info("blk", tarfile.BLKTYPE, mode=0o660, devmajor=8, devminor=1), None),
        (info("fifo", tarfile.FIFOTYPE), None),
        (info("ids", uid=big_id, gid=big_id + 1, uname="u" * 31, gname="g" * 31), b"ids\n"),
        (info("ünï/ファイル"), "non-ASCII\n".encode()),
        (info("zero-time", mtime=0), b"epoch\n"),
        (info("setgid", mode=0o2755), b"#!/bin/sh\n"),
    ]
    if fmt == tarfile.USTAR_FORMAT:
        items.append((info("u" * 150 + "/" + "v" * 99), b"split name\n"))
        items.append((info("symlink100", tarfile.SYMTYPE, linkname="w" * 100), None))
    else:
        long_name = "long/" + "x" * 200
        items += [
            (info(long_name), pattern(700, 3)),
            (info("longsym", tarfile.SYMTYPE, linkname="t" * 200), None),
            (info("longhard", tarfile.LNKTYPE, linkname=long_name), None),
            (info("pre-epoch", mtime=-1000000000), b"1938\n"),
        ]
    if fmt == tarfile.GNU_FORMAT:
        items.append((info("bigdev", tarfile.BLKTYPE, devmajor=4095, devminor=1048575), None))
        items.append((info("huge-time", mtime=(1 << 40)), b"far future\n"))
    if fmt == tarfile.PAX_FORMAT:
        items += pax_members()
    return items


def xattr_key(name):
    return "KOFREL.xattr." + "".join(c if c.isalnum() else "%%%02X" % ord(c) for c in name)


ACL_ACCESS = "user::rw-,user:alice:r--:1000,group::r--,mask::r--,other::---"
ACL_DEFAULT = "user::rwx,group::r-x,other::r-x"


def pax_members():
    """Members that use pax records beyond the ustar fields."""
    timed = info("timed")
    timed.pax_headers = {"mtime": "1234567890.123456789", "atime": "1234567891.5",
                         "ctime": "-100.25", "KOFREL.creationtime": "1000000000.000000001"}
    xattrs = info("xattrs")
    xattrs.pax_headers = {
        xattr_key("user.comment"): base64.b64encode(b"hello").decode(),
        xattr_key("user.binary"): base64.b64encode(bytes(range(256))).decode(),
        xattr_key("user.odd=name%"): base64.b64encode(b"=").decode(),
    }
    acl = info("acl", mode=0o640)
    acl.pax_headers = {"SCHILY.acl.access": ACL_ACCESS}
    acl_dir = info("acldir/", tarfile.DIRTYPE, mode=0o755)
    acl_dir.pax_headers = {"SCHILY.acl.default": ACL_DEFAULT}
    binary = info("caf\udce9")  # not UTF-8: tarfile marks the header BINARY
    return [(timed, b"times\n"), (xattrs, b"attributes\n"), (acl, b"acl\n"), (acl_dir, None),
            (binary, b"Latin-1 name\n")]


FORMATS = {"gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT, "pax": tarfile.PAX_FORMAT}
FORMAT_NAMES = {"gnu": "GNU tar format", "ustar": "POSIX ustar format",
                "pax": "POSIX pax interchange format"}


def write_archive(path, fmt):
    glob = {"comment": "a global header"} if fmt == tarfile.PAX_FORMAT else None
    with tarfile.open(path, "w", format=fmt, pax_headers=glob) as tf:
        for ti, data in members(fmt):
            if data is not None:
                ti.size = len(data)
                tf.addfile(ti, io.BytesIO(data))
            else:
                tf.addfile(ti)


def write_big_archive(path, fmt):
    """A member of BIG_SIZE bytes whose data is a hole but for its tail,
    then a small member; the archive is a sparse file."""
    big = info("big")
    big.size = BIG_SIZE
    after = info("after")
    tail = b"after the big member\n"
    after.size = len(tail)
    with open(path, "wb") as f:
        f.write(big.tobuf(fmt, "utf-8", "surrogateescape"))
        data_start = f.tell()
        f.seek(data_start + BIG_SIZE - len(BIG_TAIL))
        f.write(BIG_TAIL)
        f.write(bytes(round_up(BIG_SIZE) - BIG_SIZE))
        f.write(after.tobuf(fmt, "utf-8", "surrogateescape"))
        f.write(tail + bytes(round_up(len(tail)) - len(tail)))
        f.write(bytes(2 * BLOCK))


def setUpModule():
    global WORK, ARCHIVES, BIG_ARCHIVES
    WORK = TempDir("kofrel-pytar-")
    unittest.addModuleCleanup(WORK.cleanup)
    ARCHIVES, BIG_ARCHIVES = {}, {}
    for label, fmt in FORMATS.items():
        ARCHIVES[label] = WORK.join(label + ".tar")
        write_archive(ARCHIVES[label], fmt)
        if fmt != tarfile.USTAR_FORMAT:
            BIG_ARCHIVES[label] = WORK.join(label + "-big.tar")
            write_big_archive(BIG_ARCHIVES[label], fmt)



def by_path(d):
    return {e["path"].encode("utf-8", "surrogateescape"): e for e in d.entries}


class TarfileArchives(InteropCase):

    def test_every_format_reads_like_tarfile(self):
        for label, archive in ARCHIVES.items():
            with self.subTest(format=label):
                d = dump(archive)
                self.assert_clean_dump(label, d, expected_entries(archive))
                self.assertEqual(d.end["format"], FORMAT_NAMES[label])

    def test_blocks_at_their_offsets(self):
        for label, archive in ARCHIVES.items():
            with self.subTest(format=label):
                self.assert_clean_dump(label + " by block", dump(archive, "--by-block"),
                                       expected_entries(archive, "by_block"))

    def test_devices(self):
        for label, archive in ARCHIVES.items():
            with self.subTest(format=label):
                entries = by_path(dump(archive))
                self.assertEqual((entries[b"chr"]["type"], entries[b"chr"]["rdevmajor"],
                                  entries[b"chr"]["rdevminor"]), ("chr", 1, 3))
                self.assertEqual((entries[b"blk"]["type"], entries[b"blk"]["rdevmajor"],
                                  entries[b"blk"]["rdevminor"]), ("blk", 8, 1))
                if label == "gnu":
                    self.assertEqual((entries[b"bigdev"]["rdevmajor"],
                                      entries[b"bigdev"]["rdevminor"]), (4095, 1048575))

    def test_pax_records(self):
        entries = by_path(dump(ARCHIVES["pax"]))
        timed = entries[b"timed"]
        self.assertEqual(timed["mtime"], [1234567890, 123456789])
        self.assertEqual(timed["atime"], [1234567891, 500000000])
        self.assertEqual(timed["ctime"], [-101, 750000000])  # -100.25 s
        self.assertEqual(timed["birthtime"], [1000000000, 1])
        self.assertEqual(entries[b"xattrs"]["xattrs"],
                         {"user.comment": b"hello".hex(), "user.binary": bytes(range(256)).hex(),
                          "user.odd=name%": b"=".hex()})
        self.assertEqual(entries[b"acl"]["acl_access"],
                         "user::rw-,group::r--,other::---,user:alice:r--:1000,mask::r--")
        self.assertEqual(int(entries[b"acl"]["mode"], 8), 0o100640)
        self.assertEqual(entries[b"acldir/"]["acl_default"], ACL_DEFAULT)
        self.assertIn(b"caf\xe9", entries)
        self.assertEqual(entries[b"long/" + b"x" * 200]["size"], 700)

    def test_large_ids(self):
        for label, archive in ARCHIVES.items():
            with self.subTest(format=label):
                ids = by_path(dump(archive))[b"ids"]
                want = 2097150 if label == "ustar" else (1 << 21) + 5
                self.assertEqual((ids["uid"], ids["gid"]), (want, want + 1))
                self.assertEqual((ids["uname"], ids["gname"]), ("u" * 31, "g" * 31))


class OverEightGiB(InteropCase):
    """Sizes above what 11 octal digits hold: base-256 in the GNU header, a
    pax size record in the pax one.  Listed only: the data skip is a seek."""

    def test_size_and_the_member_after(self):
        for label, archive in BIG_ARCHIVES.items():
            with self.subTest(format=label):
                expected = expected_entries(archive, contents={b"big": b"", b"after": b""})
                self.assertEqual([(e["path"], e["size"]) for e in expected],
                                 [(b"big", BIG_SIZE), (b"after", 21)], "tarfile's view")
                self.assert_clean_dump(label + " big", dump(archive, "--list"), expected,
                                       ignore=("sha256", "data_bytes"))

    def test_descriptor_opener_seeks_too(self):
        archive = BIG_ARCHIVES["gnu"]
        expected = expected_entries(archive, contents={b"big": b"", b"after": b""})
        d = dump(archive, "--fd", "--list")
        self.assert_clean_dump("gnu big through a descriptor", d, expected,
                               ignore=("sha256", "data_bytes"))


if __name__ == "__main__":
    main()
