"""Mutated archives of every format and compression through the programs.

Run as `python3 mutated_archives_test.py PATH_TO_KOFREL_DUMP`; strunk and
mirrel are taken from the build directory above the tool's.

Small archives of every layout (tar in its ustar, GNU, pax and old forms
and the four GNU sparse forms; cpio in its binary, odc, newc and crc forms)
are made here, then damaged in every way a disk, a network or an attacker
damages them: cut at every header boundary, a byte changed in every header
field (with the tar checksum made right again, so that the field's own
parser sees it), huge and negative sizes, bad checksums, garbage in front
of the archive and between members, forged headers, and the limits on
special headers and sparse maps.  Each damaged archive is compressed with
none, gzip, bzip2, xz and lzma (the cross product is sampled with a fixed
seed; the uncompressed archives get every mutation), and the compressed
streams are damaged themselves.

Every archive goes through `strunk -t`, `strunk -x` into a fresh directory
and `mirrel -it`.  Each run must end by itself within RUN_TIMEOUT seconds,
never by a signal or a sanitizer report, with status 0 or 1, status 1
whenever it printed an error and an error whenever it ended with status 1;
an archive cut inside a member must fail.  Extraction must leave nothing
beside its directory.

Failing inputs are kept in a directory named in the failure message.
"""

import bz2
import concurrent.futures
import gzip
import io
import lzma
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
MIRREL = None
WORK = None
SANITIZED = False

# The mutations are drawn with a fixed seed; another one may be given to
# explore further (a failure names its case, so it can be reproduced).
SEED = os.environ.get("KOFREL_MUTATION_SEED", "kofrel-mutations-1")
RUN_TIMEOUT = 10
BLOCK = 512
ZERO_BLOCK = bytes(BLOCK)
GNU_MAGIC = b"ustar  \0"
MTIME = 1234567890
# Per-run memory bounds: a single allocation (sanitizer builds) and the
# address space (plain builds, where the sanitizer's shadow does not count).
MAX_ALLOCATION_MB = 512
ADDRESS_SPACE_KB = 2 * 1024 * 1024
# Sampling of the cross product with the compressions.
SAMPLED_PER_COMPRESSION = 8
STREAM_CUTS_PER_COMPRESSION = 3


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + 1) % 251 + 1 for i in range(size))


def round_up(n, unit=BLOCK):
    return (n + unit - 1) // unit * unit


# ---- Layouts: where the headers and their fields lie ----------------------------

class Field:
    def __init__(self, name, start, width, numeric=False):
        self.name, self.start, self.width, self.numeric = name, start, width, numeric


def fields(*rows, numeric=()):
    return [Field(name, start, width, name in numeric) for name, start, width in rows]


TAR_NUMERIC = ("mode", "uid", "gid", "size", "mtime", "checksum", "devmajor", "devminor",
               "atime", "ctime", "offset", "realsize") + tuple(
    "sparse[%d].%s" % (i, part) for i in range(21) for part in ("offset", "numbytes"))

TAR_COMMON = [("name", 0, 100), ("mode", 100, 8), ("uid", 108, 8), ("gid", 116, 8),
              ("size", 124, 12), ("mtime", 136, 12), ("checksum", 148, 8),
              ("typeflag", 156, 1), ("linkname", 157, 100)]
USTAR_FIELDS = fields(*TAR_COMMON, ("magic", 257, 6), ("version", 263, 2), ("uname", 265, 32),
                      ("gname", 297, 32), ("devmajor", 329, 8), ("devminor", 337, 8),
                      ("prefix", 345, 155), ("padding", 500, 12), numeric=TAR_NUMERIC)
GNU_FIELDS = fields(*TAR_COMMON, ("magic", 257, 6), ("version", 263, 2), ("uname", 265, 32),
                    ("gname", 297, 32), ("devmajor", 329, 8), ("devminor", 337, 8),
                    ("atime", 345, 12), ("ctime", 357, 12), ("offset", 369, 12),
                    ("longnames", 381, 4), ("unused", 385, 1),
                    *[("sparse[%d].%s" % (i, part), 386 + 24 * i + 12 * j, 12)
                      for i in range(4) for j, part in enumerate(("offset", "numbytes"))],
                    ("isextended", 482, 1), ("realsize", 483, 12), ("padding", 495, 17),
                    numeric=TAR_NUMERIC)
V7_FIELDS = fields(*TAR_COMMON, ("unused", 257, 255), numeric=TAR_NUMERIC)
SPARSE_EXTENSION_FIELDS = fields(
    *[("sparse[%d].%s" % (i, part), 24 * i + 12 * j, 12)
      for i in range(21) for j, part in enumerate(("offset", "numbytes"))],
    ("isextended", 504, 1), ("padding", 505, 7), numeric=TAR_NUMERIC)

CPIO_NUMERIC = ("dev", "ino", "mode", "uid", "gid", "nlink", "rdev", "mtime", "namesize",
                "filesize", "devmajor", "devminor", "rdevmajor", "rdevminor", "check")
BIN_FIELDS = fields(("magic", 0, 2), ("dev", 2, 2), ("ino", 4, 2), ("mode", 6, 2),
                    ("uid", 8, 2), ("gid", 10, 2), ("nlink", 12, 2), ("rdev", 14, 2),
                    ("mtime", 16, 4), ("namesize", 20, 2), ("filesize", 22, 4),
                    numeric=CPIO_NUMERIC)
ODC_FIELDS = fields(("magic", 0, 6), ("dev", 6, 6), ("ino", 12, 6), ("mode", 18, 6),
                    ("uid", 24, 6), ("gid", 30, 6), ("nlink", 36, 6), ("rdev", 42, 6),
                    ("mtime", 48, 11), ("namesize", 59, 6), ("filesize", 65, 11),
                    numeric=CPIO_NUMERIC)
NEWC_FIELDS = fields(("magic", 0, 6), *[(name, 6 + 8 * i, 8) for i, name in enumerate(
    ("ino", "mode", "uid", "gid", "nlink", "mtime", "filesize", "devmajor", "devminor",
     "rdevmajor", "rdevminor", "namesize", "check"))], numeric=CPIO_NUMERIC)


class Header:
    """One structure of an archive that mutations aim at: a header block,
    a special header's body, a pax record set, a sparse map, a cpio
    header or member name.  Tar header blocks carry a checksum that is
    made right again after a mutation elsewhere in the block."""

    def __init__(self, kind, offset, fields_, checksummed=False):
        self.kind, self.offset, self.fields, self.checksummed = kind, offset, fields_, checksummed
        self.length = max((f.start + f.width for f in fields_), default=0)


class Layout:
    def __init__(self, name, family, data):
        self.name, self.family, self.data = name, family, data
        self.headers = []       # Header, in archive order
        self.members = []       # offset where each member (its first header) starts
        self.payloads = []      # (start, length) of each member's data
        self.specials = []      # tar: (header offset, body offset, body length) of x/g/L/K
        self.end = len(data)    # tar: the end marker; cpio: the end of the trailer


