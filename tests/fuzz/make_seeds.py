#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under tests/fuzz/corpus/.

    tests/fuzz/make_seeds.py [CORPUS_DIR]

Archives come from GNU tar, GNU cpio and Python's tarfile over a small
tree with fixed times and owners, in every tar and cpio variant and every
compression the library reads; the other targets get short texts.  Running
the script again gives the same files (names start with "seed-"); files
named "crash-*" are regression inputs and are left alone.

Each archive seed starts with the control byte of the archive targets
(fuzz_archive_input.h): the client block size, whether the client can
skip, and the kofrel_read_data buffer size.
"""
import base64
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

MTIME = 1234567890
SEED_PREFIX = "seed-"

# Control bytes used in turn: the whole archive in one block, seekable,
# 64 KiB reads; 512-byte blocks without skip, 4 KiB reads; 3-byte blocks,
# seekable, 100-byte reads; 511-byte blocks, 64 KiB reads.
CONTROL_BYTES = [0x3F, 0x24, 0x19, 0x33]

# Archives also read from a file: 10240-byte blocks, 64 KiB reads; the
# compressed ones are then decoded on a worker thread.
FILE_CONTROL_BYTE = 0x76
FILE_SEEDS = ["tar-ustar", "tar-ustar.gz", "tar-ustar.bz2", "tar-ustar.xz", "tar-ustar.Z",
              "tar-ustar.zst", "tar-ustar.lz4", "tar-ustar.lz4l",
              "cpio-newc.gz",
              "tar-sparse-1.0", "iso-rockridge-joliet"]


def run(args, cwd=None, stdin=None):
    return subprocess.run(args, cwd=cwd, input=stdin, check=True,
                          stdout=subprocess.PIPE).stdout


def make_tree(root):
    """A few of every kind of member, with fixed times."""
    d = os.path.join(root, "dir")
    os.makedirs(os.path.join(d, "sub"))
    with open(os.path.join(d, "file.txt"), "w") as f:
        f.write("hello, world\n" * 3)
    open(os.path.join(d, "empty"), "w").close()
    with open(os.path.join(d, "sub", "block.bin"), "wb") as f:
        f.write(bytes(range(256))[::3])
    long_dir = os.path.join(d, "a" * 60, "b" * 50)
    os.makedirs(long_dir)
    with open(os.path.join(long_dir, "long-named-file"), "w") as f:
        f.write("long\n")
    with open(os.path.join(d, "caf\u00e9 \u00fc.txt"), "w") as f:
        f.write("utf-8 name\n")
    os.symlink("file.txt", os.path.join(d, "link"))
    os.symlink("x" * 120, os.path.join(d, "long-link"))
    os.link(os.path.join(d, "file.txt"), os.path.join(d, "hard"))
    os.mkfifo(os.path.join(d, "fifo"))
    sparse = os.path.join(root, "sparse", "holes")
    os.makedirs(os.path.dirname(sparse))
    # With --hole-detection=raw tar finds the holes as runs of zero blocks,
    # so each piece of data costs one 512-byte block.
    with open(sparse, "wb") as f:
        f.write(b"start")
        f.seek(200000)
        f.write(b"middle")
        f.seek(400000)
        f.write(b"end")
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (MTIME, MTIME),
                     follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))


def gnu_tar(root, fmt, members, *extra):
    return fixed_tar_headers(run(
        ["tar", "-c", "-b", "1", "--format=" + fmt, "--owner=0", "--group=0",
         "--numeric-owner", "--sort=name", "--mtime=@%d" % MTIME, "-f", "-",
         *extra, *members], cwd=root))


def fixed_tar_headers(data):
    """GNU tar stamps some headers with the time of the run (GNU atime and
    ctime fields, volume labels) and names sparse members after its process
    id; those fields are set to fixed values so that every run of this
    script writes the same bytes."""
    out = bytearray(data)
    pos = 0
    while pos + 512 <= len(out) and any(out[pos:pos + 512]):
        header = out[pos:pos + 512]
        stamp = ("%011o" % MTIME).encode() + b"\0"
        if header[257:265] == b"ustar  \0":
            header[345:357] = stamp
            header[357:369] = stamp
        if header[156:157] == b"V":
            header[136:148] = stamp
        name = bytes(header[0:100]).rstrip(b"\0")
        name = re.sub(rb"GNUSparseFile\.[0-9]+", b"GNUSparseFile.0", name)
        header[0:100] = name.ljust(100, b"\0")
        header[148:156] = b" " * 8
        header[148:156] = b"%06o\0 " % sum(header)
        out[pos:pos + 512] = header
        size = int(bytes(header[124:136]).strip(b" \0") or b"0", 8)
        pos += 512 + (size + 511) // 512 * 512
    return bytes(out)


def gnu_cpio(root, fmt, members):
    names = run(["find", *members], cwd=root)
    names = b"\n".join(sorted(names.split(b"\n"))).strip() + b"\n"
    return run(["cpio", "-o", "--quiet", "-H", fmt, "--reproducible",
                "--owner=0:0"], cwd=root, stdin=names)


def tarfile_archive(fmt, build, **kwargs):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt, **kwargs) as tar:
        build(tar)
    # tarfile pads to 10240-byte records; two zero blocks end the archive.
    data = out.getvalue().rstrip(b"\0")
    return data + b"\0" * (-len(data) % 512) + END


def add_member(tar, name, data=b"", **fields):
    info = tarfile.TarInfo(name)
    info.mtime = fields.pop("mtime", MTIME)
    info.uname = fields.pop("uname", "user")
    info.gname = fields.pop("gname", "group")
    for key, value in fields.items():
        setattr(info, key, value)
    info.size = len(data) if info.type in (tarfile.REGTYPE, tarfile.AREGTYPE) else 0
    tar.addfile(info, io.BytesIO(data) if info.size else None)


def python_members(tar):
    add_member(tar, "dir", type=tarfile.DIRTYPE, mode=0o755)
    add_member(tar, "dir/file", b"data\n" * 10, mode=0o644, uid=1000, gid=100)
    add_member(tar, "dir/link", type=tarfile.SYMTYPE, linkname="file")
    add_member(tar, "dir/hard", type=tarfile.LNKTYPE, linkname="dir/file")
    add_member(tar, "dev/chr", type=tarfile.CHRTYPE, devmajor=4, devminor=64)
    add_member(tar, "dev/blk", type=tarfile.BLKTYPE, devmajor=8, devminor=1)
    add_member(tar, "dev/fifo", type=tarfile.FIFOTYPE)


def pax_extensions(tar):
    """Records the pax reader knows, on small members."""
    add_member(tar, "times", b"t", pax_headers={
        "mtime": "1234567890.5", "atime": "-1.25", "ctime": "1700000000.000000001",
        "KOFREL.creationtime": "1000000000"})
    add_member(tar, "ids", b"", uid=3000000, gid=4000000, uname="u" * 40,
               gname="g" * 40)
    add_member(tar, "xattr", b"x", pax_headers={
        "KOFREL.xattr.user.comment": base64.b64encode(b"a value").decode().rstrip("="),
        "KOFREL.xattr.user%3Dodd": "AAEC", "SCHILY.fflags": "nodump,uchg"})
    add_member(tar, "acl", b"", pax_headers={
        "SCHILY.acl.access": "user::rw-,user:bin:r--:2,group::r--,mask::r--,other::---",
        "SCHILY.acl.default": "user::rwx,group::r-x,other::r-x"})
    add_member(tar, "dev/big", type=tarfile.CHRTYPE, pax_headers={
        "SCHILY.devmajor": "300000", "SCHILY.devminor": "5",
        "SCHILY.dev": "77", "SCHILY.ino": "12345678901", "SCHILY.nlink": "3"})
    add_member(tar, "binary", b"", pax_headers={"hdrcharset": "BINARY",
                                                "path": "raw\udcff\udcfename"})
    add_member(tar, "p" * 150 + "/" + "q" * 120, b"long\n")
    add_member(tar, "size", b"", pax_headers={"size": "0", "comment": "c", "charset": "x"})


def sparse_pax_01(tar):
    add_member(tar, "GNUSparseFile.0/sparse01", b"AAAABBBB", pax_headers={
        "GNU.sparse.map": "0,4,8192,4", "GNU.sparse.realsize": "8196",
        "GNU.sparse.name": "sparse01"})


def raw_member(name, typeflag, body=b"", fmt=tarfile.USTAR_FORMAT, **fields):
    """One header and its padded body, for members tarfile would not write."""
    info = tarfile.TarInfo(name)
    info.type = typeflag
    info.size = len(body)
    info.mtime = MTIME
    for key, value in fields.items():
        setattr(info, key, value)
    return info.tobuf(fmt, "utf-8", "surrogateescape") + body + b"\0" * (-len(body) % 512)


def pax_record(key, value):
    rest = len(key) + len(value) + 3
    length = rest + 1
    while len(str(length)) + rest != length:
        length += 1
    return "%d %s=%s\n" % (length, key, value)


def pax_body(*records):
    return "".join(pax_record(k, v) for k, v in records).encode()


END = b"\0" * 1024


def sparse_pax_00():
    """The 0.0 map repeats its keys, which tarfile cannot write."""
    body = pax_body(("GNU.sparse.size", "10000"), ("GNU.sparse.numblocks", "2"),
                    ("GNU.sparse.offset", "0"), ("GNU.sparse.numbytes", "3"),
                    ("GNU.sparse.offset", "9997"), ("GNU.sparse.numbytes", "3"))
    return (raw_member("PaxHeader/sparse00", tarfile.XHDTYPE, body)
            + raw_member("sparse00", tarfile.REGTYPE, b"abcxyz") + END)


def special_headers():
    """GNU long names, a Solaris ACL header, a global header, a volume label."""
    gnu = tarfile.GNU_FORMAT
    return b"".join([
        raw_member("label", b"V", fmt=gnu),
        raw_member("././@LongLink", tarfile.GNUTYPE_LONGNAME, b"n" * 130 + b"\0", gnu),
        raw_member("short", tarfile.REGTYPE, b"long-named data\n", gnu),
        raw_member("././@LongLink", tarfile.GNUTYPE_LONGLINK, b"t" * 130 + b"\0", gnu),
        raw_member("sym", tarfile.SYMTYPE, fmt=gnu),
        raw_member("pax_global_header", tarfile.XGLTYPE, pax_body(("comment", "global"))),
        raw_member("acl-header", b"A", b"01000000\0user::rw-,group::r--,other::r--\0"),
        raw_member("acl-file", tarfile.REGTYPE, b"acl\n"),
        raw_member("old-x", b"X", pax_body(("path", "sun-variant"))),
        raw_member("sun", tarfile.REGTYPE),
        raw_member("dumpdir", b"D", b"Yfile\0\0", gnu),
        raw_member("contiguous", b"7", b"c\n"),
        END])


def old_gnu_sparse():
    """A GNU sparse header with its map in the header and an extension."""
    def field(value, width):
        return ("%0*o" % (width - 1, value)).encode() + b"\0"

    header = bytearray(512)
    header[0:9] = b"oldsparse"
    header[100:108] = field(0o644, 8)
    header[108:116] = field(0, 8)
    header[116:124] = field(0, 8)
    header[124:136] = field(5 * 512, 12)
    header[136:148] = field(MTIME, 12)
    header[156:157] = b"S"
    header[257:265] = b"ustar  \0"
    slots = [(i * 4096, 512) for i in range(5)]
    for i, (offset, length) in enumerate(slots[:4]):
        base = 386 + 24 * i
        header[base:base + 12] = field(offset, 12)
        header[base + 12:base + 24] = field(length, 12)
    header[482] = 1
    header[483:495] = field(5 * 4096, 12)
    header[148:156] = b" " * 8
    header[148:156] = ("%06o\0 " % sum(header)).encode()
    ext = bytearray(512)
    ext[0:12] = field(slots[4][0], 12)
    ext[12:24] = field(slots[4][1], 12)
    data = b"".join(bytes([65 + i]) * 512 for i in range(5))
    return bytes(header) + bytes(ext) + data + b"\0" * 1024


COMPRESSION_SUFFIXES = {"gz", "bz2", "xz", "lzma", "xz2", "Z", "uu", "b64", "rpm", "zst",
                        "zst2", "lz4", "lz4x", "lz4l"}


def skippable_frame(payload, nibble=0):
    """A zstd and lz4 skippable frame around payload."""
    return ((0x184D2A50 + nibble).to_bytes(4, "little") + len(payload).to_bytes(4, "little")
            + payload)


def lz4_block(data):
    """data as one lz4 block of literals only: a token, the length in
    255-steps, then the bytes."""
    length = len(data)
    if length < 15:
        return bytes([length << 4]) + data
    rest = length - 15
    return bytes([0xF0]) + b"\xff" * (rest // 255) + bytes([rest % 255]) + data


def rpm_package(payload):
    """An RPM package around a payload: the lead, a signature and a header
    section (index entries and store of filler bytes), the zero padding
    after the signature."""
    def section(entries, store):
        return (b"\x8e\xad\xe8\x01\0\0\0\0" + entries.to_bytes(4, "big")
                + store.to_bytes(4, "big") + b"\x55" * (16 * entries + store))
    lead = b"\xed\xab\xee\xdb\x03\0\0\0" + b"seed-1.0".ljust(88, b"\0")
    signature = section(2, 20)
    return lead + signature + b"\0" * (-len(signature) % 8) + section(5, 100) + payload


def compressions(tar_bytes):
    """The same archive under each compression the library reads."""
    def tool(args):
        return run(args, stdin=tar_bytes)
    return {
        "gz": gzip.compress(tar_bytes, mtime=0),
        "bz2": tool(["bzip2", "-9c"]),
        "xz": tool(["xz", "-c", "-6"]),
        "lzma": tool(["xz", "-c", "--format=lzma"]),
        "gz.gz": gzip.compress(gzip.compress(tar_bytes, mtime=0), mtime=0),
        "xz2": tool(["xz", "-c"]) + tool(["xz", "-c"]),
        "Z": tool(["compress", "-f", "-c"]),
        "uu": tool(["uuencode", "archive.tar"]),
        "b64": tool(["uuencode", "-m", "archive.tar"]),
        "zst": tool(["zstd", "-q", "-c", "-19"]),
        # Two frames, one of them without checksum, skippable frames around.
        "zst2": (skippable_frame(b"seed") + run(["zstd", "-q", "-c", "--no-check"],
                                                stdin=tar_bytes[:1024])
                 + skippable_frame(b"", 9) + run(["zstd", "-q", "-c"], stdin=tar_bytes[1024:])),
        "lz4": tool(["lz4", "-q", "-c"]),
        # Linked blocks with block checksums and the content size; a second
        # frame after a skippable one.
        "lz4x": (run(["lz4", "-q", "-c", "-BD", "-BX", "--content-size", "-9"],
                     stdin=tar_bytes[:2048])
                 + skippable_frame(b"x" * 17, 15) + run(["lz4", "-q", "-c"],
                                                       stdin=tar_bytes[2048:])),
        # Legacy frames: two blocks by hand (the program's are of 8 MiB),
        # an empty legacy frame, then the rest in the frame format.
        "lz4l": (b"\x02\x21\x4c\x18" + b"".join(
                    len(block).to_bytes(4, "little") + block
                    for block in (lz4_block(tar_bytes[:512]), lz4_block(tar_bytes[512:1536])))
                 + run(["lz4", "-l", "-q", "-c"], stdin=b"")
                 + run(["lz4", "-q", "-c"], stdin=tar_bytes[1536:])),
    }


def ar_member(name_field, data, mode=b"100644"):
    """One ar member: its header, its data, the padding after odd data."""
    header = (name_field.ljust(16) + b"%-12d%-6d%-6d" % (MTIME, 1000, 100) + mode.ljust(8)
              + b"%-10d" % len(data) + b"`\n")
    return header + data + b"\n" * (len(data) % 2)


def ar_seeds(work):
    """ar archives: binutils' deterministic GNU form with a filename table,
    and made here a GNU one with a symbol table, a BSD one with long names
    in the data, and a Debian package's members."""
    src = os.path.join(work, "ar-src")
    os.makedirs(src)
    files = {"a_member_name_of_26_bytes": b"long name\n", "odd.txt": b"odd",
             "empty": b"", "s.o": bytes(range(64))}
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    run(["ar", "rcD", "binutils.a", *files], cwd=src)
    with open(os.path.join(src, "binutils.a"), "rb") as f:
        binutils = f.read()
    table = b"a_member_name_of_26_bytes/\nanother_long_member.o/\n"
    symbols = b"\0\0\0\x02\0\0\0\x08\0\0\0\x08f1\0f2\0"
    gnu = (b"!<arch>\n" + ar_member(b"/", symbols, b"0") + ar_member(b"//", table, b"")
           + ar_member(b"/0", b"long name\n") + ar_member(b"/27", b"\x7fELF")
           + ar_member(b"odd.txt/", b"odd") + ar_member(b"/99", b"past the table"))
    name = b"a BSD name with spaces"
    bsd = (b"!<arch>\n" + ar_member(b"__.SYMDEF SORTED", b"\0" * 8)
           + ar_member(b"#1/%d" % len(name), name + b"data")
           + ar_member(b"#1/12", b"padded\0\0\0\0\0\0x") + ar_member(b"short", b"s"))
    deb = (b"!<arch>\n" + ar_member(b"debian-binary", b"2.0\n")
           + ar_member(b"control.tar.gz", gzip.compress(END, mtime=0))
           + ar_member(b"data.tar.gz", gzip.compress(END, mtime=0)))
    return {"ar-binutils": binutils, "ar-gnu": gnu, "ar-bsd": bsd, "ar-deb": deb,
            "ar-gnu.gz": gzip.compress(gnu, mtime=0)}


