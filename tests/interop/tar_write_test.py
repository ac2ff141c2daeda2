"""Archives written by the library (through kofrel_write_tool) in ustar,
restricted pax and pax, read back by GNU tar (listing and extraction), by
Python's tarfile and by the library's own reader (kofrel_dump).  Every
reader must report the fields and the data that were written, and none may
warn.

The entries cover every kind, names of 99 to 300 bytes, long link targets,
names in UTF-8 and not, times before 1970 and after 2038 with nanoseconds,
ids, device numbers and owner names too large for ustar, extended
attributes and ACLs, and a member over 8 GiB (mostly zeros, written to a
sparse file so that it costs little disk).

GNU tar is run with --warning=no-unknown-keyword, because it does not know
the SCHILY.dev/ino/nlink, SCHILY.devmajor/devminor, hdrcharset and KOFREL.*
keywords that pax archives carry, and on extraction with
--warning=no-timestamp, because it calls the times before 1970 and after
2038 implausible.  Any other message on its standard error fails the test.
"""

import base64
import datetime
import hashlib
import os
import stat
import subprocess
import tarfile
import unittest
import urllib.parse
import warnings

from interop_common import TempDir, dump, main, require_programs, run, to_bytes

WRITE_TOOL = os.environ.get("KOFREL_WRITE_TOOL")

FORMATS = ("ustar", "paxr", "pax")  # paxr: restricted pax
FORMAT_NAMES = {  # what the library's reader reports for each
    "ustar": "POSIX ustar format",
    "paxr": "POSIX pax interchange format",
    "pax": "POSIX pax interchange format",
}
GNU_TAR_QUIET = ["--warning=no-unknown-keyword"]
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")

OK, WARN, FAILED = 0, -20, -25
USTAR_ID_LIMIT = 1 << 18          # 6 octal digits
USTAR_SIZE_LIMIT = 1 << 33        # 11 octal digits
USTAR_TIME_LIMIT = 1 << 33
CLASSIC_TIME_LIMIT = 2147483647   # pax records times from here on


def pattern(size, seed):
    """The bytes kofrel_write_tool writes for "pattern OFFSET SIZE SEED"."""
    return bytes((i * 131 + seed * 17 + 1) % 251 + 1 for i in range(size))


def fmt_hex(data):
    return data.hex() if data else "-"


