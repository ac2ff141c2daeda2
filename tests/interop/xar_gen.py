"""Builds xar archives for the tests, since no xar writer is packaged here.

    import xar_gen
    data = xar_gen.build([xar_gen.File("hello.txt", data=b"hi\\n")])

An archive is the 28-byte header, the table of contents (TOC) as
zlib-compressed XML, and the heap: the TOC's checksum at offset 0, then
for each file in id order its extended attributes' values and its data,
each stored or encoded (gzip means a zlib stream, as xar writers use it;
bzip2, xz and lzma-alone), with SHA-1 or MD5 checksums over the stored
and the decoded bytes.  Ids are given in document order unless a File
names its own.

Damaged and hostile archives come from the same builder: raw values for
any field of a file's data, extra XML in a file record or around the
TOC, a TOC text given whole, another order of the heap, and header
fields and the stored TOC checksum overridden.

Run as a script, it writes a sample archive to the path given.
"""

import base64
import bz2
import hashlib
import lzma
import struct
import sys
import zlib
from xml.sax.saxutils import escape, quoteattr

HEADER = struct.Struct(">4sHHQQI")
HEADER_SIZE = 28
ALGORITHMS = {None: 0, "sha1": 1, "md5": 2}
STYLES = {
    "none": "application/octet-stream",
    "gzip": "application/x-gzip",
    "bzip2": "application/x-bzip2",
    "xz": "application/x-xz",
    "lzma": "application/x-lzma",
}
SAMPLE_TIME = 1234567890  # 2009-02-13T23:31:30Z


def encode(data, encoding):
    """The bytes the heap stores for data under an encoding name."""
    if encoding == "none":
        return data
    if encoding == "gzip":
        return zlib.compress(data, 6)
    if encoding == "bzip2":
        return bz2.compress(data, 9)
    if encoding == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if encoding == "lzma":
        return lzma.compress(data, format=lzma.FORMAT_ALONE)
    raise ValueError("unknown encoding %r" % encoding)


def digest(algorithm, data):
    return hashlib.new(algorithm, data).digest()


def iso_time(seconds):
    import time
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class File:
    """One TOC file record.  kind: file, directory, symlink, hardlink,
    fifo, character special, block special, socket.  name is text, or
    bytes (written base64 when base64_name, else decoded as UTF-8).
    data: bytes or None (no data element).  xattrs: (name, value[,
    encoding]) tuples.  hardlink_of: the File whose group this one joins
    (it then gets no data unless given some).  data_fields: raw texts that
    replace the computed length, offset, size, archived or extracted
    checksum.  extra_xml: inserted into the record."""

    def __init__(self, name, kind="file", data=None, encoding="gzip", checksum="sha1",
                 mode=None, uid=501, gid=20, user="user", group="staff", mtime=SAMPLE_TIME,
                 atime=SAMPLE_TIME, ctime=SAMPLE_TIME, link=None, xattrs=(), children=(),
                 base64_name=False, hardlink_of=None, device=None, flags=(), file_id=None,
                 data_fields=None, extra_xml="", times=True):
        self.name, self.kind, self.data, self.encoding = name, kind, data, encoding
        self.checksum, self.mode, self.uid, self.gid = checksum, mode, uid, gid
        self.user, self.group, self.link = user, group, link
        self.mtime, self.atime, self.ctime, self.times = mtime, atime, ctime, times
        self.xattrs, self.children = list(xattrs), list(children)
        self.base64_name, self.hardlink_of, self.device = base64_name, hardlink_of, device
        self.flags, self.id, self.extra_xml = list(flags), file_id, extra_xml
        self.data_fields = dict(data_fields or {})
        self.is_link_source = False
        if kind == "file" and data is None and hardlink_of is None:
            self.data = b""

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


