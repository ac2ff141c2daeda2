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

/* ---- On-disk layout ----------------------------------------------------- */

namespace {

constexpr size_t header_size = 76;
static_assert(header_size <= kofrel_cpio_max_header_size);
constexpr kofrel_cpio_field magic_field{0, 6}, dev_field{6, 6}, ino_field{12, 6},
    mode_field{18, 6}, uid_field{24, 6}, gid_field{30, 6}, nlink_field{36, 6},
    rdev_field{42, 6}, mtime_field{48, 11}, namesize_field{59, 6}, filesize_field{65, 11};

constexpr int64_t magic = 070707;
constexpr int64_t max_ino = 0777777;             /* six octal digits */
constexpr uint64_t max_name_size = 0777777;      /* likewise */
constexpr uint64_t max_file_size = 077777777777; /* eleven octal digits */

void format_octal(int64_t value, char *header, kofrel_cpio_field f) {
    __kofrel_cpio_format_field<3>(value, header, f);
}

/* ---- Writer state ------------------------------------------------------- */

struct source_inode {
    uint64_t dev;
    uint64_t ino;
    bool operator==(const source_inode &) const = default;
};
struct source_inode_hash {
    size_t operator()(const source_inode &k) const noexcept {
        return std::hash<uint64_t>{}(k.ino * 0x9E3779B97F4A7C15ULL ^ k.dev);
    }
};

struct odc_state : kofrel_cpio_write_state {
    int64_t last_ino = 0; /* the last archive inode number handed out */
    /* Archive numbers of the linked files seen so far. */
    std::unordered_map<source_inode, uint32_t, source_inode_hash> ino_map;
};

/*
 * The archive inode number of an entry: 0 for inode 0 (the trailer), a new
 * number for a file with one link, and for a linked file the number its
 * group got first.  The group is keyed by device and inode, so that files
 * of two file systems with equal inode numbers stay apart.  -1 when the map
 * cannot grow.
 */
int64_t synthesize_ino_value(odc_state *odc, kofrel_entry *entry) {
    const int64_t ino = kofrel_entry_ino64(entry);
    if (ino == 0)
        return 0;
    if (kofrel_entry_nlink(entry) < 2)
        return ++odc->last_ino;
    const source_inode key{static_cast<uint64_t>(kofrel_entry_dev(entry)),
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

/* The header of a member that the framing fits.  An inode number that the
 * field cannot hold stops the archive, and then nothing is written. */
int fill_odc_header(kofrel_write *a, kofrel_entry *entry, const kofrel_cpio_member &member,
                    char *h) {
    const int64_t ino = synthesize_ino_value(__kofrel_write_format_state<odc_state>(a), entry);
    if (ino < 0) {
        kofrel_set_error(a, ENOMEM, "No memory for ino translation table");
        return KOFREL_FATAL;
    }
    if (ino > max_ino) {
        kofrel_set_error(a, ERANGE, "Too many files for this cpio format");
        return KOFREL_FATAL;
    }

    /* Values that do not fit the other fields are written as the largest
     * value the field holds. */
    format_octal(magic, h, magic_field);
    format_octal(static_cast<int64_t>(kofrel_entry_dev(entry)), h, dev_field);
    format_octal(ino, h, ino_field);
    format_octal(kofrel_entry_mode(entry), h, mode_field);
    format_octal(kofrel_entry_uid(entry), h, uid_field);
    format_octal(kofrel_entry_gid(entry), h, gid_field);
    format_octal(kofrel_entry_nlink(entry), h, nlink_field);
    const mode_t type = kofrel_entry_filetype(entry);
    const bool is_device = type == KOFREL_TYPE_BLK || type == KOFREL_TYPE_CHR;
    format_octal(is_device ? static_cast<int64_t>(kofrel_entry_rdev(entry)) : 0, h, rdev_field);
    format_octal(kofrel_entry_mtime(entry), h, mtime_field);
    format_octal(static_cast<int64_t>(member.name_size), h, namesize_field);
    format_octal(member.file_size, h, filesize_field);
    return KOFREL_OK;
}

/* The name's NUL and the data follow without padding.  Too long a name or
 * too large a file is refused before an inode number is used up. */
constexpr kofrel_cpio_layout odc_layout{header_size, 1, max_name_size, max_file_size,
                                        fill_odc_header};

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int odc_write_header(kofrel_write *a, kofrel_entry *entry) {
    return __kofrel_cpio_write_header(a, entry, odc_layout);
}

extern "C" int kofrel_write_set_format_cpio(kofrel_handle *h) {
    return __kofrel_cpio_set_format<odc_state>(h, "kofrel_write_set_format_cpio", odc_write_header,
                                               KOFREL_FORMAT_CPIO_POSIX, "POSIX cpio");
}
