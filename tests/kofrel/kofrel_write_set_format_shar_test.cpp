// The shar writers: the script text for each kind of entry, the quoting of
// names into single shell words that no command takes for an option, the
// directories made once, the sed and uuencode data forms and their splits
// across data calls, the dump variant's owners, modes and flags (owners
// first, no chmod through links), refusals, and the script's unpadded end.
//
// The scripts are only read here; running them with real shells is the
// interoperability test's part.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_read_private.h" /* kofrel_entry_ptr */
#include "kofrel_write_compression_test_util.h"

namespace {

using namespace std::string_literals;

// Kept apart from the entries' text because body() checks for it and removes it from the front of
// a script.
constexpr std::string_view preamble = "#!/bin/sh\n# This is a shell archive\n";

using write_test::error_of;
using write_test::sink_write;
using write_test::write_handle;
using sink = write_test::memory_sink;

/* An entry to write, with its data in the pieces of separate data calls;
 * set by name: entry("l").mode(0120777).symlink("f"). */
struct item {
    std::string path;
    mode_t mode_ = 0100644;
    std::vector<std::string> pieces_;
    // Null means that script() leaves the field unset. Only the pointers are stored, so they must
    // point to text that outlives the item, as string literals do.
    const char *symlink_ = nullptr, *hardlink_ = nullptr;
    const char *uname_ = nullptr, *gname_ = nullptr, *fflags_ = nullptr;
    unsigned rdevmajor_ = 0, rdevminor_ = 0;

