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

namespace {

namespace newc = kofrel::cpio::newc;

constexpr uint64_t max_field_value = kofrel::cpio_largest_value<4>(newc::ino);

/* An inode number too large for its field is cut to its low 32 bits, with
 * a warning. */
int set_newc_ino(kofrel_write *a, kofrel_entry *entry, kofrel::cpio::ascii_numbers &numbers) {
    int result = KOFREL_OK;
    const auto ino = static_cast<uint64_t>(kofrel_entry_ino64(entry));
    if (ino > max_field_value) {
        kofrel_set_error(a, ERANGE, "large inode number truncated");
        result = KOFREL_WARN;
    }
    numbers.ino = static_cast<int64_t>(ino & max_field_value);
    return result;
}

/* Header and name, and the data, each fill a multiple of four bytes. */
constexpr kofrel_cpio_layout newc_layout{newc::header_size,
                                         newc::magic,
                                         kofrel::cpio_fill_numbers<newc::fields, 4>,
                                         true,
                                         4,
                                         max_field_value,
                                         max_field_value,
                                         set_newc_ino};

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int newc_write_header(kofrel_write *a, kofrel_entry *entry) {
    return kofrel::cpio_write_header(a, entry, newc_layout);
}

static constexpr kofrel::write_format_ops newc_write_ops =
    kofrel::cpio_write_ops(newc_write_header, KOFREL_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc");

extern "C" int kofrel_write_set_format_cpio_newc(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_cpio_newc");
    return kofrel::write_select_format<kofrel_cpio_write_state>(a, newc_write_ops);
}
