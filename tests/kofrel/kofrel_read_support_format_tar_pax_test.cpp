/*
 * Tests of the tar reader's extensions: pax records and their keywords,
 * malformed pax bodies, name conversion, extended attributes, ACLs in pax
 * records and Solaris ACL headers, the GNU sparse maps of every generation
 * and their validation, and archives made by GNU tar as the control.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "kofrel_read_support_format_tar_test_util.h"

using namespace tar_test;

namespace {

// Records are joined in list order, so a test can repeat a key or swap two keys and know which one
// the reader meets first. The views let a value given as a std::string hold NUL bytes, while a
// plain literal ends at its first NUL.
std::string pax(std::initializer_list<std::pair<std::string_view, std::string_view>> records) {
    std::string body;
    for (const auto &[key, value] : records)
        body += pax_record(key, value);
    return body;
}

/* ---- Decoders ------------------------------------------------------------ */

TEST(TarPaxDecoders, Time) {
    // Seconds round down and nanoseconds count forward from there, so a negative time borrows a
    // second: -1.5 is -2 s plus 500000000 ns and -0.25 is -1 s plus 750000000 ns. At the lowest
    // value there is no second left to borrow, so -9223372036854775808.5 keeps INT64_MIN and its
    // half second.
    struct row {
        const char *text;
        int64_t seconds;
        long nanoseconds;
    } rows[] = {
        {"1234567890.123456789", 1234567890, 123456789},
        {"1234567890", 1234567890, 0},
        {"1.5", 1, 500000000},
        {"1.1234567899", 1, 123456789}, /* digits past nine are ignored */
        {"-1.5", -2, 500000000},        /* 1.5 s before the epoch */
        {"-1", -1, 0},
        {"-0.25", -1, 750000000},
        {"99999999999999999999", INT64_MAX, 0},
        {"-9223372036854775808", INT64_MIN, 0}, /* the pax writer's form of INT64_MIN */
        {"-9223372036854775808.5", INT64_MIN, 500000000},
        {"", 0, 0},
    };
    for (const row &r : rows) {
        const auto t = tar_reader::pax_time(r.text);
        EXPECT_EQ(t.seconds, r.seconds) << r.text;
        EXPECT_EQ(t.nanoseconds, r.nanoseconds) << r.text;
    }
}

TEST(TarPaxDecoders, Base64AndUrl) {
    // Four characters carry three bytes, and a shorter tail gives the whole bytes it holds: aGVsbA
    // has 36 bits and yields the 4 bytes of hell, aGVsb has 30 and yields 3 bytes, with 6 bits
    // dropped. Blanks and line breaks are skipped, but the underscore in aGVs_bG8 ends the text
    // after hel.
    struct row {
        std::string in, out;
    } base64[] = {
        {"aGVsbG8=", "hello"}, {"aGVsbG8", "hello"},   {"aGVsbA", "hell"}, {"aGVsb", "hel"},
        {"aG Vs\nbG8", "hello"}, {"aGVs_bG8", "hel"}, {"", ""},          {"AAE=", "\0\1"s},
    };
    for (const row &r : base64)
        EXPECT_EQ(tar_reader::base64_decode(r.in), r.out) << r.in;
    // Hex digits count in either case, so %2e and %2E both become a dot. A percent sign without
    // two hex digits after it, such as %zz or the cut-off %4, is copied through unchanged.
    EXPECT_EQ(tar_reader::url_decode("user%2ecomment%2E%zz%4"), "user.comment.%zz%4");
    EXPECT_EQ(tar_reader::url_decode("%00x"), "\0x"s);
}

