"""mtree manifests against NetBSD's mtree program (from mtree-netbsd).

A tree with awkward names (blanks, tabs, a newline, "#", "=", backslashes,
glob characters, non-ASCII), an empty and a large file, a hard link, a
symbolic link, a FIFO and an empty directory, with fixed times:

  - manifests that mtree writes of it (`mtree -c`, and the full-path
    form `mtree -C`, with every digest keyword) are read by the library
    (kofrel_dump, run in the tree) and give its entries: names, types,
    permissions, owners, sizes, times, link targets and data;
  - manifests that strunk writes of it (`strunk --format mtree`, with
    the digest, "use-set" and "indent" options) verify clean with
    `mtree -f SPEC -p TREE`, and mtree reports the file once one is
    changed (its size, or only its bytes when digests are written);
  - `strunk -cf out.tar @SPEC` archives the files a manifest names,
    with their bytes from the tree, as Python's tarfile reads them;
  - hostile manifests (".." paths, absolute paths, symbolic links on
    the way) neither read files outside the tree into an archive nor write
    outside the directory they are extracted into.

Run as `python3 mtree_test.py PATH_TO_KOFREL_DUMP`; strunk is taken from
the same build.  A missing mtree fails the run.
"""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

DUMP = None
STRUNK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
MTIME = (1234567890, 123456789)
SECRET = b"outside-secret-bytes\n"

ALL_DIGESTS = "cksum,md5digest,rmd160digest,sha1digest,sha256digest,sha384digest,sha512digest"

FILES = {
    "plain.txt": b"hello\n",
    "a b": b"blank in the name\n",
    "tab\there": b"tab\n",
    "new\nline": b"newline\n",
    "ha#sh": b"hash\n",
    "eq=x": b"equals\n",
    "back\\slash": b"backslash\n",
    "st*ar[1]?": b"glob\n",
    "-dash": b"dash\n",
    "n\u00e9\u00fc.txt": b"non-ASCII\n",
    "empty": b"",
    "dir/large.bin": bytes((i * 131 + 7) % 251 for i in range(300000)),
    "dir/sub dir/deep": b"deep\n",
}


def make_tree(root):
    """The tree of FILES with a hard link, a symbolic link, a FIFO, an
    empty directory and a private file; every time fixed."""
    for name, data in FILES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.chmod(os.path.join(root, "plain.txt"), 0o600)
    os.chmod(os.path.join(root, "dir/sub dir/deep"), 0o755)
    os.link(os.path.join(root, "a b"), os.path.join(root, "dir/hard"))
    os.symlink("../a b", os.path.join(root, "dir/link to a b"))
    os.mkfifo(os.path.join(root, "fifo"))
    os.mkdir(os.path.join(root, "empty dir"))
    stamp = MTIME[0] * 10**9 + MTIME[1]
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), ns=(stamp, stamp), follow_symlinks=False)
    os.utime(root, ns=(stamp, stamp))


def tree_entries(root):
    """What the library should report of each path under root, by the
    path relative to root ("." for root)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in ["."] if dirpath == root else []:
            found["."] = describe(root)
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root)] = describe(path)
    return found


def describe(path):
    st = os.lstat(path)
    kind = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "symlink",
            stat.S_IFIFO: "fifo"}[stat.S_IFMT(st.st_mode)]
    e = {"type": kind, "perm": stat.S_IMODE(st.st_mode), "uid": st.st_uid, "gid": st.st_gid,
         "mtime": (st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9)}
    if kind == "file":
        with open(path, "rb") as f:
            data = f.read()
        e["size"] = len(data)
        e["sha256"] = hashlib.sha256(data).hexdigest()
    if kind == "symlink":
        e["symlink"] = os.readlink(path)
    return e


def strunk(*args, cwd=None):
    return subprocess.run([STRUNK, *args], capture_output=True, env=ENV, cwd=cwd, timeout=300)


def dump(spec, cwd):
    """kofrel_dump over the manifest, run in the tree it names."""
    result = subprocess.run([DUMP, spec], capture_output=True, env=common.tool_env(), cwd=cwd,
                            timeout=300)
    lines = [json.loads(line) for line in result.stdout.decode("ascii").splitlines()]
    return result, [r for r in lines if "end" not in r], lines[-1] if lines else None


def normal_path(path):
    """A manifest's path as relative to its tree: "./a" and "a" alike."""
    return path[2:] if path.startswith("./") else path