def iso_seeds(root, work):
    """CD images by xorriso: Rock Ridge with Joliet, plain ISO 9660 names,
    and zisofs.  SOURCE_DATE_EPOCH makes them the same on every run; the
    padding after the last file is left out."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(MTIME))
    zsrc = os.path.join(work, "zisofs-src")
    os.makedirs(zsrc)
    for name, data in {"text": b"zisofs text\n" * 6000, "zeros": bytes(70000),
                       "small": b"s"}.items():
        with open(os.path.join(zsrc, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(zsrc, name), (MTIME, MTIME))
    os.utime(zsrc, (MTIME, MTIME))

    def image(*args):
        out = os.path.join(work, "seed.iso")
        subprocess.run(["xorriso", "-report_about", "SORRY", *args], check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            data = f.read().rstrip(b"\0")
        os.unlink(out)
        return data + b"\0" * (-len(data) % 2048)

    out = os.path.join(work, "seed.iso")
    return {
        "iso-rockridge-joliet": image("-as", "mkisofs", "-R", "-J", "-no-pad", "-o", out,
                                      os.path.join(root, "dir")),
        "iso-plain": image("-rockridge", "off", "-outdev", out, "-map",
                           os.path.join(root, "dir"), "/", "-commit"),
        "iso-zisofs": image("-outdev", out, "-map", zsrc, "/", "-set_filter_r", "--zisofs",
                            "/", "--", "-commit"),
    }


def xar_seeds():
    """xar archives from the tests' generator (tests/interop/xar_gen.py):
    the sample with every heap encoding, and small ones whose TOC is kept
    readable (zlib level 0) and unchecked, so that mutations reach the
    XML parser."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "interop"))
    import xar_gen
    from xar_gen import File
    original = File("o", data=b"linked\n", encoding="none")
    small = [
        File("d", kind="directory", mode=0o755, children=[
            File("z", data=b"zlib data " * 8, xattrs=[("user.a", b"v", "none")]),
            File("b", data=b"bzip2 data " * 8, encoding="bzip2", checksum="md5")]),
        original, File("l", hardlink_of=original),
        File("s", kind="symlink", link="d/z"),
        File("x", data=b"xz data", encoding="xz"), File("m", data=b"lz", encoding="lzma"),
        File(b"\xc3\xa9", base64_name=True, data=b"e"),
    ]
    return {
        "xar-sample": xar_gen.build(xar_gen.sample_files()),
        "xar-small": xar_gen.build(small, toc_checksum=None, toc_level=0),
        "xar-small-md5": xar_gen.build(small, toc_checksum="md5", toc_level=0),
    }


