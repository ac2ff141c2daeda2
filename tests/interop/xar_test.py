"""xar archives made by xar_gen.py (every heap encoding, SHA-1 and MD5
checksums, extended attributes, a hard-link group, a symbolic link, base64
and non-ASCII names), listed and extracted by `strunk` from a file and from
a pipe, and compared with what 7-Zip lists and extracts from the same
archives: names, sizes, bytes, link targets.  This 7-Zip lists xz and lzma
members of a xar but does not extract them; their stored bytes are carved
out of the heap and decoded by 7-Zip as plain .xz and .lzma files instead.

Then damaged and hostile archives: every cut of a small archive, an
external entity that names a local file (a FIFO, which would hang the run
if opened, and a file whose text must appear nowhere), a billion-laughs
TOC, a wrong TOC checksum, data past the end of the input, a loop of
parents, names with "..", a wrong data checksum: each must fail with a
message and a status below 128, and nothing may be written outside the
extraction directory."""

import base64
import hashlib
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

import interop_common as common
import xar_gen
from xar_gen import File

STRUNK = None
DUMP = None
WORK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")


def run_tool(cmd, input_bytes=None, cwd=None, timeout=120):
    env = common.tool_env()
    env["TZ"] = "UTC"
    return subprocess.run(cmd, input=input_bytes, capture_output=True, cwd=cwd, env=env,
                          timeout=timeout)


def strunk(*args, input_bytes=None, cwd=None, timeout=120):
    return run_tool([STRUNK, *args], input_bytes=input_bytes, cwd=cwd, timeout=timeout)


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def fresh_dir():
    return tempfile.mkdtemp(dir=WORK)


def tree_of(root):
    """Every path under root: ("dir",), ("file", bytes, inode) or ("link", target)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    found[rel] = ("file", f.read(), st.st_ino)
    return found


def sevenzip_items(path):
    """7-Zip's technical listing: path -> its fields, without its
    pseudo-entry for the TOC."""
    out = common.run(["7zz", "l", "-slt", path], env=ENV).decode("utf-8")
    body = out.split("\n----------\n", 1)[1]
    items = {}
    for block in body.strip().split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        items[fields["Path"]] = fields
    items.pop("[TOC].xml", None)
    return items


def toc_of(archive):
    """The parsed TOC and the heap's first byte."""
    compressed = int.from_bytes(archive[8:16], "big")
    text = zlib.decompress(archive[28:28 + compressed])
    return ElementTree.fromstring(text), 28 + compressed


def stored_regions(archive):
    """File name -> (encoding style, stored bytes) for every file with data,
    read straight from the TOC and the heap."""
    root, heap = toc_of(archive)
    regions = {}
    for f in root.iter("file"):
        data = f.find("data")
        if data is None:
            continue
        offset, length = int(data.findtext("offset")), int(data.findtext("length"))
        regions[f.findtext("name")] = (data.find("encoding").get("style"),
                                       archive[heap + offset:heap + offset + length])
    return regions


def expected_paths(files):
    """Path -> File for the generator's tree."""
    paths = {}

    def walk(f, prefix):
        name = f.name.decode("utf-8") if isinstance(f.name, bytes) else f.name
        path = prefix + name
        paths[path] = f
        for child in f.children:
            walk(child, path + "/")
    for top in files:
        walk(top, "")
    return paths


def sevenzip_name(f, path):
    """The name 7-Zip shows: a base64 name as its undecoded text."""
    if not f.base64_name:
        return path
    raw = f.name if isinstance(f.name, bytes) else f.name.encode()
    return base64.b64encode(raw).decode()


class XarPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("7zz")
        cls.files = xar_gen.sample_files()
        cls.archive = xar_gen.build(cls.files)
        cls.path = write("sample.xar", cls.archive)
        cls.paths = expected_paths(cls.files)

    def test_listing_agrees_with_7zip(self):
        items = sevenzip_items(self.path)
        self.assertEqual(sorted(items), sorted(sevenzip_name(f, p) for p, f in self.paths.items()))
        result = strunk("-tf", self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(result.stdout.decode("utf-8").splitlines()), sorted(self.paths))
        d = common.dump(self.path, "--list")
        self.assertEqual(d.returncode, 0, d.describe())
        types = {"dir": "directory", "file": "file", "symlink": "symlink"}
        for e in d.entries:
            f = self.paths[e["path"]]
            theirs = items[sevenzip_name(f, e["path"])]
            with self.subTest(path=e["path"]):
                kind = "hardlink" if e["hardlink"] else types[e["type"]]
                self.assertEqual(theirs["Type"], kind)
                self.assertEqual((theirs["User"], theirs["Group"]), (e["uname"], e["gname"]))
                self.assertEqual((int(theirs["User ID"]), int(theirs["Group ID"])),
                                 (e["uid"], e["gid"]))
                self.assertEqual(theirs["Symbolic Link"], e["symlink"] or "")
                if kind == "file":
                    self.assertEqual(int(theirs["Size"]), e["size"])
                if theirs["Mode"]:  # 7-Zip shows a mode only where the TOC has one
                    self.assertEqual(stat.filemode(int(e["mode"], 8)), theirs["Mode"])

    def test_fields_and_extended_attributes(self):
        d = common.dump(self.path)
        self.assertEqual(d.returncode, 0, d.describe())
        by_path = {e["path"]: e for e in d.entries}
        for path, f in self.paths.items():
            with self.subTest(path=path):
                e = by_path[path]
                self.assertEqual((e["uid"], e["gid"], e["uname"], e["gname"]),
                                 (f.uid, f.gid, f.user, f.group))
                self.assertEqual(e["mtime"], [f.mtime, 0])
                if f.mode is not None:
                    self.assertEqual(int(e["mode"], 8) & 0o7777, f.mode)
                want = {name: value.hex() for name, value, *_ in f.xattrs}
                self.assertEqual(e["xattrs"], want)
                if f.kind == "file" and f.data is not None:
                    self.assertEqual(e["sha256"], hashlib.sha256(f.data).hexdigest())
        self.assertEqual(by_path["link1.txt"]["hardlink"], "original.txt")
        self.assertEqual(by_path["original.txt"]["nlink"], 3)
        self.assertEqual(by_path["symlink"]["symlink"], "docs/readme.txt")

    def sevenzip_extract(self):
        target = fresh_dir()
        result = subprocess.run(["7zz", "x", "-y", "-o" + target, self.path], capture_output=True,
                                env=ENV)
        unsupported = {line.split(" : ", 1)[1] for line in result.stderr.decode().splitlines()
                       if line.startswith("ERROR: Unsupported Method : ")}
        return target, result, unsupported

    def test_extraction_agrees_with_7zip_from_file_and_pipe(self):
        target7, result7, unsupported = self.sevenzip_extract()
        # The only members this 7-Zip refuses are the xz and lzma ones.
        lzma_family = {path for path, f in self.paths.items()
                       if f.kind == "file" and f.encoding in ("xz", "lzma")}
        self.assertEqual(unsupported, lzma_family, result7.stderr)
        seven = tree_of(target7)
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                target = fresh_dir()
                if source == "file":
                    result = strunk("-xf", self.path, "-C", target)
                else:
                    result = strunk("-xf", "-", "-C", target, input_bytes=self.archive)
                self.assertEqual(result.returncode, 0, result.stderr)
                ours = tree_of(target)
                self.assertEqual(sorted(ours), sorted(self.paths))
                for path, f in self.paths.items():
                    got = ours[path]
                    theirs = seven.get(sevenzip_name(f, path))
                    if f.kind == "directory":
                        self.assertEqual(got, ("dir",), path)
                        self.assertEqual(theirs, ("dir",), path)
                    elif f.kind == "symlink":
                        self.assertEqual(got, ("link", f.link), path)
                        self.assertEqual(theirs, ("link", f.link), path)
                    elif f.hardlink_of is not None:
                        # 7-Zip knows no hard links: it writes an empty file.
                        source_file = ours[f.hardlink_of.name]
                        self.assertEqual(got, source_file, path)
                    elif path in lzma_family:
                        self.assertEqual(got[1], f.data, path)
                    else:
                        self.assertEqual(got[1], theirs[1], path)
                        self.assertEqual(got[1], f.data, path)

    def test_lzma_family_stored_bytes_decode_with_7zip(self):
        """The xz and lzma-alone data the generator stores is what 7-Zip's
        own decoders make of it, as the reader does."""
        regions = stored_regions(self.archive)
        checked = 0
        for path, f in self.paths.items():
            if f.kind != "file" or f.encoding not in ("xz", "lzma"):
                continue
            style, stored = regions[f.name]
            self.assertEqual(style, xar_gen.STYLES[f.encoding])
            carved = write("carved." + f.encoding, stored)
            out = common.run(["7zz", "e", "-so", "-t" + f.encoding, carved], env=ENV)
            self.assertEqual(out, f.data, path)
            checked += 1
        self.assertEqual(checked, 2)

    def test_files_without_a_mode_are_not_writable_by_others(self):
        archive = xar_gen.build([File("d", kind="directory", children=[File("f", data=b"x")])])
        target = fresh_dir()
        result = strunk("-xf", write("nomode.xar", archive), "-C", target)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(target, "d")).st_mode) & 0o022, 0)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(target, "d/f")).st_mode), 0o644)

    def test_verbose_listing_names_the_format(self):
        result = strunk("-tvvvf", self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"Archive Format: xar", result.stdout)


