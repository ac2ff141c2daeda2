/*
 * kofrel_tar_layout.h: internal to the library.
 *
 * The layout of a tar header block, for the reader and the ustar and pax
 * writers: the ustar fields (of which the old v7 header has those up to
 * the link name), the GNU fields in place of the prefix, the old GNU
 * sparse slots, and the magic and version strings.  Numeric fields carry
 * what a message calls them.
 */
#ifndef KOFREL_TAR_LAYOUT_H_INCLUDED
#define KOFREL_TAR_LAYOUT_H_INCLUDED

#include <cstddef>
#include <string_view>

#include "kofrel_read_toolkit.h"

namespace kofrel::tar {

/* Every header and every unit of data occupies blocks of this size. */
inline constexpr size_t block_size = 512;

/* ustar header; the old (v7) header uses the fields up to `linkname`. */
inline constexpr field name_field{0, 100};
inline constexpr field mode_field{100, 8, "mode"};
inline constexpr field uid_field{108, 8, "uid"};
inline constexpr field gid_field{116, 8, "gid"};
inline constexpr field size_field{124, 12, "size"};
inline constexpr field mtime_field{136, 12, "mtime"};
inline constexpr field checksum_field{148, 8};
inline constexpr field typeflag_field{156, 1};
inline constexpr field linkname_field{157, 100};
inline constexpr field magic_field{257, 6};
inline constexpr field version_field{263, 2};
inline constexpr field uname_field{265, 32};
inline constexpr field gname_field{297, 32};
inline constexpr field rdevmajor_field{329, 8, "devmajor"};
inline constexpr field rdevminor_field{337, 8, "devminor"};
inline constexpr field prefix_field{345, 155};

/* GNU header: the same up to offset 345, then these. */
inline constexpr field gnu_atime_field{345, 12, "atime"};
inline constexpr field gnu_ctime_field{357, 12, "ctime"};
inline constexpr field gnu_sparse_field{386, 96};
inline constexpr field gnu_isextended_field{482, 1};
inline constexpr field gnu_realsize_field{483, 12, "realsize"};

/* Old GNU sparse slots: a 12-byte offset and a 12-byte length each; four
 * in the header, 21 in each extension block, whose flag byte says whether
 * another extension block follows. */
inline constexpr size_t sparse_slot_size = 24;
inline constexpr field sparse_slot_offset{0, 12, "sparse offset"};
inline constexpr field sparse_slot_numbytes{12, 12, "sparse numbytes"};
inline constexpr size_t header_sparse_slots = 4;
inline constexpr size_t extension_sparse_slots = 21;
inline constexpr field extension_isextended_field{504, 1};

/* Magic and version, compared together over magic_field and version_field. */
inline constexpr std::string_view ustar_magic_version{"ustar\0" "00", 8};
inline constexpr std::string_view gnu_magic_version{"ustar  \0", 8};
inline constexpr std::string_view ustar_magic{"ustar", 5};

} // namespace kofrel::tar

#endif /* KOFREL_TAR_LAYOUT_H_INCLUDED */
