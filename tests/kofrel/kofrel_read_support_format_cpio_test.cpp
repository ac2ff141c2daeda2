// The cpio reader: the five header layouts field by field, the bid, the
// search past garbage before ASCII headers, name and data padding, the
// trailer, symbolic-link bodies, hard-link grouping, damaged and truncated
// headers, and data delivery.
//
// Archives are built here byte by byte from the layouts and read through
// a memory client that delivers blocks of a chosen size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/sysmacros.h>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_read_private.h"

namespace {

using namespace std::string_literals;

/* ---- Building archives --------------------------------------------------- */

enum class layout { bin_le, bin_be, odc, newc, crc };

struct member {
    std::string name = "file";
    std::string data;
    uint64_t mode = 0100644;
    uint64_t uid = 1000, gid = 100, nlink = 1;
    uint64_t dev = 0x0803, ino = 42;
    uint64_t rdev = 0;
    uint64_t mtime = 1234567890;
    /* Raw header values, for damaged headers. */
    std::optional<uint64_t> namesize, filesize;
    bool upper_case_hex = false;
};

std::string digits(uint64_t value, int width, int base, bool upper = false) {
    std::string s(static_cast<size_t>(width), '0');
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = width - 1; i >= 0 && value != 0; --i, value /= static_cast<unsigned>(base))
        s[static_cast<size_t>(i)] = set[value % static_cast<unsigned>(base)];
    return s;
}

uint64_t name_size(const member &m) { return m.namesize.value_or(m.name.size() + 1); }
uint64_t file_size(const member &m) { return m.filesize.value_or(m.data.size()); }

std::string odc(const member &m) {
    return "070707" + digits(m.dev, 6, 8) + digits(m.ino, 6, 8) + digits(m.mode, 6, 8) +
           digits(m.uid, 6, 8) + digits(m.gid, 6, 8) + digits(m.nlink, 6, 8) +
           digits(m.rdev, 6, 8) + digits(m.mtime, 11, 8) + digits(name_size(m), 6, 8) +
           digits(file_size(m), 11, 8) + m.name + '\0' + m.data;
}

std::string newc(const member &m, char variant = '1') {
    const auto hex = [&](uint64_t v) { return digits(v, 8, 16, m.upper_case_hex); };
    std::string s = "07070"s + variant + hex(m.ino) + hex(m.mode) + hex(m.uid) + hex(m.gid) +
                    hex(m.nlink) + hex(m.mtime) + hex(file_size(m)) + hex(m.dev >> 8) +
                    hex(m.dev & 0xff) + hex(m.rdev >> 8) + hex(m.rdev & 0xff) +
                    hex(name_size(m)) + hex(0) + m.name + '\0';
    s.resize((s.size() + 3) / 4 * 4, '\0');
    s += m.data;
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
}

std::string bin(const member &m, bool big_endian) {
    std::string s;
    const auto word = [&](uint64_t v) {
        const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>((v >> 8) & 0xff);
        s += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    };
    const auto dword = [&](uint64_t v) {
        word(v >> 16);
        word(v & 0xffff);
    };
    word(070707);
    word(m.dev);
    word(m.ino);
    word(m.mode);
    word(m.uid);
    word(m.gid);
    word(m.nlink);
    word(m.rdev);
    dword(m.mtime);
    word(name_size(m));
    dword(file_size(m));
    s += m.name + '\0';
    if (s.size() % 2)
        s += '\0';
    s += m.data;
    if (s.size() % 2)
        s += '\0';
    return s;
}

std::string encode(layout l, const member &m) {
    switch (l) {
    case layout::bin_le: return bin(m, false);
    case layout::bin_be: return bin(m, true);
    case layout::odc: return odc(m);
    case layout::newc: return newc(m, '1');
    case layout::crc: return newc(m, '2');
    }
    return {};
}

member trailer() {
    member m;
    m.name = "TRAILER!!!";
    m.mode = 0;
    m.ino = 0;
    m.dev = 0;
    m.uid = m.gid = m.mtime = 0;
    return m;
}

std::string archive(layout l, const std::vector<member> &members, bool with_trailer = true) {
    std::string s;
    for (const member &m : members)
        s += encode(l, m);
    if (with_trailer)
        s += encode(l, trailer());
    return s;
}

