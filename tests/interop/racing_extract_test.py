"""Extraction while another user swaps directories for symbolic links.

Run as `python3 racing_extract_test.py PATH_TO_KOFREL_DUMP`; strunk and
mirrel are found in the build directory above kofrel_dump's.

The archives (made by GNU tar and GNU cpio from one list of names) hold a
few hundred small trees, each a directory with directories, symbolic
links, regular files, a hard link and a FIFO below it.  They are fed to
the program slowly through a pipe while a thread plays a local user who
can write into the extraction directory: each tree's top directory, as
soon as the program has made it, is renamed away and a symbolic link to a
sentinel directory outside put in its place.  Whatever the program says
about the entries below it, nothing may appear in the sentinel.  Each
program runs with its finisher threads and without them (-v), as the
user running the suite and, when that is root, as "nobody".
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
MIRREL = None
NOBODY = 65534
IS_ROOT = os.geteuid() == 0

TREES = 400
RACE_SECONDS = 10  # the bound on one extraction and its racer
CHUNK = {"tar": 2048, "cpio": 512}


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def tree_names(i):
    """One small tree, in archive order: its top directory first."""
    top = "top/d%04d" % i
    return [top, top + "/sub", top + "/sub/inner", top + "/sub/ln", top + "/sub/f",
            top + "/ln", top + "/f", top + "/h", top + "/p", top + "/deep",
            top + "/deep/er", top + "/deep/er/ln"]


def make_source(root):
    """The tree on disk, and the names in the order both archives keep."""
    names = ["top"]
    os.makedirs(os.path.join(root, "top"))
    for i in range(TREES):
        tree = tree_names(i)
        names += tree
        top = os.path.join(root, tree[0])
        for d in ("", "sub", "sub/inner", "deep", "deep/er"):
            os.makedirs(os.path.join(top, d), exist_ok=True)
        for f in ("sub/f", "f"):
            with open(os.path.join(top, f), "wb") as out:
                out.write(b"data %d\n" % i)
        os.link(os.path.join(top, "f"), os.path.join(top, "h"))
        os.symlink("../f", os.path.join(top, "sub/ln"))
        os.symlink("f", os.path.join(top, "ln"))
        os.symlink("x", os.path.join(top, "deep/er/ln"))
        os.mkfifo(os.path.join(top, "p"))
    return names


class Racer(threading.Thread):
    """Swaps each tree's top directory for a link to the sentinel as soon
    as it appears, looking a few trees ahead when it falls behind."""

    def __init__(self, dest, sentinel, done):
        super().__init__(daemon=True)
        self.dest, self.sentinel, self.done = dest, sentinel, done
        self.swapped = 0

    def swap(self, path):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return False
        if not stat.S_ISDIR(st.st_mode):
            return False
        try:
            os.rename(path, path + ".moved")
            os.symlink(self.sentinel, path)
        except OSError:
            return False
        self.swapped += 1
        return True

    def run(self):
        deadline = time.monotonic() + RACE_SECONDS
        i = 0
        while i < TREES and not self.done.is_set() and time.monotonic() < deadline:
            for j in range(i, min(i + 8, TREES)):
                if self.swap(os.path.join(self.dest, "top/d%04d" % j)):
                    i = j + 1
                    break


class RacingExtraction(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        common.require_programs("tar", "cpio")
        cls.work = tempfile.mkdtemp(prefix="kofrel-race-")
        os.chmod(cls.work, 0o755)
        src = os.path.join(cls.work, "src")
        names = make_source(src)
        listing = "".join(n + "\n" for n in names).encode()
        cls.archives = {
            "tar": common.run(["tar", "-cf", "-", "--no-recursion", "--format=ustar", "-T", "-"],
                              cwd=src, input=listing),
            "cpio": common.run(["cpio", "-o", "--quiet", "-H", "newc"], cwd=src, input=listing),
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def extract_racing(self, program, args, kind, as_nobody):
        """Runs one extraction against the racer; returns the sentinel's
        listing, the swaps made, and the program's messages."""
        base = tempfile.mkdtemp(prefix="run-", dir=self.work)
        os.chmod(base, 0o755)
        dest, sentinel = os.path.join(base, "dest"), os.path.join(base, "sentinel")
        os.mkdir(dest)
        os.mkdir(sentinel)
        os.chmod(dest, 0o777)
        os.chmod(sentinel, 0o777)  # open to the extracting user: a link followed would land
        os.makedirs(os.path.join(dest, "top"))
        os.chmod(os.path.join(dest, "top"), 0o777)
        if as_nobody:
            for d in (dest, os.path.join(dest, "top"), sentinel):
                os.chown(d, NOBODY, NOBODY)
            program = common.program_for_other_users(program)
        env = common.tool_env()
        env.update(LC_ALL="C.UTF-8")
        proc = subprocess.Popen([program, *args], cwd=dest, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=drop_to_nobody if as_nobody else None)
        done = threading.Event()
        racer = Racer(dest, sentinel, done)
        errors = []
        reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
        reader.start()
        racer.start()
        data, chunk = self.archives[kind], CHUNK[kind]
        try:
            for start in range(0, len(data), chunk):
                proc.stdin.write(data[start:start + chunk])
                proc.stdin.flush()
                time.sleep(0.0002)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            rc = proc.wait(timeout=120)
        finally:
            done.set()
            racer.join()
            reader.join()
        err = errors[0].decode(errors="replace") if errors else ""
        if rc < 0 or rc == common.SANITIZER_EXIT or "Sanitizer" in err \
                or "runtime error:" in err:
            self.fail("%s crashed (%d): %s" % (program, rc, err[-2000:]))
        return sorted(os.listdir(sentinel)), racer.swapped, err

    def test_nothing_is_made_through_a_swapped_directory(self):
        users = [False, True] if IS_ROOT else [False]
        runs = [("strunk", STRUNK, ["-xf", "-"], "tar"),
                ("strunk -v", STRUNK, ["-xvf", "-"], "tar"),
                ("mirrel", MIRREL, ["-id"], "cpio"),
                ("mirrel -v", MIRREL, ["-idv"], "cpio")]
        for label, program, args, kind in runs:
            for as_nobody in users:
                with self.subTest(run=label, nobody=as_nobody):
                    found, swapped, err = self.extract_racing(program, args, kind, as_nobody)
                    self.assertEqual(found, [], "%s made these through a link (%d swaps): %s"
                                     % (label, swapped, err[-2000:]))
                    # The race was run: directories were swapped under the program.
                    self.assertGreater(swapped, TREES // 10, err[-2000:])


def main():
    global STRUNK, MIRREL
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
