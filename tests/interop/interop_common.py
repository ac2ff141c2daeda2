"""Shared helpers of the tar-reading interoperability tests.

Each test script is run as `python3 SCRIPT PATH_TO_KOFREL_DUMP`.  The
scripts make archives with GNU tar, the compressors and Python's tarfile,
read them with kofrel_dump, and compare every field and data digest with
what tarfile (the control) reports for the same archive.

A missing peer tool fails the run loudly; nothing is skipped.
"""

import atexit
import base64
import concurrent.futures
import contextlib
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import urllib.parse

TOOL = None

# Exit status the sanitizers use in the tool's runs, so that a sanitizer
# report can never pass for the tool's own error status 1.
SANITIZER_EXIT = 86

BLOCK = 512
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def main():
    """Takes the tool's path from the command line and runs the tests."""
    global TOOL
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH_TO_KOFREL_DUMP [unittest options]" % sys.argv[0])
    TOOL = os.path.abspath(sys.argv.pop(1))
    if not os.access(TOOL, os.X_OK):
        sys.exit("kofrel_dump not found or not executable: %s" % TOOL)
    unittest.main(verbosity=2)


def programs_from_argv(*names):
    """The build directory two levels above the kofrel_dump path given as
    the first argument (taken off the command line), and the paths of the
    named programs in it; exits when one is missing."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH_TO_KOFREL_DUMP [unittest options]" % sys.argv[0])
    build = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv.pop(1))))
    paths = [os.path.join(build, name) for name in names]
    for program in paths:
        if not os.access(program, os.X_OK):
            sys.exit("not found or not executable: %s" % program)
    return build, paths


@contextlib.contextmanager
def work_directory(prefix, mode=None):
    """A scratch directory for one run of a test script, removed with all
    it holds afterwards (directories a test left unreadable included)."""
    path = tempfile.mkdtemp(prefix=prefix)
    if mode is not None:
        os.chmod(path, mode)
    try:
        yield path
    finally:
        for dirpath, dirnames, _ in os.walk(path):
            for d in dirnames:
                if not os.path.islink(os.path.join(dirpath, d)):
                    os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(path, ignore_errors=True)


def require_programs(*names):
    """Fails loudly when a peer program is missing."""
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise RuntimeError("missing programs %s: run scripts/deps check" % ", ".join(missing))


def run(cmd, **kwargs):
    """Runs a peer program; its failure is a failure of the test setup."""
    result = subprocess.run(cmd, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(map(str, cmd)), result.returncode,
                                                   result.stderr.decode(errors="replace")))
    return result.stdout


def round_up(n):
    return (n + BLOCK - 1) // BLOCK * BLOCK


def to_bytes(text):
    """The exact bytes behind a name from the tool's output or from tarfile."""
    return None if text is None else text.encode("utf-8", "surrogateescape")


# ---- Running the tool ------------------------------------------------------

class Dump:
    """What one kofrel_dump run printed."""

    def __init__(self, cmd, result):
        self.cmd = cmd
        self.returncode = result.returncode
        self.stderr = result.stderr.decode(errors="replace")
        self.entries, self.retries, self.end = [], [], None
        for line in result.stdout.decode("ascii").splitlines():
            record = json.loads(line)
            if "end" in record:
                self.end = record
            elif "retry" in record:
                self.retries.append(record)
            else:
                self.entries.append(record)

    def describe(self):
        return "%s -> exit %d, end %s, stderr %r" % (" ".join(self.cmd), self.returncode,
                                                   self.end, self.stderr[-2000:])


def tool_env():
    env = dict(os.environ, LC_ALL="C.UTF-8")
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        extra = "exitcode=%d" % SANITIZER_EXIT
        env[name] = env[name] + ":" + extra if env.get(name) else extra
    return env


def dump(archive, *options, input_bytes=None, timeout=300):
    """Runs kofrel_dump and checks that it ended by itself: no signal, no
    sanitizer report, and always a final {"end": ...} line."""
    cmd = [TOOL, *options] + ([str(archive)] if archive is not None else [])
    result = subprocess.run(cmd, input=input_bytes, capture_output=True, timeout=timeout,
                            env=tool_env())
    d = Dump(cmd, result)
    if d.returncode < 0 or d.returncode == SANITIZER_EXIT or "Sanitizer" in d.stderr \
            or "runtime error:" in d.stderr:
        raise AssertionError("kofrel_dump crashed: " + d.describe())
    if d.returncode not in (0, 1, 2):
        raise AssertionError("unexpected exit status: " + d.describe())
    if d.end is None:
        raise AssertionError("no end line: " + d.describe())
    return d


def dump_many(jobs, workers=4):
    """Runs several dumps at once; jobs are (archive, options, input) tuples."""
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(dump, archive, *options, input_bytes=data)
                   for archive, options, data in jobs]
        return [f.result() for f in futures]


# ---- What the control says ---------------------------------------------------

TYPE_NAMES = {
    tarfile.SYMTYPE: "symlink", tarfile.DIRTYPE: "dir", tarfile.FIFOTYPE: "fifo",
    tarfile.CHRTYPE: "chr", tarfile.BLKTYPE: "blk",
}

