"""Shell archives that strunk writes, run by real shells.

Run as `python3 shar_test.py PATH_TO_KOFREL_DUMP`; strunk is taken from the
build directory above the tool's.

A tree with hostile names (spaces, quotes, a leading "-", newlines,
non-ASCII, "$", backquotes, globs and the other shell specials), empty
files, directories, symbolic and hard links goes through
`strunk -c --format shar` and `--format shardump`; the dump variant's tree
adds binary data, a file without a final newline, a set-id file, and a
private and a read-only directory with files in them, whose modes it
restores.  Each script, run by dash and by bash in an empty directory and
unpacked by sharutils' unshar, must recreate the tree byte for byte; the
dump variant must also work with a uudecode that has no -p (busybox's).
Running a script a second time over its tree changes nothing, and a
script run where symbolic links stand at its files' names writes nothing
through them.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None
ENV = dict(os.environ, LC_ALL="C.UTF-8")

TEXT_FILES = {
    "plain.txt": b"hello\nworld\n",
    "with space.txt": b"spaced\n",
    "it's \"quoted\".txt": b"quotes\n",
    "-rf": b"a name like an option\n",
    "-dir/inner.txt": b"inside a directory named like an option\n",
    "new\nline.txt": b"a newline in the name\n",
    "caf\u00e9 \u00fc.txt": "non-ASCII\n".encode(),
    "$HOME `id` $(id).txt": b"expansions\n",
    "glob[ab]?{x,y}*.txt": b"globs\n",
    "back\\slash;&|<>#~!^.txt": b"other specials\n",
    # Lines that could end a here-document, and enough of them to pass the
    # writer's buffer more than once.
    "dir/sub/deep.txt": b"SHAR_END\n'SHAR_END'\nX\n\n" + b"line of text\n" * 12000,
    "empty": b"",
    "dir/empty too": b"",
}
DIRECTORIES = ["dir", "dir/sub", "-dir", "empty dir"]
SYMLINKS = {"link": "plain.txt", "dirlink": "dir", "dangling": "nowhere",
            "-dashlink": "-rf", "link with space": "with space.txt"}
HARDLINKS = {"hard": "plain.txt"}
DUMP_FILES = {
    "binary.bin": bytes(range(256)) * 40 + b"\0\r\n\x1a",
    "no final newline.txt": b"no newline at the end",
}
DUMP_MODES = {"setid": (b"#!/bin/sh\n", 0o4755), "private": (None, 0o700),
              "private/inside.txt": (b"private\n", 0o600), "read-only.txt": (b"ro\n", 0o444),
              "read-only dir": (None, 0o555), "read-only dir/file": (b"in it\n", 0o644)}


def make_tree(root, dump):
    os.makedirs(root)
    for d in DIRECTORIES:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    files = dict(TEXT_FILES)
    if dump:
        files.update(DUMP_FILES)
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    for name, target in SYMLINKS.items():
        os.symlink(target, os.path.join(root, name))
    for name, target in HARDLINKS.items():
        os.link(os.path.join(root, target), os.path.join(root, name))
    if dump:
        for name, (data, mode) in sorted(DUMP_MODES.items()):
            path = os.path.join(root, name)
            if data is None:
                os.makedirs(path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
        for name, (data, mode) in sorted(DUMP_MODES.items(), reverse=True):
            os.chmod(os.path.join(root, name), mode)


def snapshot(root, with_modes):
    """Every path under root: its kind and bytes or link text (and its
    permission bits when asked), and which files are one file."""
    paths, inodes = {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                paths[rel] = ("link", os.readlink(full))
                continue
            if stat.S_ISDIR(st.st_mode):
                value = ("dir",)
            else:
                with open(full, "rb") as f:
                    value = ("file", f.read())
                inodes.setdefault(st.st_ino, []).append(rel)
            paths[rel] = value + ((stat.S_IMODE(st.st_mode),) if with_modes else ())
    links = sorted(sorted(group) for group in inodes.values() if len(group) > 1)
    return paths, links


def write_script(src, fmt, path):
    """strunk's script of every top-level name in src."""
    names = os.path.join(WORK, "names-" + fmt)
    with open(names, "wb") as f:
        f.write(b"\0".join(n.encode() for n in sorted(os.listdir(src))) + b"\0")
    result = subprocess.run([STRUNK, "-cf", path, "--format", fmt, "-C", src, "--null",
                             "-T", names], capture_output=True, env=ENV, timeout=300)
    if result.returncode != 0:
        raise AssertionError("strunk failed: %r" % result.stderr)
    return path