def set_tar_checksum(buf, offset):
    buf[offset + 148:offset + 156] = b" " * 8
    buf[offset + 148:offset + 156] = b"%06o\0 " % sum(buf[offset:offset + BLOCK])


def pax_records(body):
    """(key, value, offset of the length, of the key and of the value,
    digits of the length) per record of a pax body."""
    records, pos = [], 0
    while pos < len(body):
        space = body.index(b" ", pos)
        length = int(body[pos:space])
        key, _, value = body[space + 1:pos + length - 1].partition(b"=")
        records.append((key, value, pos, space + 1, space + 2 + len(key), space - pos))
        pos += length
    return records


def pax_record(key, value):
    """A record with its length field right."""
    text = b" " + key + b"=" + value + b"\n"
    length = len(text) + 1
    while len(b"%d" % length) + len(text) != length:
        length += 1
    return b"%d" % length + text


def tar_layout(name, data):
    layout = Layout(name, "tar", data)
    off, chain_open, pax = 0, False, {}
    while off + BLOCK <= len(data):
        block = data[off:off + BLOCK]
        if block == ZERO_BLOCK:
            layout.end = off
            break
        if not chain_open:
            layout.members.append(off)
            chain_open = True
        flag = block[156:157]
        size = tarfile.nti(block[124:136])
        gnu = block[257:265] == GNU_MAGIC
        body = off + BLOCK
        if flag in b"xXgLK":
            kind = {b"x": "pax x", b"X": "pax X", b"g": "pax g", b"L": "GNU L",
                    b"K": "GNU K"}[flag]
            layout.headers.append(Header(kind + " header", off,
                                         GNU_FIELDS if gnu else USTAR_FIELDS, True))
            text = data[body:body + size]
            if flag in b"xXg":
                rows = []
                for key, value, at, key_at, value_at, digits in pax_records(text):
                    label = key.decode("utf-8", "replace")
                    rows += [Field(label + " length", at, digits, True),
                             Field(label + " key", key_at, len(key))]
                    if value:
                        rows.append(Field(label + " value", value_at, len(value),
                                          key not in (b"path", b"linkpath", b"uname",
                                                      b"gname", b"GNU.sparse.name")))
                    if flag != b"g":
                        pax[key] = value
                layout.headers.append(Header(kind + " records", body, rows))
            else:
                layout.headers.append(Header(kind + " body", body, [Field("text", 0, size)]))
            layout.specials.append((off, body, size))
            off = body + round_up(size)
            continue
        if flag == b"S":
            kind, table = "GNU sparse", GNU_FIELDS
        elif gnu:
            kind, table = "GNU", GNU_FIELDS
        elif block[257:262] == b"ustar":
            kind, table = "ustar", USTAR_FIELDS
        else:
            kind, table = "v7", V7_FIELDS
        layout.headers.append(Header(kind + " header", off, table, True))
        off = body
        extended = flag == b"S" and block[482] != 0
        while extended and off + BLOCK <= len(data):
            layout.headers.append(Header("sparse extension", off, SPARSE_EXTENSION_FIELDS))
            extended = data[off + 504] != 0
            off += BLOCK
        if pax.get(b"GNU.sparse.major") == b"1":
            layout.headers.append(sparse_map_header(data, off))
        layout.payloads.append((off, size))
        off += round_up(size)
        chain_open, pax = False, {}
    return layout


