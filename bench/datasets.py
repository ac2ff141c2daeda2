"""Data sets of the side-by-side benchmarks, and digests that check results.

Three sets, generated from fixed seeds so that every run and every machine
sees the same bytes, and kept on disk for as long as their parameters stay
the same:

  tree    a source-tree-like set: small text files (0 to 16 KiB, most of
          them small) in nested directories, with symbolic and hard links
  large   a few big files, 1 MiB of random bytes alternating with 1 MiB of
          text, so that half of each compresses
  sparse  big files that are holes but for a few MiB of data

Beside the sets, reference archives made by the peers (GNU tar, gzip,
GNU cpio) that every reader under test reads, and the name lists that the
cpio programs take on standard input.

A digest describes a tree by its names, types, sizes, contents, link
targets and hard-link groups; it is blind to holes, so a file restored
with holes and one restored with written zeros compare equal.
"""
import errno
import hashlib
import json
import os
import random
import shutil
import stat
import subprocess
from dataclasses import asdict, dataclass

# Bump when the generators change, so that old data is rebuilt.
GENERATOR_VERSION = 1

MiB = 1 << 20


@dataclass(frozen=True)
class Sizes:
    tree_files: int
    tree_dirs: int  # the top directory included
    tree_symlinks: int
    tree_hardlinks: int
    large_files: int
    large_size: int
    sparse_files: int
    sparse_size: int
    sparse_extents: int  # data extents per sparse file
    sparse_extent_size: int


FULL = Sizes(tree_files=30000, tree_dirs=2000, tree_symlinks=600, tree_hardlinks=300,
             large_files=4, large_size=256 * MiB,
             sparse_files=2, sparse_size=1024 * MiB, sparse_extents=20,
             sparse_extent_size=256 << 10)
QUICK = Sizes(tree_files=2000, tree_dirs=150, tree_symlinks=40, tree_hardlinks=20,
              large_files=4, large_size=8 * MiB,
              sparse_files=2, sparse_size=64 * MiB, sparse_extents=8,
              sparse_extent_size=128 << 10)

BASE_MTIME = 1700000000


# ---------------------------------------------------------------------------
# Generation