member file(std::string name, std::string data, uint64_t ino = 42) {
    member m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.ino = ino;
    return m;
}

member symlink(std::string name, std::string target) {
    member m = file(std::move(name), std::move(target), 7);
    m.mode = 0120777;
    return m;
}

const layout all_layouts[] = {layout::bin_le, layout::bin_be, layout::odc, layout::newc,
                              layout::crc};
const char *layout_name(layout l) {
    switch (l) {
    case layout::bin_le: return "bin_le";
    case layout::bin_be: return "bin_be";
    case layout::odc: return "odc";
    case layout::newc: return "newc";
    case layout::crc: return "crc";
    }
    return "?";
}

/* ---- Reading --------------------------------------------------------------- */

struct memory_client {
    std::string data;
    size_t block;
    size_t pos = 0;
};

ssize_t memory_read(kofrel_handle *, void *client, const void **block) {
    auto *c = static_cast<memory_client *>(client);
    const size_t n = std::min(c->block, c->data.size() - c->pos);
    *block = c->data.data() + c->pos;
    c->pos += n;
    return static_cast<ssize_t>(n);
}

class reader {
public:
    explicit reader(std::string bytes, size_t block = 10240) : handle_(kofrel_read_new()) {
        client_.data = std::move(bytes);
        client_.block = block;
        EXPECT_EQ(kofrel_read_support_format_cpio(handle_), KOFREL_OK);
        EXPECT_EQ(kofrel_read_open(handle_, &client_, nullptr, memory_read, nullptr), KOFREL_OK);
    }
    ~reader() { kofrel_read_finish(handle_); }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    int next() { return kofrel_read_next_header(handle_, &entry); }
    std::string data() {
        std::string out;
        char buffer[1000];
        ssize_t n;
        while ((n = kofrel_read_data(handle_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        last_data_status = n;
        return out;
    }
    /* The bytes of every block, up to an error too: kofrel_read_data would
     * drop what it copied in a call that fails. */
    std::string blocks() {
        std::string out;
        const void *block;
        size_t size;
        int64_t offset;
        int r;
        while ((r = kofrel_read_data_block(handle_, &block, &size, &offset)) == KOFREL_OK)
            out.append(static_cast<const char *>(block), size);
        last_data_status = r;
        return out;
    }
    std::string path() const { return text(kofrel_entry_pathname(entry)); }
    std::string hardlink() const { return text(kofrel_entry_hardlink(entry)); }
    std::string symlink() const { return text(kofrel_entry_symlink(entry)); }
    std::string error() const { return text(kofrel_error_string(handle_)); }
    kofrel_handle *handle() const { return handle_; }

    kofrel_entry *entry = nullptr;
    ssize_t last_data_status = 0;

private:
    static std::string text(const char *s) { return s != nullptr ? s : "(null)"; }
    memory_client client_;
    kofrel_handle *handle_;
};

/* ---- Layouts ----------------------------------------------------------------- */

TEST(CpioLayouts, EveryLayoutDecodesItsFields) {
    struct row {
        layout l;
        int code;
        const char *name;
    } rows[] = {
        {layout::bin_le, KOFREL_FORMAT_CPIO_BIN_LE, "cpio (little-endian binary)"},
        {layout::bin_be, KOFREL_FORMAT_CPIO_BIN_BE, "cpio (big-endian binary)"},
        {layout::odc, KOFREL_FORMAT_CPIO_POSIX, "POSIX octet-oriented cpio"},
        {layout::newc, KOFREL_FORMAT_CPIO_SVR4_NOCRC, "ASCII cpio (SVR4 with no CRC)"},
        {layout::crc, KOFREL_FORMAT_CPIO_SVR4_CRC, "ASCII cpio (SVR4 with CRC)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(layout_name(r.l));
        member f = file("dir/data.bin", "hello, world");
        f.mode = 0104755;
        f.uid = 1234;
        f.gid = 567;
        /* Fits all layouts: binary mtimes and sizes have 32 bits, words 16. */
        f.mtime = 0x7abcdef1;
        member dev = file("dev/tty9", "", 43);
        dev.mode = 020620;
        dev.rdev = 0x0409;
        member dir = file("dir", "", 44);
        dir.mode = 040755;
        dir.nlink = 2;

        reader rd(archive(r.l, {f, dev, dir}));
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(kofrel_format(rd.handle()), r.code);
        EXPECT_STREQ(kofrel_format_name(rd.handle()), r.name);
        EXPECT_EQ(rd.path(), "dir/data.bin");
        EXPECT_EQ(kofrel_entry_mode(rd.entry), 0104755u);
        EXPECT_EQ(kofrel_entry_uid(rd.entry), 1234);
        EXPECT_EQ(kofrel_entry_gid(rd.entry), 567);
        EXPECT_EQ(kofrel_entry_nlink(rd.entry), 1u);
        EXPECT_EQ(kofrel_entry_dev(rd.entry), makedev(8, 3));
        EXPECT_EQ(kofrel_entry_ino64(rd.entry), 42);
        EXPECT_EQ(kofrel_entry_mtime(rd.entry), 0x7abcdef1);
        EXPECT_EQ(kofrel_entry_mtime_nsec(rd.entry), 0);
        EXPECT_EQ(kofrel_entry_size(rd.entry), 12);
        EXPECT_EQ(rd.hardlink(), "(null)");
        EXPECT_EQ(rd.data(), "hello, world");

        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(kofrel_entry_filetype(rd.entry), static_cast<mode_t>(KOFREL_TYPE_CHR));
        EXPECT_EQ(kofrel_entry_rdevmajor(rd.entry), 4u);
        EXPECT_EQ(kofrel_entry_rdevminor(rd.entry), 9u);
        EXPECT_EQ(rd.data(), "");

        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(kofrel_entry_filetype(rd.entry), static_cast<mode_t>(KOFREL_TYPE_DIR));
        EXPECT_EQ(rd.path(), "dir");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

TEST(CpioLayouts, WideAsciiFieldsKeepTheirValues) {
    member f = file("f", "x");
    f.mtime = 077777777777; /* eleven octal digits */
    f.ino = 0777777;
    f.uid = 0777777;
    reader o(archive(layout::odc, {f}));
    ASSERT_EQ(o.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_mtime(o.entry), 077777777777);
    EXPECT_EQ(kofrel_entry_ino64(o.entry), 0777777);
    EXPECT_EQ(kofrel_entry_uid(o.entry), 0777777);

    f.mtime = 0xffffffff;
    f.ino = 0xfedcba98;
    f.upper_case_hex = true; /* GNU cpio writes upper case */
    reader n(archive(layout::newc, {f}));
    ASSERT_EQ(n.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_mtime(n.entry), 0xffffffff);
    EXPECT_EQ(kofrel_entry_ino64(n.entry), 0xfedcba98);
    EXPECT_EQ(n.data(), "x");
}

/* Binary sizes are unsigned; binary times are signed, as the layout's
 * writers meant them. */
TEST(CpioLayouts, BinarySizeIsUnsignedAndTimeSigned) {
    for (const bool big : {false, true}) {
        member f = file("f", "");
        f.filesize = 0x80000001;
        f.mtime = 0xffffffff;
        reader rd(bin(f, big) + "abc");
        ASSERT_EQ(rd.next(), KOFREL_OK) << big;
        EXPECT_EQ(kofrel_entry_size(rd.entry), 0x80000001);
        EXPECT_EQ(kofrel_entry_mtime(rd.entry), -1);
        EXPECT_EQ(rd.blocks(), "abc");
        EXPECT_EQ(rd.last_data_status, KOFREL_FATAL);
        EXPECT_EQ(rd.error(), "Truncated cpio archive");
    }
}

/* ---- Bid ------------------------------------------------------------------------ */

TEST(CpioBid, OtherInputIsNotRecognized) {
    for (const std::string &input : {"07070"s, "070703 and more"s, std::string(200, '0'),
                                    "\x71\xc8 binary-ish"s, " 070707"s}) {
        reader rd(input);
        EXPECT_EQ(rd.next(), KOFREL_FATAL) << input;
        EXPECT_EQ(rd.error(), "Unrecognized archive format");
    }
}

TEST(CpioBid, RegisteringTwiceIsHarmless) {
    kofrel_handle *a = kofrel_read_new();
    EXPECT_EQ(kofrel_read_support_format_cpio(a), KOFREL_OK);
    EXPECT_EQ(kofrel_read_support_format_cpio(a), KOFREL_OK);
    EXPECT_EQ(kofrel_read_support_format_all(a), KOFREL_OK);
    kofrel_read_finish(a);
}

/* ---- Garbage before a header ------------------------------------------------------ */

TEST(CpioSearch, GarbageBeforeAnAsciiHeaderIsSkippedWithAWarning) {
    struct row {
        layout l;
        std::string garbage;
        size_t block;
    } rows[] = {
        {layout::odc, "xyz", 10240},
        {layout::odc, "07070", 10240},
        {layout::odc, "0707070 ", 10240},
        {layout::newc, "ab", 10240},     /* p[5] is the magic's '7': stride 2 */
        {layout::newc, "070701x", 10240}, /* a magic without a header */
        {layout::newc, "07070", 10240},
        {layout::crc, "\n", 10240},
        /* Many windows of look-ahead: the count spans them. */
        {layout::odc, std::string(5000, 'g'), 64},
        {layout::newc, std::string(5003, '0'), 64},
        {layout::newc, std::string(3001, '7'), 100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(layout_name(r.l)) + " " + std::to_string(r.garbage.size()) +
                     " bytes, blocks of " + std::to_string(r.block));
        reader rd(encode(r.l, file("one", "1")) + r.garbage + encode(r.l, file("two", "22")) +
                      encode(r.l, file("three", "333")) + encode(r.l, trailer()),
                  r.block);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.data(), "1");
        ASSERT_EQ(rd.next(), KOFREL_WARN);
        EXPECT_EQ(rd.error(), "Skipped " + std::to_string(r.garbage.size()) +
                                  " bytes before finding valid header");
        EXPECT_EQ(kofrel_errno(rd.handle()), 0);
        EXPECT_EQ(rd.path(), "two");
        EXPECT_EQ(rd.data(), "22");
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "three");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

/* Fields padded with spaces or NULs never pass for a header. */
TEST(CpioSearch, HeadersWithNonDigitsAreGarbage) {
    std::string spaced = odc(file("bad", ""));
    spaced[20] = ' ';
    std::string nul = newc(file("bad", ""));
    nul[30] = '\0';
    for (const auto &[l, bad] : {std::pair{layout::odc, spaced}, std::pair{layout::newc, nul}}) {
        reader rd(encode(l, file("one", "")) + bad + encode(l, file("two", "")) +
                  encode(l, trailer()));
        ASSERT_EQ(rd.next(), KOFREL_OK);
        ASSERT_EQ(rd.next(), KOFREL_WARN);
        EXPECT_EQ(rd.error(), "Skipped " + std::to_string(bad.size()) +
                                  " bytes before finding valid header");
        EXPECT_EQ(rd.path(), "two");
    }
}

/* A damaged header that only the trailer or the end of the input follows
 * cost a member that nothing else reports: the archive is refused with
 * the field that was wrong. */
TEST(CpioSearch, DamagedHeaderWithNoMemberAfterItIsFatal) {
    const auto damage = [](std::string bytes, size_t at, std::string_view with) {
        return bytes.replace(at, with.size(), with);
    };
    struct row {
        const char *what;
        layout l;
        std::string bad; /* the damaged member */
        const char *message;
    } rows[] = {
        {"newc file size", layout::newc, damage(newc(file("bad", "hello")), 61, "G"),
         "Damaged cpio header: invalid file size field \"0000000G\""},
        {"crc gid", layout::crc, damage(newc(file("bad", ""), '2'), 30, "\0"s),
         "Damaged cpio header: invalid gid field \"?0000064\""},
        {"newc check", layout::newc, damage(newc(file("bad", "")), 109, " "),
         "Damaged cpio header: invalid check field \"0000000 \""},
        {"odc mode", layout::odc, damage(odc(file("bad", "x")), 18, "18"),
         "Damaged cpio header: invalid mode field \"180644\""},
        {"odc file size", layout::odc, damage(odc(file("bad", "x")), 65, "       "),
         "Damaged cpio header: invalid file size field \"       0001\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (const bool with_trailer : {true, false}) {
            reader rd(encode(r.l, file("one", "1")) + r.bad +
                      (with_trailer ? encode(r.l, trailer()) : ""));
            ASSERT_EQ(rd.next(), KOFREL_OK);
            EXPECT_EQ(rd.next(), KOFREL_FATAL) << with_trailer;
            EXPECT_EQ(kofrel_errno(rd.handle()), KOFREL_ERRNO_FILE_FORMAT);
            EXPECT_EQ(rd.error(), r.message) << with_trailer;
        }
    }
}

TEST(CpioSearch, GarbageToTheEndIsATruncatedArchive) {
    reader rd(odc(file("one", "1")) + std::string(300, 'x'));
    ASSERT_EQ(rd.next(), KOFREL_OK);
    EXPECT_EQ(rd.next(), KOFREL_FATAL);
    EXPECT_EQ(rd.error(), "Truncated cpio archive");
}

/* ---- Padding, trailer, symbolic links ---------------------------------------------- */

/* Where the second member starts, computed by hand from the layouts. */
TEST(CpioPadding, NextHeaderIsWhereThePaddingRulesPutIt) {
    struct row {
        layout l;
        std::string name, data;
        int64_t next_header;
    } rows[] = {
        {layout::newc, "a", "", 112},             /* name size 2: no padding */
        {layout::newc, "abc", "", 116},           /* name size 4: 2 bytes */
        {layout::newc, "abcdefghij", "", 124},    /* name size 11: 3 bytes */
        {layout::newc, "a", "12345", 112 + 8},    /* 5 data bytes: 3 of padding */
        {layout::newc, "a", "12345678", 112 + 8}, /* 8 data bytes: none */
        {layout::bin_le, "ab", "", 26 + 4},       /* odd name size: one byte */
        {layout::bin_be, "a", "", 26 + 2},
        {layout::bin_le, "a", "123", 26 + 2 + 4}, /* odd data size: one byte */
        {layout::odc, "ab", "123", 76 + 3 + 3},   /* never padded */
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(layout_name(r.l)) + " " + r.name + " " + r.data);
        reader rd(archive(r.l, {file(r.name, r.data), file("next", "")}));
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.data(), r.data);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(kofrel_read_header_position(rd.handle()), r.next_header);
        EXPECT_EQ(rd.path(), "next");
    }
}

TEST(CpioTrailer, OnlyTheExactNameEndsTheArchive) {
    for (const layout l : all_layouts) {
        SCOPED_TRACE(layout_name(l));
        member almost = trailer();
        almost.name = "TRAILER!!!x";
        member prefix = trailer();
        prefix.name = "TRAILER!!";
        reader rd(archive(l, {almost, prefix}) + "never read");
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "TRAILER!!!x");
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "TRAILER!!");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
        EXPECT_EQ(kofrel_errno(rd.handle()), 0);
    }
}

TEST(CpioSymlink, TargetComesFromTheDataArea) {
    for (const layout l : all_layouts) {
        SCOPED_TRACE(layout_name(l));
        reader rd(archive(l, {symlink("ln", "target/x"), symlink("odd", "abc"), symlink("e", ""),
                              file("after", "data")}));
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.symlink(), "target/x");
        EXPECT_EQ(kofrel_entry_size(rd.entry), 8);
        const void *block;
        size_t size;
        int64_t offset;
        EXPECT_EQ(kofrel_read_data_block(rd.handle(), &block, &size, &offset), KOFREL_EOF);
        EXPECT_EQ(size, 0u);
        ASSERT_EQ(rd.next(), KOFREL_OK); /* its padding is skipped unread */
        EXPECT_EQ(rd.symlink(), "abc");
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.symlink(), "");
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "after");
        EXPECT_EQ(rd.data(), "data");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

/* ---- Hard links --------------------------------------------------------------------- */

TEST(CpioHardlinks, LaterMembersLinkToTheFirstName) {
    for (const layout l : all_layouts) {
        SCOPED_TRACE(layout_name(l));
        std::vector<member> members;
        for (const char *name : {"a", "b", "c", "d"}) {
            member m = file(name, name, 500);
            m.nlink = 3;
            members.push_back(m);
        }
        member other_dev = file("other", "", 500);
        other_dev.dev = 0x0804;
        other_dev.nlink = 3;
        members.push_back(other_dev);
        /* Directories count subdirectories in their link count. */
        for (const char *name : {"dir1", "dir2"}) {
            member d = file(name, "", 600);
            d.mode = 040755;
            d.nlink = 3;
            members.push_back(d);
        }
        reader rd(archive(l, members));
        /* The fourth member of a group of three starts a new group. */
        const struct {
            const char *path, *link, *data;
        } expected[] = {{"a", "(null)", "a"},     {"b", "a", "b"},
                        {"c", "a", "c"},          {"d", "(null)", "d"},
                        {"other", "(null)", ""},  {"dir1", "(null)", ""},
                        {"dir2", "(null)", ""}};
        for (const auto &e : expected) {
            ASSERT_EQ(rd.next(), KOFREL_OK);
            EXPECT_EQ(rd.path(), e.path);
            EXPECT_EQ(rd.hardlink(), e.link) << e.path;
            EXPECT_EQ(rd.data(), e.data) << e.path; /* each keeps its own data */
        }
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

/* A stream of groups whose other members never come fills the table up
 * to its caps: then no new group is recorded, with one warning, while the
 * groups held still pair. */
TEST(CpioHardlinks, PendingGroupsAreCapped) {
    const auto linked = [](const char *name, uint64_t ino) {
        member m = file(name, "", ino);
        m.nlink = 2;
        return m;
    };
    const char *const full = "Too many hard-link groups pending; further hard links are not detected";
    struct expected_entry {
        const char *path, *link;
        int status;
    };
    struct row {
        const char *what;
        size_t groups;
        uint64_t name_bytes;
        std::vector<member> members;
        std::vector<expected_entry> expected;
    } rows[] = {
        {"by count", 3, 1000,
         {linked("a", 1), linked("b", 2), linked("c", 3), linked("d", 4), linked("e", 5),
          linked("a2", 1), linked("f", 6), linked("f2", 6), linked("d2", 4)},
         {{"a", "(null)", KOFREL_OK},
          {"b", "(null)", KOFREL_OK},
          {"c", "(null)", KOFREL_OK},
          {"d", "(null)", KOFREL_WARN}, /* not recorded */
          {"e", "(null)", KOFREL_OK},   /* nor this one, said once */
          {"a2", "a", KOFREL_OK},       /* a held group pairs, and leaves room */
          {"f", "(null)", KOFREL_OK},
          {"f2", "f", KOFREL_OK},
          {"d2", "(null)", KOFREL_OK}}},
        {"by name bytes", 100, 8,
         {linked("aaaa", 1), linked("bbbb", 2), linked("cc", 3), linked("bbbb2", 2)},
         {{"aaaa", "(null)", KOFREL_OK},
          {"bbbb", "(null)", KOFREL_OK},
          {"cc", "(null)", KOFREL_WARN},
          {"bbbb2", "bbbb", KOFREL_OK}}},
    };
    for (const layout l : all_layouts) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(layout_name(l)) + ", " + r.what);
            reader rd(archive(l, r.members));
            __kofrel_read_cpio_set_link_limits(rd.handle(), r.groups, r.name_bytes);
            for (const expected_entry &e : r.expected) {
                ASSERT_EQ(rd.next(), e.status) << e.path;
                EXPECT_EQ(rd.path(), e.path);
                EXPECT_EQ(rd.hardlink(), e.link) << e.path;
                if (e.status == KOFREL_WARN) {
                    EXPECT_EQ(rd.error(), full);
                }
            }
            EXPECT_EQ(rd.next(), KOFREL_EOF);
        }
    }
}

