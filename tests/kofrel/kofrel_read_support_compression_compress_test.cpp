// The compress (.Z) read filter: what ncompress writes with every code
// width it offers decodes byte for byte, whatever the client's block size,
// clear codes included; hand-made streams show the header checks and the
// codes no encoder writes, which fail without reading outside the tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kofrel_lzw_test_util.h"
#include "kofrel_read_compression_test_util.h"

namespace {

using namespace read_test;
using lzw_test::CLEAR;
using lzw_test::pack;

decoded decode_z(const std::string &input, size_t block_size = 4096) {
    return decode(input, block_size, kofrel_read_support_compression_compress);
}

std::string noise(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Text that fills the dictionary, then noise that makes the ratio drop
// (ncompress then clears the dictionary), then text again.
const std::string &clearing_input() {
    static const std::string data =
        sample_data(400000, 3) + noise(150000, 4) + sample_data(100000, 5);
    return data;
}

TEST(CompressRead, DecodesNcompressAtEveryWidth) {
    const struct {
        const char *what;
        const std::string &input;
    } inputs[] = {{"text", sample()}, {"clearing", clearing_input()}};
    const std::string empty, zeros(100000, '\0');
    // ncompress cannot read back what it writes with -b 9 (nor gzip): the
    // widths that give a stream to compare with are 10 to 16.
    for (int bits = 10; bits <= 16; ++bits) {
        for (const auto &in : inputs) {
            const std::string z =
                run_tool("compress -f -b " + std::to_string(bits) + " -c", in.input);
            for (size_t block : {size_t{1}, size_t{7}, size_t{65536}}) {
                SCOPED_TRACE(std::string(in.what) + " -b " + std::to_string(bits) + " / " +
                             std::to_string(block));
                if (block == 1 && bits != 16 && bits != 10)
                    continue; // one-byte reads take long; the extremes suffice
                const decoded d = decode_z(z, block);
                ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
                EXPECT_EQ(d.last_avail, 0) << d.error;
                EXPECT_TRUE(d.output == in.input) << d.output.size() << " bytes";
                EXPECT_EQ(d.compression, "compress (.Z)");
                EXPECT_GE(d.first_block, 65536u); // a full block per read at least
            }
        }
    }
    // The narrower the codes, the sooner the dictionary fills: clears come
    // at every width in the clearing input.
    EXPECT_GT(lzw_test::scan(run_tool("compress -f -b 10 -c", clearing_input())).clears, 1);
    EXPECT_GT(lzw_test::scan(run_tool("compress -f -b 16 -c", clearing_input())).clears, 0);
    for (const std::string *in : {&empty, &zeros}) {
        const decoded d = decode_z(run_tool("compress -f -c", *in));
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_TRUE(d.output == *in);
    }
}

TEST(CompressRead, NcompressCannotReadItsOwnNineBitCodes) {
    // Why the test above starts at 10: should this change, 9 belongs there.
    const std::string z = run_tool("compress -f -b 9 -c", sample());
    EXPECT_NE(run_tool("compress -dc 2>/dev/null; echo $?", z), "0\n");
}

TEST(CompressBid, TwoMagicBytes) {
    const struct {
        std::string input;
        int bid;
    } cases[] = {
        {"\x1f\x9d\x90", 16}, {"\x1f\x9d", 16}, {"\x1f", 0}, {"\x1f\x8b\x08", 0}, {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(bid_of(c.input, kofrel_read_support_compression_compress).bid, c.bid);
    }
}

// Streams written code by code: each row gives what comes out before the
// end or the failure, and the failure's message (empty: a clean end).
TEST(CompressRead, HandMadeStreams) {
    const std::string header_only("\x1f\x9d\x90", 3);
    std::vector<unsigned> growing = {'a'}; // each code names the entry being defined
    std::string as = "a";
    for (unsigned code = 257; code < 257 + 600; ++code) {
        growing.push_back(code);
        as += std::string(code - 255, 'a');
    }
    const struct {
        const char *what;
        std::string stream;
        std::string output;
        const char *error;
    } cases[] = {
        {"header only", header_only, "", ""},
        {"one byte", pack({'x'}), "x", ""},
        {"a string and its own entry", pack({'a', 'b', 257, 259}), "ab" "ab" "aba", ""},
        {"entries across widths", pack(growing), as, ""},
        {"clear codes, repeated and at the start",
         pack({CLEAR, CLEAR, 'a', 'b', 257, CLEAR, CLEAR, 'c', 'd', 257}), "ab" "ab" "cd" "cd", ""},
        {"a code beyond the next free one", pack({'a', 'b', 259}), "ab",
         "Invalid compressed data"},
        {"first code refers to nothing", pack({257}), "", "Invalid compressed data"},
        {"first code after a clear refers to nothing", pack({'a', 'b', CLEAR, 257}), "ab",
         "Invalid compressed data"},
        {"without block mode 256 is the first entry", pack({256}, 16, 0x10), "",
         "Invalid compressed data"},
        {"a code cut short ends the data", pack({'a', 'b', 'c'}).substr(0, 6), "ab", ""},
    };
    for (const auto &c : cases) {
        for (size_t block : {size_t{1}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.what) + " / " + std::to_string(block));
            const decoded d = decode_z(c.stream, block);
            EXPECT_TRUE(d.output == c.output) << d.output.size() << " bytes";
            EXPECT_EQ(d.error, c.error[0] != '\0' ? c.error : "(Empty error message)");
            EXPECT_EQ(failed(d), c.error[0] != '\0');
        }
    }
}

TEST(CompressRead, HeaderWidthOutsideNineToSixteenIsDamage) {
    for (int flags : {0x80, 0x88, 0x91, 0x9F, 0x08, 0x11}) {
        SCOPED_TRACE(flags);
        const std::string stream = pack({'a', 'b'}, 16, flags);
        const decoded d = decode_z(stream);
        EXPECT_EQ(d.open_status, KOFREL_FATAL);
        EXPECT_EQ(d.error, "Damaged compress (.Z) header: code width " +
                               std::to_string(flags & 0x1F) + " is not between 9 and 16");
    }
    const decoded nine = decode_z(pack({'a', 'b', 257}, 9));
    EXPECT_EQ(nine.last_avail, 0) << nine.error;
    EXPECT_EQ(nine.output, "abab");
}

// A dictionary limited to 13 bits fills and stays full: the width stays
// 13, its last code is valid, and strings longer than the rest of an
// output block carry over into the next.  Each code names the entry being
// defined, so each string is the longest the dictionary can hold so far.
TEST(CompressRead, FullDictionaryAtTheWidthLimit) {
    constexpr unsigned last = (1u << 13) - 1;
    std::vector<unsigned> codes = {'a'};
    size_t expected = 1;
    for (unsigned code = 257; code <= last; ++code) {
        codes.push_back(code);
        expected += code - 255;
    }
    for (int i = 0; i < 20; ++i) {
        codes.push_back(last); // the longest string, 7936 bytes
        expected += last - 255;
    }
    codes.push_back('b');
    const std::string stream = pack(codes, 13);
    for (size_t block : {size_t{3}, size_t{65536}}) {
        const decoded d = decode_z(stream, block);
        EXPECT_EQ(d.last_avail, 0) << d.error;
        ASSERT_EQ(d.output.size(), expected + 1);
        EXPECT_EQ(d.output.find_first_not_of('a'), expected);
    }
}

TEST(CompressRead, TruncatedHeaderAndDamageInsideNcompressOutput) {
    const decoded cut = decode_z(std::string("\x1f\x9d", 2));
    EXPECT_EQ(cut.open_status, KOFREL_FATAL);
    EXPECT_EQ(cut.error, "Truncated compress (.Z) header");
    // Flipped bits turn some code into one beyond the next free code: the
    // bytes before it come out, then the failure, never a wild read.
    const std::string z = run_tool("compress -f -c", sample());
    int failures = 0;
    for (size_t at = 3; at < 3000; at += 97) {
        std::string damaged = z;
        damaged[at] = static_cast<char>(damaged[at] ^ 0xE0);
        const decoded d = decode_z(damaged);
        if (failed(d)) {
            ++failures;
            EXPECT_EQ(d.error, "Invalid compressed data");
        }
    }
    EXPECT_GT(failures, 0);
}

// Stacked with every other filter through the read-everything call.
TEST(CompressRead, UnderGzipThroughCompressionAll) {
    const std::string z = run_tool("compress -f -c | gzip -c -n", sample());
    const decoded d = decode(z, 4096, kofrel_read_support_compression_all);
    ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
    EXPECT_EQ(d.depth, 2);
    EXPECT_EQ(d.compression, "compress (.Z)");
    EXPECT_TRUE(d.output == sample());
}

} // namespace