TEST(TarPaxDecoders, Utf8) {
    // One buffer serves all the rows, so leftovers of an earlier, longer text must not show in a
    // later result.
    std::vector<wchar_t> buffer;
    struct row {
        std::string in;
        const wchar_t *out; /* null: the conversion fails */
    } rows[] = {
        {"abc", L"abc"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", L"caf\u00e9 \u20ac \U0001F600"},
        {"a\xc3(", L"a?("}, /* a bad continuation costs only the lead byte */
        {"a\0b"s, L"a"},
        {"\xc3", nullptr},
        {"\x80", nullptr},
        {"\xf8\x80\x80\x80\x80", nullptr},
    };
    for (const row &r : rows) {
        const wchar_t *w = tar_reader::utf8_decode(buffer, r.in);
        if (r.out == nullptr)
            EXPECT_EQ(w, nullptr) << r.in;
        else
            EXPECT_STREQ(w, r.out) << r.in;
    }
    const std::string long_text(5000, 'x');
    EXPECT_EQ(std::wcslen(tar_reader::utf8_decode(buffer, long_text)), 5000u);
}

/* ---- Keywords ------------------------------------------------------------ */

TEST(TarPax, Keywords) {
    // Each row pairs a pax body with a check on the entry it produces. The header added below has
    // its own name and link target, so seeing ustar-name or ustar-link in a row that sets them
    // would mean that the record was not applied.
    struct row {
        std::string body;
        std::function<void(kofrel_entry *)> check;
    } rows[] = {
        {pax({{"mtime", "1234567890.123456789"}}),
         [](kofrel_entry *e) {
             EXPECT_EQ(kofrel_entry_mtime(e), 1234567890);
             EXPECT_EQ(kofrel_entry_mtime_nsec(e), 123456789);
         }},
        {pax({{"mtime", "-1.5"}, {"atime", "7.25"}, {"ctime", "9"}, {"KOFREL.creationtime", "3.1"}}),
         [](kofrel_entry *e) {
             EXPECT_EQ(kofrel_entry_mtime(e), -2);
             EXPECT_EQ(kofrel_entry_mtime_nsec(e), 500000000);
             EXPECT_EQ(kofrel_entry_atime(e), 7);
             EXPECT_EQ(kofrel_entry_atime_nsec(e), 250000000);
             EXPECT_EQ(kofrel_entry_ctime(e), 9);
             EXPECT_TRUE(kofrel_entry_birthtime_is_set(e));
             EXPECT_EQ(kofrel_entry_birthtime_nsec(e), 100000000);
         }},
        {pax({{"uid", "3000000"}, {"gid", "4000000"}, {"uname", "u\xc3\xa9"}, {"gname", "g"}}),
         [](kofrel_entry *e) {
             // Seven octal digits reach 2097151, so neither id could have come from the ordinary
             // digits of a ustar id field.
             EXPECT_EQ(kofrel_entry_uid(e), 3000000);
             EXPECT_EQ(kofrel_entry_gid(e), 4000000);
             EXPECT_STREQ(kofrel_entry_uname_w(e), L"u\u00e9");
             EXPECT_EQ(str(kofrel_entry_gname(e)), "g");
         }},
        {pax({{"path", std::string(300, 'p')}, {"linkpath", "over/there"}}),
         [](kofrel_entry *e) {
             EXPECT_EQ(str(kofrel_entry_pathname(e)), std::string(300, 'p'));
             EXPECT_EQ(str(kofrel_entry_symlink(e)), "over/there");
         }},
        {pax({{"SCHILY.dev", "77"}, {"SCHILY.ino", "88"}, {"SCHILY.nlink", "3"},
              {"SCHILY.devmajor", "300000"}, {"SCHILY.devminor", "5"}}),
         [](kofrel_entry *e) {
             EXPECT_EQ(kofrel_entry_dev(e), 77u);
             EXPECT_EQ(kofrel_entry_ino(e), 88);
             EXPECT_EQ(kofrel_entry_nlink(e), 3u);
             EXPECT_EQ(kofrel_entry_rdevmajor(e), 300000u);
             EXPECT_EQ(kofrel_entry_rdevminor(e), 5u);
         }},
        {pax({{"SCHILY.fflags", "nodump"}, {"comment", "x"}, {"charset", "y"}, {"unknown.key", "z"}}),
         [](kofrel_entry *e) { EXPECT_EQ(str(kofrel_entry_fflags_text(e)), "nodump"); }},
        /* GNU.sparse.name wins over path whatever their order. */
        {pax({{"GNU.sparse.name", "real"}, {"path", "other"}}),
         [](kofrel_entry *e) { EXPECT_EQ(str(kofrel_entry_pathname(e)), "real"); }},
        {pax({{"path", "other"}, {"GNU.sparse.name", "real"}}),
         [](kofrel_entry *e) { EXPECT_EQ(str(kofrel_entry_pathname(e)), "real"); }},
        {pax({{"path", "a=b=c"}}),
         [](kofrel_entry *e) { EXPECT_EQ(str(kofrel_entry_pathname(e)), "a=b=c"); }},
    };
    // Some rows hold UTF-8 names. The locale belongs to the whole process, so it is put back to C
    // after the loop, or later tests would run under this one.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    for (const row &t : rows) {
        reader r(special('x', t.body) + header("ustar-name", '2').link("ustar-link").bytes() +
                 end_marker());
        // Each row expects OK and not a warning, even the one with comment, charset and an unknown
        // key: keywords without a use here are passed over in silence. ASSERT is needed because
        // the check reads the entry that next() provides.
        ASSERT_EQ(r.next(), KOFREL_OK) << t.body << r.error();
        t.check(r.entry);
    }
    std::setlocale(LC_CTYPE, "C");
}

