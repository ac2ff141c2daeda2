"""strunk's command line and its list mode.

Run as `python3 strunk_cli_test.py PATH_TO_KOFREL_DUMP`; the strunk
program is taken from the build directory above the tool's.  Archives come
from GNU tar and Python's tarfile, which are also the control for what a
listing must show.  TZ is UTC and the locale C.UTF-8 in every run.
"""

import bz2
import calendar
import gzip
import io
import lzma
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as common  # noqa: E402

STRUNK = None
WORK = None

USAGE = ("Usage:\n"
         "  List:    strunk -tf <archive-filename>\n"
         "  Extract: strunk -xf <archive-filename>\n"
         "  Create:  strunk -cf <archive-filename> [filenames...]\n"
         "  Help:    strunk --help\n")
DELAYED = "strunk: Error exit delayed from previous errors.\n"
RECENT_LIMIT = 15768000


def strunk_env(extra=None):
    env = common.tool_env()
    env.update(TZ="UTC", LC_ALL="C.UTF-8")
    env.pop("TAPE", None)
    env.update(extra or {})
    return env


class Run:
    def __init__(self, args, result):
        self.args = args
        self.rc = result.returncode
        self.out = result.stdout.decode("utf-8", "surrogateescape")
        self.err = result.stderr.decode("utf-8", "surrogateescape")

    def describe(self):
        return "strunk %s -> %d\nstdout: %r\nstderr: %r" % (" ".join(self.args), self.rc,
                                                            self.out[-3000:], self.err[-3000:])


def check_ended_by_itself(run):
    if run.rc < 0 or run.rc == common.SANITIZER_EXIT or "Sanitizer" in run.err \
            or "runtime error:" in run.err or "INTERNAL ERROR" in run.err:
        raise AssertionError("strunk crashed: " + run.describe())


def strunk(*args, cwd=None, input_bytes=None, env=None, program=None):
    cmd = [program or STRUNK, *args]
    result = subprocess.run(cmd, cwd=cwd or WORK, input=input_bytes, capture_output=True,
                            timeout=300, env=strunk_env(env))
    run = Run(list(args), result)
    check_ended_by_itself(run)
    return run


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def gnu_tar(*args, cwd=None):
    return common.run(["tar", *args], cwd=cwd or WORK)


def gnu_names(archive):
    """Member names as stored (directories keep their "/"), from GNU tar."""
    out = gnu_tar("--quoting-style=literal", "-tf", archive)
    return out.decode("utf-8", "surrogateescape").splitlines()


def setUpModule():
    global WORK
    common.require_programs("tar", "gzip", "bzip2", "xz")
    WORK = tempfile.mkdtemp(prefix="strunk_cli_")
    os.umask(0o022)
    base = 1577934245  # 2020-01-02 03:04:05 UTC
    src = os.path.join(WORK, "src")
    write(os.path.join(src, "d/a.txt"), b"hello\n", base)
    write(os.path.join(src, "d/sub/b.txt"), b"bee\n", base)
    os.symlink("a.txt", os.path.join(src, "d/link"))
    os.link(os.path.join(src, "d/a.txt"), os.path.join(src, "d/hard"))
    os.mkfifo(os.path.join(src, "d/fifo"))
    for d in ("d/sub", "d"):
        os.utime(os.path.join(src, d), (base, base))
    write(os.path.join(WORK, "old"), b"", base - 86400)
    gnu_tar("--format=gnu", "--sort=name", "-cf", os.path.join(WORK, "a.tar"), "-C", src, "d")
    data = read_bytes(os.path.join(WORK, "a.tar"))
    write(os.path.join(WORK, "a.tar.gz"), gzip.compress(data))
    write(os.path.join(WORK, "a.tar.bz2"), bz2.compress(data))
    write(os.path.join(WORK, "a.tar.xz"), lzma.compress(data))
    write(os.path.join(WORK, "a.tar.lzma"), lzma.compress(data, format=lzma.FORMAT_ALONE))


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def names_text(archive="a.tar"):
    return "".join(n + "\n" for n in gnu_names(os.path.join(WORK, archive)))


# ---- The command-line table ---------------------------------------------------

def mode_refusal(option, mode):
    return "strunk: Option %s is not permitted in mode -%s\n" % (option, mode)


NOTHING_NAMED = "strunk: no files or directories specified\n"