/* ---- Damaged and truncated input ------------------------------------------------------ */

TEST(CpioDamaged, BadSizesAndTruncationAreFatal) {
    member no_name = file("x", "");
    no_name.namesize = 0;
    member huge_name = file("x", "");
    huge_name.namesize = 0x7fffffff;
    member huge_link = symlink("ln", "");
    huge_link.filesize = (1 << 20) + 1;
    member long_name = file("x", "");
    long_name.namesize = 60000; /* within the cap, beyond the input */
    member big_link = symlink("ln", "");
    big_link.filesize = 5000;

    struct row {
        const char *what;
        std::string bytes;
        const char *message;
    } rows[] = {
        {"odc name size 0", odc(no_name), "Damaged cpio header: name size 0"},
        {"newc name size 0", newc(no_name), "Damaged cpio header: name size 0"},
        {"bin name size 0", bin(no_name, false), "Damaged cpio header: name size 0"},
        {"newc name size huge", newc(huge_name), "Damaged cpio header: name size 2147483647"},
        {"newc link body over the cap", newc(huge_link),
         "Damaged cpio header: symbolic link size 1048577"},
        {"bin name beyond the input", bin(long_name, true), "Truncated cpio archive"},
        {"odc link body beyond the input", odc(big_link), "Truncated cpio archive"},
        {"odc header cut", odc(file("x", "")).substr(0, 50), "Truncated cpio archive"},
        {"newc header cut", newc(file("x", "")).substr(0, 109), "Truncated cpio archive"},
        {"bin header cut", bin(file("x", ""), false).substr(0, 25), "Truncated cpio archive"},
        {"newc name cut", newc(file("name", "")).substr(0, 112), "Truncated cpio archive"},
        {"no trailer", "", "Truncated cpio archive"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        /* A first good member, so that the format is chosen on sound bytes. */
        const std::string first =
            r.bytes.substr(0, 2) == "\xc7\x71" ? bin(file("ok", ""), false)
            : r.bytes.substr(0, 2) == "\x71\xc7" ? bin(file("ok", ""), true)
            : r.bytes.substr(0, 6) == "070707"   ? odc(file("ok", ""))
                                                 : newc(file("ok", ""));
        reader rd(first + r.bytes);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.next(), KOFREL_FATAL);
        EXPECT_EQ(rd.error(), r.message);
    }
}