/* Writers of members of 8 GiB and more leave 0 in the header's size field
 * and put the size into the pax header. */
TEST(TarPax, SizeRecordSetsTheEntrySize) {
    // The header claims 0 bytes while 600 follow, padded to 1024. Reaching the entry called next
    // shows that the record's size also drives the step to the following header; with the header's
    // 0, the data would be taken for a header.
    const std::string data(600, 's');
    reader r(special('x', pax({{"size", "600"}})) + header("big").size(0).bytes() + padded(data) +
             file("next", "n") + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_size(r.entry), 600);
    EXPECT_EQ(r.data(), data);
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "next");

    // 9 << 30 is 9663676416, above the 8589934591 that eleven octal digits can express. No data
    // follows, since the size is known once the header is read and nothing here asks for the
    // contents.
    const std::string huge = std::to_string(int64_t{9} << 30);
    reader listing(special('x', pax({{"size", huge}})) + header("huge").bytes());
    ASSERT_EQ(listing.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_size(listing.entry), int64_t{9} << 30);

    reader negative(special('x', pax({{"size", "-5"}})) + header("neg").bytes() + end_marker());
    EXPECT_EQ(negative.next(), KOFREL_FATAL);
    EXPECT_EQ(negative.error_number(), KOFREL_ERRNO_FILE_FORMAT);
}

TEST(TarPax, MalformedBodies) {
    // A valid record stands before the damaged one in each body. If records were applied as they
    // were parsed, the entry would be called from-pax, so the name check below shows that one bad
    // record discards the whole body.
    const std::string good_path = pax_record("path", "from-pax");
    // The mtime record is 30 bytes long, counting its length digits, the space and the newline.
    // Saying 29 ends it just before the newline, and 31 runs past the body. The last two rows have
    // correct lengths, 9 and 7, but one lacks the equals sign and the other has an empty key.
    struct row {
        std::string body;
        const char *message;
    } rows[] = {
        {good_path + "29 mtime=1234567890.123456789\n", "Ignoring malformed pax extended attribute"},
        {good_path + "31 mtime=1234567890.123456789\n", "Ignoring malformed pax extended attribute"},
        {good_path + "0 x=\n", "Ignoring malformed pax extended attribute"},
        {good_path + "3x mtime=1\n", "Ignoring malformed pax extended attributes"},
        {good_path + "12", "Ignoring malformed pax extended attributes"},
        {good_path + "1000000 x=y\n", "Rejecting pax extended attribute > 1MB"},
        {good_path + "9 mtime1\n", "Invalid pax extended attributes"},
        {good_path + "7 =abc\n", "Invalid pax extended attributes"},
    };
    for (const row &t : rows) {
        reader r(special('x', t.body) + file("ustar-name", "d") + end_marker());
        ASSERT_EQ(r.next(), KOFREL_WARN) << t.body;
        EXPECT_EQ(r.error(), t.message) << t.body;
        /* The body's names are not applied, and the entry is still usable. */
        EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "ustar-name");
        EXPECT_EQ(r.data(), "d");
        EXPECT_EQ(r.next(), KOFREL_EOF);
    }
}

TEST(TarPax, NameConversion) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    {
        reader r(special('x', pax({{"path", "caf\xc3\xa9"}})) + header("x").bytes() + end_marker());
        ASSERT_EQ(r.next(), KOFREL_OK);
        EXPECT_STREQ(kofrel_entry_pathname_w(r.entry), L"caf\u00e9");
    }
    {
        // The bytes ff and fe occur nowhere in valid UTF-8, so the path cannot be converted, and
        // the entry comes back with a warning. The next case marks the same bytes as BINARY: they
        // then reach the path as they stand, without a warning.
        reader r(special('x', pax({{"path", "bad\xff\xfe"}})) + header("x").bytes() + end_marker());
        ASSERT_EQ(r.next(), KOFREL_WARN);
        EXPECT_EQ(r.error(), "Pathname in pax header can't be converted to current locale.");
    }
    {
        reader r(special('x', pax({{"hdrcharset", "BINARY"}, {"path", "bad\xff\xfe"}})) +
                 header("x").bytes() + end_marker());
        ASSERT_EQ(r.next(), KOFREL_OK);
        EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "bad\xff\xfe");
    }
    std::setlocale(LC_CTYPE, "C");
}

TEST(TarPax, GlobalHeaderIsNotApplied) {
    // The entry keeps its own name and the 1000 that the test header carries as uid, so nothing of
    // the global records reaches it. The header still counts as a sign of pax, which shows in the
    // reported format.
    reader r(special('g', pax({{"path", "global"}, {"uid", "5"}})) + header("own").bytes() +
             end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "own");
    EXPECT_EQ(kofrel_entry_uid(r.entry), 1000);
    EXPECT_EQ(kofrel_format(r.handle()), KOFREL_FORMAT_TAR_PAX_INTERCHANGE);
}