class Member:
    """One entry as the test describes it to the tool."""

    def __init__(self, path, kind="file", perm=None, size=None, **fields):
        self.path = path if isinstance(path, bytes) else path.encode()
        self.kind = kind
        self.perm = perm if perm is not None else (0o755 if kind == "dir" else
                                                   0o777 if kind == "symlink" else 0o644)
        self.uid = fields.pop("uid", 1000)
        self.gid = fields.pop("gid", 100)
        self.uname = fields.pop("uname", b"user")
        self.gname = fields.pop("gname", b"users")
        self.mtime = fields.pop("mtime", (1000000000, 0))
        self.atime = fields.pop("atime", None)
        self.ctime = fields.pop("ctime", None)
        self.birthtime = fields.pop("birthtime", None)
        self.symlink = fields.pop("symlink", None)
        self.hardlink = fields.pop("hardlink", None)
        self.rdev = fields.pop("rdev", (0, 0))
        self.xattrs = fields.pop("xattrs", {})
        self.acl = fields.pop("acl", [])          # (type, perms, tag, id, name)
        self.chunks = fields.pop("chunks", [])    # (offset, bytes)
        self.listing_only = fields.pop("listing_only", False)
        assert not fields, fields
        end = max((o + len(b) for o, b in self.chunks), default=0)
        self.size = size if size is not None else end

    def content(self):
        data = bytearray(self.size)
        for offset, chunk in self.chunks:
            data[offset:offset + len(chunk)] = chunk
        return bytes(data)

    def description(self):
        lines = ["entry", "path " + fmt_hex(self.path), "type " + self.kind,
                 "perm %o" % self.perm, "uid %d" % self.uid, "gid %d" % self.gid,
                 "uname " + fmt_hex(self.uname), "gname " + fmt_hex(self.gname),
                 "mtime %d %d" % self.mtime, "size %d" % self.size,
                 "rdev %d %d" % self.rdev]
        for key in ("atime", "ctime", "birthtime"):
            if getattr(self, key) is not None:
                lines.append("%s %d %d" % ((key,) + getattr(self, key)))
        if self.symlink is not None:
            lines.append("symlink " + fmt_hex(self.symlink))
        if self.hardlink is not None:
            lines.append("hardlink " + fmt_hex(self.hardlink))
        for name, value in self.xattrs.items():
            lines.append("xattr %s %s" % (fmt_hex(name), fmt_hex(value)))
        for kind, perms, tag, ident, name in self.acl:
            lines.append("acl %s %d %s %d %s" % (kind, perms, tag, ident, fmt_hex(name)))
        for offset, chunk in self.chunks:
            lines.append("chunk %d %s" % (offset, fmt_hex(chunk)))
        return "\n".join(lines) + "\n"

    # ---- What the formats can hold ----------------------------------------

    def carries_data(self):
        return self.kind == "file" and self.hardlink is None

    def written_size(self):
        return self.size if self.carries_data() else 0

    def stored_path(self):
        return self.path + b"/" if self.kind == "dir" and not self.path.endswith(b"/") \
            else self.path

    def link(self):
        return self.hardlink if self.hardlink is not None else self.symlink

    def is_device(self):
        return self.kind in ("chr", "blk")

    def fits_ustar(self):
        """The ustar writer refuses what its fields cannot hold."""
        link = self.link() or b""
        return (ustar_path_fits(self.stored_path()) and len(link) <= 100
                and len(self.uname) <= 32 and len(self.gname) <= 32
                and 0 <= self.uid < USTAR_ID_LIMIT and 0 <= self.gid < USTAR_ID_LIMIT
                and self.written_size() < USTAR_SIZE_LIMIT
                and 0 <= self.mtime[0] < USTAR_TIME_LIMIT
                and (not self.is_device() or max(self.rdev) < USTAR_ID_LIMIT))

    def needs_extension(self):
        """Restricted pax writes an extended header only for these."""
        def plain(name, limit):
            return len(name) <= limit and all(c < 0x80 for c in name)
        link = self.link()
        return (not plain(self.path, 10 ** 6) or not ustar_path_fits(self.stored_path())
                or (link is not None and not plain(link, 100))
                or not plain(self.uname, 31) or not plain(self.gname, 31)
                or self.uid >= USTAR_ID_LIMIT or self.gid >= USTAR_ID_LIMIT
                or self.written_size() >= USTAR_SIZE_LIMIT
                or (self.is_device() and max(self.rdev) >= USTAR_ID_LIMIT)
                or self.mtime[0] < 0 or self.mtime[0] >= CLASSIC_TIME_LIMIT
                or bool(self.xattrs) or bool(self.acl))

    def expected_status(self, fmt):
        if fmt == "ustar":
            return OK if self.fits_ustar() else FAILED
        return WARN if not is_utf8(self.path) else OK

    def has_extension(self, fmt):
        return fmt == "pax" or (fmt == "paxr" and self.needs_extension())

    def expected_mtime(self, fmt):
        return self.mtime if self.has_extension(fmt) else (self.mtime[0], 0)

    def expected_time(self, fmt, key):
        """atime, ctime or birthtime as a reader must report it, or None."""
        value = getattr(self, key)
        if value is None or not self.has_extension(fmt) or value == (0, 0):
            return None
        if key == "birthtime" and not value < self.mtime:
            return None
        return value


def ustar_path_fits(path):
    if len(path) <= 100:
        return True
    slash = path.find(b"/", len(path) - 101)
    if slash == 0:
        slash = path.find(b"/", 1)
    return slash > 0 and slash != len(path) - 1 and slash <= 155


def is_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


# ---- The entries ---------------------------------------------------------------

NS_2100 = (4102444800, 123456789)       # 2100-01-01 00:00:00.123456789
PRE_EPOCH = (-315619200, 500000000)    # 1960-01-01 00:00:00.5
SPLIT_DIR = b"p" * 155
LONG_DIR = b"L" * 150
S_DIR = b"s" * 10 + b"/" + b"t" * 149   # "/" at 10 and 160 only in the file below
NON_ASCII = "ünïcödé-ファイル.txt".encode()
UTF8_DIR = "düsseldorf".encode()
LATIN1 = b"caf\xe9.txt"
ACL_USER = ("access", 4, "user", 1001, b"bob")


