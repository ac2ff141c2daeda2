// The xz and lzma-alone read filters: data made by the xz program decodes
// byte for byte whatever the client's block size; .xz streams concatenate;
// the lzma-alone bid scores its header fields; truncated, damaged and
// too-greedy streams fail with liblzma's reason.  Also the registration of
// all filters and a stack of four different ones.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>

#include "kofrel_read_compression_test_util.h"

namespace {

using namespace read_test;

// Fixes the support function so that this and decode_lzma share one signature; the tables below
// hold them as plain function pointers beside the input they decode.
decoded decode_xz(const std::string &input, size_t block_size) {
    return decode(input, block_size, kofrel_read_support_compression_xz);
}
decoded decode_lzma(const std::string &input, size_t block_size) {
    return decode(input, block_size, kofrel_read_support_compression_lzma);
}

int bid_on(const std::string &input, support_fn support) {
    return bid_of(input, support).bid;
}

// The xz program runs once, on the first call; later calls return the same string. The static
// lives until the program ends, so the tables in the tests can keep references to it instead of
// copies.
const std::string &sample_xz() {
    static const std::string xz = run_tool("xz -c", sample());
    return xz;
}

// The same one-time run for the older lzma-alone container, which has no magic number, only a
// header of properties, dictionary size and data size.
const std::string &sample_lzma() {
    static const std::string lzma = run_tool("xz --format=lzma -c", sample());
    return lzma;
}

TEST(XzRead, DecodesToolOutputWithAnyClientBlockSize) {
    const struct {
        const char *name;
        const std::string &input;
        decoded (*decode)(const std::string &, size_t);
    } kinds[] = {{"xz", sample_xz(), decode_xz}, {"lzma", sample_lzma(), decode_lzma}};
    for (const auto &kind : kinds) {
        // Blocks of 1 and 7 bytes split the header fields, so the filter has to carry its state
        // from one client block to the next.
        for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(kind.name) + " / " + std::to_string(block));
            const decoded d = kind.decode(kind.input, block);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            // Zero marks a regular end of data; a failed stream leaves a negative status here, as
            // the junk case in WhatFollowsTheStream does.
            EXPECT_EQ(d.last_avail, 0) << d.error;
            EXPECT_EQ(d.output, sample());
            EXPECT_EQ(d.first_block, 65536u); // one full output block per read
            EXPECT_EQ(d.compression, kind.name);
        }
    }
}

TEST(XzRead, StreamsConcatenate) {
    const std::string second = sample_data(30000, 2);
    const std::string second_xz = run_tool("xz -c", second);
    // Zero bytes in multiples of four are stream padding between streams.
    for (const std::string &input :
         {sample_xz() + second_xz, sample_xz() + std::string(8, '\0') + second_xz}) {
        // With blocks of 7 bytes the eight bytes of padding cannot fit in one client block, so the
        // padding has to be counted across reads.
        const decoded d = decode_xz(input, 7);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_EQ(d.output, sample() + second);
    }
}

TEST(XzRead, WhatFollowsTheStream) {
    // An .lzma-alone stream ends at its end marker; what follows is not read.
    const decoded lzma = decode_lzma(sample_lzma() + "junk after the stream", 4096);
    EXPECT_EQ(lzma.last_avail, 0) << lzma.error;
    EXPECT_EQ(lzma.output, sample());
    // The .xz decoder looks for another stream after each one: zero bytes
    // in multiples of four (a writer's last-block padding) are stream
    // padding, anything else is damage.
    const decoded padded = decode_xz(sample_xz() + std::string(10240, '\0'), 4096);
    // 10240 is 2560 times four, so the run of zeros is valid padding, and the data ends as if
    // nothing followed.
    EXPECT_EQ(padded.last_avail, 0) << padded.error;
    EXPECT_EQ(padded.output, sample());
    const decoded junk = decode_xz(sample_xz() + "junk after the stream", 4096);
    EXPECT_EQ(junk.last_avail, KOFREL_FATAL);
    EXPECT_EQ(junk.error, "Lzma library error: Corrupted input data");
}

