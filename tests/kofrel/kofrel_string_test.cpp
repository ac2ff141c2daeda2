/* The growable string: growth, appends, the formatter and the text
 * conversions. */
#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kofrel_private.h"
#include "kofrel_string.h"

/* Some tests ask for impossible sizes on purpose; the sanitizer's allocator
 * must then fail the request the way the C library does. */
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Copies by length, not up to a NUL, so the tests can compare strings that hold NUL bytes.
std::string bytes_of(const kofrel_string &s) { return std::string(s.view()); }

// Passes its arguments on to string_vsprintf with an empty string as the target. They are
// variadic, so each must have the type the conversion reads: a 64-bit value for %jd, an int for
// %d.
std::string formatted(const char *format, ...) {
    kofrel_string s;
    va_list ap;
    va_start(ap, format);
    kofrel::string_vsprintf(&s, format, ap);
    va_end(ap);
    return bytes_of(s);
}

// Takes raw values, so the tests can build texts with lone surrogates or numbers beyond Unicode.
// They rely on a 32-bit wchar_t; where it is signed, 0xFFFFFFFF becomes -1.
std::wstring wide(std::initializer_list<uint32_t> values) {
    std::wstring w;
    for (uint32_t v : values)
        w.push_back(static_cast<wchar_t>(v));
    return w;
}

/* ---- Storage ---------------------------------------------------------- */

TEST(KofrelString, EnsureFollowsTheGrowthRule) {
    struct Case {
        size_t first, second;
        uint64_t capacity;
    };
    // A request wins over the growth step when it is larger. From 8192 the step adds 2048 and
    // gives 10240, enough for 8193; doubling from 40 would give 80, so 100000 is taken instead.
    const Case cases[] = {
        {0, 1, 32},            /* first storage */
        {1, 33, 64},           /* doubling */
        {8192, 8193, 10240},   /* +25 % from 8 KiB on */
        {40, 100000, 100000},  /* a large request is taken as it is */
        {100, 100, 100},       /* enough room: no growth */
    };
    for (const Case &c : cases) {
        kofrel_string s;
        // A first size of 0 skips the call, so that row starts from a string with no storage at
        // all.
        if (c.first > 0) {
            ASSERT_EQ(kofrel::string_ensure(&s, c.first), &s);
        }
        ASSERT_EQ(kofrel::string_ensure(&s, c.second), &s);
        EXPECT_EQ(s.capacity, c.capacity) << c.first << " then " << c.second;
    }
}

TEST(KofrelString, AppendsGrowGeometricallyAndKeepTheText) {
    kofrel_string s;
    std::vector<uint64_t> capacities;
    std::string expected;
    for (int i = 0; i < 19999; ++i) { /* the last one asks for 20000 bytes */
        char c = static_cast<char>('a' + i % 26);
        kofrel::strappend_char(&s, c);
        expected.push_back(c);
        // Notes a capacity only when it changes, which turns 19999 appends into the plain list of
        // growth steps.
        if (capacities.empty() || capacities.back() != s.capacity)
            capacities.push_back(s.capacity);
    }
    // Each append needs room for the new character and the terminator. Values double up to 8192
    // and then gain a quarter: 8192 + 2048 = 10240, and at last 16000 + 4000 = 20000, which the
    // final append fills exactly.
    const std::vector<uint64_t> rule = {32,   64,   128,   256,   512,   1024,  2048,
                                        4096, 8192, 10240, 12800, 16000, 20000};
    EXPECT_EQ(capacities, rule);
    EXPECT_EQ(bytes_of(s), expected);
    EXPECT_EQ(s.data[s.length], '\0');
}