def archive_seeds(work):
    root = os.path.join(work, "tree")
    os.makedirs(root)
    make_tree(root)
    seeds = {}
    for fmt in ("gnu", "oldgnu"):
        seeds["tar-" + fmt] = gnu_tar(root, fmt, ["dir"])
    # Without the times GNU tar adds, only members that need one get a pax
    # header.
    no_times = "--pax-option=delete=atime,delete=ctime"
    seeds["tar-posix"] = gnu_tar(root, "posix", ["dir"], no_times)
    # The members these formats cannot hold are left out.
    short_only = ["--exclude=long-link", "--exclude=" + "a" * 60]
    seeds["tar-ustar"] = gnu_tar(root, "ustar", ["dir"], *short_only)
    seeds["tar-v7"] = gnu_tar(root, "v7", ["dir"], *short_only, "--exclude=fifo")
    for version in ("0.0", "0.1", "1.0"):
        seeds["tar-sparse-" + version] = gnu_tar(
            root, "posix", ["sparse"], "--sparse", "--hole-detection=raw",
            "--sparse-version=" + version, no_times)
    seeds["tar-sparse-gnu"] = gnu_tar(root, "gnu", ["sparse"], "--sparse",
                                      "--hole-detection=raw")
    seeds["tar-label"] = gnu_tar(root, "gnu", ["dir/file.txt"], "-V", "volume label")
    seeds["tar-incremental"] = gnu_tar(
        root, "gnu", ["dir/sub"], "--listed-incremental=" + os.path.join(work, "snapshot"))
    seeds["tar-pax-python"] = tarfile_archive(tarfile.PAX_FORMAT, pax_extensions,
                                              encoding="utf-8", errors="surrogateescape")
    seeds["tar-ustar-python"] = tarfile_archive(tarfile.USTAR_FORMAT, python_members)
    seeds["tar-gnu-python"] = tarfile_archive(tarfile.GNU_FORMAT, python_members)
    seeds["tar-sparse-pax01"] = tarfile_archive(tarfile.PAX_FORMAT, sparse_pax_01)
    seeds["tar-sparse-pax00"] = sparse_pax_00()
    seeds["tar-special"] = special_headers()
    seeds["tar-sparse-oldgnu"] = old_gnu_sparse()
    for name, data in compressions(seeds["tar-ustar"]).items():
        seeds["tar-ustar." + name] = data
    seeds["tar-posix.gz"] = gzip.compress(seeds["tar-posix"], mtime=0)
    for fmt in ("odc", "newc", "crc", "bin"):
        seeds["cpio-" + fmt] = gnu_cpio(root, fmt, ["dir"])
    seeds["cpio-newc.gz"] = gzip.compress(seeds["cpio-newc"], mtime=0)
    seeds["cpio-odc.xz"] = run(["xz", "-c"], stdin=seeds["cpio-odc"])
    seeds["cpio-newc.rpm"] = rpm_package(seeds["cpio-newc.gz"])
    seeds.update(ar_seeds(work))
    seeds.update(iso_seeds(root, work))
    seeds.update(xar_seeds())
    seeds["empty"] = b""
    seeds["zero-blocks"] = b"\0" * 1024
    seeds["mtree-netbsd"] = netbsd_mtree(root, "sha256digest,cksum")
    seeds["mtree-netbsd-full"] = netbsd_mtree(root, "md5digest", full=True)
    seeds["mtree-keywords"] = MTREE_KEYWORDS
    return seeds


