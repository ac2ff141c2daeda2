// The streaming zip reader: local headers, stored and deflated members,
// data descriptors, the ZIP64, "UT" and "Ux" extra fields, the split marker
// and an executable prefix, the end-of-member checks, members it cannot
// read, and damaged or truncated headers.
//
// Archives are built byte by byte below and read through a memory client
// that delivers blocks of a chosen size, or, to see their central
// directory, from a memory file through the library's file opener.  From a
// file the reader takes the bytes with pread; random archives, damaged or
// not, must read the same that way as through the stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "kofrel.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_zip_central.h"
#include "kofrel_zip_layout.h"
#include "kofrel_zip_test_util.h"
#include "zlib_test_util.h"

namespace {

using namespace std::string_literals;
namespace zip = kofrel::zip;

/* ---- Building archives --------------------------------------------------- */

using zip_test::put16;
using zip_test::put32;
using zip_test::put64;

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
    std::optional<unsigned> date, time; /* MS-DOS, when not the sample's */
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
    put16(s, m.time.value_or(dos_time));
    put16(s, m.date.value_or(dos_date));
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

/* Local times as mktime gives them, in a zone with daylight saving, across
 * its changes (the hour that does not exist included; the one that comes
 * twice is mktime's guess either way). */
TEST_F(ZipTest, DosTimesAreLocalTimes) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    struct when {
        int year, month, day, hour, minute, second;
    } times[] = {
        {2021, 3, 14, 1, 59, 58}, {2021, 3, 14, 2, 30, 0}, {2021, 3, 14, 3, 0, 0},
        {2021, 3, 14, 1, 0, 2},   {2021, 11, 7, 0, 59, 58}, {2021, 11, 7, 2, 0, 0},
        {2021, 6, 15, 12, 34, 56}, {1980, 1, 1, 0, 0, 0},  {2107, 12, 31, 23, 59, 58},
    };
    std::vector<member> members;
    for (const when &w : times) {
        member m = file("t" + std::to_string(members.size()), "x");
        m.date = static_cast<unsigned>(((w.year - 1980) << 9) | (w.month << 5) | w.day);
        m.time = static_cast<unsigned>((w.hour << 11) | (w.minute << 5) | (w.second / 2));
        members.push_back(m);
    }
    reader rd(archive(members));
    for (const when &w : times) {
        struct tm tm {};
        tm.tm_year = w.year - 1900;
        tm.tm_mon = w.month - 1;
        tm.tm_mday = w.day;
        tm.tm_hour = w.hour;
        tm.tm_min = w.minute;
        tm.tm_sec = w.second;
        tm.tm_isdst = -1;
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(kofrel_entry_mtime(rd.entry), static_cast<int64_t>(mktime(&tm)))
            << w.year << "-" << w.month << "-" << w.day << " " << w.hour << ":" << w.minute;
    }
}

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

/* Refused with their header (KOFREL_FAILED: the entry is filled, but has
 * no data), so that extraction makes nothing of them; passed over by
 * their size, or fatal without one. */