class Region:
    """A stretch of the heap: stored bytes and what they decode to."""

    def __init__(self, data, encoding, checksum):
        self.data, self.encoding, self.checksum = data, encoding, checksum
        self.stored = encode(data, encoding)
        self.offset = None

    def xml(self, indent, fields):
        def field(key, value):
            return fields.get(key, value)
        lines = [
            "<length>%s</length>" % field("length", len(self.stored)),
            "<offset>%s</offset>" % field("offset", self.offset),
            "<size>%s</size>" % field("size", len(self.data)),
            "<encoding style=%s/>" % quoteattr(STYLES[self.encoding]),
        ]
        if self.checksum:
            archived = digest(self.checksum, self.stored).hex()
            extracted = digest(self.checksum, self.data).hex()
            lines.append('<archived-checksum style="%s">%s</archived-checksum>'
                         % (self.checksum, field("archived", archived)))
            lines.append('<extracted-checksum style="%s">%s</extracted-checksum>'
                         % (self.checksum, field("extracted", extracted)))
        return "".join("\n" + indent + line for line in lines)


def name_xml(f):
    if f.base64_name:
        raw = f.name if isinstance(f.name, bytes) else f.name.encode()
        return '<name enctype="base64">%s</name>' % base64.b64encode(raw).decode()
    text = f.name.decode("utf-8") if isinstance(f.name, bytes) else f.name
    return "<name>%s</name>" % escape(text)


def type_xml(f):
    if f.hardlink_of is not None:
        return '<type link="%d">hardlink</type>' % f.hardlink_of.id
    if f.is_link_source:
        return '<type link="original">%s</type>' % f.kind
    return "<type>%s</type>" % f.kind


def file_xml(f, regions, depth):
    indent = " " * (depth + 1)
    inner = indent + " "
    parts = []
    data_region = regions.get((id(f), "data"))
    if data_region is not None:
        parts.append("<data>%s\n%s</data>" % (data_region.xml(inner + " ", f.data_fields), inner))
    for index, xattr in enumerate(f.xattrs):
        region = regions[(id(f), index)]
        parts.append('<ea id="%d">\n%s <name>%s</name>%s\n%s</ea>'
                     % (index, inner, escape(xattr[0]), region.xml(inner + " ", {}), inner))
    if f.times:
        parts += ["<ctime>%s</ctime>" % iso_time(f.ctime), "<mtime>%s</mtime>" % iso_time(f.mtime),
                  "<atime>%s</atime>" % iso_time(f.atime)]
    parts += ["<group>%s</group>" % escape(f.group), "<gid>%d</gid>" % f.gid,
              "<user>%s</user>" % escape(f.user), "<uid>%d</uid>" % f.uid]
    if f.mode is not None:
        parts.append("<mode>%04o</mode>" % f.mode)
    if f.device is not None:
        parts.append("<device><major>%d</major><minor>%d</minor></device>" % f.device)
    if f.link is not None:
        parts.append('<link type="file">%s</link>' % escape(f.link))
    if f.flags:
        parts.append("<flags>%s</flags>" % "".join("<%s/>" % flag for flag in f.flags))
    parts += [type_xml(f), name_xml(f)]
    if f.extra_xml:
        parts.append(f.extra_xml)
    body = "".join("\n" + inner + p for p in parts)
    children = "".join(file_xml(c, regions, depth + 1) for c in f.children)
    return '\n%s<file id="%d">%s%s\n%s</file>' % (indent, f.id, body, children, indent)


def assign_ids(files):
    next_id = 1
    everything = [f for top in files for f in top.walk()]
    for f in everything:
        if f.id is None:
            f.id = next_id
        next_id = max(next_id, f.id) + 1
    for f in everything:
        if f.hardlink_of is not None:
            f.hardlink_of.is_link_source = True
    return everything


