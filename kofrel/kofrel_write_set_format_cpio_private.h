/*
 * kofrel_write_set_format_cpio_private.h: internal to the library.
 *
 * What the cpio writers in the odc and newc layouts share: the fixed-width
 * number fields, the header filled from the layout's table of fields, the
 * framing of a member (header, name with its NUL, the link target or the
 * data, each padded to the layout's alignment), the data and finish-entry
 * callbacks, the trailer and the registration.  Each writer describes its
 * layout (kofrel_cpio_layout.h) in a kofrel_cpio_layout and gives its
 * members their inode numbers.
 */
#ifndef KOFREL_WRITE_SET_FORMAT_CPIO_PRIVATE_H_INCLUDED
#define KOFREL_WRITE_SET_FORMAT_CPIO_PRIVATE_H_INCLUDED

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "kofrel_cpio_layout.h"
#include "kofrel_write_private.h"

/* ---- Number fields (no I/O) ---------------------------------------------- */

/* Every value of two digits in base 2^BitsPerDigit, spelt out: numbers
 * are written two digits a step. */
template <unsigned BitsPerDigit>
inline constexpr auto kofrel_cpio_digit_pairs = [] {
    constexpr size_t pair_count = size_t{1} << (2 * BitsPerDigit);
    constexpr size_t digit_mask = (size_t{1} << BitsPerDigit) - 1;
    std::array<char, 2 * pair_count> pairs{};
    for (size_t v = 0; v < pair_count; ++v) {
        pairs[2 * v] = "0123456789abcdef"[v >> BitsPerDigit];
        pairs[2 * v + 1] = "0123456789abcdef"[v & digit_mask];
    }
    return pairs;
}();

namespace kofrel {

/*
 * Exactly `width` digits in base 2^BitsPerDigit (3: octal, 4: lower-case
 * hexadecimal), most significant first, with leading zeros.  A negative
 * value or one too large for the field is written as the largest value (all
 * '7' or all 'f'); false tells the caller so.
 */
template <unsigned BitsPerDigit>
inline bool cpio_format_field(int64_t value, char *header, kofrel::field f) {
    static_assert(BitsPerDigit == 3 || BitsPerDigit == 4);
    constexpr uint64_t pair_mask = (uint64_t{1} << (2 * BitsPerDigit)) - 1;
    const auto &pairs = kofrel_cpio_digit_pairs<BitsPerDigit>;
    char *p = header + f.offset;
    const uint64_t largest = (uint64_t{1} << (BitsPerDigit * f.width)) - 1;
    if (value < 0 || static_cast<uint64_t>(value) > largest) {
        std::memset(p, BitsPerDigit == 3 ? '7' : 'f', f.width);
        return false;
    }
    auto v = static_cast<uint64_t>(value);
    size_t i = f.width;
#pragma GCC unroll 8 /* a layout's fields have widths known to the compiler */
    for (; i >= 2; i -= 2, v >>= 2 * BitsPerDigit)
        std::memcpy(p + i - 2, &pairs[2 * (v & pair_mask)], 2);
    if (i == 1)
        p[0] = pairs[2 * v + 1]; /* the one digit left, as the pair's second */
    return true;
}

} // namespace kofrel

/* ---- Writer state and member framing ------------------------------------- */

/* The member being written; a layout's own state derives from it. */
struct kofrel_cpio_write_state : kofrel_state {
    uint64_t bytes_left = 0; /* data of the current member still expected */
    size_t data_padding = 0; /* zero bytes owed after the data */
};

/* What frames one member, taken from its entry. */
struct kofrel_cpio_member {
    std::string_view name;
    std::string_view link; /* a symbolic link's target, written as its data */
    bool is_regular;
    int64_t data_size;  /* data that follows the header: regular files only */
    int64_t file_size;  /* the size field: the link target's length or data_size */
    uint64_t name_size; /* with the NUL */
};

/* One header layout.  fill_numbers writes every numeric field (see
 * kofrel::cpio_fill_numbers); set_ino gives the member its inode number in
 * the layout and returns KOFREL_OK, KOFREL_WARN (the header is written,
 * with the error set) or a worse status (nothing is written). */
struct kofrel_cpio_layout {
    size_t header_size;
    std::string_view magic;
    void (*fill_numbers)(const kofrel::cpio::ascii_numbers &numbers, char *header);
    bool devices_in_halves;  /* major and minor fields, not one device field */
    size_t alignment;        /* 1: no padding; else a power of two */
    uint64_t max_name_size;  /* what the name-size field holds */
    uint64_t max_file_size;  /* what the file-size field holds */
    int (*set_ino)(kofrel_write *a, kofrel_entry *entry, kofrel::cpio::ascii_numbers &numbers);
};

