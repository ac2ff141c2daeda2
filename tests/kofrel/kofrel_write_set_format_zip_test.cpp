// The zip writer: the bytes of local headers, descriptors, central headers
// and the end record; directories, symbolic links and the types refused;
// the UTF-8 name flag; MS-DOS times clamped to their range; the
// "compression" option; short and excess data; ZIP64 records where a
// size, an offset or the member count passes its field; and round trips
// through the library's reader.
//
// Archives are written unblocked (bytes_per_block 0), so the client sees
// exactly the format's output.  The sink keeps long runs of zero bytes as
// counts, so that members of gigabytes cost no memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

#include "kofrel.h"
#include "kofrel_endian.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_read_private.h" /* kofrel_entry_ptr */

namespace {

using namespace std::string_literals;

// The constant is 64 bits wide so that products such as 5 * GiB in the ZIP64 tests do not wrap in
// 32-bit arithmetic.
constexpr uint64_t GiB = uint64_t{1} << 30;

/* ---- The archive as written ------------------------------------------- */

/* Archive bytes in order; a write made only of zero bytes is kept as its
 * length.  Writes past `fail_after` bytes fail. */
class sparse_archive {
public:
    // With the default no write is refused. A test lowers this to the current size() to make the
    // next non-empty write fail.
    uint64_t fail_after = UINT64_MAX;

    uint64_t size() const { return size_; }

    // A write that would pass the limit is refused whole: nothing of it is stored and size_ stays
    // as it was, so the archive still holds exactly what was accepted before.
    ssize_t write(const void *buffer, size_t length) {
        if (size_ + length > fail_after)
            return -1;
        const auto *p = static_cast<const char *>(buffer);
        // Runs shorter than 4096 bytes are kept as plain bytes, so the few zeros inside headers do
        // not split the archive into many pieces. The length test also keeps an empty write out of
        // this branch, since all_of is true for an empty range.
        const bool zeros = length >= 4096 && std::all_of(p, p + length, [](char c) { return c == 0; });
        // Neighbouring runs merge, so gigabytes of zeros written in large blocks end up as one
        // piece whose length grows. A run after real bytes starts a new piece, because empty
        // `bytes` is what marks a run.
        if (zeros && !pieces_.empty() && pieces_.back().bytes.empty())
            pieces_.back().length += length;
        else if (zeros)
            pieces_.push_back({size_, length, {}});
        else if (!pieces_.empty() && !pieces_.back().bytes.empty())
            pieces_.back().bytes.append(p, length), pieces_.back().length += length;
        else
            pieces_.push_back({size_, length, std::string(p, length)});
        size_ += length;
        return static_cast<ssize_t>(length);
    }

    /* The n bytes at `offset` (fewer at the end). */
    std::string at(uint64_t offset, size_t n) const {
        // Pieces lie end to end in offset order, so one pass is enough and the length of `out`
        // tells how far the copy has come. With bytes at 0..99 and zeros from 100 on, at(90, 20)
        // takes 10 bytes from the first piece, then looks for offset 100 and appends 10 zeros from
        // the second.
        std::string out;
        for (const piece &pc : pieces_) {
            if (out.size() == n)
                break;
            const uint64_t end = pc.offset + pc.length;
            const uint64_t from = offset + out.size();
            if (from < pc.offset || from >= end)
                continue;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n - out.size(), end - from));
            if (pc.bytes.empty())
                out.append(take, '\0');
            else
                out.append(pc.bytes, static_cast<size_t>(from - pc.offset), take);
        }
        return out;
    }

    // This expands zero runs into real memory, so it suits small archives. The test past 4 GiB
    // uses at() on short ranges instead.
    std::string all() const { return at(0, static_cast<size_t>(size_)); }

    /* The read callback over the archive: zero runs come from one buffer. */
    static ssize_t read(kofrel_handle *, void *client, const void **block) {
        // The block handed back points into the archive or into the static zero buffer and nothing
        // is copied, so the archive must stay alive and unchanged while a reader works on it.
        auto *r = static_cast<reading *>(client);
        static const char zeros[65536] = {};
        const sparse_archive &a = *r->archive;
        // Steps over pieces that are used up. It is a loop rather than a single step because an
        // empty write can leave a piece of length 0.
        while (r->piece < a.pieces_.size() && r->within >= a.pieces_[r->piece].length)
            ++r->piece, r->within = 0;
        if (r->piece == a.pieces_.size())
            return 0;
        const piece &pc = a.pieces_[r->piece];
        // One call hands out at most 64 KiB, the size of the zero buffer. The same cap applies to
        // byte pieces, which therefore may take several calls, with `within` remembering the
        // place.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(pc.length - r->within, sizeof zeros));
        *block = pc.bytes.empty() ? zeros : pc.bytes.data() + r->within;
        r->within += n;
        return static_cast<ssize_t>(n);
    }

    // A reader's position is kept outside the archive, so reading leaves the archive const and
    // each reader can start from the beginning with a fresh cursor.
    struct reading {
        const sparse_archive *archive;
        size_t piece = 0;
        uint64_t within = 0;
    };

private:
    // The offset of a piece is the sum of the lengths before it. For a piece with bytes, `length`
    // equals bytes.size(); for a zero run it is the sole record of the size.
    struct piece {
        uint64_t offset;
        uint64_t length;
        std::string bytes; /* empty: a run of zeros */
    };
    std::vector<piece> pieces_;
    uint64_t size_ = 0;
};

// The client pointer given to kofrel_write_open is the sparse_archive itself, so it has to outlive
// the write handle. The tests get this by declaring the archive before the handle, as locals are
// destroyed in reverse order.
ssize_t sink_write(kofrel_handle *, void *data, const void *buffer, size_t length) {
    return static_cast<sparse_archive *>(data)->write(buffer, length);
}

// Finishing through the deleter releases the handle even when an ASSERT leaves the test early.
struct write_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_write_finish(a); }
};
using write_handle = std::unique_ptr<kofrel_handle, write_handle_deleter>;

// The format is set before its options, so that there is a format to take them, and all settings
// come before the open. The checks are EXPECT because the ASSERT macros return without a value and
// cannot be used in a function that returns a handle.
write_handle open_writer(sparse_archive &out, const char *options = nullptr) {
    write_handle a(kofrel_write_new());
    EXPECT_EQ(kofrel_write_set_format_zip(a.get()), KOFREL_OK);
    if (options != nullptr) {
        EXPECT_EQ(kofrel_write_set_format_options(a.get(), options), KOFREL_OK);
    }
    EXPECT_EQ(kofrel_write_set_bytes_per_block(a.get(), 0), KOFREL_OK);
    EXPECT_EQ(kofrel_write_open(a.get(), &out, nullptr, sink_write, nullptr), KOFREL_OK);
    return a;
}

