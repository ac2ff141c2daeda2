"""Damaged archives: truncated at every 512-byte boundary (plain and
compressed), corrupted checksums, negative sizes, numeric fields that hold
no number, oversized special headers and garbage in front.  The tool must end with an error status and a message,
never crash, and never pass a truncated member off as complete."""

import bz2
import gzip
import io
import lzma
import os
import random
import subprocess
import tarfile
import unittest
import zlib

from interop_common import (BLOCK, InteropCase, TempDir, dump, dump_many, expected_entries,
                            main, mismatches, require_programs, run, to_bytes)


def pattern(size, seed):
    return bytes((i * 13 + seed) % 251 + 1 for i in range(size))


def tarfile_archive(fmt):
    """A small archive with data of several lengths and special headers."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tf:
        def add(name, data=None, kind=tarfile.REGTYPE, **fields):
            ti = tarfile.TarInfo(name)
            ti.type, ti.mtime = kind, 1234567890
            for key, value in fields.items():
                setattr(ti, key, value)
            if data is None:
                tf.addfile(ti)
            else:
                ti.size = len(data)
                tf.addfile(ti, io.BytesIO(data))
        add("a", pattern(1000, 1))
        add("l" * 150, pattern(600, 2))  # a long name: L header or pax path
        add("b", kind=tarfile.SYMTYPE, linkname="t" * 120)
        add("c", b"")
        add("d/", kind=tarfile.DIRTYPE)
        add("e", pattern(512, 3))
    return out.getvalue()


def sparse_archive(work, fmt_options):
    """A GNU tar sparse file with more fragments than the header and one
    extension block of the old GNU form hold."""
    src = os.path.join(work, "sparse-src")
    os.makedirs(src, exist_ok=True)
    path = os.path.join(src, "s")
    with open(path, "wb") as f:
        for i in range(26):
            f.seek(i * 8192)
            f.write(pattern(4096, i))
        f.truncate(26 * 8192)
    archive = os.path.join(work, "sparse-%s.tar" % "-".join(o.strip("-") for o in fmt_options))
    run(["tar"] + fmt_options + ["-C", src, "-cf", archive, "s"])
    with open(archive, "rb") as f:
        return f.read()


def member_layout(data):
    """(offset of each member's first header, offset where the end marker
    starts), from tarfile."""
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tf:
        members = tf.getmembers()
        return [m.offset for m in members], tf.offset


def set_checksum(header):
    header = bytearray(header)
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return bytes(header)


def with_header(data, offset, **fields):
    """The archive with fields of the header block at offset replaced
    (field=(start, bytes)) and the checksum fixed."""
    header = bytearray(data[offset:offset + BLOCK])
    for start, value in fields.values():
        header[start:start + len(value)] = value
    return data[:offset] + set_checksum(header) + data[offset + BLOCK:]


def setUpModule():
    require_programs("tar")
    global WORK, ARCHIVES
    WORK = TempDir("kofrel-damaged-")
    unittest.addModuleCleanup(WORK.cleanup)
    ARCHIVES = {"gnu": tarfile_archive(tarfile.GNU_FORMAT),
                "pax": tarfile_archive(tarfile.PAX_FORMAT),
                "oldgnu-sparse": sparse_archive(WORK.path, ["--format=oldgnu", "--sparse"]),
                "pax-1.0-sparse": sparse_archive(WORK.path, ["--format=posix", "--sparse",
                                                             "--sparse-version=1.0"])}



def write(name, data):
    path = WORK.join(name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class Truncated(InteropCase):

    def check_cuts(self, label, data, cuts):
        """Runs the tool on each prefix and checks it against the members
        that lie wholly inside the prefix."""
        full = write(label + ".tar", data)
        expected = expected_entries(full)
        offsets, end = member_layout(data)
        extents = [(offsets[i], offsets[i + 1] if i + 1 < len(offsets) else end)
                   for i in range(len(offsets))]
        jobs = [(write("%s-%d.tar" % (label, cut), data[:cut]), [], None) for cut in cuts]
        problems = []
        for cut, d in zip(cuts, dump_many(jobs)):
            name = "%s cut at %d" % (label, cut)
            complete = [e for e, (_, stop) in zip(expected, extents) if stop <= cut]
            if cut in offsets or cut >= end:
                # Ends where a member starts: an archive without its end marker.
                problems += mismatches(name, d.entries, complete)
                if d.returncode != 0 or d.end["status"] != 1:
                    problems.append("%s: did not end cleanly: %s" % (name, d.describe()))
                continue
            if d.returncode != 1 or d.end.get("error") in (None, "", "(Empty error message)"):
                problems.append("%s: expected a fatal error with a message: %s"
                                % (name, d.describe()))
            problems += mismatches(name, d.entries[:len(complete)], complete)
            for cut_member in d.entries[len(complete):]:
                if "data_status" not in cut_member:
                    problems.append("%s: the cut member %r is reported complete"
                                    % (name, cut_member["path"]))
            if len(d.entries) > len(complete) + 1:
                problems.append("%s: %d entries, at most %d expected"
                                % (name, len(d.entries), len(complete) + 1))
        if problems:
            self.fail("\n".join(problems))

    def test_every_block_boundary(self):
        for label in ("gnu", "pax"):
            with self.subTest(archive=label):
                data = ARCHIVES[label]
                _, end = member_layout(data)
                self.check_cuts(label, data, list(range(BLOCK, end + 2 * BLOCK, BLOCK)))

    def test_inside_blocks(self):
        for label in ("gnu", "pax"):
            with self.subTest(archive=label):
                data = ARCHIVES[label]
                _, end = member_layout(data)
                self.check_cuts(label + "-inside", data,
                                [cut + 100 for cut in range(0, end, BLOCK)] + [end - 1])

    def test_sparse_maps_and_data(self):
        for label in ("oldgnu-sparse", "pax-1.0-sparse"):
            with self.subTest(archive=label):
                data = ARCHIVES[label]
                _, end = member_layout(data)
                cuts = list(range(BLOCK, 8 * BLOCK, BLOCK)) \
                    + list(range(8 * BLOCK, end, 7 * BLOCK)) + [end - BLOCK, end]
                self.check_cuts(label, data, cuts)

    def test_compressed(self):
        data = ARCHIVES["gnu"]
        _, end = member_layout(data)
        compressors = {
            "gzip": (lambda b: gzip.compress(b, mtime=0),
                     lambda b: zlib.decompressobj(31).decompress(b)),
            "bzip2": (bz2.compress, lambda b: bz2.BZ2Decompressor().decompress(b)),
            "xz": (lambda b: lzma.compress(b, format=lzma.FORMAT_XZ),
                   lambda b: lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(b)),
            "lzma": (lambda b: lzma.compress(b, format=lzma.FORMAT_ALONE),
                     lambda b: lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(b)),
        }
        for name, (compress, partial) in compressors.items():
            packed = compress(data)
            for fraction in (0.1, 0.5, 0.8):
                cut = int(len(packed) * fraction)
                with self.subTest(compressor=name, cut=cut):
                    # The control: the cut really loses archive bytes.
                    self.assertLess(len(partial(packed[:cut])), end)
                    d = dump(write("cut.%s" % name, packed[:cut]))
                    self.assert_failed("%s cut at %d" % (name, cut), d)


class Damaged(InteropCase):

    def test_corrupted_checksum_is_passed_over(self):
        data = ARCHIVES["gnu"]
        offsets, _ = member_layout(data)
        expected = expected_entries(write("gnu.tar", data))
        for index in (3, 5):  # "c" and "e": the members after them stay readable
            with self.subTest(member=index):
                damaged = bytearray(data)
                damaged[offsets[index] + 1] ^= 0x20  # the name changes, the checksum does not
                d = dump(write("bad-checksum.tar", bytes(damaged)))
                self.assert_failed("checksum of member %d" % index, d, fatal=False)
                self.assertTrue(d.retries, d.describe())
                got = [to_bytes(e["path"]) for e in d.entries]
                want = [e["path"] for i, e in enumerate(expected) if i != index]
                self.assertEqual([p.rstrip(b"/") for p in got], want)

    def test_corrupted_first_header(self):
        for label in ("gnu", "pax"):
            with self.subTest(archive=label):
                damaged = bytearray(ARCHIVES[label])
                damaged[150] ^= 0x01  # inside the checksum field itself
                d = dump(write("bad-first.tar", bytes(damaged)))
                self.assert_failed("first checksum of " + label, d)
                self.assertEqual(d.entries, [])

    def test_negative_size(self):
        data = ARCHIVES["gnu"]
        for label, field in (("base-256", b"\xff" * 12), ("octal", b"-0000000001\0"),
                             ("large octal", b"-7777777777\0")):
            with self.subTest(size=label):
                d = dump(write("negative.tar", with_header(data, 0, size=(124, field))))
                self.assert_failed("negative size (%s)" % label, d)
                self.assertFalse([e for e in d.entries if (e["size"] or 0) < 0],
                                 "a negative size was reported: " + d.describe())

    def test_oversized_special_headers(self):
        data = ARCHIVES["gnu"]
        offsets, _ = member_layout(data)
        long_name_header = offsets[1]  # the L header of the long name
        for size in (1048577, 1 << 40):
            with self.subTest(size=size):
                field = b"%011o\0" % size if size < 8 ** 11 else \
                    b"\x80" + size.to_bytes(11, "big")
                damaged = with_header(data, long_name_header, size=(124, field))
                d = dump(write("huge-longname.tar", damaged))
                self.assert_failed("long name of %d bytes" % size, d)
        pax = ARCHIVES["pax"]
        offsets, _ = member_layout(pax)
        d = dump(write("huge-pax.tar",
                       with_header(pax, offsets[1], size=(124, b"%011o\0" % 1048577))))
        self.assert_failed("pax header of 1048577 bytes", d)

    def test_endless_chain_of_long_names(self):
        block = bytearray(BLOCK)
        block[0:13] = b"././@LongLink"
        block[100:108] = b"0000644\0"
        block[124:136] = b"%011o\0" % 4
        block[156:157] = b"L"
        block[257:265] = b"ustar  \0"
        header = set_checksum(block)
        body = b"name" + bytes(BLOCK - 4)
        d = dump(write("chain.tar", (header + body) * 40 + ARCHIVES["gnu"]))
        self.assert_failed("40 long-name headers in a row", d, fatal=False)

    def test_garbage_in_front(self):
        rng = random.Random(1)
        garbage = bytes(rng.randrange(1, 256) for _ in range(1000))
        for label, prefix in (("1000 random bytes", garbage), ("one random block", garbage[:512]),
                              ("a broken gzip header", b"\x1f\x8b\x08\x00" + garbage)):
            with self.subTest(prefix=label):
                d = dump(write("garbage.tar", prefix + ARCHIVES["gnu"]))
                self.assert_failed(label, d)
                self.assertEqual(d.entries, [])

    def test_garbage_block_between_members(self):
        data = ARCHIVES["gnu"]
        offsets, _ = member_layout(data)
        rng = random.Random(2)
        garbage = bytes(rng.randrange(1, 256) for _ in range(BLOCK))
        damaged = data[:offsets[3]] + garbage + data[offsets[3]:]
        d = dump(write("garbage-inside.tar", damaged))
        self.assert_failed("a random block between members", d, fatal=False)
        self.assertEqual(len(d.entries), 6, d.describe())


class BadNumbers(InteropCase):
    """Numeric fields that hold something other than a number: GNU tar and
    Python's tarfile take no entry from the header, nor may the tool (which
    refuses it), rather than read the field as 0 or as the digits before
    the stray byte."""

    CASES = (("size", 124, b"9999999999\0 ", 'invalid size field "9999999999? "'),
             ("size", 124, b"0000000012x4", 'invalid size field "0000000012x4"'),
             ("mode", 100, b"0000644x", 'invalid mode field "0000644x"'),
             ("mtime", 136, b"12345678901\0", 'invalid mtime field "12345678901"'),
             ("gid", 116, b"abc\0\0\0\0\0", 'invalid gid field "abc"'))

    def test_peers_and_the_tool_refuse_the_header(self):
        require_programs("tar")
        data = ARCHIVES["gnu"]
        offsets, _ = member_layout(data)
        for name, start, field, message in self.CASES:
            for index in (0, 3):  # the first header and a later one ("c")
                with self.subTest(field=name, value=field, member=index):
                    damaged = with_header(data, offsets[index], field=(start, field))
                    path = write("bad-number.tar", damaged)
                    gnu = run_peer(["tar", "-tvf", path])
                    self.assertEqual(gnu.returncode, 2, gnu.stderr)
                    self.assertIn(b"where numeric", gnu.stderr)
                    self.assertEqual(tarfile_members_before_error(path), index)
                    d = dump(path)
                    self.assert_failed(name, d)
                    self.assertEqual(d.end.get("error"), "Damaged tar archive: " + message)
                    self.assertEqual(len(d.entries), index, d.describe())


def tarfile_members_before_error(path):
    """How many members tarfile accepts: it stops at a bad header, with an
    error for the first one and in silence for a later one."""
    try:
        with tarfile.open(path) as tf:
            return len(tf.getmembers())
    except tarfile.ReadError:
        return 0


def run_peer(cmd):
    """A peer run whose failure is the result under test."""
    return subprocess.run(cmd, capture_output=True, timeout=60)


if __name__ == "__main__":
    main()