    // The comma operator stores the value and then yields *this, so calls can be chained. On a
    // temporary the result is a reference to it, which must be copied within the same expression,
    // as the item lists in the tests do.
    item &mode(mode_t v) { return mode_ = v, *this; }
    item &data(std::vector<std::string> v) { return pieces_ = std::move(v), *this; }
    item &symlink(const char *v) { return symlink_ = v, *this; }
    item &hardlink(const char *v) { return hardlink_ = v, *this; }
    item &uname(const char *v) { return uname_ = v, *this; }
    item &gname(const char *v) { return gname_ = v, *this; }
    item &fflags(const char *v) { return fflags_ = v, *this; }
    item &rdev(unsigned major, unsigned minor) {
        return rdevmajor_ = major, rdevminor_ = minor, *this;
    }
};

item entry(std::string path) {
    item it;
    it.path = std::move(path);
    return it;
}

item file(std::string path, std::vector<std::string> pieces = {}) {
    return entry(std::move(path)).data(std::move(pieces));
}

/* The script for `items`; the header statuses go to `statuses`. */
std::string script(bool dump, const std::vector<item> &items,
                   std::vector<int> *statuses = nullptr, std::string *last_error = nullptr) {
    sink out;
    write_handle h(kofrel_write_new());
    EXPECT_EQ(dump ? kofrel_write_set_format_shar_dump(h.get())
                   : kofrel_write_set_format_shar(h.get()),
              KOFREL_OK);
    EXPECT_EQ(kofrel_write_open(h.get(), &out, nullptr, sink_write, nullptr), KOFREL_OK);
    for (const item &it : items) {
        kofrel_entry_ptr e(kofrel_entry_new());
        kofrel_entry_copy_pathname(e.get(), it.path.c_str());
        kofrel_entry_set_mode(e.get(), it.mode_);
        // The size is the sum of all pieces and has to be known now, since the header is written
        // before any data.
        int64_t size = 0;
        for (const std::string &p : it.pieces_)
            size += static_cast<int64_t>(p.size());
        kofrel_entry_set_size(e.get(), size);
        if (it.symlink_)
            kofrel_entry_copy_symlink(e.get(), it.symlink_);
        if (it.hardlink_)
            kofrel_entry_copy_hardlink(e.get(), it.hardlink_);
        if (it.uname_)
            kofrel_entry_copy_uname(e.get(), it.uname_);
        if (it.gname_)
            kofrel_entry_copy_gname(e.get(), it.gname_);
        if (it.fflags_)
            kofrel_entry_copy_fflags_text(e.get(), it.fflags_);
        kofrel_entry_set_rdevmajor(e.get(), it.rdevmajor_);
        kofrel_entry_set_rdevminor(e.get(), it.rdevminor_);
        const int r = kofrel_write_header(h.get(), e.get());
        // A refused entry does not end the loop, so one script can show what comes before and
        // after a refusal.
        if (statuses != nullptr)
            statuses->push_back(r);
        // Each later refusal overwrites the text, so the caller sees the message of the last one.
        if (last_error != nullptr && r != KOFREL_OK)
            *last_error = error_of(h.get());
        // One data call for each piece; this is where a test's choice of split reaches the writer.
        // Every call has to accept its whole piece.
        for (const std::string &p : it.pieces_)
            EXPECT_EQ(kofrel_write_data(h.get(), p.data(), p.size()),
                      static_cast<ssize_t>(p.size()));
    }
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    return out.bytes;
}

/* The script's body: without the preamble and the final "exit". */
std::string body(const std::string &s) {
    EXPECT_TRUE(s.starts_with(preamble)) << s;
    EXPECT_TRUE(s.ends_with("exit\n")) << s;
    // The checks above do not stop the test, so a script too short to cut is returned as it is
    // instead of letting the subtraction wrap. 5 is the length of "exit\n".
    if (s.size() < preamble.size() + 5)
        return s;
    return s.substr(preamble.size(), s.size() - preamble.size() - 5);
}

TEST(SharWrite, PlainFileInADirectory) {
    // Each data line gets an X that sed removes again, so a line reading SHAR_END in the file
    // cannot end the here-document early. The quotes around the marker keep the shell from
    // expanding anything in the data.
    EXPECT_EQ(script(false, {file("dir/a.txt", {"one\ntwo\n"})}),
              "#!/bin/sh\n"
              "# This is a shell archive\n"
              "echo x dir/a.txt\n"
              "mkdir -p dir > /dev/null 2>&1\n"
              "rm -f dir/a.txt\n"
              "sed 's/^X//' > dir/a.txt << 'SHAR_END'\n"
              "Xone\n"
              "Xtwo\n"
              "SHAR_END\n"
              "exit\n");
}

TEST(SharWrite, AnArchiveWithoutEntriesIsEmpty) {
    // Preamble and "exit" thus depend on a first entry having been written, not on the open or
    // close call.
    EXPECT_EQ(script(false, {}), "");
    EXPECT_EQ(script(true, {}), "");
}

/* However the data is split into calls, the text is that of one call. */
TEST(SharWrite, SedDataIsTheSameForEverySplit) {
    const std::string one_call = body(script(false, {file("f", {"a\nb\n\nc"})}));
    EXPECT_NE(one_call.find("Xa\nXb\nX\nXc\nSHAR_END\n"), std::string::npos) << one_call;
    // The cuts fall after a newline, before one and between two, and one piece is empty. The X
    // belongs to the start of a line and not to the start of a call, so none of these may add or
    // lose one.
    const std::vector<std::vector<std::string>> splits = {
        {"a\n", "b\n\nc"}, {"a", "\nb\n", "\n", "c"}, {"a\nb\n\n", "c"}, {"a\nb\n\nc", ""}};
    for (const auto &pieces : splits) {
        SCOPED_TRACE(pieces.size());
        EXPECT_EQ(body(script(false, {file("f", pieces)})), one_call);
    }
    /* A last line without its newline gets one; with it, none more. */
    EXPECT_NE(body(script(false, {file("f", {"x\n"})})).find("Xx\nSHAR_END\n"), std::string::npos);
}

TEST(SharWrite, ParentDirectoriesAreMadeOnce) {
    struct row {
        std::vector<std::string> paths;
        std::vector<std::string> made;
    } rows[] = {
        {{"dir/sub/f1", "dir/f2"}, {"dir/sub"}},
        {{"ab/c/f1", "a/f2"}, {"ab/c", "a"}},
        {{"./f", "top", "x/y", "x/z"}, {"x"}},
    };
    for (const row &r : rows) {
        std::vector<item> items;
        for (const std::string &p : r.paths)
            items.push_back(file(p, {"data\n"}));
        const std::string text = body(script(false, items));
        std::vector<std::string> made;
        for (size_t at = 0; (at = text.find("mkdir -p ", at)) != std::string::npos;) {
            const size_t end = text.find(" > /dev/null 2>&1\n", at);
            // 9 is the length of "mkdir -p ", so the cut leaves just the directory's name.
            made.push_back(text.substr(at + 9, end - at - 9));
            at = end;
        }
        EXPECT_EQ(made, r.made) << text;
    }
}

/* Each name is one shell word, with nothing the shell expands and nothing
 * a command takes for an option. */
TEST(SharWrite, NamesAreQuotedIntoOneWord) {
    // A backslash before a newline would make the shell drop both, so a newline goes between
    // double quotes instead. A leading "-" gets "./" in front, which names the same file but
    // cannot be read as an option; a "-" further in stays as it is.
    struct row {
        std::string path;
        std::string word;
    } rows[] = {
        {"with space", "with\\ space"},
        {"it's", "it\\'s"},
        {"say \"hi\"", "say\\ \\\"hi\\\""},
        {"new\nline", "new\"\n\"line"},
        {"$HOME", "\\$HOME"},
        {"`id`", "\\`id\\`"},
        {"*?[a]{b}", "\\*\\?\\[a\\]\\{b\\}"},
        {"a;b&c|d<e>f(g)", "a\\;b\\&c\\|d\\<e\\>f\\(g\\)"},
        {"~!#^\\\t", "\\~\\!\\#\\^\\\\\\\t"},
        {"-rf", "./-rf"},
        {"-x/y", "./-x/y"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a-b", "a-b"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        const std::string text = body(script(false, {file(r.path, {"d\n"})}));
        // The word is checked in two places, as an argument of echo and as the target of a
        // redirection.
        EXPECT_TRUE(text.starts_with("echo x " + r.word + "\n")) << text;
        EXPECT_NE(text.find("sed 's/^X//' > " + r.word + " << 'SHAR_END'\n"), std::string::npos)
            << text;
    }
    /* The dump variant's begin line holds the name as text on one line. */
    const std::string dump = body(script(true, {file("a b\nc", {"d"})}));
    // In the begin line the newline becomes a backslash and an "n", because a real line break
    // there would put the rest of the name among the encoded data.
    EXPECT_NE(dump.find("begin 644 a\\ b\\nc\n"), std::string::npos) << dump;
}

TEST(SharWrite, EachKindOfEntry) {
    // A symbolic link's target is stored text that must not change, so "--" protects one starting
    // with "-", while a hard link's target is a path and can take "./". For an empty file, a
    // symbolic link in its place is removed first, since the redirection would otherwise write
    // through it; an existing file is left alone.
    struct row {
        const char *what;
        item entry;
        std::string text; /* after the echo line */
    } rows[] = {
        {"symbolic link", entry("l").mode(0120777).symlink("target dir/f"),
         "rm -f l\nln -fs target\\ dir/f l\n"},
        {"link whose text starts with -", entry("l").mode(0120777).symlink("-x"),
         "rm -f l\nln -fs -- -x l\n"},
        {"hard link", entry("h").hardlink("-f"), "rm -f h\nln -f ./-f h\n"},
        {"empty file", entry("e"), "test -h e && rm -f e; test -e e || :> e\n"},
        {"directory", entry("d/").mode(040755), "mkdir -p d/ > /dev/null 2>&1\n"},
        {"fifo", entry("p").mode(010644), "rm -f p\nmkfifo p\n"},
        {"character device", entry("c").mode(020600).rdev(4, 64),
         "rm -f c\nmknod c c 4 64\n"},
        {"block device", entry("b").mode(060600).rdev(8, 1),
         "rm -f b\nmknod b b 8 1\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string text = body(script(false, {r.entry}));
        const size_t echo_end = text.find('\n') + 1;
        EXPECT_EQ(text.substr(echo_end), r.text);
        // None of these entries has data, so no here-document may be opened.
        EXPECT_EQ(text.find("SHAR_END"), std::string::npos);
    }
}

TEST(SharWrite, RefusalsAndTheCurrentDirectory) {
    std::vector<int> statuses;
    std::string error;
    const std::string text = body(script(
        true, {file("f", {"x\n"}), entry("s").mode(0140755),
               entry(".").mode(040755), entry("./").mode(040755)},
        &statuses, &error));
    // The socket is refused, but "." and "./" succeed while adding no lines of their own.
    EXPECT_EQ(statuses, (std::vector<int>{KOFREL_OK, KOFREL_FAILED, KOFREL_OK, KOFREL_OK}));
    EXPECT_EQ(error, "shar format cannot archive this");
    /* Nothing for the socket or "." follows the file's own lines. */
    EXPECT_TRUE(text.ends_with("SHAR_END\nchmod 644 f\n")) << text;
    EXPECT_EQ(text.find("x s\n"), std::string::npos);
}

TEST(SharWrite, UuencodedLinesAndTheirSplits) {
    const std::string four = body(script(true, {file("f", {"abcd"})}));
    EXPECT_NE(four.find("uudecode -o /dev/stdout > f << 'SHAR_END'\n"
                        "begin 644 f\n"
                        "$86)C9```\n"
                        "`\nend\nSHAR_END\n"),
              std::string::npos)
        << four;

    std::string bytes45;
    for (int i = 0; i < 45; ++i)
        bytes45 += static_cast<char>(i * 7);
    const std::string whole = body(script(true, {file("f", {bytes45})}));
    // 40 is not a multiple of 3, so the first call ends with one byte of an unfinished group,
    // which has to be joined with the bytes of the second call.
    const std::string split = body(script(true, {file("f", {bytes45.substr(0, 40),
                                                             bytes45.substr(40)})}));
    EXPECT_EQ(split, whole);
    const size_t begin = whole.find("begin 644 f\n") + 12;
    const std::string lines = whole.substr(begin, whole.find("`\nend\n") - begin);
    // 45 bytes are 15 groups of 3 and give 60 characters; the count in front is 32 + 45 = 77, the
    // letter M.
    EXPECT_EQ(lines.size(), 62u) << lines; /* one full line: M, 60 characters, newline */
    EXPECT_EQ(lines[0], 'M');
    /* Many calls of a few bytes give the same lines as one. */
    std::vector<std::string> small_pieces;
    // 67 pieces of 3 bytes make 201 bytes: four full lines of 45 and a last one of 21.
    for (size_t i = 0; i < 200; i += 3)
        small_pieces.push_back(std::string(3, static_cast<char>(i)));
    std::string joined;
    for (const std::string &p : small_pieces)
        joined += p;
    EXPECT_EQ(body(script(true, {file("f", small_pieces)})),
              body(script(true, {file("f", {joined})})));
}

TEST(SharWrite, DumpSetsOwnersBeforeModesAndNoModeOnLinks) {
    const std::string text = body(script(
        true, {file("f", {"x"}).mode(0104755).uname("u").gname("g").fflags("nodump"),
               entry("l").mode(0120777).symlink("f").uname("u"),
               entry("d").mode(040700).gname("-g")}));
    // Changing the owner can clear the setuid bit, so 4755 would be lost if chmod ran first.
    EXPECT_NE(text.find("SHAR_END\nchown -h u:g f\nchmod 4755 f\nchflags nodump f\n"),
              std::string::npos)
        << text;
    // chown -h changes the link itself. There is no chmod for it, because that would follow the
    // link and change f.
    EXPECT_NE(text.find("ln -fs f l\nchown -h u l\necho x d\n"), std::string::npos) << text;
    // With no user name the argument starts with the colon, so the group "-g" needs no protection
    // from being read as an option.
    EXPECT_TRUE(text.ends_with("chown -h :-g d\nchmod 700 d\n")) << text;
}

/* A directory made read-only before its files came would refuse them. */
TEST(SharWrite, DumpSetsDirectoryModesLastDeepestFirst) {
    // The file gets its mode right after its data, while the directories wait until all entries
    // are written. The child top/sub then comes before its parent top.
    const std::string text = body(script(
        true, {entry("top").mode(040555), entry("top/sub").mode(040500),
               file("top/sub/f", {"x"}).mode(0100444), entry("other").mode(040700)}));
    EXPECT_NE(text.find("SHAR_END\nchmod 444 top/sub/f\necho x other\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("mkdir -p other > /dev/null 2>&1\n"
                               "chmod 700 other\nchmod 500 top/sub\nchmod 555 top\n"))
        << text;
}

/* The last block ends where the script does, however the handle blocks. */
TEST(SharWrite, TheScriptIsNotPadded) {
    sink out;
    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_set_format_by_name(h.get(), "shardump"), KOFREL_OK);
    EXPECT_EQ(kofrel_format(h.get()), KOFREL_FORMAT_SHAR_DUMP);
    EXPECT_STREQ(kofrel_format_name(h.get()), "shar dump");
    // Both settings are made after the format is chosen, so the unpadded end has to hold against
    // explicit values and not just against defaults.
    ASSERT_EQ(kofrel_write_set_bytes_per_block(h.get(), 10240), KOFREL_OK);
    ASSERT_EQ(kofrel_write_set_bytes_in_last_block(h.get(), 0), KOFREL_OK);
    ASSERT_EQ(kofrel_write_open(h.get(), &out, nullptr, sink_write, nullptr), KOFREL_OK);
    kofrel_entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), "f");
    kofrel_entry_set_mode(e.get(), 0100644);
    ASSERT_EQ(kofrel_write_header(h.get(), e.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    EXPECT_TRUE(out.bytes.ends_with("chmod 644 f\nexit\n"));
    // Padding to a full block would give at least 10240 bytes, so this limit catches it without
    // fixing the exact length of the script.
    EXPECT_LT(out.bytes.size(), 200u);
}

} // namespace
