// The symbol index of a static library: which symbols an ELF relocatable
// object exports, in all four classes and byte orders; objects that are
// none, or damaged in each field the reader follows, give no symbols (or
// those before the damage) without reading outside their bytes, also
// under random damage; and the index's bytes in its 32- and 64-bit forms.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel_ar_symbols.h"
#include "kofrel_elf_test_util.h"

using namespace std::string_literals;
namespace ar = kofrel::ar;
using namespace elf_test;

namespace {

using names = std::vector<std::string>;

/* The symbols of `bytes`, copied into a buffer of their exact size so
 * that the sanitizer sees any read past them. */
names symbols_of(std::string_view bytes) {
    const std::vector<unsigned char> buffer(bytes.begin(), bytes.end());
    names out;
    // The names given are views into the buffer, which dies with this call, so each one is copied
    // into a string of its own.
    for (const std::string_view name : ar::object_symbols(buffer))
        out.emplace_back(name);
    return out;
}

struct form {
    bool is64;
    bool big_endian;
    const char *label;
};
constexpr form all_forms[] = {
    {true, false, "64-bit little-endian"},
    {true, true, "64-bit big-endian"},
    {false, false, "32-bit little-endian"},
    {false, true, "32-bit big-endian"},
};

// The defaults of a symbol make it global and defined, as the expected result for global_one
// shows; the other rows override the binding and, where given, the section.
const std::vector<symbol> sample_symbols = {
    {"local_one", bind_local},
    {"global_one"},
    {"weak_one", bind_weak},
    {"undefined_one", bind_global, section_undefined},
    {"unique_one", bind_unique},
    {"common_one", bind_global, section_common},
    {"absolute_one", bind_global, section_absolute},
    {"weak_undefined", bind_weak, section_undefined},
    {"", bind_global},
};
// The vectors are compared element by element, so the order counts too. Left out are the local
// symbol, both undefined ones (a weak binding does not make up for the missing definition) and the
// one with the empty name.
const names sample_exported = {"global_one", "weak_one", "unique_one", "common_one",
                               "absolute_one"};

TEST(ObjectSymbols, DefinedGlobalWeakUniqueAndCommonInTableOrder) {
    for (const form &f : all_forms) {
        SCOPED_TRACE(f.label);
        EXPECT_EQ(symbols_of(make_object(f.is64, f.big_endian, sample_symbols).bytes),
                  sample_exported);
    }
}

TEST(ObjectSymbols, AnythingButARelocatableObjectGivesNone) {
    const object good = make_object(true, false, sample_symbols);
    // Each lambda runs on the spot and changes its own copy of `good`, so no damage carries over
    // to the next row. The cut header is 63 bytes, one short of a 64-bit ELF header. The last row
    // does define f, yet the __gnu_lto_slim marker beside it must keep the result empty.
    struct row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"text", "int main(void) { return 0; }\n"},
        {"an archive", "!<arch>\n"},
        {"the header cut", good.bytes.substr(0, 63)},
        {"a shared object",
         [&] {
             object o = good;
             o.put16(o.type_field(), 3);
             return o.bytes;
         }()},
        {"an executable",
         [&] {
             object o = good;
             o.put16(o.type_field(), 2);
             return o.bytes;
         }()},
        {"class 3",
         [&] {
             std::string b = good.bytes;
             // Byte 4 of an ELF file is its class: 1 for 32-bit, 2 for 64-bit.
             b[4] = 3;
             return b;
         }()},
        {"byte order 0",
         [&] {
             std::string b = good.bytes;
             // Byte 5 is the byte order: 1 for little-endian, 2 for big-endian.
             b[5] = 0;
             return b;
         }()},
        {"a slim LTO object",
         make_object(true, false, {{"f"}, {"__gnu_lto_slim", bind_global, section_common}}).bytes},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(symbols_of(r.bytes), names{});
    }
}

/* Each field the reader follows, made to point outside the object or at
 * the wrong thing. */
