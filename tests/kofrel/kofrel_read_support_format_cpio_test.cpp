// The cpio reader: the five header layouts field by field, the bid, the
// search past garbage before ASCII headers, name and data padding, the
// trailer, symbolic-link bodies, hard-link grouping, damaged and truncated
// headers, and data delivery.
//
// Archives are built byte by byte from the layouts (kofrel_cpio_test_util.h)
// and read through a memory client that delivers blocks of a chosen size.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "kofrel_cpio_test_util.h"

using namespace cpio_test;

namespace {

/* ---- Layouts ----------------------------------------------------------------- */

TEST(CpioLayouts, EveryLayoutDecodesItsFields) {
    // Expected results per layout: the header is built as l, while code and name are what the
    // handle must report once the first header has been read. The member values below are shared,
    // so the layouts differ only in how they encode them.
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
        // No inode or device is passed here, so the helper's defaults apply; they are what the
        // checks for inode 42 and device 8, 3 rely on. The other two members pass inodes 43 and 44
        // to stay distinct.
        member f = file("dir/data.bin", "hello, world");
        // Regular file type plus the set-user-ID bit plus 0755, so a reader that kept only the
        // nine permission bits, or dropped the type, would fail the mode check.
        f.mode = 0104755;
        f.uid = 1234;
        f.gid = 567;
        /* Fits all layouts: binary mtimes and sizes have 32 bits, words 16. */
        f.mtime = 0x7abcdef1;
        member dev = file("dev/tty9", "", 43);
        dev.mode = 020620;
        // A packed device number with the major in the high byte and the minor in the low one:
        // 0x0409 must come back as major 4, minor 9.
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
        // The same pair must come out however the layout stores it: odc packs it into one field
        // (octal 004003 is 0x0803), while newc has separate major and minor fields.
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
        // The end is reported only on reaching the trailer that archive() puts after the members;
        // input that just stops is an error, as the CpioDamaged tests show.
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

/* Headers spelt out byte by byte, as GNU cpio writes them: the builder
 * takes its offsets from the layout tables that the reader uses, and these
 * check the tables against fixed bytes. */
TEST(CpioLayouts, SpeltOutHeadersDecode) {
    // Both rows describe nearly the same member. In odc the numbers are octal: 001750 is 1000,
    // 000144 is 100, and name size 000011 is 9, counting the NUL. In newc they are hexadecimal:
    // 000003e8 is 1000 and 000081a4 is octal 100644. The newc header and name take 110 + 9 = 119
    // bytes, hence one extra NUL before the data, and three more after its five bytes. The s
    // suffix is needed to keep the embedded NULs.
    struct row {
        const char *what;
        std::string bytes;
        int64_t ino;
    } rows[] = {
        {"odc",
         "070707" "004003" "000001" "100644" "001750" "000144" "000001" "000000" "11145401322"
         "000011" "00000000005" "dir/file\0hello"s,
         1},
        {"newc",
         "070701" "0000004d" "000081a4" "000003e8" "00000064" "00000001" "499602d2" "00000005"
         "00000008" "00000003" "00000000" "00000000" "00000009" "00000000"
         "dir/file\0\0hello\0\0\0"s,
         77},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The bytes hold no trailer, so this test must stop after the first member; another next()
        // would not return KOFREL_EOF.
        reader rd(r.bytes);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "dir/file");
        EXPECT_EQ(kofrel_entry_dev(rd.entry), makedev(8, 3));
        EXPECT_EQ(kofrel_entry_ino64(rd.entry), r.ino);
        EXPECT_EQ(kofrel_entry_mode(rd.entry), 0100644u);
        EXPECT_EQ(kofrel_entry_uid(rd.entry), 1000);
        EXPECT_EQ(kofrel_entry_gid(rd.entry), 100);
        EXPECT_EQ(kofrel_entry_nlink(rd.entry), 1u);
        EXPECT_EQ(kofrel_entry_mtime(rd.entry), 1234567890);
        EXPECT_EQ(kofrel_entry_size(rd.entry), 5);
        EXPECT_EQ(rd.data(), "hello");
    }
}

// Largest values the ASCII fields can carry. Eleven octal digits make 33 bits, so the odc time
// does not fit in 32, and six digits reach 0777777. In newc, eight hexadecimal digits of f must
// stay 4294967295 and not turn into -1, unlike the binary time in the next test.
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
    // All eight digits differ, and six of them are letters, so the value checks both digit order
    // and the upper-case spelling set on the next line.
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
        // Overrides the recorded size without supplying data: 0x80000001 is 2147483649, which
        // would be negative if read as a signed 32-bit number.
        f.filesize = 0x80000001;
        f.mtime = 0xffffffff;
        // The name "f" with its NUL is two bytes, so no padding follows and "abc" is the start of
        // the data. Those three bytes must still be delivered before the read fails for want of
        // the rest.
        reader rd(bin_member(f, big) + "abc");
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
    // Near misses: a magic one byte short, an ASCII magic with a wrong last digit, plain zeros, a
    // binary magic with its second byte off by one, and a correct magic at offset 1. The last must
    // fail because the bid looks only at the start of the input; the search past garbage applies
    // only once the format has been chosen.
    for (const std::string &input : {"07070"s, "070703 and more"s, std::string(200, '0'),
                                    "\x71\xc8 binary-ish"s, " 070707"s}) {
        reader rd(input);
        EXPECT_EQ(rd.next(), KOFREL_FATAL) << input;
        EXPECT_EQ(rd.error(), "Unrecognized archive format");
    }
}

