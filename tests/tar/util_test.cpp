// Path editing and output utilities: the yes/no question, the deferred -C
// directory, --strip-components, the rewriting of member names, decimal text
// of 64-bit values, path comparison and the compression -a reads from a
// suffix.  The escaping printer they share with mirrel is tested in
// tests/kofrel_fe/escape_test.cpp.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "err.h"
#include "number.h"
#include "strunk.h"

namespace {

/* Puts one end of a socket pair on descriptor 2, where yes() writes its
 * question and reads its answer. */
class Answering : public testing::Test {
protected:
    // One round of the dialogue: what yes() returned, and all the bytes that reached descriptor 2
    // while it ran.
    struct exchange {
        int result;
        std::string question;
    };

    // The whole dialogue runs in one thread: the answer is queued in the socket before yes()
    // starts, and the question is collected after it returns. This works because both texts are
    // short enough to sit in the socket buffers.
    exchange ask(const std::string &answer, const char *name = "f") {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // An empty answer writes nothing, so yes() meets end of file at once; the table in
        // FirstNonBlankDecides expects 0 for that.
        if (!answer.empty()) {
            EXPECT_EQ(write(ends[1], answer.data(), answer.size()),
                      static_cast<ssize_t>(answer.size()));
        }
        // Closes only the sending direction. A reader that goes past the answer gets end of file
        // instead of blocking, while ends[1] can still receive the question.
        shutdown(ends[1], SHUT_WR);
        // Text still buffered for the real stderr has to leave before descriptor 2 is switched, or
        // it would turn up in the captured question.
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        dup2(ends[0], STDERR_FILENO);
        // The UTF-8 locale is in force only around the call; the "C" locale is put back so that
        // later tests do not depend on this one having run.
        std::setlocale(LC_ALL, "C.UTF-8");
        const int result = yes("extract '%s'", name);
        std::setlocale(LC_ALL, "C");
        // Restoring descriptor 2 also drops the duplicate of ends[0] that it held. Together with
        // the close of ends[0] below, this leaves that end with no open descriptor, which is what
        // lets the read loop finish rather than wait forever.
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(ends[0]);
        std::string question;
        char buffer[256];
        ssize_t n;
        // Gathers the question in pieces of up to 256 bytes; the loop stops at end of file (0) or
        // on an error (-1).
        while ((n = read(ends[1], buffer, sizeof buffer)) > 0)
            question.append(buffer, static_cast<size_t>(n));
        close(ends[1]);
        return {result, question};
    }
};

TEST_F(Answering, FirstNonBlankDecides) {
    struct {
        const char *answer;
        int result;
    } const cases[] = {
        {"y\n", 1},  {"Y\n", 1},     {"  yes\n", 1}, {"\t Yup", 1}, {"no\n", 0},
        {"x\n", 0},  {"\n", 0},      {"   \n\t", 0}, {"", 0},       {" ny\n", 0},
    };
    // Leading blanks, tabs and newlines are skipped and one character decides: "  yes" gives 1
    // through its y, " ny" gives 0 because n comes first, and input with blanks alone gives 0.
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.answer).result, c.result) << '"' << c.answer << '"';
}

// The name reaches yes() raw and comes back printable: the newline as \n and byte 0x1b as octal
// \033. The test passes only the "extract '%s'" part, so the " (y/N)? " ending is added by yes()
// itself.
TEST_F(Answering, QuestionIsEscaped) {
    EXPECT_EQ(ask("y\n", "a\nb\x1b").question, "extract 'a\\nb\\033' (y/N)? ");
}

/* Runs a test in a fresh directory and returns to the start afterwards. */
class InTempDir : public testing::Test {
protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        start_ = cwd;
        // Must be a writable array, since mkdtemp replaces the X characters in place; base_ is
        // copied from it only afterwards.
        char templ[] = "/tmp/strunk_util_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
        ASSERT_EQ(chdir(base_.c_str()), 0);
    }
    // Leaves the temporary directory before deleting it, so the process is not left in a directory
    // that no longer exists and the next test begins where this one did.
    void TearDown() override {
        ASSERT_EQ(chdir(start_.c_str()), 0);
        std::string command = "rm -rf '" + base_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Gives an empty string on failure, which matches none of the expected paths. getcwd reports a
    // path with symbolic links resolved, so comparing with base_ relies on /tmp not being a link.
    static std::string cwd() {
        char buffer[PATH_MAX];
        return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
    }

    std::string start_, base_;
};

