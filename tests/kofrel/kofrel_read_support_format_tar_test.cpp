/*
 * Tests of the tar reader core: numeric fields, checksums, the bid, the
 * header kinds and type flags, long names, the end-of-archive rules,
 * damaged and truncated input, and how data is delivered and skipped.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kofrel_read_support_format_tar_test_util.h"

using namespace tar_test;
using tar_reader::tar_atol;
using tar_reader::tar_atol10;

namespace {

TEST(TarNumbers, FieldsParseWithinTheirWidth) {
    // 0000644 is 6 * 64 + 4 * 8 + 4 = 420, and 12x4 gives octal 12, which is 10. A first byte with
    // its top bit set switches to big-endian base-256, so the row with 01 ahead of four zero bytes
    // is 1 << 32. Numbers that do not fit in 64 bits saturate at INT64_MAX or INT64_MIN.
    struct row {
        std::string field;
        int64_t expected;
    } rows[] = {
        {"0000644 "s, 420},
        {"0000644\0"s, 420},
        {" 644\0\0\0\0"s, 420},
        {"-5\0\0\0\0\0\0"s, -5},
        {"77777777"s, 16777215},  /* eight digits, no terminator */
        {"        "s, 0},         /* all blank */
        {"\0\0\0\0\0\0\0\0"s, 0}, /* empty */
        {"  \t  -  "s, 0},        /* blanks and a sign, no digits */
        {"12x4"s, 10},            /* the first non-digit ends the number */
        {std::string(30, '7'), INT64_MAX},
        {"\x80\0\0\0\0\0\0\0\0\0\0\x01"s, 1},
        {std::string(12, '\xff'), -1},
        {"\xff\xff\xff\xff\xff\xff\xff\xfe"s, -2},
        {"\x80\0\0\0\0\0\0\x01\0\0\0\0"s, int64_t{1} << 32},
        {"\x80" + std::string(11, '\x7f'), INT64_MAX}, /* beyond 64 bits */
        {"\xc0" + std::string(11, '\0'), INT64_MIN},
    };
    for (const row &r : rows)
        EXPECT_EQ(tar_atol(r.field), r.expected) << testing::PrintToString(r.field);
}

/* A field that is full of digits must not run on into the next field. */
TEST(TarNumbers, UnterminatedFieldStopsAtItsEnd) {
    // Skipping blanks without regard to the width would run into 7777 and return 4095. The view
    // ends after 8 bytes, so the blank field reads as 0 and the second one as octal 12.
    const std::string buffer = "        " "7777"; /* a blank mode field, then more digits */
    EXPECT_EQ(tar_atol(std::string_view(buffer).substr(0, 8)), 0);
    const std::string digits = "00000012" "3456";
    EXPECT_EQ(tar_atol(std::string_view(digits).substr(0, 8)), 012);
}

/* Digits between blanks and NULs, or base-256, are a number; a field with
 * anything else is flagged, whatever digits it starts with. */
TEST(TarNumbers, FieldsThatHoldNoNumberAreFlagged) {
    // A NUL after the digits ends the field whatever follows, while more digits after a blank make
    // it malformed: 644, NUL, 12 is 420, but 06 44 is flagged. The literal is split between the
    // NUL escape and the 12, since the compiler would otherwise read both as one octal escape for
    // a newline.
    struct row {
        std::string field;
        int64_t value; /* checked when the field is well formed */
        bool well_formed;
    } rows[] = {
        {"0000644 "s, 420, true},
        {"  644  \0"s, 420, true},
        {"\0\0 644\0 "s, 420, true}, /* leading NULs too */
        {"-5\0\0\0\0\0\0"s, -5, true},
        {"        "s, 0, true},
        {"\0 \0 \0 \0 "s, 0, true},
        {"77777777"s, 16777215, true},
        {"\x80\0\0\0\0\0\0\0\0\0\0\x01"s, 1, true},
        {"\xc0" + std::string(11, '\0'), INT64_MIN, true}, /* base-256 as it is */
        {"9999999999\0 "s, 0, false},
        {"12x4"s, 10, false},
        {"0000644x"s, 0, false},
        {"06 44\0\0\0"s, 0, false}, /* digits after the terminator */
        {"644\0" "12\0\0"s, 420, true}, /* nothing after a NUL is read */
        {"644 \0" "xy\0"s, 420, true},
        {"  \t  -  "s, 0, false}, /* a sign without digits */
        {"+644\0\0\0\0"s, 0, false},
        {std::string(30, '7'), 0, false}, /* saturated */
    };
    for (const row &r : rows) {
        // tar_atol returns 10 for 12x4, but this parser flags such a field. Its value is then left
        // unchecked, so the tests make no promise about it.
        const tar_reader::field_number n = tar_reader::parse_numeric_field(r.field);
        EXPECT_EQ(n.well_formed, r.well_formed) << testing::PrintToString(r.field);
        if (r.well_formed) {
            EXPECT_EQ(n.value, r.value) << testing::PrintToString(r.field);
        }
    }
}

