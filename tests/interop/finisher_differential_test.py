"""Extraction gives the same result whether small files are finished on the
disk writer's threads or on the caller's.

strunk -x and mirrel -i hand small files to the threads unless names are
printed as members go (-v), so each random archive is extracted both ways
and the trees, the messages and the exit statuses must match: with and
without the unlink option, with the other options that judge what is on
disk, into an empty target, over another extraction and over its own
earlier result, and cut short.

Run as `python3 finisher_differential_test.py PATH_TO_KOFREL_DUMP`; the
programs are taken from the build directory above the tool's.
"""

import concurrent.futures
import gzip
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402
import random_archives  # noqa: E402

BUILD = None
SEEDS = range(1, 241)
# Times below this came from an archive; the others from the clock.
ARCHIVE_TIMES = 1000000


def env():
    e = common.tool_env()
    e.update(TZ="UTC", LC_ALL="C.UTF-8")
    e.pop("TAPE", None)
    return e


def snapshot(root):
    """Every object under root: type, permissions, links, time, contents."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            line = "%s %o %d" % (os.path.relpath(path, root), st.st_mode, st.st_nlink)
            if stat.S_ISLNK(st.st_mode):
                line += " -> " + os.readlink(path)
            else:
                line += " t=%s" % (st.st_mtime_ns // 10**9 if st.st_mtime < ARCHIVE_TIMES
                                   else "clock")
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    line += " " + f.read().hex()
            out.append(line)
    return "\n".join(out)


def remove(root):
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)
    shutil.rmtree(root)


def strunk(archive, target, options, verbose):
    cmd = [os.path.join(BUILD, "strunk"), "-x" + ("v" if verbose else "") + "f", archive,
           "-C", target, *options]
    r = subprocess.run(cmd, capture_output=True, env=env(), timeout=60)
    # -v names each member on standard error ("x NAME"), and a message
    # about it follows on the same line ("x NAME: message").
    lines = r.stderr.decode(errors="replace").splitlines()
    if verbose:
        lines = [line[2:] if line.startswith("x ") else line for line in lines
                 if not line.startswith("x ") or ": " in line]
    return r.returncode, lines


def mirrel(archive, target, options, verbose):
    cmd = [os.path.join(BUILD, "mirrel"), "-id" + ("v" if verbose else ""), *options]
    with open(archive, "rb") as f:
        r = subprocess.run(cmd, stdin=f, capture_output=True, cwd=target, env=env(), timeout=60)
    return r.returncode, r.stderr.decode(errors="replace").splitlines()


class Case:
    """One archive, one program and its options, one kind of target."""

    def __init__(self, seed, program, archive, options, target, prefill):
        self.seed, self.program, self.archive = seed, program, archive
        self.options, self.target, self.prefill = options, target, prefill

    def __str__(self):
        return "seed %d: %s %s %s, target %s" % (self.seed, self.program.__name__,
                                                 os.path.basename(self.archive),
                                                 " ".join(self.options), self.target)

    def extract(self, work, verbose):
        target = tempfile.mkdtemp(dir=work)
        if self.target == "other":
            self.program(self.prefill, target, [], True)
        elif self.target == "same":
            self.program(self.archive, target, self.options, True)
        result = self.program(self.archive, target, self.options, verbose)
        tree = snapshot(target)
        remove(target)
        return result, tree

    def difference(self, work):
        late = self.extract(work, False)
        here = self.extract(work, True)
        if late == here:
            return None
        return "%s\n  with the finisher:    %r\n  without the finisher: %r" % (self, late, here)


class FinisherDifferentialTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kofrel_finisher_diff_")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.old_umask = os.umask(0o022)
        self.addCleanup(os.umask, self.old_umask)

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def archives(self, seed):
        members = random_archives.random_members(seed, 4 + seed % 12)
        tar = random_archives.tar_archive(members)
        cpio = random_archives.newc_archive(members)
        return {
            "tar": self.write("%d.tar" % seed, tar),
            "cpio": self.write("%d.cpio" % seed, cpio),
            "cut.tar.gz": self.write("%d.cut.tar.gz" % seed, gzip.compress(tar, mtime=0)[:-40]),
        }

    def cases(self):
        strunk_options = ([], ["-p"], ["-k"], ["--keep-newer-files"])
        for seed in SEEDS:
            archives = self.archives(seed)
            other = self.archives(seed + 1000000)
            for target in ("empty", "other", "same"):
                for unlink in ([], ["-U"]):
                    yield Case(seed, strunk, archives["tar"],
                               strunk_options[seed % 4] + unlink, target, other["tar"])
                for update in ([], ["-u"]):
                    yield Case(seed, mirrel, archives["cpio"], update, target, other["cpio"])
            for program in (strunk, mirrel):
                yield Case(seed, program, archives["cut.tar.gz"], [], "empty", None)

    def test_random_archives_extract_alike(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            found = [d for d in pool.map(lambda c: c.difference(self.work), self.cases()) if d]
        self.assertEqual(found[:5], [], "%d cases differ" % len(found))

    def test_hard_link_groups_over_their_own_extraction(self):
        # Each member is refused as not newer; a late refusal must keep
        # the links to it from being made, however early it comes.
        members = [("f", "d/x%d" % i, 0o644, 100, b"data") for i in range(8)]
        members += [("h", "d/y%d" % i, 0o644, 100, "d/x%d" % i) for i in range(8)]
        cpio = self.write("groups.cpio", random_archives.newc_archive(members))
        target = tempfile.mkdtemp(dir=self.work)
        os.mkdir(os.path.join(target, "d"))
        self.assertEqual(mirrel(cpio, target, [], True)[0], 0)
        expected = ["%s: File on disk is not older; skipping." % m[1] for m in members]
        for _ in range(20):
            status, messages = mirrel(cpio, target, [], False)
            self.assertEqual((status, messages[:-1]), (1, expected))

    def test_implicit_directories_get_the_callers_mask(self):
        # A directory, a file whose directory has no member and does not
        # exist yet, the first directory again.
        members = [("d", "b", 0o755, 10, None), ("f", "c/a", 0o644, 20, b"x"),
                   ("d", "b", 0o755, 30, None)]
        tar = self.write("mask.tar", random_archives.tar_archive(members))
        for program, options in ((strunk, []), (mirrel, [])):
            for verbose in (False, True):
                target = tempfile.mkdtemp(dir=self.work)
                status, messages = program(tar, target, options, verbose)
                self.assertEqual((status, [m for m in messages if not m.endswith("blocks")]),
                                 (0, []))
                mode = stat.S_IMODE(os.lstat(os.path.join(target, "c")).st_mode)
                self.assertEqual(mode, 0o755, "%s%s" % (program.__name__,
                                                         " -v" if verbose else ""))


def main():
    global BUILD
    BUILD, _ = common.programs_from_argv("strunk", "mirrel")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