def netbsd_mtree(root, keywords, full=False):
    """NetBSD mtree's manifest of the tree (-C: with full paths),
    without its comments, which name the user, the host and the date;
    owners are left out, so that any user writes the same seed."""
    spec = run(["mtree", "-c", "-k", "type,mode,size,time,link,nlink", "-K", keywords,
                "-p", root])
    if full:
        with tempfile.NamedTemporaryFile() as f:
            f.write(spec)
            f.flush()
            spec = run(["mtree", "-C", "-f", f.name])
    return b"".join(line for line in spec.splitlines(True) if not line.startswith(b"#"))


# A manifest with the keywords and syntax the mtree reader takes.
MTREE_KEYWORDS = (
    b"#mtree\n/set type=file uid=0 gid=0 mode=0644 uname=root gname=wheel\n"
    b". type=dir mode=0755\n"
    b"dir type=dir time=1234567890.5 \\\n    nlink=2\n"
    b"    file\\040one size=12 cksum=4294967295 md5=d41d8cd98f00b204e9800998ecf8427e\n"
    b"    ha\\#sh\\stwo\\M-C\\M-) optional\n"
    b"    link type=link link=file\\040one\n"
    b"..\n"
    b"/unset uname gname\n"
    b"./dev/chr type=char device=native,0x4,64\n"
    b"./dev/blk type=block device=8,1,2\n"
    b"./dev/fifo type=fifo flags=nodump\n"
    b"./dir/file\\040one uid=7 sha256=" + b"ab" * 32 + b"\n"
    b"copy type=file contents=dir/file\\040one\n"
    b"bad type=socket mode=u+x colour=red sha1=abc\n"
    b"/unset all\n"
    b"untyped size=-1\n")


