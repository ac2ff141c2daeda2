// The compression options of both programs: which writer each code
// selects, shown by the magic bytes that begin an archive written with it,
// and how messages name the options.
#include <gtest/gtest.h>

#include <string>

#include "compression.h"
#include "kofrel.h"

namespace {

/* An option code the programs use for --lzma, which has no letter. */
constexpr int lzma_code = 9;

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
    written out{kofe::set_write_compression(a, code, lzma_code), {}};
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
    };
    for (const auto &c : cases) {
        const written out = write_empty_archive(c.code);
        EXPECT_EQ(out.status, KOFREL_OK) << c.code;
        EXPECT_EQ(out.head.substr(0, c.head.size()), c.head) << c.code;
    }
}

TEST(WriteCompression, CodesWithoutAWriterAreFatal) {
    const int codes[] = {'Z', 'q', 'x', lzma_code + 1};
    for (const int code : codes)
        EXPECT_EQ(write_empty_archive(code).status, KOFREL_FATAL) << code;
}

TEST(CompressionOption, MessagesNameTheOptionAsGiven) {
    struct {
        int code;
        const char *text;
    } const cases[] = {{'z', "-z"}, {'j', "-j"}, {'y', "-y"}, {'J', "-J"},
                       {'Z', "-Z"}, {lzma_code, "--lzma"}};
    for (const auto &c : cases) {
        const kofe::compression_option *option =
            kofe::find_compression_option(c.code, lzma_code);
        ASSERT_NE(option, nullptr) << c.code;
        EXPECT_STREQ(option->text, c.text);
    }
    EXPECT_EQ(kofe::find_compression_option(0, lzma_code), nullptr);
    EXPECT_EQ(kofe::find_compression_option('q', lzma_code), nullptr);
}

} // namespace
