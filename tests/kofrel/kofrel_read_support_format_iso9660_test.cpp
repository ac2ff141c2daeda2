// The CD and DVD image reader: dates, names and System Use entries on
// bytes; the bid over the volume descriptors; the tree of plain, Rock
// Ridge and Joliet images with its read order, hard links, multi-extent
// files and relocated directories; zisofs contents; and damaged images:
// loops, cuts, out-of-range extents, unusable names, and directories that
// lie after file data, read from a file and refused on a stream.
//
// Images are built block by block below and read through a memory client
// (a stream) or from a temporary file (where the reader may seek).
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "kofrel.h"
#include "kofrel_iso9660_records.h"
#include "kofrel_iso9660_zisofs.h"
#include "kofrel_read_format_test_util.h"
#include "zlib_test_util.h"

namespace {

using namespace std::string_literals;
namespace iso = kofrel::iso9660;

// Logical block and sector size of the images built here. Extent locations in records and
// descriptors count in this unit, so block 20 starts at byte 40960.
constexpr uint32_t block = 2048;

/* ---- Building images ------------------------------------------------------- */

void put(std::string &s, uint64_t v, int bytes, bool big_endian = false) {
    for (int i = 0; i < bytes; ++i) {
        // Appends the low `bytes` bytes of `v`. Little-endian output takes the lowest byte first;
        // big-endian output starts at the highest, so 19 in four bytes gives 13 00 00 00 or 00 00
        // 00 13. Bits above the requested width are dropped.
        const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
        s += static_cast<char>((v >> shift) & 0xff);
    }
}
std::string le32(uint32_t v) {
    std::string s;
    put(s, v, 4);
    return s;
}
// ISO 9660 stores many numbers twice, little-endian and then big-endian. 0x0102 becomes 02 01 01
// 02, so a both-endian field takes twice the width of its value.
std::string both16(uint16_t v) {
    std::string s;
    put(s, v, 2);
    put(s, v, 2, true);
    return s;
}
std::string both32(uint32_t v) {
    std::string s;
    put(s, v, 4);
    put(s, v, 4, true);
    return s;
}

/* 2021-06-15 12:34:56 UTC as a 7-byte date, and that time. */
const std::string sample_date = "\x79\x06\x0f\x0c\x22\x38\x00"s;
// The seven date bytes are the year less 1900 (0x79 is 121, hence 2021), month, day, hour, minute,
// second and an offset from GMT in quarter hours. The `s` suffix on the date literal keeps its
// last byte, which is a zero.
constexpr int64_t sample_time = 1623760496;

/* A directory record; the pad byte after an even identifier comes too. */
std::string record(uint32_t location, uint32_t size, unsigned flags, const std::string &id,
                   const std::string &system_use = "", const std::string &date = sample_date) {
    // Byte 0 is a placeholder for the record's length, which is known only once the identifier,
    // pad and System Use data are in place.
    std::string r(1, '\0');
    r += '\0';
    // The location lands at offset 2, the size at 10, the date at 18 and the flags at 25. Tests
    // that patch records by hand rely on these fixed offsets.
    r += both32(location) + both32(size) + date;
    r += static_cast<char>(flags);
    r += std::string(2, '\0') + both16(1);
    // The identifier's length is at offset 32 and its text at 33. The "long identifier" case
    // damages exactly this byte.
    r += static_cast<char>(id.size());
    r += id;
    // The fixed part is 33 bytes, so an even identifier would leave the System Use data at an odd
    // offset. "D1" gives 33 + 2 + 1 = 36 bytes, while a one-byte identifier needs no pad and gives
    // 34.
    if (id.size() % 2 == 0)
        r += '\0';
    r += system_use;
    // The length has a single byte, so callers must keep a record, including its System Use data,
    // within 255 bytes.
    r[0] = static_cast<char>(r.size());
    return r;
}

// `multi_flag` says that another extent of the same file follows in the next record. The last
// extent leaves it clear, and that is how a reader finds the file's end.
constexpr unsigned dir_flag = 0x02, multi_flag = 0x80;

/* A directory's extent: "." (with the System Use data given for it), ".."
 * and the children, in blocks of 2048 bytes: a record that does not fit
 * goes to the next block. */
std::string directory(uint32_t self, uint32_t parent, const std::vector<std::string> &children,
                      const std::string &self_use = "") {
    // Identifiers 0 and 1 stand for "." and "..". Without `self_use` both records take 34 bytes,
    // so the first child starts at offset 68. Both give a size of one block, so a test with a
    // longer directory must patch the size itself.
    std::string out = record(self, block, dir_flag, "\0"s, self_use) +
                      record(parent, block, dir_flag, "\1"s);
    for (const std::string &c : children) {
        const size_t used = out.size() % block;
        // A record may end exactly at the block's end but may not cross it. When the last block is
        // just full, `used` is 0 and the child starts the next one without filler.
        if (used + c.size() > block)
            out += std::string(block - used, '\0');
        out += c;
    }
    // Rounds up to whole blocks: 102 bytes become 2048. The zero fill also ends the record list,
    // because a record length of 0 means that no more records follow in that block.
    out.resize((out.size() + block - 1) / block * block, '\0');
    return out;
}

// Builds one System Use entry: a two-letter signature, the length, the version and the data. The
// length counts the four header bytes too, so an entry without data, such as "RE", has length 4.
std::string su(const char *sig, const std::string &data, unsigned version = 1) {
    std::string s(sig, 2);
    s += static_cast<char>(4 + data.size());
    s += static_cast<char>(version);
    return s + data;
}
// "SP" marks a volume that uses the System Use protocol and belongs in the "." record of the root
// directory. BE EF are its check bytes, and `skip` is the number of bytes to pass over in front of
// the System Use data of other records.
std::string sp(unsigned skip = 0) { return su("SP", "\xbe\xef"s + static_cast<char>(skip)); }
std::string px(uint32_t mode, uint32_t nlink = 1, uint32_t uid = 0, uint32_t gid = 0,
               std::optional<uint32_t> serial = std::nullopt) {
    // Four both-endian fields and the header make 36 bytes. The optional serial number brings the
    // entry to 44, so its presence can be told from the length alone.
    std::string d = both32(mode) + both32(nlink) + both32(uid) + both32(gid);
    if (serial)
        d += both32(*serial);
    return su("PX", d);
}
// Flag 1 means that the name goes on in the next "NM" entry, 2 stands for the current directory
// and 4 for the parent. The last two carry no text.
std::string nm(unsigned flags, const std::string &text, unsigned version = 1) {
    return su("NM", static_cast<char>(flags) + text, version);
}
// One component of a symbolic link. Flag 1 joins it to the next component without a slash, 2 is
// ".", 4 is ".." and 8 is the root. The length byte counts the text alone, not these two leading
// bytes.
std::string sl_component(unsigned flags, const std::string &text) {
    return std::string(1, static_cast<char>(flags)) + static_cast<char>(text.size()) + text;
}
// The flags here belong to the whole entry: 1 says that the link goes on in another "SL" entry.
// They are separate from the flags of the components inside.
std::string sl(unsigned flags, const std::string &components) {
    return su("SL", static_cast<char>(flags) + components);
}
// Points to more System Use data elsewhere on the volume: block, offset in that block and byte
// count. The entry is 4 + 3 * 8 = 28 bytes long, the size the loop tests use for an area that
// holds one further "CE".
std::string ce(uint32_t location, uint32_t offset, uint32_t size) {
    return su("CE", both32(location) + both32(offset) + both32(size));
}
// Announces zisofs contents. The byte after "pz" is the header size in units of four bytes (4
// means 16), followed by the base-2 logarithm of the block size. `size` is the length after
// decompression; the directory record holds the stored length.
std::string zf(unsigned log2, uint32_t size) {
    return su("ZF", "pz\x04"s + static_cast<char>(log2) + both32(size));
}

/* A 17-byte date. */
std::string long_date(const char *digits, int offset = 0) {
    // Sixteen digits, YYYYMMDDHHMMSS and hundredths, then a binary offset in quarter hours. An
    // explicit count is used because the seventeenth byte is not a digit, so `digits` must point
    // to at least 16 characters.
    return std::string(digits, 16) + static_cast<char>(offset);
}

// Type 1 is the primary descriptor and type 2 a supplementary one, which the Joliet escape
// sequence at offset 88 marks as holding Joliet names. With empty `escapes` that field stays zero.
std::string volume_descriptor(unsigned type, uint32_t blocks, uint32_t root, uint32_t root_size,
                              const std::string &escapes = "") {
    std::string d(block, '\0');
    d[0] = static_cast<char>(type);
    d.replace(1, 5, "CD001");
    d[6] = 1;
    d.replace(80, 8, both32(blocks));
    d.replace(88, escapes.size(), escapes);
    d.replace(128, 4, both16(block));
    // Locations of the path tables, one little-endian and one big-endian. No test places a table
    // at block 19, so the trees have to be found through the root directory record below.
    d.replace(140, 4, le32(19));
    std::string m;
    put(m, 19, 4, true);
    d.replace(148, 4, m);
    // The root's record has a one-byte identifier, so it is exactly 34 bytes and fills its field
    // without moving what comes after it.
    d.replace(156, 34, record(root, root_size, dir_flag, "\0"s));
    d[881] = 1;
    return d;
}

// Type 255 ends the descriptor set. `image::bytes` puts it right after the last descriptor, and
// the bid expects to meet it.
std::string terminator() {
    std::string d(block, '\0');
    d[0] = '\xff';
    d.replace(1, 5, "CD001");
    d[6] = 1;
    return d;
}

/* An image: the descriptors and whatever is placed in its blocks. */
struct image {
    // Data by starting block. An entry may span several blocks, and since the entries are copied
    // in ascending order, a later one would overwrite the tail of an earlier one that runs into
    // it.
    std::map<uint32_t, std::string> blocks;
    // The primary descriptor always gives the root one block here, so a longer root directory
    // needs its size patched in the finished bytes.
    uint32_t root = 20;
    std::optional<uint32_t> joliet_root;
    uint32_t total_blocks = 0; /* 0: just past the last placed block */