// The default time is 2021-06-15 12:34:57 UTC, odd on purpose of the checks that see it rounded to
// 56 in MS-DOS form. The three times differ by a second each, so a writer that mixed up their
// order would be noticed. The additions go through uint64_t because callers pass INT64_MAX, where
// a signed addition would be undefined.
kofrel_entry_ptr make_entry(const std::string &path, mode_t mode, int64_t size = 0,
                            int64_t mtime = 1623760497) {
    kofrel_entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), path.c_str());
    kofrel_entry_set_mode(e.get(), mode);
    kofrel_entry_set_size(e.get(), size);
    kofrel_entry_set_mtime(e.get(), mtime, 0);
    /* A second and two later, wrapping at the end of the range. */
    kofrel_entry_set_atime(e.get(), static_cast<int64_t>(static_cast<uint64_t>(mtime) + 1), 0);
    kofrel_entry_set_ctime(e.get(), static_cast<int64_t>(static_cast<uint64_t>(mtime) + 2), 0);
    kofrel_entry_set_uid(e.get(), 1000);
    kofrel_entry_set_gid(e.get(), 70000); /* written as its low 16 bits */
    return e;
}

// The declared size stays 0 and no data is written for a link: the writer takes the target from
// the entry and stores it as the member's data.
kofrel_entry_ptr make_symlink(const std::string &path, const std::string &target) {
    kofrel_entry_ptr e = make_entry(path, S_IFLNK | 0777);
    kofrel_entry_copy_symlink(e.get(), target.c_str());
    return e;
}

/* One member of the archive to write: its entry and its data. */
struct member {
    kofrel_entry_ptr entry;
    std::string data;
};

// A failing ASSERT here returns from this helper alone; the calling test carries on. The data may
// be shorter than the entry's size, but not longer, since the whole of it must be accepted.
void write_member(kofrel_handle *a, const member &m) {
    ASSERT_EQ(kofrel_write_header(a, m.entry.get()), KOFREL_OK) << kofrel_error_string(a);
    if (!m.data.empty()) {
        ASSERT_EQ(kofrel_write_data(a, m.data.data(), m.data.size()),
                  static_cast<ssize_t>(m.data.size()));
    }
}

// The close is explicit for two reasons: its status is checked, and the directory and end record
// must be in `out` before the bytes are copied. The deleter runs after the return value has been
// made, which would be too late.
std::string write_archive(const std::vector<member> &members, const char *options = nullptr) {
    sparse_archive out;
    write_handle a = open_writer(out, options);
    for (const member &m : members)
        write_member(a.get(), m);
    EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    return out.all();
}

/* ---- Reading the bytes back (the layout as other readers see it) ------ */

uint64_t le(std::string_view b, size_t offset, size_t width) {
    // A field outside the buffer is reported as a failure and read as 0, so a damaged archive
    // fails the test without reading past the end. Any width other than 2 or 4 is decoded as 8
    // bytes, so callers must pass 2, 4 or 8.
    EXPECT_LE(offset + width, b.size());
    if (offset + width > b.size())
        return 0;
    const auto *p = b.data() + offset;
    return width == 2 ? kofrel_le16dec(p) : width == 4 ? kofrel_le32dec(p) : kofrel_le64dec(p);
}

/* The records of an extra field by id. */
std::vector<std::pair<unsigned, std::string>> extra_records(std::string_view extra) {
    // A record is a 2-byte id, a 2-byte length and that many bytes. Each turn moves on by at least
    // 4, so the loop ends even for empty records. If the last record claims more than is left,
    // substr gives what there is and the next position lies past the end.
    std::vector<std::pair<unsigned, std::string>> out;
    for (size_t pos = 0; pos + 4 <= extra.size();) {
        const auto id = static_cast<unsigned>(le(extra, pos, 2));
        const auto n = static_cast<size_t>(le(extra, pos + 2, 2));
        out.emplace_back(id, std::string(extra.substr(pos + 4, n)));
        pos += 4 + n;
    }
    return out;
}

// The word "absent" tells a missing record from one that is present but empty, as "Ux" is in
// central headers. If an id occurs twice, the first record is returned.
std::string record(std::string_view extra, unsigned id) {
    for (const auto &[i, data] : extra_records(extra))
        if (i == id)
            return data;
    return "absent"s;
}

/* The fields local and central headers share, in the same order: from
 * the flags to the extra field's length. */
struct header_fields {
    unsigned version, flags, method;
    uint32_t dos_time, crc;
    // The sizes are the raw 32-bit fields, widened. Where ZIP64 applies they stay 0xFFFFFFFF; the
    // real sizes must be taken from extra record 0x0001.
    uint64_t compressed, uncompressed;
    size_t name_length, extra_length;
};

// The flags are the anchor because the shared run starts at byte 6 of a local header and byte 8 of
// a central one, while the distances after it are the same. The version needed sits two bytes
// before the flags in both, so flags_at must be at least 2.
header_fields fields_at(std::string_view b, size_t flags_at) {
    header_fields h;
    h.flags = static_cast<unsigned>(le(b, flags_at, 2));
    h.method = static_cast<unsigned>(le(b, flags_at + 2, 2));
    h.dos_time = static_cast<uint32_t>(le(b, flags_at + 4, 4));
    h.crc = static_cast<uint32_t>(le(b, flags_at + 8, 4));
    h.compressed = le(b, flags_at + 12, 4);
    h.uncompressed = le(b, flags_at + 16, 4);
    h.name_length = static_cast<size_t>(le(b, flags_at + 20, 2));
    h.extra_length = static_cast<size_t>(le(b, flags_at + 22, 2));
    h.version = static_cast<unsigned>(le(b, flags_at - 2, 2));
    return h;
}

struct local_header : header_fields {
    std::string name, extra;
    // Counted from the start of the buffer given to local_at, not from the start of the archive.
    // The two agree when that buffer begins at archive offset 0.
    size_t data_offset;
};

// The fixed part is 30 bytes, then come the name, the extra field and the data. For "dir/f.txt"
// with 25 bytes of extra records the data starts at 30 + 9 + 25 = 64.
local_header local_at(std::string_view b, size_t at) {
    EXPECT_EQ(b.substr(at, 4), "PK\x03\x04"s);
    local_header h{fields_at(b, at + 6), {}, {}, 0};
    h.version &= 0xFF; /* one byte, then the host system */
    h.name = std::string(b.substr(at + 30, h.name_length));
    h.extra = std::string(b.substr(at + 30 + h.name_length, h.extra_length));
    h.data_offset = at + 30 + h.name_length + h.extra_length;
    return h;
}

struct central_header : header_fields {
    unsigned made_by;
    // The upper 16 bits hold the Unix mode, file type included, so tests shift by 16 to compare
    // it.
    uint32_t external;
    // The raw 32-bit field: 0xFFFFFFFF when the true offset is in the ZIP64 record.
    uint64_t offset;
    std::string name, extra;
};