# The other targets: short texts in the input layouts their sources describe.
PATHMATCH_SEEDS = [
    b"\x00*.c\0src/a.c", b"\x01*.c\0src/a.c", b"\x02dir\0dir/file",
    b"\x03a/b\0x/a/b/c", b"\x00^a/*\0a/b/c", b"\x01b/c$\0a/b/c",
    b"\x00[!a-z]?\0Xy", b"\x00[a-]x\0-x", b"\x00\\*\0*", b"\x00a//b\0a/./b",
    b"\x00./a\0a", b"\x00dir\0dir/.", b"\x00*/*/*\0a/b/c", b"\x00[]]\0]",
    b"\x00*a*a*a*a*a*b\0aaaaaaaaaaaaaaaaaaaaaaaa", b"\x00\0",
]

GETDATE_TEXTS = [
    "2023-01-15 10:30:00", "1 day ago", "next tuesday", "yesterday", "12/25/2020",
    "@1234567890", "3 weeks", "noon tomorrow", "Jan 1 1970 00:00 UTC", "last month",
    "+5 hours", "2004-03-01T10:30:00", "Thu, 01 Jan 1998 12:00:00 -0500", "now",
    "today", "this friday 5pm", "2 fortnights ago", "midnight",
    "1 year 2 months 3 days ago", "22:14:03 PDT", "17 March 1999 EDT", "3/4/99 11pm",
    "first sunday", "tenth month", "1972-09-24 20:02:00 +0100", "99999999999 years",
]

