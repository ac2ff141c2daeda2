/*
 * Tests of the format readers' toolkit: the number syntaxes by tables of
 * fields, the sticky parser, the bounds checks, the damaged and truncated
 * messages, and that every reader reports each condition with the one
 * error number the toolkit gives it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kofrel_cpio_test_util.h"
#include "kofrel_read_support_format_tar_test_util.h"
#include "kofrel_read_toolkit.h"

namespace {

using namespace std::string_literals;

/* ---- Number syntaxes ------------------------------------------------------ */

struct number_case {
    // Goes into each failure message with the printed bytes, because the rows of a table share one
    // loop and the line number alone would not tell which row failed.
    const char *syntax;
    kofrel::number_syntax parse;
    // A std::string holds NULs inside the field as well as its exact width. The rows are therefore
    // written with the s suffix; a plain literal turned into a string would stop at the first NUL.
    std::string bytes;
    int64_t value; /* checked when the bytes are well formed, and where noted */
    bool well_formed;
};

// The flag is compared for each row, but the value just where the row expects a number, so the 0
// in a row marked false asserts nothing. EXPECT rather than ASSERT lets the remaining rows run
// after a mismatch.
void check(const number_case &c) {
    const kofrel::field_number n = c.parse(c.bytes);
    EXPECT_EQ(n.well_formed, c.well_formed) << c.syntax << " " << testing::PrintToString(c.bytes);
    if (c.well_formed) {
        EXPECT_EQ(n.value, c.value) << c.syntax << " " << testing::PrintToString(c.bytes);
    }
}

// Blanks and NULs may stand before the digits, and a blank or NUL ends them: "0000644 " is 6*64 +
// 4*8 + 4 = 420. A field of blanks alone counts as 0, while a lone minus sign is no number. At
// three bits a digit, 21 sevens fill exactly the 63 value bits of an int64_t, so one more digit
// can pass the limit.
TEST(ToolkitNumbers, OctalBetweenBlanksAndNuls) {
    const auto octal = kofrel::parse_octal;
    const number_case cases[] = {
        {"octal", octal, "0000644 "s, 420, true},
        {"octal", octal, "\0\0 644\0 "s, 420, true},
        {"octal", octal, "-5\0\0\0\0\0\0"s, -5, true},
        {"octal", octal, "        "s, 0, true},
        {"octal", octal, "644\0" "xy"s, 420, true}, /* nothing after a NUL is read */
        {"octal", octal, "12x4"s, 0, false},
        {"octal", octal, "06 44"s, 0, false},
        {"octal", octal, "-"s, 0, false},
        {"octal", octal, "777777777777777777777"s, INT64_MAX, true}, /* 21 digits */
        {"octal", octal, "1000000000000000000000"s, 0, false},     /* 2^63 */
        {"octal", octal, std::string(30, '7'), 0, false},
    };
    for (const number_case &c : cases)
        check(c);
}

// Here each byte of the field has to be a digit: a blank or NUL that parse_octal would accept
// makes the field malformed, and an empty field is malformed rather than 0. Hex digits may be in
// either case. The upper limit is again INT64_MAX, so sixteen hex digits fit just while the first
// is 7 or less.
TEST(ToolkitNumbers, DigitsOverTheWholeField) {
    const auto octal = kofrel::parse_octal_digits;
    const auto hex = kofrel::parse_hex_digits;
    const number_case cases[] = {
        {"octal digits", octal, "100644"s, 0100644, true},
        {"octal digits", octal, "000000"s, 0, true},
        {"octal digits", octal, "10 644"s, 0, false},
        {"octal digits", octal, "00000\0"s, 0, false},
        {"octal digits", octal, "000008"s, 0, false},
        {"octal digits", octal, ""s, 0, false},
        {"octal digits", octal, "777777777777777777777"s, INT64_MAX, true},
        {"octal digits", octal, "1000000000000000000000"s, 0, false},
        {"hex digits", hex, "000081a4"s, 0x81a4, true},
        {"hex digits", hex, "000081A4"s, 0x81a4, true},
        {"hex digits", hex, "ffffffff"s, 0xffffffff, true},
        {"hex digits", hex, "0000000G"s, 0, false},
        {"hex digits", hex, " 00081a4"s, 0, false},
        {"hex digits", hex, "7fffffffffffffff"s, INT64_MAX, true},
        {"hex digits", hex, "8000000000000000"s, 0, false},
    };
    for (const number_case &c : cases)
        check(c);
}

