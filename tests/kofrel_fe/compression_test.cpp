// The compression options of both programs: which writer each code
// selects, shown by the magic bytes that begin an archive written with it,
// and how messages name the options.
#include <gtest/gtest.h>

#include <string>

#include "compression.h"
#include "kofrel.h"

namespace {

/* Option codes a program might use for the options without a letter. */
constexpr int lzma_code = 9, zstd_code = 10, lz4_code = 11;
constexpr kofe::long_option_codes long_codes{lzma_code, zstd_code, lz4_code};

extern "C" ssize_t append_output(kofrel_handle *, void *client_data, const void *buffer,
                                 size_t length) {
    static_cast<std::string *>(client_data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

/* The status of selecting the code, and the start of an empty ustar
 * archive written with what it selected. */
struct written {
    int status;
    std::string head;
};

written write_empty_archive(int code) {
    kofrel_handle *a = kofrel_write_new();
    written out{kofe::set_write_compression(a, code, long_codes), {}};
    std::string bytes;
    if (out.status == KOFREL_OK) {
        kofrel_write_set_format_ustar(a);
        kofrel_write_open(a, &bytes, nullptr, append_output, nullptr);
        kofrel_write_close(a);
    }
    kofrel_write_finish(a);
    out.head = bytes.substr(0, 4);
    return out;
}

TEST(WriteCompression, EachCodeSelectsItsWriter) {
    struct {
        int code;
        std::string head;
    } const cases[] = {
        {'z', "\x1f\x8b\x08"}, {'j', "BZh"}, {'y', "BZh"}, {'J', "\xfd" "7zX"},
        {lzma_code, std::string("\x5d\x00\x00", 3)}, {0, std::string(4, '\0')},
        {zstd_code, "\x28\xb5\x2f\xfd"}, {lz4_code, "\x04\x22\x4d\x18"},
    };
    for (const auto &c : cases) {
        const written out = write_empty_archive(c.code);
        EXPECT_EQ(out.status, KOFREL_OK) << c.code;
        EXPECT_EQ(out.head.substr(0, c.head.size()), c.head) << c.code;
    }
}

TEST(WriteCompression, CodesWithoutAWriterAreFatal) {
    const int codes[] = {'q', 'x', lz4_code + 1};
    for (const int code : codes)
        EXPECT_EQ(write_empty_archive(code).status, KOFREL_FATAL) << code;
}

TEST(CompressionOption, MessagesNameTheOptionAsGiven) {
    struct {
        int code;
        const char *text;
    } const cases[] = {{'z', "-z"}, {'j', "-j"}, {'y', "-y"}, {'J', "-J"},
                       {'Z', "-Z"}, {lzma_code, "--lzma"}, {zstd_code, "--zstd"},
                       {lz4_code, "--lz4"}};
    for (const auto &c : cases) {
        const kofe::compression_option *option =
            kofe::find_compression_option(c.code, long_codes);
        ASSERT_NE(option, nullptr) << c.code;
        EXPECT_STREQ(option->text, c.text);
    }
    EXPECT_EQ(kofe::find_compression_option(0, long_codes), nullptr);
    EXPECT_EQ(kofe::find_compression_option('q', long_codes), nullptr);
}

} // namespace