def catalogue():
    """Every entry, parents before children, link targets before links."""
    m = [Member("d", "dir", mtime=(1600000000, 0))]
    for size in (0, 1, 511, 512, 513, 70000):
        m.append(Member("d/f%d" % size, chunks=[(0, pattern(size, size))] if size else []))
    m += [
        Member(b"n" * 99, chunks=[(0, b"99")]),
        Member(b"a" * 100, chunks=[(0, b"100")]),
        Member(b"r" * 101, chunks=[(0, b"101")]),
        Member(SPLIT_DIR, "dir"),
        Member(SPLIT_DIR + b"/" + b"q" * 100, chunks=[(0, b"256 bytes, split")]),
        Member(LONG_DIR, "dir"),
        Member(LONG_DIR + b"/" + b"m" * 149, chunks=[(0, pattern(3000, 3))]),
        Member(S_DIR.split(b"/")[0], "dir"),
        Member(S_DIR, "dir"),
        Member(S_DIR + b"/" + b"u" * 39, chunks=[(0, b"200 bytes, unsplittable")]),
        Member("sl", "symlink", symlink=b"d/f1"),
        Member("sl100", "symlink", symlink=b"y" * 100),
        Member("sl150", "symlink", symlink=b"z" * 150),
        Member("hl", hardlink=b"d/f511"),
        Member("hl300", hardlink=LONG_DIR + b"/" + b"m" * 149),
        Member("dev", "dir"),
        Member("dev/null", "chr", perm=0o666, rdev=(1, 3)),
        Member("dev/loop", "blk", perm=0o660, rdev=(7, 0)),
        Member("fifo", "fifo"),
        Member(NON_ASCII, chunks=[(0, "non-ASCII name\n".encode())]),
        Member(UTF8_DIR, "dir"),
        Member(UTF8_DIR + "/straße".encode(), chunks=[(0, b"x")],
               uname="jürgen".encode(), gname="grüppe".encode()),
        Member(LATIN1, chunks=[(0, b"Latin-1 name\n")]),
        Member("setuid", perm=0o4755, chunks=[(0, b"#!/bin/sh\n")]),
        Member("sticky", "dir", perm=0o1777),
        Member("old", mtime=PRE_EPOCH, chunks=[(0, b"1960\n")]),
        Member("neg", mtime=(-1, 0)),
        Member("y2100", mtime=NS_2100, chunks=[(0, b"2100\n")]),
        Member("y2038", mtime=(CLASSIC_TIME_LIMIT, 0)),
        Member("times", mtime=(1700000000, 5), atime=(1700000002, 999999999),
               ctime=(1700000001, 1), birthtime=(1000, 500)),
        Member("bigids", uid=2147483647, gid=3000000, chunks=[(0, b"ids\n")]),
        Member("edgeids", uid=USTAR_ID_LIMIT - 1, gid=USTAR_ID_LIMIT - 1),
        Member("owners", uname=b"o" * 40, gname=b"g" * 33),
        Member("owner32", uname=b"v" * 32, gname=b"w" * 31),
        Member("xattrs", chunks=[(0, b"attributes\n")],
               xattrs={b"user.comment": b"hello", b"user.bin": b"\0\xff" * 3,
                       b"user.=% x": b""}),
        Member("acl", acl=[ACL_USER, ("access", 4, "mask", -1, b"")]),
        Member("bigdev", "chr", rdev=(300000, 400000), listing_only=True),
    ]
    return m


def description(members):
    return "".join(m.description() for m in members).encode()


# ---- Running the writer ----------------------------------------------------------