OPTIONS_SEEDS = [
    b"\x00gzip:compression-level=9", b"\x01!checksum,tar:hdrcharset=BINARY",
    b"\x02compression-level=1,read-concatenated-archives",
    b"\x03iso9660:!joliet,rockridge", b"\x04a,b=c,d:e=f", b"\x05 x = y , !z",
    b"\x06tar:compat-2x,zip:compression=store", b"\x07,,=,:!",
]

SUBST_SEEDS = [
    b"\x00^a\0b\0\0abc", b"\x01\\(.*\\)/\\(.*\\)\0\\2/\\1\0g\0dir/file",
    b"\x02x\0~~\0gs\0xxx", b"\x03[0-9]*\0<~>\0G\0a1b22c333",
    b"\x00.*\0\0\0gone", b"\x01a\\{2,\\}\0\\\\\\~\0hH\0baaab",
    b"\x02^/\0\\3\0rR\0/abs", b"\x00o\0O\0g\0f\0F\0s\0foo/bar",
]

EDIT_PATHNAME_SEEDS = [
    b"\x00/etc/passwd\0\0", b"\x00/../x\0/../y\0", b"\x00C:\\dir\\f\0\0",
    b"\x00//./x\0\0", b"\x00//?/UNC/host/share\0\0", b"\x08//x\0\0",
    b"\x02a/b/c\0x/y/z\0", b"\x01/a/b\0\0", b"\x00a:b\0\0", b"\x00/\0\0",
    b"\x30usr/bin\0\0ln\0^usr\0opt\0", b"\x10name\0target\0\0a\0\0",
    b"\x00\\\\?\\c:\\x\0\0",
]


