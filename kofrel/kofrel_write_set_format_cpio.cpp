/*
 * The cpio writer in the portable ASCII ("odc") layout: a 76-byte header of
 * octal fields, the name with its NUL, then the data, with no padding; a
 * member named "TRAILER!!!" ends the archive.
 *
 * Inode numbers are renumbered from 1, so that the six-digit field is not
 * filled with truncated source numbers that could collide; the members of
 * one hard-link group share one number.  The writer writes each entry as it
 * is handed: callers pair hard links (the link resolver's old-cpio strategy
 * passes every link with its data).
 */
#include <cerrno>
#include <new>
#include <unordered_map>

#include "kofrel_write_set_format_cpio_private.h"

namespace {

namespace odc = kofrel::cpio::odc;

constexpr int64_t max_ino = kofrel::cpio_largest_value<3>(odc::ino);

/* ---- Writer state ------------------------------------------------------- */

struct odc_state : kofrel_cpio_write_state {
    int64_t last_ino = 0; /* the last archive inode number handed out */
    /* Archive numbers of the linked files seen so far. */
    std::unordered_map<kofrel::cpio::inode_key, uint32_t, kofrel::cpio::inode_key_hash> ino_map;
};

/*
 * The archive inode number of an entry: 0 for inode 0 (the trailer), a new
 * number for a file with one link, and for a linked file the number its
 * group got first.  -1 when the map cannot grow.
 */
int64_t synthesize_ino_value(odc_state *odc, kofrel_entry *entry) {
    const int64_t ino = kofrel_entry_ino64(entry);
    if (ino == 0)
        return 0;
    if (kofrel_entry_nlink(entry) < 2)
        return ++odc->last_ino;
    const kofrel::cpio::inode_key key{static_cast<uint64_t>(kofrel_entry_dev(entry)),
                                      static_cast<uint64_t>(ino)};
    if (const auto found = odc->ino_map.find(key); found != odc->ino_map.end())
        return found->second;
    try {
        /* Numbers above the field's range are refused by the caller before
         * they are stored, so the 32-bit value is never cut. */
        const int64_t number = odc->last_ino + 1;
        if (number <= max_ino)
            odc->ino_map.emplace(key, static_cast<uint32_t>(number));
        odc->last_ino = number;
        return number;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

/* An inode number that the field cannot hold stops the archive, and then
 * nothing is written. */
int set_odc_ino(kofrel_write *a, kofrel_entry *entry, kofrel::cpio::ascii_numbers &numbers) {
    const int64_t ino = synthesize_ino_value(kofrel::write_format_state<odc_state>(a), entry);
    if (ino < 0) {
        kofrel_set_error(a, ENOMEM, "No memory for ino translation table");
        return KOFREL_FATAL;
    }
    if (ino > max_ino) {
        kofrel_set_error(a, ERANGE, "Too many files for this cpio format");
        return KOFREL_FATAL;
    }
    numbers.ino = ino;
    return KOFREL_OK;
}

/* The name's NUL and the data follow without padding.  Too long a name or
 * too large a file is refused before an inode number is used up. */
constexpr kofrel_cpio_layout odc_layout{odc::header_size,
                                        odc::magic,
                                        kofrel::cpio_fill_numbers<odc::fields, 3>,
                                        false,
                                        1,
                                        kofrel::cpio_largest_value<3>(odc::namesize),
                                        kofrel::cpio_largest_value<3>(odc::filesize),
                                        set_odc_ino};

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int odc_write_header(kofrel_write *a, kofrel_entry *entry) {
    return kofrel::cpio_write_header(a, entry, odc_layout);
}

static constexpr kofrel::write_format_ops odc_write_ops =
    kofrel::cpio_write_ops(odc_write_header, KOFREL_FORMAT_CPIO_POSIX, "POSIX cpio");

extern "C" int kofrel_write_set_format_cpio(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_cpio");
    return kofrel::write_select_format<odc_state>(a, odc_write_ops);
}