// A second registration must report success rather than an error, also when it comes through the
// call that registers the formats together, so callers may mix the two freely.
TEST(CpioBid, RegisteringTwiceIsHarmless) {
    kofrel_handle *a = kofrel_read_new();
    EXPECT_EQ(kofrel_read_support_format_cpio(a), KOFREL_OK);
    EXPECT_EQ(kofrel_read_support_format_cpio(a), KOFREL_OK);
    EXPECT_EQ(kofrel_read_support_format_all(a), KOFREL_OK);
    kofrel_read_finish(a);
}

/* ---- Garbage before a header ------------------------------------------------------ */

TEST(CpioSearch, GarbageBeforeAnAsciiHeaderIsSkippedWithAWarning) {
    // The garbage is chosen to mislead the search: partial magics that run into the real one, a
    // complete magic with no header behind it, and long runs of a single magic digit. With blocks
    // of 64 or 100 bytes the search has to carry on over many reads, and the reported count must
    // still be the total.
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
        // The garbage sits after a good first member because the bid needs a header at offset 0.
        // In newc, "one" ends with three bytes of data padding; these belong to the member and
        // must not be counted, or the two bytes "ab" would be reported as 5.
        reader rd(encode(r.l, file("one", "1")) + r.garbage + encode(r.l, file("two", "22")) +
                      encode(r.l, file("three", "333")) + encode(r.l, trailer()),
                  r.block);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.data(), "1");
        // A warning still delivers the entry: the name and data of "two" are checked below just as
        // after KOFREL_OK.
        ASSERT_EQ(rd.next(), KOFREL_WARN);
        EXPECT_EQ(rd.error(), "Skipped " + std::to_string(r.garbage.size()) +
                                  " bytes before finding valid header");
        EXPECT_EQ(kofrel_errno(rd.handle()), 0);
        EXPECT_EQ(rd.path(), "two");
        EXPECT_EQ(rd.data(), "22");
        // The warning belongs to the one header that followed the garbage; the next header, found
        // where expected, gives a plain KOFREL_OK.
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "three");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