TEST(XzBid, Signatures) {
    // Builds an lzma-alone header: the properties in byte 0, the dictionary size in bytes 1 to 4
    // and the data size in bytes 5 to 12, both little-endian. The 32 zeros after it keep the input
    // long enough, so a bid of 0 comes from the field values and not from a short input.
    auto lzma_header = [](unsigned char properties, uint32_t dictionary, uint64_t size) {
        unsigned char h[14];
        h[0] = properties;
        kofrel_le32enc(h + 1, dictionary);
        kofrel_le64enc(h + 5, size);
        return std::string(reinterpret_cast<char *>(h), sizeof h) + std::string(32, '\0');
    };
    // All bits set in the size field means that the size is not recorded and that an end marker
    // closes the stream.
    const uint64_t unknown = UINT64_MAX;
    // The lzma rows add up: an acceptable dictionary gives 32, properties 0x5D or 0x5E give 8
    // more, and an unknown size 64 more. So 0x5D with 2^23 and no size makes 32 + 8 + 64 = 104,
    // 0xE0 makes 96, and 0x5D with a recorded size makes 40. Powers of two pass at 2^12 and 2^27
    // but not at 2^11 or 2^28. Other sizes, such as 0x500000 (5 MiB), pass only with usual
    // properties and an unknown size.
    const struct {
        const char *what;
        std::string input;
        support_fn support;
        int bid;
    } cases[] = {
        {"xz tool output", sample_xz(), kofrel_read_support_compression_xz, 48},
        {"xz five bytes", sample_xz().substr(0, 5), kofrel_read_support_compression_xz, 0},
        {"xz magic damaged", "\xfd" "7zXZ\x01", kofrel_read_support_compression_xz, 0},
        {"xz on lzma", sample_lzma(), kofrel_read_support_compression_xz, 0},
        {"lzma tool output", sample_lzma(), kofrel_read_support_compression_lzma, 104},
        {"lzma 0x5D 2^23 unknown", lzma_header(0x5D, 1u << 23, unknown),
         kofrel_read_support_compression_lzma, 104},
        {"lzma 0x5E 2^12 unknown", lzma_header(0x5E, 1u << 12, unknown),
         kofrel_read_support_compression_lzma, 104},
        {"lzma reduced dictionary", lzma_header(0x5D, 0x500000, unknown),
         kofrel_read_support_compression_lzma, 104},
        {"lzma reduced, other properties", lzma_header(0x5C, 0x500000, unknown),
         kofrel_read_support_compression_lzma, 0},
        {"lzma reduced, size recorded", lzma_header(0x5D, 0x500000, 1000),
         kofrel_read_support_compression_lzma, 0},
        {"lzma reduced, not whole MiB", lzma_header(0x5D, 0x500001, unknown),
         kofrel_read_support_compression_lzma, 0},
        {"lzma 0x200000 is a power of two", lzma_header(0x5D, 0x200000, unknown),
         kofrel_read_support_compression_lzma, 104},
        {"lzma reduced, 0x3F00000", lzma_header(0x5D, 0x3F00000, unknown),
         kofrel_read_support_compression_lzma, 104},
        {"lzma reduced, 0x4100000", lzma_header(0x5D, 0x4100000, unknown),
         kofrel_read_support_compression_lzma, 0},
        {"lzma 0xE1", lzma_header(0xE1, 1u << 23, unknown), kofrel_read_support_compression_lzma,
         0},
        {"lzma 0xE0", lzma_header(0xE0, 1u << 23, unknown), kofrel_read_support_compression_lzma,
         96},
        {"lzma 0x5D 2^16 size recorded", lzma_header(0x5D, 1u << 16, 12345),
         kofrel_read_support_compression_lzma, 40},
        {"lzma 0x00 2^27 size recorded", lzma_header(0x00, 1u << 27, 12345),
         kofrel_read_support_compression_lzma, 32},
        {"lzma 2^28", lzma_header(0x5D, 1u << 28, unknown), kofrel_read_support_compression_lzma,
         0},
        {"lzma 2^11", lzma_header(0x5D, 1u << 11, unknown), kofrel_read_support_compression_lzma,
         0},
        {"lzma thirteen bytes", sample_lzma().substr(0, 13), kofrel_read_support_compression_lzma,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_on(c.input, c.support), c.bid);
    }
}

TEST(XzRead, TruncatedStreamFails) {
    using decoder = decoded (*)(const std::string &, size_t);
    // The pairs hold references to the cached samples, so nothing is copied. In the loop the bound
    // name decode hides read_test::decode and takes only two arguments.
    const std::pair<const std::string &, decoder> kinds[] = {{sample_xz(), decode_xz},
                                                             {sample_lzma(), decode_lzma}};
    for (const auto &[input, decode] : kinds) {
        // The cuts fall near the start, in the middle, and three bytes before the end, where the
        // stream's closing bytes are incomplete but its data is whole.
        for (size_t keep : {size_t{20}, input.size() / 2, input.size() - 3}) {
            for (size_t block : {size_t{1}, size_t{65536}}) {
                SCOPED_TRACE(std::to_string(keep) + " / " + std::to_string(block));
                const decoded d = decode(input.substr(0, keep), block);
                EXPECT_TRUE(failed(d));
                // The comparison is exact, so the two spaces after the colon are part of the
                // expected message.
                EXPECT_EQ(d.error, "Lzma library error:  No progress is possible");
                // Every byte decoded before the input ended comes first: a
                // cut in the stream's last bytes loses no data.
                EXPECT_TRUE(d.output == sample().substr(0, d.output.size()));
                if (keep == input.size() - 3) {
                    EXPECT_EQ(d.output.size(), sample().size());
                }
            }
        }
    }
}