TEST(ObjectSymbols, DamagedFieldsAreNeverFollowedOutOfBounds) {
    const std::vector<symbol> three = {{"first"}, {"second"}, {"third"}};
    const names all = {"first", "second", "third"};
    // The damage goes through the object's accessors, so one row serves all four forms. A section
    // header takes 40 bytes in the 32-bit class and 64 in the other, so a size of 39 is too small
    // for both.
    struct row {
        const char *what;
        void (*damage)(object &);
        // Reading stops at the first bad symbol instead of skipping it: with the second name
        // damaged, "third" is not expected either. Symbol 0 is ELF's reserved null entry, so
        // "first" is symbol 1, and a table of 4 entries less one byte still holds "first" and
        // "second" whole.
        names expected;
    } rows[] = {
        {"section header size", [](object &o) { o.put16(o.section_header_size_field(), 39); }, {}},
        {"no section table", [](object &o) { o.put_word(o.section_table_field(), 0); }, {}},
        {"section table past the end",
         [](object &o) { o.put_word(o.section_table_field(), o.bytes.size() - 8); },
         {}},
        {"section table offset wrapping",
         [](object &o) { o.put_word(o.section_table_field(), ~uint64_t{0} - 7); },
         {}},
        {"section count past the end",
         [](object &o) { o.put16(o.section_count_field(), 0xffff); },
         {}},
        {"extended section count",
         [](object &o) {
             // In ELF a section count of 0 means that the real count stands in the size field of
             // section 0, so this object is still valid and gives all its names.
             o.put16(o.section_count_field(), 0);
             o.put_word(o.size_of(0), section_count);
         },
         {"first", "second", "third"}},
        {"extended section count overflowing",
         [](object &o) {
             o.put16(o.section_count_field(), 0);
             // In the 64-bit class, 2^62 headers of 64 bytes make 2^68, which wraps to 0 in 64-bit
             // arithmetic; a bounds check on the wrapped product would let the table pass.
             o.put_word(o.size_of(0), o.is64 ? uint64_t{1} << 62 : 0xffffffffu);
         },
         {}},
        {"string table link out of range",
         [](object &o) { o.put32(o.link_of(symtab_index), 4); },
         {}},
        {"string table link to .text", [](object &o) { o.put32(o.link_of(symtab_index), 1); }, {}},
        {"symbol size", [](object &o) { o.put_word(o.entry_size_of(symtab_index), 8); }, {}},
        {"symbol table past the end",
         [](object &o) { o.put_word(o.size_of(symtab_index), o.bytes.size()); },
         {}},
        {"symbol table offset wrapping",
         [](object &o) { o.put_word(o.offset_of(symtab_index), ~uint64_t{0}); },
         {}},
        {"string table past the end",
         [](object &o) { o.put_word(o.size_of(strtab_index), o.bytes.size()); },
         {}},
        {"a name past the string table",
         [](object &o) { o.put32(o.symbol_name_of(2), o.strtab_size); },
         {"first"}},
        {"the last name's NUL outside the string table",
         [](object &o) { o.put_word(o.size_of(strtab_index), o.strtab_size - 1); },
         {"first", "second"}},
        {"a partial last symbol",
         [](object &o) { o.put_word(o.size_of(symtab_index), 4 * o.symbol_size() - 1); },
         {"first", "second"}},
    };
    for (const form &f : all_forms) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(f.label) + ": " + r.what);
            object o = make_object(f.is64, f.big_endian, three);
            // Without this check, a row that expects no names could pass on an object that never
            // had readable ones.
            ASSERT_EQ(symbols_of(o.bytes), all);
            r.damage(o);
            EXPECT_EQ(symbols_of(o.bytes), r.expected);
        }
    }
}

/* Random bytes changed and random cuts: the reader ends by itself, and
 * every name it gives lies within the object and ends at a NUL there. */