def text_pool(size, seed):
    """Source-like text: a few thousand distinct lines, common ones often."""
    rng = random.Random(seed)
    keywords = ["int", "return", "if", "else", "for", "while", "static", "const", "char",
                "void", "struct", "size_t", "unsigned", "long", "break", "case", "switch",
                "sizeof", "NULL", "bool"]
    stems = ["buf", "len", "off", "entry", "arch", "hdr", "err", "st", "fd", "pos", "blk",
             "name", "path", "mode", "size", "link", "dir", "node", "list", "map"]
    tails = ["in", "out", "max", "min", "cur", "next", "prev", "tmp", "count", "base"]
    idents = ["%s_%s" % (rng.choice(stems), rng.choice(tails)) for _ in range(400)]
    operators = ["=", "==", "!=", "+", "-", "*", "&", "->", "<", ">", "<=", "+=", "|",
                 "&&", "||"]
    lines = []
    for _ in range(6000):
        tokens = []
        for _ in range(rng.randrange(2, 10)):
            r = rng.random()
            if r < 0.25:
                tokens.append(rng.choice(keywords))
            elif r < 0.7:
                tokens.append(rng.choice(idents))
            elif r < 0.9:
                tokens.append(rng.choice(operators))
            else:
                tokens.append(str(rng.randrange(1000)))
        indent = "    " * rng.choice([0, 1, 1, 2, 2, 3])
        end = rng.choice([";", ";", ";", " {", "", ")", " }"])
        lines.append((indent + " ".join(tokens) + end + "\n").encode())
    weights = [1.0 / (i + 1) ** 0.8 for i in range(len(lines))]
    pieces, total = [], 0
    while total < size:
        batch = rng.choices(lines, weights, k=4096)
        pieces.extend(batch)
        total += sum(map(len, batch))
    return b"".join(pieces)[:size]


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_tree(root, sizes, pool):
    rng = random.Random(1001)
    os.mkdir(root)
    dir_words = ["src", "lib", "include", "test", "doc", "util", "core", "io", "net",
                 "fmt", "arch", "drivers", "tools", "common", "impl"]
    file_words = ["main", "util", "buffer", "parse", "read", "write", "config", "list",
                  "table", "error", "string", "stream", "node", "hash", "test"]
    extensions = ["c", "c", "h", "h", "cpp", "py", "txt", "md", "mk", "sh"]

    dirs, depth = [""], {"": 0}
    while len(dirs) < sizes.tree_dirs:
        parent = rng.choice(dirs)
        if depth[parent] >= 6:
            continue
        rel = os.path.join(parent, "%s%d" % (rng.choice(dir_words), len(dirs)))
        os.mkdir(os.path.join(root, rel))
        dirs.append(rel)
        depth[rel] = depth[parent] + 1

    files = []
    for i in range(sizes.tree_files):
        rel = os.path.join(rng.choice(dirs), "%s%d.%s" % (rng.choice(file_words), i,
                                                          rng.choice(extensions)))
        # Squared uniform: 0 to 16 KiB with most files small, as in source trees.
        size = int(16384 * rng.random() ** 2)
        offset = rng.randrange(len(pool) - size)
        write_file(os.path.join(root, rel), pool[offset:offset + size])
        files.append(rel)

    links = []
    for i in range(sizes.tree_hardlinks):
        target = rng.choice(files)
        rel = os.path.join(rng.choice(dirs), "hard%d-%s" % (i, os.path.basename(target)))
        os.link(os.path.join(root, target), os.path.join(root, rel))
        links.append(rel)

    for i in range(sizes.tree_symlinks):
        where = rng.choice(dirs)
        kind = i % 10
        if kind == 0:
            target = rng.choice(dirs)
        elif kind == 1:
            target = os.path.join(rng.choice(dirs), "missing%d" % i)  # dangling
        else:
            target = rng.choice(files)
        relative = os.path.relpath(os.path.join(root, target), os.path.join(root, where))
        rel = os.path.join(where, "sym%d" % i)
        os.symlink(relative, os.path.join(root, rel))
        links.append(rel)

    # Fixed times, so that the reference archives are the same on every run.
    for rel in files + links:
        stamp = BASE_MTIME + rng.randrange(10 ** 7)
        os.utime(os.path.join(root, rel), (stamp, stamp), follow_symlinks=False)
    for rel in sorted(dirs, key=lambda d: -depth[d]):
        os.utime(os.path.join(root, rel), (BASE_MTIME, BASE_MTIME))