# Rows: arguments, exit status, expected standard error (None: not
# checked), expected standard output (None: not checked; "NAMES": the
# archive's names).
COMMAND_LINES = [
    # The forms of the command line.
    (["tf", "a.tar"], 0, "", "NAMES"),
    (["-tf", "a.tar"], 0, "", "NAMES"),
    (["-t", "-f", "a.tar"], 0, "", "NAMES"),
    (["-tfa.tar"], 0, "", "NAMES"),
    (["--list", "--file=a.tar"], 0, "", "NAMES"),
    (["--li", "-W", "file=a.tar"], 0, "", "NAMES"),
    (["-t", "-Wfile=a.tar"], 0, "", "NAMES"),
    (["-t", "-t", "-f", "a.tar", "--", "d/sub/b.txt"], 0, "", None),
    (["tf", "a.tar", "d/sub"], 0, "", "d/sub/\nd/sub/b.txt\n"),
    (["-tf", "a.tar", "d/sub", "-v"], 1, "strunk: -v: Not found in archive\n" + DELAYED,
     "d/sub/\nd/sub/b.txt\n"),
    (["-tf", "a.tar", "--", "-v"], 1, "strunk: -v: Not found in archive\n" + DELAYED, ""),
    (["-tf", "a.tar", "nothing", "d/sub/b.txt", "none"], 1,
     "strunk: none: Not found in archive\nstrunk: nothing: Not found in archive\n" + DELAYED,
     "d/sub/b.txt\n"),
    (["-tf", "-"], 0, "", ""),  # standard input is empty here
    (["-t"], 1, "strunk: Error opening archive: Failed to open '/dev/tape'\n", ""),
    # Parser errors: the warning, then the usage text.
    (["--new"], 1, "strunk: Ambiguous option --new (matches --newer-than and "
     "--newer-mtime-than)\n" + USAGE, ""),
    (["-t", "--ver"], 1, "strunk: Ambiguous option --ver (matches --version and --verbose)\n"
     + USAGE, ""),
    (["-tf"], 1, "strunk: Option -f requires an argument\n" + USAGE, ""),
    (["tf"], 1, "strunk: Option f requires an argument\n" + USAGE, ""),
    (["-t", "--file"], 1, "strunk: Option --file requires an argument\n" + USAGE, ""),
    (["-t", "-W", "fil"], 1, "strunk: Ambiguous option -W fil (matches --files-from and "
     "--file)\n" + USAGE, ""),
    (["--list=x"], 1, "strunk: Option --list does not allow an argument\n" + USAGE, ""),
    (["-t", "--bogus"], 1, "strunk: Option --bogus is not supported\n" + USAGE, ""),
    (["-t", "-W", "bogus=1"], 1, "strunk: Option -W bogus=1 is not supported\n" + USAGE, ""),
    (["-tQ"], 1, "strunk: Option -Q is not supported\n" + USAGE, ""),
    (["tW", "x"], 1, USAGE, ""),
    # Modes.
    ([], 1, "strunk: Must specify one of -c, -r, -t, -u, -x\n", ""),
    (["-v", "-f", "a.tar"], 1, "strunk: Must specify one of -c, -r, -t, -u, -x\n", ""),
    (["-c", "-x"], 1, "strunk: Can't specify both -x and -c\n", ""),
    (["-x", "--list"], 1, "strunk: Can't specify both -t and -x\n", ""),
    (["-r", "-u"], 1, "strunk: Can't specify both -u and -r\n", ""),
    (["-c", "-c", "-f", "o.tar", "d"], 1,
     "strunk: d: Cannot stat: No such file or directory\n"
     "strunk: Error exit delayed from previous errors.\n", ""),
    (["--append", "-f", "o.tar"], 1, NOTHING_NAMED, ""),
    (["--update", "-f", "o.tar"], 1, NOTHING_NAMED, ""),
    (["-x", "--extract", "-Of", "a.tar", "d/sub/b.txt"], 0, "", "bee\n"),
    # Compression options: one only, and not in append or update.
    (["-z", "-z"], 1, "strunk: Can't specify both -z and -z\n", ""),
    (["-t", "-j", "-J"], 1, "strunk: Can't specify both -J and -j\n", ""),
    (["-t", "-z", "--lzma"], 1, "strunk: Can't specify both --lzma and -z\n", ""),
    (["-t", "--lzma", "-y"], 1, "strunk: Can't specify both -y and --lzma\n", ""),
    (["-x", "--gzip", "--bzip2"], 1, "strunk: Can't specify both -j and -z\n", ""),
    # -b and the file-time options.
    (["-t", "-b", "0"], 1, "strunk: Argument to -b is out of range (1..8192)\n", ""),
    (["-t", "-b", "8193"], 1, "strunk: Argument to -b is out of range (1..8192)\n", ""),
    (["-t", "-b", "x"], 1, "strunk: Argument to -b is out of range (1..8192)\n", ""),
    (["-t", "-b", "99999999999999999999"], 1,
     "strunk: Argument to -b is out of range (1..8192)\n", ""),
    (["-tb", "8192", "-f", "a.tar"], 0, "", "NAMES"),
    (["-t", "--block-size=1", "-f", "a.tar"], 0, "", "NAMES"),
    (["-t", "--newer-than", "missing"], 1, "strunk: Can't open file missing\n", ""),
    (["-t", "--newer-mtime-than=missing"], 1, "strunk: Can't open file missing\n", ""),
    (["-t", "--newer-ctime-than", "missing"], 1, "strunk: Can't open file missing\n", ""),
    (["-t", "-X", "missing"], 1,
     "strunk: Couldn't open missing: No such file or directory\n", ""),
    (["-x", "-s", ""], 1, "strunk: Empty replacement string\n", ""),
    (["-x", "-s", "/a/b"], 1, "strunk: Invalid replacement string\n", ""),
    (["-x", "-s", "/a/b/q"], 1, "strunk: Invalid replacement flag q\n", ""),
    (["--use-compress-program", "no-such-program", "-tf", "a.tar"], 1,
     "strunk: Error opening archive: Child process exited with status 254 (command "
     "\"no-such-program -d\": No such file or directory)\n", ""),
    # Help and version.
    (["--version"], 0, "", "strunk 2.8.4 - kofrel 2.8.4\n"),
    (["-t", "--version", "--bogus"], 0, "", "strunk 2.8.4 - kofrel 2.8.4\n"),
    (["-th"], 1, mode_refusal("-L", "t"), ""),
    (["-h", "-x"], 1, mode_refusal("-L", "x"), ""),
    # The checks of options against the mode, each one ...
    (["-t", "--one-file-system"], 1, mode_refusal("--one-file-system", "t"), ""),
    (["-x", "--one"], 1, mode_refusal("--one-file-system", "x"), ""),
    (["-c", "-q"], 1, mode_refusal("--fast-read", "c"), ""),
    (["-u", "--fast-read"], 1, mode_refusal("--fast-read", "u"), ""),
    (["-x", "--nodump"], 1, mode_refusal("--nodump", "x"), ""),
    (["-t", "-o"], 1, mode_refusal("-o", "t"), ""),
    (["-r", "-o"], 1, mode_refusal("-o", "r"), ""),
    (["-x", "-n"], 1, mode_refusal("-n", "x"), ""),
    (["-t", "--no-recursion"], 1, mode_refusal("-n", "t"), ""),
    (["-c", "-O"], 1, mode_refusal("-O", "c"), ""),
    (["-t", "-U"], 1, mode_refusal("-U", "t"), ""),
    (["-c", "--unlink-first"], 1, mode_refusal("-U", "c"), ""),
    (["-x", "-l"], 1, mode_refusal("--check-links", "x"), ""),
    (["-u", "--check-links"], 1, mode_refusal("--check-links", "u"), ""),
    (["-r", "-z"], 1, mode_refusal("-z", "r"), ""),
    (["-u", "--lzma"], 1, mode_refusal("--lzma", "u"), ""),
    (["-u", "-Z"], 1, mode_refusal("-Z", "u"), ""),
    (["-r", "-y"], 1, mode_refusal("-y", "r"), ""),
    (["-t", "--format", "pax"], 1, mode_refusal("--format", "t"), ""),
    (["-x", "--posix"], 1, mode_refusal("--format", "x"), ""),
    (["-t", "-H"], 1, mode_refusal("-H", "t"), ""),
    (["-x", "-L"], 1, mode_refusal("-L", "x"), ""),
    (["-x", "--dereference"], 1, mode_refusal("-L", "x"), ""),
    (["-c", "--strip-components", "1"], 1, mode_refusal("--strip-components", "c"), ""),
    (["-r", "--strip=2"], 1, mode_refusal("--strip-components", "r"), ""),
    # ... in its order: the first failing check is reported.
    (["-t", "-H", "--format=x", "-z", "-U", "-n", "-o", "--nodump", "-q",
      "--one-file-system"], 1, mode_refusal("--one-file-system", "t"), ""),
    (["-c", "--strip=1", "-O", "-n", "-q"], 1, mode_refusal("--fast-read", "c"), ""),
    (["-x", "-L", "--format=x", "-l", "-n", "--nodump"], 1, mode_refusal("--nodump", "x"),
     ""),
    (["-t", "-H", "-n", "-o"], 1, mode_refusal("-o", "t"), ""),
    (["-t", "-U", "-n"], 1, mode_refusal("-n", "t"), ""),
    (["-c", "-U", "-O"], 1, mode_refusal("-O", "c"), ""),
    (["-t", "-l", "-U"], 1, mode_refusal("-U", "t"), ""),
    (["-x", "-z", "-l"], 1, mode_refusal("--check-links", "x"), ""),
    (["-r", "--format=pax", "-l", "-j"], 1, mode_refusal("-j", "r"), ""),
    (["-x", "-H", "-z", "--format=pax"], 1, mode_refusal("--format", "x"), ""),
    (["-x", "--strip=1", "-L"], 1, mode_refusal("-L", "x"), ""),
    # Everything a create-side mode accepts passes the checks.
    (["-c", "--one-file-system", "--nodump", "-o", "-n", "-l", "-z", "--format", "pax", "-H",
      "-f", "o.tar"], 1, NOTHING_NAMED, ""),
    (["-r", "-n", "--one-file-system", "--nodump", "-l", "-L", "--format", "ustar"], 1,
     NOTHING_NAMED, ""),
    (["-u", "-n", "--nodump", "--one-file-system", "-h", "--posix", "--totals", "--null"], 1,
     NOTHING_NAMED, ""),
    (["-c", "-J", "-b", "20", "-C", "/", "-T", "missing", "-I", "missing", "--exclude", "x",
      "--use-compress-program", "cat", "--options", "x", "-P", "-w", "-v", "-f", "o.tar"], 1,
     "strunk: Couldn't open missing: No such file or directory\n", ""),
]