    // Returns the image so that calls can be chained. Placing data at the same block again
    // replaces what was there.
    image &at(uint32_t lba, std::string data) {
        blocks[lba] = std::move(data);
        return *this;
    }
    std::string bytes() const {
        // The result has at least 24 blocks, which covers the descriptors from block 16 and a root
        // at block 20, even if little else is placed.
        uint32_t end = 24;
        for (const auto &[lba, data] : blocks)
            end = std::max<uint32_t>(end, lba + static_cast<uint32_t>((data.size() + block - 1) /
                                                                      block));
        // The volume size written into the descriptors. Unless `total_blocks` is set it is at
        // least 64 blocks, so records may name blocks up to 63 that have no bytes behind them.
        const uint32_t count = total_blocks != 0 ? total_blocks : std::max<uint32_t>(end, 64);
        std::string out(size_t{std::max(count, end)} * block, '\0');
        out.replace(16 * block, block, volume_descriptor(1, count, root, block));
        // The primary descriptor is at block 16. A Joliet descriptor, if wanted, takes block 17
        // and pushes the terminator to 18; otherwise the terminator itself is at 17.
        uint32_t next = 17;
        if (joliet_root)
            out.replace(size_t{next++} * block, block,
                        volume_descriptor(2, count, *joliet_root, block, "%/E"));
        out.replace(size_t{next} * block, block, terminator());
        for (const auto &[lba, data] : blocks)
            out.replace(size_t{lba} * block, data.size(), data);
        // Cuts the buffer back to the last placed block. The image may then be shorter than the
        // volume it declares: the plain image claims 60 blocks but ends after block 41.
        out.resize(size_t{end} * block, '\0');
        return out;
    }
};

/* ---- Reading images ---------------------------------------------------------- */

struct entry_seen {
    std::string path;
    mode_t mode = 0;
    int64_t size = 0;
    std::string data;
    std::string hardlink, symlink;
    unsigned nlink = 0;
    int64_t mtime = 0;
    bool has_mtime = false;
    int64_t uid = 0, gid = 0;
    dev_t rdev = 0;
};

/* Every entry of an image, and how reading ended. */
struct listing {
    std::vector<entry_seen> entries;
    int worst = KOFREL_OK; /* of the header and data calls */
    int end = KOFREL_OK;   /* of the last header call */
    std::string errors;    /* every message, joined */
    std::string format_name;