def make_large(root, sizes, pool):
    os.mkdir(root)
    for i in range(sizes.large_files):
        rng = random.Random(2000 + i)
        with open(os.path.join(root, "large%d.bin" % i), "wb") as f:
            for chunk in range(sizes.large_size // MiB):
                if chunk % 2 == 0:
                    f.write(rng.randbytes(MiB))
                else:
                    offset = rng.randrange(len(pool) - MiB)
                    f.write(pool[offset:offset + MiB])
        os.utime(os.path.join(root, "large%d.bin" % i), (BASE_MTIME, BASE_MTIME))
    os.utime(root, (BASE_MTIME, BASE_MTIME))


def make_sparse(root, sizes, pool):
    """Extents at seeded places aligned to their size, the first one at 0;
    the first file ends in data, the others in a hole."""
    os.mkdir(root)
    for i in range(sizes.sparse_files):
        rng = random.Random(3000 + i)
        slots = sizes.sparse_size // sizes.sparse_extent_size
        chosen = set(rng.sample(range(1, slots - 1), sizes.sparse_extents - 2)) | {0}
        chosen.add(slots - 1 if i == 0 else slots - 2)
        path = os.path.join(root, "sparse%d.img" % i)
        with open(path, "wb") as f:
            for slot in sorted(chosen):
                f.seek(slot * sizes.sparse_extent_size)
                if slot % 2:
                    f.write(rng.randbytes(sizes.sparse_extent_size))
                else:
                    offset = rng.randrange(len(pool) - sizes.sparse_extent_size)
                    f.write(pool[offset:offset + sizes.sparse_extent_size])
            f.truncate(sizes.sparse_size)
        os.utime(path, (BASE_MTIME, BASE_MTIME))
    os.utime(root, (BASE_MTIME, BASE_MTIME))


def walk_names(top_dir, name):
    """Names under name (itself included), parents before their contents."""
    names = [name]
    for entry in sorted(os.scandir(os.path.join(top_dir, name)), key=lambda e: e.name):
        rel = os.path.join(name, entry.name)
        if entry.is_dir(follow_symlinks=False):
            names.extend(walk_names(top_dir, rel))
        else:
            names.append(rel)
    return names


def run(argv, cwd, stdin=None, stdout=None):
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as fin, \
            open(stdout, "wb") if stdout else open(os.devnull, "wb") as fout:
        subprocess.run(argv, cwd=cwd, stdin=fin, stdout=fout, check=True)


def make_reference_archives(layout):
    """tar, tar.gz and newc cpio of tree and large; a GNU sparse tar of sparse."""
    src, arc = layout.src, layout.arc
    os.makedirs(arc)
    for name in ("tree", "large"):
        names = layout.names(name)
        with open(names, "w") as f:
            f.write("".join(n + "\n" for n in walk_names(src, name)))
        tar = layout.archive(name, ".tar")
        run(["tar", "--sort=name", "-cf", tar, name], cwd=src)
        run(["gzip", "-nc", tar], cwd=src, stdout=layout.archive(name, ".tar.gz"))
        run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=src, stdin=names,
            stdout=layout.archive(name, ".cpio"))
    run(["tar", "--sort=name", "-S", "-cf", layout.archive("sparse", ".tar"), "sparse"],
        cwd=src)


class Layout:
    """Where one generation of the data lives: BENCH_DIR/quick or BENCH_DIR/full."""

    def __init__(self, bench_dir, quick):
        self.sizes = QUICK if quick else FULL
        self.root = os.path.join(bench_dir, "quick" if quick else "full")
        self.src = os.path.join(self.root, "src")
        self.arc = os.path.join(self.root, "archives")
        self.out = os.path.join(self.root, "out")
        self.logs = os.path.join(self.root, "logs")
        self.stamp = os.path.join(self.root, "ready.json")

    def source(self, name):
        return os.path.join(self.src, name)

    def archive(self, name, suffix):
        return os.path.join(self.arc, name + suffix)

    def names(self, name):
        return os.path.join(self.arc, name + ".names")

    def wanted_stamp(self):
        return {"version": GENERATOR_VERSION, "sizes": asdict(self.sizes)}

    def ready(self):
        try:
            with open(self.stamp) as f:
                return json.load(f) == self.wanted_stamp()
        except (OSError, ValueError):
            return False

    def prepare(self, say):
        """Generates the sets and reference archives unless they are there."""
        if self.ready():
            for d in (self.out, self.logs):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
            return False
        say("generating data under %s (once; reused by later runs)" % self.root)
        shutil.rmtree(self.root, ignore_errors=True)
        for d in (self.src, self.out, self.logs):
            os.makedirs(d)
        pool = text_pool(8 * MiB, seed=42)
        make_tree(self.source("tree"), self.sizes, pool)
        make_large(self.source("large"), self.sizes, pool)
        make_sparse(self.source("sparse"), self.sizes, pool)
        say("making the reference archives with GNU tar, gzip and GNU cpio")
        make_reference_archives(self)
        with open(self.stamp, "w") as f:
            json.dump(self.wanted_stamp(), f)
        return True


# ---------------------------------------------------------------------------
# Digests

CHUNK = MiB