# Options that list mode takes without changing its short listing.
LIST_OPTIONS = [
    ["-B"], ["--read-full-blocks"], ["-z"], ["--gzip"], ["--gunzip"], ["-j"], ["--bzip2"],
    ["--bunzip2"], ["--bzip"], ["-J"], ["--xz"], ["--lzma"], ["-Z"], ["--compress"],
    ["--uncompress"], ["-y"], ["-b", "20"], ["-C", "."], ["--cd", "."], ["--directory=."],
    ["-k"], ["--keep-old-files"], ["--keep-newer-files"], ["-m"], ["--modification-time"],
    ["-p"], ["--preserve-permissions"], ["--same-permissions"], ["--no-same-permissions"],
    ["-P"], ["--absolute-paths"], ["--insecure"], ["-S"], ["-s", "/d/e/"], ["-w"],
    ["--confirmation"], ["--interactive"], ["--chroot"], ["--no-same-owner"],
    ["--same-owner"], ["--numeric-owner"], ["--null"], ["--totals"], ["--options", "x"],
    ["--strip-components", "1"], ["--exclude", "nothing"], ["-X", "/dev/null"],
    ["-T", "/dev/null"], ["-I", "/dev/null"], ["--files-from", "/dev/null"],
    ["--newer-mtime", "1990-01-01"], ["--newer-mtime", "not a date"], ["--newer-mtime-than", "old"],
    ["--newer", "not a date"],
]