// Only the pending text is checked, so none of these directories has to exist. A separator is
// added when the text so far lacks one at its end ("a//" and "b" give "a//b"), and an absolute
// directory discards what came before: "a", "/x", "y", "z" becomes "/x", "/x/y", "/x/y/z".
TEST(SetChdir, JoinsRelativeDirectories) {
    struct {
        std::vector<const char *> directories;
        const char *pending;
    } const cases[] = {
        {{"a"}, "a"},
        {{"a", "b"}, "a/b"},
        {{"a/", "b"}, "a/b"},
        {{"a//", "b"}, "a//b"},
        {{"/x", "y"}, "/x/y"},
        {{"a", "/x"}, "/x"},
        {{"a", "/x", "y", "z"}, "/x/y/z"},
        {{"/", "etc"}, "/etc"},
    };
    for (const auto &c : cases) {
        strunk_state state;
        for (const char *d : c.directories)
            set_chdir(state, d);
        // Stops the test here if nothing is pending, because the next line dereferences the
        // optional.
        ASSERT_TRUE(state.pending_dir.has_value());
        EXPECT_EQ(*state.pending_dir, c.pending);
    }
}

TEST_F(InTempDir, DoChdirAppliesOnceAndClears) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    strunk_state state;
    do_chdir(state); /* nothing pending: stays */
    EXPECT_EQ(cwd(), base_);
    set_chdir(state, "a");
    set_chdir(state, "b");
    do_chdir(state);
    EXPECT_EQ(cwd(), base_ + "/a/b");
    EXPECT_FALSE(state.pending_dir.has_value());
    // The second call must do nothing. Were "a/b" still pending, it would be looked up from inside
    // a/b, where no such directory exists.
    do_chdir(state);
    EXPECT_EQ(cwd(), base_ + "/a/b");
    /* A later -C is relative to where the first one led. */
    set_chdir(state, "..");
    do_chdir(state);
    EXPECT_EQ(cwd(), base_ + "/a");
}

TEST_F(InTempDir, DoChdirFailureIsFatal) {
    kofe_progname = "strunk";
    strunk_state state;
    set_chdir(state, "missing");
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. The pattern is anchored at both ends: the message, an empty line and nothing else
    // may appear.
    EXPECT_EXIT(do_chdir(state), testing::ExitedWithCode(1),
                "^strunk: could not chdir to 'missing'\n\n$");
}

// A run of slashes ends one element, and a leading run ends an empty one: "/a/b" with count 1
// leaves "a/b", and "//a" leaves "a". Slashes after the remaining part are kept, as in "b//", but
// when only slashes follow the last counted element, as in "a/b/" with count 2, the result is
// null.
TEST(StripComponents, CountsElements) {
    struct {
        const char *path;
        int count;
        const char *rest; /* null: nothing left */
    } const cases[] = {
        {"/a/b", 1, "a/b"}, {"a//b", 1, "b"},     {"a/b/c", 2, "c"},  {"a/b", 2, nullptr},
        {"a/b/", 2, nullptr}, {"a", 1, nullptr},  {"a/b//", 1, "b//"}, {"///", 1, nullptr},
        {"", 1, nullptr},   {"a/b/c", 0, "a/b/c"}, {"//a", 1, "a"},    {"a/b/c/d", 3, "d"},
    };
    for (const auto &c : cases) {
        const char *rest = strip_components(c.path, c.count);
        if (c.rest == nullptr)
            EXPECT_EQ(rest, nullptr) << c.path << " " << c.count;
        else
            EXPECT_STREQ(rest, c.rest) << c.path << " " << c.count;
    }
}