class MtreeInterop(common.InteropCase):

    @classmethod
    def setUpClass(cls):
        common.require_programs("mtree")
        cls.work = common.TempDir("kofrel-mtree-")
        cls.tree = cls.work.join("tree")
        os.mkdir(cls.tree)
        make_tree(cls.tree)
        cls.expected = tree_entries(cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def fresh_copy(self, name):
        """A copy of the tree that a test may change."""
        copy = self.work.join(name)
        shutil.rmtree(copy, ignore_errors=True)
        subprocess.run(["cp", "-a", self.tree, copy], check=True)
        return copy

    def assert_entries_match_tree(self, label, records, tree_expected, names=None):
        """Every record describes its path in the tree as the tree has it; the
        second name of the hard-linked file is a hard link to the first."""
        problems = []
        seen = []
        for r in records:
            path = normal_path(common.to_bytes(r["path"]).decode("utf-8", "surrogateescape"))
            seen.append(path)
            want = tree_expected.get(path)
            if want is None:
                problems.append("%s: %r is not in the tree" % (label, path))
                continue
            got = {"type": r["type"], "perm": int(r["mode"], 8) & 0o7777, "uid": r["uid"],
                   "gid": r["gid"], "mtime": tuple(r["mtime"])}
            if want["type"] == "file":
                got["size"] = r["size"]
                got["sha256"] = r["sha256"]
            if want["type"] == "symlink":
                got["symlink"] = r["symlink"]
            if r["hardlink"] is not None:
                linked = normal_path(r["hardlink"])
                if {path, linked} != {"a b", "dir/hard"}:
                    problems.append("%s: %r is a hard link to %r" % (label, path, linked))
            if got != want:
                problems.append("%s: %r: expected %r, got %r" % (label, path, want, got))
            if r.get("header_status", 0) != 0 or "data_status" in r:
                problems.append("%s: %r: %r" % (label, path, r))
        wanted = sorted(names if names is not None else tree_expected)
        if sorted(seen) != wanted:
            problems.append("%s: paths %r, expected %r" % (label, sorted(seen), wanted))
        if problems:
            self.fail("\n".join(problems))

    # ---- Manifests that mtree writes ---------------------------------------

    def test_reads_the_manifests_mtree_writes(self):
        cases = [
            ("mtree -c", ["-c", "-K", "sha256digest"]),
            ("mtree -c, every keyword", ["-c", "-K", "all"]),
            ("mtree -c, every digest", ["-c", "-K", ALL_DIGESTS]),
        ]
        for label, options in cases:
            with self.subTest(label):
                spec = self.work.join("netbsd.spec")
                with open(spec, "wb") as f:
                    f.write(common.run(["mtree", *options, "-p", self.tree]))
                result, records, end = dump(spec, self.tree)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(end["format"], "mtree")
                self.assert_entries_match_tree(label, records, self.expected)
                # The full-path form of the same manifest.
                full = self.work.join("netbsd-full.spec")
                with open(full, "wb") as f:
                    f.write(common.run(["mtree", "-C", "-K", "all", "-f", spec]))
                result, records, end = dump(full, self.tree)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_entries_match_tree(label + " -C", records, self.expected)

    # ---- Manifests that strunk writes ---------------------------------------

    def write_spec(self, tree, options):
        spec = self.work.join("ours.spec")
        args = ["--format", "mtree"] + (["--options", options] if options else [])
        result = strunk(*args, "-cf", spec, "-C", tree, ".")
        self.assertEqual(result.returncode, 0, result.stderr)
        return spec

    def mtree_verify(self, spec, tree, *options):
        return subprocess.run(["mtree", *options, "-f", spec, "-p", tree], capture_output=True,
                              timeout=300)

    def test_mtree_verifies_what_strunk_writes(self):
        for options in [None, "mtree:" + ALL_DIGESTS, "mtree:use-set,indent,sha256",
                        "mtree:all,use-set", "mtree:dironly,use-set"]:
            with self.subTest(options=options):
                spec = self.write_spec(self.tree, options)
                with open(spec, "rb") as f:
                    self.assertTrue(f.read().startswith(b"#mtree\n"))
                dironly = options is not None and "dironly" in options
                # A manifest of the directories alone is checked by
                # mtree against the directories alone; it still calls the
                # symbolic links "extra" then.
                check = self.mtree_verify(spec, self.tree, *(["-d"] if dironly else []))
                complaints = [line for line in check.stdout.decode().splitlines()
                              if not (dironly and line.startswith("extra: ") and
                                      self.expected[line[7:]]["type"] == "symlink")]
                self.assertEqual((check.returncode, complaints), (0, []), check.stderr)
                # The library reads its own manifest back.
                result, records, _ = dump(spec, self.tree)
                self.assertEqual(result.returncode, 0, result.stderr)
                dirs = [p for p, e in self.expected.items() if e["type"] == "dir"]
                self.assert_entries_match_tree("strunk %s" % options, records, self.expected,
                                               dirs if dironly else None)

    def test_mtree_reports_a_changed_file(self):
        tree = self.fresh_copy("changed")
        spec = self.write_spec(tree, "mtree:sha256,md5")
        path = os.path.join(tree, "dir/sub dir/deep")
        st = os.lstat(path)
        # The same size and time, other bytes: only the digests tell.
        with open(path, "r+b") as f:
            f.write(b"DEEP")
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        check = self.mtree_verify(spec, tree)
        self.assertEqual(check.returncode, 2, check.stdout + check.stderr)
        self.assertIn(b"deep", check.stdout)
        self.assertIn(b"sha256", check.stdout)
        # A longer file: the size and time tell, whatever the keywords.
        spec = self.write_spec(tree, None)
        with open(os.path.join(tree, "a b"), "ab") as f:
            f.write(b"more\n")
        check = self.mtree_verify(spec, tree)
        self.assertEqual(check.returncode, 2, check.stdout + check.stderr)
        self.assertIn(b"size", check.stdout)

    # ---- Archives made from a manifest -------------------------------------

    def assert_archive_holds(self, archive, names):
        """The tar archive holds the named files of the tree with their bytes."""
        with tarfile.open(archive) as tf:
            members = {normal_path(m.name.rstrip("/")) or ".": m for m in tf.getmembers()}
            self.assertEqual(sorted(members), sorted(names))
            for name in names:
                want = self.expected[name]
                m = members[name]
                if want["type"] == "file" and not m.islnk():
                    self.assertEqual(hashlib.sha256(tf.extractfile(m).read()).hexdigest(),
                                     want["sha256"], name)
                if want["type"] == "symlink":
                    self.assertEqual(m.linkname, want["symlink"], name)

    def test_create_archives_the_files_a_manifest_names(self):
        netbsd = self.work.join("create.spec")
        with open(netbsd, "wb") as f:
            f.write(common.run(["mtree", "-c", "-K", "sha256digest", "-p", self.tree]))
        ours = self.write_spec(self.tree, "mtree:sha512")
        # A manifest of a few of the files, in another order.
        partial = self.work.join("partial.spec")
        with open(partial, "wb") as f:
            f.write(b"#mtree\n./dir/large.bin type=file\n./n\\303\\251\\303\\274.txt type=file\n"
                    b"a\\sb type=file\ndir type=dir\nlink\\040to\\040a\\040b type=link "
                    b"link=../a\\040b\n..\n")
        cases = [("mtree's", netbsd, list(self.expected)),
                 ("strunk's", ours, list(self.expected)),
                 ("partial", partial, ["dir/large.bin", "n\u00e9\u00fc.txt", "a b", "dir",
                                       "dir/link to a b"])]
        for label, spec, names in cases:
            with self.subTest(label):
                archive = self.work.join("from-spec.tar")
                result = strunk("-cf", archive, "@" + spec, cwd=self.tree)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_archive_holds(archive, names)

    # ---- Hostile manifests ----------------------------------------------------

    def hostile_box(self):
        """A fresh directory with "outside" (holding the secret) and "inside"
        (the current directory of the run, with a link that leads out)."""
        box = self.work.join("box")
        shutil.rmtree(box, ignore_errors=True)
        os.makedirs(os.path.join(box, "outside"))
        os.makedirs(os.path.join(box, "inside", "real"))
        with open(os.path.join(box, "outside", "secret"), "wb") as f:
            f.write(SECRET)
        with open(os.path.join(box, "inside", "data"), "wb") as f:
            f.write(b"inside data\n")
        os.symlink("../outside", os.path.join(box, "inside", "out"))
        os.symlink("../out", os.path.join(box, "inside", "real", "up"))
        os.symlink("../outside/secret", os.path.join(box, "inside", "secret-link"))
        return box

    @staticmethod
    def escaped(path):
        return "".join("\\%03o" % b if b in b"/ " else chr(b) for b in path.encode())

    def listing(self, directory):
        found = {}
        for dirpath, dirnames, filenames in os.walk(directory):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                st = os.lstat(path)
                found[os.path.relpath(path, directory)] = (st.st_mode, st.st_size, st.st_mtime_ns)
        return found

    def test_hostile_manifests_read_nothing_outside(self):
        box = self.hostile_box()
        secret = os.path.join(box, "outside", "secret")
        lines = ["../outside/secret type=file",
                 self.escaped(secret) + " type=file",
                 "out/secret type=file",
                 "real/up/secret type=file",
                 "real/../../outside/secret type=file",
                 "secret-link type=file",
                 "x1 type=file contents=../outside/secret",
                 "x2 type=file contents=" + self.escaped(secret),
                 "x3 type=file contents=out/secret",
                 "x4 type=file contents=secret-link",
                 "data type=file"]
        spec = os.path.join(box, "hostile.spec")
        with open(spec, "w") as f:
            f.write("#mtree\n" + "\n".join(lines) + "\n")
        archive = os.path.join(box, "hostile.tar")
        result = strunk("-cf", archive, "@" + spec, cwd=os.path.join(box, "inside"))
        with open(archive, "rb") as f:
            self.assertNotIn(SECRET, f.read())
        with tarfile.open(archive) as tf:
            data = tf.extractfile(tf.getmember("data")).read()
            self.assertEqual(data, b"inside data\n")
        # Each refusal is told, with the path it refused.
        for line in lines[:-1]:
            name = line.split(" ")[0]
            if name.startswith("x"):
                name = line.split("contents=")[1]
            shown = name.replace("\\057", "/").replace("\\040", " ")
            self.assertIn(shown.encode(), result.stderr)
        # A refused file fails the run, as a file that cannot be read does:
        # one line per refusal and the closing one.
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), len(lines), result.stderr)
        self.assertTrue(result.stderr.endswith(b"Error exit delayed from previous errors.\n"),
                        result.stderr)

    def test_hostile_manifests_extract_nothing_outside(self):
        box = self.hostile_box()
        before = self.listing(os.path.join(box, "outside"))
        target = os.path.join(box, "outside", "made")
        spec = os.path.join(box, "extract.spec")
        with open(spec, "w") as f:
            f.write("#mtree\n"
                    "../outside/dotdot type=file contents=data\n"
                    "real/../../outside/dotdot2 type=file contents=data\n"
                    + self.escaped(target) + " type=file contents=data\n"
                    "out/through-link type=file contents=data\n"
                    "newlink type=link link=" + self.escaped(os.path.join(box, "outside")) + "\n"
                    "newlink/through-new-link type=file contents=data\n")
        dest = os.path.join(box, "inside")
        result = strunk("-xf", spec, cwd=dest)
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.listing(os.path.join(box, "outside")), before)
        self.assertFalse(os.path.lexists(target))
        # The absolute name lands inside, with its leading "/" taken off.
        inside = os.path.join(dest, target.lstrip("/"))
        with open(inside, "rb") as f:
            self.assertEqual(f.read(), b"inside data\n")


def main():
    global DUMP, STRUNK
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH_TO_KOFREL_DUMP [unittest options]" % sys.argv[0])
    DUMP = os.path.abspath(sys.argv[1])
    _, (STRUNK,) = common.programs_from_argv("strunk")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