# Options that extraction to standard output takes without changing the
# data it writes.
EXTRACT_OPTIONS = [
    ["-B"], ["-z"], ["-j"], ["-J"], ["--lzma"], ["-Z"], ["-y"], ["-b", "1"], ["-C", "."],
    ["-k"], ["--keep-newer-files"], ["-m"], ["-o"], ["-p"], ["--no-same-permissions"],
    ["-P"], ["-S"], ["-U"], ["--unlink"], ["--no-same-owner"], ["--same-owner"],
    ["--numeric-owner"], ["--null"], ["--totals"], ["--options", "x"], ["-q"],
    ["--fast-read"], ["--exclude", "nothing"], ["--include", "d/sub"], ["-s", "/b/c/"],
    ["--strip-components", "0"], ["--newer-mtime", "1990-01-01"],
]


class CommandLineTable(unittest.TestCase):
    def check_row(self, args, rc, err, out):
        r = strunk(*args)
        if out == "NAMES":
            out = names_text()
        problems = []
        if r.rc != rc:
            problems.append("exit status %d, expected %d" % (r.rc, rc))
        if err is not None and r.err != err:
            problems.append("stderr %r, expected %r" % (r.err, err))
        if out is not None and r.out != out:
            problems.append("stdout %r, expected %r" % (r.out, out))
        return ["%s: %s" % (" ".join(args), p) for p in problems]

    def test_command_lines(self):
        problems = []
        for args, rc, err, out in COMMAND_LINES:
            problems += self.check_row(args, rc, err, out)
        if problems:
            self.fail("\n".join(problems))

    def test_every_option_is_taken_by_list_mode(self):
        problems = []
        for options in LIST_OPTIONS:
            problems += self.check_row(["-t", *options, "-f", "a.tar"], 0, "", "NAMES")
        if problems:
            self.fail("\n".join(problems))

    def test_every_extract_option_keeps_the_data(self):
        problems = []
        for options in EXTRACT_OPTIONS:
            problems += self.check_row(["-x", "-O", *options, "-f", "a.tar", "d/sub/b.txt"], 0,
                                       "", "bee\n")
        if problems:
            self.fail("\n".join(problems))

    def test_tape_variable_names_the_default_archive(self):
        r = strunk("-t", env={"TAPE": os.path.join(WORK, "a.tar")})
        self.assertEqual((r.rc, r.out, r.err), (0, names_text(), ""), r.describe())
        # -f - is standard input, whatever TAPE says.
        data = read_bytes(os.path.join(WORK, "a.tar"))
        r = strunk("-tf", "-", input_bytes=data, env={"TAPE": "/nonexistent"})
        self.assertEqual((r.rc, r.out), (0, names_text()), r.describe())

    def test_help(self):
        help_text = ("strunk: manipulate archive files\n"
                     "First option must be a mode specifier:\n"
                     "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
                     "Common Options:\n"
                     "  -b #  Use # 512-byte records per I/O block\n"
                     "  -f <filename>  Location of archive (default /dev/tape)\n"
                     "  -v    Verbose\n"
                     "  -w    Interactive\n"
                     "  -T <file> [--null]  Read names or patterns from <file> (NUL-separated)\n"
                     "  --transform, --xform <s/regex/text/flags>  Rename members (flags g, i, x)\n"
                     "  --numeric-owner  Write, list or restore ids, not user and group names\n"
                     "  --wildcards  Accepted: patterns always match as shell wildcards\n"
                     "Create: strunk -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
                     "  <file>, <dir>  add these items to archive\n"
                     "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
                     "  --zstd, --lz4  Compress archive with zstd/lz4\n"
                     "  --use-compress-program <cmd>  Filter the archive through <cmd> (-d to read)\n"
                     "  -a, --auto-compress  Compress as the archive's suffix says\n"
                     "  --format {ustar|pax|cpio|shar}  Select archive format\n"
                     "  --exclude <pattern>  Skip files that match pattern\n"
                     "  -C <dir>  Change to <dir> before processing remaining files\n"
                     "  @<archive>  Add entries from <archive> to output\n"
                     "  --owner, --group <name[:id]>  Give every member this owner or group\n"
                     "  --mtime <date> [--clamp-mtime]  Give every (newer) member this time\n"
                     "  --sort {none|name}  Order of the names in each directory\n"
                     "List: strunk -t [options] [<patterns>]\n"
                     "  <patterns>  If specified, list only entries that match\n"
                     "Extract: strunk -x [options] [<patterns>]\n"
                     "  <patterns>  If specified, extract only entries that match\n"
                     "  -k    Keep (don't overwrite) existing files\n"
                     "  -m    Don't restore modification times\n"
                     "  -O    Write entries to stdout, don't restore to disk\n"
                     "  -p    Restore permissions (including ACLs, owner, file flags)\n"
                     "  --no-same-owner, --no-same-permissions  Don't restore owners, permissions\n"
                     "  --strip-components <n>  Remove the first <n> elements of member names\n"
                     "strunk 2.8.4 - kofrel 2.8.4\n")
        for args in (["--help"], ["-h"], ["-v", "--he"], ["-W", "help"]):
            r = strunk(*args)
            self.assertEqual((r.rc, r.err, r.out), (0, "", help_text), args)
        # Under another name the help says what it is and uses that name.
        other = os.path.join(WORK, "mytar")
        if not os.path.exists(other):
            os.symlink(STRUNK, other)
        r = strunk("--help", program=other)
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.out.splitlines()[0], "mytar(strunk): manipulate archive files")
        self.assertIn("List: mytar -t [options] [<patterns>]\n", r.out)
        r = strunk("-t", "--bogus", program=other)
        self.assertTrue(r.err.endswith("  Help:    mytar --help\n"), r.describe())