def sparse_map_header(data, off):
    """The decimal lines of a sparse 1.0 map at the start of a member's data."""
    rows, pos, index = [], off, 0
    count = int(data[off:data.index(b"\n", off)])
    while True:
        newline = data.index(b"\n", pos)
        name = "count" if index == 0 else "%s[%d]" % (("offset", "length")[(index - 1) % 2],
                                                     (index - 1) // 2)
        if index <= 4 or index >= 2 * count - 1:  # the count, two pairs, the last pair
            rows.append(Field(name, pos - off, newline - pos, True))
        if index > 0 and index == 2 * count:
            break
        pos, index = newline + 1, index + 1
    return Header("sparse 1.0 map", off, rows)


# ---- The base archives -------------------------------------------------------------

def tarfile_archive(fmt):
    out = io.BytesIO()
    pax_headers = {"comment": "global header"} if fmt == tarfile.PAX_FORMAT else None
    with tarfile.open(fileobj=out, mode="w", format=fmt, pax_headers=pax_headers) as tf:
        def add(name, data=None, kind=tarfile.REGTYPE, **attrs):
            info = tarfile.TarInfo(name)
            info.type, info.mtime, info.mode = kind, MTIME, 0o644
            info.uid, info.gid, info.uname, info.gname = 1000, 100, "owner", "group"
            for key, value in attrs.items():
                setattr(info, key, value)
            if data is not None:
                info.size = len(data)
            tf.addfile(info, io.BytesIO(data) if data is not None else None)
        add("d/", kind=tarfile.DIRTYPE, mode=0o755)
        add("d/file", pattern(1000, 1))
        add("d/" + "p" * 60 + "/" + "n" * 90, pattern(512, 2))  # prefix, or a long name
        add("empty", b"")
        add("sym", kind=tarfile.SYMTYPE, linkname="d/file")
        add("hard", kind=tarfile.LNKTYPE, linkname="d/file")
        add("fifo", kind=tarfile.FIFOTYPE)
        add("chr", kind=tarfile.CHRTYPE, devmajor=1, devminor=3)
        if fmt != tarfile.USTAR_FORMAT:
            add("long_" + "l" * 120, pattern(700, 3))
            add("longlink", kind=tarfile.SYMTYPE, linkname="t" * 130)
        if fmt == tarfile.PAX_FORMAT:
            add("ünï", pattern(3, 4), mtime=MTIME + 0.5, uid=3000000,
                pax_headers={"atime": "1234567890.25", "SCHILY.xattr.user.k": "v",
                             "SCHILY.dev": "77", "SCHILY.ino": "99", "SCHILY.nlink": "1"})
    return out.getvalue()


def gnu_tar(args, cwd):
    return common.run(["tar", "--owner=0", "--group=0", "--numeric-owner",
                       "--mtime=@%d" % MTIME, *args], cwd=cwd, env=dict(os.environ, LC_ALL="C"))


def v7_archive(work):
    src = os.path.join(work, "v7-src")
    os.makedirs(os.path.join(src, "d"))
    with open(os.path.join(src, "d", "f"), "wb") as f:
        f.write(pattern(600, 5))
    with open(os.path.join(src, "small"), "wb") as f:
        f.write(b"s")
    os.link(os.path.join(src, "d", "f"), os.path.join(src, "hard"))
    os.symlink("d/f", os.path.join(src, "sym"))
    return gnu_tar(["--format=v7", "-cf", "-", "d", "small", "hard", "sym"], src)


def sparse_archives(work):
    """A file of 26 data fragments (more than the GNU header and its first
    extension block hold) and a plain one after it, in each sparse form."""
    src = os.path.join(work, "sparse-src")
    os.makedirs(src)
    with open(os.path.join(src, "s"), "wb") as f:
        for i in range(26):
            f.seek(i * 8192)
            f.write(pattern(4096, i))
        f.truncate(27 * 8192)
    with open(os.path.join(src, "t"), "wb") as f:
        f.write(b"tail\n")
    forms = {"gnu-sparse": ["--format=gnu"],
             "pax-sparse-0.0": ["--format=posix", "--sparse-version=0.0"],
             "pax-sparse-0.1": ["--format=posix", "--sparse-version=0.1"],
             "pax-sparse-1.0": ["--format=posix", "--sparse-version=1.0"]}
    pax_option = ["--pax-option=delete=atime,delete=ctime,exthdr.name=%d/PaxHeaders/%f"]
    return {name: gnu_tar(options + ["--sparse"] + (pax_option if "pax" in name else [])
                          + ["-cf", "-", "s", "t"], src)
            for name, options in forms.items()}


CPIO_MEMBERS = [
    # name, mode, data, ino, nlink, rdev
    ("dir", 0o040755, b"", 11, 2, 0),
    ("dir/file", 0o100644, pattern(1000, 6), 12, 1, 0),
    ("odd", 0o100600, b"odd!!", 13, 1, 0),
    ("empty", 0o100644, b"", 14, 1, 0),
    ("link", 0o120777, b"dir/file", 15, 1, 0),
    ("h1", 0o100644, b"hard linked\n", 16, 2, 0),
    ("fifo", 0o010644, b"", 17, 1, 0),
    ("dev", 0o020644, b"", 18, 1, 0x0103),
    ("h2", 0o100644, b"hard linked\n", 16, 2, 0),
    ("TRAILER!!!", 0, b"", 0, 1, 0),
]


def cpio_archive(fmt):
    """The members above in one cpio layout, with the layout's map.  newc and
    crc put a hard-link group's data on its last member only."""
    out = bytearray()
    layout = Layout(fmt, "cpio", b"")
    table = {"bin-le": BIN_FIELDS, "bin-be": BIN_FIELDS, "odc": ODC_FIELDS,
             "newc": NEWC_FIELDS, "crc": NEWC_FIELDS}[fmt]
    first_link = {}
    for name, mode, data, ino, nlink, rdev in CPIO_MEMBERS:
        raw = name.encode() + b"\0"
        if fmt in ("newc", "crc") and nlink > 1 and ino not in first_link:
            data = b""
        first_link.setdefault(ino, name)
        start = len(out)
        layout.members.append(start)
        uid, gid, dev = 1000, 100, 0o1001
        if fmt in ("bin-le", "bin-be"):
            order = "<" if fmt == "bin-le" else ">"
            words = [0o070707, dev, ino, mode & 0xFFFF, uid, gid, nlink, rdev,
                     MTIME >> 16, MTIME & 0xFFFF, len(raw), len(data) >> 16, len(data) & 0xFFFF]
            header = struct.pack(order + "13H", *words)
            name_pad, data_pad = len(raw) & 1, len(data) & 1
        elif fmt == "odc":
            header = b"070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
                dev, ino, mode, uid, gid, nlink, rdev, MTIME, len(raw), len(data))
            name_pad = data_pad = 0
        else:
            check = sum(data) & 0xFFFFFFFF if fmt == "crc" else 0
            header = b"07070%d" % (1 if fmt == "newc" else 2) + b"".join(
                b"%08x" % v for v in (ino, mode, uid, gid, nlink, MTIME, len(data), 3, 1,
                                      rdev >> 8, rdev & 0xFF, len(raw), check))
            name_pad, data_pad = (2 - len(raw)) & 3, -len(data) & 3
        out += header + raw + bytes(name_pad)
        layout.headers.append(Header(fmt + " header", start, table))
        kind = "trailer name" if name == "TRAILER!!!" else "member name"
        layout.headers.append(Header(kind, start + len(header), [Field("name", 0, len(raw))]))
        if mode & 0o170000 == 0o120000:
            layout.headers.append(Header("symlink target", len(out),
                                         [Field("target", 0, len(data))]))
        layout.payloads.append((len(out), len(data)))
        out += data + bytes(data_pad)
    layout.data = bytes(out)
    layout.end = len(out)
    return layout


def base_layouts(work):
    layouts = [tar_layout("ustar", tarfile_archive(tarfile.USTAR_FORMAT)),
               tar_layout("gnu", tarfile_archive(tarfile.GNU_FORMAT)),
               tar_layout("pax", tarfile_archive(tarfile.PAX_FORMAT)),
               tar_layout("v7", v7_archive(work))]
    for name, data in sparse_archives(work).items():
        layouts.append(tar_layout(name, data))
    for fmt in ("bin-le", "bin-be", "odc", "newc", "crc"):
        layouts.append(cpio_archive(fmt))
    return layouts


# ---- Mutations -------------------------------------------------------------------

MUST_FAIL_ALL = "all"          # cut inside a member: every run fails
MUST_FAIL_EXTRACT = "extract"  # the data cannot be read: extraction fails
MUST_SUCCEED = "succeed"       # intact: every run succeeds (extraction only as
                               # root, since the archives hold device nodes)


class Case:
    """One damaged archive: what was done, its bytes, and which runs must
    fail or succeed (None, or one of the MUST_ values)."""

    def __init__(self, label, data, category, must_fail=None):
        self.label, self.data, self.category, self.must_fail = label, data, category, must_fail


INTERESTING_BYTES = [0x00, 0x20, 0x2D, 0x2F, 0x39, 0x38, 0x78, 0xFF, 0x80, 0x37, 0x66, 0x30,
                     0x0A, 0x2E, 0x2B]


def rng_for(*parts):
    return random.Random(":".join([SEED, *map(str, parts)]))


def write_field(data, header, field, value):
    """The archive with the field (value cut or NUL-padded to its width)
    replaced; a tar header's checksum is made right unless it is the
    field changed."""
    buf = bytearray(data)
    at = header.offset + field.start
    buf[at:at + field.width] = value[:field.width].ljust(field.width, b"\0")
    if header.checksummed and field.name != "checksum":
        set_tar_checksum(buf, header.offset)
    return bytes(buf)


def flip(data, header, field, rng):
    at = rng.randrange(field.width)
    old = data[header.offset + field.start + at]
    if rng.random() < 0.5:
        new = old ^ (1 << rng.randrange(8))
    else:
        new = rng.choice([b for b in INTERESTING_BYTES if b != old])
    value = bytearray(data[header.offset + field.start:header.offset + field.start + field.width])
    value[at] = new
    return write_field(data, header, field, bytes(value)), "byte %d %#04x->%#04x" % (at, old, new)