struct directory {
    std::vector<central_header> members;
    // These keep the end record's own values, saturated ones included, so a test can check both
    // them and the ZIP64 values below.
    uint64_t entries = 0, size = 0, offset = 0; /* from the end record */
    bool zip64 = false;                         /* a ZIP64 end record and locator */
    uint64_t zip64_entries = 0, zip64_size = 0, zip64_offset = 0;
};

/* The end record (the last 22 bytes: no comment), the ZIP64 end record
 * and locator before it when present, and the central headers. */
directory directory_of(const sparse_archive &archive) {
    directory d;
    // The archive must hold at least 22 bytes, or the unsigned subtraction wraps.
    const uint64_t end_at = archive.size() - 22;
    const std::string end = archive.at(end_at, 22);
    EXPECT_EQ(end.substr(0, 4), "PK\x05\x06"s);
    d.entries = le(end, 10, 2);
    EXPECT_EQ(le(end, 8, 2), d.entries);
    d.size = le(end, 12, 4);
    d.offset = le(end, 16, 4);
    EXPECT_EQ(le(end, 20, 2), 0u);
    // The working copies decide where the central headers are read. They start from the end record
    // and are replaced by the ZIP64 values when a locator is found, while the fields in `d` keep
    // what was stored.
    uint64_t entries = d.entries, size = d.size, offset = d.offset;
    // The three trailing records take 56 + 20 + 22 = 98 bytes, so a smaller archive cannot hold a
    // ZIP64 record and locator, and looking for one might reach before its start.
    const std::string locator = archive.size() >= 98 ? archive.at(end_at - 20, 20) : "";
    if (locator.substr(0, 4) == "PK\x06\x07") {
        d.zip64 = true;
        const uint64_t record_at = le(locator, 8, 8);
        // The ZIP64 record has to lie directly before the locator, with no gap.
        EXPECT_EQ(record_at, end_at - 20 - 56);
        EXPECT_EQ(le(locator, 16, 4), 1u);
        const std::string z = archive.at(record_at, 56);
        EXPECT_EQ(z.substr(0, 4), "PK\x06\x06"s);
        // The record's size field leaves out the 4-byte signature and the 8-byte size field
        // itself: 56 - 12 = 44.
        EXPECT_EQ(le(z, 4, 8), 44u);
        EXPECT_EQ(le(z, 14, 2), 45u);
        EXPECT_EQ(le(z, 24, 8), le(z, 32, 8));
        entries = d.zip64_entries = le(z, 32, 8);
        size = d.zip64_size = le(z, 40, 8);
        offset = d.zip64_offset = le(z, 48, 8);
    }
    const std::string b = archive.at(offset, static_cast<size_t>(size));
    size_t at = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        EXPECT_EQ(b.substr(at, 4), "PK\x01\x02"s) << "member " << i;
        // EXPECT records the failure but does not stop, so the loop has to leave by itself. Going
        // on would parse unrelated bytes as lengths and repeat the failure for each remaining
        // entry.
        if (b.substr(at, 4) != "PK\x01\x02")
            break;
        central_header h{fields_at(b, at + 8), 0, 0, 0, {}, {}};
        h.made_by = static_cast<unsigned>(le(b, at + 4, 2));
        // The step to the next header adds up the fixed 46 bytes, the name and the extra field,
        // which is right only while the comment length is 0.
        EXPECT_EQ(le(b, at + 32, 2), 0u); /* comment */
        h.external = static_cast<uint32_t>(le(b, at + 38, 4));
        h.offset = le(b, at + 42, 4);
        h.name = b.substr(at + 46, h.name_length);
        h.extra = b.substr(at + 46 + h.name_length, h.extra_length);
        at += 46 + h.name_length + h.extra_length;
        d.members.push_back(std::move(h));
    }
    // The headers must fill the stated directory size exactly, so both leftover bytes and an entry
    // count that is too small are caught here.
    EXPECT_EQ(at, b.size()) << "the directory's size";
    return d;
}

// Puts the bytes into a sparse_archive so that small archives and those of gigabytes go through
// the same parser.
directory directory_of(const std::string &bytes) {
    sparse_archive a;
    a.write(bytes.data(), bytes.size());
    return directory_of(a);
}