def sandbox():
    """An empty directory to run a script in, beside a directory the
    script must leave alone."""
    root = tempfile.mkdtemp(dir=WORK)
    target, outside = os.path.join(root, "target"), os.path.join(root, "outside")
    os.makedirs(target)
    os.makedirs(outside)
    with open(os.path.join(outside, "victim"), "wb") as f:
        f.write(b"victim\n")
    return target, outside


def run_script(shell, script, cwd, env=None):
    return subprocess.run([shell, script], cwd=cwd, capture_output=True, env=env or ENV,
                          timeout=300)


class SharScripts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("dash", "bash", "unshar", "uudecode", "busybox")
        cls.variants = {}
        for fmt, dump in (("shar", False), ("shardump", True)):
            src = os.path.join(WORK, "src-" + fmt)
            make_tree(src, dump)
            script = write_script(src, fmt, os.path.join(WORK, fmt + ".sh"))
            cls.variants[fmt] = (script, snapshot(src, dump), dump)

    def assert_recreated(self, fmt, target, result=None):
        script, expected, dump = self.variants[fmt]
        if result is not None:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
        got = snapshot(target, dump)
        self.assertEqual(sorted(got[0]), sorted(expected[0]))
        self.assertEqual(got, expected)

    def test_shells_recreate_the_tree(self):
        for fmt in self.variants:
            for shell in ("dash", "bash"):
                with self.subTest(format=fmt, shell=shell):
                    target, _ = sandbox()
                    result = run_script(shell, self.variants[fmt][0], target)
                    self.assert_recreated(fmt, target, result)

    def test_unshar_unpacks_the_scripts(self):
        for fmt in self.variants:
            with self.subTest(format=fmt):
                target, _ = sandbox()
                result = subprocess.run(["unshar", "-d", target, self.variants[fmt][0]],
                                        capture_output=True, env=ENV, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_recreated(fmt, target)

    def test_dump_works_with_a_uudecode_without_p(self):
        bin_dir = tempfile.mkdtemp(dir=WORK)
        os.symlink(shutil.which("busybox"), os.path.join(bin_dir, "uudecode"))
        env = dict(ENV, PATH=bin_dir + os.pathsep + ENV.get("PATH", ""))
        target, _ = sandbox()
        result = run_script("dash", self.variants["shardump"][0], target, env)
        self.assert_recreated("shardump", target, result)

    def test_a_second_run_changes_nothing(self):
        for fmt in self.variants:
            with self.subTest(format=fmt):
                target, outside = sandbox()
                before_outside = snapshot(outside, True)
                run_script("dash", self.variants[fmt][0], target)
                result = run_script("dash", self.variants[fmt][0], target)
                self.assert_recreated(fmt, target, result)
                self.assertEqual(snapshot(outside, True), before_outside)

    def test_nothing_is_written_through_links_standing_at_names(self):
        planted = {"plain.txt": "../outside/victim", "empty": "../outside/absent",
                   "-rf": "../outside/victim", "hard": "../outside/victim",
                   "link": "../outside/victim", "binary.bin": "../outside/victim",
                   "setid": "../outside/victim", "-dir/inner.txt": "../../outside/victim"}
        for fmt in self.variants:
            with self.subTest(format=fmt):
                target, outside = sandbox()
                os.makedirs(os.path.join(target, "-dir"))
                names = self.variants[fmt][1][0]
                for name, link in planted.items():
                    if name in names:
                        os.symlink(link, os.path.join(target, name))
                os.chmod(os.path.join(outside, "victim"), 0o640)
                before_outside = snapshot(outside, True)
                result = run_script("bash", self.variants[fmt][0], target)
                self.assertEqual(snapshot(outside, True), before_outside, result.stderr)
                self.assert_recreated(fmt, target, result)


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    with common.work_directory("kofrel-shar-") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