TEST(TarPax, ExtendedHeaderSizeLimit) {
    // 64 << 20 is 67108864, and one byte more is refused. The archive does not hold the claimed
    // body, so the refusal has to rest on the size field; trying to read the body first would end
    // in a truncation error instead.
    const int64_t limit = int64_t{64} << 20;
    reader r(header("PaxHeader", 'x').size(limit + 1).bytes() + end_marker());
    EXPECT_EQ(r.next(), KOFREL_FATAL);
    EXPECT_EQ(r.error(), "Special header too large (67108865 bytes, the limit is 67108864)");
}

/* Two extended headers in a row both apply; neither is mistaken for the
 * other's body. */
TEST(TarPax, ConsecutiveExtendedHeaders) {
    reader r(special('x', pax({{"uid", "7"}})) + special('x', pax({{"gid", "8"}})) +
             header("a").bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK) << r.error();
    EXPECT_EQ(kofrel_entry_uid(r.entry), 7);
    EXPECT_EQ(kofrel_entry_gid(r.entry), 8);
}

std::vector<std::pair<std::string, std::string>> xattrs(kofrel_entry *e) {
    std::vector<std::pair<std::string, std::string>> out;
    kofrel_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    // Values are copied by pointer and size, as they may hold NUL bytes; the loop ends at the
    // first status other than OK.
    while (kofrel_entry_xattr_next(e, &name, &value, &size) == KOFREL_OK)
        out.emplace_back(name, std::string(static_cast<const char *>(value), size));
    return out;
}

TEST(TarPax, ExtendedAttributes) {
    // The two prefixes encode differently. After KOFREL.xattr. the name is percent-encoded and the
    // value base64, so user%2Ecomment with aGVsbG8 becomes user.comment with hello. After
    // SCHILY.xattr. both are raw, and the value keeps its NUL and its equals sign. A key with
    // nothing after the prefix is dropped without a warning.
    reader r(special('x', pax({{"KOFREL.xattr.user%2Ecomment", "aGVsbG8"},
                                {"SCHILY.xattr.user.raw", "a\0b=c"s},
                                {"SCHILY.xattr.", "ignored"},
                                {"KOFREL.xattr.", "ignored"}})) +
             header("a").bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user.raw", "a\0b=c"s}, {"user.comment", "hello"}}; /* newest first */
    EXPECT_EQ(xattrs(r.entry), expected);
}

/* ---- ACLs ---------------------------------------------------------------- */

TEST(TarAcl, PaxAclRecords) {
    // The access text has three base entries and a named user. The base entries also set the mode
    // bits: rw-, r-- and --- make 0640 where the test header says 0644. The default text would
    // make 0755, so the mode check also shows that default entries leave the mode alone.
    reader r(special('x', pax({{"SCHILY.acl.access", "user::rw-,group::r--,other::---,user:alice:rwx:1000"},
                                {"SCHILY.acl.default", "user::rwx,group::r-x,other::r-x"}})) +
             header("a").bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_mode(r.entry) & 0777, 0640u);
    EXPECT_EQ(kofrel_entry_acl_count(r.entry, KOFREL_ACL_TYPE_ACCESS), 4);
    EXPECT_EQ(kofrel_entry_acl_count(r.entry, KOFREL_ACL_TYPE_DEFAULT), 3);
}

TEST(TarAcl, SolarisHeader) {
    // A body is a number in octal digits ended by a NUL, then the ACL text. The bad rows break it
    // piece by piece: a stray x among the digits, a number that grows too large, types that are
    // not supported, no NUL after the number, and text that is no complete entry.
    struct row {
        std::string body;
        int status;
        const char *message; /* null: no message */
    } rows[] = {
        {"01000000\0user::rw-,user:bob:r--:1001,group::r--,mask::r--,other::---\0"s, KOFREL_OK,
         nullptr},
        {"03000000\0owner@:rw-p:allow\0"s, KOFREL_WARN, "Solaris NFSv4 ACLs not supported"},
        {"0100x000\0"s, KOFREL_WARN, "Malformed Solaris ACL attribute (invalid digit)"},
        {"0100000000\0"s, KOFREL_WARN, "Malformed Solaris ACL attribute (count too large)"},
        {"02000000\0x\0"s, KOFREL_WARN, "Malformed Solaris ACL attribute (unsupported type 2000000)"},
        {"01000000"s, KOFREL_WARN, "Malformed Solaris ACL attribute (body overflow)"},
        {"01000000\0user:bob\0"s, KOFREL_WARN, "Malformed Solaris ACL attribute (unparsable)"},
    };
    for (const row &t : rows) {
        reader r(special('A', t.body) + file("aclfile", "x") + end_marker());
        ASSERT_EQ(r.next(), t.status) << t.body;
        if (t.message != nullptr) {
            EXPECT_EQ(r.error(), t.message);
        }
        EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "aclfile");
        EXPECT_EQ(r.data(), "x");
        if (t.status == KOFREL_OK) {
            EXPECT_EQ(kofrel_entry_acl_count(r.entry, KOFREL_ACL_TYPE_ACCESS), 5);
        }
    }
}