/* Fields padded with spaces or NULs never pass for a header. */
TEST(CpioSearch, HeadersWithNonDigitsAreGarbage) {
    // with_field overwrites the start of a field and leaves the rest: the mode 100644 becomes "10
    // 644". In the newc case the first gid digit becomes a NUL.
    const std::string spaced = with_field(odc_member(file("bad", "")), odc::mode, "10 ");
    const std::string nul = with_field(newc_member(file("bad", "")), newc::gid, "\0"s);
    for (const auto &[l, bad] : {std::pair{layout::odc, spaced}, std::pair{layout::newc, nul}}) {
        reader rd(encode(l, file("one", "")) + bad + encode(l, file("two", "")) +
                  encode(l, trailer()));
        ASSERT_EQ(rd.next(), KOFREL_OK);
        ASSERT_EQ(rd.next(), KOFREL_WARN);
        // The whole damaged member counts as skipped, not just its header: 76 + 4 = 80 bytes for
        // odc, and 110 + 4 + 2 of name padding = 116 for newc. It is only a warning because the
        // real member "two" follows.
        EXPECT_EQ(rd.error(), "Skipped " + std::to_string(bad.size()) +
                                  " bytes before finding valid header");
        EXPECT_EQ(rd.path(), "two");
    }
}

/* A damaged header that only the trailer or the end of the input follows
 * cost a member that nothing else reports: the archive is refused with
 * the field that was wrong. */
TEST(CpioSearch, DamagedHeaderWithNoMemberAfterItIsFatal) {
    // Each message quotes the field as it stands in the input, with a NUL shown as '?'. The odc
    // mode row uses '8', a decimal digit but not an octal one, and the check field must hold
    // digits even in newc, the layout without a CRC.
    struct row {
        const char *what;
        layout l;
        std::string bad; /* the damaged member */
        const char *message;
    } rows[] = {
        {"newc file size", layout::newc,
         with_field(newc_member(file("bad", "hello")), newc::filesize, "0000000G"),
         "Damaged cpio header: invalid file size field \"0000000G\""},
        {"crc gid", layout::crc, with_field(newc_member(file("bad", ""), true), newc::gid, "\0"s),
         "Damaged cpio header: invalid gid field \"?0000064\""},
        {"newc check", layout::newc,
         with_field(newc_member(file("bad", "")), newc::check, "0000000 "),
         "Damaged cpio header: invalid check field \"0000000 \""},
        {"odc mode", layout::odc, with_field(odc_member(file("bad", "x")), odc::mode, "18"),
         "Damaged cpio header: invalid mode field \"180644\""},
        {"odc file size", layout::odc,
         with_field(odc_member(file("bad", "x")), odc::filesize, "       "),
         "Damaged cpio header: invalid file size field \"       0001\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (const bool with_trailer : {true, false}) {
            // Without the trailer the input simply ends after the bad member, yet the message must
            // still name the field and not fall back to "Truncated cpio archive".
            reader rd(encode(r.l, file("one", "1")) + r.bad +
                      (with_trailer ? encode(r.l, trailer()) : ""));
            ASSERT_EQ(rd.next(), KOFREL_OK);
            EXPECT_EQ(rd.next(), KOFREL_FATAL) << with_trailer;
            EXPECT_EQ(kofrel_errno(rd.handle()), KOFREL_ERRNO_FILE_FORMAT);
            EXPECT_EQ(rd.error(), r.message) << with_trailer;
        }
    }
}

// Counterpart of the test above: none of the 300 bytes looks like a header, so there is no wrong
// field to name and the plain truncation message is expected.
TEST(CpioSearch, GarbageToTheEndIsATruncatedArchive) {
    reader rd(odc_member(file("one", "1")) + std::string(300, 'x'));
    ASSERT_EQ(rd.next(), KOFREL_OK);
    EXPECT_EQ(rd.next(), KOFREL_FATAL);
    EXPECT_EQ(rd.error(), "Truncated cpio archive");
}

/* ---- Padding, trailer, symbolic links ---------------------------------------------- */