    // Returns the first entry with this path, or null. The pointer refers into `entries`, so it
    // must not outlive the listing.
    const entry_seen *find(const std::string &path) const {
        for (const entry_seen &e : entries)
            if (e.path == path)
                return &e;
        return nullptr;
    }
    // Keeps the reading order, which several tests compare as a whole.
    std::vector<std::string> paths() const {
        std::vector<std::string> p;
        for (const entry_seen &e : entries)
            p.push_back(e.path);
        return p;
    }
};

listing read_all(kofrel_handle *h) {
    listing l;
    kofrel_entry *e = nullptr;
    // The bound keeps a reader that goes on returning entries from hanging the test. If it runs
    // out, `end` is not KOFREL_EOF, so the tests that compare `end` notice.
    for (int guard = 0; guard < 100000; ++guard) {
        const int r = kofrel_read_next_header(h, &e);
        l.end = r;
        if (r != KOFREL_OK && r != KOFREL_EOF) {
            // Worse results have lower codes, so the minimum keeps the worst one. For the same
            // reason `EXPECT_LE(worst, KOFREL_WARN)` reads as "a warning or worse".
            l.worst = std::min(l.worst, r);
            if (const char *text = kofrel_error_string(h))
                l.errors += std::string(text) + "\n";
        }
        // After these two results there is no entry to look at. A warning falls through, so the
        // entry that came with it is still recorded.
        if (r == KOFREL_EOF || r == KOFREL_FATAL)
            break;
        entry_seen s;
        s.path = kofrel_entry_pathname(e) != nullptr ? kofrel_entry_pathname(e) : "";
        s.mode = kofrel_entry_mode(e);
        s.size = kofrel_entry_size(e);
        s.nlink = kofrel_entry_nlink(e);
        s.has_mtime = kofrel_entry_mtime_is_set(e) != 0;
        s.mtime = kofrel_entry_mtime(e);
        s.uid = kofrel_entry_uid(e);
        s.gid = kofrel_entry_gid(e);
        s.rdev = kofrel_entry_rdev(e);
        if (const char *t = kofrel_entry_hardlink(e))
            s.hardlink = t;
        if (const char *t = kofrel_entry_symlink(e))
            s.symlink = t;
        char buffer[8192];
        ssize_t n;
        // Stops at 0, the end of the contents, or at a negative status. What was read before a
        // failure stays in `data`, and the damaged zisofs test compares that prefix.
        while ((n = kofrel_read_data(h, buffer, sizeof buffer)) > 0)
            s.data.append(buffer, static_cast<size_t>(n));
        if (n < 0) {
            l.worst = std::min(l.worst, static_cast<int>(n));
            if (const char *text = kofrel_error_string(h))
                l.errors += std::string(text) + "\n";
        }
        l.entries.push_back(std::move(s));
    }
    if (const char *name = kofrel_format_name(h))
        l.format_name = name;
    return l;
}

/* The image read as a stream, in blocks of `block_size`, with options. */
listing read_stream(const std::string &bytes, size_t block_size = 4096,
                    const char *options = nullptr) {
    // The client and `bytes` must live until the handle is finished; both do, since the handle is
    // finished before this function returns. The listing holds its own copies of the strings and
    // can be used afterwards.
    format_test::memory_client client{bytes, block_size};
    kofrel_handle *h = kofrel_read_new();
    kofrel_read_support_format_iso9660(h);
    // Options are set after the format is registered and before the input is opened, because the
    // choice of tree is made while the first headers are read.
    if (options != nullptr) {
        EXPECT_EQ(kofrel_read_set_options(h, options), KOFREL_OK);
    }
    // Read and skip callbacks are given but none for seeking, so the reader can only move forward.
    // This is what makes the input a stream in these tests.
    EXPECT_EQ(kofrel_read_open2(h, &client, nullptr, format_test::memory_read,
                                format_test::memory_skip, nullptr),
              KOFREL_OK);
    listing l = read_all(h);
    kofrel_read_finish(h);
    return l;
}

/* The image read from a file, where the reader may seek. */
listing read_file(const std::string &bytes) {
    // `mkstemp` writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/kofrel-iso-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    kofrel_handle *h = kofrel_read_new();
    // Unlike `read_stream`, this registers the whole set of formats, so the image must also win
    // the bidding against the other readers.
    kofrel_read_support_format_all(h);
    EXPECT_EQ(kofrel_read_open_filename(h, path, 10240), KOFREL_OK);
    listing l = read_all(h);
    kofrel_read_finish(h);
    unlink(path);
    return l;
}

class Iso9660Test : public ::testing::Test {};

/* ---- Dates, names and System Use entries (no I/O) ---------------------------- */

TEST(Iso9660Records, DatesAreUtcLessTheirRecordedOffset) {
    // Offsets count quarter hours, so 8 is two hours and 4 in the long form is one. The
    // subtraction gives 12:34:56 - 1:00 = 11:34:56 UTC. A date made of zeros, as bytes or as
    // digits, and one with a non-digit give no time rather than 1970.
    struct row {
        std::string bytes;
        bool long_form;
        std::optional<int64_t> time;
    } rows[] = {
        {sample_date, false, sample_time},
        /* two hours east of GMT is two hours earlier in UTC */
        {"\x79\x06\x0f\x0c\x22\x38\x08"s, false, sample_time - 7200},
        {"\x79\x06\x0f\x0c\x22\x38\xf8"s, false, sample_time + 7200},
        {"\x79\x06\x0f\x0c\x22\x38\x3c"s, false, sample_time}, /* offset 60: ignored */
        {std::string(7, '\0'), false, std::nullopt},
        /* month 13 is January of the next year */
        {"\x63\x0d\x01\x00\x00\x00\x00"s, false, 946684800},
        {long_date("1999123123595900"), true, 946684799},
        {long_date("2021061512345600", 4), true, sample_time - 3600},
        {long_date("0000000000000000"), true, std::nullopt},
        {std::string(17, '\0'), true, std::nullopt},
        {long_date("19991231x3595900"), true, std::nullopt},
    };
    const char *previous_tz = getenv("TZ");
    setenv("TZ", "America/New_York", 1); /* the local zone must not matter */
    // Makes the C library take up the new zone. New York is four hours behind UTC in June, so a
    // conversion through local time would miss `sample_time` by 14400 seconds.
    tzset();
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        const auto *p = reinterpret_cast<const unsigned char *>(r.bytes.data());
        EXPECT_EQ(r.long_form ? iso::long_date(p) : iso::short_date(p), r.time);
    }
    if (previous_tz != nullptr)
        setenv("TZ", previous_tz, 1);
    else
        unsetenv("TZ");
    tzset();
}

// Encodes names as Joliet stores them: two big-endian bytes per UTF-16 unit. "lower.txt" takes 18
// bytes, and a character outside the basic plane takes four.
std::string ucs2(const std::u16string &text) {
    std::string s;
    for (char16_t c : text)
        put(s, c, 2, true);
    return s;
}

TEST(Iso9660Records, NameRules) {
    struct row {
        std::string identifier;
        std::string name;
    } plain[] = {
        {"README.TXT;1", "README.TXT"}, {"MAKEFILE.;1", "MAKEFILE"}, {"NOTES.;2", "NOTES.;2"},
        {"DIR", "DIR"}, {"\0"s, ""}, {"A\0B"s, "A"}, {"X.", "X"}, {".", "."},
    };
    // A version of ";1" goes first and then a dot left at the end, so "MAKEFILE.;1" loses both.
    // ";2" is kept, and the dot in front of it is then not at the end. A lone "." stays, and text
    // after a zero byte is dropped.
    for (const row &r : plain)
        EXPECT_EQ(iso::plain_name(r.identifier), r.name) << r.identifier;

    std::string out;
    EXPECT_TRUE(iso::joliet_name(ucs2(u"caf\u00e9;1"), out));
    EXPECT_EQ(out, "caf\u00e9;1"); /* Joliet names keep the version */
    EXPECT_TRUE(iso::joliet_name(ucs2(u"\U0001F600.txt"), out));
    EXPECT_EQ(out, "\U0001F600.txt"); /* a surrogate pair is one character */
    // A Joliet name is cut at 103 characters rather than refused.
    EXPECT_TRUE(iso::joliet_name(ucs2(std::u16string(120, u'x')), out));
    EXPECT_EQ(out, std::string(103, 'x'));
    EXPECT_FALSE(iso::joliet_name(ucs2(u"a\0b"s), out));

    // A component becomes part of a path, so an empty one, "." and "..", and one with a slash
    // would name something other than an entry of its own directory. Dots are fine as long as they
    // are not the whole name.
    for (const char *bad : {"", ".", "..", "a/b", "/"})
        EXPECT_FALSE(iso::is_safe_component(bad)) << bad;
    // Built as a `std::string` so that the zero byte is really part of the name; a C string would
    // end after "a", which is a valid name.
    EXPECT_FALSE(iso::is_safe_component("a\0b"s));
    for (const char *good : {"a", "...", ".hidden", "a..b"})
        EXPECT_TRUE(iso::is_safe_component(good)) << good;
}

// Runs the walk over a bare area of entries, without a directory record or an image around it.
// `rr` is passed by value, so the caller's copy stays as it was.
iso::rock_ridge walk(const std::string &area, iso::rock_ridge rr = {}) {
    iso::walk_system_use(
        {reinterpret_cast<const unsigned char *>(area.data()), area.size()}, rr);
    return rr;
}