/* ---- Sparse maps --------------------------------------------------------- */

using block_list = std::vector<std::pair<int64_t, size_t>>;

/* Old GNU slots: (offset, length) pairs as 12-byte octal fields. */
std::string sparse_slots(std::initializer_list<std::pair<uint64_t, uint64_t>> pairs) {
    std::string out;
    for (const auto &[offset, length] : pairs) {
        header h;
        h.octal({0, 12}, offset).octal({12, 12}, length);
        out += h.bytes().substr(0, 24);
    }
    return out;
}

std::string old_gnu_sparse(std::string_view name, const std::string &slots, uint64_t realsize,
                           uint64_t stored, bool extended = false) {
    header h(name, 'S', kind::gnu);
    // The size field counts the bytes stored in the archive and the real size counts the file with
    // its holes: two 512-byte blocks of an 8192-byte file give 1024 and 8192.
    h.size(stored).octal(tar_reader::gnu_realsize_field, realsize);
    // The header has room for four slots of 24 bytes; further ones go into extension blocks behind
    // it, announced by the extended flag.
    h.put_raw(tar_reader::gnu_sparse_field.offset, slots);
    if (extended)
        h.put_raw(tar_reader::gnu_isextended_field.offset, "\1");
    return h.bytes();
}

std::string extension_block(const std::string &slots, bool more) {
    std::string b(512, '\0');
    b.replace(0, slots.size(), slots);
    // Byte 504 comes right after 21 slots of 24 bytes and says whether another extension block
    // follows. It is written last, so the slots must stay within those 504 bytes or the flag would
    // overwrite them.
    b[504] = more ? '\1' : '\0';
    return b;
}

std::string stored_data(size_t n) {
    std::string d(n, '\0');
    // Each 512-byte block gets its own letter, A, B and so on, starting over after 26 blocks, so
    // that data taken from the wrong block shows up in a comparison.
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<char>('A' + (i / 512) % 26);
    return d;
}

std::string ustar_sparse(const std::string &records, uint64_t stored, const std::string &data) {
    // The header holds a placeholder path, so a test that expects f proves that GNU.sparse.name
    // was used. The stored size goes into the header field, where a size record can override it,
    // as the 1.0 row below relies on.
    return special('x', records) + header("GNUSparseFile.0/f").size(stored).bytes() + padded(data);
}

