// strunk_getopt: which options, arguments and operands come out of a
// command line, and which lines it refuses with which warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "strunk.h"

namespace {

// What one parse produced: "code" or "code=argument" per option (codes
// below 32 as numbers), then "--" and the operands left; an error ends
// the list with "?".
std::vector<std::string> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "strunk");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    strunk_state state;
    state.remaining_args = {static_cast<int>(words.size()), argv.data()};
    std::vector<std::string> out;
    for (;;) {
        const int code = strunk_getopt(state);
        if (code == -1)
            break;
        if (code == '?') {
            out.push_back("?");
            return out;
        }
        std::string item = code < 32 ? std::to_string(code) : std::string(1, static_cast<char>(code));
        if (state.option_arg != nullptr)
            item += "=" + std::string(state.option_arg);
        out.push_back(item);
    }
    out.push_back("--");
    for (int i = 0; i < state.remaining_args.count; ++i)
        out.emplace_back(state.remaining_args.words[i]);
    return out;
}

struct parse_case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
};

TEST(StrunkGetopt, AcceptedCommandLines) {
    const std::vector<parse_case> cases = {
        {{}, {"--"}},
        // The traditional first word: letters without a dash, arguments
        // from the following words in the order of the letters.
        {{"tvf", "a.tar", "x"}, {"t", "v", "f=a.tar", "--", "x"}},
        {{"cfb", "out.tar", "20", "dir"}, {"c", "f=out.tar", "b=20", "--", "dir"}},
        {{"tf", "a.tar", "-v"}, {"t", "f=a.tar", "v", "--"}},
        // Short groups; an argument is the rest of the word or the next.
        {{"-cvf", "out.tar", "dir"}, {"c", "v", "f=out.tar", "--", "dir"}},
        {{"-c", "-v", "-f", "out.tar", "dir"}, {"c", "v", "f=out.tar", "--", "dir"}},
        {{"-fout.tar", "-x"}, {"f=out.tar", "x", "--"}},
        {{"-xC", "dir", "-s", "/a/b/"}, {"x", "C=dir", "s=/a/b/", "--"}},
        // Operands end the options; "--" ends them too; "-" is skipped.
        {{"-cf", "a.tar", "dir", "-v"}, {"c", "f=a.tar", "--", "dir", "-v"}},
        {{"-t", "--", "-v"}, {"t", "--", "-v"}},
        {{"-t", "-", "-v"}, {"t", "v", "--"}},
        // Long options: exact names, unique prefixes, "=" arguments.
        {{"--list", "--file=a.tar"}, {"t", "f=a.tar", "--"}},
        {{"--file", "a.tar", "--li"}, {"f=a.tar", "t", "--"}},
        {{"--newer", "yesterday"}, {"10=yesterday", "--"}},
        {{"--newer-than=f"}, {"11=f", "--"}},
        {{"--newer-mtime", "today"}, {"12=today", "--"}},
        {{"--lzma", "--xz", "--posix"}, {"9", "J", "20", "--"}},
        {{"--bzip", "--unlink", "--to-"}, {"j", "U", "O", "--"}},
        {{"--strip=2", "--exclude=*.o"}, {"22=2", "3=*.o", "--"}},
        {{"--file="}, {"f=", "--"}},
        // GNU tar's spellings; --xform is --transform.
        {{"-caf", "a.tgz"}, {"c", "a", "f=a.tgz", "--"}},
        {{"--auto", "--owner=0:0", "--group", "g", "--mtime=@0", "--clamp", "--sort=name"},
         {"a", "29=0:0", "27=g", "28=@0", "26", "30=name", "--"}},
        {{"--transform=s/a/b/", "--xform", "s/b/c/"}, {"31=s/a/b/", "31=s/b/c/", "--"}},
        // -W long options, in the same and in the next word.
        {{"-W", "file=a.tar"}, {"f=a.tar", "--"}},
        {{"-Wfile=a.tar", "-Wlist"}, {"f=a.tar", "t", "--"}},
        {{"-tW", "cd", "dir"}, {"t", "C=dir", "--"}},
        // A W among the dashless letters is returned as such.
        {{"tW", "x"}, {"t", "W=x", "--"}},
    };
    for (const parse_case &c : cases) {
        std::string line;
        for (const std::string &w : c.words)
            line += w + " ";
        EXPECT_EQ(parse(c.words), c.expected) << line;
    }
}