namespace kofrel {

/* The largest value `f` holds in digits of BitsPerDigit bits. */
template <unsigned BitsPerDigit>
constexpr uint64_t cpio_largest_value(field f) {
    return (uint64_t{1} << (BitsPerDigit * f.width)) - 1;
}

/* The numbers of a member as the layout has fields for them, but for its
 * inode number: the device numbers whole or in halves, and those of the
 * device that a device file stands for (0 for any other file). */
inline cpio::ascii_numbers cpio_numbers_of(kofrel_entry *entry, const kofrel_cpio_member &m,
                                           bool devices_in_halves) {
    cpio::ascii_numbers n;
    const mode_t type = kofrel_entry_filetype(entry);
    const bool is_device = type == KOFREL_TYPE_BLK || type == KOFREL_TYPE_CHR;
    if (devices_in_halves) {
        n.devmajor = static_cast<int64_t>(kofrel_entry_devmajor(entry));
        n.devminor = static_cast<int64_t>(kofrel_entry_devminor(entry));
        if (is_device) {
            n.rdevmajor = static_cast<int64_t>(kofrel_entry_rdevmajor(entry));
            n.rdevminor = static_cast<int64_t>(kofrel_entry_rdevminor(entry));
        }
    } else {
        n.dev = static_cast<int64_t>(kofrel_entry_dev(entry));
        if (is_device)
            n.rdev = static_cast<int64_t>(kofrel_entry_rdev(entry));
    }
    n.mode = kofrel_entry_mode(entry);
    n.uid = kofrel_entry_uid(entry);
    n.gid = kofrel_entry_gid(entry);
    n.nlink = kofrel_entry_nlink(entry);
    n.mtime = kofrel_entry_mtime(entry);
    n.name_size = static_cast<int64_t>(m.name_size);
    n.file_size = m.file_size;
    return n;
}

template <const auto &Fields, unsigned BitsPerDigit, size_t I>
void cpio_fill_field(const cpio::ascii_numbers &n, char *header) {
    constexpr cpio::numeric_field f = Fields[I];
    kofrel::cpio_format_field<BitsPerDigit>(n.*f.number, header, f.where);
}

/* Every field of the table Fields in digits of BitsPerDigit bits; values
 * that do not fit a field are written as the largest value it holds.  The
 * table is a template argument, so that each field is written with its
 * offset and width known to the compiler. */
template <const auto &Fields, unsigned BitsPerDigit>
void cpio_fill_numbers(const cpio::ascii_numbers &n, char *header) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (cpio_fill_field<Fields, BitsPerDigit, I>(n, header), ...);
    }
    (std::make_index_sequence<std::size(Fields)>{});
}

/* Zero bytes that bring n up to a multiple of alignment. */
constexpr size_t cpio_padding(uint64_t n, size_t alignment) {
    return static_cast<size_t>((0 - n) & (alignment - 1));
}

inline std::string_view cpio_text_or_empty(const char *text) { return text != nullptr ? text : ""; }

inline kofrel_cpio_member cpio_member_of(kofrel_entry *entry) {
    kofrel_cpio_member m;
    m.name = cpio_text_or_empty(kofrel_entry_pathname(entry));
    m.link = cpio_text_or_empty(kofrel_entry_symlink(entry));
    m.is_regular = kofrel_entry_filetype(entry) == KOFREL_TYPE_REG;
    m.data_size = m.is_regular ? kofrel_entry_size(entry) : 0;
    m.file_size = !m.link.empty() ? static_cast<int64_t>(m.link.size()) : m.data_size;
    m.name_size = static_cast<uint64_t>(m.name.size()) + 1;
    return m;
}

/*
 * The header callback of both layouts: the member's header, name and link
 * target or the promise of its data.  Fields that frame the member must
 * hold their values: anything cut there would make the archive unreadable
 * past this member, so such a member is refused before its header is
 * filled.
 */