uint32_t crc_of(std::string_view data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

std::string inflate_raw(std::string_view in) {
    z_stream z{};
    // Negative window bits select raw deflate, the form ZIP members use, with no zlib header or
    // checksum around it; 15 allows the full 32 KiB window.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    char buffer[16384];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    // All input is supplied at once and the output buffer is reused on each turn, with the part
    // filled being appended. Truncated input makes inflate return Z_BUF_ERROR once it can no
    // longer progress, so the loop ends and the check for Z_STREAM_END fails.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

std::string le32_bytes(uint32_t v) {
    char c[4];
    kofrel_le32enc(c, v);
    // The length is given explicitly because the bytes often contain zeros: 33 becomes 21 00 00 00
    // in hex, which a C string would cut after the first byte.
    return std::string(c, 4);
}

/* MS-DOS date (high half) and time fields. */
constexpr uint32_t dos(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                       unsigned second) {
    // Seconds are kept in units of two. For 2021-06-15 12:34:56 the date is 41 << 9 | 6 << 5 | 15
    // = 0x52CF and the time 12 << 11 | 34 << 5 | 28 = 0x645C, together 0x52CF645C. A year before
    // 1980 would wrap, so callers must stay in range.
    return ((year - 1980) << 9 | month << 5 | day) << 16 | hour << 11 | minute << 5 | second / 2;
}

/* Times in these tests are in UTC. */
class ZipWriter : public ::testing::Test {
protected:
    // MS-DOS times carry no zone and the expected values are written as UTC calendar times, so the
    // process zone is fixed before the first test of the suite. tzset makes the C library take up
    // the changed variable.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
};

/* ---- Member layout ------------------------------------------------------ */

TEST_F(ZipWriter, MemberLayoutStoredAndDeflated) {
    const std::string data = "hello, zip hello, zip hello, zip\n";
    struct {
        const char *options;
        unsigned method;
    } cases[] = {{nullptr, 8}, {"zip:compression=deflate", 8}, {"zip:compression=store", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options != nullptr ? c.options : "default");
        std::vector<member> members;
        members.push_back({make_entry("dir/f.txt", S_IFREG | 0640, 33), data});
        const std::string b = write_archive(members, c.options);

        const local_header h = local_at(b, 0);
        EXPECT_EQ(h.version, 20u);
        // Bit 3 says that a data descriptor follows the data. That is why the local header may
        // leave the CRC at 0, and the compressed size too when the member is deflated. A stored
        // member's compressed size is known beforehand and is written at once.
        EXPECT_EQ(h.flags, 0x0008u);
        EXPECT_EQ(h.method, c.method);
        EXPECT_EQ(h.dos_time, dos(2021, 6, 15, 12, 34, 56));
        EXPECT_EQ(h.crc, 0u);
        EXPECT_EQ(h.compressed, c.method == 0 ? 33u : 0u);
        EXPECT_EQ(h.uncompressed, 33u);
        EXPECT_EQ(h.name, "dir/f.txt");
        // The "UT" record takes 4 + 1 + 12 bytes, a flag byte and three times, and "Ux" takes 4 +
        // 4, two 16-bit ids: 17 + 8 = 25.
        ASSERT_EQ(h.extra.size(), 25u);
        EXPECT_EQ(record(h.extra, 0x5455),
                  "\x07"s + le32_bytes(1623760497) + le32_bytes(1623760498) +
                      le32_bytes(1623760499));
        // The group is cut to 70000 - 65536 = 4464, which is 0x1170, stored low byte first.
        EXPECT_EQ(record(h.extra, 0x7855), "\xe8\x03\x70\x11"s); /* 1000, 70000 & 0xFFFF */

        const directory d = directory_of(b);
        ASSERT_EQ(d.members.size(), 1u);
        const central_header &m = d.members[0];
        // The compressed size comes from the central header, as the local one holds 0 for a
        // deflated member. The descriptor is then expected right behind the data: signature, CRC
        // and two 32-bit sizes, 16 bytes in all.
        const size_t data_end = h.data_offset + m.compressed;
        const std::string stored = b.substr(h.data_offset, static_cast<size_t>(m.compressed));
        EXPECT_EQ(c.method == 0 ? stored : inflate_raw(stored), data);
        EXPECT_EQ(b.substr(data_end, 16), "PK\x07\x08"s + le32_bytes(crc_of(data)) +
                                              le32_bytes(static_cast<uint32_t>(m.compressed)) +
                                              le32_bytes(33));
        // The high byte 3 names Unix as the host system, which gives the external attributes their
        // meaning as a mode; the low byte 0x14 is 20, for version 2.0.
        EXPECT_EQ(m.made_by, 0x0314u);
        EXPECT_EQ(m.version, 20u);
        EXPECT_EQ(m.flags, 0x0008u);
        EXPECT_EQ(m.method, c.method);
        EXPECT_EQ(m.dos_time, h.dos_time);
        EXPECT_EQ(m.crc, crc_of(data));
        EXPECT_EQ(m.uncompressed, 33u);
        EXPECT_EQ(m.external, (S_IFREG | 0640u) << 16);
        EXPECT_EQ(m.offset, 0u);
        EXPECT_EQ(m.name, "dir/f.txt");
        // The central "UT" record keeps the flag byte 7 of the local one, yet holds the
        // modification time alone, hence its length of 5. "Ux" is present with no data. The s
        // suffix keeps the zero bytes in these literals.
        EXPECT_EQ(m.extra, "UT\x05\x00\x07"s + le32_bytes(1623760497) + "Ux\x00\x00"s);
        // With one member the directory must begin right after the descriptor, and the end record
        // must follow the directory with nothing between or behind.
        EXPECT_EQ(d.offset, data_end + 16);
        EXPECT_EQ(d.offset + d.size + 22, b.size());
        EXPECT_FALSE(d.zip64);
    }
}

TEST_F(ZipWriter, EndRecordListsEveryMemberInOrder) {
    std::vector<member> members;
    for (const char *name : {"one", "two", "three"})
        members.push_back({make_entry(name, S_IFREG | 0644, 4), "data"});
    const std::string b = write_archive(members);
    const directory d = directory_of(b);
    EXPECT_EQ(d.entries, 3u);
    ASSERT_EQ(d.members.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Each local header is reached through the offset in the central directory, so a wrong
        // offset shows up as a bad signature or another member's name.
        const local_header h = local_at(b, static_cast<size_t>(d.members[i].offset));
        EXPECT_EQ(h.name, d.members[i].name);
    }
    EXPECT_EQ(d.members[2].name, "three");
}

TEST_F(ZipWriter, DirectoriesAndSymbolicLinks) {
    std::vector<member> members;
    // The declared size of 4096 must be ignored for a directory: the member is expected to hold no
    // data. Its name gains the closing slash, while "e/" below, which has one already, must not
    // get a second.
    members.push_back({make_entry("d", S_IFDIR | 0755, 4096), ""});
    members.push_back({make_entry("e/", S_IFDIR | 0700), ""});
    members.push_back({make_symlink("d/link", "../target"), ""});
    members.push_back({make_entry("empty", S_IFREG | 0600), ""});
    const std::string b = write_archive(members);
    const directory d = directory_of(b);
    ASSERT_EQ(d.members.size(), 4u);
    struct {
        const char *name;
        uint32_t mode;
        const char *data;
    } expected[] = {{"d/", S_IFDIR | 0755, ""},
                    {"e/", S_IFDIR | 0700, ""},
                    {"d/link", S_IFLNK | 0777, "../target"},
                    {"empty", S_IFREG | 0600, ""}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        const central_header &m = d.members[i];
        const local_header h = local_at(b, static_cast<size_t>(m.offset));
        EXPECT_EQ(h.name, expected[i].name);
        EXPECT_EQ(m.name, expected[i].name);
        /* Nothing to deflate: stored, the sizes in the local header. */
        EXPECT_EQ(h.method, 0u);
        EXPECT_EQ(m.method, 0u);
        // For the link this is 9, the length of "../target", although its entry declares size 0.
        EXPECT_EQ(h.compressed, std::strlen(expected[i].data));
        EXPECT_EQ(m.external >> 16, expected[i].mode);
        EXPECT_EQ(m.crc, crc_of(expected[i].data));
        EXPECT_EQ(b.substr(h.data_offset, std::strlen(expected[i].data)), expected[i].data);
    }
}

TEST_F(ZipWriter, TypesZipCannotHoldAreRefusedAndTheArchiveGoesOn) {
    sparse_archive out;
    write_handle a = open_writer(out);
    // A regular file that also has a hard link target is refused because of the link, whatever its
    // type and size.
    kofrel_entry_ptr linked = make_entry("second-link", S_IFREG | 0644, 0);
    kofrel_entry_copy_hardlink(linked.get(), "first-link");
    struct {
        kofrel_entry_ptr entry;
        const char *message;
    } refused[] = {
        {make_entry("fifo", S_IFIFO | 0644), "Filetype not supported"},
        {make_entry("chr", S_IFCHR | 0644), "Filetype not supported"},
        {make_entry("sock", S_IFSOCK | 0644), "Filetype not supported"},
        {std::move(linked), "Hard links are not supported in ZIP archives"},
        {make_entry("file/", S_IFREG | 0644, 1), "Pathname ends in '/' but is not a directory"},
        {make_symlink("link/", "target"), "Pathname ends in '/' but is not a directory"},
        {make_entry(std::string(65536, 'n'), S_IFREG | 0644), "Pathname too long for the ZIP format"},
    };
    // All refusals go through one open handle. Each must return KOFREL_FAILED and not a fatal
    // status, and data offered after it must be dropped with a count of 0, so that nothing stray
    // reaches the archive.
    for (const auto &r : refused) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(kofrel_write_header(a.get(), r.entry.get()), KOFREL_FAILED);
        EXPECT_STREQ(kofrel_error_string(a.get()), r.message);
        EXPECT_EQ(kofrel_write_data(a.get(), "x", 1), 0);
    }
    // The name length is a 16-bit field, so 65535 bytes is the longest name that fits and 65536,
    // refused above, the first that does not.
    kofrel_entry_ptr longest = make_entry(std::string(65535, 'n'), S_IFREG | 0644, 2);
    ASSERT_EQ(kofrel_write_header(a.get(), longest.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_data(a.get(), "ok", 2), 2);
    ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    const directory d = directory_of(out);
    ASSERT_EQ(d.members.size(), 1u);
    EXPECT_EQ(d.members[0].name.size(), 65535u);
    // Finding this header at offset 0 shows that the refused entries wrote no bytes at all.
    EXPECT_EQ(local_at(out.all(), 0).name.size(), 65535u);
}

TEST_F(ZipWriter, Utf8FlagOnlyForValidNonAsciiNames) {
    struct {
        std::string name;
        bool utf8;
    } cases[] = {
        {"plain.txt", false},
        {"\xc3\xbcn\xc3\xaf.txt", true},        /* two-byte forms */
        {"\xe2\x82\xac", true},                 /* three bytes */
        {"\xf0\x9f\x98\x80", true},             /* four bytes */
        {"latin1-\xfc", false},                 /* not UTF-8 */
        {"\xc0\xaf", false},                    /* over-long '/' */
        {"\xe0\x80\xaf", false},                /* over-long, three bytes */
        {"\xed\xa0\x80", false},                /* a surrogate */
        {"\xf4\x90\x80\x80", false},            /* past U+10FFFF */
        {"cut-\xe2\x82", false},                /* sequence cut short */
        {"\x80stray", false},                   /* stray continuation */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<member> members;
        members.push_back({make_entry(c.name, S_IFREG | 0644), ""});
        const std::string b = write_archive(members);
        // Bit 3 is set in each case, so the flags are 0x0008, or 0x0808 for a name marked as
        // UTF-8. Whether marked or not, the name bytes must come out unchanged, as checked below.
        const unsigned expected = 0x0008u | (c.utf8 ? 0x0800u : 0u);
        EXPECT_EQ(local_at(b, 0).flags, expected);
        const directory d = directory_of(b);
        ASSERT_EQ(d.members.size(), 1u);
        EXPECT_EQ(d.members[0].flags, expected);
        EXPECT_EQ(d.members[0].name, c.name);
    }
}

TEST_F(ZipWriter, DosTimesAreClampedNotWrapped) {
    const uint32_t earliest = dos(1980, 1, 1, 0, 0, 0);
    // The year field has 7 bits, so 1980 + 127 = 2107 is the last year it can hold. Seconds stop
    // at 58 because the field counts pairs, 29 at most.
    const uint32_t latest = dos(2107, 12, 31, 23, 59, 58);
    struct {
        int64_t mtime;
        uint32_t expected;
    } cases[] = {
        {315532800, earliest},                      /* 1980-01-01 00:00:00 */
        {315532799, earliest},                      /* a second before */
        {0, earliest},
        {-86400 * 365, earliest},
        {INT64_MIN, earliest},
        {1623760497, dos(2021, 6, 15, 12, 34, 56)}, /* the odd second dropped */
        {4354819199, latest},                       /* 2107-12-31 23:59:59 */
        {4354819200, latest},                       /* 2108-01-01 */
        {253402300800, latest},                     /* year 10000 */
        {INT64_MAX, latest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mtime);
        std::vector<member> members;
        members.push_back({make_entry("f", S_IFREG | 0644, 0, c.mtime), ""});
        const std::string b = write_archive(members);
        EXPECT_EQ(local_at(b, 0).dos_time, c.expected);
        EXPECT_EQ(directory_of(b).members.at(0).dos_time, c.expected);
    }
}

/* "UT" holds what readers taking its 32 bits as signed and those taking
 * them as unsigned read alike: later times are clamped to early 2038,
 * earlier ones to 1970, all three of them. */
TEST_F(ZipWriter, ExtendedTimestampsAreClampedNotWrapped) {
    // The values are chosen so that plain truncation would show: the low 32 bits of 1 << 32 are 0,
    // which would read as 1970, and those of INT64_MAX are all ones, which a signed reader takes
    // as -1.
    struct {
        int64_t time;
        uint32_t expected;
    } cases[] = {
        {1623760497, 1623760497}, {0, 0},          {INT32_MAX, INT32_MAX},
        {5000000000, INT32_MAX},  /* 2128, whose low 32 bits are 1992 */
        {int64_t{1} << 32, INT32_MAX}, {INT64_MAX, INT32_MAX},
        {-1, 0}, {-5000000000, 0}, {INT64_MIN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        std::vector<member> members;
        members.push_back({make_entry("f", S_IFREG | 0644, 0, c.time), ""});
        // make_entry sets these one and two seconds later; they are set equal here so that one
        // expected value serves for all three times.
        kofrel_entry_set_atime(members[0].entry.get(), c.time, 0);
        kofrel_entry_set_ctime(members[0].entry.get(), c.time, 0);
        const std::string b = write_archive(members);
        const std::string t = le32_bytes(c.expected);
        EXPECT_EQ(record(local_at(b, 0).extra, 0x5455), "\x07"s + t + t + t);
        EXPECT_EQ(record(directory_of(b).members.at(0).extra, 0x5455), "\x07"s + t);
    }
}

TEST_F(ZipWriter, CompressionOption) {
    struct {
        const char *options;
        int status;
    } cases[] = {
        {"zip:compression=store", KOFREL_OK},
        {"zip:compression=deflate", KOFREL_OK},
        {"compression=store", KOFREL_OK},
        {"zip:compression=lzma", KOFREL_WARN},
        {"zip:!compression", KOFREL_WARN},
        {"zip:level=3", KOFREL_WARN},
        {"zip:threads=0", KOFREL_OK},
        {"zip:threads=12", KOFREL_OK},
        {"zip:threads=many", KOFREL_WARN},
        {"zip:!threads", KOFREL_WARN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        // A fresh handle for each case keeps one option's outcome from touching the next. Options
        // are tried without opening an archive, so a value or key that is not accepted must
        // already be reported here, as a warning rather than a failure.
        write_handle a(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_format_zip(a.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_set_format_options(a.get(), c.options), c.status);
    }
}

TEST_F(ZipWriter, SelectedByNameAndByCode) {
    for (bool by_name : {true, false}) {
        write_handle a(kofrel_write_new());
        // Both ways of choosing the format must leave the handle with the same code and name,
        // before any archive is opened.
        ASSERT_EQ(by_name ? kofrel_write_set_format_by_name(a.get(), "zip")
                          : kofrel_write_set_format(a.get(), KOFREL_FORMAT_ZIP),
                  KOFREL_OK);
        EXPECT_EQ(kofrel_format(a.get()), KOFREL_FORMAT_ZIP);
        EXPECT_STREQ(kofrel_format_name(a.get()), "ZIP");
    }
}

/* Short data is completed with zeros, so that the local header's size,
 * the descriptor and the central directory agree; data past the size is
 * not taken. */
TEST_F(ZipWriter, ShortDataPaddedExcessRefused) {
    for (const char *options : {"zip:compression=store", "zip:compression=deflate"}) {
        SCOPED_TRACE(options);
        sparse_archive out;
        write_handle a = open_writer(out, options);
        kofrel_entry_ptr shorter = make_entry("short", S_IFREG | 0644, 10);
        kofrel_entry_ptr longer = make_entry("long", S_IFREG | 0644, 3);
        ASSERT_EQ(kofrel_write_header(a.get(), shorter.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_write_data(a.get(), "abcd", 4), 4);
        // Starting the next member is what completes the short one: 4 of 10 bytes were given, so 6
        // zeros must be added before this header is written.
        ASSERT_EQ(kofrel_write_header(a.get(), longer.get()), KOFREL_OK);
        // Only the 3 bytes that still fit are taken from the 12 offered. The next call finds no
        // room left and returns 0, which is not an error.
        EXPECT_EQ(kofrel_write_data(a.get(), "xyz-too-much", 12), 3);
        EXPECT_EQ(kofrel_write_data(a.get(), "more", 4), 0);
        ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);

        const directory d = directory_of(out);
        ASSERT_EQ(d.members.size(), 2u);
        EXPECT_EQ(d.members[0].uncompressed, 10u);
        EXPECT_EQ(d.members[0].crc, crc_of("abcd\0\0\0\0\0\0"s));
        EXPECT_EQ(d.members[1].uncompressed, 3u);
        EXPECT_EQ(d.members[1].crc, crc_of("xyz"));

        // The reader compares the data with the recorded size and CRC on its own, so a data status
        // of 0 confirms that the padding is covered by both.
        format_test::memory_reader r(kofrel_read_support_format_zip, out.all(), 4096, false);
        ASSERT_EQ(r.next(), KOFREL_OK);
        EXPECT_EQ(r.data(), "abcd\0\0\0\0\0\0"s);
        EXPECT_EQ(r.last_data_status, 0) << r.error();
        ASSERT_EQ(r.next(), KOFREL_OK);
        EXPECT_EQ(r.data(), "xyz");
        EXPECT_EQ(r.last_data_status, 0) << r.error();
        EXPECT_EQ(r.next(), KOFREL_EOF);
    }
}

/* ---- ZIP64 -------------------------------------------------------------- */

/* The local header is written before the data, so whether it carries its
 * sizes in ZIP64 follows from the declared size; deflate may grow data by
 * a little, so a deflated member switches earlier.  Only the header is
 * looked at: the output fails after it. */
TEST_F(ZipWriter, Zip64LocalHeaderFromTheDeclaredSize) {
    struct {
        const char *options;
        int64_t size;
        bool zip64;
    } cases[] = {
        {"zip:compression=store", 0xFFFFFFFE, false},
        {"zip:compression=store", 0xFFFFFFFF, true},
        {"zip:compression=store", 5 * GiB, true},
        {"zip:compression=deflate", 0xFF000000, false},
        {"zip:compression=deflate", 0xFFF00000, true},
        {"zip:compression=deflate", 0xFFFFFFFF, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.options << " " << c.size);
        sparse_archive out;
        write_handle a = open_writer(out, c.options);
        kofrel_entry_ptr e = make_entry("big", S_IFREG | 0644, c.size);
        ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK);
        // With the limit at the current size the next non-empty write fails, so closing ends in
        // KOFREL_FATAL instead of completing gigabytes of missing data. The header accepted before
        // stays readable.
        out.fail_after = out.size();
        EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_FATAL);

        const local_header h = local_at(out.all(), 0);
        const bool stored = h.method == 0;
        EXPECT_EQ(h.version, c.zip64 ? 45u : 20u);
        // The ZIP64 record adds a 4-byte head and two 8-byte sizes to the usual 25 bytes, which
        // makes 45. That the required version is also 45 is a coincidence.
        EXPECT_EQ(h.extra.size(), c.zip64 ? 45u : 25u);
        if (c.zip64) {
            EXPECT_EQ(h.compressed, 0xFFFFFFFFu);
            EXPECT_EQ(h.uncompressed, 0xFFFFFFFFu);
            const std::string z = record(h.extra, 0x0001);
            ASSERT_EQ(z.size(), 16u);
            // The uncompressed size comes first in the record, then the compressed one. For a
            // deflated member the second is not known yet and is 0.
            EXPECT_EQ(le(z, 0, 8), static_cast<uint64_t>(c.size));
            EXPECT_EQ(le(z, 8, 8), stored ? static_cast<uint64_t>(c.size) : 0u);
        } else {
            EXPECT_EQ(h.uncompressed, static_cast<uint64_t>(c.size));
            EXPECT_EQ(record(h.extra, 0x0001), "absent");
        }
    }
}

/* A stored member of 4 GiB and more, then one that starts past 4 GiB: the
 * sizes and the second offset go into ZIP64 records, the descriptor's
 * sizes are 64-bit, and the directory past 4 GiB needs the ZIP64 end
 * record.  The library's reader reads it all back. */
TEST_F(ZipWriter, MemberAndArchivePast4GiB) {
    // 4294967296 + 12345 = 4294979641, beyond what a 32-bit size field can hold.
    const int64_t huge = static_cast<int64_t>(4 * GiB + 12345);
    sparse_archive out;
    {
        write_handle a = open_writer(out, "zip:compression=store");
        kofrel_entry_ptr big = make_entry("big", S_IFREG | 0644, huge);
        ASSERT_EQ(kofrel_write_header(a.get(), big.get()), KOFREL_OK);
        /* The data is all zeros: the writer completes it. */
        std::vector<member> after;
        after.push_back({make_entry("after", S_IFREG | 0644, 5), "after"});
        write_member(a.get(), after[0]);
        ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK) << kofrel_error_string(a.get());
    }
    const directory d = directory_of(out);
    ASSERT_EQ(d.members.size(), 2u);
    EXPECT_TRUE(d.zip64);
    EXPECT_EQ(d.entries, 2u);
    EXPECT_EQ(d.offset, 0xFFFFFFFFu);
    EXPECT_GT(d.zip64_offset, 4 * GiB);

    const central_header &big = d.members[0];
    EXPECT_EQ(big.version, 45u);
    EXPECT_EQ(big.made_by, 0x032Du);
    EXPECT_EQ(big.compressed, 0xFFFFFFFFu);
    EXPECT_EQ(big.uncompressed, 0xFFFFFFFFu);
    // An offset of 0 fits its field, so it stays there and the ZIP64 record has just the two
    // sizes, 16 bytes. A ZIP64 record lists only the fields that are saturated in the header.
    EXPECT_EQ(big.offset, 0u);
    std::string z = record(big.extra, 0x0001);
    ASSERT_EQ(z.size(), 16u);
    EXPECT_EQ(le(z, 0, 8), static_cast<uint64_t>(huge));
    EXPECT_EQ(le(z, 8, 8), static_cast<uint64_t>(huge));
    // The first 200 bytes are enough for the header, which takes 30 + 3 + 45 = 78. Because the
    // buffer starts at offset 0, data_offset is also valid in the whole archive.
    const local_header h = local_at(out.at(0, 200), 0);
    const std::string descriptor = out.at(h.data_offset + static_cast<uint64_t>(huge), 24);
    EXPECT_EQ(descriptor.substr(0, 8), "PK\x07\x08"s + le32_bytes(big.crc));
    EXPECT_EQ(le(descriptor, 8, 8), static_cast<uint64_t>(huge));
    EXPECT_EQ(le(descriptor, 16, 8), static_cast<uint64_t>(huge));

    const central_header &after = d.members[1];
    // The second member follows the descriptor directly: 78 + 4294979641 + 24 = 4294979743. The
    // descriptor is 24 bytes here, 8 more than usual, as both sizes are 64-bit.
    const uint64_t after_offset = h.data_offset + static_cast<uint64_t>(huge) + 24;
    EXPECT_EQ(after.version, 45u);
    EXPECT_EQ(after.offset, 0xFFFFFFFFu);
    // The size fits its field, so the offset alone goes into the ZIP64 record, which is then 8
    // bytes long.
    EXPECT_EQ(after.uncompressed, 5u);
    z = record(after.extra, 0x0001);
    ASSERT_EQ(z.size(), 8u);
    EXPECT_EQ(le(z, 0, 8), after_offset);
    EXPECT_EQ(local_at(out.at(after_offset, 100), 0).name, "after");

    kofrel_handle *r = kofrel_read_new();
    ASSERT_EQ(kofrel_read_support_format_zip(r), KOFREL_OK);
    // The cursor is a local that the read callback advances through its client pointer, so it must
    // live until the handle is finished.
    sparse_archive::reading client{&out};
    ASSERT_EQ(kofrel_read_open(r, &client, nullptr, sparse_archive::read, nullptr), KOFREL_OK);
    kofrel_entry *e = nullptr;
    ASSERT_EQ(kofrel_read_next_header(r, &e), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_pathname(e), "big");
    EXPECT_EQ(kofrel_read_data_skip(r), KOFREL_OK) << kofrel_error_string(r);
    ASSERT_EQ(kofrel_read_next_header(r, &e), KOFREL_OK) << kofrel_error_string(r);
    EXPECT_STREQ(kofrel_entry_pathname(e), "after");
    char buffer[16] = {};
    // The buffer is larger than the member on purpose: the first call must stop at 5 bytes, and
    // the second must report the end with 0.
    EXPECT_EQ(kofrel_read_data(r, buffer, sizeof buffer), 5);
    EXPECT_EQ(kofrel_read_data(r, buffer, sizeof buffer), 0) << kofrel_error_string(r);
    EXPECT_EQ(kofrel_read_next_header(r, &e), KOFREL_EOF);
    kofrel_read_finish(r);
}

/* 0xFFFF in the end record's counts sends readers to the ZIP64 end
 * record, so that many members need it already. */
TEST_F(ZipWriter, Zip64EndRecordFrom65535Members) {
    // 65534 is the largest count that fits without meeting the marker value, 65535 the first that
    // equals it, and 70000 does not fit in 16 bits at all.
    for (uint64_t count : {65534u, 65535u, 70000u}) {
        SCOPED_TRACE(count);
        sparse_archive out;
        write_handle a = open_writer(out);
        for (uint64_t i = 0; i < count; ++i) {
            kofrel_entry_ptr e = make_entry(std::to_string(i), S_IFREG | 0644);
            ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK);
        }
        ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
        const directory d = directory_of(out);
        const bool zip64 = count >= 65535;
        EXPECT_EQ(d.zip64, zip64);
        EXPECT_EQ(d.entries, zip64 ? 0xFFFFu : count);
        if (zip64) {
            EXPECT_EQ(d.zip64_entries, count);
            EXPECT_EQ(d.zip64_offset, d.offset); /* below 4 GiB: in both */
            EXPECT_EQ(d.zip64_size, d.size);
        }
        ASSERT_EQ(d.members.size(), count);
        EXPECT_EQ(d.members.back().name, std::to_string(count - 1));
        // The ZIP64 end record does not raise the version of the members: this one is small and
        // starts below 4 GiB, so 20 is still enough.
        EXPECT_EQ(d.members.back().version, 20u);
    }
}

/* ---- Round trip ------------------------------------------------------- */

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The generator below stays at 0 forever once its state is 0, so 1 is added; seed 0 then
    // starts from 1. The same size and seed give the same bytes on each run.
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // About one byte in seven can take any value and the others are letters from 'a' to 'e',
        // so deflate shrinks the data but still has real work to do.
        c = static_cast<char>(x % 7 == 0 ? x >> 24 : 'a' + x % 5); /* some compressible */
    }
    return s;
}

