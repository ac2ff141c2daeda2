"""compress (.Z), uuencoded and RPM input through strunk and mirrel.

Run as `python3 compress_uu_rpm_test.py PATH_TO_KOFREL_DUMP`; strunk and
mirrel are taken from the build directory above the tool's.  The peers are
the controls: ncompress and gzip for .Z streams both ways, GNU tar for what
archives hold, sharutils' uuencode for encoded text, and rpmbuild, rpm -qlp
and rpm2cpio with GNU cpio for packages.
"""

import hashlib
import os
import random
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = MIRREL = None
WORK = None
MTIME = 1234567890


def env():
    e = common.tool_env()
    e.update(TZ="UTC", LC_ALL="C.UTF-8")
    e.pop("TAPE", None)
    return e


class Run:
    def __init__(self, cmd, result):
        self.cmd, self.rc = cmd, result.returncode
        self.out, self.err = result.stdout, result.stderr.decode(errors="replace")

    def describe(self):
        return "%s -> %d\nstderr: %r" % (" ".join(self.cmd), self.rc, self.err[-3000:])


def ours(program, *args, cwd=None, input_bytes=None, stdin_path=None):
    cmd = [program, *args]
    stdin = open(stdin_path, "rb") if stdin_path else None
    try:
        result = subprocess.run(cmd, cwd=cwd or WORK, input=input_bytes, stdin=stdin,
                                capture_output=True, timeout=300, env=env())
    finally:
        if stdin:
            stdin.close()
    run = Run(cmd, result)
    if run.rc < 0 or run.rc == common.SANITIZER_EXIT or "Sanitizer" in run.err \
            or "runtime error:" in run.err or "INTERNAL ERROR" in run.err:
        raise AssertionError("crashed: " + run.describe())
    return run


def strunk(*args, **kwargs):
    return ours(STRUNK, *args, **kwargs)


def mirrel(*args, **kwargs):
    return ours(MIRREL, *args, **kwargs)