def numeric_fills(layout, header, field):
    """Values for a numeric field: the largest and out-of-range values of
    its encoding, negative ones and malformed ones."""
    w = field.width
    if header.kind.endswith("records") or header.kind == "sparse 1.0 map":
        return [b"9" * w, b"0" * w, b"-" + b"9" * (w - 1), b" " * w]  # decimal texts
    if layout.family == "tar":
        return [b"7" * w, b"\x80" + b"\x7f" + b"\xff" * (w - 2), b"\xff" * w,
                b"\xff" + b"\x80" + b"\0" * (w - 2), b"-1", b"-" + b"7" * (w - 1), b" " * w,
                b"\x80" + b"\0" * (w - 5) + b"\x01\0\0\0", b"9" * w]
    if layout.name.startswith("bin"):
        return [b"\xff" * w, b"\0" * w, b"\x80" + b"\0" * (w - 1), b"\x7f" + b"\xff" * (w - 1)]
    if layout.name == "odc":
        return [b"7" * w, b"0" * w, b"-" + b"7" * (w - 1), b" " * w, b"8" * w]
    return [b"f" * w, b"F" * w, b"0" * w, b"7" + b"f" * (w - 1), b"8" + b"0" * (w - 1),
            b"-" + b"f" * (w - 1), b"g" * w]


def pax_fills(key):
    if key in (b"path", b"linkpath", b"uname", b"gname", b"GNU.sparse.name", b"comment",
               b"SCHILY.xattr.user.k"):
        return [b"", b"/", b"x" * 5000]
    return [b"99999999999999999999999999", b"-1", b"9223372036854775808",
            b"-9223372036854775809", b"", b"12abc", b"1.5", b"0,1,2"]


MAIN_KINDS = ("ustar header", "GNU header", "GNU sparse header", "v7 header", "bin-le header",
              "bin-be header", "odc header", "newc header", "crc header")
SPECIAL_FIELDS_SAMPLED = 6


def field_cases(layout):
    """Each field of each kind of header changed at least once, in a header
    of the kind picked at random: the members' own headers get a random
    byte and, in numeric fields, also a value out of range; the others one
    of the two.  Of the special headers' blocks (long names, pax headers),
    which only their type and size distinguish, a sample of fields."""
    rng = rng_for(layout.name, "fields")
    groups = {}
    for header in layout.headers:
        for field in header.fields:
            if field.width > 0:
                groups.setdefault((header.kind, field.name), []).append(header)
    special_blocks = {}
    for (kind, name), headers in groups.items():
        if headers[0].checksummed and kind not in MAIN_KINDS:
            special_blocks.setdefault(kind, []).append(name)
    sampled = {(kind, name) for kind, names in special_blocks.items()
               for name in rng.sample(names, SPECIAL_FIELDS_SAMPLED) + ["typeflag"]}
    for (kind, name), headers in groups.items():
        if kind in special_blocks and (kind, name) not in sampled:
            continue
        header = rng.choice(headers)
        field = next(f for f in header.fields if f.name == name)
        both = kind in MAIN_KINDS
        fill = field.numeric and (both or rng.random() < 0.5)
        if both or not fill:
            data, what = flip(layout.data, header, field, rng)
            yield Case("%s at %d, field %s: %s" % (kind, header.offset, name, what), data,
                       "field")
        if fill:
            value = rng.choice(numeric_fills(layout, header, field))
            yield Case("%s at %d, field %s := %r" % (kind, header.offset, name, value),
                       write_field(layout.data, header, field, value), "field")


SIZE_FIELDS = {"size": None, "realsize": ("GNU sparse header",),
               "sparse[0].offset": ("GNU sparse header", "sparse extension"),
               "sparse[3].numbytes": ("GNU sparse header",),
               "sparse[20].offset": ("sparse extension",),
               "filesize": None, "namesize": None,
               "count": None, "length[0]": None, "offset[1]": None}
SIZE_VALUES_SAMPLED = 4


def size_cases(layout):
    """Huge and negative values of the encoding in each size field of each
    kind of header: all of them in the members' own headers, a sample
    elsewhere."""
    rng = rng_for(layout.name, "sizes")
    seen = set()
    for header in layout.headers:
        for field in header.fields:
            if field.name not in SIZE_FIELDS or (header.kind, field.name) in seen:
                continue
            kinds = SIZE_FIELDS[field.name]
            if kinds is not None and header.kind not in kinds:
                continue
            seen.add((header.kind, field.name))
            target = rng.choice([h for h in layout.headers if h.kind == header.kind])
            values = numeric_fills(layout, target, field)
            if header.kind not in MAIN_KINDS:
                values = rng.sample(values, min(len(values), SIZE_VALUES_SAMPLED))
            for value in values:
                yield Case("%s at %d, %s := %r" % (target.kind, target.offset, field.name, value),
                           write_field(layout.data, target, field, value), "size")


def checksum_cases(layout):
    """Each tar header block with a wrong checksum, in turn: off by one, all
    spaces, all NULs, and a byte changed without fixing the checksum."""
    if layout.family != "tar":
        return
    rng = rng_for(layout.name, "checksums")
    blocks = [h for h in layout.headers if h.checksummed]
    for index, header in enumerate(blocks):
        variant = index % 4
        buf = bytearray(layout.data)
        at = header.offset
        if variant == 0:
            stored = tarfile.nti(bytes(buf[at + 148:at + 156]))
            buf[at + 148:at + 156] = b"%06o\0 " % ((stored + 1) & 0o777777)
            what = "off by one"
        elif variant == 1:
            buf[at + 148:at + 156] = b" " * 8
            what = "spaces"
        elif variant == 2:
            buf[at + 148:at + 156] = bytes(8)
            what = "NULs"
        else:
            pos = rng.randrange(BLOCK)
            while 148 <= pos < 156:
                pos = rng.randrange(BLOCK)
            buf[at + pos] ^= 1 << rng.randrange(8)
            what = "byte %d changed" % pos
        yield Case("%s at %d: checksum %s" % (header.kind, at, what), bytes(buf), "checksum")


def truncation_cases(layout):
    """Cuts at the start and end of every header, inside it, inside and at
    the end of each member's data, and around the end of the archive."""
    rng = rng_for(layout.name, "cuts")
    cuts = {}
    members = set(layout.members)
    for header in layout.headers:
        start, end = header.offset, header.offset + max(header.length, 1)
        if layout.family == "tar" and header.checksummed:
            end = start + BLOCK
        for cut in (start, start + rng.randrange(1, max(2, end - start)), end):
            cuts.setdefault(cut, "%s at %d" % (header.kind, start))
    for start, length in layout.payloads:
        if length > 1:
            cuts.setdefault(start + rng.randrange(1, length), "inside data at %d" % start)
        cuts.setdefault(start + length, "end of data at %d" % start)
    for cut in (layout.end, layout.end + 1, layout.end + BLOCK, len(layout.data) - 1):
        if 0 < cut < len(layout.data):
            cuts.setdefault(cut, "end of archive")
    padding = set()
    for start, length in layout.payloads:
        padding.update(range(start + length, start + round_up(length, 4 if layout.family ==
                                                                 "cpio" else BLOCK) + 1))
    for cut in sorted(cuts):
        if not 0 < cut < len(layout.data):
            continue
        if layout.family == "cpio":
            must_fail = MUST_FAIL_ALL  # even the trailer is a member
        elif cut < layout.end and cut not in members and cut not in padding:
            must_fail = MUST_FAIL_ALL
        else:
            must_fail = None
        yield Case("cut at %d (%s)" % (cut, cuts[cut]), layout.data[:cut], "cut", must_fail)