def is_zero(chunk):
    return chunk[0] == 0 and chunk[-1] == 0 and chunk == bytes(len(chunk))


def content_digest(path):
    """Hash of the non-zero 1 MiB-aligned chunks with their offsets, and the
    size; holes are skipped by seeking, so they cost nothing."""
    h = hashlib.sha1()
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        position = 0
        while position < size:
            try:
                data_at = os.lseek(fd, position, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:  # only a hole remains
                    break
                raise
            position = max(position, data_at - data_at % CHUNK)
            chunk = os.pread(fd, CHUNK, position)
            if not chunk:
                break
            if not is_zero(chunk):
                h.update(position.to_bytes(8, "little"))
                h.update(chunk)
            position += len(chunk)
    finally:
        os.close(fd)
    h.update(size.to_bytes(8, "little"))
    return h.hexdigest()


@dataclass
class Digest:
    entries: dict  # relative name -> (type, size, content digest or link target)
    hardlinks: frozenset  # groups (sorted tuples) of names sharing an inode
    allocated: int  # bytes of disk the regular files take

    def member_count(self):
        return len(self.entries)

    def stored_bytes(self):
        """Data bytes a tar archive holds: one copy per hard-link group."""
        later_links = {name for group in self.hardlinks for name in group[1:]}
        return sum(size for name, (kind, size, _) in self.entries.items()
                   if kind == "file" and name not in later_links)


def digest_tree(root):
    entries, inodes, allocated = {}, {}, 0

    def visit(path, rel):
        nonlocal allocated
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            entries[rel] = ("symlink", 0, os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            entries[rel] = ("dir", 0, "")
            for name in sorted(os.listdir(path)):
                visit(os.path.join(path, name), name if rel == "." else rel + "/" + name)
        elif stat.S_ISREG(st.st_mode):
            entries[rel] = ("file", st.st_size, content_digest(path))
            allocated += st.st_blocks * 512
            if st.st_nlink > 1:
                inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
        else:
            entries[rel] = ("other", 0, "%o" % st.st_mode)

    visit(root, ".")
    groups = frozenset(tuple(sorted(g)) for g in inodes.values() if len(g) > 1)
    return Digest(entries, groups, allocated)


def compare_digests(expected, got, limit=4):
    """Differences as short texts; empty when the trees match."""
    problems = []
    missing = sorted(set(expected.entries) - set(got.entries))
    extra = sorted(set(got.entries) - set(expected.entries))
    if missing:
        problems.append("%d missing (%s)" % (len(missing), ", ".join(missing[:limit])))
    if extra:
        problems.append("%d unexpected (%s)" % (len(extra), ", ".join(extra[:limit])))
    differing = [n for n in sorted(set(expected.entries) & set(got.entries))
                 if expected.entries[n] != got.entries[n]]
    if differing:
        shown = []
        for n in differing[:limit]:
            e, g = expected.entries[n], got.entries[n]
            if e[0] != g[0]:
                shown.append("%s: %s, not %s" % (n, g[0], e[0]))
            elif e[1] != g[1]:
                shown.append("%s: %d bytes, not %d" % (n, g[1], e[1]))
            elif e[0] == "symlink":
                shown.append("%s: -> %s, not %s" % (n, g[2], e[2]))
            else:
                shown.append("%s: other contents" % n)
        problems.append("%d differ (%s)" % (len(differing), "; ".join(shown)))
    if expected.hardlinks != got.hardlinks:
        lost = len(expected.hardlinks - got.hardlinks)
        problems.append("hard links: %d of %d groups not restored as links"
                        % (lost, len(expected.hardlinks)))
    return problems


def listed_names(path):
    """Names printed one per line, as a set, without "./" and trailing "/"."""
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    names = set()
    for line in lines:
        if line.startswith("./"):
            line = line[2:]
        names.add(line.rstrip("/"))
    return names


def expected_names(digest, top):
    return {top if rel == "." else top + "/" + rel for rel in digest.entries}
