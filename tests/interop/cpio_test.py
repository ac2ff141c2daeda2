"""Archives made by GNU cpio in every layout it writes (bin, odc, newc, crc),
and a big-endian binary archive made here from GNU cpio's little-endian
one, read by kofrel_dump and compared field by field with the files they
were made from and with GNU cpio's own listing; then damaged copies:
garbage between members, a cut archive, and a compressed one.

(Archives the library writes are checked against GNU cpio by the writer's
unit test, which has the library at hand.)"""

import gzip
import hashlib
import os
import re
import stat
import struct
import unittest

from interop_common import (EMPTY_SHA256, InteropCase, TempDir, dump, main, require_programs,
                            run, to_bytes)

FORMAT_NAMES = {
    "bin": "cpio (little-endian binary)",
    "bin-be": "cpio (big-endian binary)",
    "odc": "POSIX octet-oriented cpio",
    "newc": "ASCII cpio (SVR4 with no CRC)",
    "crc": "ASCII cpio (SVR4 with CRC)",
}

NON_ASCII = "ünïcödé €.txt".encode()
LONG_TARGET = b"t" * 300
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + 1) % 251 for i in range(size))


def write(root, name, data, mode=0o644):
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_tree(root):
    """The files the archives hold; returns their names in archive order."""
    root = os.fsencode(root)
    names = [b"dir", b"dir/empty", b"dir/sub"]
    for name in names:
        os.mkdir(os.path.join(root, name))
    os.chmod(os.path.join(root, b"dir/empty"), 0o700)
    for size in (0, 1, 2, 3, 5, 511, 10000, 100001):
        name = b"f%d" % size
        write(root, name, pattern(size, size))
        names.append(name)
    write(root, b"dir/sub/deep", b"deep\n")
    write(root, b"setuid", b"#!/bin/sh\n", mode=0o4755)
    names += [b"dir/sub/deep", b"setuid"]
    for name, target in ((b"sl", b"f5"), (b"sl_odd", b"dir/sub/deep"), (b"sl_long", LONG_TARGET)):
        os.symlink(target, os.path.join(root, name))
        names.append(name)
    # Three links, all archived, and three of which one is left out.
    write(root, b"h1", b"three links\n")
    os.link(os.path.join(root, b"h1"), os.path.join(root, b"dir/h2"))
    os.link(os.path.join(root, b"h1"), os.path.join(root, b"h3"))
    write(root, b"p1", pattern(777, 9))
    os.link(os.path.join(root, b"p1"), os.path.join(root, b"p2"))
    os.link(os.path.join(root, b"p1"), os.path.join(root, b"not-archived"))
    os.mkfifo(os.path.join(root, b"fifo"))
    write(root, NON_ASCII, b"non-ASCII name\n")
    names += [b"h1", b"fifo", b"dir/h2", b"p1", NON_ASCII, b"h3", b"p2"]
    if os.geteuid() == 0:
        os.mknod(os.path.join(root, b"null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        names.append(b"null")
    return names


def gnu_cpio(fmt, src, names, archive):
    with open(archive, "wb") as out:
        out.write(run(["cpio", "-o", "-H", fmt, "--quiet"], cwd=src,
                      input=b"".join(n + b"\n" for n in names), env=ENV))


def to_big_endian(data):
    """The same binary archive with every header word byte-swapped: the two
    layouts differ only there (32-bit values are two words, high first, in
    both)."""
    out = bytearray()
    offset = 0
    while True:
        header = data[offset:offset + 26]
        words = struct.unpack("<13H", header)
        assert words[0] == 0o70707, "not a little-endian binary header at %d" % offset
        namesize = words[10]
        filesize = (words[11] << 16) | words[12]
        out += struct.pack(">13H", *words)
        body = namesize + (namesize & 1) + filesize + (filesize & 1)
        out += data[offset + 26:offset + 26 + body]
        name = data[offset + 26:offset + 26 + namesize - 1]
        offset += 26 + body
        if name == b"TRAILER!!!":
            return bytes(out) + data[offset:]


def member_offsets(data, fmt):
    """Offsets of the members of an odc or newc archive, in order."""
    offsets, offset = [], 0
    while True:
        offsets.append(offset)
        if fmt == "odc":
            namesize, filesize = int(data[offset + 59:offset + 65], 8), \
                int(data[offset + 65:offset + 76], 8)
            name = data[offset + 76:offset + 76 + namesize - 1]
            offset += 76 + namesize + filesize
        else:
            namesize, filesize = int(data[offset + 94:offset + 102], 16), \
                int(data[offset + 54:offset + 62], 16)
            name = data[offset + 110:offset + 110 + namesize - 1]
            offset += (110 + namesize + 3) // 4 * 4 + (filesize + 3) // 4 * 4
        if name == b"TRAILER!!!":
            return offsets


def listed_names(archive):
    """GNU cpio's listing of the archive: the stored names in archive order."""
    with open(archive, "rb") as f:
        return run(["cpio", "-it", "--quiet"], stdin=f, env=ENV).split(b"\n")[:-1]


def expected_entries(src, order, fmt):
    """What the reader must report for each member, from the files on disk.

    order is the archive's member order (GNU cpio's listing): newc and crc
    archives carry a hard-link group's data on its last member written, and
    GNU cpio moves the group's members to where that one is written."""
    newc = fmt in ("newc", "crc")
    width = {"bin": 16, "bin-be": 16, "odc": 18}.get(fmt)  # bits of dev and ino
    first_of_group, last_of_group = {}, {}
    for name in order:
        st = os.lstat(os.path.join(src, name))
        if st.st_nlink > 1 and not stat.S_ISDIR(st.st_mode):
            first_of_group.setdefault((st.st_dev, st.st_ino), name)
            last_of_group[(st.st_dev, st.st_ino)] = name
    expected = []
    for name in order:
        path = os.path.join(src, name)
        st = os.lstat(path)
        mode = st.st_mode
        e = {"path": name, "perm": mode & 0o7777, "uid": st.st_uid, "gid": st.st_gid,
             "nlink": st.st_nlink, "mtime": (int(st.st_mtime), 0),
             "uname": b"", "gname": b"", "symlink": None, "hardlink": None}
        e["type"] = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "symlink",
                     stat.S_IFIFO: "fifo", stat.S_IFCHR: "chr"}[stat.S_IFMT(mode)]
        key = (st.st_dev, st.st_ino)
        if key in first_of_group and first_of_group[key] != name:
            e["hardlink"] = first_of_group[key]
        content = b""
        if stat.S_ISREG(mode) and (not newc or key not in last_of_group
                                   or last_of_group[key] == name):
            with open(path, "rb") as f:
                content = f.read()
        if stat.S_ISLNK(mode):
            e["symlink"] = os.readlink(path)
            e["size"] = len(e["symlink"])
        else:
            e["size"] = len(content)
        e["sha256"] = hashlib.sha256(content).hexdigest()
        e["data_bytes"] = len(content)
        is_device = stat.S_ISCHR(mode)
        e["rdevmajor"] = os.major(st.st_rdev) if is_device else 0
        e["rdevminor"] = os.minor(st.st_rdev) if is_device else 0
        mask = (1 << width) - 1 if width else (1 << 32) - 1
        e["ino"] = st.st_ino & mask
        if width is None or st.st_dev <= mask:
            e["dev"] = st.st_dev
        expected.append(e)
    return expected


LISTING = re.compile(rb"^(\S{10})\s+(\d+)\s+\S+\s+\S+\s+(\d+|\d+,\s+\d+)\s+\S+\s+\d+\s+\S+\s(.*)$")


def gnu_long_listing(archive):
    """(mode string, link count, size or "major,minor", name, target) per line
    of `cpio -itv`."""
    with open(archive, "rb") as f:
        lines = run(["cpio", "-itv", "--quiet"], stdin=f, env=ENV).split(b"\n")[:-1]
    rows = []
    for line in lines:
        m = LISTING.match(line)
        assert m, "unexpected listing line %r" % line
        name, _, target = m.group(4).partition(b" -> ")
        rows.append((m.group(1).decode(), int(m.group(2)), re.sub(rb"\s+", b"", m.group(3)),
                     name, target or None))
    return rows


def setUpModule():
    require_programs("cpio", "gzip")
    global WORK, SRC, NAMES, ARCHIVES
    WORK = TempDir("kofrel-cpio-interop-")
    unittest.addModuleCleanup(WORK.cleanup)
    SRC = os.fsencode(WORK.join("src"))
    os.mkdir(SRC)
    NAMES = make_tree(SRC)
    ARCHIVES = {}
    for fmt in ("bin", "odc", "newc", "crc"):
        ARCHIVES[fmt] = WORK.join(fmt + ".cpio")
        gnu_cpio(fmt, SRC, NAMES, ARCHIVES[fmt])
    with open(ARCHIVES["bin"], "rb") as f:
        big = to_big_endian(f.read())
    ARCHIVES["bin-be"] = WORK.join("bin-be.cpio")
    with open(ARCHIVES["bin-be"], "wb") as f:
        f.write(big)


def order_of(fmt):
    # GNU cpio lists a big-endian archive too; its order is the
    # little-endian original's in any case.
    return listed_names(ARCHIVES["bin" if fmt == "bin-be" else fmt])


class GnuCpioLayouts(InteropCase):

    def test_every_layout_reads_like_the_files(self):
        for fmt, archive in ARCHIVES.items():
            with self.subTest(format=fmt):
                order = order_of(fmt)
                self.assertEqual(sorted(order), sorted(NAMES))
                d = dump(archive)
                self.assert_clean_dump(fmt, d, expected_entries(SRC, order, fmt),
                                       compression="none")
                self.assertEqual(d.end["format"], FORMAT_NAMES[fmt])

    def test_fields_match_gnu_cpio_listing(self):
        for fmt, archive in ARCHIVES.items():
            with self.subTest(format=fmt):
                d = dump(archive, "--list")
                ours = []
                for e in d.entries:
                    mode = int(e["mode"], 8)
                    size = (b"%d,%d" % (e["rdevmajor"], e["rdevminor"])
                            if stat.S_ISCHR(mode) else b"%d" % e["size"])
                    ours.append((stat.filemode(mode), e["nlink"], size, to_bytes(e["path"]),
                                 to_bytes(e["symlink"])))
                self.assertEqual(ours, gnu_long_listing(archive))

    def test_small_client_blocks_and_blocks_at_their_offsets(self):
        for fmt in ("bin", "newc"):
            expected = expected_entries(SRC, order_of(fmt), fmt)
            for options in (["--blocks", "1"], ["--blocks", "7"], ["--by-block"],
                            ["--buffer", "3"]):
                with self.subTest(format=fmt, options=options):
                    d = dump(ARCHIVES[fmt], *options)
                    self.assert_clean_dump(fmt, d, expected)
                    if "--by-block" in options:
                        for e, want in zip(d.entries, expected):
                            self.assertEqual(e["eof_offset"], want["data_bytes"])

    def test_the_control_agrees_with_pinned_values(self):
        # Values the tree was made with, so that a blind spot shared with
        # the expectations does not go unseen.
        by_path = {to_bytes(e["path"]): e for e in dump(ARCHIVES["odc"]).entries}
        self.assertEqual(by_path[b"setuid"]["mode"], "104755")
        self.assertEqual(by_path[b"dir/empty"]["mode"], "40700")
        self.assertEqual(by_path[b"sl_long"]["symlink"], LONG_TARGET.decode())
        self.assertEqual(by_path[b"dir/h2"]["hardlink"], "h1")
        self.assertEqual(by_path[b"h3"]["hardlink"], "h1")
        self.assertIsNone(by_path[b"h1"]["hardlink"])
        self.assertEqual(by_path[b"p2"]["hardlink"], "p1")
        self.assertEqual(by_path[b"fifo"]["type"], "fifo")
        self.assertEqual(by_path[b"f100001"]["size"], 100001)
        self.assertEqual(by_path[NON_ASCII]["size"], 15)
        newc = {to_bytes(e["path"]): e for e in dump(ARCHIVES["newc"]).entries}
        sizes = sorted(newc[n]["size"] for n in (b"h1", b"dir/h2", b"h3"))
        self.assertEqual(sizes, [0, 0, 12])
        self.assertEqual(sorted(newc[n]["size"] for n in (b"p1", b"p2")), [0, 777])


class DamagedArchives(InteropCase):

    def test_garbage_before_a_member_is_skipped_with_a_warning(self):
        for fmt in ("odc", "newc", "crc"):
            for garbage in (b"x", b"garbage!", b"070707" + b" " * 100, b"\0" * 1000):
                with self.subTest(format=fmt, garbage=garbage[:10]):
                    with open(ARCHIVES[fmt], "rb") as f:
                        data = f.read()
                    at = member_offsets(data, "odc" if fmt == "odc" else "newc")[3]
                    damaged = WORK.join("garbage-%s-%d.cpio" % (fmt, len(garbage)))
                    with open(damaged, "wb") as f:
                        f.write(data[:at] + garbage + data[at:])
                    order = order_of(fmt)
                    message = "Skipped %d bytes before finding valid header" % len(garbage)
                    self.assert_clean_dump(fmt, dump(damaged), expected_entries(SRC, order, fmt),
                                           warnings={order[3]: message})

    def test_cut_archives_fail_with_a_message(self):
        for fmt in ("bin", "odc", "newc"):
            with open(ARCHIVES[fmt], "rb") as f:
                data = f.read()
            offsets = member_offsets(data, fmt) if fmt != "bin" else [len(data) // 2]
            for cut in (offsets[-1], offsets[-1] + 5, len(data) // 2, 30):
                with self.subTest(format=fmt, cut=cut):
                    path = WORK.join("cut-%s-%d.cpio" % (fmt, cut))
                    with open(path, "wb") as f:
                        f.write(data[:cut])
                    self.assert_failed(fmt, dump(path))

    def test_compressed_archive(self):
        with open(ARCHIVES["newc"], "rb") as f:
            packed = gzip.compress(f.read())
        path = WORK.join("newc.cpio.gz")
        with open(path, "wb") as f:
            f.write(packed)
        self.assert_clean_dump("gzip", dump(path),
                               expected_entries(SRC, order_of("newc"), "newc"),
                               compression="gzip")


if __name__ == "__main__":
    main()
