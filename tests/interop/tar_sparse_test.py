"""Sparse files in every generation of GNU tar's sparse maps (old GNU
headers with extension blocks, pax 0.0, 0.1 and 1.0), and members over
8 GiB (made sparse, so they cost nothing on disk)."""

import hashlib
import os
import threading
import unittest

from interop_common import (InteropCase, TempDir, dump, expected_entries, main,
                            require_programs, run)

CHUNK = 4096  # data chunks are whole file-system blocks, so hole detection agrees

# name: (logical size, [(offset, length) of data])
SPARSE_FILES = {
    # ends in a hole whose size is not a multiple of 512
    "holes": (1048576 + 3000, [(0, CHUNK), (65536, 2 * CHUNK), (524288, CHUNK)]),
    # starts with a hole and ends with data
    "tailed": (307200, [(102400, CHUNK), (286720, 307200 - 286720)]),
    # more fragments than the header and one extension block of the old
    # GNU form hold (4 + 21)
    "frag": (30 * 16384, [(i * 16384, CHUNK) for i in range(30)]),
    # no data at all
    "void": (1048576, []),
}

BIG_SIZE = (8 << 30) + 2 * CHUNK  # above the 8 GiB - 1 of a 12-digit octal field
BIG_DATA = [(0, CHUNK), (BIG_SIZE - CHUNK, CHUNK)]

SPARSE_ARCHIVES = {  # label: GNU tar options
    "oldgnu": ["--format=oldgnu", "--sparse"],
    "gnu": ["--format=gnu", "--sparse"],
    "pax-0.0": ["--format=posix", "--sparse", "--sparse-version=0.0"],
    "pax-0.1": ["--format=posix", "--sparse", "--sparse-version=0.1"],
    "pax-1.0": ["--format=posix", "--sparse", "--sparse-version=1.0"],
}