SPECIAL_TYPEFLAGS = b"LKxXgAV"
GNU_MAGIC = b"ustar  \0"


def pax_time(text):
    """A pax time as (seconds, nanoseconds) of the value the text writes:
    "-1.5" is (-2, 500000000), as GNU tar means it when it writes one and
    as tarfile reads it."""
    negative = text.startswith("-")
    seconds, _, fraction = text.lstrip("-").partition(".")
    s = int(seconds or "0")
    ns = int(fraction[:9].ljust(9, "0")) if fraction else 0
    if negative:
        s, ns = (-s - 1, 1000000000 - ns) if ns else (-s, 0)
    return (s, ns)


def main_header(f, offset):
    """The header block that describes the member whose chain of special
    headers starts at offset in the open archive f."""
    while True:
        f.seek(offset)
        block = f.read(BLOCK)
        if len(block) < BLOCK or block[156:157] not in SPECIAL_TYPEFLAGS:
            return block
        offset += BLOCK + round_up(tarfile.nti(block[124:136]))


def xattrs_from_pax(pax):
    """Extended attributes carried in pax records, by their two spellings:
    SCHILY.xattr.NAME=raw bytes (GNU tar) and KOFREL.xattr.URL-NAME=base64."""
    found = {}
    for key, value in pax.items():
        if key.startswith("SCHILY.xattr.") and len(key) > 13:
            found[key[13:]] = to_bytes(value).hex()
        elif key.startswith("KOFREL.xattr.") and len(key) > 13:
            name = urllib.parse.unquote_to_bytes(key[13:]).decode("utf-8", "surrogateescape")
            found[name] = base64.b64decode(value).hex()
    return found


def coalesce(blocks):
    extents = []
    for offset, length in blocks:
        if length == 0:
            continue
        if extents and extents[-1][0] + extents[-1][1] == offset:
            extents[-1][1] += length
        else:
            extents.append([offset, length])
    return extents


def data_expectation(content, sparse, mode):
    """Digest and length of what the tool should report for a member's data.

    content: the full logical content (bytes); sparse: the member's list of
    (offset, length) data blocks or None; mode: "read_data" or "by_block".
    kofrel_read_data fills holes with zeros but ends with the last data
    block, so a trailing hole is not returned; by block, only the blocks'
    bytes are hashed."""
    if sparse is None:
        sparse = [(0, len(content))]
    extents = coalesce(sparse)
    if mode == "by_block":
        digest = hashlib.sha256()
        for offset, length in extents:
            digest.update(content[offset:offset + length])
        return {"sha256": digest.hexdigest(),
                "data_bytes": sum(length for _, length in extents),
                "extents": extents, "eof_offset": len(content)}
    end = max((o + n for o, n in extents), default=0)
    return {"sha256": hashlib.sha256(content[:end]).hexdigest(), "data_bytes": end}


def expected_entries(archive, mode="read_data", contents=None):
    """Expected tool records for each member, from tarfile and the raw headers.

    archive: path of the uncompressed archive.  contents: optional map of
    member path (bytes) to its full content, used in place of tarfile's
    extraction (for members too large to extract)."""
    expected = []
    with tarfile.open(archive, "r:") as tf, open(archive, "rb") as raw:
        for index, m in enumerate(tf.getmembers()):
            header = main_header(raw, m.offset)
            gnu = header[257:265] == GNU_MAGIC
            pax = m.pax_headers
            e = {"path": to_bytes(m.name), "perm": m.mode & 0o7777,
                 "uid": m.uid, "gid": m.gid,
                 "uname": to_bytes(m.uname), "gname": to_bytes(m.gname)}
            if m.islnk():
                e["type"] = "file" if m.size > 0 else "none"
            else:
                e["type"] = TYPE_NAMES.get(m.type, "file")
            e["hardlink"] = to_bytes(m.linkname) if m.islnk() else None
            e["symlink"] = to_bytes(m.linkname) if m.issym() else None
            is_data = e["type"] == "file"
            e["size"] = m.size if is_data else 0
            e["mtime"] = pax_time(pax["mtime"]) if "mtime" in pax else (int(m.mtime), 0)
            # A GNU header's atime and ctime fields count only when they hold
            # something (GNU tar leaves them empty); other headers have none.
            for key, offset in (("atime", 345), ("ctime", 357)):
                field = header[offset:offset + 12]
                if key in pax:
                    e[key] = pax_time(pax[key])
                elif gnu and field[:1] != b"\0":
                    e[key] = (tarfile.nti(field), 0)
                else:
                    e[key] = None
            e["birthtime"] = pax_time(pax["KOFREL.creationtime"]) \
                if "KOFREL.creationtime" in pax else None
            is_device = m.ischr() or m.isblk()
            e["rdevmajor"] = m.devmajor if is_device else 0
            e["rdevminor"] = m.devminor if is_device else 0
            if "SCHILY.ino" not in pax and "SCHILY.dev" not in pax:
                # Synthesised: entries are numbered from 1 on device 1.
                e["dev"], e["ino"] = 1, index + 1
            e["xattrs"] = xattrs_from_pax(pax)
            if is_data:
                key = to_bytes(m.name)
                if contents is not None and key in contents:
                    content = contents[key]
                else:
                    content = tf.extractfile(m).read()
                e.update(data_expectation(content, m.sparse, mode))
            else:
                e.update(data_expectation(b"", None, mode))
            expected.append(e)
    return expected


