#!/usr/bin/env python3
"""mtree benchmark: listing manifests of growing size with strunk.

A manifest of N full-path lines (each name given twice, so that the
reader merges the later line into the first) and one of N relative lines
under a few hundred directories are listed with `strunk -tf` for N and 4N
lines.  A reader whose look-up of lines is linear in N takes about four
times as long for 4N lines; one that searches the list for every line takes
sixteen times as long.  The time per line at each size and the ratio are
printed; the run fails when the ratio passes 8.

usage: bench/mtree_bench.py BUILD_DIR   (QUICK=1: smaller manifests)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

QUICK = os.environ.get("QUICK") == "1"
BASE_LINES = 20000 if QUICK else 100000
RUNS = 3 if QUICK else 5
WORST_RATIO = 8.0


def full_path_spec(lines):
    out = ["#mtree", "/set type=file uid=0 gid=0 mode=0644"]
    half = lines // 2
    for i in range(half):
        out.append("./d%03d/file%07d size=%d" % (i % 500, i, i))
    for i in range(half):
        out.append("./d%03d/file%07d mode=0600" % (i % 500, i))
    return "\n".join(out) + "\n"


def relative_spec(lines):
    out = ["#mtree", "/set type=file uid=0 gid=0 mode=0644"]
    per_dir = max(1, lines // 300)
    for d in range(0, lines, per_dir):
        out.append("d%07d type=dir" % d)
        out.extend("f%07d size=1" % i for i in range(per_dir))
        out.append("..")
    return "\n".join(out) + "\n"


def time_listing(strunk, spec, cwd):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run([strunk, "-tf", spec], cwd=cwd, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    strunk = os.path.join(os.path.abspath(sys.argv[1]), "strunk")
    failed = False
    with tempfile.TemporaryDirectory(prefix="kofrel-mtree-bench-") as work:
        for label, make in (("full paths", full_path_spec), ("relative", relative_spec)):
            seconds = []
            for lines in (BASE_LINES, 4 * BASE_LINES):
                spec = os.path.join(work, "spec-%d" % lines)
                with open(spec, "w") as f:
                    f.write(make(lines))
                seconds.append(time_listing(strunk, spec, work))
                print("%-10s %8d lines: %7.3f s, %6.2f us a line"
                      % (label, lines, seconds[-1], seconds[-1] / lines * 1e6))
            ratio = seconds[1] / seconds[0]
            print("%-10s 4x the lines: %.1fx the time" % (label, ratio))
            failed |= ratio > WORST_RATIO
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