BILLION_LAUGHS = (
    '<?xml version="1.0"?>\n<!DOCTYPE lolz [\n <!ENTITY lol "lol">\n'
    + "".join(' <!ENTITY lol%d "%s">\n' % (i, ("&lol%s;" % ("" if i == 1 else i - 1)) * 10)
              for i in range(1, 10))
    + ']>\n<xar><toc><file id="1"><name>&lol9;</name><type>file</type></file></toc></xar>\n')


def external_entity_toc(path):
    return ('<?xml version="1.0"?>\n<!DOCTYPE xar [ <!ENTITY e SYSTEM "file://%s"> ]>\n'
            '<xar><toc><file id="1"><name>&e;</name><type>file</type></file>'
            '<file id="2"><name>x</name><link>&e;</link><type>symlink</type></file>'
            '</toc></xar>\n' % path)


class XarHostile(unittest.TestCase):
    """Each archive is listed and extracted (into a directory of its own
    inside a sentinel directory, which must stay otherwise empty)."""

    @classmethod
    def setUpClass(cls):
        cls.secret_dir = tempfile.mkdtemp(dir=WORK)
        cls.secret = os.path.join(cls.secret_dir, "secret.txt")
        cls.secret_text = b"TOP-SECRET-4711"
        with open(cls.secret, "wb") as f:
            f.write(cls.secret_text)
        cls.fifo = os.path.join(cls.secret_dir, "fifo")
        os.mkfifo(cls.fifo)

    def assert_fails_cleanly(self, label, data, message=None, modes=("-tf", "-xf")):
        for mode in modes:
            with self.subTest(archive=label, mode=mode):
                outer = fresh_dir()
                target = os.path.join(outer, "target")
                os.mkdir(target)
                result = strunk(mode, "-", "-C", target, input_bytes=data, timeout=60)
                stderr = result.stderr.decode(errors="replace")
                self.assertNotEqual(result.returncode, 0, stderr)
                self.assertIn(result.returncode, (1, 2), stderr)
                self.assertNotIn("Sanitizer", stderr)
                self.assertNotIn("runtime error", stderr)
                self.assertTrue(stderr.strip(), "no message")
                if message is not None:
                    self.assertIn(message, stderr)
                self.assertEqual(os.listdir(outer), ["target"])
                self.assertNotIn(self.secret_text, result.stdout + result.stderr)
                for path, node in tree_of(target).items():
                    self.assertNotIn(self.secret_text, path.encode())
                    if node[0] == "file":
                        self.assertNotIn(self.secret_text, node[1])
                    if node[0] == "link":
                        self.assertNotIn(self.secret_text, node[1].encode())

    def test_every_cut_of_a_small_archive_fails(self):
        data = xar_gen.build([
            File("d", kind="directory", mode=0o755, children=[
                File("f", data=xar_gen.pattern(600, 1), encoding="gzip")]),
            File("g", data=b"last", encoding="none", xattrs=[("user.a", b"v")]),
        ])
        for cut in range(1, len(data)):  # an empty input is an empty archive
            outer = fresh_dir()
            target = os.path.join(outer, "target")
            os.mkdir(target)
            for mode in ("-tf", "-xf"):
                result = strunk(mode, "-", "-C", target, input_bytes=data[:cut])
                stderr = result.stderr.decode(errors="replace")
                self.assertIn(result.returncode, (1, 2), "cut %d %s: %s" % (cut, mode, stderr))
                self.assertNotIn("Sanitizer", stderr)
                self.assertTrue(stderr.strip(), "cut %d %s: no message" % (cut, mode))
            self.assertEqual(os.listdir(outer), ["target"])

    def test_external_entities_are_never_read(self):
        for path in (self.secret, self.fifo):
            self.assert_fails_cleanly("entity " + path, xar_gen.build(
                [], toc_text=external_entity_toc(path)), "XML Parsing error")

    def test_billion_laughs(self):
        self.assert_fails_cleanly("billion laughs", xar_gen.build([], toc_text=BILLION_LAUGHS),
                                  "XML Parsing error")

    def test_wrong_toc_checksum(self):
        self.assert_fails_cleanly("TOC checksum", xar_gen.build(
            [File("f", data=b"x")], stored_toc_checksum=b"\0" * 20), "Sumcheck error")
        self.assert_fails_cleanly("TOC checksum size", xar_gen.build(
            [File("f", data=b"x")], checksum_size=16), "Sumcheck error")

    def test_data_past_the_end(self):
        self.assert_fails_cleanly("offset past the end", xar_gen.build(
            [File("f", data=b"abc", data_fields={"offset": 1 << 40})]))
        self.assert_fails_cleanly("length past the end", xar_gen.build(
            [File("f", data=b"abc", encoding="none", data_fields={"length": 1000})]))

    def test_wrong_data_checksum(self):
        # Listing passes over the data unread, as for every format.
        for field in ("archived", "extracted"):
            self.assert_fails_cleanly(field, xar_gen.build(
                [File("f", data=b"payload", data_fields={field: "00" * 20})]),
                "Sumcheck error", modes=("-xf",))

    def test_loop_of_parents(self):
        # Ids 2, 1, 2 nested: by id, each one's parent is the other.
        loop = File("a", kind="directory", file_id=2, children=[
            File("b", kind="directory", file_id=1, children=[
                File("c", data=b"x", file_id=2)])])
        self.assert_fails_cleanly("loop", xar_gen.build([loop]), "Skipping")

    def test_names_that_leave_the_target(self):
        outside = File("../x", data=b"x")
        cases = {
            "dot dot": [File("..", kind="directory", children=[File("escape", data=b"x")])],
            "slash": [File("../escape", data=b"x")],
            "absolute": [File("/tmp/escape", data=b"x")],
            "base64": [File(b"../escape", base64_name=True, data=b"x")],
            "NUL": [File(b"a\0../b", base64_name=True, data=b"x")],
            "hard link": [outside, File("inside", hardlink_of=outside)],
        }
        for label, files in cases.items():
            self.assert_fails_cleanly(label, xar_gen.build(files), "Skipping")


def main():
    global STRUNK, DUMP, WORK
    if len(sys.argv) > 1:
        DUMP = os.path.abspath(sys.argv[1])
    _, (STRUNK,) = common.programs_from_argv("strunk")
    common.TOOL = DUMP
    with common.work_directory("kofrel-xar-") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