/* Where the second member starts, computed by hand from the layouts. */
TEST(CpioPadding, NextHeaderIsWhereThePaddingRulesPutIt) {
    // Name sizes include the NUL. newc pads header plus name, and then the data, to a multiple of
    // 4: "abc" gives 110 + 4 = 114, padded to 116. Binary pads the name and the data to an even
    // length: "ab" gives 3 bytes, padded to 4. The position is that of the second member's header,
    // counted from the start of the input.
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

// The name must match in full: one character more or one less makes an ordinary member. What
// follows the real trailer must not be searched for headers, or "never read" would turn the clean
// end into an error.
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

// The reader consumes the link body while reading the header, so the target is known at once and
// no data is left to deliver. The bodies of 8, 3 and 0 bytes cover an aligned one, one that needs
// padding in newc and binary, and an empty one.
TEST(CpioSymlink, TargetComesFromTheDataArea) {
    for (const layout l : all_layouts) {
        SCOPED_TRACE(layout_name(l));
        reader rd(archive(l, {symbolic_link("ln", "target/x"), symbolic_link("odd", "abc"), symbolic_link("e", ""),
                              file("after", "data")}));
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.symlink(), "target/x");
        // The size stays that of the body as recorded, although the data read below delivers
        // nothing.
        EXPECT_EQ(kofrel_entry_size(rd.entry), 8);
        const void *block;
        size_t size;
        int64_t offset;
        EXPECT_EQ(kofrel_read_data_block(rd.handle(), &block, &size, &offset), KOFREL_EOF);
        // At the end of data the size must be set to 0, so a caller that looks at it after
        // KOFREL_EOF does not see a leftover value.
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
    // Members are matched by device and inode together. A group is dropped once as many names as
    // its link count have been seen: a, b and c complete a group of three, so d, with the same
    // inode, finds none and opens another.
    for (const layout l : all_layouts) {
        SCOPED_TRACE(layout_name(l));
        std::vector<member> members;
        for (const char *name : {"a", "b", "c", "d"}) {
            member m = file(name, name, 500);
            m.nlink = 3;
            members.push_back(m);
        }
        member other_dev = file("other", "", 500);
        // Same inode as the group that d has just opened, but device 8, 4 instead of 8, 3. If the
        // device were left out of the match, this member would be linked to d.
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
    // A link count of 2 makes a member wait for exactly one partner, so a group is held from its
    // first name until its second.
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
    // groups and name_bytes are the two caps. By count, a, b and c fill the three places, so d
    // warns; a2 completes a's group and frees a place, which f takes. d2 finds no partner, as d
    // was never recorded. By name bytes, "aaaa" and "bbbb" use up the 8 exactly, so the
    // terminating NULs are not counted, and "cc" no longer fits.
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
            // Set before the first header is read, so that the small caps apply from the first
            // group recorded.
            kofrel::read_cpio_set_link_limits(rd.handle(), r.groups, r.name_bytes);
            for (const expected_entry &e : r.expected) {
                ASSERT_EQ(rd.next(), e.status) << e.path;
                EXPECT_EQ(rd.path(), e.path);
                EXPECT_EQ(rd.hardlink(), e.link) << e.path;
                if (e.status == KOFREL_WARN) {
                    EXPECT_EQ(rd.error(), full);
                }
            }
            // The cap warning is not an end condition: the archive still reads through to its
            // trailer.
            EXPECT_EQ(rd.next(), KOFREL_EOF);
        }
    }
}

/* ---- Damaged and truncated input ------------------------------------------------------ */

