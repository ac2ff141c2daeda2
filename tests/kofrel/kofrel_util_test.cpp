// Version queries, the error record, dispatch and option-string scanning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kofrel_private.h"

namespace {

struct fake_handle : kofrel_handle {
    int headers_written = 0;
    fake_handle(const kofrel_handle_ops *ops) : kofrel_handle(KOFREL_WRITE_MAGIC, ops) {}
};

int refuse_header(kofrel_handle *h, kofrel_entry *) {
    ++static_cast<fake_handle *>(h)->headers_written;
    return KOFREL_FAILED;
}

const kofrel_handle_ops header_only_ops = {nullptr, nullptr, refuse_header, nullptr, nullptr,
                                           nullptr};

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

    kofrel_set_error(&h, ENOENT, nullptr);
    EXPECT_STREQ(kofrel_error_string(&h), "(Empty error message)");
    EXPECT_EQ(kofrel_errno(&h), ENOENT);

    kofrel_set_error(&h, EIO, "first %d", 1);
    kofrel_set_error(&h, EIO, "; second %s", "x");
    EXPECT_STREQ(kofrel_error_string(&h), "first 1; second x");

    kofrel_clear_error(&h);
    EXPECT_EQ(kofrel_errno(&h), EIO) << "clearing keeps the error number";
    kofrel_set_error(&h, KOFREL_ERRNO_MISC, "only %s", "this");
    EXPECT_STREQ(kofrel_error_string(&h), "only this");
}

TEST(ErrorRecord, OutsideTextIsNeverAFormat) {
    fake_handle h(&header_only_ops);
    kofrel_set_error(&h, EINVAL, "%s", "name with %s and %d inside");
    EXPECT_STREQ(kofrel_error_string(&h), "name with %s and %d inside");
}

TEST(ErrorRecord, CopyPassesTextAndClearsWhenSourceHasNone) {
    fake_handle inner(&header_only_ops), outer(&header_only_ops);
    kofrel_set_error(&inner, EACCES, "Can't create '%s'", "a/b");
    kofrel_copy_error(&outer, &inner);
    EXPECT_EQ(kofrel_errno(&outer), EACCES);
    EXPECT_STREQ(kofrel_error_string(&outer), "Can't create 'a/b'");

    fake_handle quiet(&header_only_ops);
    kofrel_copy_error(&outer, &quiet);
    EXPECT_EQ(kofrel_errno(&outer), 0);
    EXPECT_STREQ(kofrel_error_string(&outer), "(Empty error message)");
}

TEST(Dispatch, HeaderCountsEvenRefusedEntriesAndEmptySlotsAreRefused) {
    fake_handle h(&header_only_ops);
    EXPECT_EQ(kofrel_write_header(&h, nullptr), KOFREL_FAILED);
    EXPECT_EQ(kofrel_file_count(&h), 1);
    EXPECT_EQ(h.headers_written, 1);

    char byte = 0;
    EXPECT_EQ(kofrel_write_data_block(&h, &byte, 1, 0), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(&h), KOFREL_ERRNO_PROGRAMMER);
    EXPECT_EQ(kofrel_write_data(&h, &byte, 1), KOFREL_FATAL);
    EXPECT_EQ(kofrel_read_close(&h), KOFREL_FATAL);
    EXPECT_EQ(kofrel_write_close(nullptr), KOFREL_FATAL);
    EXPECT_EQ(kofrel_read_finish(nullptr), KOFREL_OK);
}

struct option_case {
    const char *text;
    int result;
    const char *key;   // checked when result > 0
    const char *value; // checked when result > 0
};

TEST(ParseOptions, GrammarTable) {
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
        const int r = __kofrel_parse_options(c.text, "iso9660", 64, key, 64, value);
        EXPECT_EQ(r, c.result) << "text: '" << c.text << "'";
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
    while ((r = __kofrel_parse_options(text, "iso9660", 64, key, 64, value)) > 0) {
        seen.push_back(std::string(key) + "=" + value);
        text += r;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "d=", "e=five"}));
}

TEST(ParseOptions, ValueLimit) {
    const std::string value63 = "v=" + std::string(63, 'x');
    const std::string value64 = "v=" + std::string(64, 'x');
    char key[64], value[64];
    EXPECT_EQ(__kofrel_parse_options(value63.c_str(), "m", 64, key, 64, value), 65);
    EXPECT_EQ(__kofrel_parse_options(value64.c_str(), "m", 64, key, 64, value), -1);
}

} // namespace

namespace {

TEST(FatalExitDeathTest, PrefixedMessageAndStatus) {
    EXPECT_EXIT(__kofrel_errx(1, "Out of memory"), ::testing::ExitedWithCode(1),
                "^Fatal Internal Error in kofrel: Out of memory\n$");
}

} // namespace
