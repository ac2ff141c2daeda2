"""strunk --use-compress-program in every mode.

gzip, bzip2, xz and zstd as the program give, in create, list and extract,
what the built-in filters give, and the programs' own decompressors read
what strunk writes through them.  A program that does not exist, exits 1,
is killed mid-stream or closes its input early ends the run with a message
that names it and a non-zero status, never a hang or a death by SIGPIPE;
the program inherits no descriptor but its pipes and standard error.

Run as `python3 program_filter_test.py PATH_TO_KOFREL_DUMP`; strunk is
taken from the build directory above the tool's.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None

# program: (the built-in option that writes the same kind, its decompressor)
PROGRAMS = {
    "gzip": ("-z", ["gzip", "-dc"]),
    "bzip2": ("-j", ["bzip2", "-dc"]),
    "xz": ("-J", ["xz", "-dc"]),
    "zstd": ("--zstd", ["zstd", "-dc"]),
}

TIMEOUT = 120


class Run:
    def __init__(self, args, result):
        self.args, self.rc = args, result.returncode
        self.out = result.stdout
        self.err = result.stderr.decode(errors="replace")

    def describe(self):
        return "strunk %s -> %d: %s" % (" ".join(self.args), self.rc, self.err[-2000:])


def strunk(*args, cwd=None, pass_fds=()):
    """Runs strunk; a hang fails the test by its time limit, a crash or a
    signal at once."""
    result = subprocess.run([STRUNK, *args], cwd=cwd or WORK, capture_output=True,
                            env=common.tool_env(), timeout=TIMEOUT, pass_fds=pass_fds)
    run = Run(args, result)
    if run.rc < 0 or run.rc == common.SANITIZER_EXIT or "Sanitizer" in run.err \
            or "runtime error:" in run.err:
        raise AssertionError("strunk crashed: " + run.describe())
    return run


def ok(*args, **kw):
    run = strunk(*args, **kw)
    if run.rc != 0 or run.err:
        raise AssertionError(run.describe())
    return run.out


def path(*parts):
    return os.path.join(WORK, *parts)


def script(name, body):
    p = path(name)
    with open(p, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(p, 0o755)
    return p


def fresh(name):
    p = path(name)
    shutil.rmtree(p, ignore_errors=True)
    os.makedirs(p)
    return p


class ThroughPrograms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(34)
        for i in range(20):
            sub = path("tree", "s%d" % (i % 2))
            os.makedirs(sub, exist_ok=True)
            size = rng.choice([0, 3, 4000, 90000, 600000])
            data = b"".join(rng.choice([b"pipe ", b"child ", b"signal\n"]) for _ in range(size // 6))
            with open(os.path.join(sub, "f%02d" % i), "wb") as f:
                f.write(data + bytes(rng.getrandbits(8) for _ in range(size % 511)))
        common.run(["find", path("tree"), "-exec", "touch", "-d", "@1600000000", "{}", "+"])
        cls.digest = common.tree_digest(path("tree"))

    def test_create_matches_the_built_in_filter(self):
        """The same archive inside; the program's decompressor reads it."""
        for program, (option, decompress) in PROGRAMS.items():
            with self.subTest(program=program):
                ok("--use-compress-program", program, "-cf", "prog." + program, "tree")
                ok(option, "-cf", "builtin." + program, "tree")
                through_program = common.run(decompress + [path("prog." + program)])
                built_in = common.run(decompress + [path("builtin." + program)])
                # The built-in filters fill the archive's last record; a
                # program gets the archive as it is.
                self.assertEqual(through_program, built_in[:len(through_program)])
                self.assertEqual(built_in[len(through_program):].strip(b"\0"), b"")
                self.assertEqual(through_program[-1024:], bytes(1024))
                # What the program printed, to the byte: no block padding.
                self.assertEqual(common.run([program, "-t", path("prog." + program)]), b"")

    def test_list_and_extract_match_the_built_in_filter(self):
        for program, (option, _) in PROGRAMS.items():
            with self.subTest(program=program):
                ok(option, "-cf", "in." + program, "tree")
                self.assertEqual(ok("--use-compress-program", program, "-tvf", "in." + program),
                                 ok("-tvf", "in." + program))
                out = fresh("out")
                ok("--use-compress-program", program, "-xpf", path("in." + program), cwd=out)
                self.assertEqual(common.tree_digest(os.path.join(out, "tree")), self.digest)

    def test_arguments_and_gnu_tar_reading(self):
        """A command with arguments, as GNU tar users write it; GNU tar
        reads the result through the same program."""
        ok("--use-compress-program", "xz -1 -T1", "-cf", "args.txz", "tree")
        listing = common.run(["tar", "-I", "xz", "-tf", path("args.txz")]).decode().split()
        self.assertEqual(sorted(listing), sorted(ok("-tf", "args.txz").decode().split()))

    def assert_clean_failure(self, run, *needles):
        self.assertNotEqual(run.rc, 0, run.describe())
        for needle in needles:
            self.assertIn(needle, run.err, run.describe())

    def test_programs_that_fail(self):
        ok("-zcf", "good.tgz", "tree")
        killed = script("killed", "head -c 20000; kill -9 $$")
        early = script("early", "head -c 100 >/dev/null")
        exits_1 = script("exits-1", "cat >/dev/null; exit 1")
        create, good = ["-cf", "x.out", "-C", WORK, "tree"], path("good.tgz")
        cases = [
            # command, mode arguments, what the message must name
            ("no-such-compressor", create,
             ['"no-such-compressor"', "No such file or directory"]),
            ("no-such-compressor", ["-tf", good],
             ['"no-such-compressor -d"', "No such file or directory"]),
            ("no-such-compressor", ["-xf", good],
             ['"no-such-compressor -d"', "No such file or directory"]),
            (exits_1, create, ["status 1", exits_1]),
            (exits_1, ["-tf", good], ["status 1", exits_1]),
            (killed, create, [killed]),
            (killed, ["-tf", good], ["signal 9", killed]),
            (early, create, ["stopped reading its input", early]),
            (early, ["-tf", good], ["stopped reading its input", early]),
            (early, ["-xf", good], ["stopped reading its input", early]),
        ]
        for command, args, needles in cases:
            with self.subTest(command=command, args=args):
                cwd = fresh("fail-out")
                run = strunk("--use-compress-program", command, *args, cwd=cwd)
                self.assert_clean_failure(run, *needles)
                self.assertNotEqual(run.rc, -signal.SIGPIPE)

    def test_no_descriptor_leaks_into_the_program(self):
        """strunk starts with a descriptor it did not open (inherited, not
        close-on-exec); its program still holds only 0, 1 and 2."""
        listing = path("fds.txt")
        lister = path("lister")
        with open(lister, "w") as f:
            f.write("#!%s\n"
                    "import os, sys\n"
                    "fds = {}\n"
                    "for name in os.listdir('/proc/self/fd'):\n"
                    "    try:\n"
                    "        fds[int(name)] = os.readlink('/proc/self/fd/' + name)\n"
                    "    except OSError:\n"
                    "        pass  # the listing's own descriptor, closed by now\n"
                    "with open(%r, 'w') as out:\n"
                    "    out.write(repr(fds))\n"
                    "os.execvp('gzip', ['gzip'] + sys.argv[1:])\n" % (sys.executable, listing))
        os.chmod(lister, 0o755)
        inherited = os.open(path("inherited"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for args in (["-cf", "fds.tgz", "tree"], ["-tf", "fds.tgz"]):
                with self.subTest(args=args):
                    ok("--use-compress-program", lister, *args, pass_fds=(inherited,))
                    with open(listing) as f:
                        fds = eval(f.read())
                    self.assertTrue(fds[0].startswith("pipe:") and fds[1].startswith("pipe:"),
                                    fds)
                    self.assertEqual(sorted(fds), [0, 1, 2], fds)
        finally:
            os.close(inherited)


def main():
    global STRUNK, WORK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    common.require_programs("gzip", "bzip2", "xz", "zstd", "tar", "find", "touch", "head")
    with common.work_directory("kofrel_program_") as WORK:
        unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
