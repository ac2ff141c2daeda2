// The xz and lzma-alone read filters: data made by the xz program decodes
// byte for byte whatever the client's block size; .xz streams concatenate;
// the lzma-alone bid scores its header fields; truncated, damaged and
// too-greedy streams fail with liblzma's reason.  Also the registration of
// all filters and a stack of four different ones.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "kofrel_read_private.h"

namespace {

// A client that hands out its input in blocks of a chosen size.
struct memory_client {
    std::string input;
    size_t block_size;
    size_t offset = 0;
};

ssize_t memory_read(kofrel_handle *, void *data, const void **block) {
    auto c = static_cast<memory_client *>(data);
    const size_t n = std::min(c->block_size, c->input.size() - c->offset);
    *block = c->input.data() + c->offset;
    c->offset += n;
    return static_cast<ssize_t>(n);
}

struct handle_deleter {
    void operator()(kofrel_handle *h) const { kofrel_read_finish(h); }
};
using handle_ptr = std::unique_ptr<kofrel_handle, handle_deleter>;

using support_fn = int (*)(kofrel_handle *);

struct decoded {
    int open_status = KOFREL_OK;
    ssize_t last_avail = 0; // 0 at a clean end, negative on failure
    size_t first_block = 0; // contiguous bytes of the first read-ahead
    int depth = 0;          // stages above the client
    std::string output;
    std::string error;
    std::string compression;
};

// Opens a handle with the given filters and drains the top stage.
decoded decode(const std::string &input, size_t block_size, support_fn support) {
    memory_client client{input, block_size};
    handle_ptr h(kofrel_read_new());
    support(h.get());
    decoded d;
    d.open_status = kofrel_read_open(h.get(), &client, nullptr, memory_read, nullptr);
    auto a = static_cast<kofrel_read *>(h.get());
    if (d.open_status == KOFREL_OK) {
        d.compression = kofrel_compression_name(h.get());
        for (auto f = a->filter.get(); f->below() != nullptr; f = f->below())
            ++d.depth;
        for (;;) {
            ssize_t avail = 0;
            auto p = static_cast<const char *>(__kofrel_read_ahead(a, 1, &avail));
            if (d.first_block == 0 && avail > 0)
                d.first_block = static_cast<size_t>(avail);
            if (p == nullptr) {
                d.last_avail = avail;
                break;
            }
            d.output.append(p, static_cast<size_t>(avail));
            __kofrel_read_consume(a, avail);
        }
    }
    if (const char *e = kofrel_error_string(h.get()))
        d.error = e;
    return d;
}

decoded decode_xz(const std::string &input, size_t block_size) {
    return decode(input, block_size, kofrel_read_support_compression_xz);
}
decoded decode_lzma(const std::string &input, size_t block_size) {
    return decode(input, block_size, kofrel_read_support_compression_lzma);
}

int bid_on(const std::string &input, support_fn support) {
    memory_client client{input, 5};
    handle_ptr plain(kofrel_read_new()); // no filters: only the client stage
    EXPECT_EQ(kofrel_read_open(plain.get(), &client, nullptr, memory_read, nullptr), KOFREL_OK);
    handle_ptr registry(kofrel_read_new());
    support(registry.get());
    auto &slot = static_cast<kofrel_read *>(registry.get())->bidders[0];
    return slot.bid(&slot, static_cast<kofrel_read *>(plain.get())->filter.get());
}

// Runs a shell command with `input` on its standard input.
std::string run_tool(const std::string &command, const std::string &input) {
    char path[] = "/tmp/kofrel_xz_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string output;
    FILE *pipe = popen(("(" + command + ") < " + path).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    unlink(path);
    return output;
}

// Text with some repetition and some noise: several output blocks.
std::string sample_data(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    static const char *const words[] = {"tar ", "entry ", "header ", "block ", "\n", "data "};
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 6];
        if (rng() % 7 == 0)
            s += static_cast<char>(rng());
    }
    s.resize(size);
    return s;
}

const std::string &sample() {
    static const std::string data = sample_data(200000, 1);
    return data;
}

const std::string &sample_xz() {
    static const std::string xz = run_tool("xz -c", sample());
    return xz;
}

const std::string &sample_lzma() {
    static const std::string lzma = run_tool("xz --format=lzma -c", sample());
    return lzma;
}