def forged_tar_header(rng):
    block = bytearray(rng.randbytes(BLOCK))
    block[257:263] = rng.choice([b"ustar\0", b"ustar ", bytes(rng.randbytes(6))])
    block[156] = rng.choice(b"0125xgLKSAVDMN7X" + bytes([rng.randrange(256)]))
    set_tar_checksum(block, 0)
    return bytes(block)


def forged_cpio_header(fmt, rng):
    if fmt == "odc":
        return b"070707" + bytes(rng.choice(b"01234567") for _ in range(70))
    if fmt in ("newc", "crc"):
        return b"070701" + bytes(rng.choice(b"0123456789abcdefABCDEF") for _ in range(104))
    order = "<" if fmt == "bin-le" else ">"
    return struct.pack(order + "H", 0o070707) + rng.randbytes(24)


def garbage_cases(layout):
    """Garbage in front of the archive and at each member boundary: random
    bytes of several lengths, near-magic texts, zero blocks and forged
    headers with right checksums and random fields."""
    rng = rng_for(layout.name, "garbage")
    if layout.family == "tar":
        table = [lambda: rng.randbytes(BLOCK), lambda: rng.randbytes(1),
                 lambda: rng.randbytes(3 * BLOCK + 7), lambda: b"ustar\0" * 100,
                 lambda: forged_tar_header(rng),
                 lambda: forged_tar_header(rng) + rng.randbytes(100),
                 lambda: ZERO_BLOCK, lambda: ZERO_BLOCK + rng.randbytes(BLOCK)]
    else:
        table = [lambda: b"x", lambda: b"garbage!", lambda: b"07070",
                 lambda: b"070701" + b"z" * 104, lambda: b"070707" + b" " * 70,
                 lambda: rng.randbytes(100), lambda: b"\0" * 3,
                 lambda: forged_cpio_header(layout.name, rng),
                 lambda: forged_cpio_header(layout.name, rng) + rng.randbytes(50)]
    for index in range(4):
        garbage = table[index * 2 % len(table)]()
        yield Case("%d bytes of garbage in front" % len(garbage), garbage + layout.data, "garbage")
    for index, at in enumerate(layout.members[1:] + [layout.end]):
        garbage = table[(index + rng.randrange(len(table))) % len(table)]()
        yield Case("%d bytes of garbage at %d" % (len(garbage), at),
                   layout.data[:at] + garbage + layout.data[at:], "garbage")
    for _ in range(3):
        at = rng.choice(layout.members[1:])
        garbage = forged_tar_header(rng) if layout.family == "tar" else \
            forged_cpio_header(layout.name, rng)
        yield Case("forged header at %d" % at, layout.data[:at] + garbage + layout.data[at:],
                   "garbage")


def replace_special_body(layout, special, body):
    """The tar archive with a special header's body replaced and its size
    field and checksum made to match."""
    off, start, size = special
    header = bytearray(layout.data[off:off + BLOCK])
    header[124:136] = b"%011o\0" % len(body)
    set_tar_checksum(header, 0)
    return (layout.data[:off] + bytes(header) + body + bytes(round_up(len(body)) - len(body))
            + layout.data[start + round_up(size):])


def pax_cases(layout):
    """pax records with other values (out of range, malformed, empty, long)
    and with wrong lengths, and records added."""
    rng = rng_for(layout.name, "pax")
    seen = set()
    pax_specials = [s for s in layout.specials if layout.data[s[0] + 156:s[0] + 157] in b"xXg"]
    for special in pax_specials:
        body = layout.data[special[1]:special[1] + special[2]]
        records = pax_records(body)
        for index, (key, *_) in enumerate(records):
            if key in seen:
                continue
            seen.add(key)
            for new in rng.sample(pax_fills(key), 2):
                rebuilt = b"".join(pax_record(k, new if i == index else v)
                                   for i, (k, v, *_) in enumerate(records))
                yield Case("pax %s := %r" % (key.decode("utf-8", "replace"), new[:40]),
                           replace_special_body(layout, special, rebuilt), "pax")
        key, value, at, _, _, digits = rng.choice(records)
        length = int(body[at:at + digits])
        for new_length in rng.sample([length + 1, length - 1, 0, 99999999999, -5, 1000000], 3):
            broken = body[:at] + b"%d" % new_length + body[at + digits:]
            yield Case("pax record %s with length %d" % (key.decode("utf-8", "replace"),
                                                          new_length),
                       replace_special_body(layout, special, broken), "pax")
    if pax_specials:
        special = pax_specials[-1]
        body = layout.data[special[1]:special[1] + special[2]]
        for extra in (pax_record(b"size", b"99999999999999999999"), pax_record(b"size", b"-512"),
                      pax_record(b"", b"empty key"), b"3 =\n",
                      pax_record(b"GNU.sparse.size", b"-1"),
                      pax_record(b"GNU.sparse.major", b"1") + pax_record(b"GNU.sparse.minor", b"0"),
                      pax_record(b"GNU.sparse.map", b"0,1," * 20000 + b"0"),
                      pax_record(b"hdrcharset", b"BINARY") + pax_record(b"path", b"\xff\xfe")):
            yield Case("pax record added: %r" % extra[:40],
                       replace_special_body(layout, special, body + extra), "pax")


def tar_header_block(name, size, flag, magic=GNU_MAGIC, extra=()):
    """A header block with its checksum right; extra: (offset, bytes)."""
    block = bytearray(BLOCK)
    block[0:len(name)] = name
    block[100:108] = b"0000644\0"
    block[108:116] = block[116:124] = b"0000000\0"
    block[124:136] = b"%011o\0" % size
    block[136:148] = b"%011o\0" % MTIME
    block[156:157] = flag
    block[257:265] = magic
    for at, value in extra:
        block[at:at + len(value)] = value
    set_tar_checksum(block, 0)
    return bytes(block)


def padded(data):
    return data + bytes(round_up(len(data)) - len(data))