def peer(*cmd, cwd=None, input_bytes=None):
    return common.run(list(cmd), cwd=cwd or WORK, input=input_bytes)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def snapshot(root, directory_times=True):
    """Per path: kind, permissions, mtime, contents or link target."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            record = [stat.S_IFMT(st.st_mode)]
            if stat.S_ISLNK(st.st_mode):
                record.append(os.readlink(path))
            else:
                record += [oct(stat.S_IMODE(st.st_mode)),
                           st.st_mtime_ns if directory_times or not stat.S_ISDIR(st.st_mode)
                           else None]
            if stat.S_ISREG(st.st_mode):
                record.append(hashlib.sha256(read_bytes(path)).hexdigest())
            tree[os.path.relpath(path, root)] = record
    return tree


def make_tree(root, big):
    """Text, noise, an empty file, a link and a subdirectory; with `big`,
    enough text and noise that a 16-bit dictionary fills several times."""
    rng = random.Random(5)
    words = [b"archive ", b"entry ", b"header ", b"block ", b"\n", b"data "]
    text = b"".join(rng.choice(words) for _ in range(400000 if big else 3000))
    noise = bytes(rng.getrandbits(8) for _ in range(300000 if big else 2000))
    write_bytes(os.path.join(root, "text"), text)
    write_bytes(os.path.join(root, "noise"), noise)
    write_bytes(os.path.join(root, "mixed"), text[:len(text) // 2] + noise + text)
    write_bytes(os.path.join(root, "sub", "empty"), b"")
    os.symlink("text", os.path.join(root, "link"))
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))


def gnu_listing(archive_bytes):
    return peer("tar", "-tf", "-", input_bytes=archive_bytes).decode().splitlines()


class Trees(unittest.TestCase):
    """Shared trees, archives of them and how GNU tar extracts them."""

    @classmethod
    def setUpClass(cls):
        cls.small = os.path.join(WORK, "small")
        cls.big = os.path.join(WORK, "big")
        for root, big in ((cls.small, False), (cls.big, True)):
            if not os.path.isdir(root):
                os.makedirs(root)
                make_tree(root, big)

    def tar_of(self, root):
        return peer("tar", "--format=pax", "-cf", "-", "-C", root, ".")

    def expect_refused(self, cases, file_name, *options):
        """Each case's data, in a file of that name, makes strunk fail with
        a message that holds the case's text; `options` come after -f FILE
        (default: list)."""
        for name, (data, message) in cases.items():
            with self.subTest(name):
                path = os.path.join(WORK, file_name)
                write_bytes(path, data)
                mode, *rest = options or ("-tf",)
                run = strunk(mode, path, *rest)
                self.assertNotEqual(run.rc, 0, run.describe())
                self.assertIn(message, run.err)

    def expect_strunk_reads(self, path, plain_tar, root):
        """strunk lists what GNU tar lists in the plain archive and
        extracts the tree that was archived."""
        listing = strunk("-tf", path)
        self.assertEqual(listing.rc, 0, listing.describe())
        self.assertEqual(listing.out.decode().splitlines(), gnu_listing(plain_tar))
        out = fresh_dir("extracted")
        run = strunk("-xf", path, "-C", out)
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(snapshot(out), snapshot(root))


class CompressTest(Trees):
    def test_ncompress_output_at_every_width(self):
        # ncompress cannot read back its own -b 9 output (nor can gzip):
        # 10 to 16 are the widths that give a stream to compare with.
        for root in (self.small, self.big):
            plain = self.tar_of(root)
            for bits in range(10, 17):
                with self.subTest(root=os.path.basename(root), bits=bits):
                    path = os.path.join(WORK, "ncompress.tar.Z")
                    write_bytes(path, peer("compress", "-f", "-b", str(bits), "-c",
                                           input_bytes=plain))
                    self.expect_strunk_reads(path, plain, root)

    def test_gnu_tar_z_archives(self):
        path = os.path.join(WORK, "gnu.tar.Z")
        peer("tar", "-cZf", path, "-C", self.big, ".")
        self.expect_strunk_reads(path, peer("tar", "-cf", "-", "-C", self.big, "."), self.big)

    def test_peers_read_what_strunk_z_writes(self):
        empty = fresh_dir("empty_tree")
        os.utime(empty, (MTIME, MTIME))
        for root in (self.small, self.big, empty):
            with self.subTest(root=os.path.basename(root)):
                plain_path = os.path.join(WORK, "plain.tar")
                z_path = os.path.join(WORK, "ours.tar.Z")
                for path, options in ((plain_path, "-cf"), (z_path, "-cZf")):
                    run = strunk(options, path, "-C", root, ".")
                    self.assertEqual(run.rc, 0, run.describe())
                # A compressed archive is the plain one with its last
                # record filled with zeros; on a regular file nothing pads
                # the stream after that, so each decoder gives it back.
                plain = read_bytes(plain_path)
                plain += bytes(-len(plain) % 10240)
                for decoder in (["gzip", "-dc"], ["uncompress", "-c"], ["compress", "-dc"]):
                    self.assertEqual(peer(*decoder, z_path), plain, decoder)
                self.assertEqual(peer("tar", "-tZf", z_path).decode().splitlines(),
                                 gnu_listing(plain))
                out = fresh_dir("gnu_extracted")
                peer("tar", "-xZf", z_path, "-C", out)
                self.assertEqual(snapshot(out), snapshot(root))

    def test_z_to_standard_output_and_auto_compress(self):
        plain = strunk("-cf", "-", "-C", self.small, ".").out
        # On standard output the last block is padded with zeros, which a
        # .Z reader decodes as more zeros: tar ignores them.
        piped = strunk("-cZf", "-", "-C", self.small, ".")
        self.assertEqual(piped.rc, 0, piped.describe())
        self.assertEqual(len(piped.out) % 10240, 0)
        decoded = peer("gzip", "-dc", input_bytes=piped.out)
        self.assertEqual(decoded[:len(plain)], plain)
        self.assertEqual(decoded[len(plain):].strip(b"\0"), b"")
        path = os.path.join(WORK, "auto.tar.Z")
        run = strunk("-caf", path, "-C", self.small, ".")
        self.assertEqual(run.rc, 0, run.describe())
        self.assertEqual(peer("compress", "-dc", path), plain)
        listing = strunk("-tvf", path)
        self.assertEqual(listing.rc, 0, listing.describe())

    def test_mirrel_z(self):
        names = b"".join(name.encode() + b"\n" for name in sorted(os.listdir(self.big)))
        plain = mirrel("-o", "-H", "newc", cwd=self.big, input_bytes=names)
        packed = mirrel("-oZ", "-H", "newc", cwd=self.big, input_bytes=names)
        self.assertEqual(packed.rc, 0, packed.describe())
        decoded = peer("gzip", "-dc", input_bytes=packed.out)
        self.assertEqual(decoded.rstrip(b"\0"), plain.out.rstrip(b"\0"))
        gnu = peer("cpio", "-o", "-H", "newc", cwd=self.big, input_bytes=names)
        path = os.path.join(WORK, "gnu.cpio.Z")
        write_bytes(path, peer("compress", "-f", "-c", input_bytes=gnu))
        listing = mirrel("-it", stdin_path=path)
        self.assertEqual(listing.rc, 0, listing.describe())
        self.assertEqual(listing.out.decode().split(), names.decode().split())

    def test_damaged_streams_fail_with_a_message(self):
        z = peer("compress", "-f", "-c", input_bytes=self.tar_of(self.small))
        cases = {
            "code width 17": (z[:2] + bytes([0x91]) + z[3:], "code width 17"),
            "cut after the magic": (z[:2], "Truncated compress (.Z) header"),
        }
        self.expect_refused(cases, "damaged.tar.Z")


def uuencode(data, base64=False, name="archive"):
    return peer("uuencode", *(["-m"] if base64 else []), name, input_bytes=data)


class UudecodeTest(Trees):
    def archives(self):
        tar = self.tar_of(self.small)
        names = b"".join(name.encode() + b"\n" for name in sorted(os.listdir(self.small)))
        cpio = peer("cpio", "-o", "-H", "newc", cwd=self.small, input_bytes=names)
        return {
            "tar": (tar, tar),
            "tar.gz": (peer("gzip", "-c", "-n", input_bytes=tar), tar),
            "tar.Z": (peer("compress", "-f", "-c", input_bytes=tar), tar),
            "tar.xz": (peer("xz", "-c", input_bytes=tar), tar),
            "cpio": (cpio, None),
            "cpio.gz": (peer("gzip", "-c", "-n", input_bytes=cpio), None),
        }

    def test_uuencoded_archives_list_and_extract(self):
        for name, (archive, plain_tar) in self.archives().items():
            for base64 in (False, True):
                with self.subTest(archive=name, base64=base64):
                    path = os.path.join(WORK, "encoded.uu")
                    write_bytes(path, uuencode(archive, base64, name))
                    if plain_tar is not None:
                        self.expect_strunk_reads(path, plain_tar, self.small)
                        continue
                    listing = mirrel("-it", stdin_path=path)
                    self.assertEqual(listing.rc, 0, listing.describe())
                    self.assertEqual(sorted(listing.out.decode().split()),
                                     sorted(os.listdir(self.small)))
                    out = fresh_dir("mirrel_extracted")
                    run = mirrel("-idm", stdin_path=path, cwd=out)
                    self.assertEqual(run.rc, 0, run.describe())
                    # The archive holds the top level alone: "sub" without
                    # its file, whose making would change its time.
                    want = {k: v for k, v in snapshot(self.small).items() if "/" not in k}
                    self.assertEqual(snapshot(out), want)

    def test_in_a_mail_message_with_crlf_line_ends(self):
        tar = self.tar_of(self.small)
        body = uuencode(tar, name="archive.tar")
        message = (b"From: someone@example.org\nSubject: the archive\n\nHere it is.\n\n"
                   + body + b"\n-- \nsignature\n")
        for name, data in (("lf", message), ("crlf", message.replace(b"\n", b"\r\n"))):
            with self.subTest(name):
                path = os.path.join(WORK, "message.txt")
                write_bytes(path, data)
                self.expect_strunk_reads(path, tar, self.small)

    def test_nested_encodings_stop_at_a_fixed_depth(self):
        # A stream that decodes to another encoded stream, again and
        # again: a fixed depth ends it with a message, not a hang.
        def nested(data, levels):
            for level in range(levels):
                data = uuencode(data, base64=level % 2 == 1, name="level%d" % level)
            return data

        tar = self.tar_of(self.small)
        path = os.path.join(WORK, "nested.uu")
        write_bytes(path, nested(tar, 10))
        self.expect_strunk_reads(path, tar, self.small)
        # Each level adds a third: a few bytes make 40 levels of some MB.
        write_bytes(path, nested(b"x", 40))
        run = strunk("-tf", path)
        self.assertNotEqual(run.rc, 0, run.describe())
        self.assertIn("Too many nested compression filters", run.err)

    def test_damaged_text_fails_with_a_message(self):
        encoded = uuencode(self.tar_of(self.small), name="archive.tar")
        lines = encoded.split(b"\n")
        cases = {
            "a tab in a body line": (b"\n".join(lines[:5] + [lines[5][:10] + b"\t" + lines[5][11:]]
                                               + lines[6:]), "Insufficient compressed data"),
            "no end line": (b"\n".join(lines[:-3]) + b"\n", "Truncated uuencoded data"),
        }
        self.expect_refused(cases, "damaged.uu", "-xf", "-C", fresh_dir("damaged_out"))


SPEC = """Name: kofreltest
Version: 1.0
Release: 1
Summary: a package for reading tests
License: none
BuildArch: noarch
%%description
Files of several kinds.
%%install
mkdir -p %%{buildroot}/usr/share/kofreltest
cp -a %s/. %%{buildroot}/usr/share/kofreltest/
%%files
/usr/share/kofreltest
"""

# The payload compressions of the packages, by rpmbuild's names for them.
PAYLOADS = {"gzip": "w9.gzdio", "xz": "w6.xzdio", "zstd": "w19.zstdio", "none": "w.ufdio"}


class RpmTest(Trees):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        common.require_programs("rpmbuild", "rpm", "rpm2cpio", "cpio")
        top = os.path.join(WORK, "rpmbuild")
        spec = os.path.join(WORK, "kofreltest.spec")
        with open(spec, "w") as f:
            f.write(SPEC % cls.small)
        cls.packages = {}
        for name, io in PAYLOADS.items():
            shutil.rmtree(top, ignore_errors=True)
            common.run(["rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top,
                        "--define", "_binary_payload " + io, "--define",
                        "_build_id_links none", spec])
            built = os.path.join(top, "RPMS", "noarch", "kofreltest-1.0-1.noarch.rpm")
            path = os.path.join(WORK, "kofreltest-%s.rpm" % name)
            shutil.move(built, path)
            compressor = common.run(["rpm", "-qp", "--qf", "%{PAYLOADCOMPRESSOR}", path])
            assert compressor.decode() in (name, "(none)"), compressor
            cls.packages[name] = path

    def test_list_as_rpm_and_extract_as_rpm2cpio(self):
        for name, path in self.packages.items():
            with self.subTest(payload=name):
                listing = strunk("-tf", path)
                self.assertEqual(listing.rc, 0, listing.describe())
                ours_names = sorted(n[1:] if n.startswith("./") else n
                                    for n in listing.out.decode().splitlines())
                rpm_names = sorted(common.run(["rpm", "-qlp", path]).decode().splitlines())
                self.assertEqual(ours_names, rpm_names)
                want = fresh_dir("rpm2cpio_out")
                cpio_stream = common.run(["rpm2cpio", path])
                peer("cpio", "-idm", "--quiet", cwd=want, input_bytes=cpio_stream)
                got = fresh_dir("strunk_out")
                run = strunk("-xf", path, "-C", got)
                self.assertEqual(run.rc, 0, run.describe())
                # Directories above the package's own are made on the way,
                # and GNU cpio leaves a directory with the time its last
                # file was made in it: directory times are not compared.
                owned = os.path.join("usr", "share", "kofreltest")
                control = snapshot(os.path.join(want, owned), directory_times=False)
                self.assertEqual(snapshot(os.path.join(got, owned), directory_times=False),
                                 control)
                got = fresh_dir("mirrel_out")
                run = mirrel("-idm", stdin_path=path, cwd=got)
                self.assertEqual(run.rc, 0, run.describe())
                self.assertEqual(snapshot(os.path.join(got, owned), directory_times=False),
                                 control)

    def test_damaged_packages_fail_with_a_message(self):
        package = read_bytes(self.packages["gzip"])
        signature_entries = int.from_bytes(package[96 + 8:96 + 12], "big")
        huge = bytearray(package)
        huge[96 + 12:96 + 16] = (0xFFFFFFFF).to_bytes(4, "big")  # a store past the input
        cases = {
            "cut inside the lead": (package[:60], "inside its lead"),
            "cut inside the signature": (package[:96 + 16 + 16 * signature_entries // 2],
                                         "inside a header section"),
            "store size past the input": (bytes(huge), "inside a header section"),
            "no header after the lead": (package[:96] + b"\1" * 64, "Unrecoginized rpm header"),
        }
        self.expect_refused(cases, "damaged.rpm")


def main():
    global STRUNK, MIRREL, WORK
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    common.require_programs("compress", "uncompress", "gzip", "tar", "cpio", "uuencode", "xz")
    with common.work_directory("kofrel_compress_uu_rpm_") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