# ---- Comparing ---------------------------------------------------------------

def got_fields(record):
    """The tool's record in the vocabulary of expected_entries."""
    g = dict(record)
    g["path"] = to_bytes(record["path"])
    g["perm"] = int(record["mode"], 8) & 0o7777
    g["uname"] = to_bytes(record["uname"]) or b""
    g["gname"] = to_bytes(record["gname"]) or b""
    g["hardlink"] = to_bytes(record["hardlink"])
    g["symlink"] = to_bytes(record["symlink"])
    for key in ("mtime", "atime", "ctime", "birthtime"):
        g[key] = tuple(record[key]) if record.get(key) is not None else None
    if record["type"] == "dir" and g["path"] not in (None, b"/"):
        g["path"] = g["path"].rstrip(b"/")  # tarfile drops a directory's slash
    return g


def mismatches(label, entries, expected, ignore=(), warnings=None):
    """Every difference between the tool's entries and the expected ones, as
    readable lines (archive, entry, field, expected, got).  warnings maps the
    paths of entries that must come with a header warning to its message."""
    warnings = warnings or {}
    problems = []
    if len(entries) != len(expected):
        problems.append("%s: %d entries, expected %d" % (label, len(entries), len(expected)))
    for record, want in zip(entries, expected):
        got = got_fields(record)
        for key, value in want.items():
            if key in ignore:
                continue
            have = got.get(key)
            if isinstance(value, tuple) and isinstance(have, list):
                have = tuple(have)
            if have != value:
                problems.append("%s: entry %r field %s: expected %r, got %r"
                                % (label, want["path"], key, value, have))
        warning = warnings.get(want["path"])
        if record.get("header_error") != warning:
            problems.append("%s: entry %r header warning: expected %r, got %r"
                            % (label, want["path"], warning, record.get("header_error")))
        if "data_status" in record:
            problems.append("%s: entry %r data error %d: %r" % (
                label, want["path"], record["data_status"], record.get("data_error")))
    return problems


class InteropCase(unittest.TestCase):
    """Assertions shared by the interoperability tests."""

    def assert_clean_dump(self, label, d, expected, ignore=(), compression=None,
                          warnings=None):
        """The run read every entry as expected and ended at the end of the
        archive; with warnings (see mismatches), with exit status 2."""
        problems = mismatches(label, d.entries, expected, ignore, warnings)
        if d.returncode != (2 if warnings else 0) or d.end["status"] != 1:
            problems.append("%s: did not end cleanly: %s" % (label, d.describe()))
        if compression is not None and d.end["compression"] != compression:
            problems.append("%s: compression %r, expected %r" % (label, d.end["compression"],
                                                                 compression))
        if problems:
            self.fail("\n".join(problems))

    def assert_has(self, key, mapping):
        if key not in mapping:
            self.fail("%r missing among %r" % (key, sorted(mapping)))

    def assert_failed(self, label, d, fatal=True):
        """The run must end with an error status and a message: FATAL (exit
        status 1), or with fatal=False also a recovered error (exit status 2)."""
        if d.returncode == 0 or (fatal and d.returncode != 1):
            self.fail("%s: did not fail%s: %s" % (label, " fatally" if fatal else "",
                                                  d.describe()))
        messages = [r.get("error") for r in [d.end] + d.retries]
        if not [m for m in messages if m and m != "(Empty error message)"]:
            self.fail("%s: no error message: %s" % (label, d.describe()))


class TempDir:
    """A temporary directory that lives as long as a test class."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def tree_digest(root):
    """Every name under root: a symbolic link's target; a directory's mode;
    a file's content digest, mode and modification time (whole seconds)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if os.path.islink(full):
                found[os.path.relpath(full, root)] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                found[os.path.relpath(full, root)] = ("dir", st.st_mode & 0o7777)
            else:
                with open(full, "rb") as f:
                    found[os.path.relpath(full, root)] = (
                        hashlib.sha256(f.read()).hexdigest(), st.st_mode & 0o7777,
                        int(st.st_mtime))
    return found


_programs_for_others = None


def program_for_other_users(program):
    """A copy of `program` that any user can run.  The build tree may sit in
    a directory only its owner can enter (a clone under `mktemp -d`), so
    runs that drop to an unprivileged user start the program from here."""
    global _programs_for_others
    if _programs_for_others is None:
        _programs_for_others = tempfile.mkdtemp(prefix="kofrel-programs-")
        os.chmod(_programs_for_others, 0o755)
        atexit.register(shutil.rmtree, _programs_for_others, True)
    copy = os.path.join(_programs_for_others, os.path.basename(program))
    if not os.path.exists(copy):
        shutil.copy2(program, copy)
        os.chmod(copy, 0o755)
    return copy