def gnu_sparse_member(fragments, blocks_wanted=None):
    """An old GNU sparse member with one byte at each of the offsets; its
    map goes on in extension blocks of 21 slots.  With blocks_wanted, only
    that many extension blocks are written, each announcing another."""
    slots = [b"%011o\0%011o\0" % (offset, 1) for offset in fragments]
    head, rest = slots[:4], slots[4:]
    realsize = fragments[-1] + 1
    header = tar_header_block(b"sparse", len(fragments), b"S", extra=(
        (386, b"".join(head)), (482, b"\1" if rest else b"\0"), (483, b"%011o\0" % realsize)))
    out = [header]
    while rest:
        chunk, rest = rest[:21], rest[21:]
        ext = bytearray(BLOCK)
        ext[0:24 * len(chunk)] = b"".join(chunk)
        ext[504] = 1 if rest or blocks_wanted is not None else 0
        out.append(bytes(ext))
        if blocks_wanted is not None and len(out) > blocks_wanted:
            return b"".join(out)
    out.append(padded(b"\x55" * len(fragments)))
    return b"".join(out)


def limit_cases(layout):
    """Chains and sizes at and beyond the limits on special headers, pax
    headers, sparse maps and hard-link bookkeeping."""
    end = ZERO_BLOCK * 2
    if layout.name == "gnu":
        def long_name(text):
            return tar_header_block(b"././@LongLink", len(text), b"L") + padded(text)
        yield Case("40 long-name headers in a chain", long_name(b"x" * 10) * 40 + layout.data,
                   "limit")
        yield Case("long name of exactly 1 MiB", long_name(b"n" * (1 << 20)) + layout.data,
                   "limit")
        yield Case("long name of 1 MiB + 1", long_name(b"n" * ((1 << 20) + 1)) + layout.data,
                   "limit")
        yield Case("long name of 1 MiB declared, 1 block there",
                   tar_header_block(b"././@LongLink", 1 << 20, b"L") + ZERO_BLOCK, "limit",
                   MUST_FAIL_ALL)
        yield Case("long name of 2^62 declared",
                   tar_header_block(b"././@LongLink", 0, b"L", extra=(
                       (124, b"\x80" + bytes(3) + b"\x40" + bytes(7)),)) + ZERO_BLOCK, "limit",
                   MUST_FAIL_ALL)
    if layout.name == "pax":
        body = pax_record(b"comment", b"c" * 999000)
        yield Case("pax header of 1 MB", tar_header_block(b"x", len(body), b"x", b"ustar\x0000")
                   + padded(body) + layout.data, "limit")
        yield Case("1000 global headers", (tar_header_block(b"g", 12, b"g", b"ustar\x0000")
                                           + padded(b"12 comment=\n")) * 1000 + layout.data,
                   "limit")
    if layout.name == "gnu-sparse":
        fragments = [2 * i for i in range(4 + 21 * 5000)]
        yield Case("sparse map of 105004 one-byte fragments",
                   gnu_sparse_member(fragments) + end, "limit")
        yield Case("5000 sparse extension blocks, none ending the chain",
                   gnu_sparse_member(fragments, blocks_wanted=5000), "limit", MUST_FAIL_ALL)
        yield Case("sparse fragments out of order",
                   gnu_sparse_member([100000, 5, 70000, 3, 1 << 40, 0, 2]) + end, "limit")
    if layout.name == "pax-sparse-1.0":
        header = next(h for h in layout.headers if h.kind == "sparse 1.0 map")
        at = header.offset
        lines = b"99999999999999999999\n0\n1\n"
        yield Case("sparse 1.0 map with a huge count",
                   layout.data[:at] + lines.ljust(BLOCK, b"\0") + layout.data[at + BLOCK:],
                   "limit", MUST_FAIL_EXTRACT)
        yield Case("sparse 1.0 map line without newline",
                   layout.data[:at] + b"1" * BLOCK + layout.data[at + BLOCK:], "limit",
                   MUST_FAIL_EXTRACT)
        count = 50000
        mapped = padded(b"%d\n" % count + b"".join(b"%d\n1\n" % (2 * i) for i in range(count)))
        data = mapped + padded(b"\x55" * count)
        records = (pax_record(b"GNU.sparse.major", b"1") + pax_record(b"GNU.sparse.minor", b"0")
                   + pax_record(b"GNU.sparse.name", b"big") +
                   pax_record(b"GNU.sparse.realsize", b"%d" % (2 * count)))
        yield Case("sparse 1.0 map of %d fragments" % count,
                   tar_header_block(b"x", len(records), b"x", b"ustar\x0000") + padded(records)
                   + tar_header_block(b"big", len(mapped) + count, b"0", b"ustar\x0000")
                   + data + end, "limit")
    if layout.name == "newc":
        members = b"".join(
            b"070701" + b"".join(b"%08x" % v for v in (100 + i, 0o100644, 0, 0, 2, MTIME, 0, 0,
                                                       0, 0, 0, 8, 0))
            + b"f%06d\0" % i + b"\0\0" for i in range(5000))
        yield Case("5000 members, each one link of two", members + layout.data, "limit")


def all_mutations(layout):
    cases = []
    for make in (field_cases, size_cases, checksum_cases, truncation_cases, garbage_cases,
                 pax_cases, limit_cases):
        cases += list(make(layout))
    return cases


# ---- Compression --------------------------------------------------------------------

COMPRESSIONS = {
    "gzip": lambda data: gzip.compress(data, 6, mtime=0),
    "bzip2": lambda data: bz2.compress(data, 9),
    "xz": lambda data: lzma.compress(data, lzma.FORMAT_XZ),
    "lzma": lambda data: lzma.compress(data, lzma.FORMAT_ALONE),
}


def stream_fields(name, packed):
    """Named byte ranges of each compressed stream's framing."""
    n = len(packed)
    if name == "gzip":
        return [("magic", 0, 2), ("method", 2, 1), ("flags", 3, 1), ("mtime", 4, 4),
                ("extra flags", 8, 1), ("os", 9, 1), ("deflate start", 10, 4),
                ("crc32", n - 8, 4), ("isize", n - 4, 4)]
    if name == "bzip2":
        return [("magic", 0, 2), ("version", 2, 1), ("level", 3, 1), ("block magic", 4, 6),
                ("block crc", 10, 4), ("randomised", 14, 1), ("origin pointer", 15, 3),
                ("symbol map", 18, 2), ("stream end", n - 10, 10)]
    if name == "xz":
        backward = (struct.unpack("<I", packed[n - 8:n - 4])[0] + 1) * 4
        return [("magic", 0, 6), ("stream flags", 6, 2), ("header crc", 8, 4),
                ("block header size", 12, 1), ("block flags", 13, 1), ("block header", 14, 6),
                ("index", n - 12 - backward, backward), ("footer crc", n - 12, 4),
                ("backward size", n - 8, 4), ("footer flags", n - 4, 2), ("footer magic", n - 2, 2)]
    return [("properties", 0, 1), ("dictionary size", 1, 4), ("uncompressed size", 5, 8),
            ("range coder", 13, 4)]


