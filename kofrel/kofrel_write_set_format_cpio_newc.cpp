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
#include <cstring>
#include <new>
#include <string_view>

#include "kofrel_write_private.h"

/* ---- On-disk layout ----------------------------------------------------- */

namespace {

struct field {
    size_t offset;
    size_t width;
};

constexpr size_t header_size = 110;
constexpr field magic_field{0, 6}, ino_field{6, 8}, mode_field{14, 8}, uid_field{22, 8},
    gid_field{30, 8}, nlink_field{38, 8}, mtime_field{46, 8}, filesize_field{54, 8},
    devmajor_field{62, 8}, devminor_field{70, 8}, rdevmajor_field{78, 8},
    rdevminor_field{86, 8}, namesize_field{94, 8}, check_field{102, 8};

constexpr int64_t magic = 0x070701;
constexpr uint64_t max_field_value = 0xFFFFFFFF; /* eight hexadecimal digits */

/* Zero bytes that bring n up to a multiple of four. */
constexpr size_t padding_to_4(uint64_t n) { return static_cast<size_t>((0 - n) & 3); }

/* ---- Numbers (no I/O) --------------------------------------------------- */

/*
 * Exactly `width` lower-case hexadecimal digits, most significant first,
 * with leading zeros.  A negative value or one too large for the field is
 * written as the largest value (all 'f'); false tells the caller so.
 */
bool format_hex(int64_t value, char *header, field f) {
    static constexpr char digits[] = "0123456789abcdef";
    char *p = header + f.offset;
    const uint64_t largest = (uint64_t{1} << (4 * f.width)) - 1;
    if (value < 0 || static_cast<uint64_t>(value) > largest) {
        std::memset(p, 'f', f.width);
        return false;
    }
    auto v = static_cast<uint64_t>(value);
    for (size_t i = f.width; i-- > 0; v >>= 4)
        p[i] = digits[v & 15];
    return true;
}

/* ---- Writer state ------------------------------------------------------- */

struct newc_state : kofrel_state {
    uint64_t bytes_left = 0;  /* data of the current member still expected */
    size_t data_padding = 0;  /* zero bytes owed after the data */
};

std::string_view text_or_empty(const char *text) { return text != nullptr ? text : ""; }

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int newc_write_header(kofrel_write *a, kofrel_entry *entry) {
    auto *newc = __kofrel_write_format_state<newc_state>(a);
    newc->bytes_left = 0;
    newc->data_padding = 0;

    const std::string_view name = text_or_empty(kofrel_entry_pathname(entry));
    const std::string_view link = text_or_empty(kofrel_entry_symlink(entry));
    const bool is_regular = kofrel_entry_filetype(entry) == KOFREL_TYPE_REG;
    const int64_t data_size = is_regular ? kofrel_entry_size(entry) : 0;
    const int64_t file_size = !link.empty() ? static_cast<int64_t>(link.size()) : data_size;
    const auto name_size = static_cast<uint64_t>(name.size()) + 1;

    /* Fields that frame the member must hold their values: anything cut
     * there would make the archive unreadable past this member. */
    if (name_size > max_field_value) {
        kofrel_set_error(a, ENAMETOOLONG, "Pathname too long for this cpio format");
        return KOFREL_FAILED;
    }
    if (file_size < 0 || static_cast<uint64_t>(file_size) > max_field_value) {
        kofrel_set_error(a, ERANGE, "File is too large for this cpio format");
        return KOFREL_FAILED;
    }

    int result = KOFREL_OK;
    const auto ino = static_cast<uint64_t>(kofrel_entry_ino64(entry));
    if (ino > max_field_value) {
        kofrel_set_error(a, ERANGE, "large inode number truncated");
        result = KOFREL_WARN;
    }

    /* Values that do not fit the other fields are written as the largest
     * value the field holds. */
    char h[header_size];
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
    format_hex(static_cast<int64_t>(name_size), h, namesize_field);
    format_hex(0, h, check_field);
    format_hex(file_size, h, filesize_field);
    if (!is_regular)
        kofrel_entry_set_size(entry, 0);

    if (__kofrel_write_output(a, h, header_size) != KOFREL_OK ||
        __kofrel_write_output(a, name.data(), name.size()) != KOFREL_OK ||
        __kofrel_write_nulls(a, 1 + padding_to_4(header_size + name_size)) != KOFREL_OK)
        return KOFREL_FATAL;

    if (!link.empty()) {
        if (__kofrel_write_output(a, link.data(), link.size()) != KOFREL_OK)
            return KOFREL_FATAL;
        const int r = __kofrel_write_nulls(a, padding_to_4(link.size()));
        if (r != KOFREL_OK)
            return r;
    } else {
        newc->bytes_left = static_cast<uint64_t>(data_size);
        newc->data_padding = padding_to_4(newc->bytes_left);
    }
    return result;
}

/* Bytes beyond the size in the header are dropped: the header promised
 * that size. */
static ssize_t newc_write_data(kofrel_write *a, const void *bytes, size_t length) {
    auto *newc = __kofrel_write_format_state<newc_state>(a);
    if (length > newc->bytes_left)
        length = static_cast<size_t>(newc->bytes_left);
    if (length == 0)
        return 0;
    const int r = __kofrel_write_output(a, bytes, length);
    if (r != KOFREL_OK)
        return r;
    newc->bytes_left -= length;
    return static_cast<ssize_t>(length);
}

/* Completes short data with zero bytes, then pads it to four bytes. */
static int newc_finish_entry(kofrel_write *a) {
    auto *newc = __kofrel_write_format_state<newc_state>(a);
    const uint64_t owed = newc->bytes_left + newc->data_padding;
    newc->bytes_left = 0;
    newc->data_padding = 0;
    return __kofrel_write_nulls(a, static_cast<size_t>(owed));
}

/* The trailer: inode 0, mode 0, size 0, one link. */
static int newc_finish(kofrel_write *a) {
    kofrel_entry_ptr trailer(kofrel_entry_new());
    if (trailer == nullptr) {
        kofrel_set_error(a, ENOMEM, "Can't allocate cpio data");
        return KOFREL_FATAL;
    }
    kofrel_entry_set_nlink(trailer.get(), 1);
    kofrel_entry_copy_pathname(trailer.get(), "TRAILER!!!");
    return newc_write_header(a, trailer.get());
}

static int newc_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

extern "C" int kofrel_write_set_format_cpio_newc(kofrel_handle *h) {
    kofrel_write *a =
        __kofrel_write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_cpio_newc");
    __kofrel_write_release_format(a);
    try {
        a->format.data = std::make_unique<newc_state>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate cpio data");
        return KOFREL_FATAL;
    }
    a->format.name = "cpio";
    a->format.write_header = newc_write_header;
    a->format.write_data = newc_write_data;
    a->format.finish_entry = newc_finish_entry;
    a->format.finish = newc_finish;
    a->format.destroy = newc_destroy;
    a->pad_uncompressed = 1;
    a->format_code = KOFREL_FORMAT_CPIO_SVR4_NOCRC;
    a->format_name = "SVR4 cpio nocrc";
    return KOFREL_OK;
}
