/*
 * A minimal ELF relocatable object made in memory, of either class and
 * byte order, for the tests of the ar symbol index: an empty .text, a
 * .strtab that also names the sections, and a .symtab of the symbols
 * asked for.  The object tells where its parts and fields lie, so that a
 * test can damage one of them.
 */
#ifndef KOFREL_ELF_TEST_UTIL_H_INCLUDED
#define KOFREL_ELF_TEST_UTIL_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace elf_test {

// Builds a small ELF image as a byte string and reports where its fields lie. make_object gathers
// the names into one string table, works out where each part starts from the sizes before it,
// allocates a zeroed image and then fills it in through the put functions. The accessors turn a
// field into a byte offset for the chosen class, so is64, big_endian and the part offsets must be
// set before they are used. The same accessors and put functions serve afterwards to overwrite a
// field in place.
inline constexpr unsigned bind_local = 0, bind_global = 1, bind_weak = 2, bind_unique = 10;
inline constexpr uint16_t section_undefined = 0, section_text = 1, section_absolute = 0xfff1,
                          section_common = 0xfff2;
/* The sections made: 0 null, 1 .text, 2 .strtab, 3 .symtab. */
inline constexpr size_t strtab_index = 2, symtab_index = 3, section_count = 4;

struct symbol {
    std::string name;
    unsigned binding = bind_global;
    uint16_t section = section_text;
};

struct object {
    bool is64 = true;
    bool big_endian = false;
    std::string bytes;
    size_t strtab_offset = 0, strtab_size = 0, symtab_offset = 0, section_table = 0;

    size_t word() const { return is64 ? 8 : 4; }
    size_t symbol_size() const { return is64 ? 24 : 16; }
    size_t section_header_size() const { return is64 ? 64 : 40; }

    /* Header fields. */
    size_t type_field() const { return 16; }
    size_t section_table_field() const { return is64 ? 40 : 32; }
    size_t section_header_size_field() const { return is64 ? 58 : 46; }
    size_t section_count_field() const { return is64 ? 60 : 48; }
    /* Fields of section header `i`. */
    size_t section_field(size_t i, size_t offset64, size_t offset32) const {
        // The two offsets are the field's place within a section header of the 64-bit and the
        // 32-bit class. In a 64-bit object offset_of(3) is section_table + 3 * 64 + 24.
        return section_table + i * section_header_size() + (is64 ? offset64 : offset32);
    }
    size_t type_of(size_t i) const { return section_field(i, 4, 4); }
    size_t offset_of(size_t i) const { return section_field(i, 24, 16); }
    size_t size_of(size_t i) const { return section_field(i, 32, 20); }
    size_t link_of(size_t i) const { return section_field(i, 40, 24); }
    size_t entry_size_of(size_t i) const { return section_field(i, 56, 36); }
    /* The name field of symbol `i` (0 is the null symbol). */
    size_t symbol_name_of(size_t i) const { return symtab_offset + i * symbol_size(); }

    void put(size_t at, uint64_t value, size_t width) {
        for (size_t k = 0; k < width; ++k) {
            // Big-endian output takes the most significant byte first: 0x1234 with width 2 shifts
            // by 8 and then 0, storing 12 34; little-endian stores 34 12. Value bits above the
            // width are dropped, and the bytes must already exist, since nothing here grows the
            // string.
            const size_t shift = big_endian ? 8 * (width - 1 - k) : 8 * k;
            bytes[at + k] = static_cast<char>((value >> shift) & 0xff);
        }
    }
    void put16(size_t at, uint64_t value) { put(at, value, 2); }
    void put32(size_t at, uint64_t value) { put(at, value, 4); }
    void put_word(size_t at, uint64_t value) { put(at, value, word()); }
};

inline object make_object(bool is64, bool big_endian, const std::vector<symbol> &symbols) {
    object o;
    o.is64 = is64;
    o.big_endian = big_endian;
    // The length is explicit because the literal starts with a NUL and would otherwise give an
    // empty string. The names begin at 1, 7 and 15, which the section headers below rely on.
    std::string strtab("\0.text\0.strtab\0.symtab\0", 23);
    std::vector<size_t> names;
    size_t locals = 0;
    for (const symbol &s : symbols) {
        // Taken before the append, so it is the offset of this name: the first symbol's name
        // starts at 23.
        names.push_back(strtab.size());
        strtab.append(s.name).push_back('\0');
        locals += s.binding == bind_local;
    }
    const size_t header_size = is64 ? 64 : 52;
    o.strtab_offset = header_size;
    o.strtab_size = strtab.size();
    // Rounds up to a multiple of 8: with no symbols a 64-bit object has 64 + 23 = 87, so the table
    // starts at 88.
    o.symtab_offset = (header_size + strtab.size() + 7) / 8 * 8;
    const size_t symtab_size = (1 + symbols.size()) * o.symbol_size();
    o.section_table = o.symtab_offset + symtab_size;
    // The image gets its full size before any field is written, and the zero fill supplies the
    // null section, the null symbol and the fields not set below.
    o.bytes.assign(o.section_table + section_count * o.section_header_size(), '\0');

    // The literal is split after \x7f because the E that follows is a hex digit and would be read
    // as part of the escape.
    o.bytes.replace(0, 7,
                    std::string("\x7f"
                                "ELF") +
                        char(is64 ? 2 : 1) + char(big_endian ? 2 : 1) + char(1));
    o.put16(o.type_field(), 1); /* relocatable */
    o.put32(20, 1);             /* e_version */
    o.put_word(o.section_table_field(), o.section_table);
    o.put16(is64 ? 52 : 40, header_size);
    o.put16(o.section_header_size_field(), o.section_header_size());
    o.put16(o.section_count_field(), section_count);
    o.put16(is64 ? 62 : 50, strtab_index);
    o.bytes.replace(o.strtab_offset, strtab.size(), strtab);

    for (size_t i = 0; i < symbols.size(); ++i) {
        // Symbol 0 is the null symbol, so the caller's symbols start at index 1.
        const size_t at = o.symbol_name_of(i + 1);
        o.put32(at, names[i]);
        // The binding goes in the high four bits and the symbol type, 1 for a data object, in the
        // low four: a weak symbol gives 0x21.
        o.bytes[at + (is64 ? 4 : 12)] = static_cast<char>((symbols[i].binding << 4) | 1);
        o.put16(at + (is64 ? 6 : 14), symbols[i].section);
    }

    auto section = [&](size_t i, uint32_t name, uint32_t type, uint64_t offset, uint64_t size,
                       uint32_t link, uint32_t info, uint64_t entry_size) {
        o.put32(o.section_field(i, 0, 0), name);
        o.put32(o.type_of(i), type);
        o.put_word(o.offset_of(i), offset);
        o.put_word(o.size_of(i), size);
        o.put32(o.link_of(i), link);
        o.put32(o.section_field(i, 44, 28), info);
        o.put_word(o.entry_size_of(i), entry_size);
    };
    section(1, 1, 1, header_size, 0, 0, 0, 0);
    section(strtab_index, 7, 3, o.strtab_offset, strtab.size(), 0, 0, 0);
    // The link names the string table that holds the symbol names. The info value is the index of
    // the first non-local symbol, which holds when the caller lists local symbols first.
    section(symtab_index, 15, 2, o.symtab_offset, symtab_size, strtab_index,
            static_cast<uint32_t>(1 + locals), o.symbol_size());
    return o;
}

} // namespace elf_test

#endif /* KOFREL_ELF_TEST_UTIL_H_INCLUDED */