TEST(TarNumbers, DecimalValues) {
    EXPECT_EQ(tar_atol10("  1234"), 1234);
    EXPECT_EQ(tar_atol10("-17x"), -17);
    EXPECT_EQ(tar_atol10("99999999999999999999999"), INT64_MAX);
    // This is one above INT64_MAX, so it saturates. The same digits with a minus sign are exactly
    // INT64_MIN and fit, which a parser that builds the positive number first and then negates it
    // has to allow for.
    EXPECT_EQ(tar_atol10("9223372036854775808"), INT64_MAX);
    EXPECT_EQ(tar_atol10("-9223372036854775808"), INT64_MIN) << "what pax writes for it";
    EXPECT_EQ(tar_atol10("-99999999999999999999999"), INT64_MIN);
    EXPECT_EQ(tar_atol10(""), 0);
}

TEST(TarBid, ValuesByHeaderKind) {
    const std::string zero(512, '\0');
    // A header with a ustar or GNU magic bids 106 against 50 for one without, and a block of
    // zeros, which may be an archive with no entries, bids 10. Blocks that cannot be a tar header
    // bid 0.
    EXPECT_EQ(tar_reader::tar_bid_block(header("a").bytes().data()), 106);
    EXPECT_EQ(tar_reader::tar_bid_block(header("a", '0', kind::gnu).bytes().data()), 106);
    EXPECT_EQ(tar_reader::tar_bid_block(header("a", '0', kind::old).bytes().data()), 50);
    EXPECT_EQ(tar_reader::tar_bid_block(zero.data()), 10);
    std::string bad = header("a");
    // Flipping one bit of the name changes the sum but not the stored checksum. The two headers
    // after it fail for other reasons: a type flag that is not accepted, and a mode field whose 9
    // is no octal digit.
    bad[0] ^= 1;
    EXPECT_EQ(tar_reader::tar_bid_block(bad.data()), 0);
    EXPECT_EQ(tar_reader::tar_bid_block(header("a", '%').bytes().data()), 0);
    EXPECT_EQ(tar_reader::tar_bid_block(header("a").put(tar_reader::mode_field, "9").bytes().data()), 0);

    // 511 bytes are one short of a tar block, so there is no full header to judge and no format
    // claims the input.
    reader short_input(std::string(511, 'x'));
    EXPECT_EQ(short_input.next(), KOFREL_FATAL);
    EXPECT_EQ(short_input.error(), "Unrecognized archive format");
}

TEST(TarChecksum, SignedAndUnsignedSumsAreAccepted) {
    // The last three bytes of the name count 195, 169 and 255 as unsigned and 256 less each as
    // signed. The two sums therefore differ by 768, and the header must be accepted with either
    // one stored.
    const header h("caf\xc3\xa9\xff");
    for (const bool signed_sum : {false, true}) {
        reader r(h.bytes(signed_sum) + end_marker());
        ASSERT_EQ(r.next(), KOFREL_OK) << signed_sum;
        EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "caf\xc3\xa9\xff");
    }
}

/* Blocks of arbitrary bytes against a plain byte-by-byte sum: the stored
 * value (octal or base-256, so that the field itself may hold high bytes)
 * must match either sum, and nothing else. */
TEST(TarChecksum, AgreesWithAPlainSumOverArbitraryBlocks) {
    // The seed is fixed, so a failing round can be repeated. Every fourth round keeps to 7-bit
    // bytes, where the signed and unsigned sums are equal; the other rounds use the full range,
    // where they can differ.
    uint32_t seed = 12345;
    const auto next_byte = [&] {
        seed = seed * 1103515245 + 12345;
        return static_cast<char>(seed >> 16);
    };
    for (int round = 0; round < 200; ++round) {
        std::string block(512, '\0');
        for (char &c : block)
            c = round % 4 == 0 ? static_cast<char>(next_byte() & 0x7F) : next_byte();
        int32_t sum_unsigned = 0, sum_signed = 0;
        for (size_t i = 0; i < block.size(); ++i) {
            // The eight checksum bytes count as blanks, so the sums can be taken before the stored
            // value is written there and stay right afterwards.
            const bool in_field = i >= 148 && i < 156;
            sum_unsigned += in_field ? ' ' : static_cast<unsigned char>(block[i]);
            sum_signed += in_field ? ' ' : static_cast<signed char>(block[i]);
        }
        for (const int32_t stored : {sum_unsigned, sum_signed, sum_unsigned + 1}) {
            if (round % 2 == 0) {
                // Either format gives seven characters for sums of this size: the largest
                // possible, 512 * 255 = 130560, is 377000 in octal. Together with the NUL that
                // snprintf adds, that fills the 8-byte field.
                char digits[9];
                std::snprintf(digits, sizeof digits, stored < 0 ? "-%06o" : "%07o",
                              static_cast<unsigned>(stored < 0 ? -stored : stored));
                block.replace(148, 8, digits, 8);
            } else {
                /* Base-256: 0x80 (or 0xFF for a negative value) then the
                 * value big-endian. */
                const auto v = static_cast<uint32_t>(stored);
                // The fill byte extends the sign over bytes 149 to 151, and the four bytes of v
                // end the field. 130560 is thus written as 80 00 00 00 00 01 fe 00.
                const char fill = stored < 0 ? '\xff' : '\0';
                block[148] = stored < 0 ? '\xff' : '\x80';
                block[149] = block[150] = block[151] = fill;
                for (int k = 0; k < 4; ++k)
                    block[152 + k] = static_cast<char>(v >> (24 - 8 * k));
            }
            // One above the unsigned sum matches neither, because the signed sum cannot be the
            // larger of the two.
            const bool expected = stored == sum_unsigned || stored == sum_signed;
            EXPECT_EQ(tar_reader::checksum(tar_reader::header_view(block.data())), expected)
                << "round " << round << ", stored " << stored;
        }
    }
}