def write_corpus(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for old in os.listdir(directory):
        if old.startswith(SEED_PREFIX):
            os.unlink(os.path.join(directory, old))
    for name, data in seeds.items():
        with open(os.path.join(directory, SEED_PREFIX + name), "wb") as f:
            f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    work = tempfile.mkdtemp(prefix="kofrel-seeds-")
    try:
        archives = archive_seeds(work)
    finally:
        shutil.rmtree(work)
    read_seeds = {}
    for i, (name, data) in enumerate(sorted(archives.items())):
        read_seeds[name] = bytes([CONTROL_BYTES[i % len(CONTROL_BYTES)]]) + data
    for name in FILE_SEEDS:
        read_seeds[name + "-file"] = bytes([FILE_CONTROL_BYTE]) + archives[name]
    write_corpus(os.path.join(corpus, "fuzz_read"), read_seeds)
    # The round trip needs archives, not compressions: the uncompressed ones.
    write_corpus(os.path.join(corpus, "fuzz_roundtrip"),
                 {name: bytes([0x3F]) + data for name, data in archives.items()
                  if name.rsplit(".", 1)[-1] not in COMPRESSION_SUFFIXES})
    write_corpus(os.path.join(corpus, "fuzz_pathmatch"),
                 {"%02d" % i: s for i, s in enumerate(PATHMATCH_SEEDS)})
    write_corpus(os.path.join(corpus, "fuzz_getdate"),
                 {"%02d" % i: bytes([i % 16]) + t.encode()
                  for i, t in enumerate(GETDATE_TEXTS)})
    write_corpus(os.path.join(corpus, "fuzz_options"),
                 {"%02d" % i: s for i, s in enumerate(OPTIONS_SEEDS)})
    write_corpus(os.path.join(corpus, "fuzz_subst"),
                 {"%02d" % i: s for i, s in enumerate(SUBST_SEEDS)})
    write_corpus(os.path.join(corpus, "fuzz_edit_pathname"),
                 {"%02d" % i: s for i, s in enumerate(EDIT_PATHNAME_SEEDS)})


if __name__ == "__main__":
    main()