TEST(KofrelString, EnsureFailureReleasesTheStorage) {
    kofrel_string impossible;
    kofrel::string_set(&impossible, "text");
    // No allocator can meet this request. On failure the old text is given up too, and the string
    // is left as if new, with c_str still giving a readable empty text.
    EXPECT_EQ(kofrel::string_ensure(&impossible, SIZE_MAX - 64), nullptr);
    EXPECT_EQ(impossible.data, nullptr);
    EXPECT_EQ(impossible.length, 0u);
    EXPECT_STREQ(impossible.c_str(), "");

    /* A capacity whose +25 % step wraps around. */
    kofrel_string wrapping;
    wrapping.data = static_cast<char *>(std::malloc(16));
    // Only 16 bytes are really allocated. The invented capacity brings string_ensure to the
    // overflowing step without a huge allocation, and with a 64-bit size_t it is one short of the
    // request, so the call cannot return early.
    wrapping.capacity = UINT64_MAX - 1;
    EXPECT_EQ(kofrel::string_ensure(&wrapping, SIZE_MAX), nullptr);
    EXPECT_EQ(wrapping.data, nullptr);
    // The capacity has to go back to zero along with the pointer, or a later call would believe
    // there was room.
    EXPECT_EQ(wrapping.capacity, 0u);
}

TEST(KofrelString, MovesTransferTheStorage) {
    kofrel_string a;
    kofrel::string_set(&a, "moved");
    char *storage = a.data;

    kofrel_string b(std::move(a));
    // The same address shows that the storage was handed over and not copied. The source must then
    // hold no pointer, or both strings would release the same memory.
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(bytes_of(b), "moved");
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.capacity, 0u);

    kofrel_string c;
    kofrel::string_set(&c, "replaced"); /* released by the assignment */
    c = std::move(b);
    EXPECT_EQ(bytes_of(c), "moved");
    EXPECT_EQ(b.data, nullptr);

    // Going through a reference keeps the compiler from warning about the self-move. An assignment
    // that released its target first would destroy the text it is about to take.
    kofrel_string &same = c;
    c = std::move(same);
    EXPECT_EQ(bytes_of(c), "moved");

    kofrel::string_free(&c);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.capacity, 0u);
}

/* ---- Appends ---------------------------------------------------------- */

TEST(KofrelString, AppendFamily) {
    kofrel_string s;
    // The count takes the NUL in as an ordinary byte. The string_cat that follows must therefore
    // add at the stored length, not at the first NUL, to give five bytes.
    kofrel::string_append(&s, "a\0b", 3);
    EXPECT_EQ(bytes_of(s), std::string("a\0b", 3));
    kofrel::string_cat(&s, "cd");
    EXPECT_EQ(bytes_of(s), std::string("a\0bcd", 5));
    kofrel::string_set(&s, "xy");
    EXPECT_EQ(bytes_of(s), "xy");
    EXPECT_STREQ(s.c_str(), "xy");

    // Emptying only resets the length and the terminator; the storage stays for the next text,
    // unlike string_free, which gives it up.
    kofrel::string_empty(&s);
    EXPECT_EQ(s.length, 0u);
    EXPECT_NE(s.data, nullptr);
    EXPECT_STREQ(s.c_str(), "");
}

TEST(KofrelString, StrncatStopsAtNulOrCount) {
    struct Case {
        const char *text;
        size_t n;
        const char *expected;
    };
    // The last row holds a NUL inside its count: string_ncat stops there, where string_append with
    // the same count would keep all four bytes.
    const Case cases[] = {
        {"abc", 0, ""}, {"abc", 2, "ab"}, {"abc", 10, "abc"}, {"a\0bc", 4, "a"},
    };
    for (const Case &c : cases) {
        kofrel_string s;
        kofrel::string_ncat(&s, c.text, c.n);
        EXPECT_EQ(bytes_of(s), c.expected) << c.text << " " << c.n;
        ASSERT_NE(s.data, nullptr); /* n = 0 still leaves a terminator */
        EXPECT_EQ(s.data[s.length], '\0');
        // Even an append of no bytes gets the first storage step of 32.
        EXPECT_EQ(s.capacity, 32u);
    }

    /* A buffer without a terminator is read no further than n bytes. */
    const char unterminated[3] = {'x', 'y', 'z'};
    kofrel_string s;
    kofrel::string_ncat(&s, unterminated, sizeof(unterminated));
    EXPECT_EQ(bytes_of(s), "xyz");
}