struct refusal_case {
    std::vector<std::string> words;
    std::vector<std::string> expected; // ends with "?"
    std::string warning;               // "" when none is printed
};

TEST(StrunkGetopt, RefusedCommandLines) {
    const std::vector<refusal_case> cases = {
        {{"-tQ"}, {"t", "?"}, "strunk: Option -Q is not supported\n"},
        {{"-tN"}, {"t", "?"}, "strunk: Option -N is not supported\n"},
        {{"-A"}, {"?"}, "strunk: Option -A is not supported\n"},
        {{"tQ"}, {"t", "?"}, "strunk: Option Q is not supported\n"},
        {{"t:"}, {"t", "?"}, "strunk: Option : is not supported\n"},
        {{"tf"}, {"t", "?"}, "strunk: Option f requires an argument\n"},
        {{"-t", "-f"}, {"t", "?"}, "strunk: Option -f requires an argument\n"},
        {{"--file"}, {"?"}, "strunk: Option --file requires an argument\n"},
        {{"--dir"}, {"?"}, "strunk: Option --directory requires an argument\n"},
        {{"-W", "dir"}, {"?"}, "strunk: Option -W directory requires an argument\n"},
        {{"--fi"}, {"?"}, "strunk: Ambiguous option --fi (matches --files-from and --file)\n"},
        {{"-W"}, {"?"}, "strunk: Option -W requires an argument\n"},
        {{"--bogus=1"}, {"?"}, "strunk: Option --bogus=1 is not supported\n"},
        {{"-Wbogus"}, {"?"}, "strunk: Option -W bogus is not supported\n"},
        {{"--list=x"}, {"?"}, "strunk: Option --list does not allow an argument\n"},
        {{"--li=x"}, {"?"}, "strunk: Option --list does not allow an argument\n"},
        {{"--new"}, {"?"},
         "strunk: Ambiguous option --new (matches --newer-than and --newer-mtime-than)\n"},
        {{"--ver"}, {"?"}, "strunk: Ambiguous option --ver (matches --version and --verbose)\n"},
        {{"--no=x"}, {"?"},
         "strunk: Ambiguous option --no=x (matches --no-same-permissions and --no-same-owner)\n"},
        {{"-W", "un"}, {"?"},
         "strunk: Ambiguous option -W un (matches --unlink-first and --unlink)\n"},
        // Prefixes that GNU tar's spellings made ambiguous.
        {{"--x"}, {"?"}, "strunk: Ambiguous option --x (matches --xz and --xform)\n"},
        {{"--m"}, {"?"},
         "strunk: Ambiguous option --m (matches --modification-time and --mtime)\n"},
    };
    kofe_set_progname(nullptr, "strunk");
    for (const refusal_case &c : cases) {
        testing::internal::CaptureStderr();
        const std::vector<std::string> got = parse(c.words);
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << c.words[0];
        EXPECT_EQ(warning, c.warning) << c.words[0];
    }
}

// The table is searched in a fixed order and every row can be reached
// by its full name.
TEST(StrunkGetopt, EveryLongOptionByItsFullName) {
    int rows = 0;
    for (const strunk_long_option *row = tar_longopts; row->name != nullptr; ++row, ++rows) {
        std::vector<std::string> words = {std::string("--") + row->name};
        if (row->takes_argument)
            words.push_back("ARG");
        const std::vector<std::string> got = parse(words);
        ASSERT_EQ(got.size(), 2u) << row->name;
        const int code = row->code;
        std::string expected = code < 32 ? std::to_string(code) : std::string(1, static_cast<char>(code));
        if (row->takes_argument)
            expected += "=ARG";
        EXPECT_EQ(got[0], expected) << row->name;
    }
    EXPECT_EQ(rows, 74);
}

} // namespace