// Lets unique_ptr release entries with the library's own function, also when a test returns early.
struct entry_deleter {
    void operator()(kofrel_entry *entry) const { kofrel_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

// A null link is left unset rather than set to an empty string, so the tests can tell "no link"
// from a link with a name.
entry_ptr make_entry(const char *path, const char *hardlink = nullptr,
                     const char *symlink = nullptr) {
    entry_ptr entry(kofrel_entry_new());
    kofrel_entry_copy_pathname(entry.get(), path);
    if (hardlink != nullptr)
        kofrel_entry_copy_hardlink(entry.get(), hardlink);
    if (symlink != nullptr)
        kofrel_entry_copy_symlink(entry.get(), symlink);
    return entry;
}

// Building a std::string from a null pointer is undefined, so an unset name is mapped to "(none)",
// the text the table uses for it.
std::string text(const char *value) { return value != nullptr ? value : "(none)"; }

// Complete lines including the newline, because captured output is compared whole. The "strunk"
// prefix comes from kofe_progname, which each test using these must set.
constexpr const char *slash_warning = "strunk: Removing leading '/' from member names\n";
constexpr const char *drive_warning = "strunk: Removing leading drive letter from member names\n";

// Prefix removal repeats until none is left: "c:/d:/e" loses "c:/" and then "d:/", leaving "e". It
// works on the front only, so "/../../x/../y" becomes "x/../y" with the inner ".." kept. The order
// of steps shows in the warnings: "/a/b" with one component stripped has already lost its slash
// and stays silent, while the rule ",^,/," turns "x" into "/x", which then loses the slash with a
// warning.
TEST(EditPathname, RewritesNames) {
    struct {
        const char *path, *hardlink, *symlink;
        bool absolute_paths;
        int strip;
        // Without flags a rule changes the path alone: "/x/y/" leaves the links "x/g" and "x/h" as
        // they are. With s all three names change, and with h the hard-link target does.
        std::vector<const char *> rules;
        // 0 keeps the entry and 1 skips it: when stripping leaves nothing of the path or the
        // hard-link target, when substitution empties the path, or when a rule refers to a group
        // its pattern does not have.
        int result;
        // Null only in rows whose result is 1, where they are not read. A row with result 0 needs
        // text here, "(none)" for an unset link.
        const char *new_path, *new_hardlink, *new_symlink;
        // The exact stderr output; an empty string demands silence.
        const char *warning;
    } const cases[] = {
        {"a/b", nullptr, nullptr, false, 0, {}, 0, "a/b", "(none)", "(none)", ""},
        {"/etc/passwd", nullptr, nullptr, false, 0, {}, 0, "etc/passwd", "(none)", "(none)",
         slash_warning},
        {"///etc", nullptr, nullptr, false, 0, {}, 0, "etc", "(none)", "(none)", slash_warning},
        {"\\etc", nullptr, nullptr, false, 0, {}, 0, "etc", "(none)", "(none)",
         "strunk: Removing leading '\\' from member names\n"},
        {"/", nullptr, nullptr, false, 0, {}, 0, ".", "(none)", "(none)", slash_warning},
        {"/..", nullptr, nullptr, false, 0, {}, 0, "..", "(none)", "(none)", slash_warning},
        {"/../x", nullptr, nullptr, false, 0, {}, 0, "x", "(none)", "(none)", drive_warning},
        {"/../../x/../y", nullptr, nullptr, false, 0, {}, 0, "x/../y", "(none)", "(none)",
         drive_warning},
        {"C:\\dir\\f", nullptr, nullptr, false, 0, {}, 0, "dir\\f", "(none)", "(none)",
         drive_warning},
        {"a:b", nullptr, nullptr, false, 0, {}, 0, "b", "(none)", "(none)", drive_warning},
        {"c:/d:/e", nullptr, nullptr, false, 0, {}, 0, "e", "(none)", "(none)", drive_warning},
        {"//./", nullptr, nullptr, false, 0, {}, 0, ".", "(none)", "(none)", drive_warning},
        {"\\\\?\\C:\\x", nullptr, nullptr, false, 0, {}, 0, "x", "(none)", "(none)",
         drive_warning},
        {"//?/UNC/host/share", nullptr, nullptr, false, 0, {}, 0, "host/share", "(none)",
         "(none)", drive_warning},
        {"\\\\?\\unc\\h\\s", nullptr, nullptr, false, 0, {}, 0, "h\\s", "(none)", "(none)",
         drive_warning},
        {"1:x", nullptr, nullptr, false, 0, {}, 0, "1:x", "(none)", "(none)", ""},
        {"a/../b", nullptr, nullptr, false, 0, {}, 0, "a/../b", "(none)", "(none)", ""},
        /* -P keeps absolute names, squeezing only leading slashes. */
        {"//x", nullptr, nullptr, true, 0, {}, 0, "/x", "(none)", "(none)", ""},
        {"/../x", nullptr, nullptr, true, 0, {}, 0, "/../x", "(none)", "(none)", ""},
        {"C:/x", "//h", nullptr, true, 0, {}, 0, "C:/x", "/h", "(none)", ""},
        /* Hard-link targets name other members and lose their absolute
         * prefixes too; symbolic-link targets are left alone. */
        {"a", "/etc/shadow", nullptr, false, 0, {}, 0, "a", "etc/shadow", "(none)",
         slash_warning},
        {"a", "C:/x", nullptr, false, 0, {}, 0, "a", "x", "(none)", drive_warning},
        {"a", nullptr, "/etc/shadow", false, 0, {}, 0, "a", "(none)", "/etc/shadow", ""},
        /* --strip-components. */
        {"a/b/c", nullptr, nullptr, false, 2, {}, 0, "c", "(none)", "(none)", ""},
        {"a/b", nullptr, nullptr, false, 2, {}, 1, nullptr, nullptr, nullptr, ""},
        {"a/b/", nullptr, nullptr, false, 2, {}, 1, nullptr, nullptr, nullptr, ""},
        {"x/y/w", "x/y/z", nullptr, false, 2, {}, 0, "w", "z", "(none)", ""},
        {"x/y/w", "x/y", nullptr, false, 2, {}, 1, nullptr, nullptr, nullptr, ""},
        {"x/y/w", nullptr, "p/q/r", false, 2, {}, 0, "w", "(none)", "p/q/r", ""},
        {"/a/b", nullptr, nullptr, false, 1, {}, 0, "a/b", "(none)", "(none)", ""},
        /* Substitution comes first, then stripping, then the prefixes. */
        {"x", nullptr, nullptr, false, 0, {",^,/,"}, 0, "x", "(none)", "(none)",
         slash_warning},
        {"a/x", nullptr, nullptr, false, 1, {",^a,b/c,"}, 0, "c/x", "(none)", "(none)", ""},
        {"x/f", "x/g", "x/h", false, 0, {"/x/y/"}, 0, "y/f", "x/g", "x/h", ""},
        {"x/f", "x/g", "x/h", false, 0, {"/x/y/s"}, 0, "y/f", "y/g", "y/h", ""},
        {"keep", "/x/g", nullptr, false, 0, {"/x/y/h"}, 0, "keep", "y/g", "(none)",
         slash_warning},
        {"all", nullptr, nullptr, false, 0, {"/.*//"}, 1, nullptr, nullptr, nullptr, ""},
        {"a", nullptr, nullptr, false, 0, {"/a/\\1/"}, 1, nullptr, nullptr, nullptr,
         "strunk: Invalid substitution, skipping entry\n"},
        {"b", "a", nullptr, false, 0, {"/a/\\1/s"}, 1, nullptr, nullptr, nullptr,
         "strunk: Invalid substitution, skipping entry\n"},
        {"b", nullptr, "a", false, 0, {"/a/\\1/s"}, 1, nullptr, nullptr, nullptr,
         "strunk: Invalid substitution, skipping entry\n"},
    };
    kofe_progname = "strunk";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh state for each row, since the warning is given once per state and a shared one
        // would silence the later rows.
        strunk_state state;
        state.absolute_paths = c.absolute_paths;
        state.strip_count = c.strip;
        for (const char *rule : c.rules)
            add_substitution(state, rule);
        entry_ptr entry = make_entry(c.path, c.hardlink, c.symlink);
        // Capturing begins after the rules and the entry are set up, so the text compared comes
        // from edit_pathname alone.
        testing::internal::CaptureStderr();
        const int result = edit_pathname(state, entry.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(text(kofrel_entry_pathname(entry.get())), c.new_path);
            EXPECT_EQ(text(kofrel_entry_hardlink(entry.get())), c.new_hardlink);
            EXPECT_EQ(text(kofrel_entry_symlink(entry.get())), c.new_symlink);
        }
        // Pairs with add_substitution. It also runs for rows without rules, so it has to accept a
        // state that holds none.
        cleanup_substitution(state);
    }
}

// One flag covers both kinds of warning: "/etc/a" uses it up, and "C:/x" and "/../y", which would
// otherwise bring the drive letter text, pass silently though they still return 0.
TEST(EditPathname, WarnsOncePerRun) {
    kofe_progname = "strunk";
    strunk_state state;
    testing::internal::CaptureStderr();
    for (const char *path : {"/etc/a", "/etc/b", "C:/x", "/../y"}) {
        entry_ptr entry = make_entry(path);
        EXPECT_EQ(edit_pathname(state, entry.get()), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), slash_warning);
    EXPECT_TRUE(state.warned_leading_slash);
}

// INT64_MIN is the critical value: its magnitude, 9223372036854775808, is one more than INT64_MAX,
// so simply negating it as int64_t would overflow.
TEST(I64toa, FormatsTheWholeRange) {
    struct {
        int64_t value;
        const char *text;
    } const cases[] = {
        {0, "0"},
        {7, "7"},
        {-12, "-12"},
        {1234567890123LL, "1234567890123"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
        {INT64_MIN + 1, "-9223372036854775807"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(kofe::decimal(c.value).c_str(), c.text);
}

// One leading "./" and one trailing slash are ignored, not more: "a//" still sorts after "a", and
// "././a" against "./a" compares as "./a" against "a", giving -1 because '.' is below 'a'. Bytes
// count as unsigned, so "\xff" comes after "a".
TEST(Pathcmp, TreatsDotSlashAndTrailingSlashAsSame) {
    struct {
        const char *a, *b;
        int sign; /* -1, 0 or 1 */
    } const cases[] = {
        {"a", "a", 0},       {"./a", "a", 0},     {"a", "./a", 0},     {"a/", "a", 0},
        {"a", "a/", 0},      {"./a/", "a", 0},    {"./", "./", 0},     {"dir/x", "dir/x/", 0},
        {"a", "b", -1},      {"b", "a", 1},       {"a//", "a", 1},     {"ab", "a", 1},
        {"a", "ab", -1},     {"\xff", "a", 1},    {"./.", ".", 0},     {"a/b", "a", 1},
        {"././a", "./a", -1},
    };
    for (const auto &c : cases) {
        const int r = pathcmp(c.a, c.b);
        // Reduces the result to its sign, so pathcmp may return any positive or negative number;
        // -5, for example, gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

/* -a looks at the whole suffix, in the case given, and nothing else. */
TEST(CompressionForSuffix, ChoosesByTheWholeSuffix) {
    const struct {
        const char *name;
        // The option that selects the compression, either its letter or an OPTION_ constant; 0
        // stands for none.
        int code;
        const char *unsupported;
    } cases[] = {
        {"a.tgz", 'z', nullptr},        {"a.tar.gz", 'z', nullptr},
        {"dir.d/a.taz", 'z', nullptr},  {"a.tbz", 'j', nullptr},
        {"a.tbz2", 'j', nullptr},       {"a.tar.bz2", 'j', nullptr},
        {"a.txz", 'J', nullptr},        {"a.tar.xz", 'J', nullptr},
        {"a.tlz", OPTION_LZMA, nullptr}, {"a.tar.lzma", OPTION_LZMA, nullptr},
        {"a.tar.Z", 'Z', nullptr},      {"a.taZ", 'Z', nullptr},
        {"a.tar.zst", OPTION_ZSTD, nullptr}, {"a.tzst", OPTION_ZSTD, nullptr},
        {"a.tar.lz4", OPTION_LZ4, nullptr},
        /* Not in the list: no compression. */
        {"a.tar", 0, nullptr},          {"a.gz", 0, nullptr},
        {"a.tar.z", 0, nullptr},        {"a.TGZ", 0, nullptr},
        {"a.tgz.tar", 0, nullptr},      {"a.tar.gz/", 0, nullptr},
        {"tgz", 0, nullptr},            {"", 0, nullptr},
    };
    // A suffix counts only at the very end and with its dot: "a.tgz.tar", "a.tar.gz/" and "tgz"
    // all give 0. EXPECT_STREQ accepts null pointers and treats two nulls as equal, so every row
    // here requires that unsupported is null.
    for (const auto &c : cases) {
        const suffix_compression got = compression_for_suffix(c.name);
        EXPECT_EQ(got.code, c.code) << c.name;
        EXPECT_STREQ(got.unsupported, c.unsupported) << c.name;
    }
}

} // namespace