TEST(TarChecksum, DamagedBlockIsSkippedOnRetry) {
    std::string bad = header("bad");
    bad[148] = '1'; /* the stored checksum no longer matches */
    // No data follows the damaged header, so the block after it is the header of two. RETRY means
    // that the handle is still usable: the next call starts behind the bad block and finds that
    // entry.
    reader r(file("one", "1") + bad + file("two", "22") + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(r.next(), KOFREL_RETRY);
    EXPECT_EQ(r.error(), "Damaged tar archive");
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "two");
    EXPECT_EQ(r.data(), "22");
    EXPECT_EQ(r.next(), KOFREL_EOF);
}

TEST(TarFormats, CodesAndNamesByHeaderKind) {
    struct row {
        std::string first;
        int code;
        const char *name;
    } rows[] = {
        {header("a"), KOFREL_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {header("a", '0', kind::gnu), KOFREL_FORMAT_TAR_GNUTAR, "GNU tar format"},
        {header("a", '0', kind::old), KOFREL_FORMAT_TAR, "tar (non-POSIX)"},
        {special('x', pax_record("uid", "1")) + header("a").bytes(),
         KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format"},
        {special('X', pax_record("uid", "1")) + header("a").bytes(),
         KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format (Sun variant)"},
        {special('A', "01000000\0user::rwx\0"s) + header("a").bytes(),
         KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "Solaris tar"},
    };
    // The x, X and A headers share one format code, so the name is what tells those archives
    // apart. Both are read after the first entry, when its header kind is known.
    for (const row &r : rows) {
        reader rd(r.first + end_marker());
        ASSERT_EQ(rd.next(), KOFREL_OK) << r.name;
        EXPECT_EQ(kofrel_format(rd.handle()), r.code);
        EXPECT_EQ(str(kofrel_format_name(rd.handle())), r.name);
    }
}

/* Once an archive has shown pax headers, plain ustar entries stay pax. */
TEST(TarFormats, UstarAfterPaxStaysPax) {
    reader r(special('x', pax_record("uid", "1")) + header("a").bytes() + header("b").bytes() +
             end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_format(r.handle()), KOFREL_FORMAT_TAR_PAX_INTERCHANGE);
}

TEST(TarHeaders, TypeFlags) {
    struct row {
        char type;
        mode_t filetype;
        int64_t size; /* the header says 5; data follows only where it is kept */
    } rows[] = {
        {'0', KOFREL_TYPE_REG, 5},  {'\0', KOFREL_TYPE_REG, 5}, {'7', KOFREL_TYPE_REG, 5},
        {'N', KOFREL_TYPE_REG, 5},  {'Z', KOFREL_TYPE_REG, 5},  {'2', KOFREL_TYPE_LNK, 0},
        {'3', KOFREL_TYPE_CHR, 0},  {'4', KOFREL_TYPE_BLK, 0},  {'5', KOFREL_TYPE_DIR, 0},
        {'6', KOFREL_TYPE_FIFO, 0}, {'D', KOFREL_TYPE_DIR, 5},  {'M', 0, 5},
    };
    for (const row &t : rows) {
        const std::string h = header("x", t.type).size(5).link("target");
        // For types that carry no data the archive has none, although the header still says 5. A
        // reader that believed the 5 would skip the header of after as if it were data, and the
        // last check would fail. Types with data get one padded block.
        const std::string data = t.size > 0 ? padded("12345") : "";
        reader r(h + data + file("after", "z") + end_marker());
        ASSERT_EQ(r.next(), KOFREL_OK) << t.type;
        EXPECT_EQ(kofrel_entry_filetype(r.entry), t.filetype) << t.type;
        EXPECT_EQ(kofrel_entry_size(r.entry), t.size) << t.type;
        EXPECT_EQ(r.data(), std::string("12345").substr(0, static_cast<size_t>(t.size)));
        if (t.type == '2') {
            EXPECT_EQ(str(kofrel_entry_symlink(r.entry)), "target");
        }
        /* Whatever the type, the stream stays in step. */
        ASSERT_EQ(r.next(), KOFREL_OK) << t.type;
        EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "after");
    }
}

TEST(TarHeaders, UstarFields) {
    header dev("dev/sda", '4');
    dev.octal(tar_reader::rdevmajor_field, 8).octal(tar_reader::rdevminor_field, 3);
    reader r(dev.bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_mode(r.entry), KOFREL_TYPE_BLK | 0644);
    EXPECT_EQ(kofrel_entry_uid(r.entry), 1000);
    EXPECT_EQ(kofrel_entry_gid(r.entry), 100);
    EXPECT_EQ(kofrel_entry_mtime(r.entry), 1234567890);
    EXPECT_EQ(str(kofrel_entry_uname(r.entry)), "user");
    EXPECT_EQ(str(kofrel_entry_gname(r.entry)), "group");
    EXPECT_EQ(kofrel_entry_rdevmajor(r.entry), 8u);
    EXPECT_EQ(kofrel_entry_rdevminor(r.entry), 3u);
}

TEST(TarHeaders, PrefixJoinsTheName) {
    // The joining slash is added if the prefix lacks one and not doubled if it is there, so both
    // forms give a/b/c.
    for (const char *prefix : {"a/b", "a/b/"}) {
        reader r(header("c").put(tar_reader::prefix_field, prefix).bytes() + end_marker());
        ASSERT_EQ(r.next(), KOFREL_OK);
        EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "a/b/c") << prefix;
    }
    /* Full-width fields carry no terminator. */
    const std::string name(100, 'n'), prefix(155, 'p');
    // 100 and 155 characters fill both fields to the last byte, so the reader must stop at the
    // field width. With the slash between them the path has 256 characters.
    reader r(header(name).put(tar_reader::prefix_field, prefix).bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), prefix + "/" + name);
}