# ---- Listings -------------------------------------------------------------------

TYPE_LETTERS = {tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l", tarfile.LNKTYPE: "h",
                tarfile.CHRTYPE: "c", tarfile.BLKTYPE: "b", tarfile.FIFOTYPE: "p"}


def mode_string(member):
    perm = member.mode & 0o7777
    letters = ""
    for i, letter in enumerate("rwxrwxrwx"):
        letters += letter if perm & (0o400 >> i) else "-"
    letters = list(letters)
    for special, execute, pos, letter in ((0o4000, 0o100, 2, "s"), (0o2000, 0o10, 5, "s"),
                                          (0o1000, 0o1, 8, "t")):
        if perm & special:
            letters[pos] = letter if perm & execute else letter.upper()
    return TYPE_LETTERS.get(member.type, "-") + "".join(letters) + " "


def expected_listing(archive, names, now, numeric=False):
    """The long listing of the archive: one line per member, the column
    widths growing as wide owners, groups and sizes come along."""
    owner_width, group_size_width = 6, 13
    lines = []
    with tarfile.open(archive) as tf:
        members = tf.getmembers()
    assert len(members) == len(names)
    for m, name in zip(members, names):
        owner = m.uname if m.uname and not numeric else "%d " % m.uid
        owner_width = max(owner_width, len(owner))
        group = m.gname if m.gname and not numeric else "%d" % m.gid
        size = "%d,%d" % (m.devmajor, m.devminor) if m.ischr() or m.isblk() else str(m.size)
        if len(group) + len(size) >= group_size_width:
            group_size_width = len(group) + len(size) + 1
        mtime = int(m.mtime)
        fmt = "%b %e %H:%M" if now - RECENT_LIMIT <= mtime <= now + RECENT_LIMIT \
            else "%b %e  %Y"
        date = time.strftime(fmt, time.gmtime(mtime))
        line = "%s 0 %-*s %s%*s %s %s" % (mode_string(m), owner_width, owner, group,
                                          group_size_width - len(group), size, date, name)
        if m.islnk():
            line += " link to " + m.linkname
        elif m.issym():
            line += " -> " + m.linkname
        lines.append(line + "\n")
    return "".join(lines)


def listing_source(root, now):
    """Files for the listing archives, with their times."""
    write(os.path.join(root, "d/a.txt"), b"hello\n", now - 86400)
    os.symlink("a.txt", os.path.join(root, "d/link"))
    os.link(os.path.join(root, "d/a.txt"), os.path.join(root, "d/hard"))
    os.chmod(os.path.join(root, "d/a.txt"), 0o4751)
    os.utime(os.path.join(root, "d"), (now - 86400, now - 86400))
    write(os.path.join(root, "big.bin"), b"x" * 123456)
    for name in ("num.txt", "lg.txt", "after.txt", "edge_recent", "edge_old", "future"):
        write(os.path.join(root, name), name.encode())
    os.chmod(os.path.join(root, "after.txt"), 0o1644)


def listing_archive(path, fmt, root, now):
    """A GNU tar archive in format fmt, made of parts with different owners
    and times."""
    parts = [
        (["--owner=root:0", "--group=root:0"], ["d"]),
        (["--owner=averyveryverylongusername:1234", "--group=staff:50",
          "--mtime=1990-05-06 07:08:09"], ["big.bin"]),
        (["--owner=4321", "--group=77", "--numeric-owner", "--mtime=@%d" % (now - 3600)],
         ["num.txt"]),
        (["--owner=bob:7", "--group=averyveryverylonggroupname:88",
          "--mtime=@%d" % (now + 30 * 86400)], ["lg.txt"]),
        (["--owner=amy:9", "--group=g:9", "--mtime=@%d" % (now - RECENT_LIMIT + 300)],
         ["edge_recent"]),
        (["--owner=amy:9", "--group=g:9", "--mtime=@%d" % (now - RECENT_LIMIT - 300)],
         ["edge_old"]),
        (["--owner=amy:9", "--group=g:9", "--mtime=@%d" % (now + RECENT_LIMIT + 300)],
         ["future"]),
        (["--owner=amy:9", "--group=g:9"], ["after.txt"]),
    ]
    for i, (options, files) in enumerate(parts):
        part = path if i == 0 else path + ".part"
        gnu_tar("--format=" + fmt, "--sort=name", *options, "-cf", part, "-C", root, *files)
        if i > 0:
            gnu_tar("-Af", path, part)
            os.unlink(part)


