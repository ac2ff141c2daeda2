// The records of a zip central directory, parsed from bytes: where the end
// record is in the last bytes of a file, and what a central header says,
// ZIP64 fields included.  Reading archives with their directory is tested
// through the reader (kofrel_read_support_format_zip_test.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kofrel_zip_central.h"
#include "kofrel_zip_layout.h"
#include "kofrel_zip_test_util.h"

namespace {

using namespace std::string_literals;
namespace zip = kofrel::zip;

using zip_test::put16;
using zip_test::put32;
using zip_test::put64;

// Builds zip end records and central headers byte by byte in strings and compares what the parser
// makes of them with known values. zip64_record makes an extra field, which central_header embeds
// with a matching length. span_of passes a string on without copying it, so the string has to
// outlive every use of the span.
std::span<const unsigned char> span_of(const std::string &s) {
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

// Signature, 16 zero bytes and a two-byte comment length make 22 bytes, the size of a record with
// an empty comment.
std::string end_record(const std::string &comment) {
    std::string s(zip::end_signature);
    s += std::string(16, '\0');
    put16(s, static_cast<unsigned>(comment.size()));
    return s + comment;
}

TEST(ZipCentral, EndRecordIsTheOneWhoseCommentEndsTheFile) {
    const std::string before(100, 'x');
    /* A comment may hold the bytes of an end record, its own comment
     * fitting in what follows. */
    const std::string decoy = end_record("");
    // The decoy ends one byte before the file does, because of the ">", so the real record at 100
    // is expected. Eight trailing bytes don't hide a record, but a comment length of 65535 with
    // nothing behind it rules one out.
    struct row {
        const char *label;
        std::string tail;
        std::optional<size_t> at;
    } rows[] = {
        {"plain", before + end_record(""), before.size()},
        {"with comment", before + end_record("a comment"), before.size()},
        {"decoy in the comment", before + end_record("<" + decoy + ">"), before.size()},
        {"bytes after it", before + end_record("") + "trailing", before.size()},
        {"comment past the end", before + end_record("").substr(0, 20) + "\xff\xff"s, std::nullopt},
        {"none", before, std::nullopt},
        {"shorter than a record", end_record("").substr(0, 21), std::nullopt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(zip::find_end_record(span_of(r.tail)), r.at);
    }
}

// The fixed part is 46 bytes, and the three lengths in it must agree with what is appended: with
// no extra field, 46 + 4 + 3 = 53 bytes.
std::string central_header(uint32_t compressed, uint32_t uncompressed, uint32_t offset,
                           const std::string &extra, unsigned made_by = 0x0314) {
    std::string s(zip::central_signature);
    put16(s, made_by);
    put16(s, 45);
    put32(s, 0);  /* flags, method */
    put32(s, 0);  /* time, date */
    put32(s, 0);  /* CRC-32 */
    put32(s, compressed);
    put32(s, uncompressed);
    put16(s, 4); /* name */
    put16(s, static_cast<unsigned>(extra.size()));
    put16(s, 3); /* comment */
    put32(s, 0); /* disk, internal attributes */
    // The Unix mode sits in the upper 16 bits of the external attributes; 0120777 is a symbolic
    // link.
    put32(s, 0120777u << 16);
    put32(s, offset);
    return s + "name" + extra + "why";
}

// Each value takes eight bytes, in the order uncompressed size, compressed size, offset, leaving
// out fields that aren't saturated.
std::string zip64_record(const std::vector<uint64_t> &values) {
    std::string data;
    for (const uint64_t v : values)
        put64(data, v);
    std::string s;
    put16(s, 0xcafe); /* another record first */
    put16(s, 2);
    s += "..";
    put16(s, zip::extra_zip64);
    put16(s, static_cast<unsigned>(data.size()));
    return s + data;
}

TEST(ZipCentral, CentralHeaderTakesSaturatedFieldsFromItsZip64Record) {
    constexpr uint32_t sat = zip::size_in_zip64;
    // In the last row two sizes are saturated but the record has one value: the uncompressed size
    // takes it and the compressed size stays at sat.
    struct row {
        const char *label;
        std::string header;
        uint64_t compressed, uncompressed, offset;
    } rows[] = {
        {"no ZIP64", central_header(10, 20, 30, ""), 10, 20, 30},
        {"all three", central_header(sat, sat, sat, zip64_record({5000000000, 4000000000, 6000000000})),
         4000000000, 5000000000, 6000000000},
        {"offset only", central_header(10, 20, sat, zip64_record({7000000000})), 10, 20, 7000000000},
        {"record too short", central_header(sat, sat, 30, zip64_record({5000000000})), sat,
         5000000000, 30},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        zip::central_entry e;
        std::string_view name;
        ASSERT_EQ(zip::parse_central_header(span_of(r.header), e, name), r.header.size());
        EXPECT_EQ(name, "name");
        EXPECT_EQ(e.compressed_size, r.compressed);
        EXPECT_EQ(e.uncompressed_size, r.uncompressed);
        EXPECT_EQ(e.local_offset, r.offset);
        EXPECT_EQ(zip::unix_mode(e), 0120777u);
    }
    const std::string whole = central_header(1, 2, 3, "");
    zip::central_entry e;
    std::string_view name;
    // One byte missing from the comment is enough for a result of 0, and so is another signature.
    EXPECT_EQ(zip::parse_central_header(span_of(whole.substr(0, whole.size() - 1)), e, name), 0u);
    EXPECT_EQ(zip::parse_central_header(span_of("PK\x03\x04" + whole.substr(4)), e, name), 0u);
}

TEST(ZipCentral, OnlyUnixLikeHostsRecordModes) {
    // Only the high byte of made_by matters here: 0x03 and 0x13 yield the stored mode, 0x00 and
    // 0x0b yield 0.
    for (const auto &[made_by, mode] :
         {std::pair{0x0314u, 0120777u}, {0x1314u, 0120777u}, {0x0014u, 0u}, {0x0b14u, 0u}}) {
        const std::string header = central_header(1, 1, 0, "", made_by);
        zip::central_entry e;
        std::string_view name;
        ASSERT_NE(zip::parse_central_header(span_of(header), e, name), 0u);
        EXPECT_EQ(zip::unix_mode(e), mode) << std::hex << made_by;
    }
}

} // namespace