// Blanks are accepted before the number but not after it. The negative range reaches one further
// than the positive, so -9223372036854775808 has to parse although its magnitude does not fit in
// an int64_t.
TEST(ToolkitNumbers, DecimalText) {
    const auto decimal = kofrel::parse_decimal;
    const number_case cases[] = {
        {"decimal", decimal, "1234"s, 1234, true},
        {"decimal", decimal, "  -17"s, -17, true},
        {"decimal", decimal, "9223372036854775807"s, INT64_MAX, true},
        {"decimal", decimal, "-9223372036854775808"s, INT64_MIN, true},
        {"decimal", decimal, "9223372036854775808"s, 0, false},
        {"decimal", decimal, "-9223372036854775809"s, 0, false},
        {"decimal", decimal, "99999999999999999999999"s, 0, false},
        {"decimal", decimal, "-17x"s, 0, false},
        {"decimal", decimal, "17 "s, 0, false},
        {"decimal", decimal, ""s, 0, false},
        {"decimal", decimal, "-"s, 0, false},
    };
    for (const number_case &c : cases)
        check(c);
    /* A value that is not well formed is still the digits read, saturated. */
    EXPECT_EQ(kofrel::parse_decimal("-17x").value, -17);
    // Saturation follows the sign: too many digits give the largest value, or the smallest after a
    // minus sign.
    EXPECT_EQ(kofrel::parse_decimal("99999999999999999999999").value, INT64_MAX);
    EXPECT_EQ(kofrel::parse_decimal("-99999999999999999999999").value, INT64_MIN);
}

// The top bit of the first byte marks the encoding and the next bit, 0x40, is the sign; the rest
// is a big-endian two's complement number. In the second row the 1 has four zero bytes after it,
// hence 1 << 32. A field wider than eight bytes is well formed as long as its extra leading bytes
// merely repeat the sign.
TEST(ToolkitNumbers, Base256) {
    const auto base256 = kofrel::parse_base256;
    const number_case cases[] = {
        {"base-256", base256, "\x80\0\0\0\0\0\0\0\0\0\0\x01"s, 1, true},
        {"base-256", base256, "\x80\0\0\0\0\0\0\x01\0\0\0\0"s, int64_t{1} << 32, true},
        {"base-256", base256, std::string(12, '\xff'), -1, true},
        {"base-256", base256, "\xff\xff\xff\xff\xff\xff\xff\xfe"s, -2, true},
        {"base-256", base256, "\x80\x7f\xff\xff\xff\xff\xff\xff\xff"s, INT64_MAX, true},
        {"base-256", base256, "\xff\x80\0\0\0\0\0\0\0"s, INT64_MIN, true},
        {"base-256", base256, "\x80" + std::string(11, '\x7f'), 0, false}, /* beyond 64 bits */
        {"base-256", base256, "\xc0" + std::string(11, '\0'), 0, false},
        {"base-256", base256, ""s, 0, false},
    };
    for (const number_case &c : cases)
        check(c);
    // Both fields carry more than 64 bits, and the sign bit picks the limit: 0x80 has 0x40 clear
    // and goes up to INT64_MAX, 0xc0 has it set and goes down to INT64_MIN.
    EXPECT_EQ(kofrel::parse_base256("\x80" + std::string(11, '\x7f')).value, INT64_MAX);
    EXPECT_EQ(kofrel::parse_base256("\xc0" + std::string(11, '\0')).value, INT64_MIN);
}