def stream_specials(name, packed):
    """Damage that byte flips do not reach: framing values out of range,
    cuts at the framing's boundaries, junk after the stream."""
    n = len(packed)
    def put(at, value):
        return packed[:at] + value + packed[at + len(value):]
    cuts = {"gzip": (1, 9, 10, n // 2, n - 8, n - 4, n - 1), "bzip2": (1, 4, 10, n // 2, n - 1),
            "xz": (1, 12, 24, n // 2, n - 12, n - 1), "lzma": (1, 5, 13, n // 2, n - 1)}[name]
    cases = [("cut at %d of %d" % (cut, n), packed[:cut]) for cut in cuts]
    cases += [("junk after the stream", packed + b"junk" * 10),
              ("the stream twice", packed + packed),
              ("the stream and a cut copy", packed + packed[:n // 2])]
    if name == "gzip":
        cases += [("FEXTRA of 65535 bytes announced", packed[:3] + b"\x04" + packed[4:10]
                   + b"\xff\xff" + packed[10:]),
                  ("FNAME without its end", packed[:3] + b"\x08" + packed[4:10] + b"n" * 100),
                  ("FHCRC wrong", packed[:3] + b"\x02" + packed[4:10] + b"\0\0" + packed[10:]),
                  ("reserved flags", put(3, b"\xe0")), ("method 7", put(2, b"\x07")),
                  ("isize 0xffffffff", put(n - 4, b"\xff\xff\xff\xff"))]
    elif name == "bzip2":
        cases += [("level 0", put(3, b"0")), ("level ':'", put(3, b":"))]
    elif name == "xz":
        cases += [("check type 15", put(7, b"\x0f")), ("block header size 0xff", put(12, b"\xff"))]
    else:
        cases += [("properties 225", put(0, b"\xe1")),
                  ("dictionary 4 GiB", put(1, b"\xff\xff\xff\xff")),
                  ("uncompressed size 0", put(5, bytes(8))),
                  ("uncompressed size 1", put(5, struct.pack("<Q", 1))),
                  ("uncompressed size 2^62", put(5, struct.pack("<Q", 1 << 62))),
                  ("uncompressed size unknown", put(5, b"\xff" * 8))]
    return cases


def stream_cases(name, layout):
    """The layout's intact archive compressed, then its compressed stream
    damaged."""
    packed = COMPRESSIONS[name](layout.data)
    rng = rng_for(layout.name, name, "stream")
    for field, start, width in stream_fields(name, packed):
        if width <= 0 or start < 0 or start + width > len(packed):
            continue
        at = start + rng.randrange(width)
        buf = bytearray(packed)
        buf[at] ^= 1 << rng.randrange(8)
        yield Case("%s %s: byte %d changed" % (name, field, at), bytes(buf), "stream")
    for label, data in stream_specials(name, packed):
        yield Case("%s: %s" % (name, label), data, "stream")


def layout_cases(layout):
    """Every mutation of the layout uncompressed; per compression a sample
    of them (one of each category at least), compressed, and cuts of the
    compressed intact archive."""
    cases = []
    mutations = all_mutations(layout)
    for case in mutations:
        cases.append(("%s, none: %s" % (layout.name, case.label), case))
    by_category = {}
    for case in mutations:
        if case.category != "limit":
            by_category.setdefault(case.category, []).append(case)
    for name, compress in COMPRESSIONS.items():
        rng = rng_for(layout.name, name, "sample")
        chosen = [rng.choice(group) for group in by_category.values()]
        rest = [c for c in mutations if c not in chosen and c.category != "limit"]
        chosen += rng.sample(rest, max(0, min(len(rest), SAMPLED_PER_COMPRESSION - len(chosen))))
        for case in chosen:
            cases.append(("%s, %s: %s" % (layout.name, name, case.label),
                          Case(case.label, compress(case.data), case.category, case.must_fail)))
        packed = compress(layout.data)
        for _ in range(STREAM_CUTS_PER_COMPRESSION):
            cut = rng.randrange(1, len(packed))
            cases.append(("%s, %s: compressed stream cut at %d of %d"
                          % (layout.name, name, cut, len(packed)),
                          Case("cut", packed[:cut], "stream")))
    return cases


def framing_cases(layouts):
    """Each damage to the compressed framing, on one tar and one cpio layout
    picked at random."""
    cases = []
    tars = [layout for layout in layouts if layout.family == "tar"]
    cpios = [layout for layout in layouts if layout.family == "cpio"]
    for name in COMPRESSIONS:
        rng = rng_for(name, "framing")
        for pool in (tars, cpios):
            layout = rng.choice(pool)
            for case in stream_cases(name, layout):
                cases.append(("%s, %s" % (layout.name, case.label), case))
    return cases


def pax_member_archive(name, pax_headers, data=b""):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo(name)
        info.mtime, info.size, info.pax_headers = MTIME, len(data), pax_headers
        tf.addfile(info, io.BytesIO(data))
    return out.getvalue()


def regression_cases():
    """Inputs that once broke a program, each run with the short and the
    long listing."""
    cases = [
        # A time of -2^63 in the long listing: the distance to the listing
        # clock must not be computed by a subtraction that overflows.
        ("pax mtime of -2^63", pax_member_archive("old", {"mtime": "-9223372036854775808"})),
        ("pax mtime of 2^63 - 1", pax_member_archive("new", {"mtime": "9223372036854775807"})),
        # A malformed 0.1 sparse map is a warning that needs its message.
        ("malformed GNU.sparse.map", pax_member_archive(
            "s", {"GNU.sparse.map": "0,512,x", "GNU.sparse.size": "8192"}, pattern(1024, 7))),
    ]
    return [("regression: %s" % label, Case(label, data, "regression"))
            for label, data in cases for _ in (0, 1)]


# ---- Running the programs -------------------------------------------------------------

# Lines a run prints that report no error.
HARMLESS = [re.compile(p) for p in (
    r"^strunk: Removing leading ('.'|drive letter) from member names$",
    r"^mirrel: Removing leading '/' from member names$",
    r"^\d+ blocks?$",
)]
# A sanitizer report, or the library's end on misuse or on an allocation
# that failed (which no archive may cause within the memory bound).
CRASH_SIGNS = ("Sanitizer", "runtime error:", "INTERNAL ERROR", "Fatal Internal Error")


def run_env():
    env = common.tool_env()
    env.update(TZ="UTC", LC_ALL="C.UTF-8")
    env.pop("TAPE", None)
    env["ASAN_OPTIONS"] += ":max_allocation_size_mb=%d:allocator_may_return_null=0" \
        % MAX_ALLOCATION_MB
    return env


def limited(cmd):
    """The command under an address-space limit, in builds without the
    sanitizers (which reserve far more address space than they use)."""
    if SANITIZED:
        return cmd
    return ["sh", "-c", 'ulimit -v %d && exec "$@"' % ADDRESS_SPACE_KB, "sh", *cmd]


def remove_tree(path):
    for dirpath, dirnames, _ in os.walk(path):
        for name in dirnames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                os.chmod(full, 0o700)
    shutil.rmtree(path, ignore_errors=True)


def run_one(label, cmd, archive, stdin_archive, cwd):
    """Problems of one run, as text lines."""
    stdin = open(archive, "rb") if stdin_archive else subprocess.DEVNULL
    try:
        result = subprocess.run(limited(cmd), stdin=stdin, capture_output=True,
                                timeout=RUN_TIMEOUT, env=RUN_ENV, cwd=cwd)
    except subprocess.TimeoutExpired:
        return ["%s: did not end within %d s" % (label, RUN_TIMEOUT)], None
    finally:
        if stdin_archive:
            stdin.close()
    err = result.stderr.decode("utf-8", "replace")
    problems = []
    what = "%s -> status %d, stderr %r" % (label, result.returncode, err[-600:])
    if result.returncode < 0:
        problems.append("%s: killed by signal %d; stderr %r" % (label, -result.returncode,
                                                                 err[-2000:]))
    elif result.returncode == common.SANITIZER_EXIT or any(s in err for s in CRASH_SIGNS):
        problems.append("sanitizer or internal error: " + what[:3000])
    elif result.returncode not in (0, 1):
        problems.append("unexpected status: " + what)
    else:
        errors = [line for line in err.splitlines()
                  if line.strip() and not any(p.match(line) for p in HARMLESS)]
        if errors and result.returncode != 1:
            problems.append("printed an error but ended with status 0: " + what)
        if result.returncode == 1 and not errors:
            problems.append("status 1 without an error message: " + what)
        if "(Empty error message)" in err:
            problems.append("an error without its message: " + what)
    return problems, result.returncode


def run_case(index, title, case):
    """Runs the three programs on one damaged archive; returns its problems."""
    sandbox = tempfile.mkdtemp(prefix="case_", dir=WORK)
    try:
        archive = os.path.join(sandbox, "archive")
        with open(archive, "wb") as f:
            f.write(case.data)
        dest = os.path.join(sandbox, "dest")
        os.mkdir(dest)
        verbose = index % 2 == 1  # half the lists are long listings
        runs = [("strunk -t%s" % ("v" if verbose else ""),
                 [STRUNK, "-tvf" if verbose else "-tf", archive], False, sandbox),
                ("strunk -x", [STRUNK, "-xf", archive, "-C", dest], False, sandbox),
                ("mirrel -it%s" % ("v" if verbose else ""),
                 [MIRREL, "-itv" if verbose else "-it"], True, dest)]
        problems = []
        for name, cmd, stdin_archive, cwd in runs:
            found, status = run_one(name, cmd, archive, stdin_archive, cwd)
            problems += found
            if status == 0 and (case.must_fail == MUST_FAIL_ALL or (
                    case.must_fail == MUST_FAIL_EXTRACT and name == "strunk -x")):
                problems.append("%s: ended with status 0 on an archive it cannot read whole"
                                % name)
            if status != 0 and case.must_fail == MUST_SUCCEED and (
                    name != "strunk -x" or os.geteuid() == 0):
                problems.append("%s: failed on an intact archive" % name)
        remove_tree(dest)
        left = sorted(set(os.listdir(sandbox)) - {"archive"})
        if left:
            problems.append("extraction left %r beside its directory" % left)
        if problems:
            handle, kept = tempfile.mkstemp(suffix=".bin", dir=KEPT)
            os.close(handle)
            shutil.copyfile(archive, kept)
            problems = ["[%s] %s (input kept as %s)" % (title, p, kept) for p in problems]
        return problems
    finally:
        remove_tree(sandbox)


def run_all(cases):
    workers = len(os.sched_getaffinity(0)) + 1
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(run_case, i, title, case) for i, (title, case) in enumerate(cases)]
        return [p for f in futures for p in f.result()]


# ---- The tests ------------------------------------------------------------------------

LAYOUTS = None


def setUpModule():
    global WORK, KEPT, LAYOUTS, RUN_ENV
    common.require_programs("tar")
    WORK = tempfile.mkdtemp(prefix="kofrel-mutated-")
    KEPT = tempfile.mkdtemp(prefix="kofrel-mutated-failures-")
    RUN_ENV = run_env()
    LAYOUTS = {layout.name: layout for layout in base_layouts(WORK)}


def tearDownModule():
    remove_tree(WORK)
    if not os.listdir(KEPT):
        os.rmdir(KEPT)


class MutatedArchives(unittest.TestCase):

    def check(self, cases):
        problems = run_all(cases)
        if problems:
            shown = problems[:60]
            more = len(problems) - len(shown)
            self.fail("%d problems in %d runs:\n%s%s" % (
                len(problems), 3 * len(cases), "\n".join(shown),
                "\n... and %d more" % more if more else ""))

    def test_the_base_archives_read_cleanly(self):
        # The mutations mean something only if the intact archives pass,
        # in the short and the long listing.
        self.check([("%s, %s: intact" % (layout.name, name),
                     Case("intact", compress(layout.data) if compress else layout.data,
                          "intact", MUST_SUCCEED))
                    for layout in LAYOUTS.values()
                    for name, compress in [("none", None)] + list(COMPRESSIONS.items())
                    for _ in (0, 1)])

    def test_the_layouts_are_what_they_claim(self):
        kinds = {name: {h.kind for h in layout.headers} for name, layout in LAYOUTS.items()}
        self.assertIn("GNU L header", kinds["gnu"])
        self.assertIn("GNU K header", kinds["gnu"])
        self.assertIn("pax g records", kinds["pax"])
        self.assertIn("pax x records", kinds["pax"])
        self.assertIn("v7 header", kinds["v7"])
        self.assertNotIn("ustar header", kinds["v7"])
        self.assertIn("sparse extension", kinds["gnu-sparse"])
        self.assertEqual(sum(h.kind == "sparse extension"
                             for h in LAYOUTS["gnu-sparse"].headers), 2)
        self.assertIn("sparse 1.0 map", kinds["pax-sparse-1.0"])
        for name in ("pax-sparse-0.0", "pax-sparse-0.1"):
            keys = {f.name for h in LAYOUTS[name].headers for f in h.fields}
            self.assertIn("GNU.sparse.numbytes value" if name.endswith("0.0")
                          else "GNU.sparse.map value", keys)

    def test_tar_layouts(self):
        self.check([c for layout in LAYOUTS.values() if layout.family == "tar"
                    for c in layout_cases(layout)])

    def test_cpio_layouts(self):
        self.check([c for layout in LAYOUTS.values() if layout.family == "cpio"
                    for c in layout_cases(layout)])

    def test_regressions(self):
        self.check(regression_cases())

    def test_damaged_compressed_framing(self):
        self.check(framing_cases(list(LAYOUTS.values())))


def main():
    global STRUNK, MIRREL, SANITIZED
    _, (STRUNK, MIRREL) = common.programs_from_argv("strunk", "mirrel")
    with open(STRUNK, "rb") as f:
        SANITIZED = b"__asan_init" in f.read()
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