def write_archive(members, fmt, target, *extra):
    """Runs kofrel_write_tool; returns (stdout bytes, [entry statuses], close status)."""
    cmd = [WRITE_TOOL, "--format", fmt] + list(target) + list(extra)
    result = subprocess.run(cmd, input=description(members), capture_output=True, env=ENV,
                            timeout=600)
    if result.returncode < 0 or b"Sanitizer" in result.stderr \
            or b"runtime error:" in result.stderr:
        raise AssertionError("kofrel_write_tool crashed: %r" % result.stderr[-2000:])
    statuses, close = [], None
    for line in result.stderr.decode("utf-8", "surrogateescape").splitlines():
        words = line.split(" ", 3)
        if words[0] == "entry":
            statuses.append((int(words[2]), words[3] if len(words) > 3 else ""))
        elif words[0] == "close":
            close = int(words[1])
        elif words[0] == "data":
            raise AssertionError("data write failed: %s" % line)
        else:
            raise AssertionError("unexpected tool output: %s" % line)
    return result.stdout, statuses, close


# ---- What each reader must report ------------------------------------------------

def kind_of_tarinfo(t):
    if t.islnk():
        return "hardlink"
    return {tarfile.DIRTYPE: "dir", tarfile.SYMTYPE: "symlink", tarfile.CHRTYPE: "chr",
            tarfile.BLKTYPE: "blk", tarfile.FIFOTYPE: "fifo"}.get(t.type, "file")


def parse_pax_time(text):
    """A pax time as (seconds, nanoseconds), nanoseconds counted forward."""
    negative = text.startswith("-")
    whole, _, fraction = text.lstrip("-").partition(".")
    s, ns = int(whole or "0"), int(fraction[:9].ljust(9, "0")) if fraction else 0
    if negative:
        s, ns = (-s - 1, 10 ** 9 - ns) if ns else (-s, 0)
    return s, ns


def pax_xattrs(pax):
    found = {}
    for key, value in pax.items():
        if key.startswith("KOFREL.xattr."):
            name = urllib.parse.unquote_to_bytes(key[len("KOFREL.xattr."):])
            found[name] = base64.b64decode(value + "=" * (-len(value) % 4))
        elif key.startswith("SCHILY.xattr."):  # raw, as GNU tar writes them
            name = key[len("SCHILY.xattr."):].encode("utf-8", "surrogateescape")
            found[name] = value.encode("utf-8", "surrogateescape")
    return found