/* ---- The sticky parser ---------------------------------------------------- */

/* Every field is parsed; the first that holds no number is the one told. */
TEST(ToolkitParser, RemembersTheFirstBadFieldOnly) {
    // Four fields of six bytes, joined into one string by the compiler. The second and the fourth
    // are bad, so the test can tell the first failure from the last.
    const std::string header = "000644" "0007x0" "000012" "zzzzzz"s;
    // The view is given a pointer and no length, so the string has to outlive it and the fields
    // have to lie within its 24 bytes.
    const kofrel::header_view h(header.data());
    // Offset, width, and the name that the report prints.
    const kofrel::field mode{0, 6, "mode"}, uid{6, 6, "uid"}, gid{12, 6, "gid"},
        size{18, 6, "size"};
    kofrel::number_parser p;
    EXPECT_EQ(p.parse(kofrel::parse_octal_digits, h, mode), 0644);
    EXPECT_TRUE(p.ok());
    p.parse(kofrel::parse_octal_digits, h, uid);
    EXPECT_EQ(p.parse(kofrel::parse_octal_digits, h, gid), 012) << "parsing goes on";
    // This second failure must not displace uid as the field to be reported.
    p.parse(kofrel::parse_octal_digits, h, size);
    EXPECT_FALSE(p.ok());

    // Parsing needed no handle; one is made now because report() stores its message and error
    // number there. The test sets errors through the kofrel_read pointer and reads them back
    // through the handle.
    kofrel_handle *handle = kofrel_read_new();
    kofrel_read *a = kofrel::read_cast(handle, KOFREL_STATE_ANY, "test");
    EXPECT_EQ(p.report(a, "Damaged test archive"), KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(handle), "Damaged test archive: invalid uid field \"0007x0\"");
    EXPECT_EQ(kofrel_errno(handle), KOFREL_ERRNO_FILE_FORMAT);
    kofrel_read_finish(handle);
}

TEST(ToolkitParser, FieldViewsCutTextAtTheFirstNul) {
    const std::string bytes = "name\0old" "full"s;
    const kofrel::header_view h(bytes.data());
    EXPECT_EQ(h.text({0, 8}), "name");
    EXPECT_EQ(h.raw({0, 8}), "name\0old"s);
    EXPECT_EQ(h.text({8, 4}), "full"); /* no terminator: the whole width */
    // The first byte decides: the field at 4 begins with the NUL after "name" and is empty even
    // though "old" follows it.
    EXPECT_FALSE(h.is_empty({0, 8}));
    EXPECT_TRUE(h.is_empty({4, 4}));
}

/* ---- Bounds ----------------------------------------------------------------- */

TEST(ToolkitBounds, LengthsAndRangesFromTheArchive) {
    EXPECT_TRUE(kofrel::length_fits(0, 0));
    EXPECT_TRUE(kofrel::length_fits(100, 100));
    EXPECT_FALSE(kofrel::length_fits(101, 100));
    // A negative length is refused outright; converted to an unsigned type it would look huge, and
    // in a plain signed comparison it would pass as less than 100.
    EXPECT_FALSE(kofrel::length_fits(-1, 100));
    EXPECT_FALSE(kofrel::length_fits(INT64_MIN, INT64_MAX));

    // The arguments are offset, length and total size, and a range may end exactly at the size: 10
    // + 90 = 100.
    EXPECT_TRUE(kofrel::range_fits(10, 90, 100));
    EXPECT_FALSE(kofrel::range_fits(10, 91, 100));
    EXPECT_FALSE(kofrel::range_fits(-1, 1, 100));
    EXPECT_FALSE(kofrel::range_fits(1, -1, 100));
    // An empty range at the very end still fits.
    EXPECT_TRUE(kofrel::range_fits(INT64_MAX, 0, INT64_MAX));
    EXPECT_FALSE(kofrel::range_fits(INT64_MAX, 1, INT64_MAX)) << "no overflow";
    // Adding the two in 64 bits would wrap to -12, which looks smaller than the size, so the check
    // cannot rest on a plain sum.
    EXPECT_FALSE(kofrel::range_fits(INT64_MAX - 5, INT64_MAX - 5, INT64_MAX));
}

