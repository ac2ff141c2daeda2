"""Reproducible random archives for differential tests and fuzzing seeds.

Names come from a three-letter alphabet, so paths collide: duplicates, a
file where a directory is wanted, a directory of a file's name, a link on
the way.  Members are files, directories, symbolic links and hard links
with a few modes and times; the same seed gives the same archive.

    python3 random_archives.py OUTDIR COUNT   writes COUNT archives as seeds
"""

import io
import os
import random
import sys
import tarfile

LETTERS = "abc"
FILE_MODES = (0o644, 0o600, 0o444, 0o755, 0o666, 0o640)
DIR_MODES = (0o755, 0o700, 0o555, 0o500, 0o775)
LINK_TARGETS = ("a", "b/c", "..", "../x", "c", "a/b")
SIZES = (0, 1, 5, 100, 4096, 5000)


def random_path(rng):
    return "/".join(rng.choice(LETTERS) for _ in range(1 + rng.randrange(3)))


def random_members(seed, count):
    """(kind, path, mode, mtime, payload) tuples: payload is the data of a
    file, the target of a link, None for a directory."""
    rng = random.Random(seed)
    members, names = [], []
    for _ in range(count):
        path = random_path(rng)
        kind = rng.choice("fffdddsh")
        mtime = 1 + rng.randrange(100000)
        if kind == "f":
            data = bytes(rng.randrange(97, 123) for _ in range(rng.choice(SIZES)))
            members.append(("f", path, rng.choice(FILE_MODES), mtime, data))
        elif kind == "d":
            members.append(("d", path, rng.choice(DIR_MODES), mtime, None))
        elif kind == "s":
            members.append(("s", path, 0o777, mtime, rng.choice(LINK_TARGETS)))
        else:
            target = rng.choice(names) if names else random_path(rng)
            members.append(("h", path, 0o644, mtime, target))
        names.append(path)
    return members


def tar_archive(members):
    """The members as a ustar archive."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for kind, path, mode, mtime, payload in members:
            info = tarfile.TarInfo(path + ("/" if kind == "d" else ""))
            info.mode, info.mtime = mode, mtime
            if kind == "f":
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"d": tarfile.DIRTYPE, "s": tarfile.SYMTYPE, "h": tarfile.LNKTYPE}[kind]
            if kind in "sh":
                info.linkname = payload
            tar.addfile(info)
    return out.getvalue()


def newc_archive(members):
    """The members as a cpio newc archive.  A hard link shares the inode of
    the member it names, as a group whose data is on its last member; the
    link count is the group's size."""
    inodes, groups = {}, {}
    for index, (kind, path, _, _, payload) in enumerate(members):
        if kind == "h" and payload in inodes:
            inodes[path] = inodes[payload]
        else:
            inodes[path] = index + 1
        groups.setdefault(inodes[path], []).append(index)
    out = io.BytesIO()

    def header(ino, mode, nlink, mtime, size, name):
        raw = name.encode() + b"\0"
        fields = (ino, mode, 0, 0, nlink, mtime, size, 0, 0, 0, 0, len(raw), 0)
        out.write(b"070701" + b"".join(b"%08X" % f for f in fields) + raw)
        out.write(b"\0" * (-(110 + len(raw)) % 4))

    def group_data(group):
        return next((members[i][4] for i in group if members[i][0] == "f"), b"")

    for index, (kind, path, mode, mtime, payload) in enumerate(members):
        ino = inodes[path]
        group = groups[ino]
        if kind == "h":
            kind, mode, payload = "f", 0o644, b""
        data = payload if kind == "f" else payload.encode() if kind == "s" else b""
        if kind == "f" and len(group) > 1:
            data = group_data(group) if group[-1] == index else b""
        type_bits = {"f": 0o100000, "d": 0o040000, "s": 0o120000}[kind]
        header(ino, type_bits | mode, len(group) if kind == "f" else 1, mtime, len(data), path)
        out.write(data + b"\0" * (-len(data) % 4))
    header(0, 0, 1, 0, 0, "TRAILER!!!")
    return out.getvalue()


def main():
    outdir, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(outdir, exist_ok=True)
    for seed in range(count):
        members = random_members(seed, 4 + seed % 12)
        with open(os.path.join(outdir, "random-%d.tar" % seed), "wb") as f:
            f.write(tar_archive(members))
        with open(os.path.join(outdir, "random-%d.cpio" % seed), "wb") as f:
            f.write(newc_archive(members))


if __name__ == "__main__":
    main()