class WriterCase(unittest.TestCase):

    def check_tool_statuses(self, label, members, fmt, statuses, close):
        self.assertEqual(close, OK, label)
        self.assertEqual(len(statuses), len(members), label)
        for member, (status, message) in zip(members, statuses):
            self.assertEqual(status, member.expected_status(fmt),
                             "%s: %r: %s" % (label, member.path, message))
            if status == WARN:
                self.assertIn("Can't translate pathname", message)

    def check_tarfile(self, label, archive, members, fmt, mode="r:"):
        """Python's tarfile, with every warning an error."""
        problems = []
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with tarfile.open(archive, mode, errorlevel=2) as tf:
                got = tf.getmembers()
                self.assertEqual([to_bytes(t.name) for t in got],
                                 [m.path for m in members], label)
                for t, m in zip(got, members):
                    pax = t.pax_headers
                    want = {
                        "kind": "hardlink" if m.hardlink is not None else m.kind,
                        "perm": m.perm, "uid": m.uid, "gid": m.gid,
                        "uname": m.uname, "gname": m.gname, "size": m.written_size(),
                        "link": m.link() or b"", "mtime": m.expected_mtime(fmt),
                        "xattrs": m.xattrs if m.has_extension(fmt) else {},
                        "has_pax": m.has_extension(fmt),
                    }
                    have = {
                        "kind": kind_of_tarinfo(t), "perm": t.mode & 0o7777, "uid": t.uid,
                        "gid": t.gid, "uname": to_bytes(t.uname), "gname": to_bytes(t.gname),
                        "size": t.size, "link": to_bytes(t.linkname),
                        "mtime": parse_pax_time(pax["mtime"]) if "mtime" in pax
                        else (int(t.mtime), 0),
                        "xattrs": pax_xattrs(pax), "has_pax": bool(pax),
                    }
                    for key in ("atime", "ctime"):
                        want[key] = m.expected_time(fmt, key)
                        have[key] = parse_pax_time(pax[key]) if key in pax else None
                    if m.is_device():
                        want["rdev"], have["rdev"] = m.rdev, (t.devmajor, t.devminor)
                    if m.acl and fmt != "ustar":
                        want["acl_bob"] = True
                        have["acl_bob"] = "user:bob:r--:1001" in pax.get("SCHILY.acl.access", "")
                    if t.isfile() and not t.islnk():
                        want["data"] = hashlib.sha256(m.content()).hexdigest()
                        have["data"] = hashlib.sha256(tf.extractfile(t).read()).hexdigest()
                    for key in want:
                        if want[key] != have[key]:
                            problems.append("%s: %r %s: expected %r, got %r"
                                            % (label, m.path, key, want[key], have[key]))
        if problems:
            self.fail("\n".join(problems))

    def check_gnu_listing(self, label, archive_or_bytes, members, fmt, *options):
        """tar -tv: kind, mode, ids, size or device, time and names."""
        cmd = ["tar", "--numeric-owner", "--full-time", "--quoting-style=literal"] + \
            GNU_TAR_QUIET + list(options)
        if isinstance(archive_or_bytes, bytes):
            result = subprocess.run(cmd + ["-tvf", "-"], input=archive_or_bytes,
                                    capture_output=True, env=ENV)
        else:
            result = subprocess.run(cmd + ["-tvf", archive_or_bytes], capture_output=True,
                                    env=ENV)
        self.assertEqual((result.returncode, result.stderr), (0, b""), label)
        lines = result.stdout.split(b"\n")[:-1]
        self.assertEqual(len(lines), len(members), label)
        problems = []
        for line, m in zip(lines, members):
            mode, owner, size, day, clock, rest = line.split(None, 5)
            want_mode = stat.filemode({"file": stat.S_IFREG, "dir": stat.S_IFDIR,
                                       "symlink": stat.S_IFLNK, "chr": stat.S_IFCHR,
                                       "blk": stat.S_IFBLK, "fifo": stat.S_IFIFO}[m.kind]
                                      | m.perm)
            if m.hardlink is not None:
                want_mode = "h" + want_mode[1:]
            name = m.stored_path()
            if m.symlink is not None:
                name += b" -> " + m.symlink
            if m.hardlink is not None:
                name += b" link to " + m.hardlink
            want_size = b"%d,%d" % m.rdev if m.is_device() else b"%d" % m.written_size()
            want = (want_mode, b"%d/%d" % (m.uid, m.gid), want_size,
                    gnu_listed_time(m.expected_mtime(fmt)), name)
            have = (mode.decode(), owner, size, (day + b" " + clock).decode(), rest)
            if want != have:
                problems.append("%s: expected %r, got %r" % (label, want, have))
        if problems:
            self.fail("\n".join(problems))

    def check_gnu_extraction(self, label, archive, members, fmt, root):
        """tar -xf as root: every object with its type, mode, owner, time and data."""
        os.makedirs(root)
        excluded = [b"--exclude=" + m.path for m in members if m.listing_only]
        # Restricted pax, the default of strunk, writes only keywords GNU tar
        # knows, but where no keyword of GNU tar's can carry the value: the
        # charset of a name that is not UTF-8, device numbers ustar cannot
        # hold, and an attribute whose name holds a "=".
        quiet = GNU_TAR_QUIET if fmt != "paxr" else []
        result = subprocess.run(["tar", "--numeric-owner", "--warning=no-timestamp"] +
                                quiet + excluded + ["-C", root, "-xf", archive],
                                capture_output=True, env=ENV)
        allowed = [b"tar: Ignoring unknown extended header keyword '%s'" % key
                   for key in (b"hdrcharset", b"SCHILY.devmajor", b"SCHILY.devminor")]
        unexpected = [line for line in result.stderr.splitlines() if line not in allowed and
                      not (line.startswith(b"tar: Ignoring unknown extended header keyword "
                                           b"'KOFREL.xattr.") and b"%3D" in line)]
        self.assertEqual((result.returncode, unexpected), (0, []), label)
        problems = []
        for m in members:
            if m.listing_only:
                continue
            path = os.path.join(os.fsencode(root), m.path)
            st = os.lstat(path)
            want = {"kind": m.kind, "perm": m.perm, "ids": (m.uid, m.gid)}
            have = {"kind": {stat.S_IFREG: "file", stat.S_IFDIR: "dir",
                             stat.S_IFLNK: "symlink", stat.S_IFCHR: "chr",
                             stat.S_IFBLK: "blk", stat.S_IFIFO: "fifo"}[stat.S_IFMT(st.st_mode)],
                    "perm": stat.S_IMODE(st.st_mode), "ids": (st.st_uid, st.st_gid)}
            if m.kind == "symlink":
                del want["perm"], have["perm"]
                want["target"], have["target"] = m.symlink, os.readlink(path)
            else:
                s, ns = m.expected_mtime(fmt)
                want["mtime_ns"], have["mtime_ns"] = s * 10 ** 9 + ns, st.st_mtime_ns
            if m.hardlink is not None:
                target = os.stat(os.path.join(os.fsencode(root), m.hardlink))
                want["inode"], have["inode"] = target.st_ino, st.st_ino
            elif m.kind == "file":
                with open(path, "rb") as f:
                    want["data"] = hashlib.sha256(m.content()).hexdigest()
                    have["data"] = hashlib.sha256(f.read()).hexdigest()
            if m.is_device():
                want["rdev"] = m.rdev
                have["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
            for key in want:
                if want[key] != have[key]:
                    problems.append("%s: %r %s: expected %r, got %r"
                                    % (label, m.path, key, want[key], have[key]))
        if problems:
            self.fail("\n".join(problems))

    def check_own_reader(self, label, archive, members, fmt, *options):
        """kofrel_dump: every field the writer stored, and the data."""
        d = dump(archive, *options)
        problems = []
        if d.returncode != 0:
            problems.append("%s: exit status %d: %s" % (label, d.returncode, d.describe()))
        # Restricted pax without a single extended header reads as ustar.
        shown_as = fmt if any(m.has_extension(fmt) for m in members) else "ustar"
        if d.end["status"] != 1 or d.end["format"] != FORMAT_NAMES[shown_as]:
            problems.append("%s: ended with %r" % (label, d.end))
        if len(d.entries) != len(members):
            problems.append("%s: %d entries, expected %d" % (label, len(d.entries),
                                                              len(members)))
        for record, m in zip(d.entries, members):
            want = {
                "path": m.stored_path(),
                "type": "none" if m.hardlink is not None else m.kind,
                "perm": m.perm, "uid": m.uid, "gid": m.gid, "uname": m.uname,
                "gname": m.gname, "size": m.written_size(),
                "hardlink": m.hardlink, "symlink": m.symlink,
                "mtime": m.expected_mtime(fmt),
                "xattrs": {k.decode("utf-8", "surrogateescape"): v.hex()
                           for k, v in m.xattrs.items()} if m.has_extension(fmt) else {},
                "header_error": None,
            }
            have = {
                "path": to_bytes(record["path"]), "type": record["type"],
                "perm": int(record["mode"], 8) & 0o7777, "uid": record["uid"],
                "gid": record["gid"], "uname": to_bytes(record["uname"]) or b"",
                "gname": to_bytes(record["gname"]) or b"", "size": record["size"],
                "hardlink": to_bytes(record["hardlink"]), "symlink": to_bytes(record["symlink"]),
                "mtime": tuple(record["mtime"]), "xattrs": record["xattrs"],
                "header_error": record.get("header_error"),
            }
            for key in ("atime", "ctime", "birthtime"):
                want[key] = m.expected_time(fmt, key)
                have[key] = tuple(record[key]) if record.get(key) is not None else None
            if m.is_device():
                want["rdev"], have["rdev"] = m.rdev, (record["rdevmajor"], record["rdevminor"])
            if m.acl:
                want["acl"] = fmt != "ustar"
                have["acl"] = "user:bob:r--:1001" in record.get("acl_access", "")
            if "sha256" in record:
                want["data"] = hashlib.sha256(m.content() if m.carries_data() else b"").hexdigest()
                have["data"] = record["sha256"]
            for key in want:
                if want[key] != have[key]:
                    problems.append("%s: %r %s: expected %r, got %r"
                                    % (label, m.path, key, want[key], have[key]))
        if problems:
            self.fail("\n".join(problems))


def gnu_listed_time(value):
    """How GNU tar 1.34 lists a time with --full-time: a time before the
    epoch with a fraction is shown as its whole seconds towards zero
    followed by the fraction's magnitude (-1.75 s as 23:59:59.75)."""
    s, ns = value
    if s < 0 and ns:
        s, ns = s + 1, 10 ** 9 - ns
    text = (datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=s)).strftime(
        "%Y-%m-%d %H:%M:%S")
    if ns:
        text += "." + ("%09d" % ns).rstrip("0")
    return text