TEST(KofrelString, CopyOfAnEmptySourceReadsAsEmpty) {
    kofrel_string empty;
    kofrel_string dst;
    kofrel::string_set(&dst, "hello");
    char *storage = dst.data;
    kofrel::string_copy(&dst, &empty);
    EXPECT_EQ(dst.length, 0u);
    EXPECT_EQ(dst.data, storage); /* the storage stays */
    EXPECT_STREQ(dst.c_str(), "");

    kofrel_string bare;
    // With no storage on either side the copy has nothing to write, so it must not allocate.
    kofrel::string_copy(&bare, &empty);
    EXPECT_EQ(bare.data, nullptr);
    EXPECT_EQ(bare.length, 0u);
}

TEST(KofrelString, CopyAndConcat) {
    kofrel_string src;
    kofrel::string_append(&src, "ab\0c", 4);
    kofrel_string dst;
    kofrel::string_set(&dst, "a much longer old text");
    kofrel::string_copy(&dst, &src);
    EXPECT_EQ(bytes_of(dst), std::string("ab\0c", 4));
    // The terminator must follow the four copied bytes, since the rest of the longer old text may
    // still lie behind it.
    EXPECT_EQ(dst.data[4], '\0');
    // Copying a string onto itself must leave it whole, so the target may not be cleared before
    // the source is read.
    kofrel::string_copy(&dst, &dst);
    EXPECT_EQ(bytes_of(dst), std::string("ab\0c", 4));

    kofrel_string empty;
    kofrel_string bare;
    // Adding a string without storage allocates nothing, in contrast to string_ncat with a count
    // of 0.
    kofrel::string_concat(&bare, &empty);
    EXPECT_EQ(bare.data, nullptr);

    /* Concatenating a string to itself across a growth of its storage. */
    kofrel_string self;
    // With 31 characters and the terminator the 32 bytes are full. Doubling the text needs 63, so
    // the storage may move while it is also the source, and a source pointer taken before the
    // growth would dangle.
    kofrel::string_append(&self, std::string(31, 'q').data(), 31);
    ASSERT_EQ(self.capacity, 32u);
    kofrel::string_concat(&self, &self);
    EXPECT_EQ(bytes_of(self), std::string(62, 'q'));
}

/* Lengths whose sum with the terminator wraps around, and a size no
 * allocator can give, both end the process rather than overrun memory. */
