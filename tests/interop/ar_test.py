"""ar archives against binutils and dpkg-deb.

Run as `python3 ar_test.py PATH_TO_KOFREL_DUMP`; strunk is taken from the
build directory above the tool's.

Reading: archives that binutils `ar rc` makes (the GNU variant, with long
names in its filename table, with and without the symbol table `ar s`
adds, with real times and owners), a BSD archive made here (this
binutils writes no BSD archives, but lists them, so `ar` stays the
control), and a Debian package that `dpkg-deb --build` makes: `strunk -tf`
lists what `ar t` lists, `strunk -xf` (from the file and from a pipe)
gives the bytes and times `ar xo` gives, and kofrel_dump reports the
modes, owners and sizes `ar tv` shows.  Every cut of a small archive that
is not at a member's end fails the run.

Writing: what `strunk -c --format ar|arbsd|argnu|arsvr4` writes is listed
and extracted by `ar`, to a file and to standard output, long names and
names with spaces included; a directory fails that member alone.  In the
GNU variant strunk makes the symbol index and the filename table itself:
a static library of objects with strong, weak and common symbols and a
long name links and runs without `ranlib`, and `ranlib` run on a copy
changes no byte of it, for objects of both ELF classes and byte orders
and when the members are held in a temporary file while it is written.
GCC's slim LTO objects are the one difference: binutils asks the
compiler's plugin for their symbols, strunk leaves them out of the index.

Hostile members ("..", absolute names, names that lead through a symbolic
link, a name that stands on a link) go through the disk writer's guards:
nothing outside the extraction directory changes.
"""

import os
import shutil
import struct
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
MTIME = 1234567890


def strunk(*args, input_bytes=None, cwd=None):
    return subprocess.run([STRUNK, *args], input=input_bytes, capture_output=True, env=ENV,
                          cwd=cwd, timeout=300)


def ar(*args, cwd=None):
    return common.run(["ar", *args], cwd=cwd, env=ENV)


def ar_member(name_field, data, mode=b"100644", mtime=MTIME, uid=1000, gid=100):
    """One member: the header with `name_field`, the data, its padding."""
    header = (name_field.ljust(16) + b"%-12d%-6d%-6d" % (mtime, uid, gid) + mode.ljust(8)
              + b"%-10d" % len(data) + b"`\n")
    return header + data + (b"\n" if len(data) % 2 else b"")


def bsd_archive(members):
    """A BSD archive of (name, data) pairs: a name of 16 bytes or more, or
    with a space or a slash in it, opens the member's data (binutils reads
    at most 15 bytes of a name field)."""
    out = b"!<arch>\n"
    for name, data in members:
        if len(name) > 15 or b" " in name or b"/" in name:
            out += ar_member(b"#1/%d" % len(name), name + data)
        else:
            out += ar_member(name, data)
    return out


def member_ends(archive):
    """The offsets at which each member of an archive ends (with padding)."""
    ends, pos = [8], 8
    while pos + 60 <= len(archive):
        size = int(archive[pos + 48:pos + 58].strip())
        pos += 60 + size + size % 2
        ends.append(pos)
    return ends


def tree_of(root):
    """Every path under root: its bytes (None for a directory) and mtime."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            result[os.path.relpath(full, root)] = (stat.S_IFMT(st.st_mode), data,
                                                   int(st.st_mtime))
    return result


def ar_tv(path):
    """What `ar tv` says of each member: permissions, uid, gid, size."""
    rows = []
    for line in ar("tv", path).decode("utf-8").splitlines():
        perms, ids, size, rest = line.split(None, 3)
        uid, gid = ids.split("/")
        bits = 0
        for i, c in enumerate(perms[:9]):
            if c != "-":
                bits |= 1 << (8 - i)
        rows.append((rest.split(None, 4)[4], bits, int(uid), int(gid), int(size)))
    return rows


def compile_object(directory, name, source):
    path = os.path.join(directory, name + ".c")
    with open(path, "w") as f:
        f.write(source)
    common.run(["cc", "-c", "-o", os.path.join(directory, name + ".o"), path])
    return name + ".o"


def fresh_dir():
    return tempfile.mkdtemp(dir=WORK)


def members_of(archive):
    """The (name field, data) of each member of an archive's bytes."""
    members, pos = [], 8
    while pos + 60 <= len(archive):
        size = int(archive[pos + 48:pos + 58].strip())
        members.append((archive[pos:pos + 16].rstrip(b" "), archive[pos + 60:pos + 60 + size]))
        pos += 60 + size + size % 2
    return members


