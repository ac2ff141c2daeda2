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
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "kofrel_write_private.h"

/* ---- On-disk layout ----------------------------------------------------- */

namespace {

struct field {
    size_t offset;
    size_t width;
};

constexpr size_t header_size = 76;
constexpr field magic_field{0, 6}, dev_field{6, 6}, ino_field{12, 6}, mode_field{18, 6},
    uid_field{24, 6}, gid_field{30, 6}, nlink_field{36, 6}, rdev_field{42, 6},
    mtime_field{48, 11}, namesize_field{59, 6}, filesize_field{65, 11};

constexpr int64_t magic = 070707;
constexpr int64_t max_ino = 0777777;            /* six octal digits */
constexpr int64_t max_name_size = 0777777;      /* likewise */
constexpr int64_t max_file_size = 077777777777; /* eleven octal digits */

/* ---- Numbers (no I/O) --------------------------------------------------- */

/*
 * Exactly `width` octal digits, most significant first, with leading
 * zeros.  A negative value or one too large for the field is written as
 * the largest value (all sevens); false tells the caller so.
 */
bool format_octal(int64_t value, char *header, field f) {
    char *p = header + f.offset;
    const uint64_t largest = (uint64_t{1} << (3 * f.width)) - 1;
    if (value < 0 || static_cast<uint64_t>(value) > largest) {
        std::memset(p, '7', f.width);
        return false;
    }
    auto v = static_cast<uint64_t>(value);
    for (size_t i = f.width; i-- > 0; v >>= 3)
        p[i] = static_cast<char>('0' + (v & 7));
    return true;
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

struct odc_state : kofrel_state {
    uint64_t bytes_left = 0;  /* data of the current member still expected */
    int64_t last_ino = 0;     /* the last archive inode number handed out */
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

std::string_view text_or_empty(const char *text) { return text != nullptr ? text : ""; }

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int odc_write_header(kofrel_write *a, kofrel_entry *entry) {
    auto *odc = __kofrel_write_format_state<odc_state>(a);
    odc->bytes_left = 0;

    const std::string_view name = text_or_empty(kofrel_entry_pathname(entry));
    const std::string_view link = text_or_empty(kofrel_entry_symlink(entry));
    const bool is_regular = kofrel_entry_filetype(entry) == KOFREL_TYPE_REG;
    const int64_t data_size = is_regular ? kofrel_entry_size(entry) : 0;
    const int64_t file_size = !link.empty() ? static_cast<int64_t>(link.size()) : data_size;
    const auto name_size = static_cast<uint64_t>(name.size()) + 1;

    /* Fields that frame the member must hold their values: anything cut
     * there would make the archive unreadable past this member.  Nothing
     * is written, and no inode number is used up. */
    if (name_size > static_cast<uint64_t>(max_name_size)) {
        kofrel_set_error(a, ENAMETOOLONG, "Pathname too long for this cpio format");
        return KOFREL_FAILED;
    }
    if (file_size < 0 || file_size > max_file_size) {
        kofrel_set_error(a, ERANGE, "File is too large for this cpio format");
        return KOFREL_FAILED;
    }

    const int64_t ino = synthesize_ino_value(odc, entry);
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
    char h[header_size];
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
    format_octal(static_cast<int64_t>(name_size), h, namesize_field);
    format_octal(file_size, h, filesize_field);
    if (!is_regular)
        kofrel_entry_set_size(entry, 0);

    if (__kofrel_write_output(a, h, header_size) != KOFREL_OK ||
        __kofrel_write_output(a, name.data(), name.size()) != KOFREL_OK ||
        __kofrel_write_output(a, "", 1) != KOFREL_OK)
        return KOFREL_FATAL;

    if (!link.empty())
        return __kofrel_write_output(a, link.data(), link.size());
    odc->bytes_left = static_cast<uint64_t>(data_size);
    return KOFREL_OK;
}

/* Bytes beyond the size in the header are dropped: the header promised
 * that size. */
static ssize_t odc_write_data(kofrel_write *a, const void *bytes, size_t length) {
    auto *odc = __kofrel_write_format_state<odc_state>(a);
    if (length > odc->bytes_left)
        length = static_cast<size_t>(odc->bytes_left);
    if (length == 0)
        return 0;
    const int r = __kofrel_write_output(a, bytes, length);
    if (r != KOFREL_OK)
        return r;
    odc->bytes_left -= length;
    return static_cast<ssize_t>(length);
}

/* Completes short data with zero bytes, so the next header is where the
 * size says. */
static int odc_finish_entry(kofrel_write *a) {
    auto *odc = __kofrel_write_format_state<odc_state>(a);
    const uint64_t owed = odc->bytes_left;
    odc->bytes_left = 0;
    return __kofrel_write_nulls(a, static_cast<size_t>(owed));
}

/* The trailer: inode 0, mode 0, size 0, one link. */
static int odc_finish(kofrel_write *a) {
    kofrel_entry_ptr trailer(kofrel_entry_new());
    if (trailer == nullptr) {
        kofrel_set_error(a, ENOMEM, "Can't allocate cpio data");
        return KOFREL_FATAL;
    }
    kofrel_entry_set_nlink(trailer.get(), 1);
    kofrel_entry_copy_pathname(trailer.get(), "TRAILER!!!");
    return odc_write_header(a, trailer.get());
}

static int odc_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

extern "C" int kofrel_write_set_format_cpio(kofrel_handle *h) {
    kofrel_write *a = __kofrel_write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_cpio");
    __kofrel_write_release_format(a);
    try {
        a->format.data = std::make_unique<odc_state>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate cpio data");
        return KOFREL_FATAL;
    }
    a->format.name = "cpio";
    a->format.write_header = odc_write_header;
    a->format.write_data = odc_write_data;
    a->format.finish_entry = odc_finish_entry;
    a->format.finish = odc_finish;
    a->format.destroy = odc_destroy;
    a->pad_uncompressed = 1;
    a->format_code = KOFREL_FORMAT_CPIO_POSIX;
    a->format_name = "POSIX cpio";
    return KOFREL_OK;
}