/* ---- Damaged and truncated ------------------------------------------------------ */

TEST(ToolkitMessages, DamagedAndTruncatedCarryTheFormatNumber) {
    kofrel_handle *handle = kofrel_read_new();
    kofrel_read *a = kofrel::read_cast(handle, KOFREL_STATE_ANY, "test");

    // The arguments are formatted as by printf; %jd takes an intmax_t, and the cast is needed
    // because variadic arguments are not converted to match the format.
    EXPECT_EQ(kofrel::damaged(a, "Damaged test archive: invalid %s %jd", "size",
                              static_cast<intmax_t>(-3)),
              KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(handle), "Damaged test archive: invalid size -3");
    EXPECT_EQ(kofrel_errno(handle), KOFREL_ERRNO_FILE_FORMAT);

    struct row {
        const char *what;
        const char *earlier; /* the error the read-ahead left, if any */
        // What the read-ahead returned: a count of bytes, or a status when a stage before the
        // reader failed.
        ssize_t avail;
        const char *message;
    } rows[] = {
        {"the input ended", nullptr, 0, "Truncated test archive"},
        {"the input ended with bytes left", nullptr, 5, "Truncated test archive"},
        {"a stage failed and said why", "Read error", KOFREL_FATAL, "Read error"},
        {"a stage failed silently", nullptr, KOFREL_FATAL, "Truncated test archive"},
    };
    for (const row &r : rows) {
        // Without this the "Read error" of the third row would still be set in the fourth, which
        // has to start with no message to show that truncated() then supplies its own.
        kofrel_clear_error(handle);
        if (r.earlier != nullptr)
            kofrel_set_error(handle, EIO, "%s", r.earlier);
        EXPECT_EQ(kofrel::truncated(a, r.avail, "Truncated test archive"), KOFREL_FATAL);
        EXPECT_STREQ(kofrel_error_string(handle), r.message) << r.what;
        // An error already told by an earlier stage keeps its number as well as its text;
        // otherwise the number is that of a bad file format.
        EXPECT_EQ(kofrel_errno(handle), r.earlier != nullptr ? EIO : KOFREL_ERRNO_FILE_FORMAT)
            << r.what;
    }
    kofrel_read_finish(handle);
}

/* ---- One condition, one number, across the readers ---------------------------- */

struct outcome {
    int status;
    // A copy, so that it outlives the reader, which is destroyed when the row's function returns.
    std::string message;
    int error_number;
};

/* Reads `entries` entries (and their data), then the next header, or the
 * next entry's data when `in_data`. */
template <class Reader>
outcome read_until_failure(Reader &r, int entries, bool in_data) {
    // With entries at 0 the loop is skipped and the failure is expected at the first header.
    for (int i = 0; i < entries; ++i) {
        EXPECT_EQ(r.next(), KOFREL_OK);
        r.data();
    }
    int status;
    if (in_data) {
        // The header has to be accepted here, so that the failure recorded is that of the data and
        // not of the header.
        EXPECT_EQ(r.next(), KOFREL_OK);
        r.data();
        status = static_cast<int>(r.last_data_status);
    } else {
        status = r.next();
    }
    return {status, r.error(), kofrel_errno(r.handle())};
}

