// The streaming zip reader: local headers, stored and deflated members,
// data descriptors, the ZIP64, "UT" and "Ux" extra fields, the split marker
// and an executable prefix, the end-of-member checks, members it cannot
// read, and damaged or truncated headers.
//
// Archives are built byte by byte below and read through a memory client
// that delivers blocks of a chosen size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

#include "kofrel.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_zip_layout.h"
#include "zlib_test_util.h"

namespace {

using namespace std::string_literals;
namespace zip = kofrel::zip;

/* ---- Building archives --------------------------------------------------- */

void put16(std::string &s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string &s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}
void put64(std::string &s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}

std::string raw_deflate(const std::string &data) {
    return zlib_test::deflate_with_zlib(data, zlib_test::raw_window, 6);
}

uint32_t crc_of(const std::string &data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

std::string extra_record(unsigned id, const std::string &data) {
    std::string s;
    put16(s, id);
    put16(s, static_cast<unsigned>(data.size()));
    return s + data;
}

/* 2009-02-13 23:31:30 as an MS-DOS date and time. */
constexpr unsigned dos_date = (29u << 9) | (2u << 5) | 13u;
constexpr unsigned dos_time = (23u << 11) | (31u << 5) | (30u / 2);

struct member {
    std::string name = "file";
    std::string data;
    unsigned method = zip::method_deflated;
    unsigned flags = 0;
    unsigned version = 20;
    std::string extra;
    bool descriptor_signature = true;
    bool zip64_descriptor = false; /* the descriptor's sizes are 64-bit */
    /* Raw values, for damaged members. */
    std::optional<uint32_t> crc;
    std::optional<uint32_t> header_compressed_size;
    std::optional<std::string> payload; /* the bytes stored as the data */
    std::optional<unsigned> name_length, extra_length;
};

std::string payload_of(const member &m) {
    if (m.payload)
        return *m.payload;
    return m.method == zip::method_deflated ? raw_deflate(m.data) : m.data;
}

std::string local_member(const member &m) {
    const std::string payload = payload_of(m);
    const uint32_t crc = m.crc.value_or(crc_of(m.data));
    const bool deferred = (m.flags & zip::flag_descriptor) != 0;
    std::string s(zip::local_signature);
    s += static_cast<char>(m.version);
    s += '\x03';
    put16(s, m.flags);
    put16(s, m.method);
    put16(s, dos_time);
    put16(s, dos_date);
    put32(s, deferred ? 0 : crc);
    put32(s, m.header_compressed_size.value_or(deferred ? 0 : payload.size()));
    put32(s, deferred ? 0 : static_cast<uint32_t>(m.data.size()));
    put16(s, m.name_length.value_or(static_cast<unsigned>(m.name.size())));
    put16(s, m.extra_length.value_or(static_cast<unsigned>(m.extra.size())));
    s += m.name + m.extra + payload;
    if (deferred) {
        if (m.descriptor_signature)
            s += zip::descriptor_signature;
        put32(s, crc);
        if (m.zip64_descriptor) {
            put64(s, payload.size());
            put64(s, m.data.size());
        } else {
            put32(s, static_cast<uint32_t>(payload.size()));
            put32(s, static_cast<uint32_t>(m.data.size()));
        }
    }
    return s;
}

/* The members, then an end record (the reader stops at it). */
std::string archive(const std::vector<member> &members) {
    std::string s;
    for (const member &m : members)
        s += local_member(m);
    s += zip::end_signature;
    s += std::string(18, '\0');
    return s;
}

member file(std::string name, std::string data) {
    member m;
    m.name = std::move(name);
    m.data = std::move(data);
    return m;
}

std::string sample_text() {
    std::string s;
    for (int i = 0; i < 4000; ++i)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

class reader : public format_test::memory_reader {
public:
    explicit reader(std::string bytes, size_t block = 512)
        : memory_reader(kofrel_read_support_format_zip, std::move(bytes), block, false) {}
    std::string path() const { return kofrel_entry_pathname(entry); }
    /* The data block by block, as extraction takes it: a status after the
     * last block leaves the blocks before it whole. */
    std::string blocks() {
        std::string out;
        const void *block;
        size_t size;
        int64_t offset;
        while ((last_data_status = kofrel_read_data_block(handle(), &block, &size, &offset)) ==
               KOFREL_OK)
            out.append(static_cast<const char *>(block), size);
        return out;
    }
};

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

constexpr int64_t sample_mtime = 1234567890;

/* ---- Members ------------------------------------------------------------ */

TEST_F(ZipTest, StoredAndDeflatedMembersReadInEveryBlockSize) {
    const std::string text = sample_text();
    member stored = file("dir/stored.txt", text);
    stored.method = zip::method_stored;
    member deferred = file("deferred.txt", text);
    deferred.flags = zip::flag_descriptor;
    member unsigned_descriptor = deferred;
    unsigned_descriptor.name = "bare-descriptor.txt";
    unsigned_descriptor.descriptor_signature = false;
    member dir = file("dir/", "");
    dir.method = zip::method_stored;
    const std::vector<member> members = {stored, file("deflated.txt", text), deferred,
                                         unsigned_descriptor, dir, file("empty", "")};
    for (size_t block : {size_t{1}, size_t{7}, size_t{512}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        reader rd(archive(members), block);
        for (const member &m : members) {
            ASSERT_EQ(rd.next(), KOFREL_OK) << m.name << ": " << rd.error();
            EXPECT_EQ(rd.path(), m.name);
            EXPECT_EQ(rd.data(), m.data) << m.name;
            EXPECT_EQ(rd.last_data_status, 0) << m.name << ": " << rd.error();
            EXPECT_EQ(kofrel_entry_mtime(rd.entry), sample_mtime);
        }
        EXPECT_EQ(rd.next(), KOFREL_EOF) << rd.error();
    }
}

TEST_F(ZipTest, FormatNameTypesSizesAndPermissions) {
    member stored = file("a", "abc");
    stored.method = zip::method_stored;
    stored.version = 10;
    member deferred = file("b", "abc");
    deferred.flags = zip::flag_descriptor;
    deferred.version = 45;
    member dir = file("d/", "");
    dir.method = zip::method_stored;
    struct row {
        member m;
        const char *format_name;
        mode_t mode;
        bool size_known;
    } rows[] = {
        {stored, "ZIP 1.0 (uncompressed)", S_IFREG | 0644, true},
        {deferred, "ZIP 4.5 (deflation)", S_IFREG | 0644, false},
        {dir, "ZIP 2.0 (uncompressed)", S_IFDIR | 0755, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.m.name);
        reader rd(archive({r.m}));
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(kofrel_format(rd.handle()), KOFREL_FORMAT_ZIP);
        EXPECT_STREQ(kofrel_format_name(rd.handle()), r.format_name);
        EXPECT_EQ(kofrel_entry_mode(rd.entry), r.mode);
        EXPECT_EQ(kofrel_entry_size_is_set(rd.entry) != 0, r.size_known);
    }
}

TEST_F(ZipTest, MethodNames) {
    EXPECT_STREQ(zip::method_name(0), "uncompressed");
    EXPECT_STREQ(zip::method_name(6), "imploded");
    EXPECT_STREQ(zip::method_name(8), "deflation");
    EXPECT_STREQ(zip::method_name(9), "??");
    EXPECT_STREQ(zip::method_name(99), "??");
}

/* ---- Extra fields ---------------------------------------------------------- */

TEST_F(ZipTest, ExtraFieldsGiveTimesOwnerAndZip64Sizes) {
    std::string ut_all = "\x07"s;
    put32(ut_all, 2000000000); /* mtime */
    put32(ut_all, 2000000001); /* atime */
    put32(ut_all, 2000000002); /* ctime */
    std::string ut_short = "\x03"s; /* mtime and atime announced, mtime only given */
    put32(ut_short, 1500000000);
    std::string ux;
    put16(ux, 1234);
    put16(ux, 567);

    member m = file("times", "data");
    m.extra = extra_record(zip::extra_timestamp, ut_all) + extra_record(zip::extra_unix_owner, ux);
    reader rd(archive({m}));
    ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
    EXPECT_EQ(kofrel_entry_mtime(rd.entry), 2000000000);
    EXPECT_EQ(kofrel_entry_atime(rd.entry), 2000000001);
    EXPECT_EQ(kofrel_entry_ctime(rd.entry), 2000000002);
    EXPECT_EQ(kofrel_entry_uid(rd.entry), 1234);
    EXPECT_EQ(kofrel_entry_gid(rd.entry), 567);

    m.extra = extra_record(0xcafe, "ignored") + extra_record(zip::extra_timestamp, ut_short);
    reader rd2(archive({m}));
    ASSERT_EQ(rd2.next(), KOFREL_OK) << rd2.error();
    EXPECT_EQ(kofrel_entry_mtime(rd2.entry), 1500000000);
    EXPECT_FALSE(kofrel_entry_atime_is_set(rd2.entry));
    EXPECT_EQ(rd2.data(), "data");
}

TEST_F(ZipTest, Zip64RecordGivesSizesAndWidensTheDescriptor) {
    const std::string text = sample_text();
    const std::string packed = raw_deflate(text);
    std::string sizes;
    put64(sizes, text.size());
    put64(sizes, packed.size());

    member known = file("known", text);
    known.extra = extra_record(zip::extra_zip64, sizes);
    known.header_compressed_size = zip::size_in_zip64;
    member deferred = file("deferred", text);
    deferred.flags = zip::flag_descriptor;
    deferred.extra = extra_record(zip::extra_zip64, std::string(16, '\0'));
    deferred.zip64_descriptor = true;

    reader rd(archive({known, deferred}));
    ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
    EXPECT_EQ(kofrel_entry_size(rd.entry), static_cast<int64_t>(text.size()));
    EXPECT_EQ(rd.data(), text);
    EXPECT_EQ(rd.last_data_status, 0) << rd.error();
    ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
    EXPECT_EQ(rd.data(), text);
    EXPECT_EQ(rd.last_data_status, 0) << rd.error();
    EXPECT_EQ(rd.next(), KOFREL_EOF) << rd.error();
}

/* ---- Prefixes --------------------------------------------------------------- */

TEST_F(ZipTest, SplitMarkerAndExecutablePrefixAreSkipped) {
    member first = file("first/", "");
    first.method = zip::method_stored; /* a directory first, as zip writes them */
    const std::string body = archive({first, file("second", "payload")});
    /* The prefix holds bytes that look like the start of a signature. */
    std::string executable = "MZ" + std::string(70000, '\x90') + "PK\x03" + "xxxxPK";
    for (const std::string &input : {"PK00"s + body, executable + body}) {
        reader rd(input);
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(rd.path(), "first/");
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(rd.data(), "payload");
        EXPECT_EQ(rd.next(), KOFREL_EOF) << rd.error();
    }
}

TEST_F(ZipTest, BidRecognisesSignaturesOnly) {
    struct row {
        std::string input;
        bool zip;
    } rows[] = {
        {archive({file("a", "b")}), true},
        {"MZ" + std::string(5000, '\0') + archive({file("a", "b")}), true},
        {"MZ" + std::string(200000, '\0') + archive({file("a", "b")}), false},
        {"PK\x09\x09" + std::string(100, '\0'), false},
        {std::string(1024, 'x'), false},
    };
    for (const row &r : rows) {
        kofrel_handle *h = kofrel_read_new();
        kofrel_read_support_format_zip(h);
        kofrel_read_support_format_tar(h);
        format_test::memory_client client{r.input, 512};
        kofrel_read_open2(h, &client, nullptr, format_test::memory_read, nullptr, nullptr);
        kofrel_entry *e = nullptr;
        const int status = kofrel_read_next_header(h, &e);
        EXPECT_EQ(status == KOFREL_OK && kofrel_format(h) == KOFREL_FORMAT_ZIP, r.zip)
            << r.input.size();
        kofrel_read_finish(h);
    }
}

/* ---- End-of-member checks and unreadable members -------------------------- */

TEST_F(ZipTest, MismatchesAtTheEndOfAMemberAreErrorsAfterAllItsData) {
    const std::string text = sample_text();
    member bad_crc = file("crc", text);
    bad_crc.crc = crc_of(text) ^ 1;
    member bad_stored_crc = bad_crc;
    bad_stored_crc.method = zip::method_stored;
    member bad_descriptor_crc = bad_crc;
    bad_descriptor_crc.flags = zip::flag_descriptor;
    member long_data = file("long", text);
    long_data.payload = raw_deflate(text) + "trailing";
    member short_stream = file("short", text);
    short_stream.payload = raw_deflate(text).substr(0, 100);
    struct row {
        member m;
        const char *message;
    } rows[] = {
        {bad_crc, "ZIP bad CRC"},
        {bad_stored_crc, "ZIP bad CRC"},
        {bad_descriptor_crc, "ZIP bad CRC"},
        {long_data, "ZIP compressed data is wrong size"},
        {short_stream, "ZIP uncompressed data is wrong size"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        reader rd(archive({r.m, file("next", "after")}));
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        const std::string data = rd.blocks();
        if (r.m.payload == std::nullopt) {
            EXPECT_TRUE(data == text) << data.size();
        }
        EXPECT_EQ(rd.last_data_status, KOFREL_WARN);
        EXPECT_NE(rd.error().find(r.message), std::string::npos) << rd.error();
        /* The member is at its end: the next one reads. */
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(rd.data(), "after");
        /* Passed over, the member leaves the next header as it is. */
        reader skipping(archive({r.m, file("next", "after")}));
        ASSERT_EQ(skipping.next(), KOFREL_OK) << skipping.error();
        ASSERT_EQ(skipping.next(), KOFREL_OK) << skipping.error();
        EXPECT_EQ(skipping.path(), "next");
        EXPECT_EQ(skipping.error().find("ZIP"), std::string::npos) << skipping.error();
    }
}

TEST_F(ZipTest, UnreadableMembersAreErrorsAndSkippedWhereTheirSizeIsKnown) {
    member imploded = file("imploded", "");
    imploded.method = 6;
    imploded.payload = "opaque bytes";
    member encrypted = file("encrypted", "");
    encrypted.method = zip::method_stored;
    encrypted.flags = zip::flag_encrypted;
    encrypted.payload = "ciphertext";
    member imploded_deferred = imploded;
    imploded_deferred.flags = zip::flag_descriptor;
    struct row {
        member m;
        const char *message;
        int status;
    } rows[] = {
        {imploded, "Unsupported ZIP compression method (imploded)", KOFREL_WARN},
        {encrypted, "Encrypted ZIP members are not supported", KOFREL_WARN},
        {imploded_deferred, "Unsupported ZIP compression method (imploded)", KOFREL_FATAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        reader rd(archive({r.m, file("next", "after")}));
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(rd.data(), "");
        EXPECT_EQ(rd.last_data_status, r.status);
        EXPECT_EQ(rd.error(), r.message);
        if (r.status == KOFREL_WARN) {
            ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
            EXPECT_EQ(rd.data(), "after");
        } else {
            EXPECT_EQ(rd.next(), KOFREL_FATAL);
        }
    }
}

/* ---- Damaged and truncated archives ----------------------------------------- */

TEST_F(ZipTest, DamagedRecordsAreFatal) {
    member long_extra = file("a", "b");
    long_extra.extra = extra_record(zip::extra_timestamp, "\x01\x00\x00\x00\x00"s);
    long_extra.extra.resize(long_extra.extra.size() - 2); /* record runs past the field */
    member huge_lengths = file("a", "b");
    huge_lengths.name_length = 0xffff;
    huge_lengths.extra_length = 0xffff;
    struct row {
        std::string input;
        const char *message;
    } rows[] = {
        {archive({long_extra}), "Damaged ZIP file header: extra field runs past its end"},
        {local_member(huge_lengths), "Truncated ZIP file header"},
        {"PK\x07\x08" + std::string(40, '\0'), "Bad ZIP file: Unexpected end-of-entry record"},
        {"PK00PK\x09\x09" + std::string(40, '\0'), /* the marker gets it past the bid */
         "Damaged ZIP file or unsupported format variant (9,9)"},
        {archive({file("a", "b")}).substr(0, 20), "Truncated ZIP file header"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        reader rd(r.input);
        EXPECT_EQ(rd.next(), KOFREL_FATAL);
        EXPECT_EQ(rd.error(), r.message);
    }
}

TEST_F(ZipTest, EveryTruncationPointFailsCleanly) {
    member stored = file("stored", "stored data");
    stored.method = zip::method_stored;
    member deferred = file("deferred", sample_text().substr(0, 3000));
    deferred.flags = zip::flag_descriptor;
    const std::string whole = archive({stored, file("deflated", "deflated data"), deferred});
    const size_t end_record = 22;
    for (size_t cut = 0; cut + end_record < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        reader rd(whole.substr(0, cut));
        int status;
        bool failed = false;
        while ((status = rd.next()) == KOFREL_OK) {
            rd.data();
            failed |= rd.last_data_status < 0;
        }
        EXPECT_TRUE(failed || status < KOFREL_WARN) << status;
        EXPECT_FALSE(rd.error().empty());
    }
}

} // namespace