TEST(ObjectSymbols, SurvivesRandomDamage) {
    // The fixed seed makes every run draw the same damage. The forms share one generator, so a
    // failing round comes back only when the rounds before it run too.
    std::mt19937 random(20240611);
    for (const form &f : all_forms) {
        const std::string good = make_object(f.is64, f.big_endian, sample_symbols).bytes;
        for (int round = 0; round < 3000; ++round) {
            std::vector<unsigned char> bytes(good.begin(), good.end());
            const int changes = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < changes; ++i)
                bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
            // About a quarter of the rounds are also cut, to anything from 0 bytes to one less
            // than the full length.
            if (random() % 4 == 0)
                bytes.resize(random() % bytes.size());
            // A cut leaves the vector's capacity as it was; this asks for the spare bytes to be
            // given up, so that a read past the end can leave the allocation. It may move the
            // data, so the pointers are taken afterwards.
            bytes.shrink_to_fit();
            const unsigned char *begin = bytes.data(), *end = begin + bytes.size();
            for (const std::string_view name : ar::object_symbols(bytes)) {
                const auto *p = reinterpret_cast<const unsigned char *>(name.data());
                // The comparison is strict because the NUL after the name must lie within the
                // object as well. It has to be an ASSERT: the next check reads that byte.
                ASSERT_TRUE(p >= begin && p + name.size() < end) << f.label << " round " << round;
                ASSERT_EQ(p[name.size()], 0) << f.label << " round " << round;
                ASSERT_EQ(std::memchr(p, 0, name.size()), nullptr);
            }
        }
    }
}

/* ---- The index ---------------------------------------------------------------- */

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

TEST(SymbolIndex, CountOffsetsAndNamesPadded) {
    // Each symbol carries the index of its member. Member 1 defines none, but its size still moves
    // member 2.
    const std::vector<ar::indexed_symbol> symbols = {{"f1", 0}, {"g", 0}, {"h23", 2}};
    const std::vector<uint64_t> sizes = {3, 10, 4};
    /* 4 + 3 * 4 + 9 name bytes, padded to 26; the members follow the
     * global header, the index's header and data, and a filename table of
     * `between` bytes. */
    for (const uint64_t between : {uint64_t{0}, uint64_t{80}}) {
        SCOPED_TRACE(between);
        // This gives 94 without a filename table and 174 with one of 80 bytes.
        const uint32_t first = 8 + 60 + 26 + static_cast<uint32_t>(between);
        // The first member's 3 bytes get one byte of padding to keep the next header at an even
        // offset, so this is 94 + 64 + 70 = 228, or 308 with the table.
        const uint32_t third = first + (60 + 3 + 1) + (60 + 10);
        const ar::symbol_index index = ar::build_symbol_index(symbols, sizes, between);
        EXPECT_EQ(index.name, "/");
        EXPECT_EQ(index.data,
                  be32(3) + be32(first) + be32(first) + be32(third) + "f1\0g\0h23\0\0"s);
    }
}

TEST(SymbolIndex, SixtyFourBitFormWhenAnOffsetPassesThirtyTwoBits) {
    /* The second member, which defines the symbol, starts after the first:
     * with a 10-byte 32-bit index it lies at 8 + 60 + 10 + 60 + size. */
    struct row {
        // Only sizes are passed, so no member of 4 GiB has to exist. The first row puts the second
        // member at 0xfffffffe, the last even offset that fits 32 bits. Two bytes more would put
        // it at 2^32, which forces the wide index; that one is 24 bytes instead of 10, hence the
        // further 14.
        uint64_t first_size;
        const char *name;
        uint64_t offset;
    } rows[] = {
        {0xfffffffeu - 138, "/", 0xfffffffeu},
        /* The 64-bit index of 8 + 8 + 2 bytes takes 24, padded to 8. */
        {0xfffffffeu - 136, "/SYM64/", 0x100000000u + 14},
    };
    const std::vector<ar::indexed_symbol> symbols = {{"f", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint64_t> sizes = {r.first_size, 2};
        const ar::symbol_index index = ar::build_symbol_index(symbols, sizes, 0);
        EXPECT_EQ(index.name, r.name);
        // The layout to compare follows the name that came back; a wrong name has already been
        // reported above.
        if (index.name == "/")
            EXPECT_EQ(index.data, be32(1) + be32(uint32_t(r.offset)) + "f\0"s);
        else
            EXPECT_EQ(index.data, be64(1) + be64(r.offset) + std::string("f\0\0\0\0\0\0\0", 8));
    }
}

TEST(SymbolIndex, NoSymbolsNoIndex) {
    const std::vector<uint64_t> sizes = {10};
    // The archive does have a member here, so it is the lack of symbols alone that leaves the data
    // empty.
    EXPECT_TRUE(ar::build_symbol_index({}, sizes, 0).data.empty());
}

} // namespace