# ---- The tests ---------------------------------------------------------------------

def setUpModule():
    require_programs("tar", "gzip")
    if not WRITE_TOOL or not os.access(WRITE_TOOL, os.X_OK):
        raise RuntimeError("KOFREL_WRITE_TOOL does not name kofrel_write_tool: %r" % WRITE_TOOL)
    global WORK
    WORK = TempDir("kofrel-write-interop-")
    unittest.addModuleCleanup(WORK.cleanup)


class EveryFormat(WriterCase):
    """The whole catalogue in each format, to a file and to a pipe."""

    @classmethod
    def setUpClass(cls):
        cls.members = catalogue()
        cls.archives, cls.written, cls.results = {}, {}, {}
        for fmt in FORMATS:
            path = WORK.join("all-%s.tar" % fmt)
            cls.results[fmt] = write_archive(cls.members, fmt, ["--output", path])
            cls.archives[fmt] = path
            cls.written[fmt] = [m for m in cls.members if m.expected_status(fmt) != FAILED]

    def test_writer_statuses(self):
        for fmt in FORMATS:
            _, statuses, close = self.results[fmt]
            with self.subTest(format=fmt):
                self.check_tool_statuses(fmt, self.members, fmt, statuses, close)
        # ustar keeps what it can hold and refuses the rest.
        self.assertLess(len(self.written["ustar"]), len(self.members))
        self.assertGreater(len(self.written["ustar"]), len(self.members) // 2)

    def test_python_tarfile(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                self.check_tarfile(fmt, self.archives[fmt], self.written[fmt], fmt)

    def test_gnu_tar_listing(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                self.check_gnu_listing(fmt, self.archives[fmt], self.written[fmt], fmt)

    def test_gnu_tar_extraction(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                self.check_gnu_extraction(fmt, self.archives[fmt], self.written[fmt], fmt,
                                          WORK.join("x-" + fmt))

    def test_own_reader(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                self.check_own_reader(fmt, self.archives[fmt], self.written[fmt], fmt)

    def test_pipe_output_is_the_file_output_padded_to_a_record(self):
        for fmt in FORMATS:
            with self.subTest(format=fmt):
                piped, statuses, close = write_archive(self.members, fmt, ["--stdout"])
                self.check_tool_statuses(fmt, self.members, fmt, statuses, close)
                with open(self.archives[fmt], "rb") as f:
                    stored = f.read()
                # To a regular file the last record is cut after the last block;
                # to a pipe it is filled with zeros to the whole 10240 bytes.
                self.assertEqual(len(stored) % 512, 0)
                self.assertEqual(len(piped) % 10240, 0)
                self.assertEqual(piped[:len(stored)], stored)
                self.assertEqual(piped[len(stored):], bytes(len(piped) - len(stored)))
                self.assertLess(len(piped) - len(stored), 10240)
                self.check_gnu_listing(fmt + " pipe", piped, self.written[fmt], fmt)

    def test_restricted_pax_writes_extended_headers_only_when_needed(self):
        with tarfile.open(self.archives["paxr"]) as tf:
            with_pax = [to_bytes(t.name) for t in tf.getmembers() if t.pax_headers]
        self.assertEqual(with_pax, [m.path for m in self.members if m.needs_extension()])

    def test_gzip(self):
        members = self.written["pax"]
        path = WORK.join("all-pax.tar.gz")
        _, statuses, close = write_archive(self.members, "pax", ["--output", path],
                                           "--compression", "gzip")
        self.check_tool_statuses("pax.gz", self.members, "pax", statuses, close)
        run(["gzip", "-t", path])
        self.check_gnu_listing("pax.gz", path, members, "pax", "-z")
        self.check_tarfile("pax.gz", path, members, "pax", mode="r:gz")
        self.check_own_reader("pax.gz", path, members, "pax")


class Refusals(WriterCase):

    def test_sockets_and_unknown_types_are_skipped(self):
        members = [Member("before", chunks=[(0, b"1")]), Member("sock", "sock"),
                   Member("untyped", "none"), Member("after", chunks=[(0, b"2")])]
        for fmt, refused in (("ustar", FAILED), ("paxr", WARN), ("pax", WARN)):
            with self.subTest(format=fmt):
                path = WORK.join("refusals-%s.tar" % fmt)
                _, statuses, close = write_archive(members, fmt, ["--output", path])
                self.assertEqual([s for s, _ in statuses], [OK, refused, refused, OK])
                self.assertEqual(statuses[1][1], "tar format cannot archive socket")
                self.assertEqual(close, OK)
                kept = [members[0], members[3]]
                self.check_gnu_listing(fmt, path, kept, fmt)
                self.check_own_reader(fmt, path, kept, fmt)


class MemberOver8GiB(WriterCase):
    """A member whose size needs more than 11 octal digits, made of two
    4 KiB chunks around a run of zeros, and a small member after it."""

    SIZE = (8 << 30) + 8192
    CHUNK = 4096

    @classmethod
    def setUpClass(cls):
        big = Member("big", uid=123456789, size=cls.SIZE,
                     chunks=[(0, pattern(cls.CHUNK, 1)),
                             (cls.SIZE - cls.CHUNK, pattern(cls.CHUNK, 2))])
        cls.members = [big, Member("after", chunks=[(0, b"after the big one\n")])]
        cls.archives, cls.results = {}, {}
        for fmt in FORMATS:
            path = WORK.join("big-%s.tar" % fmt)
            cls.results[fmt] = write_archive(cls.members, fmt, ["--sparse-output", path])
            cls.archives[fmt] = path

    def test_ustar_refuses_it(self):
        _, statuses, close = self.results["ustar"]
        self.assertEqual(statuses[0][0], FAILED)
        self.assertIn("File size out of range", statuses[0][1])
        self.assertEqual(statuses[1][0], OK)
        self.check_gnu_listing("ustar", self.archives["ustar"], self.members[1:], "ustar")

    def test_pax_variants(self):
        for fmt in ("paxr", "pax"):
            with self.subTest(format=fmt):
                path = self.archives[fmt]
                _, statuses, close = self.results[fmt]
                self.check_tool_statuses(fmt, self.members, fmt, statuses, close)
                self.assertGreater(os.path.getsize(path), self.SIZE)
                self.assertLess(os.stat(path).st_blocks * 512, 64 << 20)  # the zeros are holes
                self.check_gnu_listing(fmt, path, self.members, fmt)
                self.check_own_reader(fmt, path, self.members, fmt, "--list")
                with tarfile.open(path) as tf:
                    big, after = tf.getmembers()
                    self.assertEqual((big.size, big.uid), (self.SIZE, 123456789))
                    self.assertEqual(big.pax_headers["size"], str(self.SIZE))
                    f = tf.extractfile(big)
                    self.assertEqual(f.read(self.CHUNK), pattern(self.CHUNK, 1))
                    f.seek(self.SIZE - self.CHUNK - 1)
                    self.assertEqual(f.read(), b"\0" + pattern(self.CHUNK, 2))
                    self.assertEqual(tf.extractfile(after).read(), b"after the big one\n")

    def test_gnu_tar_streams_its_data(self):
        """All 8 GiB through GNU tar: the chunks where they belong, zeros
        elsewhere."""
        big = self.members[0]
        zeros = bytes(1 << 20)
        at, wrong = 0, []
        with subprocess.Popen(["tar"] + GNU_TAR_QUIET + ["-xOf", self.archives["pax"], "big"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV) as proc:
            while True:
                piece = proc.stdout.read(len(zeros))
                if not piece:
                    break
                end = at + len(piece)
                if any(o < end and at < o + len(c) for o, c in big.chunks):
                    want = bytearray(len(piece))
                    for o, c in big.chunks:
                        lo, hi = max(o, at), min(o + len(c), end)
                        if lo < hi:
                            want[lo - at:hi - at] = c[lo - o:hi - o]
                    if piece != want:
                        wrong.append(at)
                elif piece != zeros[:len(piece)]:
                    wrong.append(at)
                at = end
            err = proc.stderr.read()
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(at, self.SIZE)
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    main()
