"""Extraction onto a full file system.

A file whose data could not be written keeps only the bytes written: not
its full size, nor the archive's time or permissions, which would make it
look whole; each such file is named once, with the reason, and the run
ends with status 1.  strunk and mirrel, with small files finished on the
disk writer's threads (the default) and without (-v).

The target is a small tmpfs mounted in a mount namespace of the test's own
(with a user namespace as well when not run as root).

Run as `python3 disk_full_test.py PATH_TO_KOFREL_DUMP`; the programs are
taken from the build directory above the tool's.
"""

import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

BUILD = None
MTIME = 1000000
SPACE = "512k"
FILES = [("a", 20000), ("b", 300000), ("c", 3000), ("d", 600000), ("e", 100), ("f", 250000)]


def content(name, size):
    return (name.encode() * 7 + b"\n") * (size // 8) + name.encode() * (size % 8)


def archive_bytes():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, size in FILES:
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = size, MTIME, 0o640
            tar.addfile(info, io.BytesIO(content(name, size)))
    return out.getvalue()


def in_small_file_system(target, command, stdin_path=None):
    """Runs command (a shell string) in `target` with a tmpfs of SPACE
    mounted on it, in a mount namespace of its own."""
    namespace = ["unshare", "--mount"]
    if os.geteuid() != 0:
        namespace = ["unshare", "--user", "--map-root-user", "--mount"]
    script = ('mount -t tmpfs -o size=%s tmpfs "$1" && cd "$1" && %s; status=$?; '
              'cp -a "$1" "$2"; exit $status') % (SPACE, command)
    keep = target + ".kept"
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        r = subprocess.run(namespace + ["sh", "-c", script, "sh", target, keep], stdin=stdin,
                           capture_output=True, env=dict(common.tool_env(), LC_ALL="C.UTF-8"),
                           timeout=120)
    finally:
        if stdin_path:
            stdin.close()
    return r, keep


class DiskFull(unittest.TestCase):
    def setUp(self):
        common.require_programs("unshare", "mount")
        self.work = tempfile.mkdtemp(prefix="kofrel_disk_full_")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.archive = os.path.join(self.work, "a.tar")
        with open(self.archive, "wb") as f:
            f.write(archive_bytes())

    def extract(self, program, verbose):
        target = tempfile.mkdtemp(dir=self.work)
        if program == "strunk":
            command = '"%s" -x%sf "%s"' % (os.path.join(BUILD, "strunk"), "v" if verbose else "",
                                          self.archive)
            r, kept = in_small_file_system(target, command)
        else:
            command = '"%s" -idm%s' % (os.path.join(BUILD, "mirrel"), "v" if verbose else "")
            r, kept = in_small_file_system(target, command, self.archive)
        if r.returncode not in (0, 1) or b"mount:" in r.stderr or b"unshare:" in r.stderr:
            raise RuntimeError("could not run in a small file system: %r" % r.stderr)
        lines = r.stderr.decode(errors="replace").splitlines()
        if verbose and program == "strunk":
            lines = [line[2:] if line.startswith("x ") else line for line in lines
                     if not line.startswith("x ") or ": " in line]
        lines = [line for line in lines if not line.endswith(" blocks")]
        return r.returncode, lines, kept

    def check(self, program, verbose):
        status, lines, kept = self.extract(program, verbose)
        label = "%s%s: %r" % (program, " -v" if verbose else "", lines)
        self.assertEqual(status, 1, label)
        failed = []
        for name, size in FILES:
            path = os.path.join(kept, name)
            if not os.path.exists(path):
                failed.append(name)
                continue
            st = os.lstat(path)
            with open(path, "rb") as f:
                data = f.read()
            if data == content(name, size):
                self.assertEqual(int(st.st_mtime), MTIME, label)
                continue
            failed.append(name)
            self.assertLess(st.st_size, size, "%s looks whole: %s" % (name, label))
            self.assertNotEqual(int(st.st_mtime), MTIME, "%s has the archive's time" % name)
            self.assertEqual(data, content(name, size)[:len(data)], label)
        self.assertTrue(failed, "nothing failed: the file system is too large")
        program_lines = [line for line in lines if not line.startswith(program + ": Error exit")]
        expected = ["%s: Write failed: No space left on device" % name for name in failed]
        self.assertEqual(program_lines, expected, label)
        return lines

    def test_files_that_failed_do_not_look_whole(self):
        # Which files the space runs out for depends on the order the data
        # reaches the disk, which the threads change: each run is judged
        # on its own.
        for program in ("strunk", "mirrel"):
            for verbose in (False, True):
                with self.subTest(program=program, verbose=verbose):
                    self.check(program, verbose)


def main():
    global BUILD
    BUILD, _ = common.programs_from_argv("strunk", "mirrel")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