TEST(TarSparse, EveryGeneration) {
    const std::string two_blocks = stored_data(1024);
    // A 1.0 map is text at the start of the data: the block count 2, then the offset and length of
    // each block, one number to a line. It is padded to 512 bytes, and with the 1024 bytes of data
    // that makes the 1536 in the size record.
    const std::string map10 = padded("2\n0\n512\n4096\n512\n");
    // The extension row spreads seven blocks of 100 bytes over the header, which takes four, and
    // two extension blocks, which take two and one. Together they account for the 700 stored
    // bytes.
    struct row {
        const char *what;
        std::string archive;
        std::string name;
        block_list blocks;
        int64_t realsize;
    } rows[] = {
        {"old GNU", old_gnu_sparse("f", sparse_slots({{0, 512}, {4096, 512}}), 8192, 1024) +
                        padded(two_blocks),
         "f", {{0, 512}, {4096, 512}}, 8192},
        {"old GNU with extension blocks",
         old_gnu_sparse("f",
                        sparse_slots({{0, 100}, {1000, 100}, {2000, 100}, {3000, 100}}), 9000,
                        700, true) +
             extension_block(sparse_slots({{4000, 100}, {5000, 100}}), true) +
             extension_block(sparse_slots({{6000, 100}}), false) + padded(stored_data(700)),
         "f", {{0, 100}, {1000, 100}, {2000, 100}, {3000, 100}, {4000, 100}, {5000, 100}, {6000, 100}},
         9000},
        {"pax 0.0",
         ustar_sparse(pax({{"GNU.sparse.size", "8192"}, {"GNU.sparse.numblocks", "2"},
                           {"GNU.sparse.offset", "0"}, {"GNU.sparse.numbytes", "512"},
                           {"GNU.sparse.offset", "4096"}, {"GNU.sparse.numbytes", "512"},
                           {"GNU.sparse.name", "f"}}),
                      1024, two_blocks),
         "f", {{0, 512}, {4096, 512}}, 8192},
        {"pax 0.1",
         ustar_sparse(pax({{"GNU.sparse.size", "8192"}, {"GNU.sparse.numblocks", "2"},
                           {"GNU.sparse.map", "0,512,4096,512"}, {"GNU.sparse.name", "f"}}),
                      1024, two_blocks),
         "f", {{0, 512}, {4096, 512}}, 8192},
        {"pax 1.0",
         ustar_sparse(pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"},
                           {"GNU.sparse.name", "f"}, {"GNU.sparse.realsize", "8192"},
                           {"size", "1536"}}),
                      0, map10 + two_blocks),
         "f", {{0, 512}, {4096, 512}}, 8192},
    };
    for (const row &t : rows) {
        // One-byte reads make the reader gather headers, maps and extension blocks from many
        // pieces, 512 delivers one tar block at a time, and 65536 covers each of these archives in
        // one read. The result must be the same.
        for (const size_t block : {1u, 512u, 65536u}) {
            reader r(t.archive + file("after", "!") + end_marker(), block);
            ASSERT_EQ(r.next(), KOFREL_OK) << t.what << ": " << r.error();
            EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), t.name) << t.what;
            EXPECT_EQ(kofrel_entry_size(r.entry), t.realsize) << t.what;
            int status;
            int64_t end;
            block_list got;
            // Both status and end are filled in before the loop body runs. With one-byte reads,
            // pieces such as {0, 1} and {1, 1} touch and grow together to {0, 512}, while the hole
            // before 4096 keeps the second block apart.
            for (const auto &[offset, size] : r.blocks(&status, &end)) {
                /* Short client blocks split data blocks; join them back. */
                if (!got.empty() && got.back().first + static_cast<int64_t>(got.back().second) == offset)
                    got.back().second += size;
                else
                    got.emplace_back(offset, size);
            }
            EXPECT_EQ(got, t.blocks) << t.what << " in blocks of " << block;
            EXPECT_EQ(status, KOFREL_EOF) << t.what;
            // In the 8192-byte rows the last data ends at 4096 + 512 = 4608, yet the final offset
            // is 8192. That is how a caller learns of a hole at the end of the file.
            EXPECT_EQ(end, t.realsize) << t.what;
            ASSERT_EQ(r.next(), KOFREL_OK) << t.what << ": " << r.error();
            EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "after") << t.what;
        }
    }
}

