/*
 * The cpio writer in the SVR4 "newc" layout: a 110-byte header of
 * hexadecimal fields, the name with its NUL padded so that header and name
 * fill a multiple of four bytes, then the data padded likewise; a member
 * named "TRAILER!!!" ends the archive.
 *
 * Inode numbers are the source's own.  The writer writes each entry as it
 * is handed: readers of this layout expect the data of a hard-link group
 * on its last member and the earlier members empty, which the link
 * resolver's new-cpio strategy arranges by holding entries back.
 */
#include <cerrno>

#include "kofrel_write_set_format_cpio_private.h"

/* ---- On-disk layout ----------------------------------------------------- */

namespace {

constexpr size_t header_size = 110;
static_assert(header_size <= kofrel_cpio_max_header_size);
constexpr kofrel_cpio_field magic_field{0, 6}, ino_field{6, 8}, mode_field{14, 8},
    uid_field{22, 8}, gid_field{30, 8}, nlink_field{38, 8}, mtime_field{46, 8},
    filesize_field{54, 8}, devmajor_field{62, 8}, devminor_field{70, 8},
    rdevmajor_field{78, 8}, rdevminor_field{86, 8}, namesize_field{94, 8},
    check_field{102, 8};

constexpr int64_t magic = 0x070701;
constexpr uint64_t max_field_value = 0xFFFFFFFF; /* eight hexadecimal digits */

void format_hex(int64_t value, char *header, kofrel_cpio_field f) {
    __kofrel_cpio_format_field<4>(value, header, f);
}

/* The header of a member that the framing fits.  An inode number too large
 * for its field is cut to its low 32 bits, with a warning. */
int fill_newc_header(kofrel_write *a, kofrel_entry *entry, const kofrel_cpio_member &member,
                     char *h) {
    int result = KOFREL_OK;
    const auto ino = static_cast<uint64_t>(kofrel_entry_ino64(entry));
    if (ino > max_field_value) {
        kofrel_set_error(a, ERANGE, "large inode number truncated");
        result = KOFREL_WARN;
    }

    /* Values that do not fit the other fields are written as the largest
     * value the field holds. */
    format_hex(magic, h, magic_field);
    format_hex(static_cast<int64_t>(kofrel_entry_devmajor(entry)), h, devmajor_field);
    format_hex(static_cast<int64_t>(kofrel_entry_devminor(entry)), h, devminor_field);
    format_hex(static_cast<int64_t>(ino & max_field_value), h, ino_field);
    format_hex(kofrel_entry_mode(entry), h, mode_field);
    format_hex(kofrel_entry_uid(entry), h, uid_field);
    format_hex(kofrel_entry_gid(entry), h, gid_field);
    format_hex(kofrel_entry_nlink(entry), h, nlink_field);
    const mode_t type = kofrel_entry_filetype(entry);
    const bool is_device = type == KOFREL_TYPE_BLK || type == KOFREL_TYPE_CHR;
    format_hex(is_device ? static_cast<int64_t>(kofrel_entry_rdevmajor(entry)) : 0, h,
               rdevmajor_field);
    format_hex(is_device ? static_cast<int64_t>(kofrel_entry_rdevminor(entry)) : 0, h,
               rdevminor_field);
    format_hex(kofrel_entry_mtime(entry), h, mtime_field);
    format_hex(static_cast<int64_t>(member.name_size), h, namesize_field);
    format_hex(0, h, check_field);
    format_hex(member.file_size, h, filesize_field);
    return result;
}

/* Header and name, and the data, each fill a multiple of four bytes. */
constexpr kofrel_cpio_layout newc_layout{header_size, 4, max_field_value, max_field_value,
                                         fill_newc_header};

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int newc_write_header(kofrel_write *a, kofrel_entry *entry) {
    return __kofrel_cpio_write_header(a, entry, newc_layout);
}

extern "C" int kofrel_write_set_format_cpio_newc(kofrel_handle *h) {
    return __kofrel_cpio_set_format<kofrel_cpio_write_state>(
        h, "kofrel_write_set_format_cpio_newc", newc_write_header,
        KOFREL_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc");
}