TEST_F(ZipTest, UnreadableMembersFailAtTheirHeaderAndAreSkippedWhereTheirSizeIsKnown) {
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
        {imploded, "Unsupported ZIP compression method (imploded)", KOFREL_FAILED},
        {encrypted, "Encrypted ZIP members are not supported", KOFREL_FAILED},
        {imploded_deferred, "Unsupported ZIP compression method (imploded)", KOFREL_FATAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        reader rd(archive({r.m, file("next", "after")}));
        ASSERT_EQ(rd.next(), r.status);
        EXPECT_EQ(rd.error(), r.message);
        if (r.status == KOFREL_FAILED) {
            EXPECT_EQ(rd.path(), r.m.name);
            ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
            EXPECT_EQ(rd.data(), "after");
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

/* ---- The central directory, read where the archive is a file ----------- */

/* A member with what the central directory records of it besides its
 * sizes: a Unix host's mode, or 0 for a host that records none. */
struct listing {
    member m;
    uint32_t unix_mode = 0;
};

constexpr unsigned made_by_unix = 0x0314; /* Unix, 2.0 */
constexpr unsigned made_by_fat = 0x0014;

std::string central_header(const member &m, uint32_t unix_mode, uint64_t offset) {
    std::string s(zip::central_signature);
    put16(s, unix_mode != 0 ? made_by_unix : made_by_fat);
    put16(s, m.version);
    put16(s, m.flags);
    put16(s, m.method);
    put16(s, dos_time);
    put16(s, dos_date);
    put32(s, m.crc.value_or(crc_of(m.data)));
    put32(s, static_cast<uint32_t>(payload_of(m).size()));
    put32(s, static_cast<uint32_t>(m.data.size()));
    put16(s, static_cast<unsigned>(m.name.size()));
    put16(s, 0); /* extra field */
    put16(s, 0); /* comment */
    put16(s, 0); /* disk */
    put16(s, 0); /* internal attributes */
    put32(s, unix_mode << 16);
    put32(s, static_cast<uint32_t>(offset));
    return s + m.name;
}

struct directory_layout {
    std::string prefix; /* bytes before the archive that its offsets do not count */
    bool zip64 = false; /* a ZIP64 end record and locator; the end record saturated */
    /* The end record's offset saturated with no ZIP64 records, as Info-ZIP
     * writes ZIP64 members to a pipe. */
    bool saturated_offset = false;
};

/* The members, their central directory and the end records. */
std::string archive_with_directory(const std::vector<listing> &members,
                                   const directory_layout &layout = {}) {
    std::string body, directory;
    for (const listing &l : members) {
        directory += central_header(l.m, l.unix_mode, body.size());
        body += local_member(l.m);
    }
    std::string s = layout.prefix + body + directory;
    if (layout.zip64) {
        const uint64_t zip64_end_at = body.size() + directory.size();
        s += zip::zip64_end_signature;
        put64(s, zip::zip64_end::size - 12);
        put16(s, made_by_unix);
        put16(s, 45);
        put32(s, 0);
        put32(s, 0);
        put64(s, members.size());
        put64(s, members.size());
        put64(s, directory.size());
        put64(s, body.size());
        s += zip::zip64_locator_signature;
        put32(s, 0);
        put64(s, zip64_end_at);
        put32(s, 1);
    }
    const auto count = static_cast<unsigned>(layout.zip64 ? 0xffff : members.size());
    s += zip::end_signature;
    put32(s, 0); /* disks */
    put16(s, count);
    put16(s, count);
    put32(s, layout.zip64 ? 0xffffffff : static_cast<uint32_t>(directory.size()));
    put32(s, layout.zip64 || layout.saturated_offset ? 0xffffffff
                                                     : static_cast<uint32_t>(body.size()));
    put16(s, 0);
    return s;
}

/* What one header and its data gave. */
struct member_result {
    int status = 0;
    std::string path;
    mode_t mode = 0;
    std::string link;
    std::optional<int64_t> size;
    std::string data;
    int data_status = 0; /* of the last data read */
};

/* Every header to the first that is not OK, WARN or FAILED; its status
 * and message end the result. */
struct archive_result {
    std::vector<member_result> members;
    int end_status = 0;
    std::string error;
    int64_t end_position = 0; /* of the stream, when reading ends */
};

/* How a member's data is taken: passed over, read whole, or its first
 * bytes read and the rest passed over. */
enum class take { skip, whole, first_bytes };

enum class source { file, stream };

class fd_owner {
public:
    explicit fd_owner(int fd) : fd_(fd) {}
    ~fd_owner() {
        if (fd_ >= 0)
            close(fd_);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

/* Reads the archive from a memory file (so that the reader can reach the
 * central directory) or from a stream in 512-byte blocks; the data of the
 * nth member taken as plan(n) says. */
archive_result read_all(const std::string &bytes, source from,
                        const std::function<take(size_t)> &plan) {
    archive_result result;
    fd_owner fd(memfd_create("zip_test", 0));
    format_test::memory_client client{bytes, 512};
    kofrel_handle *h = kofrel_read_new();
    kofrel_read_support_format_zip(h);
    if (from == source::file) {
        EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(kofrel_read_open_fd(h, fd.get(), 10240), KOFREL_OK);
    } else {
        EXPECT_EQ(kofrel_read_open2(h, &client, nullptr, format_test::memory_read, nullptr,
                                    nullptr),
                  KOFREL_OK);
    }
    kofrel_entry *e = nullptr;
    int status;
    while ((status = kofrel_read_next_header(h, &e)) == KOFREL_OK || status == KOFREL_WARN ||
           status == KOFREL_FAILED) {
        member_result m;
        m.status = status;
        m.path = kofrel_entry_pathname(e);
        m.mode = kofrel_entry_mode(e);
        if (kofrel_entry_symlink(e) != nullptr)
            m.link = kofrel_entry_symlink(e);
        if (kofrel_entry_size_is_set(e))
            m.size = kofrel_entry_size(e);
        const void *block;
        size_t size;
        int64_t offset;
        const take how = plan(result.members.size());
        if (status != KOFREL_FAILED && how == take::first_bytes) {
            char first[1000];
            const ssize_t n = kofrel_read_data(h, first, sizeof first);
            m.data_status = n < 0 ? static_cast<int>(n) : KOFREL_OK;
            m.data.assign(first, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
        while (status != KOFREL_FAILED && how == take::whole &&
               (m.data_status = kofrel_read_data_block(h, &block, &size, &offset)) == KOFREL_OK)
            m.data.append(static_cast<const char *>(block), size);
        result.members.push_back(m);
    }
    result.end_status = status;
    result.end_position = kofrel_position_uncompressed(h);
    if (const char *text = kofrel_error_string(h))
        result.error = text;
    kofrel_read_finish(h);
    return result;
}

archive_result read_all(const std::string &bytes, source from, bool read_data = true) {
    return read_all(bytes, from, [=](size_t) { return read_data ? take::whole : take::skip; });
}

member stored_file(std::string name, std::string data, unsigned flags = 0) {
    member m = file(std::move(name), std::move(data));
    m.method = zip::method_stored;
    m.flags = flags;
    return m;
}

TEST_F(ZipTest, DirectoryGivesTypesPermissionsAndLinks) {
    member deflated_link = file("deflated-link", "a/longer/target/" + std::string(300, 'x'));
    struct row {
        listing l;
        mode_t mode;
        std::string link; /* the target, or else the data */
    } rows[] = {
        {{stored_file("script", "#!/bin/sh\n"), 0100750}, S_IFREG | 0750, ""},
        {{stored_file("private/", ""), 040700}, S_IFDIR | 0700, ""},
        {{stored_file("link", "target/path"), 0120777}, S_IFLNK | 0777, "target/path"},
        {{deflated_link, 0120755}, S_IFLNK | 0755, deflated_link.data},
        /* Info-ZIP records standard input as a FIFO. */
        {{file("-", "from a pipe"), 010600}, S_IFREG | 0600, ""},
        /* A name ending in "/" is a directory whatever the mode says. */
        {{stored_file("named-dir/", ""), 0100644}, S_IFDIR | 0644, ""},
        {{file("from-fat", "no Unix mode"), 0}, S_IFREG | 0644, ""},
    };
    std::vector<listing> listings;
    for (const row &r : rows)
        listings.push_back(r.l);
    listings.push_back({file("last", "after them all"), 0100600});
    const std::string bytes = archive_with_directory(listings);

    const archive_result got = read_all(bytes, source::file);
    ASSERT_EQ(got.members.size(), listings.size()) << got.error;
    EXPECT_EQ(got.end_status, KOFREL_EOF) << got.error;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const member_result &m = got.members[i];
        SCOPED_TRACE(m.path);
        EXPECT_EQ(m.status, KOFREL_OK);
        EXPECT_EQ(m.mode, rows[i].mode);
        EXPECT_EQ(m.link, rows[i].link);
        EXPECT_EQ(m.data, S_ISREG(rows[i].mode) ? rows[i].l.m.data : "");
        EXPECT_EQ(m.data_status, KOFREL_EOF);
        if (S_ISLNK(rows[i].mode)) {
            EXPECT_EQ(m.size, 0);
        }
    }
    EXPECT_EQ(got.members.back().data, "after them all");

    /* A stream has local headers only: the link is a file holding its
     * target, permissions are the defaults. */
    const archive_result streamed = read_all(bytes, source::stream);
    ASSERT_EQ(streamed.members.size(), listings.size()) << streamed.error;
    EXPECT_EQ(streamed.members[2].mode, S_IFREG | 0644);
    EXPECT_EQ(streamed.members[2].data, "target/path");
    EXPECT_EQ(streamed.members[0].mode, S_IFREG | 0644);
}

/* As Python's zipfile writes to a pipe: stored members whose sizes follow
 * their data, which only the central directory delimits. */
TEST_F(ZipTest, StoredMembersWithDescriptorsTakeTheirSizesFromTheDirectory) {
    const std::string text = sample_text();
    const std::vector<listing> listings = {
        {stored_file("stored", text, zip::flag_descriptor), 0100644},
        {stored_file("empty", "", zip::flag_descriptor), 0100644},
        {[&] {
             member m = file("deflated", text);
             m.flags = zip::flag_descriptor;
             return m;
         }(),
         0100644},
        {stored_file("plain", "after"), 0100644},
    };
    const std::string bytes = archive_with_directory(listings);
    for (const bool read_data : {true, false}) {
        SCOPED_TRACE(read_data ? "read" : "skipped");
        const archive_result got = read_all(bytes, source::file, read_data);
        ASSERT_EQ(got.members.size(), listings.size()) << got.error;
        EXPECT_EQ(got.end_status, KOFREL_EOF) << got.error;
        for (size_t i = 0; i < listings.size(); ++i) {
            EXPECT_EQ(got.members[i].size, static_cast<int64_t>(listings[i].m.data.size()));
            if (read_data) {
                EXPECT_EQ(got.members[i].data, listings[i].m.data) << got.members[i].path;
                EXPECT_EQ(got.members[i].data_status, KOFREL_EOF) << got.members[i].path;
            }
        }
    }
    /* A stream cannot tell where the first member ends, and says so. */
    const archive_result streamed = read_all(bytes, source::stream);
    EXPECT_EQ(streamed.end_status, KOFREL_FATAL);
    EXPECT_NE(streamed.error.find("read the archive from a file"), std::string::npos)
        << streamed.error;
}

TEST_F(ZipTest, MembersTheDirectoryDelimitsAreRefusedAndPassedOver) {
    member encrypted = stored_file("secret", "", zip::flag_encrypted | zip::flag_descriptor);
    encrypted.payload = "twelve bytes of ciphertext";
    const std::string bytes = archive_with_directory({{encrypted, 0100600},
                                                      {stored_file("open", "readable"), 0100644}});
    const archive_result got = read_all(bytes, source::file);
    ASSERT_EQ(got.members.size(), 2u) << got.error;
    EXPECT_EQ(got.members[0].status, KOFREL_FAILED);
    EXPECT_EQ(got.members[0].path, "secret");
    EXPECT_EQ(got.members[1].data, "readable");
    EXPECT_EQ(got.end_status, KOFREL_EOF) << got.error;
    /* Without the directory the member's end cannot be found. */
    const archive_result streamed = read_all(bytes, source::stream);
    EXPECT_TRUE(streamed.members.empty());
    EXPECT_EQ(streamed.end_status, KOFREL_FATAL);
    EXPECT_EQ(streamed.error, "Encrypted ZIP members are not supported");
}

/* Behind an executable or a split marker that the offsets do not count,
 * with ZIP64 end records whose locator then points short, and with an
 * offset saturated for want of them. */
TEST_F(ZipTest, DirectoryIsFoundBehindPrefixesAndThroughZip64EndRecords) {
    const std::vector<listing> listings = {{stored_file("dir/", ""), 040750},
                                           {file("dir/tool", "binary"), 0100755}};
    const std::string executable = "MZ" + std::string(5000, '\x90');
    for (const directory_layout &layout :
         {directory_layout{"", true}, directory_layout{executable},
          directory_layout{executable, true}, directory_layout{"PK00"},
          directory_layout{"", false, true}}) {
        SCOPED_TRACE(layout.prefix.size() + (layout.zip64 ? 1000000 : 0) +
                     (layout.saturated_offset ? 2000000 : 0));
        const archive_result got = read_all(archive_with_directory(listings, layout), source::file);
        ASSERT_EQ(got.members.size(), 2u) << got.error;
        EXPECT_EQ(got.end_status, KOFREL_EOF) << got.error;
        EXPECT_EQ(got.members[0].mode, S_IFDIR | 0750);
        EXPECT_EQ(got.members[1].mode, S_IFREG | 0755);
        EXPECT_EQ(got.members[1].data, "binary");
    }
}

/* Patches one field of an archive: `width` bytes little-endian at `at`. */
std::string patched(std::string bytes, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

TEST_F(ZipTest, DirectoryThatDisagreesWithTheLocalHeadersIsDamage) {
    const std::vector<listing> listings = {{file("one", "first"), 0100644},
                                           {file("two", "second"), 0100644}};
    const std::string good = archive_with_directory(listings);
    const size_t second_central = good.rfind(zip::central_signature);
    const size_t end_record = good.rfind(zip::end_signature);
    const std::string twice = central_header(listings[0].m, 0100644, 0);
    const std::string extra_listing =
        good.substr(0, end_record) + twice +
        patched(patched(good.substr(end_record), zip::end::total_entries, 3, 2),
                zip::end::directory_size, end_record - good.find(zip::central_signature) + twice.size(),
                4);
    struct row {
        std::string label;
        std::string bytes;
        size_t members_read; /* before the failure */
        const char *message;
    } rows[] = {
        {"other name", patched(good, second_central + zip::central::size + 1, 'W', 1), 1,
         "Damaged ZIP file: member \"two\" is \"tWo\" in the central directory"},
        {"other offset",
         patched(good, second_central + zip::central::local_header_offset,
                 local_member(listings[0].m).size() + 1, 4),
         1, "Damaged ZIP file: member \"two\" is not in the central directory"},
        {"member outside the archive",
         patched(good, second_central + zip::central::local_header_offset, 0x7fffff00, 4), 0,
         "Damaged ZIP central directory: a member lies outside the archive"},
        {"directory outside the file",
         patched(good, end_record + zip::end::directory_offset, 0x7fffff00, 4), 0,
         "Damaged ZIP central directory: it lies outside the file"},
        {"directory elsewhere", patched(good, second_central, 'X', 1), 0,
         "Damaged ZIP central directory"},
        {"wrong count", patched(good, end_record + zip::end::total_entries, 5, 2), 0,
         "Damaged ZIP central directory: wrong number of entries"},
        {"member listed twice", extra_listing, 2,
         "Damaged ZIP file: the central directory lists members the archive does not hold"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        const archive_result got = read_all(r.bytes, source::file);
        EXPECT_EQ(got.end_status, KOFREL_FATAL);
        EXPECT_EQ(got.members.size(), r.members_read);
        EXPECT_NE(got.error.find(r.message), std::string::npos) << got.error;
    }
}

TEST_F(ZipTest, LinkTargetsLongerThanAnyPathAreDamage) {
    const std::string bytes =
        archive_with_directory({{stored_file("link", std::string(40000, 'x')), 0120777}});
    const archive_result got = read_all(bytes, source::file);
    EXPECT_TRUE(got.members.empty());
    EXPECT_EQ(got.end_status, KOFREL_FATAL);
    EXPECT_EQ(got.error, "Damaged ZIP file: symbolic link target too long");
}

/* A directory larger than the reader holds is not read: a warning, and the
 * local headers alone, as from a stream.  The file is sparse: its zeros
 * take no room, and the reader never reads them. */
TEST_F(ZipTest, DirectoryTooLargeToHoldLeavesTheLocalHeaders) {
    constexpr off_t directory_size = off_t{200} << 20;
    const std::string first = local_member(stored_file("first", "data"));
    std::string end(zip::end_signature);
    put32(end, 0);
    put16(end, 1);
    put16(end, 1);
    put32(end, static_cast<uint32_t>(directory_size));
    put32(end, static_cast<uint32_t>(first.size()));
    put16(end, 0);
    fd_owner fd(memfd_create("zip_test", 0));
    const off_t end_at = static_cast<off_t>(first.size()) + directory_size;
    ASSERT_EQ(pwrite(fd.get(), first.data(), first.size(), 0),
              static_cast<ssize_t>(first.size()));
    ASSERT_EQ(pwrite(fd.get(), end.data(), end.size(), end_at), static_cast<ssize_t>(end.size()));
    kofrel_handle *h = kofrel_read_new();
    kofrel_read_support_format_zip(h);
    ASSERT_EQ(kofrel_read_open_fd(h, fd.get(), 10240), KOFREL_OK);
    kofrel_entry *e = nullptr;
    EXPECT_EQ(kofrel_read_next_header(h, &e), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(h), "ZIP central directory too large to hold: members are "
                                         "read from their local headers only");
    EXPECT_STREQ(kofrel_entry_pathname(e), "first");
    kofrel_read_finish(h);
}

TEST_F(ZipTest, EveryCutOfAnArchiveWithItsDirectoryFails) {
    member deferred = file("deferred", sample_text().substr(0, 3000));
    deferred.flags = zip::flag_descriptor;
    const std::string whole = archive_with_directory({{stored_file("link", "a"), 0120777},
                                                      {stored_file("stored", "data"), 0100600},
                                                      {deferred, 0100644}},
                                                     {"", true});
    for (const source from : {source::file, source::stream}) {
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE(std::to_string(cut) + (from == source::file ? " file" : " stream"));
            const archive_result got = read_all(whole.substr(0, cut), from);
            bool failed = got.end_status < KOFREL_WARN;
            for (const member_result &m : got.members)
                failed |= m.data_status < 0 || m.status < KOFREL_OK;
            EXPECT_TRUE(failed) << got.end_status;
            EXPECT_FALSE(got.error.empty());
        }
    }
}

/* ---- A file read with pread ---------------------------------------------- */

std::string random_bytes(std::mt19937 &rng, size_t size, bool compressible) {
    std::string s(size, '\0');
    for (char &c : s)
        c = static_cast<char>(compressible ? 'a' + rng() % 4 : rng());
    return s;
}

/* A random archive with its central directory: stored and deflated members
 * of random sizes (empty ones too), with data descriptors, signed or not,
 * and ZIP64 records, directories and links, Unix modes or none, behind a
 * prefix or not. */
std::string random_archive(std::mt19937 &rng) {
    std::vector<listing> listings;
    const size_t count = rng() % 10;
    for (size_t i = 0; i < count; ++i) {
        constexpr size_t sizes[] = {0, 1, 700, 5000, 70000};
        member m = file("m" + std::to_string(i), random_bytes(rng, sizes[rng() % 5], rng() % 2));
        m.method = rng() % 2 ? zip::method_stored : zip::method_deflated;
        uint32_t mode = 0100644;
        switch (rng() % 6) {
        case 0:
            m.name += "/";
            m.data.clear();
            m.method = zip::method_stored;
            mode = 040755;
            break;
        case 1:
            m.data = "target/" + std::to_string(i);
            mode = 0120777;
            break;
        default: break;
        }
        if (rng() % 3 == 0) {
            m.flags |= zip::flag_descriptor;
            m.descriptor_signature = rng() % 2;
            if (rng() % 2) {
                m.extra = extra_record(zip::extra_zip64, std::string(16, '\0'));
                m.zip64_descriptor = true;
            }
        }
        listings.push_back({m, rng() % 4 == 0 ? 0 : mode});
    }
    directory_layout layout;
    const std::string prefixes[] = {"", "", "PK00", "MZ" + random_bytes(rng, 3000, false)};
    layout.prefix = prefixes[rng() % 4];
    layout.zip64 = rng() % 3 == 0;
    return archive_with_directory(listings, layout);
}

/* The archive and copies of it damaged at random: bytes flipped anywhere
 * (headers, data, the central directory), a central size or offset
 * overwritten, cut short. */
std::vector<std::string> damaged_copies(std::mt19937 &rng, const std::string &whole) {
    std::vector<std::string> copies = {whole};
    for (int i = 0; i < 4; ++i) {
        std::string copy = whole;
        copy[rng() % copy.size()] ^= static_cast<char>(1 + rng() % 255);
        copies.push_back(copy);
    }
    for (size_t at = whole.find(zip::central_signature); at != std::string::npos;
         at = whole.find(zip::central_signature, at + 1)) {
        const size_t field = rng() % 2 ? zip::central::compressed_size
                                       : zip::central::local_header_offset;
        copies.push_back(patched(whole, at + field, rng() % (2 * whole.size()), 4));
    }
    copies.push_back(whole.substr(0, rng() % whole.size()));
    return copies;
}

/* Reading a file with pread is only a faster way to read it: the same
 * entries, data, statuses, messages and final stream position as reading
 * the same file through the stream, whether each member's data is read,
 * passed over, or left after its first bytes. */
TEST_F(ZipTest, FileReadWithPreadGivesWhatTheStreamGives) {
    std::mt19937 rng(20240617);
    size_t compared = 0;
    for (int round = 0; round < 60; ++round) {
        const std::string whole = random_archive(rng);
        for (const std::string &bytes : damaged_copies(rng, whole)) {
            std::vector<take> plan(16);
            for (take &t : plan)
                t = static_cast<take>(rng() % 3);
            const auto planned = [&](size_t n) { return plan[n % plan.size()]; };
            kofrel::zip::read_files_with_pread(false);
            const archive_result streamed = read_all(bytes, source::file, planned);
            kofrel::zip::read_files_with_pread(true);
            const archive_result fast = read_all(bytes, source::file, planned);
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(bytes.size()) +
                         " bytes: " + streamed.error);
            ASSERT_EQ(fast.members.size(), streamed.members.size()) << fast.error;
            for (size_t i = 0; i < fast.members.size(); ++i) {
                const member_result &f = fast.members[i], &s = streamed.members[i];
                SCOPED_TRACE(s.path);
                EXPECT_EQ(f.status, s.status);
                EXPECT_EQ(f.path, s.path);
                EXPECT_EQ(f.mode, s.mode);
                EXPECT_EQ(f.link, s.link);
                EXPECT_EQ(f.size, s.size);
                /* Damaged data fails within what the decoder was given at
                 * once: the bytes decoded before it may differ. */
                if (s.data_status < KOFREL_WARN) {
                    const size_t common = std::min(f.data.size(), s.data.size());
                    EXPECT_TRUE(f.data.compare(0, common, s.data, 0, common) == 0);
                } else {
                    EXPECT_TRUE(f.data == s.data);
                }
                EXPECT_EQ(f.data_status, s.data_status);
            }
            EXPECT_EQ(fast.end_status, streamed.end_status);
            EXPECT_EQ(fast.error, streamed.error);
            if (streamed.end_status == KOFREL_EOF) {
                EXPECT_EQ(fast.end_position, streamed.end_position);
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 400u);
}

/* The bytes this process has read with read() and pread() so far. */
uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

/* Listed from a file, members passed over are not read: only their local
 * headers, the central directory and the records around it are. */
TEST_F(ZipTest, ListingAFileReadsLittleMoreThanItsHeaders) {
    std::vector<listing> listings;
    for (int i = 0; i < 200; ++i)
        listings.push_back({stored_file("member" + std::to_string(i), std::string(100000, 'x')),
                            0100644});
    const std::string bytes = archive_with_directory(listings);
    const uint64_t before = bytes_read_so_far();
    const archive_result got = read_all(bytes, source::file, false);
    const uint64_t read = bytes_read_so_far() - before;
    ASSERT_EQ(got.members.size(), listings.size()) << got.error;
    EXPECT_EQ(got.end_status, KOFREL_EOF) << got.error;
    EXPECT_LT(read, bytes.size() / 20) << read << " of " << bytes.size() << " bytes read";
}

} // namespace