TEST(Iso9660Records, RockRidgeEntries) {
    // The first "NM" has the continue flag, so the two texts are joined without a separator.
    iso::rock_ridge rr = walk(nm(1, "long") + nm(0, "name") + px(0100644, 3, 1000, 100));
    EXPECT_EQ(rr.name, "longname");
    EXPECT_EQ(rr.mode, 0100644u);
    EXPECT_EQ(rr.nlink, 3u);
    EXPECT_EQ(rr.uid, 1000u);
    EXPECT_EQ(rr.gid, 100u);
    EXPECT_FALSE(rr.serial); /* a PX of 36 bytes has no serial number */
    EXPECT_EQ(walk(px(0100644, 1, 0, 0, 77)).serial, 77u);
    EXPECT_TRUE(rr.seen);

    // A slash goes between components, except after the root, which already ends in one, and after
    // a component with the continue flag. In the last row the component claims 9 bytes but has 2:
    // the slash is already written when the walk gives up, hence "ok/".
    struct link_row {
        std::string area;
        std::string target;
    } links[] = {
        {sl(0, sl_component(0, "usr") + sl_component(0, "lib")), "usr/lib"},
        {sl(0, sl_component(8, "") + sl_component(0, "etc")), "/etc"},
        {sl(0, sl_component(4, "") + sl_component(0, "x")), "../x"},
        {sl(0, sl_component(2, "") + sl_component(0, "x")), "./x"},
        {sl(0, sl_component(0x10, "")), "ROOT"},
        {sl(0, sl_component(1, "lo") + sl_component(0, "ng")), "long"},
        /* one link over two SL entries: a new component after the first */
        {sl(1, sl_component(0, "usr")) + sl(0, sl_component(0, "lib")), "usr/lib"},
        {sl(1, sl_component(1, "us")) + sl(0, sl_component(0, "r")), "usr"},
        {sl(0, sl_component(0, "ok") + "\x00\x09zz"s), "ok/"}, /* a component past the end */
    };
    for (const link_row &r : links)
        EXPECT_EQ(walk(r.area).target, r.target) << testing::PrintToString(r.area);

    // "PN" holds the high and the low half of the device number. With a high half of 0 the number
    // comes from the low half alone.
    rr = walk(su("PN", both32(0) + both32(0x0102)));
    EXPECT_EQ(rr.rdev, 0x102u);

    // The second date differs by one in its last time byte (0x39 is 57 seconds), so a mix-up
    // between modification and access time would show.
    const std::string two_short = sample_date + "\x79\x06\x0f\x0c\x22\x39\x00"s;
    // The flag byte says which times follow: 0x02 modification, 0x04 access and 0x08 attribute
    // change. They are stored in the order of the bits, not in an order the writer chooses. 0x80
    // selects the 17-byte form for them.
    rr = walk(su("TF", "\x06"s + two_short));
    EXPECT_EQ(rr.mtime, sample_time);
    EXPECT_EQ(rr.atime, sample_time + 1);
    EXPECT_FALSE(rr.ctime);
    rr = walk(su("TF", "\x86"s + long_date("2021061512345600") + long_date("2021061512345700")));
    EXPECT_EQ(rr.mtime, sample_time);
    EXPECT_EQ(rr.atime, sample_time + 1);
    // 0x0e announces three times but the data holds a single date. The first one is taken and the
    // others stay unset; nothing is read past the entry.
    rr = walk(su("TF", "\x0e"s + sample_date)); /* announced times missing */
    EXPECT_EQ(rr.mtime, sample_time);
    EXPECT_FALSE(rr.atime);

    rr = walk(zf(15, 40000));
    EXPECT_TRUE(rr.zisofs);
    EXPECT_EQ(rr.zisofs_log2, 15u);
    EXPECT_EQ(rr.zisofs_size, 40000u);

    /* The walk stops at "ST" and at the first malformed entry. */
    EXPECT_FALSE(walk(su("ST", "") + nm(0, "after")).has_name);
    // A length of 2 is less than the entry's own four-byte header. Stepping on by it would land
    // inside the same entry, so the walk ends.
    EXPECT_FALSE(walk("NM\x02\x01"s + nm(0, "after")).has_name);
    // The length of 9 is correct here and would lead to the next entry. The lower-case signature
    // alone ends the walk.
    EXPECT_FALSE(walk("nm\x09\x01\x00"s + "abcd" + nm(0, "after")).has_name);
    EXPECT_FALSE(walk(nm(0, "x", 2) + px(0100644)).has_name); /* wrong version: ignored */
    // An unexpected version skips just that entry; the "PX" behind it is still read.
    EXPECT_EQ(walk(nm(0, "x", 2) + px(0100644)).mode, 0100644u);
}

/* ---- The bid ------------------------------------------------------------------- */

TEST(Iso9660Bid, DescriptorSets) {
    const std::string good = image().at(20, directory(20, 20, {})).bytes();
    std::string second_primary = good;
    // A set with two primary descriptors is otherwise well formed, with its terminator moved to
    // block 18, so the bid of 0 comes from the second primary alone.
    second_primary.replace(17 * block, block, volume_descriptor(1, 24, 20, block));
    second_primary.replace(18 * block, block, terminator());
    std::string bad_identifier = good;
    bad_identifier[16 * block + 1] = 'X';
    std::string late_terminator = good; /* the eighth descriptor: out of reach */
    // Fills blocks 17 to 22 with boot descriptors, whose type is 0. With the primary at 16 that
    // makes seven, so the terminator at 23 is the eighth.
    for (uint32_t lba = 17; lba < 23; ++lba) {
        std::string boot(block, '\0');
        boot.replace(1, 5, "CD001");
        boot[6] = 1;
        late_terminator.replace(size_t{lba} * block, block, boot);
    }
    late_terminator.replace(23 * block, block, terminator());
    late_terminator.resize(24 * block);
    struct row {
        const char *what;
        std::string bytes;
        int bid;
    } rows[] = {
        {"good", good, 48},
        {"second primary", second_primary, 0},
        {"bad identifier", bad_identifier, 0},
        {"terminator past 7 descriptors", late_terminator, 0},
        {"zeros", std::string(60000, '\0'), 0},
    };
    for (const row &r : rows) {
        // A new volume for each row, so nothing found in one set can carry over to the next.
        iso::volume v;
        EXPECT_EQ(iso::bid_descriptors(
                      {reinterpret_cast<const unsigned char *>(r.bytes.data()), r.bytes.size()}, v),
                  r.bid)
            << r.what;
    }
}

