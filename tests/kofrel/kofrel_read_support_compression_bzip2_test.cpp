// The bzip2 read filter: data made by the bzip2 program decodes byte for
// byte whatever the client's block size; streams concatenate; the empty
// stream is recognised; truncated and damaged streams fail.
#include <gtest/gtest.h>

#include <string>

#include "kofrel_read_compression_test_util.h"

namespace {

using namespace read_test;

// Opens a handle with the bzip2 filter only and drains the top stage.
decoded decode(const std::string &input, size_t block_size) {
    // The qualified name is needed: the two-argument decode here hides the helper of the same
    // name, so an unqualified call with three arguments would not compile.
    return read_test::decode(input, block_size, kofrel_read_support_compression_bzip2);
}

int bid_on(const std::string &input) {
    return bid_of(input, kofrel_read_support_compression_bzip2).bid;
}

// The tool runs once, on the first call, and every test then shares the string by reference. Tests
// that damage the data work on a copy.
const std::string &sample_bz2() {
    // Block size factor 1 (100 kB blocks): the sample spans two blocks.
    static const std::string bz2 = run_tool("bzip2 -c -1", sample());
    return bz2;
}

const std::string &empty_bz2() {
    static const std::string bz2 = run_tool("bzip2 -c", "");
    return bz2;
}

TEST(Bzip2Read, DecodesToolOutputWithAnyClientBlockSize) {
    for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        const decoded d = decode(sample_bz2(), block);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.last_avail, 0);
        EXPECT_EQ(d.output, sample());
        EXPECT_EQ(d.first_block, 65536u); // one full output block per read
        EXPECT_EQ(d.compression, "bzip2");
    }
}

TEST(Bzip2Read, EmptyStreamIsRecognisedAndHoldsNoData) {
    // With no blocks, a stream is a 4-byte header, the 6-byte end-of-stream magic and a 4-byte
    // CRC: 14 bytes.
    ASSERT_EQ(empty_bz2().size(), 14u);
    EXPECT_EQ(bid_on(empty_bz2()), 77);
    const decoded d = decode(empty_bz2(), 3);
    ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
    EXPECT_EQ(d.compression, "bzip2");
    EXPECT_EQ(d.last_avail, 0);
    EXPECT_EQ(d.output, "");
}

// The empty stream sits in the middle on purpose: a reader that took a stream without output for
// the end of the data would lose the second sample.
TEST(Bzip2Read, StreamsConcatenateAndWhatFollowsIsIgnored) {
    const std::string second = sample_data(30000, 2);
    const std::string streams = sample_bz2() + empty_bz2() + run_tool("bzip2 -c", second);
    const struct {
        const char *what;
        // The last tail starts like a further stream but stops before any block magic, so it must
        // count as trailing junk and not as a truncated stream.
        std::string tail;
    } tails[] = {
        {"nothing", ""},
        {"block padding", std::string(9000, '\0')},
        {"junk", "not a bzip2 stream at all"},
        {"a cut signature", "BZh9"},
    };
    for (const auto &t : tails) {
        for (size_t block : {size_t{7}, size_t{65536}}) {
            SCOPED_TRACE(std::string(t.what) + " / " + std::to_string(block));
            const decoded d = decode(streams + t.tail, block);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            EXPECT_EQ(d.last_avail, 0) << d.error;
            EXPECT_EQ(d.output, sample() + second);
        }
    }
}

TEST(Bzip2Bid, Signatures) {
    // Changes one byte in a copy of the sample. Offset 3 is the level digit, and offset 9 is the
    // last of the six block magic bytes at 4 to 9, 0x59 in a sound stream.
    auto with = [](size_t at, char c) {
        std::string s = sample_bz2();
        s[at] = c;
        return s;
    };
    const struct {
        const char *what;
        std::string input;
        int bid;
    } cases[] = {
        {"first block", sample_bz2(), 77},
        {"end of stream", empty_bz2(), 77},
        {"level 9", with(3, '9'), 77},
        {"level 0", with(3, '0'), 0},
        {"not a digit", with(3, 'a'), 0},
        {"old BZ0 magic", with(2, '0'), 0},
        {"block magic damaged", with(9, '\x58'), 0},
        {"thirteen bytes", sample_bz2().substr(0, 13), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_on(c.input), c.bid);
    }
}

TEST(Bzip2Read, TruncatedStreamFails) {
    const std::string &bz2 = sample_bz2();
    // The cuts fall just inside the first block (header, block magic and block CRC take 14 of the
    // 20 bytes), halfway through, and in the stream's closing CRC, behind all block data.
    for (size_t keep : {size_t{20}, bz2.size() / 2, bz2.size() - 2}) {
        for (size_t block : {size_t{1}, size_t{65536}}) {
            SCOPED_TRACE(std::to_string(keep) + " / " + std::to_string(block));
            const decoded d = decode(bz2.substr(0, keep), block);
            // The failure may surface during the open or only while draining, so either is
            // accepted.
            EXPECT_TRUE(d.open_status == KOFREL_FATAL || d.last_avail == KOFREL_FATAL);
            EXPECT_EQ(d.error, "Truncated bzip2 input");
            // Every byte decoded before the input ended comes first: a cut
            // in the stream's end marker loses no data.
            EXPECT_TRUE(d.output == sample().substr(0, d.output.size()));
            // The prefix check above also passes for empty output. This cut leaves every block
            // whole, so here the full size is required.
            if (keep == bz2.size() - 2) {
                EXPECT_EQ(d.output.size(), sample().size());
            }
        }
    }
}

TEST(Bzip2Read, DamagedDataFails) {
    std::string s = sample_bz2();
    // An XOR with a nonzero mask always changes the byte, where storing a fixed value might not.
    // The position is far behind the signature, so the filter still takes the stream.
    s[s.size() / 3] ^= 0x10;
    const decoded d = decode(s, 4096);
    EXPECT_TRUE(d.open_status == KOFREL_FATAL || d.last_avail == KOFREL_FATAL);
    EXPECT_EQ(d.error, "bzip decompression failed");
}

TEST(Bzip2Read, ClosingInsideAStreamSucceeds) {
    // Declared before the handle and so destroyed after it: the handle is given a pointer to this
    // client.
    memory_client client{sample_bz2(), 4096};
    handle_ptr h(kofrel_read_new());
    kofrel_read_support_compression_bzip2(h.get());
    ASSERT_EQ(kofrel_read_open(h.get(), &client, nullptr, memory_read, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel_read_close(h.get()), KOFREL_OK);
}

} // namespace