TEST(ToolkitMessages, EachReaderConditionHasOneNumber) {
    namespace tt = tar_test;
    namespace ct = cpio_test;
    // Returns a function that is run later, in the loop over the rows. The archive is captured by
    // value because the parameter is gone by then, and each run builds its own reader, so no error
    // carries over between rows.
    const auto tar = [](std::string archive, int entries, bool in_data = false) {
        return [=] {
            tt::reader r(archive);
            return read_until_failure(r, entries, in_data);
        };
    };
    const auto cpio = [](std::string archive, int entries, bool in_data = false) {
        return [=] {
            ct::reader r(archive);
            return read_until_failure(r, entries, in_data);
        };
    };
    std::string bad_checksum = tt::header("bad");
    // Byte 148 is the first of the checksum field. The header is already plain bytes here, so the
    // stored sum is not computed again and no longer matches.
    bad_checksum[148] = '1';
    ct::member no_name = ct::file("x", "");
    // The size of a newc name counts its closing NUL, so even an empty name has size 1 and 0 is
    // never valid.
    no_name.namesize = 0;
    const std::string newc_one = ct::newc_member(ct::file("one", "1"));
    // The newc header takes 110 bytes and "f" with its NUL two more; 112 is a multiple of four, so
    // no padding follows. Cutting at 115 leaves three of the five data bytes.
    const std::string newc_five = ct::newc_member(ct::file("f", "12345")); /* data at 112 */

    // Rows with entries at 1 put a good entry first, so the condition is met at a later header.
    // The size "-1" parses as a number and is refused for its value, unlike "0000644x", which is
    // refused by the syntax.
    struct row {
        const char *what;
        std::function<outcome()> run;
        // A bad checksum gives KOFREL_RETRY, the other conditions KOFREL_FATAL.
        int status;
        const char *message;
    } rows[] = {
        {"tar: partial header",
         tar(tt::file("a", "x") + tt::header("b").bytes().substr(0, 100), 1), KOFREL_FATAL,
         "Truncated tar archive"},
        {"tar: special header body cut short",
         tar(tt::header("L", 'L').size(1000).bytes() + tt::padded("ab"), 0), KOFREL_FATAL,
         "Truncated tar archive"},
        {"tar: data cut short",
         tar(tt::header("a").size(2000).bytes() + std::string(700, 'd'), 0, true), KOFREL_FATAL,
         "Truncated tar archive"},
        {"tar: checksum", tar(tt::file("one", "1") + bad_checksum + tt::end_marker(), 1),
         KOFREL_RETRY, "Damaged tar archive"},
        {"tar: the end inside special headers",
         tar(tt::file("a", "x") + tt::special('L', "long") + tt::end_marker(), 1), KOFREL_FATAL,
         "Damaged tar archive"},
        {"tar: a field without a number",
         tar(tt::header("a").put(tar_reader::mode_field, "0000644x").bytes() + tt::end_marker(), 0),
         KOFREL_FATAL, "Damaged tar archive: invalid mode field \"0000644x\""},
        {"tar: a negative size",
         tar(tt::header("a").put(tar_reader::size_field, "-1").bytes() + tt::end_marker(), 0),
         KOFREL_FATAL, "Damaged tar archive: invalid entry size -1"},
        {"cpio: header cut", cpio(ct::odc_member(ct::file("x", "")).substr(0, 50), 0),
         KOFREL_FATAL, "Truncated cpio archive"},
        {"cpio: data cut short", cpio(newc_five.substr(0, 115), 0, true), KOFREL_FATAL,
         "Truncated cpio archive"},
        {"cpio: name size 0", cpio(newc_one + ct::newc_member(no_name), 1), KOFREL_FATAL,
         "Damaged cpio header: name size 0"},
        {"cpio: a field without a number",
         cpio(newc_one + ct::with_field(ct::newc_member(ct::file("bad", "")), ct::newc::uid, "x"),
              1),
         KOFREL_FATAL, "Damaged cpio header: invalid uid field \"x00003e8\""},
    };
    for (const row &r : rows) {
        const outcome o = r.run();
        EXPECT_EQ(o.status, r.status) << r.what;
        EXPECT_EQ(o.message, r.message) << r.what;
        // The number is the same for all rows, even the one whose status is KOFREL_RETRY, so it is
        // no column of the table.
        EXPECT_EQ(o.error_number, KOFREL_ERRNO_FILE_FORMAT) << r.what;
    }
}

} // namespace