def symbol_index(archive):
    """The (symbol, member offset) pairs of an archive's "/" or "/SYM64/"
    member, or None when it has none."""
    for name, data in members_of(archive)[:1]:
        word = {b"/": 4, b"/SYM64/": 8}.get(name)
        if word is None:
            return None
        code = ">I" if word == 4 else ">Q"
        (count,) = struct.unpack_from(code, data)
        offsets = [struct.unpack_from(code, data, word * (1 + i))[0] for i in range(count)]
        names = data[word * (1 + count):].split(b"\0")[:count]
        return list(zip(names, offsets))
    return None


def elf_object(bits, big_endian, symbols):
    """A minimal ELF relocatable object: an empty .text, a .strtab that
    also names the sections, and a .symtab of `symbols`, (name, binding,
    section index) triples with the local ones first."""
    e = ">" if big_endian else "<"
    strtab = b"\0.text\0.strtab\0.symtab\0"
    entries = []
    for name, binding, section in symbols:
        entries.append((len(strtab), binding, section))
        strtab += name.encode() + b"\0"
    if bits == 32:
        ehsize, symsize, head = 52, 16, "HHIIIIIHHHHHH"
        sym = lambda n, b, x: struct.pack(e + "IIIBBH", n, 0, 0, (b << 4) | 1, 0, x)
        shdr = lambda *f: struct.pack(e + "10I", *f)
    else:
        ehsize, symsize, head = 64, 24, "HHIQQQIHHHHHH"
        sym = lambda n, b, x: struct.pack(e + "IBBHQQ", n, (b << 4) | 1, 0, x, 0, 0)
        shdr = lambda *f: struct.pack(e + "IIQQQQIIQQ", *f)
    symtab = b"\0" * symsize + b"".join(sym(*entry) for entry in entries)
    first_global = 1 + sum(1 for entry in symbols if entry[1] == 0)
    symtab_offset = ehsize + len(strtab) + (-(ehsize + len(strtab)) % 8)
    section_table = symtab_offset + len(symtab)
    sections = (shdr(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
                + shdr(1, 1, 6, 0, ehsize, 0, 0, 0, 1, 0)
                + shdr(7, 3, 0, 0, ehsize, len(strtab), 0, 0, 1, 0)
                + shdr(15, 2, 0, 0, symtab_offset, len(symtab), 2, first_global, 8, symsize))
    ident = b"\x7fELF" + bytes([bits // 32, 2 if big_endian else 1, 1]) + b"\0" * 9
    header = ident + struct.pack(e + head, 1, 0, 1, 0, 0, section_table, 0, ehsize, 0, 0,
                                 len(sections) // 4, 4, 2)
    body = header + strtab
    return body + b"\0" * (symtab_offset - len(body)) + symtab + sections


class ArRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("ar", "ranlib", "cc", "dpkg-deb")
        cls.src = os.path.join(WORK, "read-src")
        os.makedirs(cls.src)
        cls.objects = [
            compile_object(cls.src, "a_very_long_object_name", "int f1(void) { return 1; }\n"),
            compile_object(cls.src, "s", "int f2(void) { return 2; }\n"),
        ]
        cls.files = {
            "odd.txt": b"odd",
            "empty": b"",
            "with space.txt": b"spaced\n",
            "exactly15bytes_": b"fifteen",
            "exactly_16_bytes": b"sixteen",
            "another_long_file_name.txt": b"long\n" * 300,
        }
        for name, data in cls.files.items():
            path = os.path.join(cls.src, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (MTIME, MTIME))
        members = cls.objects + list(cls.files)
        cls.archives = {}

        def archive(label, *ar_args, names=members):
            path = os.path.join(WORK, label.replace(" ", "-") + ".a")
            ar(*ar_args, path, *names, cwd=cls.src)
            cls.archives[label] = path
            return path

        archive("ar rcS without index", "rcS")
        ar("s", archive("ar rc then ar s", "rc"))
        archive("ar rcU real times and owners", "rcU")
        archive("ar rc text only", "rc", names=list(cls.files))
        bsd = os.path.join(WORK, "bsd.a")
        with open(bsd, "wb") as f:
            f.write(bsd_archive([(n.encode(), d) for n, d in cls.files.items()]
                                + [(b"__.SYMDEF", b"\0" * 8)]))
        cls.archives["BSD made here"] = bsd
        cls.archives["dpkg-deb"] = cls.debian_package()

    @classmethod
    def debian_package(cls):
        root = os.path.join(WORK, "pkg")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr/share/doc/kofrel-test"))
        with open(os.path.join(root, "DEBIAN/control"), "w") as f:
            f.write("Package: kofrel-test\nVersion: 1.0\nArchitecture: all\n"
                    "Maintainer: Nobody <nobody@example.org>\nDescription: test package\n")
        with open(os.path.join(root, "usr/share/doc/kofrel-test/README"), "w") as f:
            f.write("a test\n" * 100)
        path = os.path.join(WORK, "kofrel-test.deb")
        common.run(["dpkg-deb", "--root-owner-group", "--build", root, path], env=ENV)
        return path

    def test_listing_matches_ar_t(self):
        for label, path in self.archives.items():
            with self.subTest(archive=label):
                result = strunk("-tf", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                names = [n for n in ar("t", path).decode().splitlines() if n != "__.SYMDEF"]
                self.assertEqual(result.stdout.decode().splitlines(), names)

    def test_extraction_matches_ar_x_from_file_and_pipe(self):
        for label, path in self.archives.items():
            expected_dir = fresh_dir()
            ar("xo", path, cwd=expected_dir)
            expected = tree_of(expected_dir)
            expected.pop("__.SYMDEF", None)  # ar extracts the BSD table; it is no file
            for source in ("file", "pipe"):
                with self.subTest(archive=label, source=source):
                    target = fresh_dir()
                    if source == "file":
                        result = strunk("-xf", path, "-C", target)
                    else:
                        with open(path, "rb") as f:
                            result = strunk("-xf", "-", "-C", target, input_bytes=f.read())
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(tree_of(target), expected)

    def test_fields_match_ar_tv(self):
        for label in ("ar rcU real times and owners", "BSD made here", "dpkg-deb"):
            path = self.archives[label]
            with self.subTest(archive=label):
                d = common.dump(path)
                self.assertEqual(d.returncode, 0, d.describe())
                got = [(e["path"], int(e["mode"], 8) & 0o777, e["uid"], e["gid"], e["size"])
                       for e in d.entries if e["path"] not in ("/", "//", "__.SYMDEF")]
                want = [row for row in ar_tv(path) if row[0] != "__.SYMDEF"]
                self.assertEqual(got, want)
                self.assertTrue(all(e["type"] == "file" for e in d.entries))

    def test_every_cut_inside_a_member_fails(self):
        with open(self.archives["ar rc text only"], "rb") as f:
            data = f.read()
        ends = set(member_ends(data))
        for cut in range(1, len(data)):
            if cut in ends:
                continue
            for mode in ("-tf", "-xf"):
                with self.subTest(cut=cut, mode=mode):
                    target = fresh_dir()
                    result = strunk(mode, "-", "-C", target, input_bytes=data[:cut])
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertNotEqual(result.stderr, b"")


class ArWrite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        common.require_programs("ar", "ranlib", "cc")
        cls.src = os.path.join(WORK, "write-src")
        os.makedirs(os.path.join(cls.src, "sub"))
        cls.short_files = {"odd.txt": b"odd", "empty": b"", "sub/in_a_dir.txt": b"x" * 1001,
                           "exactly15bytes_": b"15"}
        cls.long_or_spaced = {"with space.txt": b"spaced\n", "exactly_16_bytes": b"16",
                        "a_name_of_twenty_six_bytes": b"twenty six\n"}
        for name, data in {**cls.short_files, **cls.long_or_spaced}.items():
            path = os.path.join(cls.src, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o640)
            os.utime(path, (MTIME, MTIME))

    def check_ar_reads(self, archive, files):
        """ar lists the members by their base names in order and extracts
        their bytes, times and permissions."""
        names = [os.path.basename(n) for n in files]
        self.assertEqual(ar("t", archive).decode().splitlines(), names)
        target = fresh_dir()
        ar("xo", archive, cwd=target)
        for name, data in files.items():
            path = os.path.join(target, os.path.basename(name))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, name)
            self.assertEqual(int(os.stat(path).st_mtime), MTIME, name)
        self.assertEqual([row[1] for row in ar_tv(archive)], [0o640] * len(files))

    def test_ar_reads_what_strunk_writes(self):
        files = {**self.short_files, **self.long_or_spaced}
        for fmt in ("ar", "arbsd", "argnu", "arsvr4"):
            for to_stdout in (False, True):
                with self.subTest(format=fmt, stdout=to_stdout):
                    archive = os.path.join(fresh_dir(), "out.a")
                    if to_stdout:
                        result = strunk("-cf", "-", "--format", fmt, *files, cwd=self.src)
                        with open(archive, "wb") as f:
                            f.write(result.stdout)
                    else:
                        result = strunk("-cf", archive, "--format", fmt, *files, cwd=self.src)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.check_ar_reads(archive, files)
                    listed = strunk("-tf", archive)
                    self.assertEqual(listed.stdout.decode().splitlines(),
                                     [os.path.basename(n) for n in files])

    def test_gnu_directories_fail_alone_and_long_names_do_not(self):
        archive = os.path.join(fresh_dir(), "out.a")
        result = strunk("-cf", archive, "--format", "argnu", "odd.txt",
                        "a_name_of_twenty_six_bytes", "sub", cwd=self.src)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"sub: Regular file required for non-pseudo member", result.stderr)
        self.assertNotIn(b"a_name_of_twenty_six_bytes", result.stderr)
        self.assertEqual(ar("t", archive).decode().splitlines(),
                         ["odd.txt", "a_name_of_twenty_six_bytes", "in_a_dir.txt"])

    def assert_ranlib_agrees(self, library):
        """ranlib, run on a copy, leaves every byte as strunk wrote it."""
        copy = library + ".ranlib"
        shutil.copyfile(library, copy)
        common.run(["ranlib", copy])
        with open(library, "rb") as f:
            ours = f.read()
        with open(copy, "rb") as f:
            theirs = f.read()
        self.assertEqual(symbol_index(ours), symbol_index(theirs))
        self.assertEqual(ours, theirs)
        return symbol_index(ours)

    def test_a_static_library_links_without_ranlib(self):
        work = fresh_dir()
        objects = [
            compile_object(work, "strong", "int answer(void) { return 42; }\n"),
            compile_object(work, "weak", "__attribute__((weak)) int tunable(void) { return 1; }\n"),
            compile_object(work, "a_very_long_object_file_name",
                           "int from_the_long_name(void) { return 3; }\n"),
        ]
        with open(os.path.join(work, "common.c"), "w") as f:
            f.write("int counter;\n")
        common.run(["cc", "-fcommon", "-c", "-o", "common.o", "common.c"], cwd=work)
        objects.append("common.o")
        main = compile_object(work, "main", "int answer(void); int tunable(void);\n"
                              "int from_the_long_name(void); extern int counter;\n"
                              "int main(void) { counter = 4;\n"
                              "  return answer() + tunable() + from_the_long_name() + counter"
                              " - 50; }\n")
        result = strunk("-cf", "libx.a", "--format", "argnu", *objects, cwd=work)
        self.assertEqual(result.returncode, 0, result.stderr)
        library = os.path.join(work, "libx.a")
        self.assertEqual(ar("t", library).decode().splitlines(), objects)
        common.run(["cc", main, "-L.", "-lx", "-o", "prog"], cwd=work)
        common.run([os.path.join(work, "prog")])
        index = self.assert_ranlib_agrees(library)
        self.assertEqual([name for name, _ in index],
                         [b"answer", b"tunable", b"from_the_long_name", b"counter"])
        listed = strunk("-tf", library)
        self.assertEqual(listed.stdout.decode().splitlines(), objects, listed.stderr)

    def test_the_index_matches_ranlib_for_every_object_form(self):
        work = fresh_dir()
        symbols = [("local_one", 0, 1), ("global_one", 1, 1), ("weak_one", 2, 1),
                   ("undefined_one", 1, 0), ("unique_one", 10, 1), ("common_one", 1, 0xfff2),
                   ("absolute_one", 1, 0xfff1)]
        names = []
        for bits in (32, 64):
            for big_endian in (False, True):
                name = "made_%d%s.o" % (bits, "be" if big_endian else "le")
                with open(os.path.join(work, name), "wb") as f:
                    f.write(elf_object(bits, big_endian, symbols))
                names.append(name)
        real = compile_object(work, "real", "int real_one(void) { return 1; }\nint data_one = 2;\n")
        common.run(["objcopy", "-O", "elf32-i386", real, "real32.o"], cwd=work)
        with open(os.path.join(work, "notes.txt"), "wb") as f:
            f.write(b"not an object\n")
        names += [real, "real32.o", "notes.txt"]
        for memory in (None, "0", "1000"):
            with self.subTest(memory=memory):
                options = ["--options", "ar:symbol-table-memory=" + memory] if memory else []
                library = os.path.join(fresh_dir(), "liby.a")
                result = strunk("-cf", library, "--format", "argnu", *options, *names, cwd=work)
                self.assertEqual(result.returncode, 0, result.stderr)
                index = self.assert_ranlib_agrees(library)
                self.assertEqual(len(index), 4 * 5 + 2 * 2)

    def test_slim_lto_objects_stay_out_of_the_index(self):
        work = fresh_dir()
        compile_object(work, "plain", "int plain_one(void) { return 1; }\n")
        with open(os.path.join(work, "lto.c"), "w") as f:
            f.write("int lto_one(void) { return 2; }\n")
        common.run(["cc", "-flto", "-c", "-o", "lto.o", "lto.c"], cwd=work)
        result = strunk("-cf", "libz.a", "--format", "argnu", "plain.o", "lto.o", cwd=work)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(work, "libz.a"), "rb") as f:
            self.assertEqual([n for n, _ in symbol_index(f.read())], [b"plain_one"])
        common.run(["ranlib", "libz.a"], cwd=work)
        with open(os.path.join(work, "libz.a"), "rb") as f:
            self.assertEqual([n for n, _ in symbol_index(f.read())], [b"plain_one", b"lto_one"])

    def test_the_index_can_be_turned_off(self):
        work = fresh_dir()
        obj = compile_object(work, "x", "int answer(void) { return 42; }\n")
        result = strunk("-cf", "libx.a", "--format", "argnu", "--options", "ar:!symbol-table",
                        obj, cwd=work)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(work, "libx.a"), "rb") as f:
            self.assertEqual([n for n, _ in members_of(f.read())], [b"x.o/"])


class ArHostile(unittest.TestCase):
    """Members that aim outside the extraction directory."""

    def sandbox(self):
        root = fresh_dir()
        target, outside = os.path.join(root, "target"), os.path.join(root, "outside")
        os.makedirs(target)
        os.makedirs(outside)
        with open(os.path.join(outside, "victim"), "wb") as f:
            f.write(b"victim\n")
        os.symlink("../outside", os.path.join(target, "link"))
        os.symlink("../outside/victim", os.path.join(target, "victimlink"))
        return target, outside

    @staticmethod
    def hostile_archives(outside):
        absolute = os.path.join(outside, "absolute.txt").encode()
        return {
            "BSD": bsd_archive([(b"../escape.txt", b"pwned"), (absolute, b"pwned"),
                                (b"sub/../../escape2.txt", b"pwned"),
                                (b"link/through.txt", b"pwned"), (b"victimlink", b"pwned"),
                                (b"fine.txt", b"ok")]),
            "GNU": b"!<arch>\n" + b"".join([
                ar_member(b"../escape.txt/", b"pwned"), ar_member(b"link/x.txt/", b"pwned"),
                ar_member(b"victimlink/", b"pwned"), ar_member(b"fine.txt/", b"ok")]),
            # A mode field that names a symbolic link still makes a file.
            "link mode": bsd_archive([]) + ar_member(b"victimlink", b"../outside/victim",
                                                     mode=b"120777"),
        }

    def test_members_cannot_reach_outside(self):
        for label in ("BSD", "GNU", "link mode"):
            with self.subTest(archive=label):
                target, outside = self.sandbox()
                data = self.hostile_archives(outside)[label]
                before = tree_of(outside)
                result = strunk("-xf", "-", input_bytes=data, cwd=target)
                self.assertEqual(tree_of(outside), before, result.stderr)
                self.assertLess(result.returncode, 128)
                if label != "link mode":
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(b"Path contains '..'", result.stderr)
                    self.assertIn(b"Cannot extract through symlink", result.stderr)
                    with open(os.path.join(target, "fine.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"ok")
                st = os.lstat(os.path.join(target, "victimlink"))
                self.assertTrue(stat.S_ISREG(st.st_mode), label)


def main():
    global STRUNK, WORK
    if len(sys.argv) > 1:
        common.TOOL = os.path.abspath(sys.argv[1])
    _, (STRUNK,) = common.programs_from_argv("strunk")
    with common.work_directory("kofrel-ar-") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