TEST(TarSparse, HolesReadAsZeros) {
    const std::string stored = stored_data(1024);
    reader r(old_gnu_sparse("f", sparse_slots({{0, 512}, {4096, 512}}), 8192, 1024) +
             padded(stored) + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    // The gap from 512 to 4096 comes back as 3584 zero bytes. The result stops at 4608, the end of
    // the last block; the hole from there to 8192 is not filled in.
    const std::string expected = stored.substr(0, 512) + std::string(3584, '\0') + stored.substr(512);
    EXPECT_EQ(r.data(), expected);
}

TEST(TarSparse, InvalidMapsAtTheHeader) {
    // Each map breaks a rule: offsets are not negative, a block starts no earlier than the
    // previous one ends (100 lies inside 0 to 512), and offset plus length stays within the real
    // size (8000 + 512 is 8512, above 8192). In the overflow row that sum does not even fit in 64
    // bits.
    struct row {
        const char *what;
        std::string archive;
    } rows[] = {
        {"negative offset", old_gnu_sparse("f", [] {
             std::string s = sparse_slots({{0, 512}});
             s.replace(0, 11, "-0000000001");
             return s;
         }(), 8192, 512)},
        {"overlap", old_gnu_sparse("f", sparse_slots({{0, 512}, {100, 512}}), 8192, 1024)},
        {"out of order", old_gnu_sparse("f", sparse_slots({{4096, 512}, {0, 512}}), 8192, 1024)},
        {"beyond the real size",
         old_gnu_sparse("f", sparse_slots({{0, 512}, {8000, 512}}), 8192, 1024)},
        {"overflowing block",
         ustar_sparse(pax({{"GNU.sparse.size", "8192"},
                           {"GNU.sparse.map", "9223372036854775807,10"}}), 0, "")},
        {"0.0 pair out of order",
         ustar_sparse(pax({{"GNU.sparse.size", "8192"}, {"GNU.sparse.numblocks", "2"},
                           {"GNU.sparse.offset", "4096"}, {"GNU.sparse.numbytes", "512"},
                           {"GNU.sparse.offset", "0"}, {"GNU.sparse.numbytes", "512"}}), 0, "")},
    };
    for (const row &t : rows) {
        // Stored data is added to each archive so that a missing body cannot be the reason for the
        // failure.
        reader r(t.archive + padded(stored_data(1024)) + end_marker());
        EXPECT_EQ(r.next(), KOFREL_FATAL) << t.what;
        EXPECT_EQ(r.error_number(), KOFREL_ERRNO_FILE_FORMAT) << t.what;
        EXPECT_EQ(r.error().rfind("Invalid sparse file map: ", 0), 0u) << t.what << ": " << r.error();
    }
}

TEST(TarSparse, ExtensionBlockCutShort) {
    // The extended flag promises a 512-byte block of further slots, but the input ends after 100
    // bytes of it.
    reader r(old_gnu_sparse("f", sparse_slots({{0, 512}}), 8192, 512, true) + std::string(100, 'x'));
    EXPECT_EQ(r.next(), KOFREL_FATAL);
    EXPECT_EQ(r.error(), "Truncated tar archive detected while reading sparse file data");
}

/* A 1.0 map is read at the first data request. */
TEST(TarSparse, InvalidVersion10Maps) {
    const std::string v10 = pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"},
                                 {"GNU.sparse.realsize", "8192"}});
    // 999999 blocks would need at least four bytes each, two digits and two newlines, which a
    // 512-byte entry cannot hold. The row without padding stores just 6 bytes: its numbers parse,
    // but a map fills whole 512-byte blocks and so runs past the end of the entry.
    struct row {
        const char *what;
        std::string map; /* the entry's stored bytes */
        const char *message;
    } rows[] = {
        {"count larger than the entry can hold", padded("999999\n"),
         "Invalid sparse file map: too many blocks"},
        {"count above the cap", padded("99999999999999\n"), "Invalid sparse file map: too many blocks"},
        {"malformed number", padded("1\nx\n0\n"), "Invalid sparse file map: malformed number in the map"},
        {"line too long", padded(std::string(200, '1')), "Line too long"},
        {"map without its padding", "1\n0\n5\n", "Invalid sparse file map: the map does not fit in its entry"},
        {"beyond the real size", padded("1\n8000\n512\n") + stored_data(512),
         "Invalid sparse file map: block beyond the end of the file"},
    };
    /* The map is read with the header: a damaged one fails the header, so
     * that no file is made at the size the entry claims. */
    for (const row &t : rows) {
        reader r(ustar_sparse(v10, t.map.size(), t.map) + end_marker());
        EXPECT_EQ(r.next(), KOFREL_FATAL) << t.what;
        EXPECT_EQ(r.error(), t.message) << t.what;
    }
}

TEST(TarSparse, MalformedVersion01MapKeepsWhatItRead) {
    // The pair 0,512 is read before the x is met and stays in force, so the data gives that one
    // block. The entry stores 1024 bytes of which the map covers 512; the rest has to be skipped
    // to reach the next header.
    reader r(ustar_sparse(pax({{"GNU.sparse.size", "8192"}, {"GNU.sparse.map", "0,512,x"}}), 1024,
                          stored_data(1024)) +
             file("after", "!") + end_marker());
    ASSERT_EQ(r.next(), KOFREL_WARN);
    int status;
    EXPECT_EQ(r.blocks(&status), (block_list{{0, 512}}));
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "after");
}

/* An unknown map version gives no data, but the entry can be skipped and
 * the next entry is read as plain data. */
TEST(TarSparse, UnknownVersionDoesNotLeakIntoTheNextEntry) {
    // The second entry's contents look like the start of a 1.0 map. Were the sparse state of the
    // first entry still set, they would not come back as plain data.
    reader r(ustar_sparse(pax({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}}), 600,
                          stored_data(600)) +
             file("plain", "2\n0\n") + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    const void *block;
    size_t size;
    int64_t offset;
    // The unknown version is reported by the first data request, not by next(). The 600 stored
    // bytes stay unread, so the following next() has to pass over them.
    EXPECT_EQ(kofrel_read_data_block(r.handle(), &block, &size, &offset), KOFREL_WARN);
    EXPECT_EQ(r.error(), "Unrecognized GNU sparse file format");
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(r.data(), "2\n0\n");
}

/* ---- GNU tar as the control ---------------------------------------------- */