TEST(KofrelStringDeathTest, ImpossibleAppendsEndTheProcess) {
    const char bytes[] = "abcde";
    // The second count is far larger than the array, so the process must end before a single byte
    // of it is copied.
    const auto append_after = [&](size_t held, size_t n) {
        kofrel_string s;
        kofrel::string_append(&s, bytes, held);
        kofrel::string_append(&s, bytes, n);
    };
    // The closing $ requires the message to be the last output on standard error.
    const char *message = "Fatal Internal Error in kofrel: Out of memory\n$";
    // With the terminator, 0 + SIZE_MAX + 1 and 5 + (SIZE_MAX - 5) + 1 both wrap to 0. The third
    // sum is exactly SIZE_MAX and does not wrap, and the fourth is about half of that; those two
    // must fail in the allocator.
    EXPECT_EXIT(append_after(0, SIZE_MAX), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(append_after(5, SIZE_MAX - 5), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(append_after(5, SIZE_MAX - 6), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(append_after(5, SIZE_MAX / 2), testing::ExitedWithCode(1), message);
}

/* ---- Formatter -------------------------------------------------------- */

TEST(KofrelString, FormatterConversions) {
    EXPECT_EQ(formatted("%d", -5), "-5");
    // The smallest value has no positive counterpart in its own type, so its digits cannot be had
    // by simply negating it. The %jd case below repeats this for 64 bits.
    EXPECT_EQ(formatted("%d|%d", INT_MIN, 0), "-2147483648|0");
    EXPECT_EQ(formatted("%jd", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(formatted("%ld", INT64_MAX), "9223372036854775807");
    EXPECT_EQ(formatted("%u", -1), "4294967295"); /* 32-bit without a modifier */
    EXPECT_EQ(formatted("%ju", UINT64_MAX), "18446744073709551615");
    // The longest number the formatter has to produce: 64 bits in groups of three make 21 sevens
    // and a leading 1, 22 digits in all.
    EXPECT_EQ(formatted("%jo", UINT64_MAX), "1777777777777777777777");
    // %X gives small letters just as %x does, which differs from the standard printf.
    EXPECT_EQ(formatted("%o %x %X", 8u, 255u, 255u), "10 ff ff");
    EXPECT_EQ(formatted("%lx", uint64_t{0xABCDEF0123}), "abcdef0123");
    EXPECT_EQ(formatted("<%c%c>", 'o', 'k'), "<ok>");
    EXPECT_EQ(formatted("%s=%s.", "key", ""), "key=.");
    EXPECT_EQ(formatted("100%%"), "100%");
    EXPECT_EQ(formatted("no conversions"), "no conversions");
}

TEST(KofrelString, FormatterCopiesUnknownConversionsWithoutArguments) {
    // The unknown %5d must leave the 7 alone. If it used the argument up, the %d after it would
    // read one that was never passed.
    EXPECT_EQ(formatted("%5d|%d", 7), "%5d|7");
    EXPECT_EQ(formatted("%q%s", "x"), "%qx");
    // One l is a known modifier but two are not, so the whole %lld is copied and the 3 goes to %d.
    EXPECT_EQ(formatted("%lld %d", 3), "%lld 3");
    EXPECT_EQ(formatted("%zu%hd%u", 9u), "%zu%hd9");
    // A format that ends inside a conversion, after the % or after its modifier, is copied as it
    // stands, and reading must stop at the terminator.
    EXPECT_EQ(formatted("end%"), "end%");
    EXPECT_EQ(formatted("end%l"), "end%l");
}

TEST(KofrelString, FormatterAppends) {
    kofrel_string s;
    kofrel::string_set(&s, "n=");
    // The 300 characters do not fit the first storage of 32 bytes, so the string has to grow
    // during the formatting and keep the text it already had.
    kofrel::string_sprintf(&s, "%d, %s", 42, std::string(300, 'z').c_str());
    EXPECT_EQ(bytes_of(s), "n=42, " + std::string(300, 'z'));
}

/* ---- Wide text to UTF-8 ----------------------------------------------- */

TEST(KofrelString, WideToUtf8) {
    struct Case {
        std::wstring input;
        std::string expected;
        // Tells whether a non-null result is expected. The text is compared either way, because a
        // value that cannot be encoded leaves a '?' and the rest is still converted.
        bool encodable;
    };
    // The rows sit on the edges of each sequence length. The pair 0xD83D, 0xDE00 joins to 0x10000
    // + 0xF400 + 0x200 = 0x1F600. 0x1FFFFF fills all 21 bits that four bytes can carry, so
    // 0x200000 is the first value refused.
    const Case cases[] = {
        {wide({'a', 0x7F}), "a\x7F", true},
        {wide({0x80, 0x7FF}), "\xC2\x80\xDF\xBF", true},
        {wide({0xE9}), "\xC3\xA9", true},
        {wide({0x800, 0xFFFF}), "\xE0\xA0\x80\xEF\xBF\xBF", true},
        {wide({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80", true},
        {wide({0xDC00}), "\xED\xB0\x80", true},          /* a lone low half */
        {wide({0xD83D, 'A'}), "\xED\xA0\xBD" "A", true}, /* a lone high half */
        {wide({0x1FFFFF}), "\xF7\xBF\xBF\xBF", true},
        {wide({0x200000}), "?", false},
        {wide({'a', 0xFFFFFFFF, 'b'}), "a?b", false}, /* negative; goes on */
    };
    for (const Case &c : cases) {
        kofrel_string s;
        // Text already in the string must survive, which shows that the conversion appends.
        kofrel::string_set(&s, ">");
        kofrel_string *result = kofrel::strappend_w_utf8(&s, c.input.c_str());
        EXPECT_EQ(bytes_of(s), ">" + c.expected);
        EXPECT_EQ(result != nullptr, c.encodable) << c.expected;
    }
}

TEST(KofrelString, LongTextsRoundTripThroughUtf8) {
    /* Characters of 1 to 4 bytes, so the batches break at varied places. */
    std::wstring text;
    std::string utf8;
    for (int i = 0; i < 500; ++i) {
        // Each round adds five wide units and ten bytes, of 1, 2, 3 and 4 bytes a character; the
        // last two units are a surrogate pair that becomes one four-byte sequence.
        text += wide({'a', 0xE9, 0x20AC, 0xD83D, 0xDE00});
        utf8 += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    }
    kofrel_string s;
    ASSERT_NE(kofrel::strappend_w_utf8(&s, text.c_str()), nullptr);
    EXPECT_EQ(bytes_of(s), utf8);

    kofrel_wide_ptr back = kofrel::string_utf8_w(&s);
    ASSERT_TRUE(back);
    // The way back is not an exact mirror: the pair returns as the single value 0x1F600, so 2500
    // units come back as 2000.
    std::wstring combined;
    for (int i = 0; i < 500; ++i)
        combined += wide({'a', 0xE9, 0x20AC, 0x1F600});
    EXPECT_EQ(std::wstring(back.get()), combined);
}

/* ---- UTF-8 to wide text ----------------------------------------------- */

TEST(KofrelString, Utf8ToWide) {
    struct Case {
        std::string input;
        // No value means that the input must be refused with a null result, while an empty text
        // means that it is accepted and gives nothing.
        std::optional<std::wstring> expected;
    };
    // The bytes ED A0 BD decode to 0xD83D and ED B8 80 to 0xDE00, which join to 0x1F600. C1 81
    // gives (1 << 6) | 1 = 0x41. A first half is dropped at the end of the text but refused when
    // something other than a second half follows.
    const Case cases[] = {
        {"", wide({})},
        {"abc", wide({'a', 'b', 'c'})},
        {"\xC3\xA9", wide({0xE9})},
        {"\xE2\x82\xAC", wide({0x20AC})},
        {"\xF0\x9F\x98\x80", wide({0x1F600})},
        {"\xED\xA0\xBD\xED\xB8\x80", wide({0x1F600})}, /* pair in two sequences */
        {"\xED\xA0\xBD", wide({})},                    /* lone first half at the end */
        {"\xED\xB0\x80", wide({0xDC00})},              /* lone second half passes */
        {"\xC1\x81", wide({0x41})},                    /* over-long forms pass */
        {"\xF4\x90\x80\x80", wide({0x110000})},
        {std::string("a\0b", 3), wide({'a'})},         /* a NUL ends the text */
        {"\xC3", std::nullopt},                        /* terminator as continuation */
        {"\xE2\x82", std::nullopt},
        {"\xC3" "A", std::nullopt},
        {"\xED\xA0\xBD" "A", std::nullopt},            /* first half, then no second */
        {"\xED\xA0\xBD\xC3", std::nullopt},
        {"a\x80", std::nullopt},
        {"\xBF", std::nullopt},
        {"\xF8\x88\x80\x80\x80", std::nullopt},
        {"\xFF", std::nullopt},
    };
    for (const Case &c : cases) {
        kofrel_string s;
        // Appending by size carries the NUL of the "a\0b" row into the string, so it is the
        // conversion that has to stop there.
        kofrel::string_append(&s, c.input.data(), c.input.size());
        kofrel_wide_ptr result = kofrel::string_utf8_w(&s);
        if (!c.expected) {
            EXPECT_FALSE(result) << testing::PrintToString(c.input);
            continue;
        }
        ASSERT_TRUE(result) << testing::PrintToString(c.input);
        EXPECT_EQ(std::wstring(result.get()), *c.expected) << testing::PrintToString(c.input);
    }

    // A string that never had storage still gives an allocated empty text, since null is kept for
    // refused input.
    kofrel_string no_storage;
    kofrel_wide_ptr result = kofrel::string_utf8_w(&no_storage);
    ASSERT_TRUE(result);
    EXPECT_EQ(result[0], 0);
}

/* ---- Wide text to the locale's multibyte form -------------------------- */

class KofrelStringLocale : public testing::Test {
protected:
    // With a null name setlocale only asks for the current locale. Later calls may overwrite the
    // text it returns, so a copy is kept.
    void SetUp() override { saved_ = std::setlocale(LC_ALL, nullptr); }
    // The locale belongs to the whole process, so a test that left its own in place would change
    // the tests that run after it.
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

    // A null result becomes an empty optional, and any part of the text that was appended before
    // the failure is thrown away.
    static std::optional<std::string> to_mbs(const std::wstring &text) {
        kofrel_string s;
        if (kofrel::strappend_w_mbs(&s, text.c_str()) == nullptr)
            return std::nullopt;
        return bytes_of(s);
    }

private:
    std::string saved_;
};

/* The scan goes by words: a high byte at any place of any length counts. */
TEST(KofrelString, AsciiScanSeesEveryByte) {
    // For a scan by 8-byte words, the lengths up to 25 cover no word at all, up to three whole
    // words, and every size of remainder.
    for (size_t length = 0; length <= 25; ++length) {
        std::string text(length, 'a');
        EXPECT_TRUE(kofrel::is_ascii(text)) << length;
        for (size_t at = 0; at < length; ++at) {
            std::string marked = text;
            // 0x80 has only its top bit set, so the scan can find it by no other bit of the byte.
            marked[at] = static_cast<char>(0x80);
            EXPECT_FALSE(kofrel::is_ascii(marked)) << length << " " << at;
        }
    }
}

TEST_F(KofrelStringLocale, AsciiIsKeptByTheAvailableEncodings) {
    // "C" comes a second time after the UTF-8 locale, so an answer remembered from an earlier
    // locale would have to hold after the switch back too.
    for (const char *name : {"C", "C.UTF-8", "C"}) {
        // setlocale returns null for a locale the system lacks; stopping here keeps the checks
        // from running under the previous one.
        ASSERT_NE(std::setlocale(LC_ALL, name), nullptr);
        EXPECT_TRUE(kofrel::locale_keeps_ascii()) << name;
        EXPECT_EQ(to_mbs(L"plain/ascii name"), "plain/ascii name");
    }
}

TEST_F(KofrelStringLocale, CLocaleTakesOnlyAscii) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(to_mbs(L"plain text"), "plain text");
    // One character without an encoding fails the whole call, although the 'a' before it could be
    // converted.
    EXPECT_EQ(to_mbs(wide({'a', 0xE9})), std::nullopt);
}

TEST_F(KofrelStringLocale, Utf8LocaleAcrossBatches) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(to_mbs(wide({'a', 0xE9, 0x1F600})), "a\xC3\xA9\xF0\x9F\x98\x80");

    std::wstring text;
    std::string expected;
    // The 1600 characters give 4000 bytes. Their lengths vary from 1 to 4, so the end of a batch
    // can fall at different places within a round.
    for (int i = 0; i < 400; ++i) {
        text += wide({'x', 0xE9, 0x20AC, 0x1F600});
        expected += "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    }
    EXPECT_EQ(to_mbs(text), expected);

    /* A surrogate has no multibyte form: the whole call fails, and whatever
     * reached the string is an earlier part of the text. */
    kofrel_string s;
    std::wstring failing = std::wstring(600, L'a') + wide({0xD800});
    EXPECT_EQ(kofrel::strappend_w_mbs(&s, failing.c_str()), nullptr);
    // Fewer than 600 characters means that the batch holding the surrogate was not appended, not
    // even its valid start. The exact length is left open, as it depends on the batch size.
    EXPECT_LT(s.length, 600u);
    EXPECT_EQ(bytes_of(s), std::string(s.length, 'a'));
}

} // namespace