TEST(XzRead, DamagedDataFails) {
    // Works on a copy, since the other tests share the cached sample.
    std::string s = sample_xz();
    // Flips one bit in the middle of the file, well away from the stream header and footer.
    s[s.size() / 2] ^= 0x10;
    const decoded d = decode_xz(s, 4096);
    EXPECT_TRUE(failed(d));
    EXPECT_EQ(d.error, "Lzma library error: Corrupted input data");
}

TEST(XzRead, DictionaryAboveTheMemoryLimitFails) {
    // Raise the LZMA2 dictionary of the first block to 4 GiB and fix the
    // block header's CRC-32: the decoder needs more than its 1 GiB.
    std::string s = sample_xz();
    // The .xz stream header takes 12 bytes: six of magic, two of flags and four of CRC-32. The
    // first block header follows it directly.
    const size_t block_header = 12;
    // The first byte of a block header stores its size in units of four, less one: a stored 2
    // means (2 + 1) * 4 = 12 bytes.
    const size_t header_size = (static_cast<unsigned char>(s[block_header]) + 1) * 4;
    // The fixed offsets below hold only for this layout. With sizes recorded, the filter fields
    // would move and the patch would hit the wrong byte, so the test stops here.
    ASSERT_EQ(s[block_header + 1], 0); // one filter, no sizes recorded
    ASSERT_EQ(s.substr(block_header + 2, 2), "\x21\x01"); // LZMA2 with one property byte
    // 40 is the highest dictionary code that LZMA2 defines.
    s[block_header + 4] = 40;
    // The CRC-32 fills the last four bytes of the block header; for a header of 12 bytes that is
    // offset 12 + 12 - 4 = 20.
    const size_t crc_at = block_header + header_size - 4;
    // The sum covers the header from its size byte up to the CRC. With a stale CRC the decoder
    // would report corrupted data and never get to the memory limit.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(s.data() + block_header),
                            static_cast<uInt>(header_size - 4));
    kofrel_le32enc(s.data() + crc_at, static_cast<uint32_t>(crc));
    const decoded d = decode_xz(s, 4096);
    EXPECT_TRUE(failed(d));
    EXPECT_EQ(d.error, "Lzma library error: Out of memory");
}

TEST(CompressionAll, RegistersEveryFilterInOrder) {
    handle_ptr all(kofrel_read_new());
    EXPECT_EQ(kofrel_read_support_compression_all(all.get()), KOFREL_OK);
    // The order is part of what is checked: entry i must match slot i of the handle that
    // registered everything.
    const support_fn order[] = {kofrel_read_support_compression_bzip2,
                                kofrel_read_support_compression_compress,
                                kofrel_read_support_compression_gzip,
                                kofrel_read_support_compression_lzma,
                                kofrel_read_support_compression_xz,
                                kofrel_read_support_compression_uu,
                                kofrel_read_support_compression_rpm,
                                kofrel_read_support_compression_zstd,
                                kofrel_read_support_compression_lz4};
    auto &slots = static_cast<kofrel_read *>(all.get())->bidders;
    for (size_t i = 0; i < std::size(order); ++i) {
        // A filter registered alone on a fresh handle lands in slot 0, so its ops pointer there
        // identifies it without naming the filter's internals.
        handle_ptr one(kofrel_read_new());
        order[i](one.get());
        EXPECT_EQ(slots[i].ops, static_cast<kofrel_read *>(one.get())->bidders[0].ops) << i;
    }
    // Catches a filter added to the full set but not to the list above, which the loop alone would
    // miss.
    EXPECT_EQ(slots.size(), std::size(order));
}

TEST(CompressionAll, DifferentFiltersStack) {
    // The last program in the pipe makes the outermost layer, so decoding peels xz, lzma, bzip2
    // and then gzip. With -n gzip stores no name or time, which keeps the bytes the same from run
    // to run.
    const std::string stacked =
        run_tool("gzip -c -n | bzip2 -c | xz --format=lzma -c | xz -c", sample());
    for (size_t block : {size_t{7}, size_t{65536}}) {
        const decoded d = decode(stacked, block, kofrel_read_support_compression_all);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        // One stage for each program in the pipe; a lower depth would mean that bidding stopped
        // early and the output was still compressed.
        EXPECT_EQ(d.depth, 4);
        EXPECT_EQ(d.compression, "gzip"); // the top stage
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_EQ(d.output, sample());
    }
}

} // namespace