TEST(TarHeaders, GnuTimesAndNoPrefix) {
    header h("name", '0', kind::gnu);
    // GNU headers keep these times where a ustar header has its prefix. Were the area read as a
    // prefix, the octal digits would end up in front of the name, so the path check matters as
    // much as the two times.
    h.octal(tar_reader::gnu_atime_field, 111).octal(tar_reader::gnu_ctime_field, 222);
    reader r(h.bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), "name");
    EXPECT_EQ(kofrel_entry_atime(r.entry), 111);
    EXPECT_EQ(kofrel_entry_ctime(r.entry), 222);
}

TEST(TarHeaders, OldHeaderIgnoresUstarArea) {
    header h("v7file", '0', kind::old);
    // Without a magic, the bytes that hold the user name in a ustar header mean nothing, so the
    // name stays unset although it is there. The size field belongs to both layouts and is still
    // used for the data.
    h.put(tar_reader::uname_field, "nobody");
    reader r(h.size(3).bytes() + padded("abc") + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_uname(r.entry), nullptr);
    EXPECT_EQ(r.data(), "abc");
}

TEST(TarHeaders, TrailingSlashMakesADirectory) {
    reader r(header("dir/").bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_filetype(r.entry), KOFREL_TYPE_DIR);
}

/* A ustar hard link's size means data only when no header follows. */
TEST(TarHeaders, HardLinkSizeRule) {
    // The link claims 100 bytes in each case. In the first row a valid header comes next, so the
    // size is dropped; in the second the block is no header, so it is data. The GNU row drops the
    // size, and the pax row keeps it and returns the 100 bytes.
    const std::string link100 = header("link", '1').size(100).link("target");
    struct row {
        const char *what;
        std::string archive;
        int64_t size;
    } rows[] = {
        {"ustar, header follows", link100 + file("next", "n") + end_marker(), 0},
        {"ustar, data follows", link100 + padded(std::string(100, 'd')) + end_marker(), 100},
        {"gnu", header("link", '1', kind::gnu).size(100).link("target").bytes() +
                    file("next", "n") + end_marker(), 0},
        {"pax", special('x', pax_record("uid", "0")) + link100 + padded(std::string(100, 'd')) +
                    end_marker(), 100},
    };
    for (const row &t : rows) {
        reader r(t.archive);
        ASSERT_EQ(r.next(), KOFREL_OK) << t.what;
        EXPECT_EQ(str(kofrel_entry_hardlink(r.entry)), "target") << t.what;
        EXPECT_EQ(kofrel_entry_size(r.entry), t.size) << t.what;
        // A link that carries data is reported as a regular file, and one without data has no file
        // type set.
        EXPECT_EQ(kofrel_entry_filetype(r.entry), t.size > 0 ? KOFREL_TYPE_REG : 0u) << t.what;
        EXPECT_EQ(r.data().size(), static_cast<size_t>(t.size)) << t.what;
    }
}