TEST(CpioDamaged, DataAndPaddingCutShort) {
    const std::string full = newc(file("f", "12345"));
    struct row {
        size_t keep;
        const char *data;
    } rows[] = {
        {112 + 3, "123"},   /* in the data */
        {112 + 5, "12345"}, /* in the padding */
    };
    for (const row &r : rows) {
        reader rd(full.substr(0, r.keep), 7);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.blocks(), r.data);
        EXPECT_EQ(rd.last_data_status, KOFREL_FATAL) << r.keep;
        EXPECT_FALSE(rd.error().empty());
    }
}

/* Skipping a member ends on a short archive as reading its data does. */
TEST(CpioDamaged, SkippingCutShort) {
    const std::string full = newc(file("f", "12345")) + newc(file("g", "x"));
    struct row {
        size_t keep;
        const char *message;
    } rows[] = {
        {112 + 3, "Truncated cpio archive"},
        {112 + 5, "Truncated input file (needed 3 bytes, only 0 available)"},
        {112 + 6, "Truncated input file (needed 3 bytes, only 1 available)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.keep);
        reader rd(full.substr(0, r.keep), 7);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(kofrel_read_data_skip(rd.handle()), KOFREL_FATAL);
        EXPECT_EQ(rd.error(), r.message);
    }
}

/* ---- Data delivery ------------------------------------------------------------------------- */

TEST(CpioData, BlocksCarryOffsetsAndUnreadDataIsSkipped) {
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    for (const layout l : all_layouts) {
        SCOPED_TRACE(layout_name(l));
        reader rd(archive(l, {file("big", big), file("skipped", big + "xyz"), file("last", "z")}),
                  4096);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        const void *block;
        size_t size;
        int64_t offset, expected_offset = 0;
        std::string got;
        int r;
        while ((r = kofrel_read_data_block(rd.handle(), &block, &size, &offset)) == KOFREL_OK) {
            EXPECT_EQ(offset, expected_offset);
            got.append(static_cast<const char *>(block), size);
            expected_offset += static_cast<int64_t>(size);
        }
        EXPECT_EQ(r, KOFREL_EOF);
        EXPECT_EQ(offset, 100000);
        EXPECT_EQ(got, big);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "last");
        EXPECT_EQ(rd.data(), "z");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

} // namespace
