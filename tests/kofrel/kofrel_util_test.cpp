// Version queries, the error record, dispatch, option-string scanning and
// copies inside the kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kofrel_private.h"

namespace {

// A handle that needs no archive behind it: it carries the write magic and whatever callback table
// the test passes in. The counter lets a test tell whether a dispatched call really reached
// refuse_header.
struct fake_handle : kofrel_handle {
    int headers_written = 0;
    fake_handle(const kofrel_handle_ops *ops) : kofrel_handle(KOFREL_WRITE_MAGIC, ops) {}
};

// The downcast is valid only because header_only_ops is installed on fake_handle objects and
// nothing else; keep it so when reusing this table.
int refuse_header(kofrel_handle *h, kofrel_entry *) {
    ++static_cast<fake_handle *>(h)->headers_written;
    return KOFREL_FAILED;
}

// The initialisers are positional, so a new slot in kofrel_handle_ops may shift the header
// callback. The null slots matter too: the dispatch test relies on them being refused.
const kofrel_handle_ops header_only_ops = {nullptr, nullptr, refuse_header, nullptr, nullptr,
                                           nullptr};

// The numeric form packs the version as major * 1000000 + minor * 1000 + revision: 2 * 1000000 + 8
// * 1000 + 4 = 2008004. The literals here have to change together when the version does.
TEST(Version, NumbersAndTexts) {
    EXPECT_EQ(kofrel_version_number(), 2008004);
    EXPECT_STREQ(kofrel_version_string(), "kofrel 2.8.4");
    EXPECT_EQ(kofrel_version_stamp(), 2008004);
    EXPECT_STREQ(kofrel_version(), "kofrel 2.8.4");
    EXPECT_EQ(kofrel_api_version(), 2);
    EXPECT_EQ(kofrel_api_feature(), 8);
}

TEST(ErrorRecord, EmptyMessageAndAccumulation) {
    fake_handle h(&header_only_ops);
    EXPECT_STREQ(kofrel_error_string(&h), "(Empty error message)");

    // A null format records the number without any text, so the placeholder is still what a reader
    // gets.
    kofrel_set_error(&h, ENOENT, nullptr);
    EXPECT_STREQ(kofrel_error_string(&h), "(Empty error message)");
    EXPECT_EQ(kofrel_errno(&h), ENOENT);

    kofrel_set_error(&h, EIO, "first %d", 1);
    kofrel_set_error(&h, EIO, "; second %s", "x");
    EXPECT_STREQ(kofrel_error_string(&h), "first 1; second x");

    // Without this call the next message would be joined to the text already held instead of
    // replacing it.
    kofrel_clear_error(&h);
    EXPECT_EQ(kofrel_errno(&h), EIO) << "clearing keeps the error number";
    kofrel_set_error(&h, KOFREL_ERRNO_MISC, "only %s", "this");
    EXPECT_STREQ(kofrel_error_string(&h), "only this");
}

/* Separate messages on one record are set off by ": "; text that brings
 * its own separator continues the message before it. */
TEST(ErrorRecord, MessagesAddedBeforeAClearAreJoined) {
    struct step {
        bool clear_first;
        const char *text; /* null: set without a message */
    };
    struct row {
        std::vector<step> steps;
        const char *expected;
    } rows[] = {
        {{{false, "Malformed GNU.sparse.map attribute"},
          {false, "Unrecognized GNU sparse file format"}},
         "Malformed GNU.sparse.map attribute: Unrecognized GNU sparse file format"},
        {{{false, "one"}, {false, "two"}, {false, "three"}}, "one: two: three"},
        {{{false, "lower case"}, {false, "lower case too"}}, "lower case: lower case too"},
        {{{false, "Outer"}, {false, ": inner"}}, "Outer: inner"},
        {{{false, "first"}, {false, ", second"}, {false, "; third"}}, "first, second; third"},
        {{{false, ""}, {false, "after an empty one"}}, "after an empty one"},
        {{{false, "before"}, {false, ""}}, "before"},
        {{{false, "old"}, {true, "new"}}, "new"},
        /* A record set without a message holds none to join. */
        {{{false, "stale"}, {false, nullptr}, {false, "fresh"}}, "fresh"},
    };
    // Each row gets a new handle, since text left by one row would be joined to the first message
    // of the next.
    for (const row &r : rows) {
        fake_handle h(&header_only_ops);
        for (const step &s : r.steps) {
            if (s.clear_first)
                kofrel_clear_error(&h);
            // The null case needs its own branch: a null format is what is being tested, and a
            // null argument for "%s" would be undefined.
            if (s.text == nullptr)
                kofrel_set_error(&h, EIO, nullptr);
            else
                kofrel_set_error(&h, EIO, "%s", s.text);
        }
        EXPECT_STREQ(kofrel_error_string(&h), r.expected);
    }
}

// NULs at the end of a field are dropped, while a NUL further in and other unprintable bytes
// become '?'. In " 12 3\0 \0" the last NUL goes, the inner one turns into '?', and the space after
// it stays.
TEST(ErrorRecord, FieldTextForMessages) {
    using namespace std::string_literals;
    // The bytes are a std::string built with the s suffix because a plain literal would be cut at
    // its first NUL.
    struct row {
        std::string bytes;
        const char *text;
    } rows[] = {
        {"9999999999\0\0"s, "9999999999"},
        {" 12 3\0 \0"s, " 12 3? "}, /* a NUL inside shows */
        {"0\x01\x7f\xff\n"s, "0????"},
        {std::string(40, '7'), "77777777777777777777777777777777"}, /* cut at 32 */
        {"\0\0\0"s, ""},
    };
    for (const row &r : rows)
        EXPECT_STREQ(kofrel_field_text(r.bytes).c_str(), r.text) << testing::PrintToString(r.bytes);
}

TEST(ErrorRecord, OutsideTextIsNeverAFormat) {
    fake_handle h(&header_only_ops);
    // The awkward name travels as an argument. If the record formatted its stored text a second
    // time, the "%s" and "%d" in it would read arguments that do not exist.
    kofrel_set_error(&h, EINVAL, "%s", "name with %s and %d inside");
    EXPECT_STREQ(kofrel_error_string(&h), "name with %s and %d inside");
}

TEST(ErrorRecord, CopyPassesTextAndClearsWhenSourceHasNone) {
    fake_handle inner(&header_only_ops), outer(&header_only_ops);
    kofrel_set_error(&inner, EACCES, "Can't create '%s'", "a/b");
    kofrel_copy_error(&outer, &inner);
    EXPECT_EQ(kofrel_errno(&outer), EACCES);
    EXPECT_STREQ(kofrel_error_string(&outer), "Can't create 'a/b'");

    // By now outer holds EACCES and a message, so copying from a handle with no error shows that
    // old contents are overwritten. Unlike kofrel_clear_error, this also resets the number to 0.
    fake_handle quiet(&header_only_ops);
    kofrel_copy_error(&outer, &quiet);
    EXPECT_EQ(kofrel_errno(&outer), 0);
    EXPECT_STREQ(kofrel_error_string(&outer), "(Empty error message)");
}

TEST(Dispatch, HeaderCountsEvenRefusedEntriesAndEmptySlotsAreRefused) {
    fake_handle h(&header_only_ops);
    // A null entry is fine here because refuse_header ignores its entry argument. The file count
    // goes up although the callback reports failure.
    EXPECT_EQ(kofrel_write_header(&h, nullptr), KOFREL_FAILED);
    EXPECT_EQ(kofrel_file_count(&h), 1);
    EXPECT_EQ(h.headers_written, 1);

    char byte = 0;
    EXPECT_EQ(kofrel_write_data_block(&h, &byte, 1, 0), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(&h), KOFREL_ERRNO_PROGRAMMER);
    EXPECT_EQ(kofrel_write_data(&h, &byte, 1), KOFREL_FATAL);
    EXPECT_EQ(kofrel_read_close(&h), KOFREL_FATAL);
    // The two calls treat null differently: closing a null handle is an error, finishing one
    // succeeds.
    EXPECT_EQ(kofrel_write_close(nullptr), KOFREL_FATAL);
    EXPECT_EQ(kofrel_read_finish(nullptr), KOFREL_OK);
}

// A positive result is the number of characters consumed, 0 means no item is left for this module,
// and -1 means the text is malformed.
struct option_case {
    const char *text;
    int result;
    const char *key;   // checked when result > 0
    const char *value; // checked when result > 0
};

// The count includes skipped items and the comma after the item. "iso9660:joliet=1, zip:x=2" gives
// 16 + 1 = 17, leaving the blank for the next call; "zip:x=2,joliet" gives 8 + 6 = 14. A bare key
// yields "1", a negated one an empty value, and items for other modules must still be well formed.
TEST(ParseOptions, GrammarTable) {
    // With 64-byte buffers, 63 characters plus the terminator just fit. Both strings must outlive
    // the table, which stores their c_str() pointers.
    const std::string long_key(63, 'k');
    const std::string too_long_key(64, 'k');
    const std::vector<option_case> cases = {
        {"joliet", 6, "joliet", "1"},
        {"!rockridge", 10, "rockridge", ""},
        {"iso9660:joliet=1, zip:x=2", 17, "joliet", "1"},
        {"zip:x=2,joliet", 14, "joliet", "1"},
        {"Joliet", -1, nullptr, nullptr},
        {"9660", -1, nullptr, nullptr},
        {"a=", -1, nullptr, nullptr},
        {"a:b:c", -1, nullptr, nullptr},
        {"", 0, nullptr, nullptr},
        {"key=a b", 7, "key", "ab"},
        {"zip:x=2", 0, nullptr, nullptr},
        {"zip:Bad,joliet", -1, nullptr, nullptr},
        {",a", -1, nullptr, nullptr},
        {"a!b", -1, nullptr, nullptr},
        {"!a=1", -1, nullptr, nullptr},
        {"!zip:a", -1, nullptr, nullptr},
        {"a=1,", 4, "a", "1"},
        {"a_b", -1, nullptr, nullptr},
        {long_key.c_str(), 63, long_key.c_str(), "1"},
        {too_long_key.c_str(), -1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char key[64] = "unset", value[64] = "unset";
        const int r = kofrel::parse_options(c.text, "iso9660", 64, key, 64, value);
        EXPECT_EQ(r, c.result) << "text: '" << c.text << "'";
        // When the result has the wrong sign the check above has already reported it, and
        // comparing the buffers would only add noise.
        if (r > 0 && c.result > 0) {
            EXPECT_STREQ(key, c.key) << c.text;
            EXPECT_STREQ(value, c.value) << c.text;
        }
    }
}

TEST(ParseOptions, CallerLoopSeesItsOwnItemsInOrder) {
    const char *text = "a,b=2,zip:c=3,!d, iso9660:e=five";
    std::vector<std::string> seen;
    char key[64], value[64];
    int r;
    // The return value is the step to the next item, so the text is parsed in place. The third
    // call steps over "zip:c=3," and returns the item "d" with an empty value.
    while ((r = kofrel::parse_options(text, "iso9660", 64, key, 64, value)) > 0) {
        seen.push_back(std::string(key) + "=" + value);
        text += r;
    }
    // The loop also stops on -1, so this separates reaching the end from a syntax error.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "d=", "e=five"}));
}

// The accepted result, 65, is 2 characters for "v=" plus 63 for the value. One more character
// would leave no room for the terminator in 64 bytes.
TEST(ParseOptions, ValueLimit) {
    const std::string value63 = "v=" + std::string(63, 'x');
    const std::string value64 = "v=" + std::string(64, 'x');
    char key[64], value[64];
    EXPECT_EQ(kofrel::parse_options(value63.c_str(), "m", 64, key, 64, value), 65);
    EXPECT_EQ(kofrel::parse_options(value64.c_str(), "m", 64, key, 64, value), -1);
}

// An unnamed file under the temporary directory, open for reading and
// writing; `flags` are added when it is opened again by its name.
int scratch_file(int flags = 0) {
    std::string name = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + std::string("/kcopyXXXXXX");
    // mkstemp writes the chosen name over the X's, so the string must be modifiable and is used
    // afterwards for reopening and unlinking.
    const int fd = mkstemp(name.data());
    if (fd < 0 || flags == 0) {
        unlink(name.c_str());
        return fd;
    }
    // Reopening must come before the unlink, while the name still exists. The file itself then
    // lives until the returned descriptor is closed.
    const int again = open(name.c_str(), O_RDWR | flags);
    close(fd);
    unlink(name.c_str());
    return again;
}

std::string file_bytes(int fd) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    // pread leaves the descriptor's position alone, so calling this does not disturb position
    // checks.
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

TEST(KernelCopy, EveryAlignmentAndTheSourceEnd) {
    std::string source(3 * 1024 * 1024 + 777, '\0');
    // Varied bytes make a copy taken from the wrong offset fail the comparison, which a constant
    // fill would not.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>((i * 2654435761u) >> 13);
    const int in = scratch_file();
    ASSERT_GE(in, 0);
    ASSERT_EQ(write(in, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    const int64_t size = static_cast<int64_t>(source.size());
    // An out_offset of -1 selects the output's own position. The copied column falls below length
    // when the source runs out: from size - 1000, a request for 1 MiB yields 1000.
    struct Case {
        int64_t in_offset, out_offset, length, copied;
    } cases[] = {
        {3, 512, 2 << 20, 2 << 20},           // offsets apart within a page: through a pipe
        {4096 + 5, 5, (1 << 20) + 3, (1 << 20) + 3}, // the same place in a page
        {0, 0, size, size},                   // the whole file
        {size - 1000, 512, 1 << 20, 1000},    // the source ends first
        {7, -1, 1 << 20, 1 << 20},            // at the output's own position
        {size, 0, 100, 0},                    // nothing left to copy
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_offset) + " -> " + std::to_string(c.out_offset));
        const int out = scratch_file();
        ASSERT_GE(out, 0);
        constexpr int64_t before = 100; // where the output's own position stands
        // Starting at 100 rather than 0 keeps the output's own position distinct from the explicit
        // offsets in the table.
        ASSERT_EQ(write(out, std::string(before, 'x').data(), before), before);
        // The non-zero start proves that the call itself stores 0 on success.
        int error = -1;
        EXPECT_EQ(kofrel::kernel_copy(in, c.in_offset, out, c.out_offset, c.length, &error),
                  c.copied);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(lseek(out, 0, SEEK_CUR), c.out_offset >= 0 ? before : before + c.copied);
        const int64_t at = c.out_offset >= 0 ? c.out_offset : before;
        const std::string got = file_bytes(out);
        // The maximum covers the last row: nothing is copied at offset 0, so the file keeps its
        // 100 bytes. In the first row it is 512 + 2097152 = 2097664, with a gap between 100 and
        // 512.
        ASSERT_EQ(static_cast<int64_t>(got.size()), std::max(before, at + c.copied));
        EXPECT_TRUE(got.compare(static_cast<size_t>(at), static_cast<size_t>(c.copied), source,
                                static_cast<size_t>(c.in_offset),
                                static_cast<size_t>(c.copied)) == 0);
        EXPECT_EQ(lseek(in, 0, SEEK_CUR), size); // the source's own position is untouched
        close(out);
    }
    close(in);
}

TEST(KernelCopy, OutputsItCannotTakeCopyNothing) {
    const int in = scratch_file();
    ASSERT_GE(in, 0);
    const std::string data(1 << 20, 'd');
    ASSERT_EQ(write(in, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int appending = scratch_file(O_APPEND);
    ASSERT_GE(appending, 0);
    for (int out : {appending, fds[1]}) {
        // One offset lies on a page boundary and the other does not, so both kinds of alignment
        // are tried on each output.
        for (int64_t in_offset : {0, 3}) {
            int error = 0;
            EXPECT_EQ(kofrel::kernel_copy(in, in_offset, out, -1, 4096, &error), 0);
            // Returning 0 alone would look like the end of the source; the error code is what
            // tells the caller that this output cannot be used.
            EXPECT_TRUE(kofrel::kernel_copy_unsupported(error)) << error;
        }
    }
    EXPECT_EQ(lseek(appending, 0, SEEK_END), 0);
    close(appending);
    // The read end stays open until the copies are done, because writing to a pipe without a
    // reader would raise SIGPIPE.
    close(fds[0]);
    close(fds[1]);
    close(in);
}

} // namespace

namespace {

TEST(FatalExitDeathTest, PrefixedMessageAndStatus) {
    // The statement runs in a child process, since it ends the program. The pattern is matched
    // against standard error, and the anchors rule out extra text around the message.
    EXPECT_EXIT(kofrel::fatal_exit(1, "Out of memory"), ::testing::ExitedWithCode(1),
                "^Fatal Internal Error in kofrel: Out of memory\n$");
}

} // namespace
