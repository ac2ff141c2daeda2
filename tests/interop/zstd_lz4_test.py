"""zstd and lz4 archives between strunk, mirrel and the peers.

What GNU tar (--zstd, -I lz4), the zstd and lz4 programs and GNU cpio make
lists and extracts with strunk and mirrel as the peers list and extract it;
what strunk and mirrel write, to a file or blocked to a pipe, the zstd and
lz4 programs, GNU tar and GNU cpio read.  zstd on threads writes the same
bytes for every number of threads, run after run.

Run as `python3 zstd_lz4_test.py PATH_TO_KOFREL_DUMP`; strunk and mirrel
are taken from the build directory above the tool's.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = MIRREL = None
WORK = None

CODECS = {
    # name: (strunk's option, the program's decompression, GNU tar's option)
    "zstd": ("--zstd", ["zstd", "-dc"], ["--zstd"]),
    "lz4": ("--lz4", ["lz4", "-dc"], ["-I", "lz4"]),
}


def run_ours(program, *args, cwd=None, input_bytes=None):
    r = subprocess.run([program, *args], cwd=cwd or WORK, input=input_bytes,
                       capture_output=True, env=common.tool_env(), timeout=300)
    err = r.stderr.decode(errors="replace")
    if r.returncode != 0 or "Sanitizer" in err or "runtime error:" in err:
        raise AssertionError("%s %s -> %d: %s" % (os.path.basename(program), " ".join(args),
                                                  r.returncode, err))
    return r.stdout


def strunk(*args, **kw):
    return run_ours(STRUNK, *args, **kw)


def mirrel(*args, **kw):
    return run_ours(MIRREL, *args, **kw)


def path(*parts):
    return os.path.join(WORK, *parts)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def fresh(name):
    p = path(name)
    shutil.rmtree(p, ignore_errors=True)
    os.makedirs(p)
    return p


def skippable(payload, nibble=0):
    return struct.pack("<II", 0x184D2A50 + nibble, len(payload)) + payload


class ZstdLz4(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(19)
        words = [b"frame ", b"block ", b"skippable ", b"window\n"]
        for i in range(24):
            sub = "tree/d%d" % (i % 3) if i % 4 else "tree"
            os.makedirs(path(sub), exist_ok=True)
            size = rng.choice([0, 1, 700, 70000, 400000])
            data = b"".join(rng.choice(words) for _ in range(size // 7))
            data += bytes(rng.getrandbits(8) for _ in range(size % 1013))
            write(os.path.join(sub, "f%02d" % i), data)
        os.symlink("f01", path("tree/d1/link"))
        cls.names = sorted(common.run(["tar", "-tf", "-"], input=common.run(
            ["tar", "-cf", "-", "tree"], cwd=WORK)).decode().splitlines())
        cls.digest = common.tree_digest(path("tree"))

    def assert_lists_and_extracts(self, archive, *options):
        listing = strunk(*options, "-tf", archive).decode().splitlines()
        self.assertEqual(sorted(listing), self.names, archive)
        out = fresh("out")
        strunk(*options, "-xf", path(archive), cwd=out)
        self.assertEqual(common.tree_digest(os.path.join(out, "tree")), self.digest, archive)

    def test_peer_archives_list_and_extract(self):
        plain = common.run(["tar", "-cf", "-", "tree"], cwd=WORK)
        for name, (_, _, tar_option) in CODECS.items():
            with self.subTest(peer="GNU tar " + " ".join(tar_option)):
                common.run(["tar", *tar_option, "-cf", path("gnu." + name), "tree"], cwd=WORK)
                self.assert_lists_and_extracts("gnu." + name)
            with self.subTest(peer=name + " program"):
                write("prog." + name, common.run([name, "-q", "-c"], input=plain))
                self.assert_lists_and_extracts("prog." + name)
        with self.subTest(peer="lz4 -l, legacy frames"):
            # Legacy blocks hold 8 MiB: a file of 20 MiB beside the tree
            # makes a few of them and a short one; an empty legacy frame
            # and a frame of the other format follow.
            big = fresh("legacy")
            rng = random.Random(8)
            with open(os.path.join(big, "big"), "wb") as f:
                f.write(b"".join(rng.choice([b"legacy ", b"block\n", bytes([rng.getrandbits(8)])])
                                 for _ in range(3 << 20)))
            shutil.copytree(path("tree"), os.path.join(big, "tree"), symlinks=True)
            tar = common.run(["tar", "-cf", "-", "legacy"], cwd=WORK)
            third = len(tar) // 3
            write("legacy.lz4", common.run(["lz4", "-l", "-q", "-c"], input=tar[:2 * third])
                  + common.run(["lz4", "-l", "-q", "-c"], input=b"")
                  + common.run(["lz4", "-q", "-c"], input=tar[2 * third:]))
            self.assertEqual(common.run(["lz4", "-dc", path("legacy.lz4")]), tar)
            self.assertEqual(strunk("-tf", "legacy.lz4"),
                             common.run(["tar", "-tf", "-"], input=tar))
            out = fresh("legacy-out")
            strunk("-xf", path("legacy.lz4"), cwd=out)
            self.assertEqual(common.tree_digest(os.path.join(out, "legacy")),
                             common.tree_digest(big))

    def test_frames_concatenated_and_skipped(self):
        """Two frames of one tar stream, skippable frames before, between and
        after them, and the programs' own checks (zstd -19 --long, lz4 -9 with
        block checksums and independent blocks)."""
        plain = common.run(["tar", "-cf", "-", "tree"], cwd=WORK)
        half = len(plain) // 2
        variants = {
            "zstd": [["zstd", "-q", "-c"], ["zstd", "-q", "-c", "-19", "--long=24"]],
            "lz4": [["lz4", "-q", "-c"], ["lz4", "-q", "-c", "-9", "-BX", "-BI", "--content-size"]],
        }
        for name, commands in variants.items():
            for first, second in (commands, reversed(commands)):
                with self.subTest(codec=name, first=first):
                    data = (skippable(b"made by hand", 3) + common.run(first, input=plain[:half])
                            + skippable(b"") + common.run(second, input=plain[half:])
                            + skippable(b"\0" * 5000, 15))
                    write("cat." + name, data)
                    self.assertEqual(common.run(CODECS[name][1] + [path("cat." + name)]), plain)
                    self.assert_lists_and_extracts("cat." + name)

    def test_what_strunk_writes_the_peers_read(self):
        """To a file (unpadded) and blocked to a pipe (the last block a
        skippable frame): the programs, GNU tar and -a all agree."""
        for name, (option, decompress, tar_option) in CODECS.items():
            with self.subTest(codec=name, to="file"):
                strunk(option, "-cf", "ours." + name, "tree")
                tar = common.run(decompress + [path("ours." + name)])
                self.assertEqual(sorted(common.run(["tar", "-tf", "-"], input=tar)
                                        .decode().splitlines()), self.names)
                out = fresh("peer-out")
                common.run(["tar", *tar_option, "-xf", path("ours." + name)], cwd=out)
                self.assertEqual(common.tree_digest(os.path.join(out, "tree")), self.digest)
            with self.subTest(codec=name, to="pipe"):
                blocked = strunk(option, "-cf", "-", "tree")
                self.assertEqual(len(blocked) % 10240, 0)
                self.assertEqual(common.run(decompress, input=blocked), tar)
                self.assertEqual(common.run([name, "-t"], input=blocked), b"")
                write("piped." + name, blocked)
                self.assert_lists_and_extracts("piped." + name)
        for suffix, magic in ((".tar.zst", b"\x28\xb5\x2f\xfd"), (".tzst", b"\x28\xb5\x2f\xfd"),
                              (".tar.lz4", b"\x04\x22\x4d\x18")):
            with self.subTest(auto=suffix):
                strunk("-a", "-cf", "auto" + suffix, "tree")
                self.assertEqual(read("auto" + suffix)[:4], magic)
                self.assert_lists_and_extracts("auto" + suffix)

    def test_levels(self):
        for name, levels in (("zstd", ("1", "19")), ("lz4", ("1", "12"))):
            sizes = []
            for level in levels:
                strunk(CODECS[name][0], "--options", "%s:compression-level=%s" % (name, level),
                       "-cf", "level." + name, "tree")
                sizes.append(len(read("level." + name)))
                self.assert_lists_and_extracts("level." + name)
            self.assertLess(sizes[1], sizes[0], name)

    def test_mirrel_writes_and_reads(self):
        names = common.run(["find", "tree"], cwd=WORK)
        for name, (option, decompress, _) in CODECS.items():
            with self.subTest(codec=name):
                archive = mirrel("-o", option, "-H", "newc", input_bytes=names)
                cpio = common.run(decompress, input=archive)
                listing = common.run(["cpio", "-it", "--quiet"], input=cpio).decode().split()
                self.assertEqual(sorted(listing), sorted(names.decode().split()))
                # GNU cpio's archive, compressed by the program, read back.
                peer = common.run([name, "-q", "-c"], input=common.run(
                    ["cpio", "-o", "-H", "newc", "--quiet"], cwd=WORK, input=names))
                out = fresh("cpio-out")
                mirrel("-idm", "--quiet", cwd=out, input_bytes=peer)
                self.assertEqual(common.tree_digest(os.path.join(out, "tree")), self.digest)

    def test_zstd_threads_give_the_same_bytes(self):
        """The bytes depend on neither the number of threads nor the run;
        they are those of the zstd program on threads (its output is also
        independent of their number), from standard input."""
        big = fresh("big")
        rng = random.Random(5)
        for i in range(6):
            with open(os.path.join(big, "part%d" % i), "wb") as f:
                f.write(b"".join(rng.choice([b"alpha ", b"beta ", b"gamma\n"])
                                 for _ in range(400000)))
                f.write(bytes(rng.getrandbits(8) for _ in range(200000)))
        common.run(["find", big, "-exec", "touch", "-d", "@1700000000", "{}", "+"])
        outputs = set()
        for threads in ("1", "2", "3", "0", "2", "2"):
            strunk("--options", "zstd:compression-level=1,zstd:threads=" + threads, "--zstd",
                   "-cf", "threads.tar.zst", "big")
            outputs.add(read("threads.tar.zst"))
        self.assertEqual(len(outputs), 1, "the output depends on the number of threads or the run")
        (threaded,) = outputs
        tar = common.run(["zstd", "-dc", path("threads.tar.zst")])
        self.assertEqual(common.run(["zstd", "-q", "-1", "-T4", "-c"], input=tar), threaded)
        strunk("--options", "zstd:compression-level=1", "--zstd", "-cf", "single.tar.zst", "big")
        self.assertEqual(common.run(["zstd", "-q", "-1", "--single-thread", "-c"], input=tar),
                         read("single.tar.zst"))


def main():
    global STRUNK, MIRREL, WORK
    common.require_programs("tar", "cpio", "zstd", "lz4", "find", "touch")
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    with common.work_directory("kofrel_zstd_lz4_") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
