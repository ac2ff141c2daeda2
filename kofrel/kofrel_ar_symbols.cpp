/*
 * The symbol index of a static library.  The symbols come out of each
 * member that is an ELF relocatable object: its symbol table's global,
 * weak and unique symbols that it defines or holds in common, as binutils
 * ar puts them in its index, named from the string table the symbol table
 * links to.  The member's bytes are untrusted: every field that points
 * into them is checked with kofrel::fits before it is followed.
 *
 * The index is the count, one offset per symbol (the defining member's
 * header, from the start of the archive), then the NUL-terminated names,
 * all big-endian: 4-byte words in "/", 8-byte ones in "/SYM64/".
 */
#include "kofrel_ar_symbols.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kofrel_ar_layout.h"
#include "kofrel_endian.h"
#include "kofrel_private.h" /* kofrel::fits */

namespace {

namespace ar = kofrel::ar;
using bytes_view = std::span<const unsigned char>;

/* ---- ELF layout ----------------------------------------------------------- */

constexpr unsigned char elf_magic[] = {0x7f, 'E', 'L', 'F'};
constexpr size_t ident_class = 4;
constexpr size_t ident_data = 5;
constexpr unsigned char class_32 = 1;
constexpr unsigned char class_64 = 2;
constexpr unsigned char data_little_endian = 1;
constexpr unsigned char data_big_endian = 2;
constexpr size_t type_offset = 16; /* e_type, the same in both classes */
constexpr uint16_t type_relocatable = 1;
constexpr uint32_t section_symbol_table = 2;
constexpr uint32_t section_string_table = 3;
constexpr uint16_t section_index_undefined = 0;
constexpr unsigned binding_global = 1;
constexpr unsigned binding_weak = 2;
constexpr unsigned binding_gnu_unique = 10;

/* GCC marks an LTO object that holds intermediate code only with this
 * common symbol; binutils takes its symbols from the compiler's plugin,
 * which this library has not, and the symbol itself is in no index. */
constexpr std::string_view slim_lto_marker = "__gnu_lto_slim";

/* Where the fields of one ELF class lie; address-sized fields (offsets
 * and sizes of sections) take `word` bytes. */
struct elf_layout {
    size_t word;
    size_t header_size;
    size_t section_table_offset, section_header_size_field, section_count;
    size_t section_header_size;
    size_t section_type, section_offset, section_size, section_link, section_entry_size;
    size_t symbol_size;
    size_t symbol_name, symbol_info, symbol_section;
};

constexpr elf_layout elf32{
    .word = 4,
    .header_size = 52,
    .section_table_offset = 32,
    .section_header_size_field = 46,
    .section_count = 48,
    .section_header_size = 40,
    .section_type = 4,
    .section_offset = 16,
    .section_size = 20,
    .section_link = 24,
    .section_entry_size = 36,
    .symbol_size = 16,
    .symbol_name = 0,
    .symbol_info = 12,
    .symbol_section = 14,
};

constexpr elf_layout elf64{
    .word = 8,
    .header_size = 64,
    .section_table_offset = 40,
    .section_header_size_field = 58,
    .section_count = 60,
    .section_header_size = 64,
    .section_type = 4,
    .section_offset = 24,
    .section_size = 32,
    .section_link = 40,
    .section_entry_size = 56,
    .symbol_size = 24,
    .symbol_name = 0,
    .symbol_info = 4,
    .symbol_section = 6,
};

/* ---- Reading an object ------------------------------------------------------ */

/* An object's bytes in its class and byte order.  Callers check with
 * `holds` that a field lies within the bytes before they read it. */
class elf_object {
  public:
    elf_object(bytes_view bytes, const elf_layout &layout, bool big_endian)
        : bytes_(bytes), layout_(layout), big_endian_(big_endian) {}

