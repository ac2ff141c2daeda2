#!/usr/bin/env python3
"""Reading benchmark: the library against GNU tar, side by side in one run.

Builds (once, deterministically) a set of large files and a tree of small
files, archives them with GNU tar, and times listing and reading all data:

  list   kofrel_read_bench list A     vs  tar -tf A
  pipe   cat A | kofrel ... list -    vs  cat A | tar -tf -
  read   kofrel_read_bench read A     vs  tar -xOf A
  gzip   kofrel_read_bench read A.gz  vs  tar -xzOf A.gz, and gzip -dc A.gz

Each pair runs interleaved, the median of several runs is quoted, and the
ratio ours/peer is printed.  QUICK=1 uses small data.

usage: bench/read_bench.py BUILD_DIR   (data kept in $BENCH_DIR/read_bench)
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

QUICK = os.environ.get("QUICK") == "1"
LARGE_FILES = 4
LARGE_SIZE = (32 if QUICK else 512) << 20
SMALL_FILES = 3000 if QUICK else 30000
SMALL_DIRS = 200 if QUICK else 2000
RUNS = 3 if QUICK else 5


def make_large(path, index):
    """Half random, half compressible bytes."""
    rng = random.Random(index)
    chunk = 1 << 20
    text = (b"the quick brown fox jumps over the lazy dog %d\n" % index) * (chunk // 40)
    with open(path, "wb") as f:
        for i in range(LARGE_SIZE // chunk):
            f.write(rng.randbytes(chunk) if i % 2 == 0 else text[:chunk])


def make_small_tree(root):
    rng = random.Random(7)
    for d in range(SMALL_DIRS):
        os.makedirs(os.path.join(root, "d%04d" % d), exist_ok=True)
    for i in range(SMALL_FILES):
        path = os.path.join(root, "d%04d" % (i % SMALL_DIRS), "f%05d.c" % i)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randrange(0, 16384)))


def prepare(data):
    stamp = os.path.join(data, "ready-%s" % ("quick" if QUICK else "full"))
    if os.path.exists(stamp):
        return
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(os.path.join(data, "large"))
    for i in range(LARGE_FILES):
        make_large(os.path.join(data, "large", "file%d.bin" % i), i)
    make_small_tree(os.path.join(data, "small"))
    for name in ("large", "small"):
        subprocess.run(["tar", "-cf", name + ".tar", name], cwd=data, check=True)
        with open(os.path.join(data, name + ".tar.gz"), "wb") as out:
            subprocess.run(["gzip", "-c", name + ".tar"], cwd=data, stdout=out, check=True)
    open(stamp, "w").close()


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def compare(label, ours, peers):
    """Runs ours and each peer in turn, RUNS times; prints medians and ratios."""
    times = {c: [] for c in [ours] + [p for _, p in peers]}
    timed(ours)  # warm the page cache
    for _ in range(RUNS):
        for command in times:
            times[command].append(timed(command))
    mine = statistics.median(times[ours])
    cells = ["%-22s %8.3f s" % (label, mine)]
    for name, command in peers:
        theirs = statistics.median(times[command])
        cells.append("%s %.3f s (ratio %.2f)" % (name, theirs, mine / theirs))
    print("  ".join(cells), flush=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = os.path.abspath(os.path.join(sys.argv[1], "kofrel_read_bench"))
    # A directory of its own: prepare() empties it, and bench/run keeps its
    # data sets beside it.
    data = os.path.join(os.environ.get("BENCH_DIR", "/tmp/kofrel-bench"), "read_bench")
    prepare(data)
    os.chdir(data)
    print("data: %d x %d MiB large files, %d small files; median of %d runs"
          % (LARGE_FILES, LARGE_SIZE >> 20, SMALL_FILES, RUNS))
    for name in ("large", "small"):
        a = name + ".tar"
        compare(name + " list", "%s list %s" % (tool, a), [("tar -t", "tar -tf %s" % a)])
        compare(name + " list pipe", "cat %s | %s list -" % (a, tool),
                [("tar -t", "cat %s | tar -tf -" % a)])
        compare(name + " read", "%s read %s" % (tool, a), [("tar -xO", "tar -xOf %s" % a)])
        compare(name + " read .gz", "%s read %s.gz" % (tool, a),
                [("tar -xzO", "tar -xzOf %s.gz" % a), ("gzip -dc", "gzip -dc %s.gz" % a)])


if __name__ == "__main__":
    main()