TEST(TarLongNames, GnuLongNameAndLink) {
    const std::string name(300, 'n'), target(200, 't');
    // The long name ends with a NUL and the long target does not, and both must come out without a
    // stray byte. The entry is a symbolic link, so the long target lands there and the hard link
    // stays unset.
    reader r(special('L', name + "\0"s, kind::gnu) + special('K', target, kind::gnu) +
             header("short", '2', kind::gnu).link("short-target").bytes() + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(r.entry)), name);
    EXPECT_EQ(str(kofrel_entry_symlink(r.entry)), target);
    EXPECT_EQ(kofrel_entry_hardlink(r.entry), nullptr);
    EXPECT_EQ(r.next(), KOFREL_EOF);
}

TEST(TarLongNames, SizeLimit) {
    // 1 << 20 is 1048576: a name of exactly that length is read in full, and a claim of one byte
    // more is refused.
    const int64_t limit = int64_t{1} << 20;
    {
        reader r(special('L', std::string(limit, 'x')) + header("a").bytes() + end_marker());
        ASSERT_EQ(r.next(), KOFREL_OK);
        EXPECT_EQ(std::strlen(kofrel_entry_pathname(r.entry)), static_cast<size_t>(limit));
    }
    /* Only the header is there: the claim alone must be refused. */
    reader r(header("././@LongLink", 'L').size(limit + 1).bytes() + end_marker());
    EXPECT_EQ(r.next(), KOFREL_FATAL);
    EXPECT_EQ(r.error(), "Special header too large (1048577 bytes, the limit is 1048576)");
}

TEST(TarLongNames, ChainOfSpecialHeadersIsCapped) {
    // The two chains put the cap somewhere from 20 to 39 headers without pinning the number. Each
    // header replaces the name set by the one before it, so in the shorter chain name19, the last,
    // is what the entry gets.
    std::string chain;
    for (int i = 0; i < 40; ++i)
        chain += special('L', "name" + std::to_string(i));
    reader r(chain + header("a").bytes() + end_marker());
    EXPECT_EQ(r.next(), KOFREL_FATAL);
    EXPECT_EQ(r.error(), "Too many special headers");
    /* A chain within the cap is fine; the header nearest the entry wins. */
    chain.clear();
    for (int i = 0; i < 20; ++i)
        chain += special('L', "name" + std::to_string(i));
    reader ok(chain + header("a").bytes() + end_marker());
    ASSERT_EQ(ok.next(), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(ok.entry)), "name19");
}

TEST(TarEnd, EndMarkersAndTruncation) {
    // Input that stops at a block boundary between entries is a normal end, with or without zero
    // blocks. It is an error once something has been promised: a header cut at 100 bytes, a
    // special header with no entry behind it, or a body of 1000 bytes with one 512-byte block
    // present.
    struct row {
        const char *what;
        std::string archive;
        int entries; /* read before the end */
        int status;
        std::string error;
    } rows[] = {
        {"1024 zero bytes", end_marker(), 0, KOFREL_EOF, ""},
        {"one zero block", std::string(512, '\0'), 0, KOFREL_EOF, ""},
        {"no end marker", file("a", "x"), 1, KOFREL_EOF, ""},
        {"partial header", file("a", "x") + header("b").bytes().substr(0, 100), 1, KOFREL_FATAL,
         "Truncated tar archive"},
        {"end after a special header", file("a", "x") + special('L', "long") + end_marker(), 1,
         KOFREL_FATAL, "Damaged tar archive"},
        {"input ends after a special header", special('x', pax_record("uid", "1")), 0,
         KOFREL_FATAL, "Damaged tar archive"},
        {"body cut short", header("L", 'L').size(1000).bytes() + padded("ab"), 0, KOFREL_FATAL,
         "Truncated tar archive"},
    };
    for (const row &t : rows) {
        reader r(t.archive);
        for (int i = 0; i < t.entries; ++i)
            ASSERT_EQ(r.next(), KOFREL_OK) << t.what;
        EXPECT_EQ(r.next(), t.status) << t.what;
        // An empty message in a row stands for a clean end, so the handle must not have recorded
        // an error number.
        if (t.error.empty())
            EXPECT_EQ(r.error_number(), 0) << t.what;
        else
            EXPECT_EQ(r.error(), t.error) << t.what;
    }
    // With no entry to judge by, the format is the plain tar code and name, not one of the
    // variants.
    reader empty(end_marker());
    ASSERT_EQ(empty.next(), KOFREL_EOF);
    EXPECT_EQ(kofrel_format(empty.handle()), KOFREL_FORMAT_TAR);
    EXPECT_EQ(str(kofrel_format_name(empty.handle())), "tar");
    EXPECT_EQ(kofrel_errno(empty.handle()), 0);
}