    const elf_layout &layout() const { return layout_; }
    bool holds(uint64_t offset, uint64_t length) const {
        return kofrel::fits(offset, length, bytes_.size());
    }
    unsigned char byte(uint64_t at) const { return bytes_[at]; }
    uint16_t half(uint64_t at) const {
        return big_endian_ ? kofrel_be16dec(&bytes_[at]) : kofrel_le16dec(&bytes_[at]);
    }
    uint32_t word32(uint64_t at) const {
        return big_endian_ ? kofrel_be32dec(&bytes_[at]) : kofrel_le32dec(&bytes_[at]);
    }
    uint64_t address(uint64_t at) const {
        if (layout_.word == 4)
            return word32(at);
        return big_endian_ ? kofrel_be64dec(&bytes_[at]) : kofrel_le64dec(&bytes_[at]);
    }
    /* The text at `at` up to its NUL, which must come before `end`. */
    std::optional<std::string_view> text(uint64_t at, uint64_t end) const {
        const auto *start = reinterpret_cast<const char *>(bytes_.data() + at);
        const void *nul = std::memchr(start, '\0', end - at);
        if (nul == nullptr)
            return std::nullopt;
        return std::string_view(start, static_cast<size_t>(static_cast<const char *>(nul) - start));
    }

  private:
    bytes_view bytes_;
    const elf_layout &layout_;
    bool big_endian_;
};

struct section {
    uint32_t type;
    uint64_t offset, size, entry_size;
    uint32_t link;
};

/* The section table: where it starts and how many headers it holds, all
 * within the object. */
struct section_table {
    uint64_t offset;
    uint64_t count;
};

std::optional<elf_object> open_relocatable(bytes_view bytes) {
    if (bytes.size() <= ident_data ||
        !std::equal(std::begin(elf_magic), std::end(elf_magic), bytes.begin()))
        return std::nullopt;
    const unsigned char elf_class = bytes[ident_class], data = bytes[ident_data];
    if ((elf_class != class_32 && elf_class != class_64) ||
        (data != data_little_endian && data != data_big_endian))
        return std::nullopt;
    const elf_object object(bytes, elf_class == class_32 ? elf32 : elf64, data == data_big_endian);
    if (!object.holds(0, object.layout().header_size) ||
        object.half(type_offset) != type_relocatable)
        return std::nullopt;
    return object;
}

/* Section `index` of a table that lies within the object. */
section section_at(const elf_object &object, const section_table &table, uint64_t index) {
    const elf_layout &l = object.layout();
    const uint64_t at = table.offset + index * l.section_header_size;
    return {object.word32(at + l.section_type), object.address(at + l.section_offset),
            object.address(at + l.section_size), object.address(at + l.section_entry_size),
            object.word32(at + l.section_link)};
}

/* With more sections than the header's count holds, the count is 0 and
 * the first section header's size holds it instead. */
std::optional<section_table> find_section_table(const elf_object &object) {
    const elf_layout &l = object.layout();
    section_table table{object.address(l.section_table_offset), object.half(l.section_count)};
    if (object.half(l.section_header_size_field) != l.section_header_size || table.offset == 0 ||
        !object.holds(table.offset, l.section_header_size))
        return std::nullopt;
    if (table.count == 0)
        table.count = section_at(object, {table.offset, 1}, 0).size;
    if (table.count > UINT64_MAX / l.section_header_size ||
        !object.holds(table.offset, table.count * l.section_header_size))
        return std::nullopt;
    return table;
}

/* The symbol table and the string table it names, both within the object
 * and with whole symbols. */
struct symbol_sections {
    section symbols;
    section names;
};

std::optional<symbol_sections> find_symbol_sections(const elf_object &object,
                                                    const section_table &table) {
    for (uint64_t i = 0; i < table.count; ++i) {
        const section symbols = section_at(object, table, i);
        if (symbols.type != section_symbol_table)
            continue;
        if (symbols.link >= table.count || symbols.entry_size != object.layout().symbol_size ||
            !object.holds(symbols.offset, symbols.size))
            return std::nullopt;
        const section names = section_at(object, table, symbols.link);
        if (names.type != section_string_table || !object.holds(names.offset, names.size))
            return std::nullopt;
        return symbol_sections{symbols, names};
    }
    return std::nullopt;
}

bool exported(unsigned binding, uint16_t section_index) {
    return (binding == binding_global || binding == binding_weak ||
            binding == binding_gnu_unique) &&
           section_index != section_index_undefined;
}

/* The exported symbols in table order; a name outside the string table
 * ends the list there.  The null symbol at index 0 is no symbol. */
std::vector<std::string_view> exported_symbols(const elf_object &object,
                                               const symbol_sections &tables) {
    const elf_layout &l = object.layout();
    const uint64_t count = tables.symbols.size / l.symbol_size;
    std::vector<std::string_view> names;
    for (uint64_t i = 1; i < count; ++i) {
        const uint64_t at = tables.symbols.offset + i * l.symbol_size;
        if (!exported(object.byte(at + l.symbol_info) >> 4, object.half(at + l.symbol_section)))
            continue;
        const uint32_t name_offset = object.word32(at + l.symbol_name);
        if (name_offset >= tables.names.size)
            break;
        const std::optional<std::string_view> name =
            object.text(tables.names.offset + name_offset, tables.names.offset + tables.names.size);
        if (!name)
            break;
        if (*name == slim_lto_marker)
            return {};
        if (!name->empty())
            names.push_back(*name);
    }
    return names;
}

/* ---- The index --------------------------------------------------------------- */

uint64_t round_up(uint64_t n, uint64_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
}

/* How one form of the index is laid out. */
struct index_form {
    std::string_view name;
    size_t word;
    size_t alignment; /* of the whole member's size */
};

constexpr index_form index_32{ar::svr4_symbol_table, ar::symbol_index_word, 2};
/* binutils pads its 64-bit index to a multiple of 8 bytes. */
constexpr index_form index_64{ar::svr4_symbol_table_64, ar::symbol_index_word_64, 8};

uint64_t index_size(const index_form &form, size_t symbol_count, uint64_t names_size) {
    return round_up(form.word * (1 + uint64_t{symbol_count}) + names_size, form.alignment);
}

/* The offset of each member's header, the first one at `first`. */
std::vector<uint64_t> member_offsets(std::span<const uint64_t> sizes, uint64_t first) {
    std::vector<uint64_t> offsets;
    offsets.reserve(sizes.size());
    for (const uint64_t size : sizes) {
        offsets.push_back(first);
        first += ar::header_size + size + size % 2;
    }
    return offsets;
}

void put_word(std::string &data, size_t at, const index_form &form, uint64_t value) {
    if (form.word == ar::symbol_index_word)
        kofrel_be32enc(&data[at], static_cast<uint32_t>(value));
    else
        kofrel_be64enc(&data[at], value);
}

std::string encode_index(const index_form &form, std::span<const ar::indexed_symbol> symbols,
                         const std::vector<uint64_t> &offsets, uint64_t size) {
    std::string data(size, '\0');
    put_word(data, 0, form, symbols.size());
    size_t at = form.word;
    for (const ar::indexed_symbol &s : symbols) {
        put_word(data, at, form, offsets[s.member]);
        at += form.word;
    }
    for (const ar::indexed_symbol &s : symbols) {
        data.replace(at, s.name.size(), s.name);
        at += s.name.size() + 1;
    }
    return data;
}

} // namespace