inline int cpio_write_header(kofrel_write *a, kofrel_entry *entry,
                             const kofrel_cpio_layout &layout) {
    auto *s = write_format_state<kofrel_cpio_write_state>(a);
    s->bytes_left = 0;
    s->data_padding = 0;

    const kofrel_cpio_member m = cpio_member_of(entry);
    if (m.name_size > layout.max_name_size) {
        kofrel_set_error(a, ENAMETOOLONG, "Pathname too long for this cpio format");
        return KOFREL_FAILED;
    }
    if (m.file_size < 0 || static_cast<uint64_t>(m.file_size) > layout.max_file_size) {
        kofrel_set_error(a, ERANGE, "File is too large for this cpio format");
        return KOFREL_FAILED;
    }

    kofrel::cpio::ascii_numbers numbers =
        kofrel::cpio_numbers_of(entry, m, layout.devices_in_halves);
    const int result = layout.set_ino(a, entry, numbers);
    if (result < KOFREL_WARN)
        return result;
    char header[kofrel::cpio::max_header_size];
    std::memcpy(header, layout.magic.data(), layout.magic.size());
    layout.fill_numbers(numbers, header);
    if (!m.is_regular)
        kofrel_entry_set_size(entry, 0);

    const size_t name_padding = cpio_padding(layout.header_size + m.name_size, layout.alignment);
    if (write_output(a, header, layout.header_size) != KOFREL_OK ||
        write_output(a, m.name.data(), m.name.size()) != KOFREL_OK ||
        write_nulls(a, 1 + name_padding) != KOFREL_OK)
        return KOFREL_FATAL;

    if (!m.link.empty()) {
        if (write_output(a, m.link.data(), m.link.size()) != KOFREL_OK)
            return KOFREL_FATAL;
        const size_t link_padding = cpio_padding(m.link.size(), layout.alignment);
        const int r = write_nulls(a, link_padding);
        if (r != KOFREL_OK)
            return r;
    } else {
        s->bytes_left = static_cast<uint64_t>(m.data_size);
        s->data_padding = cpio_padding(s->bytes_left, layout.alignment);
    }
    return result;
}

} // namespace kofrel

/* ---- Format callbacks ------------------------------------------------------ */

namespace kofrel {

/* Bytes beyond the size in the header are dropped: the header promised
 * that size. */
inline ssize_t cpio_write_data(kofrel_write *a, const void *bytes, size_t length) {
    auto *s = write_format_state<kofrel_cpio_write_state>(a);
    if (length > s->bytes_left)
        length = static_cast<size_t>(s->bytes_left);
    if (length == 0)
        return 0;
    const int r = write_output(a, bytes, length);
    if (r != KOFREL_OK)
        return r;
    s->bytes_left -= length;
    return static_cast<ssize_t>(length);
}

inline int64_t cpio_data_room(kofrel_write *a) {
    return static_cast<int64_t>(write_format_state<kofrel_cpio_write_state>(a)->bytes_left);
}

inline void cpio_data_taken(kofrel_write *a, int64_t n) {
    write_format_state<kofrel_cpio_write_state>(a)->bytes_left -= static_cast<uint64_t>(n);
}

/* Completes short data with zero bytes, so the next header is where the
 * size says, then pads the data to the layout's alignment. */
inline int cpio_finish_entry(kofrel_write *a) {
    auto *s = write_format_state<kofrel_cpio_write_state>(a);
    const uint64_t owed = s->bytes_left + s->data_padding;
    s->bytes_left = 0;
    s->data_padding = 0;
    return write_nulls(a, static_cast<size_t>(owed));
}

/* The trailer, written by the layout's own header callback: a member
 * named "TRAILER!!!" with inode 0, mode 0, size 0 and one link. */
inline int cpio_finish(kofrel_write *a) {
    kofrel_entry_ptr trailer(kofrel_entry_new());
    if (trailer == nullptr) {
        kofrel_set_error(a, ENOMEM, "Can't allocate cpio data");
        return KOFREL_FATAL;
    }
    kofrel_entry_set_nlink(trailer.get(), 1);
    kofrel_entry_copy_pathname(trailer.get(), "TRAILER!!!");
    return a->format.ops->write_header(a, trailer.get());
}

inline int cpio_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

/* The operations of a cpio writer whose layout's header callback is
 * `write_header`; the handle reports `code` and `format_name`. */
constexpr write_format_ops cpio_write_ops(int (*write_header)(kofrel_write *, kofrel_entry *),
                                          int code, const char *format_name) {
    return {
        .name = "cpio",
        .code = code,
        .format_name = format_name,
        .pad_uncompressed = true,
        .write_header = write_header,
        .write_data = kofrel::cpio_write_data,
        .finish_entry = kofrel::cpio_finish_entry,
        .finish = kofrel::cpio_finish,
        .destroy = kofrel::cpio_destroy,
        .data_room = kofrel::cpio_data_room,
        .data_taken = kofrel::cpio_data_taken,
    };
}

} // namespace kofrel

#endif /* KOFREL_WRITE_SET_FORMAT_CPIO_PRIVATE_H_INCLUDED */
