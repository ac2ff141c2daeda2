"""CD and DVD images made by xorriso and genisoimage (Rock Ridge, Joliet,
plain ISO 9660 at levels 1 to 3, deep directories relocated into rr_moved,
an El Torito boot catalogue, zisofs, a file over 4 GiB in several
extents), listed by `strunk -tf` and extracted by `strunk -xf`, from the
file and from a pipe, and compared with what `xorriso -find`, `isoinfo -f`
and `xorriso -osirrox on -extract` say of them: names, types, bytes,
permissions and modification times where Rock Ridge records them, symbolic
links and hard links.  Then damaged copies: every cut at a sector boundary,
a directory that contains its parent, a loop of continuation areas, a
relocation cycle and a zisofs block that inflates past its size."""

import hashlib
import os
import random
import struct
import subprocess
import tempfile
import time
import unittest

import interop_common as common

STRUNK = None
WORK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
SECTOR = 2048
STAMP = time.mktime((2021, 6, 15, 12, 34, 56, 0, 0, -1))


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + 1) % 251 for i in range(size))


def make_tree(root, deep=True):
    """Files of every size class, modes, a hard link and symbolic links,
    a non-ASCII and a long name; with `deep`, directories nested past the
    eight levels plain ISO 9660 allows."""
    files = {
        "a.txt": (b"hello\n", 0o640),
        "empty": (b"", 0o644),
        "text.txt": (b"".join(b"line %d\n" % i for i in range(20000)), 0o600),
        "dir/random.bin": (pattern(70001, 3), 0o755),
        "dir/sub/caf\u00e9 \u00fc.txt": ("non-ASCII name\n".encode(), 0o644),
        "n" * 100: (b"long name\n", 0o644),
        # A Rock Ridge name this long goes on in a continuation area.
        "c" * 200: (b"continued name\n", 0o644),
    }
    if deep:
        files["/".join("deep%d" % i for i in range(10)) + "/bottom.txt"] = (b"bottom\n", 0o644)
    os.makedirs(os.path.join(root, "dir/sub"))
    os.makedirs(os.path.join(root, "dir/empty-dir"))
    for name, (data, mode) in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
    os.link(os.path.join(root, "text.txt"), os.path.join(root, "dir/hard.txt"))
    os.symlink("a.txt", os.path.join(root, "link"))
    os.symlink("../../a.txt", os.path.join(root, "dir/sub/up-link"))
    os.chmod(os.path.join(root, "dir"), 0o750)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (STAMP, STAMP), follow_symlinks=False)