TEST(TarEnd, DataCutShort) {
    // The header is complete, so next() succeeds; the shortage, 700 bytes of 2000, comes to light
    // while the data is read.
    reader r(header("a").size(2000).bytes() + std::string(700, 'd'));
    ASSERT_EQ(r.next(), KOFREL_OK);
    r.data();
    EXPECT_EQ(r.last_data_status, KOFREL_FATAL);
    EXPECT_EQ(r.error(), "Truncated tar archive");
}

TEST(TarDamage, SizesOutOfRangeAreFatal) {
    // The fields here hold numbers, but not usable sizes: -1 in octal, -1 as twelve ff bytes, a
    // base-256 number too large for 64 bits, and a negative real size. The check below matches the
    // common part of the message, as the rest depends on the field.
    struct row {
        const char *what;
        std::string header_block;
    } rows[] = {
        {"negative octal", header("a").put(tar_reader::size_field, "-1").bytes()},
        {"negative base-256", header("a").put(tar_reader::size_field, std::string(12, '\xff')).bytes()},
        {"beyond 64 bits", header("a").put(tar_reader::size_field, "\x80" + std::string(11, '\x7f')).bytes()},
        {"negative GNU real size",
         header("a", 'S', kind::gnu).put(tar_reader::gnu_realsize_field, "-7").bytes()},
    };
    for (const row &t : rows) {
        reader r(t.header_block + end_marker());
        EXPECT_EQ(r.next(), KOFREL_FATAL) << t.what;
        EXPECT_EQ(r.error_number(), KOFREL_ERRNO_FILE_FORMAT) << t.what;
        EXPECT_NE(r.error().find("Damaged tar archive: invalid"), std::string::npos) << r.error();
    }
}

/* The header is refused, not read with the field as 0 or as the digits
 * before the first stray byte. */
TEST(TarDamage, NumericFieldsThatHoldNoNumberAreFatal) {
    using tar_reader::gnu_atime_field;
    using tar_reader::gnu_realsize_field;
    using tar_reader::gnu_sparse_field;
    header sparse("s", 'S', kind::gnu);
    sparse.size(512).octal(gnu_realsize_field, 1024);
    // The first slot has a stray x in its 12-byte offset; its length, octal 1000, is 512 and
    // agrees with the size field. The literal is split after the first NUL because the zeros that
    // follow would otherwise be read as part of the octal escape.
    sparse.put_raw(gnu_sparse_field.offset, "0000000000x\0" "00000001000\0"s);
    // In several rows the digits before the stray byte would make a usable number, such as 12 in
    // 12a, and reading on with it would put the reader at the wrong place or give the entry wrong
    // metadata. The message quotes the field so that the damage can be seen.
    struct row {
        const char *what;
        std::string archive;
        const char *message;
    } rows[] = {
        {"size", header("a").put(tar_reader::size_field, "9999999999").bytes() + padded("x"),
         "Damaged tar archive: invalid size field \"9999999999\""},
        {"size of an old header", header("a", '0', kind::old).put(tar_reader::size_field, "1 2").bytes(),
         "Damaged tar archive: invalid size field \"1 2\""},
        {"size of a long name", header("././@LongLink", 'L').put(tar_reader::size_field, "12a").bytes() +
                                    padded("name") + header("a").bytes(),
         "Damaged tar archive: invalid size field \"12a\""},
        {"mode", header("a").put(tar_reader::mode_field, "0000644x").bytes(),
         "Damaged tar archive: invalid mode field \"0000644x\""},
        {"uid", header("a").put(tar_reader::uid_field, "00 1750").bytes(),
         "Damaged tar archive: invalid uid field \"00 1750\""},
        {"gid", header("a").put(tar_reader::gid_field, "abc").bytes(),
         "Damaged tar archive: invalid gid field \"abc\""},
        {"mtime", header("a").put(tar_reader::mtime_field, "1234 5678"s).bytes(),
         "Damaged tar archive: invalid mtime field \"1234 5678\""},
        {"devmajor", header("dev", '4').put(tar_reader::rdevmajor_field, "8x").bytes(),
         "Damaged tar archive: invalid devmajor field \"8x\""},
        {"GNU atime", header("a", '0', kind::gnu).put(gnu_atime_field, "12z").bytes(),
         "Damaged tar archive: invalid atime field \"12z\""},
        {"GNU real size", header("a", '0', kind::gnu).put(gnu_realsize_field, "1000x").bytes(),
         "Damaged tar archive: invalid realsize field \"1000x\""},
        {"old GNU sparse slot", sparse.bytes() + padded(std::string(512, 'd')),
         "Damaged tar archive: invalid sparse offset field \"0000000000x\""},
    };
    for (const row &t : rows) {
        reader r(t.archive + end_marker());
        EXPECT_EQ(r.next(), KOFREL_FATAL) << t.what;
        EXPECT_EQ(r.error_number(), KOFREL_ERRNO_FILE_FORMAT) << t.what;
        EXPECT_EQ(r.error(), t.message) << t.what;
    }
}