/* Large members deflated on threads: the archive is the same for any
 * count, and reads back; short data is completed there too. */
TEST_F(ZipWriter, ThreadsGiveTheSameArchiveForAnyCount) {
    const std::string large = pattern(3000017, 4);
    std::string archives[3];
    const char *options[] = {"zip:threads=1", "zip:threads=4", "zip:threads=0"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(options[i]);
        sparse_archive out;
        write_handle a = open_writer(out, options[i]);
        std::vector<member> members;
        members.push_back({make_entry("large", S_IFREG | 0644, 3000017), large});
        members.push_back({make_entry("small", S_IFREG | 0644, 5), "small"});
        for (const member &m : members)
            write_member(a.get(), m);
        kofrel_entry_ptr shorter = make_entry("short", S_IFREG | 0644, 700000);
        // This member gets 1000 of its 700000 bytes, and it is the close that must add the other
        // 699000 zeros.
        ASSERT_EQ(kofrel_write_header(a.get(), shorter.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_write_data(a.get(), large.data(), 1000), 1000);
        ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
        archives[i] = out.all();

        format_test::memory_reader r(kofrel_read_support_format_zip, archives[i], 10240, false);
        for (const std::string &want : {large, "small"s, large.substr(0, 1000) + std::string(699000, '\0')}) {
            ASSERT_EQ(r.next(), KOFREL_OK) << r.error();
            // The comparison is made first and its result checked, so a failure does not print
            // megabytes of data.
            EXPECT_EQ(r.data() == want, true) << kofrel_entry_pathname(r.entry);
            EXPECT_EQ(r.last_data_status, 0) << r.error();
        }
        EXPECT_EQ(r.next(), KOFREL_EOF);
        // Guards against a pass in which all three archives agree merely because nothing was
        // deflated.
        EXPECT_LT(directory_of(archives[i]).members.at(0).compressed, large.size());
    }
    EXPECT_EQ(archives[0] == archives[1], true);
    EXPECT_EQ(archives[0] == archives[2], true);
}

/* Random runs (incompressible) among text, written in pieces of random
 * sizes: chunks that look random are stored, and the archive depends on
 * the data alone, not on how it was handed over.  With the probe off the
 * data reads back the same, only larger random runs cost deflate time. */
TEST_F(ZipWriter, IncompressibleChunksAreStoredWhateverTheWriteSizes) {
    // The standard fixes the output of mt19937 for a given seed, so the data is the same on each
    // platform. Lengths are taken with % because the library's distributions may differ between
    // implementations.
    std::mt19937 random(20261231);
    std::string data;
    for (int run = 0; run < 24; ++run) {
        const size_t length = 1 + random() % 200000;
        if (run % 2 == 0) {
            for (size_t i = 0; i < length; ++i)
                data += static_cast<char>(random());
        } else {
            data += pattern(length, static_cast<unsigned>(run));
        }
    }
    /* A random block repeated inside deflate's window: still deflated. */
    std::string block(16384, '\0');
    for (char &c : block)
        c = static_cast<char>(random());
    // Each 16 KiB block looks random by itself, but its copy lies 16384 bytes back, within the 32
    // KiB window, so deflate can still find it. The 65536 bytes should shrink to little more than
    // one block.
    const std::string repeated = block + block + block + block;
    const std::vector<const std::string *> contents{&data, &repeated};

    // The seed changes nothing but how the data is cut into writes. Pieces run from 1 to 150000
    // bytes, clipped to what is left, so the cuts fall at different places in each call.
    const auto write_in_pieces = [&](const char *options, unsigned seed) {
        std::mt19937 sizes(seed);
        sparse_archive out;
        write_handle a = open_writer(out, options);
        for (const std::string *d : contents) {
            kofrel_entry_ptr e = make_entry(d == &data ? "mixed" : "repeated", S_IFREG | 0644,
                                            static_cast<int64_t>(d->size()));
            EXPECT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK);
            for (size_t done = 0; done < d->size();) {
                const size_t n = std::min<size_t>(d->size() - done, 1 + sizes() % 150000);
                EXPECT_EQ(kofrel_write_data(a.get(), d->data() + done, n), static_cast<ssize_t>(n));
                done += n;
            }
        }
        EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
        return out.all();
    };
    const std::string probed = write_in_pieces(nullptr, 1);
    EXPECT_EQ(write_in_pieces(nullptr, 2) == probed, true);
    // Naming the option must give the same bytes as leaving it out, which shows that it is on by
    // default.
    EXPECT_EQ(write_in_pieces("zip:store-incompressible", 3) == probed, true);
    const std::string plain = write_in_pieces("zip:!store-incompressible", 4);
    // The two settings must differ, or the comparisons below would be made between equal archives
    // and prove nothing.
    EXPECT_EQ(plain == probed, false);

    for (const std::string *archive : {&probed, &plain}) {
        format_test::memory_reader r(kofrel_read_support_format_zip, *archive, 10240, false);
        for (const std::string *want : contents) {
            ASSERT_EQ(r.next(), KOFREL_OK) << r.error();
            EXPECT_EQ(r.data() == *want, true) << kofrel_entry_pathname(r.entry);
            EXPECT_EQ(r.last_data_status, 0) << r.error();
        }
        EXPECT_EQ(r.next(), KOFREL_EOF);
    }
    const directory with = directory_of(probed), without = directory_of(plain);
    /* Stored random runs cost no more than deflate's own stored blocks. */
    EXPECT_LE(with.members.at(0).compressed, without.members.at(0).compressed * 1001 / 1000);
    // Equal sizes show that the probe did not take the repeated block for incompressible data; the
    // bound below shows that it really was deflated.
    EXPECT_EQ(with.members.at(1).compressed, without.members.at(1).compressed);
    EXPECT_LT(with.members.at(1).compressed, repeated.size() / 2);
}

