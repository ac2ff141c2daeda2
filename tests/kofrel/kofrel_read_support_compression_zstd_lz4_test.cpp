// The zstd and lz4 read filters: what the zstd and lz4 programs make decodes
// byte for byte whatever the client's block size; frames concatenate and
// skippable frames anywhere give nothing; the data ends where no frame
// begins; cut and damaged streams fail with their reason after handing
// out what decoded; the bids look through skippable frames, a bounded way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kofrel_read_compression_test_util.h"

namespace {

using namespace read_test;

struct frame_codec {
    const char *name;
    support_fn support;
    const char *tool; // compresses standard input to standard output
    int bid;
    size_t output_block; // bytes of one full read
    const char *failure; // how a damaged stream's message begins
    const char *truncated;
};

void PrintTo(const frame_codec &c, std::ostream *os) { *os << c.name; }

const frame_codec kZstd{"zstd",     kofrel_read_support_compression_zstd, "zstd -q -c",          33,
                        128 * 1024, "zstd decompression failed: ",        "Truncated zstd input"};
const frame_codec kLz4{"lz4",      kofrel_read_support_compression_lz4, "lz4 -q -c",          41,
                       128 * 1024, "lz4 decompression failed: ",        "Truncated lz4 input"};

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// A skippable frame (magic 0x184D2A50 + nibble) with `payload` inside.
std::string skippable(const std::string &payload, unsigned nibble = 0) {
    return le32(0x184D2A50U + nibble) + le32(static_cast<uint32_t>(payload.size())) + payload;
}

class FrameRead : public ::testing::TestWithParam<frame_codec> {
  protected:
    std::string compressed(const std::string &data) const {
        return run_tool(GetParam().tool, data);
    }
    decoded decode(const std::string &input, size_t block) const {
        return read_test::decode(input, block, GetParam().support);
    }
};

TEST_P(FrameRead, DecodesToolOutputWithAnyClientBlockSize) {
    const std::string input = compressed(sample());
    for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        const decoded d = decode(input, block);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_TRUE(d.output == sample()) << d.output.size() << " bytes decoded";
        EXPECT_EQ(d.first_block, GetParam().output_block);
        EXPECT_EQ(d.compression, GetParam().name);
        EXPECT_EQ(d.depth, 1);
    }
}

// Frames one after another are one stream; skippable frames before,
// between and after them give nothing; the first position without a frame
// (zero padding, junk) ends the data.
TEST_P(FrameRead, FramesConcatenateAroundSkippableFrames) {
    const std::string second = sample_data(30000, 2);
    const std::string a = compressed(sample()), b = compressed(second);
    const std::string empty = compressed("");
    const struct {
        const char *what;
        std::string input;
        std::string output;
    } cases[] = {
        {"two frames", a + b, sample() + second},
        {"skippable first", skippable("ignore me") + a, sample()},
        {"skippable between and after",
         a + skippable("x", 15) + skippable("") + b + skippable(std::string(70000, 'q')),
         sample() + second},
        {"an empty frame between", a + empty + b, sample() + second},
        {"zero padding after", a + std::string(10240, '\0'), sample()},
        {"junk after", b + "not a frame at all", second},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const decoded d = decode(c.input, 1000);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_TRUE(d.output == c.output) << d.output.size() << " bytes decoded";
    }
}

// A stream cut short fails, and a damaged one fails with the library's
// reason; what decoded before the fault is handed out first.
TEST_P(FrameRead, CutAndDamagedStreamsFailAfterWhatDecoded) {
    const std::string input = compressed(sample());
    for (size_t keep : {input.size() - 1, input.size() / 2, size_t{10}}) {
        SCOPED_TRACE("cut to " + std::to_string(keep));
        const decoded d = decode(input.substr(0, keep), 4096);
        EXPECT_TRUE(failed(d));
        EXPECT_EQ(d.error, GetParam().truncated);
        EXPECT_EQ(d.output, sample().substr(0, d.output.size()));
    }
    std::string damaged = input;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    const decoded d = decode(damaged, 4096);
    EXPECT_TRUE(failed(d));
    EXPECT_EQ(d.error.rfind(GetParam().failure, 0), 0u) << d.error;
    EXPECT_LT(d.output.size(), sample().size());
}

// The bid: a frame after any skippable frames within 128 KiB; nothing for
// the other codec's frames, a skippable frame alone or too long a run.
TEST_P(FrameRead, BidsThroughSkippableFrames) {
    const frame_codec &c = GetParam();
    const std::string frame = compressed("abc");
    const std::string other =
        run_tool(std::string(c.name) == "zstd" ? kLz4.tool : kZstd.tool, "abc");
    const struct {
        const char *what;
        std::string input;
        int bid;
    } cases[] = {
        {"a frame", frame, c.bid},
        {"skippable frames first", skippable("a") + skippable("", 7) + frame, c.bid},
        {"128 KiB of skippable frames first", skippable(std::string(120000, 's')) + frame, c.bid},
        {"more than 128 KiB first", skippable(std::string(140000, 's')) + frame, 0},
        {"the other codec", other, 0},
        {"a skippable frame alone", skippable("abc"), 0},
        {"a skippable frame longer than the input", le32(0x184D2A50) + le32(0xFFFFFFFF) + frame, 0},
        {"three bytes of a frame", frame.substr(0, 3), 0},
        {"nothing", "", 0},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(bid_of(row.input, c.support).bid, row.bid);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameRead, ::testing::Values(kZstd, kLz4),
                         [](const auto &info) { return std::string(info.param.name); });

// Header fields that no encoder sets are not zstd or lz4.
TEST(FrameBid, ReservedHeaderBitsAreRefused) {
    const std::string zstd = run_tool(kZstd.tool, "abc");
    const std::string lz4 = run_tool(kLz4.tool, "abc");
    const struct {
        const char *what;
        const std::string &stream;
        support_fn support;
        size_t offset;
        unsigned char bits; // xor-ed into the byte at offset
    } cases[] = {
        {"zstd descriptor's reserved bit", zstd, kofrel_read_support_compression_zstd, 4, 0x08},
        {"lz4 version 0", lz4, kofrel_read_support_compression_lz4, 4, 0x40},
        {"lz4 reserved flag bit", lz4, kofrel_read_support_compression_lz4, 4, 0x02},
        {"lz4 reserved block bit", lz4, kofrel_read_support_compression_lz4, 5, 0x80},
        {"lz4 block size code 0", lz4, kofrel_read_support_compression_lz4, 5, 0x70},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string input = c.stream;
        input[c.offset] = static_cast<char>(input[c.offset] ^ c.bits);
        EXPECT_EQ(bid_of(input, c.support).bid, 0);
    }
}

// A frame that asks for a window beyond the library's default limit is
// refused with the library's reason, not decoded with unbounded memory.
TEST(ZstdRead, WindowBeyondTheLimitIsRefused) {
    const std::string input = run_tool("zstd -q -c --long=31", sample());
    const decoded d = decode(input, 4096, kofrel_read_support_compression_zstd);
    EXPECT_TRUE(failed(d));
    EXPECT_EQ(d.error, "zstd decompression failed: Frame requires too much memory for decoding");
}

// Registered with every other filter, each stage is recognised in turn.
TEST(FrameRead, StacksWithTheOtherFilters) {
    const std::string input = run_tool("gzip -c | zstd -q -c | lz4 -q -c", sample());
    const decoded d = decode(input, 4096, kofrel_read_support_compression_all);
    ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
    EXPECT_EQ(d.depth, 3);
    EXPECT_TRUE(d.output == sample());
    EXPECT_EQ(d.compression, "gzip");
}

} // namespace