class GnuTarArchives : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kofrel-tar-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string tree = dir_ + "/tree";
        mkdir(tree.c_str(), 0755);
        write_file(tree + "/" + long_name_, "long named file\n");
        symlink(long_target_.c_str(), (tree + "/sym").c_str());
        write_file(tree + "/plain", plain_);
        link((tree + "/plain").c_str(), (tree + "/hard").c_str());
        /* A file with holes: data at 0 and at 1 MiB, 2 MiB long. */
        std::ofstream sparse(tree + "/sparse", std::ios::binary);
        sparse << "head";
        // Writing after a seek past the end leaves a gap that the file system can keep as a hole.
        // The last seek stops 4 bytes short of 2 MiB so that tail ends exactly there. The stream
        // closes when SetUp returns, before tar runs.
        sparse.seekp(1 << 20);
        sparse << "middle";
        sparse.seekp((2 << 20) - 4);
        sparse << "tail";
    }
    void TearDown() override { run("rm -rf '" + dir_ + "'"); }

    static void write_file(const std::string &path, const std::string &text) {
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before tar reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
    static int run(const std::string &command) { return std::system(command.c_str()); }

    std::string archive(const std::string &options) {
        // The archive lies beside the tree and not in it, or tar would meet its own output while
        // packing.
        const std::string out = dir_ + "/a.tar";
        // Sorting by name puts hard before plain, so it is known which of the two linked names
        // carries the data. The half second in the mtime gives the pax rows a fraction to check.
        const std::string cmd = "cd '" + dir_ + "/tree' && tar -cf '" + out + "' " + options +
                                " --sort=name --mtime=@1234567890.5 . 2>/dev/null";
        EXPECT_EQ(run(cmd), 0) << cmd;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    const std::string long_name_ = std::string(120, 'n') + ".txt";
    const std::string long_target_ = std::string(150, 't');
    const std::string plain_ = "plain contents\n";
};

TEST_F(GnuTarArchives, EveryFormatReadsBack) {
    std::string sparse_expected((2 << 20), '\0');
    sparse_expected.replace(0, 4, "head");
    sparse_expected.replace(1 << 20, 6, "middle");
    sparse_expected.replace((2 << 20) - 4, 4, "tail");
    struct row {
        const char *options;
        int format;
    } rows[] = {
        {"--format=gnu --sparse", KOFREL_FORMAT_TAR_GNUTAR},
        {"--format=oldgnu --sparse", KOFREL_FORMAT_TAR_GNUTAR},
        {"--format=posix --sparse --sparse-version=0.0", KOFREL_FORMAT_TAR_PAX_INTERCHANGE},
        {"--format=posix --sparse --sparse-version=0.1", KOFREL_FORMAT_TAR_PAX_INTERCHANGE},
        {"--format=posix --sparse --sparse-version=1.0", KOFREL_FORMAT_TAR_PAX_INTERCHANGE},
    };
    for (const row &t : rows) {
        reader r(archive(t.options), 10240);
        int seen = 0;
        int status;
        // The last status is kept for after the loop, where EOF tells a complete read from one
        // that stopped on an error.
        while ((status = r.next()) == KOFREL_OK) {
            const std::string path = str(kofrel_entry_pathname(r.entry));
            ++seen;
            if (path == "./" + long_name_) {
                EXPECT_EQ(r.data(), "long named file\n") << t.options;
            } else if (path == "./sym") {
                EXPECT_EQ(str(kofrel_entry_symlink(r.entry)), long_target_) << t.options;
            } else if (path == "./hard") { /* sorted first, so it holds the data */
                EXPECT_EQ(r.data(), plain_) << t.options;
            } else if (path == "./plain") {
                EXPECT_EQ(str(kofrel_entry_hardlink(r.entry)), "./hard") << t.options;
            } else if (path == "./sparse") {
                EXPECT_EQ(kofrel_entry_size(r.entry), 2 << 20) << t.options;
                std::string got = r.data();
                got.resize(2 << 20, '\0'); /* a hole at the very end is not delivered */
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 2
                // MiB.
                EXPECT_TRUE(got == sparse_expected) << t.options;
            } else {
                EXPECT_EQ(path, "./") << t.options;
            }
            if (t.format == KOFREL_FORMAT_TAR_PAX_INTERCHANGE) {
                EXPECT_EQ(kofrel_entry_mtime(r.entry), 1234567890) << t.options;
                EXPECT_EQ(kofrel_entry_mtime_nsec(r.entry), 500000000) << t.options;
            }
        }
        EXPECT_EQ(status, KOFREL_EOF) << t.options << ": " << r.error();
        // Six entries: the directory itself, the long name, hard, plain, sparse and sym. The count
        // catches an entry that is dropped without an error.
        EXPECT_EQ(seen, 6) << t.options;
        EXPECT_EQ(kofrel_format(r.handle()), t.format) << t.options;
    }
}

} // namespace