/* Blanks and NULs around the digits, as writers leave them, and fields
 * that the header does not use keep the header readable. */
TEST(TarDamage, PaddedAndUnusedFieldsStillRead) {
    const std::string uid_record = pax_record("uid", "7");
    // Blanks and NULs around the digits are padding, and a field with nothing else in it counts as
    // 0. Junk is tolerated where the value has no use: the devmajor of a regular file, and the
    // mode of a pax header, which is not an entry of its own.
    struct row {
        const char *what;
        std::string first;
        mode_t mode; /* of the entry */
    } rows[] = {
        {"blanks around the mode", header("a").put(tar_reader::mode_field, " 640 \0 ").bytes(),
         0640},
        {"leading NULs in the mode", header("a").put(tar_reader::mode_field, "\0\0000640"s).bytes(),
         0640},
        {"an all-blank uid", header("a").put(tar_reader::uid_field, "        ").bytes(), 0644},
        {"an all-NUL gid", header("a").put(tar_reader::gid_field, "").bytes(), 0644},
        {"devmajor of a file", header("a").put(tar_reader::rdevmajor_field, "junk").bytes(), 0644},
        {"mode of a pax header",
         header("././@PaxHeader", 'x').put(tar_reader::mode_field, "0000x44").size(uid_record.size())
                 .bytes() + padded(uid_record) + header("a").bytes(),
         0644},
    };
    for (const row &t : rows) {
        reader r(t.first + end_marker());
        ASSERT_EQ(r.next(), KOFREL_OK) << t.what << ": " << r.error();
        // The mask removes the file type, leaving the permission bits that the rows give.
        EXPECT_EQ(kofrel_entry_mode(r.entry) & 07777, t.mode) << t.what;
    }
}

/* The header's warning and the data's stay apart on the handle. */
TEST(TarDamage, WarningsOfHeaderAndDataAreJoined) {
    // The malformed map gives the warning at the header, and version 0.1 given through major and
    // minor gives the one at the data. The second must be added after the first with a colon, not
    // replace it.
    const std::string records = pax_record("GNU.sparse.map", "0,x") +
                                pax_record("GNU.sparse.major", "0") +
                                pax_record("GNU.sparse.minor", "1");
    reader r(special('x', records) + file("f", "12345") + end_marker());
    ASSERT_EQ(r.next(), KOFREL_WARN);
    EXPECT_EQ(r.error(), "Malformed GNU.sparse.map attribute");
    int status = KOFREL_OK;
    r.blocks(&status);
    EXPECT_EQ(status, KOFREL_WARN);
    EXPECT_EQ(r.error(), "Malformed GNU.sparse.map attribute: Unrecognized GNU sparse file format");
}

TEST(TarData, Base256SizeAndBlockSizes) {
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    // The field is 12 bytes: the base-256 marker, nine zero bytes, then 0b and b8, and 0x0bb8 is
    // 3000.
    const std::string size256 = "\x80" + std::string(9, '\0') + "\x0b\xb8"s; /* 3000 */
    // 1 and 7 split headers and data at odd places, as 7 does not divide 512; 512 matches the tar
    // block, and 10240 covers the whole archive.
    for (const size_t block : {1u, 7u, 512u, 10240u}) {
        reader r(header("big").put(tar_reader::size_field, size256).bytes() + padded(data) +
                     file("next", "!") + end_marker(),
                 block);
        ASSERT_EQ(r.next(), KOFREL_OK) << block;
        EXPECT_EQ(kofrel_entry_size(r.entry), 3000);
        EXPECT_EQ(r.data(), data) << block;
        ASSERT_EQ(r.next(), KOFREL_OK) << block;
        EXPECT_EQ(r.data(), "!");
        EXPECT_EQ(r.next(), KOFREL_EOF);
    }
}

/* Blocks come straight out of the client's buffer, and the end reports the
 * entry's full size as its offset. */
TEST(TarData, BlocksAreHandedOutWithoutCopies) {
    const std::string data(5000, 'q');
    // The client block of 65536 bytes is larger than the whole archive of 6656, so header and data
    // arrive in one read. The data block can then start 512 bytes into the client's own memory,
    // which the pointer check below proves.
    reader r(file("f", data) + end_marker(), 1 << 16);
    ASSERT_EQ(r.next(), KOFREL_OK);
    const void *block;
    size_t size;
    int64_t offset;
    ASSERT_EQ(kofrel_read_data_block(r.handle(), &block, &size, &offset), KOFREL_OK);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(offset, 0);
    const char *base = r.client().data.data();
    EXPECT_EQ(static_cast<const char *>(block), base + 512);
    EXPECT_EQ(kofrel_read_data_block(r.handle(), &block, &size, &offset), KOFREL_EOF);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(offset, 5000);
}