def device_archive(path, now):
    """Device entries: tarfile writes them without needing the devices."""
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tf:
        for name, kind, major, minor in (("null", tarfile.CHRTYPE, 1, 3),
                                         ("disk", tarfile.BLKTYPE, 259, 65535),
                                         ("pipe", tarfile.FIFOTYPE, 0, 0)):
            info = tarfile.TarInfo(name)
            info.type, info.devmajor, info.devminor = kind, major, minor
            info.mtime, info.mode, info.uname, info.gname = now, 0o620, "root", "disk"
            tf.addfile(info)


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.TempDir("strunk_list_")
        cls.now = int(time.time())
        listing_source(cls.dir.join("src"), cls.now)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def compare_listing(self, archive, *options, numeric=False):
        r = strunk("-tvf", archive, *options)
        self.assertEqual(r.rc, 0, r.describe())
        expected = expected_listing(archive, gnu_names(archive), self.now, numeric)
        got, want = r.out.splitlines(), expected.splitlines()
        self.assertEqual(len(got), len(want), r.describe())
        for g, w in zip(got, want):
            self.assertEqual(g.split(" "), w.split(" "), "column by column")
        self.assertEqual(r.out, expected)

    def test_long_listing_of_every_gnu_format(self):
        for fmt in ("gnu", "oldgnu", "ustar", "posix", "v7"):
            with self.subTest(fmt=fmt):
                archive = self.dir.join(fmt + ".tar")
                listing_archive(archive, fmt, self.dir.join("src"), self.now)
                self.compare_listing(archive)

    def test_numeric_owner_shows_ids(self):
        archive = self.dir.join("numeric.tar")
        listing_archive(archive, "gnu", self.dir.join("src"), self.now)
        self.compare_listing(archive, "--numeric-owner", numeric=True)
        r = strunk("-tvf", archive, "--numeric-owner")
        self.assertIn(" 1234   50 ", r.out)  # the user id keeps its extra space

    def test_devices_show_major_and_minor(self):
        archive = self.dir.join("dev.tar")
        device_archive(archive, self.now)
        self.compare_listing(archive)
        self.assertIn(" disk 259,65535 ", strunk("-tvf", archive).out)

    def test_verbosity_levels_and_listing_to_stderr(self):
        archive = os.path.join(WORK, "a.tar")
        r = strunk("-tvvf", archive)
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.out.splitlines()[-1], "Archive Format: GNU tar format,  "
                                                 "Compression: none")
        self.assertEqual(len(r.out.splitlines()), len(gnu_names(archive)) + 1)
        r = strunk("-tvvvf", os.path.join(WORK, "a.tar.gz"))
        self.assertTrue(r.out.endswith("Compression: gzip\n"), r.describe())
        # -O sends the listing to standard error.
        r = strunk("-tOf", archive)
        self.assertEqual((r.rc, r.out, r.err), (0, "", names_text()))
        r = strunk("-tvOf", archive, "d/sub/b.txt")
        self.assertEqual(r.out, "")
        self.assertRegex(r.err, r"^-rw-r--r--  0 \S+ +\S+ +4 Jan  2  2020 d/sub/b.txt\n$")

    def test_compressed_archives_are_recognised_without_a_flag(self):
        for suffix, flag, name in ((".gz", "-z", "gzip"), (".bz2", "-j", "bzip2"),
                                   (".xz", "-J", "xz"), (".lzma", "--lzma", "lzma")):
            archive = os.path.join(WORK, "a.tar" + suffix)
            for options in ([], [flag], ["-z" if flag != "-z" else "-j"]):
                r = strunk("-t", *options, "-f", archive)
                self.assertEqual((r.rc, r.out, r.err), (0, names_text(), ""),
                                 "%s %s" % (suffix, options))
            data = read_bytes(archive)
            r = strunk("-tvvvf", "-", input_bytes=data)
            self.assertTrue(r.out.endswith("Compression: %s\n" % name), r.describe())

    def test_truncated_compressed_archive_fails_with_delayed_error(self):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
            info = tarfile.TarInfo("random.bin")
            info.size = 200000
            tf.addfile(info, io.BytesIO(os.urandom(info.size)))
        data = gzip.compress(buf.getvalue())
        for cut in (len(data) // 2, len(data) - 20):
            with self.subTest(cut=cut):
                r = strunk("-tf", "-", input_bytes=data[:cut])
                self.assertEqual(r.rc, 1, r.describe())
                self.assertTrue(r.err.endswith(DELAYED), r.describe())
                self.assertGreater(len(r.err), len(DELAYED))

    def test_damaged_header_is_retried(self):
        data = bytearray(read_bytes(os.path.join(WORK, "a.tar")))
        # The second header (d/a.txt) no longer fits its checksum: it and
        # its data block are dropped one block at a time.
        data[512:520] = b"garbage!"
        r = strunk("-tf", "-", input_bytes=bytes(data))
        self.assertEqual(r.rc, 1, r.describe())
        self.assertEqual(r.err, "strunk: Damaged tar archive\nstrunk: Retrying...\n" * 2
                         + DELAYED)
        self.assertEqual(r.out, names_text().replace("d/a.txt\n", ""))

    def test_control_characters_in_names_are_escaped(self):
        archive = self.dir.join("evil.tar")
        evil = "evil\x1b[31m\n\\name\x07"
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as tf:
            info = tarfile.TarInfo(evil)
            tf.addfile(info, io.BytesIO(b""))
            info = tarfile.TarInfo("sym\x1b")
            info.type, info.linkname = tarfile.SYMTYPE, "\x1b]0;title\x07"
            tf.addfile(info)
        escaped = "evil\\033[31m\\n\\\\name\\a"
        r = strunk("-tf", archive)
        self.assertEqual(r.out, escaped + "\nsym\\033\n")
        r = strunk("-tvf", archive)
        self.assertNotIn("\x1b", r.out)
        self.assertTrue(r.out.endswith(" sym\\033 -> \\033]0;title\\a\n"), r.describe())
        target = self.dir.join("evil_out")
        os.makedirs(target, exist_ok=True)
        r = strunk("-xvf", archive, "-C", target)
        self.assertNotIn("\x1b", r.err)
        self.assertIn("x " + escaped + "\n", r.err)


# ---- Selection: patterns, time filters, fast read ------------------------------------

def tarfile_archive(path, members, fmt=tarfile.PAX_FORMAT):
    """members: (name, mtime, extra pax headers) of small regular files."""
    with tarfile.open(path, "w", format=fmt) as tf:
        for name, mtime, pax in members:
            info = tarfile.TarInfo(name)
            info.mtime, info.size = mtime, len(name)
            info.pax_headers = dict(pax)
            tf.addfile(info, io.BytesIO(name.encode()))


class Selection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.TempDir("strunk_select_")
        cls.now = int(time.time())
        tarfile_archive(cls.dir.join("sel.tar"), [
            ("src/main.c", cls.now - 5 * 86400, {}),
            ("src/main.o", cls.now - 86400, {}),
            ("src/lib/util.c", cls.now - 3600, {}),
            ("doc/readme", cls.now - 10 * 86400, {}),
            ("old2020", calendar.timegm((2020, 1, 1, 0, 0, 0)), {}),
            ("new2021", calendar.timegm((2021, 1, 1, 0, 0, 0)),
             {"ctime": "1609459200.5"}),
            ("ctime2019", 1, {"ctime": "1546300800"}),
        ])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def listed(self, *options, rc=0, input_bytes=None):
        r = strunk("-tf", self.dir.join("sel.tar"), *options, input_bytes=input_bytes)
        self.assertEqual(r.rc, rc, r.describe())
        return r.out.splitlines()

    def test_patterns_select_and_exclude(self):
        names_file = self.dir.join("names")
        write(names_file, b"doc\nsrc/lib\n")
        write(self.dir.join("names0"), b"doc\0src/lib\0")
        write(self.dir.join("excl"), b"*.o\nlib\n")
        cases = [
            (["src"], ["src/main.c", "src/main.o", "src/lib/util.c"]),
            (["src/*.c"], ["src/main.c", "src/lib/util.c"]),
            (["./doc/"], ["doc/readme"]),
            (["-T", names_file], ["src/lib/util.c", "doc/readme"]),
            (["--null", "-T", self.dir.join("names0")], ["src/lib/util.c", "doc/readme"]),
            (["-I", names_file, "old2020"], ["src/lib/util.c", "doc/readme", "old2020"]),
            (["--include", "doc", "--include=old*"], ["doc/readme", "old2020"]),
            (["--exclude", "*.o"], ["src/main.c", "src/lib/util.c", "doc/readme", "old2020",
                                    "new2021", "ctime2019"]),
            (["--exclude", "lib", "src"], ["src/main.c", "src/main.o"]),
            (["-X", self.dir.join("excl"), "src"], ["src/main.c"]),
        ]
        for options, expected in cases:
            self.assertEqual(self.listed(*options), expected, options)
        # An excluded member does not count as a match.
        self.assertEqual(self.listed("--exclude", "src", "src/main.c", rc=1), [])

    def test_unmatched_patterns_are_reported(self):
        r = strunk("-tf", self.dir.join("sel.tar"), "nope", "doc", "src/lib/x*")
        self.assertEqual(r.rc, 1)
        self.assertEqual(r.out, "doc/readme\n")
        self.assertEqual(r.err, "strunk: src/lib/x*: Not found in archive\n"
                                "strunk: nope: Not found in archive\n" + DELAYED)

    def test_time_filters(self):
        reference = self.dir.join("reference")
        write(reference, b"", calendar.timegm((2021, 1, 1, 0, 0, 0)))
        later = self.dir.join("later")
        write(later, b"", calendar.timegm((2021, 1, 1, 0, 0, 0)) - 1)
        recent = ["src/main.o", "src/lib/util.c"]
        cases = [
            (["--newer-mtime", "2 days ago"], recent),
            (["--newer-mtime=3 hours ago"], ["src/lib/util.c"]),
            (["--newer-mtime", "2020-06-01"], ["src/main.c", "src/main.o", "src/lib/util.c",
                                               "doc/readme", "new2021"]),
            (["--newer-mtime", "1 Jan 2020 00:00:01 UTC"],
             ["src/main.c", "src/main.o", "src/lib/util.c", "doc/readme", "new2021"]),
            (["--newer-mtime", "2 days ago", "--newer-mtime", "nonsense words"],
             ["src/main.c", "src/main.o", "src/lib/util.c", "doc/readme", "old2020",
              "new2021", "ctime2019"]),
            # Equal seconds and nanoseconds are not newer.
            (["--newer-mtime-than", reference], ["src/main.c", "src/main.o",
                                                 "src/lib/util.c", "doc/readme"]),
            (["--newer-mtime-than", later], ["src/main.c", "src/main.o", "src/lib/util.c",
                                             "doc/readme", "new2021"]),
            # The status-change time: members without one are never newer.
            (["--newer", "2020-12-31"], ["new2021"]),
            (["--newer-ctime", "2018-01-01"], ["new2021", "ctime2019"]),
            # The reference file changed just now (its modification time
            # would let new2021 through).
            (["--newer-than", reference], []),
            (["--newer-ctime-than", reference, "--newer-mtime", "2 days ago"], []),
        ]
        for options, expected in cases:
            self.assertEqual(self.listed(*options), expected, options)

    def test_fast_read_stops_once_every_pattern_matched(self):
        good = read_bytes(self.dir.join("sel.tar"))
        # The first member, then damage that a full read reports.
        first_member_end = 3 * 512 if good[156:157] == b"x" else 2 * 512
        damaged = good[:first_member_end] + b"\x01" * 4096
        r = strunk("-tf", "-", "src/main.c", input_bytes=damaged)
        self.assertEqual(r.rc, 1, r.describe())
        r = strunk("-tqf", "-", "src/main.c", input_bytes=damaged)
        self.assertEqual((r.rc, r.out, r.err), (0, "src/main.c\n", ""), r.describe())
        # Without patterns nothing is read at all.
        r = strunk("-tqf", "-", input_bytes=b"\x01" * 4096)
        self.assertEqual((r.rc, r.out, r.err), (0, "", ""), r.describe())


# ---- Progress reports on SIGUSR1 --------------------------------------------------------

class Progress(unittest.TestCase):
    def run_with_signal(self, args, first, rest, wait_for, stream):
        proc = subprocess.Popen([STRUNK, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=WORK, env=strunk_env())
        seen = {"out": b"", "err": b""}

        def pump(name, pipe):
            while True:
                chunk = os.read(pipe.fileno(), 65536)
                if not chunk:
                    return
                seen[name] += chunk

        threads = [threading.Thread(target=pump, args=("out", proc.stdout)),
                   threading.Thread(target=pump, args=("err", proc.stderr))]
        for t in threads:
            t.start()
        proc.stdin.write(first)
        proc.stdin.flush()
        deadline = time.time() + 60
        while wait_for not in seen[stream] and time.time() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)  # strunk now waits in a read
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        proc.stdin.write(rest)
        proc.stdin.close()
        proc.wait(timeout=120)
        for t in threads:
            t.join()
        proc.stdout.close()
        proc.stderr.close()
        run = Run(args, subprocess.CompletedProcess(args, proc.returncode, seen["out"],
                                                    seen["err"]))
        check_ended_by_itself(run)
        return run

    def test_list_reports_between_entries(self):
        data = read_bytes(os.path.join(WORK, "a.tar"))
        r = self.run_with_signal(["-tf", "-"], data[:1024], data[1024:], b"d/", "out")
        self.assertEqual((r.rc, r.out), (0, names_text()), r.describe())
        self.assertRegex(r.err, r"^\nIn: \d+ bytes, compression \d+%;  Out: \d+ files, \d+ bytes\n"
                                r"Current: [^\n]+ \(\d+ bytes\)\n$")

    def test_extract_reports_during_data(self):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
            info = tarfile.TarInfo("big.bin")
            info.size = 4 * 1024 * 1024
            tf.addfile(info, io.BytesIO(b"\x07" * info.size))
        data = gzip.compress(buf.getvalue())
        target = tempfile.mkdtemp(dir=WORK)
        r = self.run_with_signal(["-xvf", "-", "-C", target], data[:len(data) // 2],
                                 data[len(data) // 2:], b"x big.bin", "err")
        self.assertEqual(r.rc, 0, r.describe())
        self.assertRegex(r.err, r"^x big.bin\nIn: \d+ bytes, compression \d+%;  Out: 1 files, "
                                r"\d+ bytes\nCurrent: big.bin \(4194304 bytes\)\n\n$")
        self.assertEqual(os.path.getsize(os.path.join(target, "big.bin")), 4 * 1024 * 1024)


def main():
    global STRUNK
    _, (STRUNK,) = common.programs_from_argv("strunk")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