TEST_F(ZipWriter, RoundTripThroughTheReader) {
    struct item {
        std::string name;
        mode_t mode;
        std::string data;
    };
    // The sizes cover no data, a single byte, exactly 64 KiB and about a megabyte; 1000003 is
    // chosen so that no power of two divides it.
    const std::vector<item> items = {
        {"top", S_IFDIR | 0755, ""},
        {"top/empty", S_IFREG | 0644, ""},
        {"top/one-byte", S_IFREG | 0644, "x"},
        {"top/buffer-sized", S_IFREG | 0644, pattern(65536, 1)},
        {"top/large", S_IFREG | 0600, pattern(1000003, 2)},
        {"top/\xc3\xbcn\xc3\xaf", S_IFREG | 0644, "non-ASCII\n"},
    };
    for (const char *options : {"zip:compression=store", "zip:compression=deflate"}) {
        SCOPED_TRACE(options);
        std::vector<member> members;
        for (const item &i : items)
            members.push_back({make_entry(i.name, i.mode, static_cast<int64_t>(i.data.size())),
                               i.data});
        const std::string b = write_archive(members, options);
        // Reading the same archive with a block of 7 makes even the 30-byte fixed part of a local
        // header span several blocks, while 10240 holds many small members at once.
        for (size_t block : {size_t{7}, size_t{10240}}) {
            SCOPED_TRACE(block);
            format_test::memory_reader r(kofrel_read_support_format_zip, b, block, false);
            for (const item &i : items) {
                SCOPED_TRACE(i.name);
                ASSERT_EQ(r.next(), KOFREL_OK) << r.error();
                const bool is_dir = S_ISDIR(i.mode);
                // The writer added the slash to the directory's name, and the reader gives the
                // name back as stored.
                EXPECT_EQ(kofrel_entry_pathname(r.entry), is_dir ? i.name + "/" : i.name);
                EXPECT_EQ(kofrel_entry_filetype(r.entry), i.mode & S_IFMT);
                EXPECT_EQ(kofrel_entry_mtime(r.entry), 1623760497);
                EXPECT_EQ(kofrel_entry_uid(r.entry), 1000);
                EXPECT_EQ(kofrel_entry_gid(r.entry), 70000 & 0xFFFF);
                EXPECT_EQ(r.data(), i.data);
                EXPECT_EQ(r.last_data_status, 0) << r.error();
            }
            EXPECT_EQ(r.next(), KOFREL_EOF) << r.error();
        }
    }
}

} // namespace
