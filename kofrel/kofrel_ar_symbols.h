/*
 * kofrel_ar_symbols.h: internal to the library.
 *
 * The symbol index of a static library: the global symbols that the ELF
 * relocatable objects among its members define, read out of their bytes,
 * and the index member ("/" or "/SYM64/") that tells a linker which
 * member defines each.  Nothing here does I/O: members are byte ranges,
 * the index is bytes for the ar writer to put first.
 */
#ifndef KOFREL_AR_SYMBOLS_H_INCLUDED
#define KOFREL_AR_SYMBOLS_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kofrel::ar {

/* The names of the symbols that `object` defines for other objects to
 * link against (global, weak and unique bindings; defined or common), in
 * the order of its symbol table, as views into `object`.  Anything but an
 * ELF relocatable object of either class and byte order, and a GCC LTO
 * object that holds only intermediate code, gives none; a damaged object
 * gives the symbols before the damage.  Every offset, size and count is
 * checked against the bytes, and nothing is allocated that the object
 * claims without holding it.  Throws std::bad_alloc. */
std::vector<std::string_view> object_symbols(std::span<const unsigned char> object);

/* One entry of the index: a symbol name and the member that defines it. */
struct indexed_symbol {
    std::string_view name;
    size_t member;
};

/* An index member: its name field and its data, padded. */
struct symbol_index {
    std::string_view name;
    std::string data; /* empty: no symbols, no index member */
};

/* The index of an archive whose members, in order, hold `member_sizes`
 * data bytes each, written after the global header, the index itself and
 * `bytes_before_members` more (the filename table member, header and
 * padding included).  The 64-bit form is used when an offset passes 32
 * bits.  Throws std::bad_alloc. */
symbol_index build_symbol_index(std::span<const indexed_symbol> symbols,
                                std::span<const uint64_t> member_sizes,
                                uint64_t bytes_before_members);

} // namespace kofrel::ar

#endif /* KOFREL_AR_SYMBOLS_H_INCLUDED */
