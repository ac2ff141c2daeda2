// The zstd and lz4 read filters: what the zstd and lz4 programs make decodes
// byte for byte whatever the client's block size; frames concatenate and
// skippable frames anywhere give nothing; the data ends where no frame
// begins; cut and damaged streams fail with their reason after handing
// out what decoded; the bids look through skippable frames, a bounded way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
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
    // Short, or (lz4 checks its content only at the frame's end) damaged.
    EXPECT_FALSE(d.output == sample());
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

// ---- lz4's legacy frames ----------------------------------------------------

constexpr uint32_t kLegacyMagic = 0x184C2102;
constexpr size_t kLegacyBlock = 8 << 20;

// A legacy frame of hand-made blocks: the magic, then each block behind its
// size field.
std::string legacy_frame(std::initializer_list<std::string> blocks) {
    std::string frame = le32(kLegacyMagic);
    for (const std::string &b : blocks)
        frame += le32(static_cast<uint32_t>(b.size())) + b;
    return frame;
}

// An lz4 block that decodes to `size` (at least 25) bytes 'a': a literal,
// one long match of it, and the five literals a block must end with.
std::string run_of_a_block(size_t size) {
    std::string b = {'\x1F', 'a', '\x01', '\x00'};
    for (size_t rest = size - 6 - 4 - 15; ; rest -= 255) {
        b += static_cast<char>(std::min<size_t>(rest, 255));
        if (rest < 255)
            break;
    }
    return b + '\x50' + "aaaaa";
}

// What `lz4 -l` writes reads as `lz4 -dc` reads it, whatever the size
// (blocks of 8 MiB, the last one short or full) and the client's blocks;
// legacy frames mix with the frame format and skippable frames.
TEST(Lz4Legacy, ReadsAsTheLz4ProgramDoes) {
    const std::string big = sample_data(kLegacyBlock * 2 + 12345, 3);
    auto legacy = [](const std::string &data) { return run_tool("lz4 -l -q -c", data); };
    const std::string abc = legacy("abc"), modern = run_tool(kLz4.tool, sample());
    const struct {
        const char *what;
        std::string input;
    } cases[] = {
        {"empty", legacy("")},
        {"one byte", legacy("x")},
        {"one short block", legacy(sample())},
        {"exactly one block", legacy(big.substr(0, kLegacyBlock))},
        {"one block and a byte", legacy(big.substr(0, kLegacyBlock + 1))},
        {"three blocks", legacy(big)},
        {"a hand-made block of 8 MiB", legacy_frame({run_of_a_block(kLegacyBlock)})},
        {"then a frame", abc + modern},
        {"after a frame", modern + abc},
        {"then a skippable frame and a legacy frame", abc + skippable("x") + legacy(sample())},
        {"two legacy frames, the first empty", legacy("") + abc},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = run_tool("lz4 -dc", c.input);
        for (size_t block : {size_t{4099}, size_t{1} << 20}) {
            const decoded d = decode(c.input, block, kofrel_read_support_compression_lz4);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            EXPECT_EQ(d.compression, "lz4");
            EXPECT_EQ(d.last_avail, 0) << d.error;
            EXPECT_TRUE(d.output == expected) << d.output.size() << " of " << expected.size();
        }
    }
}

// A legacy frame cut short, a block size beyond what 8 MiB can compress
// to, a block that decodes to more than 8 MiB and zero padding (a size of
// 0) fail after what decoded before them; the lz4 program rejects them too.
TEST(Lz4Legacy, CutAndDamagedFramesFail) {
    const std::string first = run_tool("lz4 -l -q -c", sample());
    const std::string damaged = "lz4 decompression failed: legacy block damaged";
    const struct {
        const char *what;
        std::string input;
        size_t decoded_first; // bytes of sample() handed out first
        std::string error;
    } cases[] = {
        {"cut in the first size field", first.substr(0, 6), 0, kLz4.truncated},
        {"cut in the first block", first.substr(0, first.size() - 1), 0, kLz4.truncated},
        {"cut in the second size field", first + "\x10\x00", sample().size(), kLz4.truncated},
        {"a size beyond the bound", first + le32(8421521) + std::string(100, 'x'), sample().size(),
         "lz4 decompression failed: legacy block size out of range"},
        {"a block beyond 8 MiB", legacy_frame({run_of_a_block(kLegacyBlock + 1)}), 0, damaged},
        {"zero padding", first + std::string(10240, '\0'), sample().size(), damaged},
        {"junk in a block", legacy_frame({std::string(50, '\xF0')}), 0, damaged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_tool("! lz4 -dc > /dev/null 2>&1", c.input);
        const decoded d = decode(c.input, 4096, kofrel_read_support_compression_lz4);
        EXPECT_TRUE(failed(d));
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.output, sample().substr(0, c.decoded_first));
    }
}

TEST(Lz4Legacy, BidsOnTheMagic) {
    const struct {
        const char *what;
        std::string input;
        int bid;
    } cases[] = {
        {"the magic alone", le32(kLegacyMagic), 32},
        {"after a skippable frame", skippable("s") + legacy_frame({"\x30" "abc"}), 32},
        {"three bytes of it", le32(kLegacyMagic).substr(0, 3), 0},
        {"a neighbour of the magic", le32(kLegacyMagic + 1), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_of(c.input, kofrel_read_support_compression_lz4).bid, c.bid);
    }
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
