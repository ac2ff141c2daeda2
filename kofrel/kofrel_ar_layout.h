/*
 * kofrel_ar_layout.h: internal to the library.
 *
 * The ar layout, for the reader and the writers.  An archive is the global
 * header "!<arch>\n" and then members: a 60-byte header of space-padded
 * ASCII fields, the data, and one "\n" after data of odd length.
 *
 * Two variants name members differently.  SVR4/GNU: "name/" for names of
 * up to 15 bytes, "/" the symbol table, "//" the table of long names (each
 * followed by "/\n"), "/N" the name at byte N of that table.  BSD: the name
 * as it is when it fits in 16 bytes without spaces, else "#1/N", the name
 * then being the first N bytes of the data (counted in the size field);
 * "__.SYMDEF" the symbol table.
 */
#ifndef KOFREL_AR_LAYOUT_H_INCLUDED
#define KOFREL_AR_LAYOUT_H_INCLUDED

#include <cstddef>
#include <string_view>

#include "kofrel_read_toolkit.h"

namespace kofrel::ar {

inline constexpr std::string_view global_header = "!<arch>\n";

inline constexpr size_t header_size = 60;
inline constexpr field name_field{0, 16};
inline constexpr field mtime_field{16, 12, "modification time"};
inline constexpr field uid_field{28, 6, "uid"};
inline constexpr field gid_field{34, 6, "gid"};
inline constexpr field mode_field{40, 8, "mode"};
inline constexpr field size_field{48, 10, "size"};
inline constexpr field magic_field{58, 2};
inline constexpr std::string_view header_magic = "`\n";

/* Data of odd length is followed by this byte. */
inline constexpr char padding_byte = '\n';

/* Pseudo members: the indexes a linker or ar keeps, not files. */
inline constexpr std::string_view svr4_symbol_table = "/";
inline constexpr std::string_view svr4_filename_table = "//";
inline constexpr std::string_view bsd_symbol_table = "__.SYMDEF";
/* The symbol index in its 64-bit form, for archives whose members lie
 * beyond 4 GiB; its count and offsets take 8 bytes, the 32-bit form's 4,
 * big-endian in both. */
inline constexpr std::string_view svr4_symbol_table_64 = "/SYM64/";
inline constexpr size_t symbol_index_word = 4;
inline constexpr size_t symbol_index_word_64 = 8;
/* Each name in the filename table ends in this. */
inline constexpr std::string_view filename_table_terminator = "/\n";
/* A BSD long name: this, then the name's length in decimal. */
inline constexpr std::string_view bsd_long_name_prefix = "#1/";

/* The longest name an SVR4 name field holds, with its "/".  BSD's field
 * could take one byte more, as it needs no terminator, but binutils reads
 * at most 15 bytes of a name field on ELF systems: a name of 16 bytes is
 * written in the long form, which every reader takes. */
inline constexpr size_t svr4_short_name_max = 15;
inline constexpr size_t bsd_short_name_max = 15;

} // namespace kofrel::ar

#endif /* KOFREL_AR_LAYOUT_H_INCLUDED */