bool failed(const decoded &d) {
    return d.open_status == KOFREL_FATAL || d.last_avail == KOFREL_FATAL;
}

TEST(XzRead, DecodesToolOutputWithAnyClientBlockSize) {
    const struct {
        const char *name;
        const std::string &input;
        decoded (*decode)(const std::string &, size_t);
    } kinds[] = {{"xz", sample_xz(), decode_xz}, {"lzma", sample_lzma(), decode_lzma}};
    for (const auto &kind : kinds) {
        for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(kind.name) + " / " + std::to_string(block));
            const decoded d = kind.decode(kind.input, block);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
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
    EXPECT_EQ(padded.last_avail, 0) << padded.error;
    EXPECT_EQ(padded.output, sample());
    const decoded junk = decode_xz(sample_xz() + "junk after the stream", 4096);
    EXPECT_EQ(junk.last_avail, KOFREL_FATAL);
    EXPECT_EQ(junk.error, "Lzma library error: Corrupted input data");
}

TEST(XzBid, Signatures) {
    auto lzma_header = [](unsigned char properties, uint32_t dictionary, uint64_t size) {
        unsigned char h[14];
        h[0] = properties;
        kofrel_le32enc(h + 1, dictionary);
        kofrel_le64enc(h + 5, size);
        return std::string(reinterpret_cast<char *>(h), sizeof h) + std::string(32, '\0');
    };
    const uint64_t unknown = UINT64_MAX;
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
    const std::pair<const std::string &, decoder> kinds[] = {{sample_xz(), decode_xz},
                                                             {sample_lzma(), decode_lzma}};
    for (const auto &[input, decode] : kinds) {
        for (size_t keep : {size_t{20}, input.size() / 2, input.size() - 3}) {
            for (size_t block : {size_t{1}, size_t{65536}}) {
                SCOPED_TRACE(std::to_string(keep) + " / " + std::to_string(block));
                const decoded d = decode(input.substr(0, keep), block);
                EXPECT_TRUE(failed(d));
                EXPECT_EQ(d.error, "Lzma library error:  No progress is possible");
            }
        }
    }
}

TEST(XzRead, DamagedDataFails) {
    std::string s = sample_xz();
    s[s.size() / 2] ^= 0x10;
    const decoded d = decode_xz(s, 4096);
    EXPECT_TRUE(failed(d));
    EXPECT_EQ(d.error, "Lzma library error: Corrupted input data");
}

TEST(XzRead, DictionaryAboveTheMemoryLimitFails) {
    // Raise the LZMA2 dictionary of the first block to 4 GiB and fix the
    // block header's CRC-32: the decoder needs more than its 1 GiB.
    std::string s = sample_xz();
    const size_t block_header = 12;
    const size_t header_size = (static_cast<unsigned char>(s[block_header]) + 1) * 4;
    ASSERT_EQ(s[block_header + 1], 0); // one filter, no sizes recorded
    ASSERT_EQ(s.substr(block_header + 2, 2), "\x21\x01"); // LZMA2 with one property byte
    s[block_header + 4] = 40;
    const size_t crc_at = block_header + header_size - 4;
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
    const support_fn order[] = {kofrel_read_support_compression_bzip2,
                                kofrel_read_support_compression_gzip,
                                kofrel_read_support_compression_lzma,
                                kofrel_read_support_compression_xz};
    auto &slots = static_cast<kofrel_read *>(all.get())->bidders;
    for (size_t i = 0; i < std::size(order); ++i) {
        handle_ptr one(kofrel_read_new());
        order[i](one.get());
        EXPECT_EQ(slots[i].bid, static_cast<kofrel_read *>(one.get())->bidders[0].bid) << i;
    }
    EXPECT_EQ(slots[std::size(order)].bid, nullptr);
}

TEST(CompressionAll, DifferentFiltersStack) {
    const std::string stacked =
        run_tool("gzip -c -n | bzip2 -c | xz --format=lzma -c | xz -c", sample());
    for (size_t block : {size_t{7}, size_t{65536}}) {
        const decoded d = decode(stacked, block, kofrel_read_support_compression_all);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.depth, 4);
        EXPECT_EQ(d.compression, "gzip"); // the top stage
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_EQ(d.output, sample());
    }
}

} // namespace