TEST(CpioDamaged, BadSizesAndTruncationAreFatal) {
    member no_name = file("x", "");
    // These fields replace only the recorded size; the name and data written stay as given. Some
    // values are refused as they stand, others pass the size checks and then run out of input.
    no_name.namesize = 0;
    member huge_name = file("x", "");
    huge_name.namesize = 0x7fffffff;
    member huge_link = symbolic_link("ln", "");
    // 1048577 bytes. The message must name this size and not report truncation, though no body
    // follows, so the size is judged before any attempt to read the body.
    huge_link.filesize = (1 << 20) + 1;
    member long_name = file("x", "");
    long_name.namesize = 60000; /* within the cap, beyond the input */
    member big_link = symbolic_link("ln", "");
    // Below the cap, so the size is accepted and the failure comes only from the missing bytes.
    big_link.filesize = 5000;

    struct row {
        const char *what;
        std::string bytes;
        const char *message;
    } rows[] = {
        {"odc name size 0", odc_member(no_name), "Damaged cpio header: name size 0"},
        {"newc name size 0", newc_member(no_name), "Damaged cpio header: name size 0"},
        {"bin name size 0", bin_member(no_name, false), "Damaged cpio header: name size 0"},
        {"newc name size huge", newc_member(huge_name),
         "Damaged cpio header: name size 2147483647"},
        {"newc link body over the cap", newc_member(huge_link),
         "Damaged cpio header: symbolic link size 1048577"},
        {"bin name beyond the input", bin_member(long_name, true), "Truncated cpio archive"},
        {"odc link body beyond the input", odc_member(big_link), "Truncated cpio archive"},
        {"odc header cut", odc_member(file("x", "")).substr(0, 50), "Truncated cpio archive"},
        {"newc header cut", newc_member(file("x", "")).substr(0, 109), "Truncated cpio archive"},
        {"bin header cut", bin_member(file("x", ""), false).substr(0, 25),
         "Truncated cpio archive"},
        {"newc name cut", newc_member(file("name", "")).substr(0, 112), "Truncated cpio archive"},
        {"no trailer", "", "Truncated cpio archive"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        /* A first good member, so that the format is chosen on sound bytes. */
        const std::string first =
            r.bytes.substr(0, 2) == "\xc7\x71" ? bin_member(file("ok", ""), false)
            : r.bytes.substr(0, 2) == "\x71\xc7" ? bin_member(file("ok", ""), true)
            : r.bytes.substr(0, 6) == "070707"   ? odc_member(file("ok", ""))
                                                 : newc_member(file("ok", ""));
        reader rd(first + r.bytes);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.next(), KOFREL_FATAL);
        EXPECT_EQ(rd.error(), r.message);
    }
}

TEST(CpioDamaged, DataAndPaddingCutShort) {
    const std::string full = newc_member(file("f", "12345"));
    // The header and the name "f" with its NUL take 110 + 2 = 112 bytes, so the data starts there,
    // and its five bytes are followed by three of padding.
    struct row {
        size_t keep;
        const char *data;
    } rows[] = {
        {112 + 3, "123"},   /* in the data */
        {112 + 5, "12345"}, /* in the padding */
    };
    for (const row &r : rows) {
        // With blocks of 7 bytes the 110-byte header never lies within one block, so it has to be
        // pieced together.
        reader rd(full.substr(0, r.keep), 7);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        // The bytes that did arrive are delivered first; the failure comes with the read after
        // them, even when only padding is missing.
        EXPECT_EQ(rd.blocks(), r.data);
        EXPECT_EQ(rd.last_data_status, KOFREL_FATAL) << r.keep;
        EXPECT_FALSE(rd.error().empty());
    }
}

/* Skipping a member ends on a short archive as reading its data does. */
TEST(CpioDamaged, SkippingCutShort) {
    const std::string full = newc_member(file("f", "12345")) + newc_member(file("g", "x"));
    // The first member is 112 + 5 + 3 = 120 bytes long, so each cut falls inside it. A cut in the
    // data gives the cpio message; a cut in the padding gives the general one, with the bytes
    // still there: 5 of data leave 0, and 6 leave 1.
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
        // The skip itself must fail; the error may not be put off until the next header is asked
        // for.
        EXPECT_EQ(kofrel_read_data_skip(rd.handle()), KOFREL_FATAL);
        EXPECT_EQ(rd.error(), r.message);
    }
}

/* ---- Data delivery ------------------------------------------------------------------------- */

TEST(CpioData, BlocksCarryOffsetsAndUnreadDataIsSkipped) {
    std::string big(100000, '\0');
    // The period 23 shares no factor with the block size of 4096, so a lost, repeated or swapped
    // block would shift the letters and show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    for (const layout l : all_layouts) {
        SCOPED_TRACE(layout_name(l));
        // "skipped" has 100003 bytes, which needs one byte of padding in both newc and binary, so
        // passing over it must account for the data and the padding. Both sizes exceed 16 bits and
        // so use both words of a binary size.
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
        // At the end the offset is the full size of the data, where the next block would have
        // started.
        EXPECT_EQ(offset, 100000);
        EXPECT_EQ(got, big);
        // Moves to "skipped" and then straight on to "last" with no data read in between, so the
        // second call has to pass over the unread bytes itself.
        ASSERT_EQ(rd.next(), KOFREL_OK);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(rd.path(), "last");
        EXPECT_EQ(rd.data(), "z");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

} // namespace