def chunk_bytes(offset, length):
    """Recognisable data for a chunk: never zero, varies with the offset."""
    seed = (offset // CHUNK) % 250
    return bytes((seed + i % 7 + 1) for i in range(length))


def make_sparse(path, size, data):
    with open(path, "wb") as f:
        for offset, length in data:
            f.seek(offset)
            f.write(chunk_bytes(offset, length))
        f.truncate(size)
        os.fsync(f.fileno())


def logical_content(size, data):
    content = bytearray(size)
    for offset, length in data:
        content[offset:offset + length] = chunk_bytes(offset, length)
    return bytes(content)


def data_extents(path):
    """The data extents the file system reports, as GNU tar sees them."""
    extents, offset = [], 0
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        while offset < size:
            try:
                start = os.lseek(f.fileno(), offset, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(f.fileno(), start, os.SEEK_HOLE)
            extents.append((start, end - start))
            offset = end
    return extents


def setUpModule():
    require_programs("tar", "gzip", "xz")
    global WORK, ARCHIVES, BIG_ARCHIVES, CONTENTS
    WORK = TempDir("kofrel-sparse-")
    unittest.addModuleCleanup(WORK.cleanup)
    src = WORK.join("src")
    os.mkdir(src)
    CONTENTS = {}
    for name, (size, data) in SPARSE_FILES.items():
        path = os.path.join(src, name)
        make_sparse(path, size, data)
        if data_extents(path) != [tuple(x) for x in data]:
            raise RuntimeError("the file system under %s does not keep holes (%s): set TMPDIR "
                               "to ext4, xfs, btrfs or tmpfs" % (src, data_extents(path)))
        CONTENTS[name.encode()] = logical_content(size, data)
    make_sparse(os.path.join(src, "big"), BIG_SIZE, BIG_DATA)
    with open(os.path.join(src, "after"), "wb") as f:
        f.write(b"the member after the big one\n")
    ARCHIVES, BIG_ARCHIVES = {}, {}
    for label, options in SPARSE_ARCHIVES.items():
        ARCHIVES[label] = WORK.join(label + ".tar")
        run(["tar"] + options + ["-C", src, "-cf", ARCHIVES[label]] + list(SPARSE_FILES))
        BIG_ARCHIVES[label] = WORK.join(label + "-big.tar")
        run(["tar"] + options + ["-C", src, "-cf", BIG_ARCHIVES[label], "big", "after"])



class SparseMaps(InteropCase):

    def expected(self, label, mode):
        expected = expected_entries(ARCHIVES[label], mode)
        names = [e["path"] for e in expected]
        self.assertEqual(names, [n.encode() for n in SPARSE_FILES], "tarfile's view of " + label)
        return expected

    def test_data_with_holes_filled(self):
        for label, archive in ARCHIVES.items():
            with self.subTest(archive=label):
                self.assert_clean_dump(label, dump(archive), self.expected(label, "read_data"))

    def test_blocks_at_their_offsets(self):
        for label, archive in ARCHIVES.items():
            with self.subTest(archive=label):
                expected = self.expected(label, "by_block")
                for e, (name, (size, data)) in zip(expected, SPARSE_FILES.items()):
                    # The control's map must be the one the files were made with.
                    self.assertEqual(e["extents"], [list(x) for x in data], name)
                    self.assertEqual(e["eof_offset"], size, name)
                self.assert_clean_dump(label + " by block", dump(archive, "--by-block"),
                                       expected)

    def test_small_client_blocks(self):
        for label in ("oldgnu", "pax-1.0"):
            with self.subTest(archive=label):
                self.assert_clean_dump(label + " in 100-byte blocks",
                                       dump(ARCHIVES[label], "--blocks", "100", "--by-block"),
                                       self.expected(label, "by_block"))

    def test_compressed_sparse(self):
        for label in ("gnu", "pax-1.0"):
            with self.subTest(archive=label):
                with open(ARCHIVES[label], "rb") as f:
                    data = run(["xz", "-c"], stdin=f)
                path = ARCHIVES[label] + ".xz"
                with open(path, "wb") as f:
                    f.write(data)
                self.assert_clean_dump(label + ".xz", dump(path), self.expected(label, "read_data"),
                                       compression="xz")


def zeros_then_data_digest(results):
    """SHA-256 of the big file's full content, streamed: 8 GiB of mostly zeros."""
    digest = hashlib.sha256()
    zeros = bytes(1 << 20)
    position = 0
    for offset, length in BIG_DATA:
        while position < offset:
            n = min(len(zeros), offset - position)
            digest.update(zeros[:n])
            position += n
        digest.update(chunk_bytes(offset, length))
        position += length
    results["sha256"] = digest.hexdigest()


class OverEightGiB(InteropCase):

    def big_expectation(self, label, mode):
        """The control's metadata; the big member's data fields come from the
        layout it was made with (tarfile would extract 8 GiB)."""
        expected = expected_entries(BIG_ARCHIVES[label], mode, contents={b"big": b""})
        big = expected[0]
        self.assertEqual((big["path"], big["size"]), (b"big", BIG_SIZE), "tarfile's view")
        if mode == "by_block":
            digest = hashlib.sha256()
            for offset, length in BIG_DATA:
                digest.update(chunk_bytes(offset, length))
            big.update({"sha256": digest.hexdigest(), "data_bytes": 2 * CHUNK,
                        "extents": [list(x) for x in BIG_DATA], "eof_offset": BIG_SIZE})
        return expected

    def test_blocks_of_every_sparse_generation(self):
        for label in BIG_ARCHIVES:
            with self.subTest(archive=label):
                self.assert_clean_dump(label + " big by block",
                                       dump(BIG_ARCHIVES[label], "--by-block"),
                                       self.big_expectation(label, "by_block"))

    def test_listing(self):
        for label in BIG_ARCHIVES:
            with self.subTest(archive=label):
                expected = self.big_expectation(label, "read_data")
                self.assert_clean_dump(label + " big listed", dump(BIG_ARCHIVES[label], "--list"),
                                       expected, ignore=("sha256", "data_bytes"))

    def test_full_read_of_eight_gib(self):
        # The one full read: 8 GiB of zeros through kofrel_read_data, hashed
        # on both sides at once.
        results = {}
        hasher = threading.Thread(target=zeros_then_data_digest, args=(results,))
        hasher.start()
        d = dump(BIG_ARCHIVES["pax-1.0"], "--buffer", "1048576")
        hasher.join()
        expected = self.big_expectation("pax-1.0", "read_data")
        expected[0].update({"sha256": results["sha256"], "data_bytes": BIG_SIZE})
        self.assert_clean_dump("pax-1.0 big read", d, expected)


if __name__ == "__main__":
    main()
