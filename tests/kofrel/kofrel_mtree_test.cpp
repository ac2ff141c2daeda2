// What the mtree reader and writer share: the escapes in both directions
// (the writer's octal form, and the C and "vis" forms that the BSD mtree
// programs write), the digest table, the POSIX cksum CRC and the digests
// against values the cksum utility and libcrypto's command line agree on.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kofrel_mtree_private.h"

namespace {

using namespace std::string_literals;
namespace mt = kofrel::mtree;

// Gives the escaped text as a value, so a row can compare it directly. The output string starts
// empty because `append_escaped` adds to what is already there.
std::string escape(std::string_view text) {
    std::string out;
    mt::append_escaped(out, text);
    return out;
}

// Each row is checked in both directions. The octal is always three digits: a space is 32, so
// `\040`, and byte 0xff is `\377`. The row with a NUL needs the `s` suffix, as a plain literal
// would end at its first byte.
TEST(MtreeEscape, WritesOctalForEveryByteThatCouldSplitOrStartSomething) {
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"plain-name_1.txt", "plain-name_1.txt"},
        {"a b", "a\\040b"},
        {"k=v", "k\\075v"},
        {"#x", "\\043x"},
        {"back\\slash", "back\\134slash"},
        {"tab\tnl\n", "tab\\011nl\\012"},
        {"\x7f\x80\xff", "\\177\\200\\377"},
        {"\0z"s, "\\000z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escape(c.text), c.escaped);
        EXPECT_EQ(mt::unescape(c.escaped), c.text);
    }
}

// Checked in one direction only, since the writer has its own form for these bytes: `a\sb` reads
// as "a b", which is written back as `a\040b`. `\^X` flips bit 0x40 (`[` is 0x5b and gives 0x1b,
// `?` is 0x3f and gives 0x7f), and `\M` sets bit 0x80 (`\M-C` is 0x43 and gives 0xc3). `\400`
// would be 256, too large for a byte, and `\01x` has two octal digits, so both stay as text, while
// a lone `\0` is a NUL.
TEST(MtreeEscape, ReadsTheFormsOtherWritersUse) {
    const struct {
        std::string escaped, text;
    } cases[] = {
        {"a\\040b", "a b"},
        {"a\\sb", "a b"},
        {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        {"x\\0", "x\0"s},
        {"x\\0y", "x\0y"s},
        {"back\\\\slash", "back\\slash"},
        {"ha\\#sh", "ha#sh"},
        {"n\\M-C\\M-)", "n\xc3\xa9"},
        {"c\\M^@\\M^?", "c\x80\xff"},
        {"c\\^A\\^[\\^?", "c\x01\x1b\x7f"},
        {"e\\E", "e\x1b"},
        // Not escapes: the backslash stays.
        {"\\400", "\\400"},
        {"\\01x", "\\01x"},
        {"\\q", "\\q"},
        {"end\\", "end\\"},
        {"\\M", "\\M"},
        {"\\Mx", "\\Mx"},
        {"\\^", "\\^"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(mt::unescape(c.escaped), c.text);
    }
}

TEST(MtreeEscape, EveryByteComesBack) {
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    EXPECT_EQ(mt::unescape(escape(all)), all);
}

TEST(MtreeDigests, TableNamesAndLengths) {
    // `name` is the spelling looked up and `keyword` the one the table answers with, so
    // `ripemd160digest` finds `rmd160digest`. `length` counts bytes of the raw digest.
    const struct {
        const char *name;
        const char *keyword;
        size_t length;
    } cases[] = {
        {"md5", "md5digest", 16},          {"rmd160", "rmd160digest", 20},
        {"ripemd160digest", "rmd160digest", 20}, {"sha1digest", "sha1digest", 20},
        {"sha256", "sha256digest", 32},    {"sha384", "sha384digest", 48},
        {"sha512digest", "sha512digest", 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const mt::digest_kind *kind = mt::digest_named(c.name);
        // Ends the test here on a null, which the lines below would dereference.
        ASSERT_NE(kind, nullptr);
        EXPECT_STREQ(kind->keyword, c.keyword);
        EXPECT_EQ(kind->length, c.length);
        // Two hex digits stand for a byte, in either case: md5 takes 32 characters, so 31 and 33
        // fail. The last check has the right length but ends in a character that is no hex digit.
        EXPECT_TRUE(mt::is_digest_text(*kind, std::string(2 * c.length, 'a')));
        EXPECT_TRUE(mt::is_digest_text(*kind, std::string(2 * c.length, 'F')));
        EXPECT_FALSE(mt::is_digest_text(*kind, std::string(2 * c.length - 1, 'a')));
        EXPECT_FALSE(mt::is_digest_text(*kind, std::string(2 * c.length + 1, 'a')));
        EXPECT_FALSE(mt::is_digest_text(*kind, std::string(2 * c.length - 1, 'a') + "g"));
    }
    // The lookup takes no bare prefix, and the CRC is no entry of the digest table: it is read
    // through `cksum()` instead.
    EXPECT_EQ(mt::digest_named("sha"), nullptr);
    EXPECT_EQ(mt::digest_named("cksum"), nullptr);
}

// `printf abc | cksum` and `printf '' | cksum`; the length goes into the
// CRC, so a byte more of zeros changes it.
TEST(MtreeSums, PosixCksum) {
    // The empty input leaves the CRC at 0, whose complement is 4294967295. One zero byte would
    // give the same if its length, 1, were not fed in after it.
    const struct {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"", 4294967295u},
        {"abc", 1219131554u},
        {"\0"s, 4215202376u},
        {"123456789", 930766865u},
    };
    for (const auto &c : cases) {
        mt::posix_cksum sum;
        sum.update(c.data.data(), c.data.size());
        EXPECT_EQ(sum.finish(), c.crc) << c.data.size();
    }
}

TEST(MtreeSums, DigestsOfDataFedInPieces) {
    mt::running_sums sums;
    const mt::digest_kind *missing = nullptr;
    const unsigned all = mt::key_cksum | mt::key_md5 | mt::key_rmd160 | mt::key_sha1 |
                         mt::key_sha256 | mt::key_sha384 | mt::key_sha512;
    ASSERT_TRUE(sums.start(all, &missing)) << (missing ? missing->keyword : "no memory");
    // The split must not show: the sums have to equal those of "abc" in one piece, and the CRC is
    // the one in the table above.
    sums.update("a", 1);
    sums.update("bc", 2);
    EXPECT_EQ(sums.cksum(), 1219131554u);
    const struct {
        const char *name;
        const char *hex;
    } expected[] = {
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"rmd160", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc23"
                   "58baeca134c825a7"},
        {"sha512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a8"
                   "36ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(sums.hex_digest(*mt::digest_named(e.name)), e.hex) << e.name;

    // A fresh start forgets the earlier data.
    ASSERT_TRUE(sums.start(mt::key_sha1, &missing));
    // The mask is replaced, not added to: the keys of the first start are gone.
    EXPECT_EQ(sums.keys(), mt::key_sha1);
    // Nothing was fed since the second start, so this is the SHA-1 of no data. Leftover input
    // would give the "abc" digest, a9993e36..., instead.
    EXPECT_EQ(sums.hex_digest(*mt::digest_named("sha1")),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

} // namespace
