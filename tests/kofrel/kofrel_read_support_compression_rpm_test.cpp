// The RPM read filter: packages laid out here byte by byte (lead,
// signature, padding, header, payload) hand out their payload exactly,
// whatever the client's block size, and a compressed payload gets its
// decompressor stacked on top; the bid checks the lead; packages whose
// sizes run past the input are damaged, never read out of bounds.
// Packages that rpmbuild makes are read in the interoperability tests.
#include <gtest/gtest.h>

#include <string>

#include "kofrel_read_compression_test_util.h"

namespace {

using namespace read_test;

decoded decode_rpm(const std::string &input, size_t block_size = 4096) {
    return decode(input, block_size, kofrel_read_support_compression_rpm);
}

std::string be32(uint32_t v) {
    char b[4];
    kofrel_be32enc(b, v);
    return {b, 4};
}

std::string lead(unsigned char major = 3, unsigned char type = 0) {
    std::string l(96, '\0');
    l.replace(0, 4, "\xed\xab\xee\xdb");
    l[4] = static_cast<char>(major);
    l[7] = static_cast<char>(type);
    l.replace(10, 8, "name-1.0");
    return l;
}

// A header section: magic, reserved, entry count and store size, then the
// index and the store (filled with 0x55, so that nothing in them is zero
// padding by accident).
std::string header_section(uint32_t entries, uint32_t store) {
    return std::string("\x8e\xad\xe8\x01\0\0\0\0", 8) + be32(entries) + be32(store) +
           std::string(16 * size_t{entries} + store, '\x55');
}

std::string package(const std::string &payload, size_t padding = 4) {
    return lead() + header_section(5, 37) + std::string(padding, '\0') + header_section(20, 999) +
           payload;
}

TEST(RpmRead, HandsOutThePayload) {
    const std::string payload = sample_data(100000, 7);
    const struct {
        const char *what;
        std::string input;
        std::string output;
    } cases[] = {
        {"padding after the signature", package(payload), payload},
        {"no padding", package(payload, 0), payload},
        {"a source package", lead(4, 1) + header_section(1, 1) + header_section(2, 3) + payload,
         payload},
        {"a payload shorter than a header start", package("12345"), "12345"},
        {"zero bytes between three sections",
         lead() + header_section(1, 2) + std::string(3, '\0') + header_section(3, 4) +
             std::string(7, '\0') + header_section(5, 6) + payload,
         payload},
    };
    for (const auto &c : cases) {
        for (size_t block : {size_t{1}, size_t{7}, size_t{65536}}) {
            SCOPED_TRACE(std::string(c.what) + " / " + std::to_string(block));
            const decoded d = decode_rpm(c.input, block);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            EXPECT_EQ(d.last_avail, 0) << d.error;
            EXPECT_TRUE(d.output == c.output) << d.output.size() << " bytes";
            EXPECT_EQ(d.compression, "rpm");
        }
    }
}

TEST(RpmRead, CompressedPayloadGetsItsDecompressor) {
    for (const char *compressor : {"gzip -c -n", "xz -c", "bzip2 -c"}) {
        SCOPED_TRACE(compressor);
        const decoded d =
            decode(package(run_tool(compressor, sample())), 4096, kofrel_read_support_compression_all);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.depth, 2);
        EXPECT_TRUE(d.output == sample());
    }
}

TEST(RpmBid, TheLead) {
    const struct {
        const char *what;
        std::string input;
        int bid;
    } cases[] = {
        {"version 3 binary", lead(3, 0), 56},
        {"version 4 source", lead(4, 1), 56},
        {"version 2", lead(2, 0), 0},
        {"version 5", lead(5, 0), 0},
        {"type 2", lead(3, 2), 0},
        {"type byte 6 set", [] {
             std::string l = lead();
             l[6] = 1;
             return l;
         }(), 0},
        {"seven bytes", lead().substr(0, 7), 0},
        {"damaged magic", "\xed\xab\xee\xdc" + lead().substr(4), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_of(c.input, kofrel_read_support_compression_rpm).bid, c.bid);
    }
}

// Sizes from the package only ever skip input; where the input ends
// before the payload, that is the message.
TEST(RpmRead, DamagedPackagesFail) {
    const std::string whole = package(sample_data(1000, 8));
    const size_t signature_end = 96 + header_section(5, 37).size();
    const struct {
        const char *what;
        std::string input;
        const char *error;
    } cases[] = {
        {"cut inside the lead", lead().substr(0, 50),
         "Damaged rpm package: the input ends inside its lead"},
        {"cut inside the signature", whole.substr(0, 96 + 40),
         "Damaged rpm package: the input ends inside a header section"},
        {"cut before the payload", whole.substr(0, signature_end + 2),
         "Damaged rpm package: the input ends before its payload"},
        {"a store far past the input", lead() + header_section(0, 0).substr(0, 12) + be32(~0u),
         "Damaged rpm package: the input ends inside a header section"},
        {"entries far past the input", lead() + header_section(0, 0).substr(0, 8) + be32(~0u) +
                                            be32(~0u) + "abc",
         "Damaged rpm package: the input ends inside a header section"},
        {"no signature after the lead", lead() + std::string(64, '\1'),
         "Unrecoginized rpm header"},
        {"nothing after the lead", lead(), "Damaged rpm package: the input ends before its payload"},
    };
    for (const auto &c : cases) {
        for (size_t block : {size_t{1}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.what) + " / " + std::to_string(block));
            const decoded d = decode_rpm(c.input, block);
            EXPECT_TRUE(failed(d));
            EXPECT_EQ(d.error, c.error);
            EXPECT_EQ(d.output, "");
        }
    }
}

} // namespace