std::vector<std::string_view> kofrel::ar::object_symbols(std::span<const unsigned char> bytes) {
    const std::optional<elf_object> object = open_relocatable(bytes);
    if (!object)
        return {};
    const std::optional<section_table> table = find_section_table(*object);
    if (!table)
        return {};
    const std::optional<symbol_sections> tables = find_symbol_sections(*object, *table);
    if (!tables)
        return {};
    return exported_symbols(*object, *tables);
}

kofrel::ar::symbol_index kofrel::ar::build_symbol_index(std::span<const indexed_symbol> symbols,
                                                        std::span<const uint64_t> member_sizes,
                                                        uint64_t bytes_before_members) {
    if (symbols.empty())
        return {};
    uint64_t names_size = 0;
    for (const indexed_symbol &s : symbols)
        names_size += s.name.size() + 1;
    const index_form *form = &index_32;
    for (;;) {
        const uint64_t size = index_size(*form, symbols.size(), names_size);
        const std::vector<uint64_t> offsets = member_offsets(
            member_sizes, global_header.size() + header_size + size + bytes_before_members);
        const bool fits_32 = std::all_of(symbols.begin(), symbols.end(), [&](const auto &s) {
            return offsets[s.member] <= UINT32_MAX;
        });
        if (form == &index_64 || fits_32)
            return {form->name, encode_index(*form, symbols, offsets, size)};
        form = &index_64;
    }
}
