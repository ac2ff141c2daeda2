"""The manual pages under man/: they render without a warning, they document
every option the programs accept and no option they do not, and kofrel(3)
names only functions and constants of the public headers.

Run as `python3 manpages_test.py PATH_TO_KOFREL_DUMP`; strunk and mirrel are
taken from the build directory two levels above the tool, the pages and the
option tables from the source tree this script sits in.  groff renders the
pages; a missing groff fails the run.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN = os.path.join(SOURCE, "man")
PAGES = ("strunk.1", "mirrel.1", "kofrel.3")
BUILD = None

# The programs, their pages and the files holding their option tables.
PROGRAMS = {
    "strunk": ("strunk.1", "tar/cmdline.cpp"),
    "mirrel": ("mirrel.1", "cpio/cmdline.cpp"),
}

# An option token: "--long-name" or "-x", not the inside of a word such as
# "512-byte" or "ls -l"'s neighbours; short clusters ("-it") are split.
OPTION_TOKEN = re.compile(r"(?<![\w-])(--[a-z0-9][a-z0-9-]*|-[A-Za-z0-9]+)")


def read_page(name):
    with open(os.path.join(MAN, name), encoding="utf-8") as f:
        return f.read()


def plain_roff(line):
    """A line of roff source with font changes removed and "\\-" as "-"."""
    line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line)
    return line.replace("\\-", "-").replace('"', " ")


def option_names(text):
    """The options a text names: long ones whole, short clusters by letter."""
    names = set()
    for token in OPTION_TOKEN.findall(text):
        if token.startswith("--"):
            names.add(token)
        else:
            names.update("-" + letter for letter in token[1:])
    return names


def documented_options(page):
    """Options the page shows in bold: macro lines and \\fB...\\fR runs."""
    names = set()
    for line in page.splitlines():
        if re.match(r"\.(B|BI|BR|IB|RB)\s", line):
            names |= option_names(plain_roff(line.split(None, 1)[1]))
        for bold in re.findall(r"\\fB(.*?)\\f[RIP]", line):
            names |= option_names(plain_roff(bold))
    return names


def tagged_options(page):
    """Options the tags of .TP paragraphs declare."""
    lines = page.splitlines()
    names = set()
    for previous, line in zip(lines, lines[1:]):
        if previous.startswith(".TP"):
            text = line.split(None, 1)[1] if line.startswith(".") else line
            names |= option_names(plain_roff(text))
    return names


def help_options(program):
    result = subprocess.run([os.path.join(BUILD, program), "--help"], capture_output=True,
                            text=True, check=True)
    # The last line is the version, whose " - " and "--" name nothing.
    return option_names(result.stdout)


def table_options(source_file):
    """Every option of a program's tables: the short-option letters and the
    long-option rows."""
    with open(os.path.join(SOURCE, source_file), encoding="utf-8") as f:
        source = f.read()
    short = re.search(r'short_options\[\] = "([^"]*)"', source)
    longs = re.findall(r'\{"([a-z0-9-]+)", (?:true|false), ', source)
    if short is None or not longs:
        raise AssertionError("no option tables found in %s" % source_file)
    letters = short.group(1).replace(":", "")
    return {"-" + c for c in letters} | {"--" + name for name in longs}


def public_names():
    """Function and macro names of the public headers."""
    names = set()
    for header in ("kofrel.h", "kofrel_entry.h"):
        with open(os.path.join(SOURCE, "kofrel", header), encoding="utf-8") as f:
            names |= set(re.findall(r"\b(?:kofrel|KOFREL)_\w+", f.read()))
    return names


class PageRendering(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        if shutil.which("groff") is None:
            raise RuntimeError("groff not found: run scripts/deps check")
        # groff's own line length, a terminal's 80 columns and a narrow one.
        for page in PAGES:
            for width in (None, "80n", "65n"):
                with self.subTest(page=page, width=width):
                    command = ["groff", "-man", "-ww", "-z", "-T", "utf8"]
                    if width is not None:
                        command.append("-rLL=" + width)
                    result = subprocess.run(command + [os.path.join(MAN, page)],
                                            capture_output=True, text=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")


class ProgramPages(unittest.TestCase):
    def test_every_help_option_is_documented(self):
        for program, (page, _) in PROGRAMS.items():
            with self.subTest(program=program):
                shown = help_options(program)
                self.assertGreater(len(shown), 5, "no options parsed from --help")
                missing = shown - documented_options(read_page(page))
                self.assertEqual(missing, set(), "in --help but not in %s" % page)

    def test_every_accepted_option_is_documented(self):
        for program, (page, source_file) in PROGRAMS.items():
            with self.subTest(program=program):
                missing = table_options(source_file) - documented_options(read_page(page))
                self.assertEqual(missing, set(), "accepted but not in %s" % page)

    def test_no_documented_option_is_invented(self):
        for program, (page, source_file) in PROGRAMS.items():
            with self.subTest(program=program):
                invented = tagged_options(read_page(page)) - table_options(source_file)
                self.assertEqual(invented, set(), "in %s but not accepted" % page)


class LibraryPage(unittest.TestCase):
    def test_names_exist_in_public_headers(self):
        page = read_page("kofrel.3")
        named = set(re.findall(r"\b(?:kofrel|KOFREL)_\w+", page))
        self.assertGreater(len(named), 50)
        public = public_names()
        # "KOFREL_EXTRACT_*" names a family: some public name must start so.
        unknown = {name for name in named - public
                   if not (name.endswith("_") and any(p.startswith(name) for p in public))}
        self.assertEqual(unknown, set(), "named in kofrel.3 only")


def main():
    global BUILD
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH_TO_KOFREL_DUMP [unittest options]" % sys.argv[0])
    BUILD = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv.pop(1))))
    for program in PROGRAMS:
        if not os.access(os.path.join(BUILD, program), os.X_OK):
            sys.exit("%s not found or not executable in %s" % (program, BUILD))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