def make_zisofs_tree(root):
    os.makedirs(root)
    contents = {
        "zero-length": b"",
        "one-block": pattern(32768, 5),
        "two-blocks": b"".join(b"%08d\n" % i for i in range(65536 // 9 + 1))[:65536],
        "zeros": bytes(300000),
        "text": b"".join(b"text line %d\n" % i for i in range(30000)),
    }
    for name, data in contents.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(root, name), (STAMP, STAMP))


def strunk(*args, input_bytes=None, cwd=None, timeout=120):
    return subprocess.run([STRUNK, *args], input=input_bytes, capture_output=True, env=ENV,
                          cwd=cwd, timeout=timeout)


def run(cmd):
    return common.run(cmd, env=ENV, timeout=120)


def xorriso_find(image):
    """The paths xorriso lists, as strunk names them."""
    out = run(["xorriso", "-indev", image, "-find", "/"]).decode("utf-8")
    paths = set()
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("'"):
            continue
        path = line[1:-1]
        paths.add("." if path == "/" else path.lstrip("/"))
    return paths


def isoinfo_find(image, joliet):
    """The paths isoinfo lists, with the version and a final dot dropped
    from plain names as the reader drops them."""
    # isoinfo knows no UTF-8: Joliet names come out in Latin-1, which
    # holds every name of the test trees.
    out = run(["isoinfo", "-f", "-i", image] +
              (["-J", "-j", "iso8859-1"] if joliet else [])).decode("latin-1")
    paths = {"."}
    for line in out.splitlines():
        parts = []
        for name in line.strip("/").split("/"):
            if not joliet:
                if len(name) > 2 and name.endswith(";1"):
                    name = name[:-2]
                if len(name) > 1 and name.endswith("."):
                    name = name[:-1]
            parts.append(name)
        paths.add("/".join(parts))
    return paths


def tree_of(root):
    """Every path under root: type, bytes or link target, permissions,
    mtime, inode."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if os.path.islink(full):
                kind, body = "symlink", os.readlink(full)
            elif os.path.isdir(full):
                kind, body = "dir", None
            else:
                kind = "file"
                with open(full, "rb") as f:
                    body = hashlib.sha256(f.read()).hexdigest()
            result[os.path.relpath(full, root)] = {
                "kind": kind, "body": body, "perm": st.st_mode & 0o7777,
                "mtime": int(st.st_mtime), "ino": st.st_ino}
    return result


class IsoRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("xorriso", "genisoimage", "isoinfo")
        cls.src = os.path.join(WORK, "src")
        make_tree(cls.src)
        cls.shallow = os.path.join(WORK, "shallow")
        make_tree(cls.shallow, deep=False)
        boot = os.path.join(WORK, "boot-src")
        make_tree(boot, deep=False)
        os.makedirs(os.path.join(boot, "boot"))
        with open(os.path.join(boot, "boot/boot.img"), "wb") as f:
            f.write(pattern(4 * SECTOR, 9))
        cls.zsrc = os.path.join(WORK, "zsrc")
        make_zisofs_tree(cls.zsrc)

        def image(name, cmd):
            path = os.path.join(WORK, name.replace(" ", "_") + ".iso")
            run([part.replace("OUT", path) for part in cmd])
            return path

        mkisofs = ["xorriso", "-as", "mkisofs", "-quiet", "-o", "OUT"]
        genisoimage = ["genisoimage", "-quiet", "-o", "OUT"]
        # label: (image, Rock Ridge, listing oracle: "xorriso" or "isoinfo" or "isoinfo -J")
        cls.images = {
            "xorriso -R": (image("x-R", mkisofs + ["-R", cls.src]), True, "xorriso"),
            "xorriso -R -J": (image("x-RJ", mkisofs + ["-R", "-J", cls.src]), True, "xorriso"),
            "xorriso -r": (image("x-r", mkisofs + ["-r", cls.src]), True, "xorriso"),
            "xorriso -J -joliet-long": (image("x-J", mkisofs + ["-J", "-joliet-long", cls.src]),
                                        True, "xorriso"),
            "xorriso Joliet only": (image("x-joliet", [
                "xorriso", "-rockridge", "off", "-joliet", "on", "-compliance",
                "joliet_long_names", "-outdev", "OUT", "-map", cls.shallow, "/", "-commit"]),
                False, "isoinfo -J"),
            "xorriso El Torito": (image("x-boot", mkisofs + [
                "-R", "-J", "-b", "boot/boot.img", "-no-emul-boot", "-boot-load-size", "4",
                "-c", "boot/boot.cat", boot]), True, "xorriso"),
            "xorriso zisofs": (image("x-zisofs", [
                "xorriso", "-outdev", "OUT", "-map", cls.zsrc, "/", "-set_filter_r", "--zisofs",
                "/", "--", "-commit"]), True, "xorriso"),
            "genisoimage -R": (image("g-R", genisoimage + ["-R", cls.src]), True, "xorriso"),
            "genisoimage -J": (image("g-J", genisoimage + ["-J", cls.shallow]), False,
                               "isoinfo -J"),
            "genisoimage -iso-level 1": (image("g-1", genisoimage + ["-iso-level", "1",
                                                                     cls.shallow]),
                                         False, "isoinfo"),
            "genisoimage -iso-level 2": (image("g-2", genisoimage + ["-iso-level", "2",
                                                                     cls.shallow]),
                                         False, "isoinfo"),
            "genisoimage -iso-level 3": (image("g-3", genisoimage + ["-iso-level", "3",
                                                                     cls.shallow]),
                                         False, "isoinfo"),
        }

    def oracle_paths(self, path, oracle):
        if oracle == "xorriso":
            return xorriso_find(path)
        return isoinfo_find(path, joliet=oracle == "isoinfo -J")

    def test_listing_matches_xorriso_and_isoinfo(self):
        for label, (path, _, oracle) in self.images.items():
            with self.subTest(image=label):
                result = strunk("-tf", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                listed = result.stdout.decode("utf-8").splitlines()
                self.assertEqual(len(listed), len(set(listed)))
                self.assertEqual(set(listed), self.oracle_paths(path, oracle))

    def xorriso_extract(self, path):
        target = tempfile.mkdtemp(dir=WORK)
        run(["xorriso", "-osirrox", "on", "-indev", path, "-extract", "/", target])
        return tree_of(target)

    def test_extraction_matches_xorriso_from_file_and_pipe(self):
        for label, (path, rock_ridge, _) in self.images.items():
            expected = self.xorriso_extract(path)
            with open(path, "rb") as f:
                image_bytes = f.read()
            for source in ("file", "pipe"):
                with self.subTest(image=label, source=source):
                    target = tempfile.mkdtemp(dir=WORK)
                    if source == "file":
                        result = strunk("-xf", path, "-C", target)
                    else:
                        result = strunk("-xf", "-", "-C", target, input_bytes=image_bytes)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    got = tree_of(target)
                    self.assertEqual(sorted(got), sorted(expected))
                    for name, want in expected.items():
                        have = got[name]
                        self.assertEqual((have["kind"], have["body"]),
                                         (want["kind"], want["body"]), name)
                        if rock_ridge and want["kind"] != "symlink":
                            self.assertEqual(oct(have["perm"]), oct(want["perm"]), name)
                        if rock_ridge and want["kind"] == "file":
                            self.assertEqual(have["mtime"], want["mtime"], name)
                    if "dir/hard.txt" in got and rock_ridge:
                        self.assertEqual(got["dir/hard.txt"]["ino"], got["text.txt"]["ino"])

    def test_chosen_members_come_out_alike_from_file_and_pipe(self):
        """From a file, skipped members are never read and the data of the
        chosen ones is reached when it is wanted; from a pipe the stream is
        read through.  Random choices (fixed seed) give the same trees."""
        chooser = random.Random(20261231)
        for label in ("xorriso -R -J", "xorriso zisofs", "genisoimage -R"):
            path = self.images[label][0]
            files = sorted(name for name, entry in self.xorriso_extract(path).items()
                           if entry["kind"] == "file")
            with open(path, "rb") as f:
                image_bytes = f.read()
            for round_number in range(4):
                chosen = chooser.sample(files, max(1, len(files) // 3))
                with self.subTest(image=label, round=round_number):
                    trees = []
                    for source in ("file", "pipe"):
                        target = tempfile.mkdtemp(dir=WORK)
                        if source == "file":
                            result = strunk("-xf", path, "-C", target, *chosen)
                        else:
                            result = strunk("-xf", "-", "-C", target, *chosen,
                                            input_bytes=image_bytes)
                        # A hard link whose target was not chosen fails alike both ways.
                        trees.append((result.returncode, result.stderr,
                                      {name: (entry["kind"], entry["body"])
                                       for name, entry in tree_of(target).items()}))
                    self.assertEqual(trees[0], trees[1])
                    if trees[0][0] == 0:
                        self.assertTrue(set(chosen) <= set(trees[0][2]), chosen)

    def test_rock_ridge_keeps_the_source_tree(self):
        """Beyond xorriso's view: the tree itself, with its permissions,
        times and the relocated deep directories back in place."""
        source = tree_of(self.src)
        for label in ("xorriso -R", "genisoimage -R"):
            with self.subTest(image=label):
                target = tempfile.mkdtemp(dir=WORK)
                result = strunk("-xf", self.images[label][0], "-C", target)
                self.assertEqual(result.returncode, 0, result.stderr)
                got = tree_of(target)
                got.pop("rr_moved", None)
                self.assertEqual(sorted(got), sorted(source))
                for name, want in source.items():
                    for field in ("kind", "body", "mtime"):
                        self.assertEqual(got[name][field], want[field], (name, field))
                    if want["kind"] != "symlink":
                        self.assertEqual(oct(got[name]["perm"]), oct(want["perm"]), name)

    def test_verbose_listing_names_the_format(self):
        for label, name in (("xorriso -R", b"ISO9660 with Rockridge extensions"),
                            ("genisoimage -iso-level 2", b"ISO9660,")):
            result = strunk("-tvvvf", self.images[label][0])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(b"Archive Format: " + name, result.stdout)

    def test_file_over_4_gib_in_several_extents(self):
        """xorriso writes it in extents of under 4 GiB each; the image goes
        through a pipe, so that it never lands on disk."""
        src = os.path.join(WORK, "big-src")
        os.makedirs(src)
        big = os.path.join(src, "big")
        size = 4 * 1024 ** 3 + 5004
        with open(big, "wb") as f:
            f.write(b"head")
            f.seek(size - 4)
            f.write(b"tail")
        expected = hashlib.sha256(b"head")
        zeros = bytes(1 << 20)
        left = size - 8
        while left > 0:
            expected.update(zeros[:min(left, len(zeros))])
            left -= min(left, len(zeros))
        expected.update(b"tail")
        maker = subprocess.Popen(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-iso-level", "3",
                                  "-o", "-", src], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=ENV)
        reader = subprocess.Popen([STRUNK, "-xvOf", "-"], stdin=maker.stdout,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        maker.stdout.close()
        digest, count = hashlib.sha256(), 0
        while True:
            piece = reader.stdout.read(1 << 20)
            if not piece:
                break
            digest.update(piece)
            count += len(piece)
        names = reader.stderr.read()
        self.assertEqual(reader.wait(timeout=120), 0, names)
        self.assertEqual(maker.wait(timeout=120), 0)
        self.assertEqual(count, size)
        self.assertEqual(digest.hexdigest(), expected.hexdigest())
        self.assertIn(b"x big", names)

    # ---- Damaged images ------------------------------------------------------

    def write(self, name, data):
        path = os.path.join(WORK, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_fails_cleanly(self, path, message=None):
        for source in ("file", "pipe"):
            target = tempfile.mkdtemp(dir=WORK)
            if source == "file":
                result = strunk("-xf", path, "-C", target, timeout=30)
            else:
                with open(path, "rb") as f:
                    result = strunk("-xf", "-", "-C", target, input_bytes=f.read(), timeout=30)
            self.assertNotEqual(result.returncode, 0, (source, result.stderr))
            self.assertLess(result.returncode, 128, result.stderr)
            self.assertNotIn(b"Sanitizer", result.stderr)
            self.assertNotIn(b"runtime error", result.stderr)
            if message is not None:
                self.assertIn(message, result.stderr, source)

    def test_every_cut_at_a_sector_boundary_fails_cleanly(self):
        small = os.path.join(WORK, "small-src")
        os.makedirs(os.path.join(small, "d"))
        with open(os.path.join(small, "d/f"), "wb") as f:
            f.write(pattern(5000, 1))
        os.symlink("d/f", os.path.join(small, "l"))
        path = os.path.join(WORK, "small.iso")
        run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", path, small])
        with open(path, "rb") as f:
            data = f.read()
        # xorriso pads its images: the cuts that matter lie before the
        # last byte of file data.
        end = data.rfind(pattern(5000, 1)) + 5000
        # Before the descriptor set ends the input is zeros, as good an empty
        # tar archive as anything: cuts start where the image is recognised.
        for cut in range(20 * SECTOR, end, SECTOR):
            with self.subTest(cut=cut):
                result = strunk("-xf", "-", "-C", tempfile.mkdtemp(dir=WORK),
                                input_bytes=data[:cut], timeout=30)
                self.assertNotEqual(result.returncode, 0)
                self.assertLess(result.returncode, 128, result.stderr)
                self.assertNotIn(b"Sanitizer", result.stderr)
                self.assertNotEqual(result.stderr, b"")

    def records(self, data, extent_lba, size=SECTOR):
        """(offset, location, flags, identifier, system use) of the records
        of the directory at extent_lba."""
        found = []
        for base in range(extent_lba * SECTOR, extent_lba * SECTOR + size, SECTOR):
            at = base
            while at < base + SECTOR and data[at] != 0:
                length = data[at]
                id_length = data[at + 32]
                ident = bytes(data[at + 33:at + 33 + id_length])
                use_at = at + 33 + id_length + (1 - id_length % 2)
                found.append((at, struct.unpack_from("<I", data, at + 2)[0], data[at + 25],
                              ident, use_at, at + length))
                at += length
        return found

    def root_lba(self, data):
        return struct.unpack_from("<I", data, 16 * SECTOR + 156 + 2)[0]

    def child(self, data, dir_lba, prefix):
        for rec in self.records(data, dir_lba):
            if rec[3].startswith(prefix):
                return rec
        raise AssertionError("no record %r in directory %d" % (prefix, dir_lba))

    def set_location(self, data, rec, lba):
        struct.pack_into("<I", data, rec[0] + 2, lba)
        struct.pack_into(">I", data, rec[0] + 6, lba)

    def test_directory_that_contains_its_parent(self):
        data = bytearray(open(self.images["xorriso -R"][0], "rb").read())
        root = self.root_lba(data)
        sub = self.child(data, self.child(data, root, b"DIR")[1], b"SUB")
        self.set_location(data, sub, root)  # dir/sub is now the root again
        self.assert_fails_cleanly(self.write("loop-dir.iso", bytes(data)),
                                  b"a directory read already")

    def test_continuation_areas_that_loop(self):
        data = bytearray(open(self.images["xorriso -R"][0], "rb").read())
        root = self.root_lba(data)
        rec = self.child(data, root, b"C" * 8)  # its long name goes on in a CE area
        at = data.find(b"CE\x1c\x01", rec[4], rec[5])
        self.assertGreater(at, 0)
        location, offset = struct.unpack_from("<I", data, at + 4)[0], \
            struct.unpack_from("<I", data, at + 12)[0]
        # A CE entry at the start of the area, pointing at the area itself.
        area = location * SECTOR + offset
        data[area:area + 28] = bytes(data[at:at + 28])
        self.assert_fails_cleanly(self.write("loop-ce.iso", bytes(data)),
                                  b"a loop of \"CE\" entries")

    def test_relocation_cycle(self):
        data = bytearray(open(self.images["genisoimage -R"][0], "rb").read())
        root = self.root_lba(data)
        deep0 = self.child(data, root, b"DEEP0")
        # deep0 claims to be a relocated directory, and the CL placeholder
        # of deep7 below it points back at it.
        rr = data.find(b"RR\x05\x01", deep0[4], deep0[5])
        self.assertGreater(rr, 0)
        data[rr:rr + 2] = b"RE"
        lba = deep0[1]
        for level in range(1, 7):
            lba = self.child(data, lba, b"DEEP%d" % level)[1]
        placeholder = self.child(data, lba, b"DEEP7")
        cl = data.find(b"CL\x0c\x01", placeholder[4], placeholder[5])
        self.assertGreater(cl, 0)
        struct.pack_into("<I", data, cl + 4, deep0[1])
        struct.pack_into(">I", data, cl + 8, deep0[1])
        self.assert_fails_cleanly(self.write("loop-rr.iso", bytes(data)), b"makes a cycle")

    def test_zisofs_block_that_overflows(self):
        data = bytearray(open(self.images["xorriso zisofs"][0], "rb").read())
        rec = self.child(data, self.root_lba(data), b"TEXT")
        zf = data.find(b"ZF\x10\x01pz", rec[4], rec[5])
        self.assertGreater(zf, 0)
        size = struct.unpack_from("<I", data, zf + 8)[0]
        smaller = size - 20000  # the last block inflates past what is left
        struct.pack_into("<I", data, zf + 8, smaller)
        struct.pack_into(">I", data, zf + 12, smaller)
        struct.pack_into("<I", data, rec[1] * SECTOR + 8, smaller)
        self.assert_fails_cleanly(self.write("zisofs-overflow.iso", bytes(data)),
                                  b"inflates past")


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    with common.work_directory("kofrel-iso-") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