def build(files, toc_checksum="sha1", heap_order=None, toc_text=None, toc_extra="",
          header=None, stored_toc_checksum=None, checksum_size=None, trailing=b"",
          toc_level=9):
    """The archive's bytes.  heap_order: the ids whose regions go first,
    in that order (the others follow by id).  toc_text: the whole TOC's
    XML instead of the one made.  header: fields to override, among magic,
    size, version, compressed, uncompressed, algorithm.  toc_level: the
    TOC's zlib level (0 keeps the XML readable in the archive, for fuzz
    seeds)."""
    everything = assign_ids(files)
    checksum_length = len(digest(toc_checksum, b"")) if toc_checksum else 0
    regions = {}
    order = sorted(everything, key=lambda f: f.id)
    if heap_order:
        first = [f for i in heap_order for f in everything if f.id == i]
        order = first + [f for f in order if f not in first]
    heap = bytearray()
    for f in order:
        pieces = [(index, Region(x[1], x[2] if len(x) > 2 else "gzip", f.checksum))
                  for index, x in enumerate(f.xattrs)]
        if f.data is not None:
            pieces.append(("data", Region(f.data, f.encoding, f.checksum)))
        for key, region in pieces:
            region.offset = checksum_length + len(heap)
            heap += region.stored
            regions[(id(f), key)] = region
    if toc_text is None:
        checksum_xml = ""
        if toc_checksum:
            checksum_xml = ('\n  <checksum style="%s">\n   <offset>0</offset>\n'
                            '   <size>%d</size>\n  </checksum>'
                            % (toc_checksum, checksum_size if checksum_size is not None
                               else checksum_length))
        toc_text = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar>\n <toc>%s\n'
                    '  <creation-time>%s</creation-time>%s%s\n </toc>\n</xar>\n'
                    % (checksum_xml, iso_time(SAMPLE_TIME),
                       "".join(file_xml(f, regions, 1) for f in files), toc_extra))
    toc = toc_text.encode("utf-8") if isinstance(toc_text, str) else toc_text
    compressed = zlib.compress(toc, toc_level)
    fields = {"magic": b"xar!", "size": HEADER_SIZE, "version": 1,
              "compressed": len(compressed), "uncompressed": len(toc),
              "algorithm": ALGORITHMS[toc_checksum]}
    fields.update(header or {})
    head = HEADER.pack(fields["magic"], fields["size"], fields["version"], fields["compressed"],
                       fields["uncompressed"], fields["algorithm"])
    stored = digest(toc_checksum, compressed) if toc_checksum else b""
    if stored_toc_checksum is not None:
        stored = stored_toc_checksum
    return head + compressed + stored + bytes(heap) + trailing


def pattern(size, seed):
    """Bytes that compress somewhat, different for each seed."""
    return bytes((i * 131 + seed * 17 + (i >> 7)) % 251 for i in range(size))


def sample_files():
    """A tree with every feature the reader takes: each encoding, both
    checksums, extended attributes, a hard-link group, a symbolic link,
    a base64 name and non-ASCII names."""
    original = File("original.txt", data=b"linked data\n" * 50, encoding="gzip")
    return [
        File("docs", kind="directory", mode=0o755, children=[
            File("readme.txt", data=b"hello, xar\n", encoding="none", mode=0o644),
            File("gzip.bin", data=pattern(70000, 1), encoding="gzip", mode=0o600),
            File("bzip2.bin", data=pattern(50000, 2), encoding="bzip2", checksum="md5"),
            File("xz.bin", data=pattern(40000, 3), encoding="xz", mode=0o640),
            File("lzma.bin", data=pattern(30000, 4), encoding="lzma", checksum="md5"),
            File("sub", kind="directory", mode=0o750, children=[
                File("caf\u00e9 \u00fcber \u65e5\u672c.txt", data="non-ASCII\n".encode(),
                     encoding="gzip"),
                File("empty", data=b"", encoding="none"),
            ]),
        ]),
        File("tagged.txt", data=b"with attributes\n", mode=0o644,
             xattrs=[("user.comment", b"a comment"), ("user.binary", bytes(range(256)), "none"),
                     ("user.packed", pattern(2000, 5), "bzip2")]),
        original,
        File("link1.txt", hardlink_of=original),
        File("link2.txt", hardlink_of=original),
        File("symlink", kind="symlink", link="docs/readme.txt"),
        File("encoded name \u00e9.txt".encode(), base64_name=True, data=b"base64 name\n"),
    ]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: xar_gen.py OUTPUT")
    with open(sys.argv[1], "wb") as f:
        f.write(build(sample_files()))


if __name__ == "__main__":
    main()