TEST(TarData, ListingSkipsData) {
    const std::string big(4 << 20, 'b');
    std::string archive = file("one", big) + file("two", big) + end_marker();
    {
        reader r(archive, 10240, true);
        while (r.next() == KOFREL_OK) {
        }
        EXPECT_LT(r.client().bytes_read, 100000);
        // The two entries hold 8388608 bytes. The slack of 20480 is two client blocks of 10240,
        // one for each entry, since the block that brings in a header already brings in some of
        // the data behind it.
        EXPECT_GE(r.client().bytes_skipped, 2 * (4 << 20) - 20480);
    }
    reader pipe(archive, 10240, false); /* no skipper: read and dropped */
    int entries = 0;
    while (pipe.next() == KOFREL_OK)
        ++entries;
    EXPECT_EQ(entries, 2);
}

TEST(TarIds, SynthesisedNumbersWrap) {
    tar_reader::synthetic_ids counters;
    tar_reader::entry_ids ids{};
    // Inode numbers run from 1 to 65535, then the device number goes up by one and they start at 1
    // again. Zero is left out, so the 65536th call gives device 2, inode 1.
    for (int i = 0; i < 65535; ++i)
        ids = tar_reader::next_synthetic_ids(counters);
    EXPECT_EQ(ids.dev, 1);
    EXPECT_EQ(ids.ino, 65535);
    ids = tar_reader::next_synthetic_ids(counters);
    EXPECT_EQ(ids.dev, 2);
    EXPECT_EQ(ids.ino, 1);

    reader r(file("a", "") + file("b", "") + end_marker());
    ASSERT_EQ(r.next(), KOFREL_OK);
    const int64_t first = kofrel_entry_ino(r.entry);
    ASSERT_EQ(r.next(), KOFREL_OK);
    EXPECT_NE(kofrel_entry_ino(r.entry), first);
    EXPECT_GE(kofrel_entry_dev(r.entry), 1u);
}

/* The numbering belongs to the handle: two handles read side by side, or
 * on two threads, number their entries alike, each from the start. */
TEST(TarIds, EachHandleNumbersItsOwnEntries) {
    const std::string archive = file("a", "") + file("b", "") + file("c", "") + end_marker();
    reader first(archive), second(archive);
    // The two handles take turns, so a counter shared between them would give the second handle 2
    // where 1 is expected.
    for (int64_t ino = 1; ino <= 3; ++ino) {
        ASSERT_EQ(first.next(), KOFREL_OK);
        ASSERT_EQ(second.next(), KOFREL_OK);
        EXPECT_EQ(kofrel_entry_ino(first.entry), ino);
        EXPECT_EQ(kofrel_entry_ino(second.entry), ino);
        EXPECT_EQ(kofrel_entry_dev(first.entry), kofrel_entry_dev(second.entry));
    }

    std::string many;
    for (int i = 0; i < 500; ++i)
        many += header("f" + std::to_string(i)).bytes();
    // Each call builds its own reader and archive copy and just reads the shared string, so it can
    // run on two threads at once.
    const auto numbers = [&many] {
        reader r(many + end_marker());
        std::vector<int64_t> inos;
        while (r.next() == KOFREL_OK)
            inos.push_back(kofrel_entry_ino(r.entry));
        return inos;
    };
    std::vector<int64_t> on_thread;
    std::thread t([&] { on_thread = numbers(); });
    // This read runs while the thread may still be busy with its own. The thread's result is
    // looked at after join(), which makes its writes visible here.
    const std::vector<int64_t> here = numbers();
    t.join();
    EXPECT_EQ(here.size(), 500u);
    EXPECT_EQ(here.back(), 500);
    EXPECT_EQ(on_thread, here);
}

TEST(TarRegistration, TwiceAndThroughAll) {
    kofrel_handle *a = kofrel_read_new();
    EXPECT_EQ(kofrel_read_support_format_tar(a), KOFREL_OK);
    // The reader is already registered by the call above, and asking for it again under the other
    // name must succeed too.
    EXPECT_EQ(kofrel_read_support_format_gnutar(a), KOFREL_OK);
    kofrel_read_finish(a);

    // The handle is given a pointer to the client, so the client has to live until the handle is
    // finished. The read callback is the one callback supplied; opening, skipping and closing must
    // work without theirs.
    memory_client client;
    client.data = file("via-all", "x") + end_marker();
    a = kofrel_read_new();
    kofrel_read_support_format_all(a);
    ASSERT_EQ(kofrel_read_open2(a, &client, nullptr, memory_read, nullptr, nullptr), KOFREL_OK);
    kofrel_entry *e;
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    EXPECT_EQ(str(kofrel_entry_pathname(e)), "via-all");
    kofrel_read_finish(a);
}

} // namespace