TEST(Iso9660Bid, AnotherArchiveInTheFirstSectorIsAnsweredAtOnce) {
    std::string tar_header(512, '\0');
    // The tar magic is at offset 257 of the header; this is the form GNU tar writes, with two
    // spaces and a zero byte.
    tar_header.replace(257, 8, "ustar  \0"s);
    std::string boot_code(512, '\x90'); /* a hybrid image's MBR */
    boot_code.replace(510, 2, "\x55\xaa");
    // The signatures of tar, cpio, zip and ar in the first sector mark another archive. Zeros and
    // a boot sector do not, because an ISO image may have either in the area before its
    // descriptors.
    struct row {
        std::string first;
        bool other;
    } rows[] = {
        {tar_header, true},
        {"070701" + std::string(506, '0'), true},
        {"PK\x03\x04"s + std::string(508, '\0'), true},
        {"!<arch>\n" + std::string(504, ' '), true},
        {std::string(512, '\0'), false},
        {boot_code, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(iso::is_other_archive_header(
                      {reinterpret_cast<const unsigned char *>(r.first.data()), r.first.size()}),
                  r.other)
            << testing::PrintToString(r.first.substr(0, 8));
    /* The reader does not wait for the descriptors of such an input. */
    std::string image_bytes = image().at(20, directory(20, 20, {})).bytes();
    // Changes the first 512 bytes and nothing else, so the descriptors at block 16 are still
    // valid. The failure below therefore comes from the tar header, and no other format is
    // registered to take the input.
    image_bytes.replace(0, 512, tar_header);
    EXPECT_EQ(read_stream(image_bytes).end, KOFREL_FATAL);
}

/* ---- Plain images ------------------------------------------------------------- */

/* A tree without extensions: three subdirectories, files out of data
 * order in their directory, a shared extent, empty files, a file of
 * three extents. */
image plain_image() {
    image img;
    // "SAME.TXT" names the same extent as "A.TXT", and the three "MULTI" records name blocks 32,
    // 33 and 34. The records are deliberately not in the order of their extents.
    img.at(20, directory(20, 20,
                         {record(40, 5, 0, "B.TXT;1"), record(30, 5, 0, "A.TXT;1"),
                          record(30, 5, 0, "SAME.TXT;1"), record(21, block, dir_flag, "D1"),
                          record(22, block, dir_flag, "D2"), record(23, block, dir_flag, "D3"),
                          record(50, 0, 0, "EMPTY1.;1"), record(51, 0, 0, "EMPTY2.;1"),
                          record(32, block, multi_flag, "MULTI.;1"),
                          record(33, block, multi_flag, "MULTI.;1"),
                          record(34, 10, 0, "MULTI.;1")}));
    img.at(21, directory(21, 20, {record(41, 3, 0, "IN.;1")}));
    img.at(22, directory(22, 20, {}));
    img.at(23, directory(23, 20, {}));
    img.at(30, "aaaaa").at(40, "bbbbb").at(41, "in!");
    // One string covers the three extents: two full blocks of different letters and ten bytes in
    // the third. A lost or swapped extent changes the contents.
    img.at(32, std::string(block, 'x') + std::string(block, 'y') + "zzzzzzzzzz");
    // The empty files are at blocks 50 and 51, so the volume must be larger than 51 blocks for
    // them to be in range, although the bytes end after block 41.
    img.total_blocks = 60;
    return img;
}

TEST_F(Iso9660Test, PlainImageOrderNamesModesAndLinks) {
    const std::string bytes = plain_image().bytes();
    // One block that holds the whole image, a usual size, and 777, which is no divisor of 2048, so
    // records and descriptors are split between reads. The listing must not depend on this.
    for (size_t block_size : {size_t{1} << 20, size_t{4096}, size_t{777}}) {
        SCOPED_TRACE(block_size);
        const listing l = read_stream(bytes, block_size);
        EXPECT_EQ(l.worst, KOFREL_OK) << l.errors;
        EXPECT_EQ(l.format_name, "ISO9660");
        // Directories come first. Then the files follow by the place of their data and not by name
        // or record order: blocks 30, 30, 32, 40 and 41. The empty files are last.
        const std::vector<std::string> expected = {
            ".", "D1", "D2", "D3", "A.TXT", "SAME.TXT", "MULTI", "B.TXT", "D1/IN", "EMPTY1",
            "EMPTY2"};
        EXPECT_EQ(l.paths(), expected);
        const entry_seen *root = l.find(".");
        ASSERT_NE(root, nullptr);
        // A plain image has no permissions, so directories get 0700 and files 0400.
        EXPECT_EQ(root->mode, S_IFDIR | 0700u);
        // Two links of its own and one for the ".." of each of the three subdirectories.
        EXPECT_EQ(root->nlink, 5u);
        const entry_seen *a = l.find("A.TXT"), *same = l.find("SAME.TXT");
        ASSERT_TRUE(a != nullptr && same != nullptr);
        EXPECT_EQ(a->mode, S_IFREG | 0400u);
        EXPECT_EQ(a->data, "aaaaa");
        EXPECT_EQ(a->nlink, 2u);
        // The second file on a shared extent becomes a hard link to the one listed before it. Its
        // size is 0 because the contents were handed out with "A.TXT", while both report two
        // links.
        EXPECT_EQ(same->hardlink, "A.TXT");
        EXPECT_EQ(same->nlink, 2u);
        EXPECT_EQ(same->size, 0);
        EXPECT_EQ(a->mtime, sample_time);
        EXPECT_EQ(l.find("EMPTY2")->hardlink, ""); /* empty files are never links */
        const entry_seen *multi = l.find("MULTI");
        // The extents are reported as one file of 2 * 2048 + 10 = 4106 bytes.
        EXPECT_EQ(multi->size, 2 * block + 10);
        EXPECT_EQ(multi->data, std::string(block, 'x') + std::string(block, 'y') + "zzzzzzzzzz");
        EXPECT_EQ(l.find("D1/IN")->data, "in!");
    }
}

/* ---- Rock Ridge ---------------------------------------------------------------- */

/* A Rock Ridge tree: PX, NM, SL, PN, TF, a name continued in a CE area
 * right after the root's extent, and a deep directory relocated into
 * rr_moved with its CL placeholder. */
image rock_ridge_image() {
    // Flag 0x02 means that the entry holds the modification time and nothing else.
    const std::string tf = su("TF", "\x02"s + sample_date);
    image img;
    img.at(20, directory(
                   20, 20,
                   {record(30, 4, 0, "FILE.;1", px(0100640, 1, 1000, 100) + nm(0, "file.txt") + tf),
                    record(31, 0, 0, "LINK.;1",
                           px(0120777) + nm(0, "link") +
                               sl(0, sl_component(0, "..") + sl_component(0, "target"))),
                    record(31, 0, 0, "NULL.;1", px(020666) + nm(0, "null") +
                                                   su("PN", both32(0) + both32(0x0103))),
                    record(22, block, dir_flag, "DEEP", px(040755) + nm(0, "deep")),
                    record(24, block, dir_flag, "RR_MOVED", px(040755) + nm(0, "rr_moved")),
                    record(32, 3, 0, "LONG.;1", px(0100644) + nm(1, "a-long-") + ce(21, 100, 20))},
                   sp() + px(040755) + tf));
    std::string area(block, '\0');
    // The entry is 4 + 1 + 14 = 19 bytes long, while the "CE" in the root announces 20 at offset
    // 100. The byte left over is zero. The result joins with "a-long-" from the record itself.
    area.replace(100, 20, nm(0, "continued-name"));
    img.at(21, area);
    // The placeholder looks like an empty file; its "CL" entry names block 25, where the real
    // directory lies.
    img.at(22, directory(22, 20, {record(40, 0, 0, "MOVED", px(040700) + nm(0, "moved") +
                                                                  su("CL", both32(25)))}));
    // "RE" marks the directory as relocated, so it must not be listed here as well. Without it the
    // tree would show the same directory under two parents.
    img.at(24, directory(24, 20, {record(25, block, dir_flag, "MOVED", px(040700) + nm(0, "moved") +
                                                                      su("RE", ""))}));
    // On disc the parent is still block 24, `rr_moved`. The place under "deep" comes from the "CL"
    // entry and not from "..".
    img.at(25, directory(25, 24, {record(33, 2, 0, "INNER.;1", px(0100600) + nm(0, "inner"))}));
    img.at(30, "data").at(32, "abc").at(33, "in");
    return img;
}

TEST_F(Iso9660Test, RockRidgeFieldsContinuationsAndRelocation) {
    const listing l = read_stream(rock_ridge_image().bytes());
    EXPECT_EQ(l.worst, KOFREL_OK) << l.errors;
    EXPECT_EQ(l.format_name, "ISO9660 with Rockridge extensions");
    const entry_seen *file = l.find("file.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->mode, 0100640u);
    EXPECT_EQ(file->uid, 1000);
    EXPECT_EQ(file->gid, 100);
    EXPECT_EQ(file->data, "data");
    EXPECT_EQ(file->mtime, sample_time);
    EXPECT_EQ(l.find("link")->symlink, "../target");
    EXPECT_EQ(l.find("link")->mode, 0120777u);
    // The low half 0x0103 is major 1 and minor 3.
    EXPECT_EQ(l.find("null")->rdev, makedev(1, 3));
    ASSERT_NE(l.find("a-long-continued-name"), nullptr);
    EXPECT_EQ(l.find("a-long-continued-name")->data, "abc");
    /* The relocated directory is back in place; rr_moved stays, empty. */
    EXPECT_NE(l.find("deep/moved"), nullptr);
    EXPECT_EQ(l.find("deep/moved/inner")->data, "in");
    EXPECT_EQ(l.find("rr_moved/moved"), nullptr);
    EXPECT_NE(l.find("rr_moved"), nullptr);
    // Two links and one for "moved", which counts as a subdirectory of "deep" once it is back in
    // place.
    EXPECT_EQ(l.find("deep")->nlink, 3u);
}

TEST_F(Iso9660Test, OptionsAndVolumeChoice) {
    /* The primary tree with plain names, and a Joliet tree. */
    image img;
    img.at(20, directory(20, 20, {record(30, 2, 0, "LOWER.TXT;1")}));
    img.at(21, directory(21, 21, {record(30, 2, 0, ucs2(u"lower.txt"))}));
    img.at(30, "ok");
    // Adds the supplementary descriptor. Both trees name block 30 for the file, so the spelling of
    // the name shows which tree was read.
    img.joliet_root = 21;
    const std::string joliet = img.bytes();
    // Joliet is taken over plain names unless it is turned off, and "!joliet" means the same as
    // "joliet=off". With Rock Ridge turned off, "FILE.;1" is read by the plain rules and becomes
    // "FILE".
    struct row {
        std::string bytes;
        const char *options;
        const char *name;
    } rows[] = {
        {joliet, nullptr, "lower.txt"},
        {joliet, "joliet=off", "LOWER.TXT"},
        {joliet, "!joliet", "LOWER.TXT"},
        {rock_ridge_image().bytes(), "!rockridge", "FILE"},
        {rock_ridge_image().bytes(), nullptr, "file.txt"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options != nullptr ? r.options : "(none)");
        const listing l = read_stream(r.bytes, 4096, r.options);
        EXPECT_NE(l.find(r.name), nullptr) << testing::PrintToString(l.paths());
    }
    /* Rock Ridge wins over Joliet. */
    image both = rock_ridge_image();
    // Block 26 is free in the Rock Ridge image, which uses 20 to 25 and 30 to 33, so the second
    // tree disturbs nothing.
    both.joliet_root = 26;
    both.at(26, directory(26, 26, {record(30, 4, 0, ucs2(u"joliet-name"))}));
    EXPECT_NE(read_stream(both.bytes()).find("file.txt"), nullptr);
}

/* ---- zisofs --------------------------------------------------------------------- */

/* A zisofs file body: header, pointers and the stored blocks given. */
std::string zisofs_from_blocks(uint32_t size, unsigned log2,
                               const std::vector<std::string> &blocks) {
    // The header is 16 bytes: the magic, the uncompressed size, the header size in units of four
    // bytes, the block size exponent and two zeros. The size and exponent are repeated in the "ZF"
    // entry, and a reader can compare them.
    std::string head(iso::zisofs::magic, iso::zisofs::magic + 8);
    head += le32(size);
    head += static_cast<char>(4);
    head += static_cast<char>(log2);
    head += std::string(2, '\0');
    // There is one pointer more than there are blocks, since each block ends where the next
    // begins. Two blocks give 16 + 4 * 3 = 28 as the offset of the first.
    uint32_t at = static_cast<uint32_t>(head.size() + 4 * (blocks.size() + 1));
    std::string table = le32(at);
    // Writes the end of each block. An empty block repeats the pointer before it, which is how a
    // block of zeros is stored without any data.
    for (const std::string &b : blocks)
        table += le32(at += static_cast<uint32_t>(b.size()));
    std::string out = head + table;
    for (const std::string &b : blocks)
        out += b;
    return out;
}

/* The zlib blocks of `contents` (empty for blocks of zeros). */
std::vector<std::string> zisofs_blocks(const std::string &contents, unsigned log2) {
    const size_t bs = size_t{1} << log2;
    std::vector<std::string> blocks;
    // The last piece may be shorter: 40000 bytes with an exponent of 15 give 32768 and 7232. Empty
    // contents give no blocks, so the table then holds a single pointer.
    for (size_t i = 0; i * bs < contents.size(); ++i) {
        const std::string piece = contents.substr(i * bs, bs);
        blocks.push_back(piece.find_first_not_of('\0') == std::string::npos
                             ? ""
                             : zlib_test::deflate_with_zlib(piece, 15, 9));
    }
    return blocks;
}

std::string zisofs_body(const std::string &contents, unsigned log2) {
    return zisofs_from_blocks(static_cast<uint32_t>(contents.size()), log2,
                              zisofs_blocks(contents, log2));
}

// The line numbers make the text differ from place to place, so a block that is put at the wrong
// offset or repeated cannot compare equal.
std::string text_of(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i) + "\n";
    s.resize(n);
    return s;
}

/* One zisofs file in a Rock Ridge image. */
std::string zisofs_image(const std::string &body, unsigned log2, uint32_t size) {
    image img;
    // The record carries the stored size and "ZF" the uncompressed one. The reader needs the first
    // to find the end of the data and reports the second as the entry's size.
    img.at(20, directory(20, 20,
                         {record(30, static_cast<uint32_t>(body.size()), 0, "Z.;1",
                                 px(0100644) + nm(0, "z") + zf(log2, size))},
                         sp() + px(040755)));
    img.at(30, body);
    return img.bytes();
}

TEST_F(Iso9660Test, ZisofsContents) {
    // With blocks of 65536 bytes the word falls into the second of four blocks. The first, third
    // and fourth are stored as empty, so zeros must be produced both before and after real data.
    std::string sparse_looking(200000, '\0');
    sparse_looking.replace(100000, 4, "data");
    // Sizes at exact multiples of the block size check that no extra block is expected, and 40000
    // checks a short last block. The exponents 15, 16 and 17 each appear.
    struct row {
        const char *what;
        std::string contents;
        unsigned log2;
    } rows[] = {
        {"empty", "", 15},
        {"one block", text_of(32768), 15},
        {"two blocks", text_of(65536), 15},
        {"40000 bytes", text_of(40000), 15},
        {"zeros", std::string(300000, '\0'), 15},
        {"zeros around data", sparse_looking, 16},
        {"128 KiB blocks", text_of(300000), 17},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string bytes = zisofs_image(zisofs_body(r.contents, r.log2), r.log2,
                                               static_cast<uint32_t>(r.contents.size()));
        // Reads through both ways of input. The stream comes in pieces of 3000 bytes, so the
        // pointer table and the blocks may be split between reads.
        for (const listing &l : {read_stream(bytes, 3000), read_file(bytes)}) {
            EXPECT_EQ(l.worst, KOFREL_OK) << l.errors;
            const entry_seen *z = l.find("z");
            ASSERT_NE(z, nullptr);
            EXPECT_EQ(z->size, static_cast<int64_t>(r.contents.size()));
            // Compares inside EXPECT_TRUE so that a failure prints the size and not several
            // hundred thousand bytes.
            EXPECT_TRUE(z->data == r.contents) << z->data.size();
        }
    }
}

TEST_F(Iso9660Test, DamagedZisofsIsAnErrorNeverExtraBytes) {
    const std::string contents = text_of(40000);
    const std::string good = zisofs_body(contents, 15);
    // The pointers are at offsets 16, 20 and 24, and the first has the value 28. Setting the
    // second to 10 gives the first block a negative length.
    std::string backwards = good; /* second pointer before the first */
    backwards.replace(20, 4, le32(10));
    std::string past_end = good;
    // Offset 24 holds the last pointer, the end of the second block. The first block is untouched
    // and can still be decoded.
    past_end.replace(24, 4, le32(1 << 30));
    std::string flipped = good;
    // The blocks start at 28, so byte 40 is inside the first compressed stream and the header and
    // pointers stay valid.
    flipped[40] = static_cast<char>(flipped[40] ^ 0x55);
    std::vector<std::string> blocks = zisofs_blocks(contents, 15);
    // The pointers are calculated again from the shortened block, so the table is consistent and
    // the damage is found only by the decompressor.
    blocks[1].resize(blocks[1].size() / 2); /* the deflate stream ends early */
    const std::string cut = zisofs_from_blocks(40000, 15, blocks);
    blocks = zisofs_blocks(contents, 15);
    blocks[0] = "\x78\x9c"s + blocks[0].substr(2, 3); /* no room for the checksum */
    const std::string tiny = zisofs_from_blocks(40000, 15, blocks);
    /* The first of two blocks of 32 KiB holds 33000 bytes. */
    const std::string overflowing = zisofs_from_blocks(
        40000, 15, {zlib_test::deflate_with_zlib(text_of(33000), 15, 9), zisofs_blocks(contents, 15)[1]});
    // `prefix_kept` is false where wrong bytes may be handed out before the damage is noticed, as
    // after a flipped byte. In the two exponent rows and the size mismatch the body is intact; the
    // "ZF" entry is what disagrees.
    struct row {
        const char *what;
        std::string body;
        unsigned log2;
        uint32_t size;
        bool prefix_kept; /* what came before the damage is the contents */
        const char *message;
    } rows[] = {
        {"exponent 14", good, 14, 40000, true, "Illegal zisofs block size"},
        {"exponent 18", good, 18, 40000, true, "Illegal zisofs block size"},
        {"pointers backwards", backwards, 15, 40000, true, "Illegal zisofs block pointers"},
        {"pointer past the file", past_end, 15, 40000, true, "Illegal zisofs block pointers"},
        {"flipped byte", flipped, 15, 40000, false, "zisofs"},
        {"stream ends early", cut, 15, 40000, true, "ends inside its deflate stream"},
        {"block too short for a stream", tiny, 15, 40000, true,
         "ends inside its deflate stream"},
        {"header size mismatch", good, 15, 40001, true, "Illegal zisofs file body"},
        {"block overflows", overflowing, 15, 40000, false, "inflates past the block size"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const listing l = read_stream(zisofs_image(r.body, r.log2, r.size));
        EXPECT_LE(l.worst, KOFREL_WARN);
        EXPECT_NE(l.errors.find(r.message), std::string::npos) << l.errors;
        const entry_seen *z = l.find("z");
        ASSERT_NE(z, nullptr);
        // The file must come up short of its announced size, so a reader that filled the gap with
        // zeros would fail here.
        EXPECT_LT(z->data.size(), r.size);
        if (r.prefix_kept) {
            EXPECT_EQ(z->data, contents.substr(0, z->data.size()));
        }
    }
}

TEST(Iso9660Zisofs, DecoderHandsOutEachBlockAtItsOffset) {
    const std::string contents = text_of(40000);
    const std::string body = zisofs_body(contents, 15);
    iso::zisofs_decoder d;
    // Takes the exponent, the uncompressed size and the stored size; a null result means that the
    // values were accepted. Errors are passed back as text, here and in `decode`.
    ASSERT_EQ(d.start(15, contents.size(), body.size()), nullptr);
    std::string out;
    size_t at = 0, pieces = 0;
    while (!d.done()) {
        // Offers as little as the decoder asks for, with 5 bytes as the least, and no more than is
        // left. Small pieces make it stop and resume inside the pointer table and inside the
        // compressed streams.
        const size_t n = std::min(body.size() - at, std::max<size_t>(d.input_wanted(), 5));
        const auto s =
            d.decode({reinterpret_cast<const unsigned char *>(body.data()) + at, n});
        ASSERT_EQ(s.error, nullptr);
        // The decoder may take less than it was given. What it leaves is offered again in the next
        // round, so the position moves by `consumed` and not by `n`.
        at += s.consumed;
        if (s.out_size > 0) {
            // The pieces must follow one another without gaps or overlap, and each may be at most
            // one block long.
            EXPECT_EQ(s.out_offset, static_cast<int64_t>(out.size()));
            EXPECT_LE(s.out_size, 32768u);
            out.append(reinterpret_cast<const char *>(s.out), s.out_size);
            ++pieces;
        }
        /* No progress only for want of input. */
        ASSERT_TRUE(s.consumed > 0 || s.out_size > 0 || d.done() || d.input_wanted() > n);
    }
    EXPECT_EQ(out, contents);
    // 40000 bytes with blocks of 32768 need two blocks, so a single piece of output would be
    // wrong.
    EXPECT_GE(pieces, 2u);
}

/* ---- Damaged and hostile images ------------------------------------------------- */

TEST_F(Iso9660Test, LoopsEndWithAMessage) {
    /* A directory whose child is the directory itself, one whose child is
     * its parent, a continuation area that names itself, one chain that
     * comes back to its start, and relocations that form a cycle. */
    image self;
    self.at(20, directory(20, 20, {record(21, block, dir_flag, "D")}));
    // "SELF" has the extent of the directory it is in and "UP" that of the root. Following either
    // would never end, so an extent already read must be recognised.
    self.at(21, directory(21, 20, {record(21, block, dir_flag, "SELF"),
                                   record(20, block, dir_flag, "UP")}));
    image ce_self;
    std::string area(block, '\0');
    // An area of 28 bytes at block 21 whose single entry names that same area.
    area.replace(0, 28, ce(21, 0, 28));
    ce_self.at(20, directory(20, 20, {record(30, 0, 0, "F", px(0100644) + ce(21, 0, 28))},
                             sp() + px(040755)));
    ce_self.at(21, area);
    image ce_chain;
    std::string chain(block, '\0');
    // Two areas in one block, at offsets 0 and 100, each naming the other. Checking an area
    // against itself alone would not find this loop.
    chain.replace(0, 28, ce(21, 100, 28));
    chain.replace(100, 28, ce(21, 0, 28));
    ce_chain.at(20, directory(20, 20, {record(30, 0, 0, "F", px(0100644) + ce(21, 0, 28))},
                              sp() + px(040755)));
    ce_chain.at(21, chain);
    image long_chain; /* 300 continuation areas, each naming the next */
    std::string areas(300 * 32, '\0');
    // The areas are 32 bytes apart, 64 to a block, so no entry crosses a block boundary. Area 63
    // names block 22 at offset 0, since 64 * 32 = 2048. No area repeats, so this needs a limit on
    // the count and not a loop check.
    for (uint32_t i = 0; i < 300; ++i)
        areas.replace(i * 32, 28, ce(21 + (i + 1) * 32 / block, (i + 1) * 32 % block, 28));
    long_chain.at(20, directory(20, 20, {record(30, 0, 0, "F", px(0100644) + ce(21, 0, 28))},
                                sp() + px(040755)));
    long_chain.at(21, areas);
    image cycle; /* A is moved under B, which lies below A */
    cycle.at(20, directory(20, 20,
                           {record(21, block, dir_flag, "A", px(040755) + su("RE", "")),
                            record(23, block, dir_flag, "RR_MOVED", px(040755))},
                           sp() + px(040755)));
    cycle.at(21, directory(21, 20, {record(22, block, dir_flag, "B", px(040755))}));
    // The placeholder under B names block 21, which is A. Moving A there would make A its own
    // ancestor and cut both off from the root.
    cycle.at(22, directory(22, 21, {record(40, 0, 0, "A", px(040755) + su("CL", both32(21)))}));
    cycle.at(23, directory(23, 20, {}));
    struct row {
        const char *what;
        image img;
        const char *message;
    } rows[] = {
        {"directory contains itself", self, "a directory read already"},
        {"continuation area names itself", ce_self, "a loop of \"CE\" entries"},
        {"continuation chain loops", ce_chain, "a loop of \"CE\" entries"},
        {"continuation chain too long", long_chain, "More than 256 SUSP continuation areas"},
        {"relocation cycle", cycle, "makes a cycle"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string bytes = r.img.bytes();
        for (const listing &l : {read_stream(bytes), read_file(bytes)}) {
            // These loops cost a warning and not the archive: the listing goes on to its normal
            // end.
            EXPECT_EQ(l.worst, KOFREL_WARN);
            EXPECT_EQ(l.end, KOFREL_EOF);
            EXPECT_NE(l.errors.find(r.message), std::string::npos) << l.errors;
        }
    }
}

TEST_F(Iso9660Test, UnusableNamesAreSkippedWithTheirSubtree) {
    image img;
    // The names are "../escape", the parent flag, a slash inside, a zero byte and the
    // current-directory flag. Just one record has a name that can be used.
    img.at(20, directory(20, 20,
                         {record(30, 2, 0, "A", px(0100644) + nm(0, "../escape")),
                          record(30, 2, 0, "B", px(0100644) + nm(4, "")),
                          record(30, 2, 0, "C", px(0100644) + nm(0, "a/b")),
                          record(30, 2, 0, "D", px(0100644) + nm(0, "nul\0"s)),
                          record(21, block, dir_flag, "E", px(040755) + nm(2, "")),
                          record(31, 2, 0, "OK", px(0100644) + nm(0, "fine"))},
                         sp() + px(040755)));
    // The child's own name is harmless, but its path would lead through the unusable name of its
    // directory, so it must not appear either.
    img.at(21, directory(21, 20, {record(31, 2, 0, "INNER", px(0100644))}));
    img.at(30, "no").at(31, "ok");
    const listing l = read_stream(img.bytes());
    EXPECT_EQ(l.paths(), (std::vector<std::string>{".", "fine"}));
    EXPECT_EQ(l.worst, KOFREL_WARN);
    EXPECT_NE(l.errors.find("unusable name"), std::string::npos) << l.errors;
}

TEST_F(Iso9660Test, ExtentsAndRecordsOutOfRange) {
    image past_end; /* a file and a directory beyond the volume */
    // The volume has 32 blocks. "BIG" would need blocks 30 to 34 and "HUGE" runs even further,
    // although both start inside the volume.
    past_end.at(20, directory(20, 20, {record(30, 5 * block, 0, "BIG"),
                                       record(31, 100 * block, dir_flag, "HUGE")}));
    past_end.total_blocks = 32;
    image bad_location;
    bad_location.at(20, directory(20, 20, {record(0xfffffff0, 1, 0, "FAR")}));
    image bad_length;
    std::string dir = directory(20, 20, {record(30, 1, 0, "X")});
    // The "." and ".." records take 34 bytes each, so the child starts at 68 and this is its
    // length byte.
    dir[68] = 20; /* the child's record length: below the minimum */
    bad_length.at(20, dir);
    image bad_identifier;
    dir = directory(20, 20, {record(30, 1, 0, "X")});
    // The identifier would end at 33 + 60 = 93, but the record is only 34 bytes long.
    dir[68 + 32] = 60; /* the child's identifier runs past its record */
    bad_identifier.at(20, dir);
    image ce_outside;
    ce_outside.at(20, directory(20, 20, {record(30, 0, 0, "F", px(0100644) + ce(9999, 0, 28))},
                                sp() + px(040755)));
    // An extent that starts inside the volume and runs past its end gives a warning. A start
    // outside the volume, and a record whose lengths cannot be right, are fatal.
    struct row {
        const char *what;
        image img;
        int status;
        const char *message;
    } rows[] = {
        {"extents past the end", past_end, KOFREL_WARN, "beyond end-of-media"},
        {"location past the volume", bad_location, KOFREL_FATAL,
         "Invalid location of extent of file"},
        {"short record", bad_length, KOFREL_FATAL, "Invalid length of directory record"},
        {"long identifier", bad_identifier, KOFREL_FATAL, "Invalid length of file identifier"},
        {"continuation outside", ce_outside, KOFREL_FATAL,
         "Invalid location in SUSP \"CE\" extension"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const listing l = read_stream(r.img.bytes());
        EXPECT_EQ(l.worst, r.status);
        EXPECT_NE(l.errors.find(r.message), std::string::npos) << l.errors;
    }
}

TEST_F(Iso9660Test, RecordsEndAtTheirBlock) {
    /* A length byte that runs past the block ends the block's records;
     * the next block is read on. */
    std::string dir = directory(20, 20, {record(30, 2, 0, "A"), record(30, 2, 0, "B")});
    // Extends the directory to a second block, whose first record is "C". It is found only if the
    // reader goes on after the records of the first block end.
    dir.resize(2 * block, '\0');
    dir[block - 10] = static_cast<char>(100);
    dir.replace(block, 36, record(31, 2, 0, "C"));
    image img;
    img.at(20, dir).at(30, "ab").at(31, "cd");
    std::string bytes = img.bytes();
    // The builder gives a directory one block, so the size of two blocks is patched in twice: in
    // the root record at offset 156 of the primary descriptor and in the directory's own "."
    // record.
    bytes.replace(16 * block + 156, 34, record(20, 2 * block, dir_flag, "\0"s));
    bytes.replace(20 * block, 34, record(20, 2 * block, dir_flag, "\0"s));
    const listing l = read_stream(bytes);
    EXPECT_EQ(l.worst, KOFREL_OK) << l.errors;
    EXPECT_EQ(l.paths(), (std::vector<std::string>{".", "A", "B", "C"}));
    EXPECT_EQ(l.find("C")->data, "cd");
}

TEST_F(Iso9660Test, EveryCutAtASectorBoundaryFailsCleanly) {
    const std::string whole = rock_ridge_image().bytes();
    for (size_t cut = 0; cut < whole.size(); cut += block) {
        SCOPED_TRACE(cut);
        const listing l = read_stream(whole.substr(0, cut));
        // The descriptors start at block 16, so an input of 16 blocks or fewer contains none of
        // them.
        if (cut <= 16 * block) {
            EXPECT_EQ(l.end, KOFREL_FATAL); /* not recognised */
            continue;
        }
        // The last block holds the contents of "inner", so even the longest cut loses something.
        // The test asks for a message and a status, not for a certain number of entries.
        EXPECT_LE(l.worst, KOFREL_WARN) << l.errors;
        EXPECT_FALSE(l.errors.empty());
    }
}

/* A directory whose extent lies after a file's data. */
std::string late_directory_image() {
    image img;
    img.at(20, directory(20, 20, {record(30, 5, 0, "EARLY.;1"), record(40, block, dir_flag, "LATE")}));
    img.at(30, "early");
    img.at(40, directory(40, 20, {record(50, 4, 0, "INSIDE.;1")}));
    img.at(50, "late");
    return img.bytes();
}

TEST_F(Iso9660Test, DirectoryAfterFileDataNeedsASeekableInput) {
    const std::string bytes = late_directory_image();
    const listing from_file = read_file(bytes);
    EXPECT_EQ(from_file.worst, KOFREL_OK) << from_file.errors;
    // "LATE" is listed before "EARLY" although its extent is at block 40 and the file's data at
    // 30: the tree is read first. The reader must then go back from block 40 to block 30 for the
    // data.
    ASSERT_EQ(from_file.paths(), (std::vector<std::string>{".", "LATE", "EARLY", "LATE/INSIDE"}));
    EXPECT_EQ(from_file.find("LATE/INSIDE")->data, "late");
    EXPECT_EQ(from_file.find("EARLY")->data, "early");

    /* Far apart, as on a real medium: the stream cannot hold both. */
    image img;
    // There are 870 blocks between the file's data and the directory, about 1.7 MiB. A
    // forward-only reader would have to keep that much to return to it.
    img.at(20, directory(20, 20, {record(30, 5, 0, "EARLY.;1"), record(900, block, dir_flag, "LATE")}));
    img.at(30, "early");
    img.at(900, directory(900, 20, {record(950, 4, 0, "INSIDE.;1")}));
    img.at(950, "late");
    const listing stream = read_stream(img.bytes());
    EXPECT_EQ(stream.worst, KOFREL_FATAL);
    EXPECT_NE(stream.errors.find("needs a seekable input"), std::string::npos) << stream.errors;
    // Not even the root is returned: the tree has to be complete before the first entry, so the
    // refusal comes with the first header call.
    EXPECT_TRUE(stream.entries.empty());
    // The same bytes read from a file succeed, which shows that the refusal depends on the input
    // and not on the image.
    const listing far_from_file = read_file(img.bytes());
    EXPECT_EQ(far_from_file.worst, KOFREL_OK) << far_from_file.errors;
    const entry_seen *inside = far_from_file.find("LATE/INSIDE");
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->data, "late");
}

} // namespace
