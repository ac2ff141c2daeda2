"""strunk and mirrel start without libxml2 and libcrypto, which the library
opens only when a xar table of contents or a digest needs them; when one
of them cannot be opened, the xar reader and the mtree writer say why and
the run ends or goes on as it does for any failing archive or digest.

A library is made unloadable by an empty file under each name the
loader's cache knows for it, put first on LD_LIBRARY_PATH: the loader
then stops at "file too short"."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

import interop_common as common
import xar_gen
from xar_gen import File

STRUNK = MIRREL = None
WORK = None


def ldconfig():
    for candidate in (shutil.which("ldconfig"), "/sbin/ldconfig", "/usr/sbin/ldconfig"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError("ldconfig is missing: it names the libraries to hide")


def shadow_directory(*stems):
    """A directory of empty files named as the cached libraries whose
    names begin with each stem ("libxml2.so")."""
    cache = common.run([ldconfig(), "-p"]).decode()
    names = set()
    for stem in stems:
        found = set(re.findall(r"^\s*(%s[.\w]*) " % re.escape(stem), cache, re.M))
        if not found:
            raise RuntimeError("the loader's cache has no %s" % stem)
        names |= found
    directory = os.path.join(WORK, "hide-" + "-".join(stems))
    os.makedirs(directory, exist_ok=True)
    for name in names:
        open(os.path.join(directory, name), "wb").close()
    return directory


def run(cmd, hide=(), input_bytes=None, cwd=None):
    env = common.tool_env()
    if hide:
        shadow = shadow_directory(*hide)
        env["LD_LIBRARY_PATH"] = shadow + (":" + env["LD_LIBRARY_PATH"]
                                           if env.get("LD_LIBRARY_PATH") else "")
    return subprocess.run(cmd, input=input_bytes, capture_output=True, cwd=cwd, env=env,
                          timeout=120)


class LazyLibraries(unittest.TestCase):
    XML, CRYPTO = "libxml2.so", "libcrypto.so"

    def assert_ran(self, result, status=0):
        self.assertEqual(result.returncode, status, result.stderr.decode(errors="replace"))

    def assert_failed_with(self, result, message):
        stderr = result.stderr.decode(errors="replace")
        self.assertTrue(0 < result.returncode < 128, (result.returncode, stderr))
        self.assertNotEqual(result.returncode, common.SANITIZER_EXIT, stderr)
        self.assertIn(message, stderr)

    def test_the_programs_start_and_run_without_either(self):
        tree = os.path.join(WORK, "tree")
        os.makedirs(tree, exist_ok=True)
        with open(os.path.join(tree, "f"), "wb") as f:
            f.write(b"some data\n")
        archive = os.path.join(WORK, "plain.tar")
        hide = (self.XML, self.CRYPTO)
        for cmd in ([STRUNK, "--version"], [MIRREL, "--version"]):
            self.assert_ran(run(cmd, hide))
        self.assert_ran(run([STRUNK, "-cf", archive, "-C", tree, "f"], hide))
        with tarfile.open(archive) as t:
            self.assertEqual(t.getnames(), ["f"])
        listing = run([STRUNK, "-tf", archive], hide)
        self.assert_ran(listing)
        self.assertEqual(listing.stdout, b"f\n")
        cpio = run([MIRREL, "-o"], hide, input_bytes=b"f\n", cwd=tree)
        self.assert_ran(cpio)
        listing = run([MIRREL, "-it"], hide, input_bytes=cpio.stdout)
        self.assert_ran(listing)
        self.assertEqual(listing.stdout, b"f\n")

    def test_xar_reader_without_libxml2_or_libcrypto(self):
        files = [File("d", kind="directory", children=[File("f", data=b"xar data\n")])]
        checked = xar_gen.build(files)
        unchecked = xar_gen.build([File("d", kind="directory",
                                        children=[File("f", data=b"xar data\n",
                                                       checksum=None)])],
                                  toc_checksum=None)
        for data in (checked, unchecked):
            listing = run([STRUNK, "-tf", "-"], input_bytes=data)
            self.assert_ran(listing)
            self.assertEqual(listing.stdout, b"d\nd/f\n")
        self.assert_failed_with(run([STRUNK, "-tf", "-"], (self.XML,), input_bytes=checked),
                                "Couldn't read the table of contents: "
                                "libxml2 is not available (")
        self.assert_failed_with(run([STRUNK, "-tf", "-"], (self.CRYPTO,), input_bytes=checked),
                                "Couldn't initialize checksum: libcrypto is not available (")
        # Without checksums the reader needs no libcrypto at all.
        target = os.path.join(WORK, "unchecked")
        os.makedirs(target, exist_ok=True)
        self.assert_ran(run([STRUNK, "-xf", "-", "-C", target], (self.CRYPTO,),
                            input_bytes=unchecked))
        with open(os.path.join(target, "d", "f"), "rb") as f:
            self.assertEqual(f.read(), b"xar data\n")

    def test_mtree_writer_without_libcrypto_leaves_the_digests_out(self):
        tree = os.path.join(WORK, "mtree-tree")
        os.makedirs(tree, exist_ok=True)
        data = b"digest me\n" * 100
        with open(os.path.join(tree, "f"), "wb") as f:
            f.write(data)
        spec = os.path.join(WORK, "out.mtree")
        cmd = [STRUNK, "--format", "mtree", "--options", "mtree:sha256,rmd160", "-cf", spec,
               "-C", tree, "f"]
        self.assert_ran(run(cmd))
        with open(spec, "rb") as f:
            text = f.read().decode()
        self.assertIn("sha256digest=" + hashlib.sha256(data).hexdigest(), text)
        self.assertIn("rmd160digest=", text)

        result = run(cmd, (self.CRYPTO,))
        stderr = result.stderr.decode(errors="replace")
        self.assertNotEqual(result.returncode, common.SANITIZER_EXIT, stderr)
        self.assertIn(result.returncode, (0, 1), stderr)
        for keyword in ("sha256digest", "rmd160digest"):
            self.assertIn("The %s digest is not available" % keyword, stderr)
        with open(spec, "rb") as f:
            text = f.read().decode()
        self.assertNotIn("digest=", text)
        self.assertIn("size=%d" % len(data), text)


def main():
    global STRUNK, MIRREL, WORK
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    with common.work_directory("kofrel-lazy-") as WORK:
        program = unittest.main(verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
