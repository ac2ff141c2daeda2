/*
 * The tar reader: the bid, the header loop that resolves chains of special
 * headers (GNU long names and links, volume labels, pax and ACL headers),
 * the ustar, GNU and old header kinds, and data delivery block by block.
 * pax records, ACL bodies and sparse maps are parsed in
 * kofrel_read_support_format_tar_pax.cpp.
 *
 * Data blocks are handed out straight from the read-ahead, and unread data
 * is skipped with one skip request, so listing a file seeks past members.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "kofrel_entry_private.h"
#include "kofrel_read_support_format_tar_private.h"

namespace tar_reader {

/* ---- Numbers, checksum and bid ----------------------------------------- */

std::string_view header_view::text(field f) const {
    const std::string_view r = raw(f);
    return r.substr(0, std::min(r.find('\0'), r.size()));
}

namespace {

constexpr bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
/* What writers put around the digits of a numeric field. */
constexpr bool is_number_padding(char c) { return is_blank(c) || c == '\0'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* The magnitude saturates at 2^63, so that the most negative value reads
 * back as written (pax writes it in full). */
int64_t signed_value(uint64_t magnitude, bool negative) {
    constexpr uint64_t most_negative_magnitude = uint64_t{1} << 63;
    if (negative)
        return magnitude >= most_negative_magnitude ? INT64_MIN
                                                    : -static_cast<int64_t>(magnitude);
    return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<int64_t>(magnitude);
}

} // namespace

namespace {

/* The base is a template argument so that the overflow test compiles to a
 * multiplication: this runs for every numeric field of every header. */
template <unsigned Base>
uint64_t parse_digits_in_base(std::string_view text, size_t &i) {
    constexpr uint64_t limit = uint64_t{1} << 63; /* the magnitude of INT64_MIN */
    /* Below this, value * Base + any digit stays within the limit. */
    constexpr uint64_t safe = (limit - (Base - 1)) / Base;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = Base == 8 ? is_octal_digit(c) : is_decimal_digit(c);
        if (!digit)
            break;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (value <= safe || value <= (limit - d) / Base)
            value = value * Base + d;
        else
            value = limit; /* stays saturated for the remaining digits */
    }
    return value;
}

} // namespace

uint64_t parse_digits(std::string_view text, size_t &i, unsigned base) {
    return base == 8 ? parse_digits_in_base<8>(text, i) : parse_digits_in_base<10>(text, i);
}

namespace {

/*
 * Octal digits, with an optional "-" before them, between blanks and NULs:
 * old writers put blanks in front of the digits, GNU tar and Go's reader
 * accept NULs there too, and the digits end at the first blank or NUL;
 * blanks may follow them, then a NUL or the end of the field (Python's
 * tarfile refuses anything else after a blank).  A field of nothing but
 * blanks and NULs is 0.  Leading padding and the sign use up field width
 * like the digits do, so a field without a terminator never reads beyond
 * its end.
 */
field_number parse_octal_field(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && is_number_padding(field[i]))
        ++i;
    if (i == field.size())
        return {0, true};
    const bool negative = field[i] == '-';
    if (negative)
        ++i;
    const size_t first_digit = i;
    /* Header fields are at most 12 bytes: 21 octal digits cannot reach
     * 2^63, so the digits need no overflow test. */
    constexpr size_t max_exact_digits = 21;
    uint64_t magnitude = 0;
    bool fits = true;
    if (field.size() - i > max_exact_digits) {
        magnitude = parse_digits_in_base<8>(field, i);
        fits = magnitude < (uint64_t{1} << 63); /* else saturated */
    } else {
        for (; i < field.size() && is_octal_digit(field[i]); ++i)
            magnitude = magnitude * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    const bool has_digits = i > first_digit;
    while (i < field.size() && is_blank(field[i]))
        ++i;
    /* Whatever a NUL ends is not read, as GNU tar, Python's tarfile and
     * Go's reader do not read it: writers leave old bytes there. */
    const bool ended = i == field.size() || field[i] == '\0';
    return {signed_value(magnitude, negative), has_digits && fits && ended};
}

} // namespace

int64_t tar_atol8(std::string_view field) { return parse_octal_field(field).value; }

/* Two's complement over the field, sign in bit 6 of the first byte. */
int64_t tar_atol256(std::string_view field) {
    if (field.empty())
        return 0;
    const unsigned char first = static_cast<unsigned char>(field[0]);
    int64_t value = first & 0x3F;
    if (first & 0x40)
        value -= 0x40;
    for (size_t i = 1; i < field.size(); ++i) {
        if (value > (INT64_MAX >> 8))
            return INT64_MAX;
        if (value < (INT64_MIN >> 8))
            return INT64_MIN;
        value = value * 256 + static_cast<unsigned char>(field[i]);
    }
    return value;
}

/* Base-256 fields are taken as they are: every byte pattern is a number,
 * and the fields' users check the range they need. */
field_number parse_numeric_field(std::string_view field) {
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80))
        return {tar_atol256(field), true};
    return parse_octal_field(field);
}

int64_t tar_atol(std::string_view field) { return parse_numeric_field(field).value; }

int64_t number_parser::parse(std::string_view bytes, const char *name) {
    const field_number n = parse_numeric_field(bytes);
    if (!n.well_formed && ok()) {
        bad_name_ = name;
        bad_text_ = kofrel_field_text(bytes);
    }
    return n.value;
}

int number_parser::report(kofrel_read *a) const {
    kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Damaged tar archive: invalid %s field \"%s\"",
                     bad_name_, bad_text_.c_str());
    return KOFREL_FATAL;
}

int64_t tar_atol10(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    return signed_value(parse_digits_in_base<10>(text, i), negative);
}

namespace {

/* The sum of the block's bytes with the checksum field counted as blanks.
 * Sixteen 16-bit partial sums let the loop run on whole vectors without
 * widening every byte to 32 bits; 32 rows of at most 255 fit a lane. */
uint32_t unsigned_header_sum(const unsigned char *bytes) {
    std::array<uint16_t, 16> lanes{};
    for (size_t row = 0; row < block_size; row += lanes.size())
        for (size_t k = 0; k < lanes.size(); ++k)
            lanes[k] = static_cast<uint16_t>(lanes[k] + bytes[row + k]);
    uint32_t sum = 0;
    for (const uint16_t lane : lanes)
        sum += lane;
    for (size_t i = 0; i < checksum_field.width; ++i)
        sum = sum - bytes[checksum_field.offset + i] + ' ';
    return sum;
}

/* How many bytes outside the checksum field have bit 7 set: each of them
 * weighs 256 less in the signed sum than in the unsigned one. */
uint32_t high_byte_count(const unsigned char *bytes) {
    uint32_t count = 0;
    for (size_t i = 0; i < block_size; ++i) {
        const bool in_checksum = i - checksum_field.offset < checksum_field.width;
        count += !in_checksum && bytes[i] >= 0x80;
    }
    return count;
}

} // namespace

/* Writers disagree on whether header bytes are signed; both sums are
 * accepted, as GNU tar does.  The signed sum is needed only when the
 * unsigned one does not match. */
bool checksum(const header_view &h) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(h.bytes());
    const auto stored = static_cast<int32_t>(tar_atol(h.raw(checksum_field)));
    const uint32_t sum = unsigned_header_sum(bytes);
    if (stored == static_cast<int32_t>(sum))
        return true;
    return stored == static_cast<int32_t>(sum - 256 * high_byte_count(bytes));
}

bool kofrel_block_is_null(const void *block) {
    const auto *b = static_cast<const unsigned char *>(block);
    return b[0] == 0 && std::memcmp(b, b + 1, block_size - 1) == 0;
}

int tar_bid_block(const void *block) {
    const header_view h(block);
    if (kofrel_block_is_null(block))
        return 10;
    if (!checksum(h))
        return 0;
    int bid = 48;
    const std::string_view magic{h.bytes() + magic_field.offset, gnu_magic_version.size()};
    if (magic == ustar_magic_version || magic == gnu_magic_version)
        bid += 56;
    const char t = h.typeflag();
    if (t != '\0' && !is_decimal_digit(t) && !is_ascii_letter(t))
        return 0;
    bid += 2;
    const char m = h.bytes()[mode_field.offset];
    if (m != '\0' && m != ' ' && !is_octal_digit(m) && static_cast<unsigned char>(m) != 0xFF)
        return 0;
    return bid;
}

entry_ids next_synthetic_ids(synthetic_ids &counters) {
    const entry_ids ids{counters.default_dev + 1, ++counters.default_inode};
    if (counters.default_inode == 0xFFFF) {
        ++counters.default_dev;
        counters.default_inode = 0;
    }
    return ids;
}

bool entry_size_ok(int64_t size) { return size >= 0 && size <= max_entry_size; }

int invalid_size(kofrel_read *a, const char *what, int64_t size) {
    kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Damaged tar archive: invalid %s %jd", what,
                     static_cast<intmax_t>(size));
    return KOFREL_FATAL;
}

/* ---- Header kinds ------------------------------------------------------- */

namespace {

synthetic_ids process_ids;

enum class header_kind { old_tar, ustar, gnutar };

int no_memory(kofrel_read *a) {
    kofrel_set_error(a, ENOMEM, "No memory");
    return KOFREL_FATAL;
}

void set_format(kofrel_read *a, int code, const char *name) {
    a->format_code = code;
    a->format_name = name;
}

bool is_ustar_magic(const header_view &h) {
    return h.raw(magic_field).substr(0, ustar_magic.size()) == ustar_magic;
}
bool is_gnu_magic(const header_view &h) {
    return std::string_view{h.bytes() + magic_field.offset, gnu_magic_version.size()} ==
           gnu_magic_version;
}

bool is_device(const header_view &h) { return h.typeflag() == '3' || h.typeflag() == '4'; }

/* Headers that describe the entry after them (or, for a volume label, no
 * entry): of their numbers only the size, that of their body, is used. */
bool is_special_header(const header_view &h) {
    constexpr std::string_view special_types = "AKLVXgx";
    return special_types.find(h.typeflag()) != std::string_view::npos;
}

/* The numbers that a header uses, parsed together so that one check after
 * them all finds any field that holds no number.  Fields that the header
 * does not use are left alone, as GNU tar leaves them. */
struct header_numbers {
    int64_t size = 0;
    int64_t mode = 0, uid = 0, gid = 0, mtime = 0;
    int64_t rdevmajor = 0, rdevminor = 0; /* device entries of ustar and GNU headers */
    /* GNU headers; an empty field is no value at all. */
    std::optional<int64_t> gnu_atime, gnu_ctime, gnu_realsize;
};

std::optional<int64_t> parse_unless_empty(number_parser &p, const header_view &h, field f) {
    if (h.is_empty(f))
        return std::nullopt;
    return p.parse(h, f);
}

header_numbers parse_header_numbers(const header_view &h, number_parser &p) {
    header_numbers n;
    n.size = p.parse(h, size_field);
    if (is_special_header(h))
        return n;
    n.mode = p.parse(h, mode_field);
    n.uid = p.parse(h, uid_field);
    n.gid = p.parse(h, gid_field);
    n.mtime = p.parse(h, mtime_field);
    const bool gnu = is_gnu_magic(h);
    if (is_device(h) && (gnu || is_ustar_magic(h))) {
        n.rdevmajor = p.parse(h, rdevmajor_field);
        n.rdevminor = p.parse(h, rdevminor_field);
    }
    if (gnu) {
        n.gnu_atime = parse_unless_empty(p, h, gnu_atime_field);
        n.gnu_ctime = parse_unless_empty(p, h, gnu_ctime_field);
        n.gnu_realsize = parse_unless_empty(p, h, gnu_realsize_field);
    }
    return n;
}

void set_size_zero(tar_state *tar, kofrel_entry *entry) {
    kofrel_entry_set_size(entry, 0);
    tar->entry_bytes_remaining = 0;
    tar->realsize = 0;
}

/* A ustar hard link with a size carries data only when the next block
 * cannot be a header: old writers stored the target's size without data.
 * pax archives always mean the data to be there. */
bool hard_link_has_data(kofrel_read *a, header_kind kind) {
    if (a->format_code == KOFREL_FORMAT_TAR_PAX_INTERCHANGE)
        return true;
    if (kind != header_kind::ustar)
        return false;
    const void *next = __kofrel_read_ahead(a, block_size, nullptr);
    return next == nullptr || tar_bid_block(next) <= 50;
}

void header_common(kofrel_read *a, tar_state *tar, kofrel_entry *entry, const header_view &h,
                   const header_numbers &n, header_kind kind) {
    tar->entry_linkpath.assign(h.text(linkname_field));
    kofrel_entry_set_mode(entry, static_cast<mode_t>(static_cast<uint32_t>(n.mode)));
    kofrel_entry_set_uid(entry, static_cast<int32_t>(n.uid));
    kofrel_entry_set_gid(entry, static_cast<int32_t>(n.gid));
    const int64_t size = n.size; /* checked by tar_read_header */
    tar->entry_bytes_remaining = tar->realsize = size;
    kofrel_entry_set_size(entry, size);
    kofrel_entry_set_mtime(entry, n.mtime, 0);

    switch (h.typeflag()) {
    case '1':
        kofrel_entry_copy_hardlink(entry, tar->entry_linkpath.c_str());
        if (size > 0 && !hard_link_has_data(a, kind))
            set_size_zero(tar, entry);
        kofrel_entry_set_filetype(entry, tar->entry_bytes_remaining > 0 ? KOFREL_TYPE_REG : 0);
        break;
    case '2':
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_LNK);
        kofrel_entry_copy_symlink(entry, tar->entry_linkpath.c_str());
        set_size_zero(tar, entry);
        break;
    case '3':
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_CHR);
        set_size_zero(tar, entry);
        break;
    case '4':
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_BLK);
        set_size_zero(tar, entry);
        break;
    case '5':
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_DIR);
        set_size_zero(tar, entry);
        break;
    case '6':
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_FIFO);
        set_size_zero(tar, entry);
        break;
    case 'D': /* GNU dump directory: the data lists the directory's names */
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_DIR);
        break;
    case 'M': /* GNU multi-volume continuation */
        kofrel_entry_set_filetype(entry, 0);
        break;
    default: /* '0', NUL, '7', 'N', 'S' and anything unknown */
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_REG);
        break;
    }
}

void set_device_numbers(kofrel_entry *entry, const header_numbers &n) {
    kofrel_entry_set_rdevmajor(entry, static_cast<dev_t>(n.rdevmajor));
    kofrel_entry_set_rdevminor(entry, static_cast<dev_t>(n.rdevminor));
}

int header_old_tar(kofrel_read *a, tar_state *tar, kofrel_entry *entry, const header_view &h,
                   const header_numbers &n) {
    tar->entry_pathname.assign(h.text(name_field));
    kofrel_entry_copy_pathname(entry, tar->entry_pathname.c_str());
    header_common(a, tar, entry, h, n, header_kind::old_tar);
    tar->entry_padding = padding_for(tar->entry_bytes_remaining);
    return KOFREL_OK;
}

int header_ustar(kofrel_read *a, tar_state *tar, kofrel_entry *entry, const header_view &h,
                 const header_numbers &n) {
    const std::string_view prefix = h.text(prefix_field);
    tar->entry_pathname.assign(prefix);
    if (!prefix.empty() && prefix.back() != '/')
        tar->entry_pathname.push_back('/');
    tar->entry_pathname.append(h.text(name_field));
    kofrel_entry_copy_pathname(entry, tar->entry_pathname.c_str());
    header_common(a, tar, entry, h, n, header_kind::ustar);

    tar->entry_uname.assign(h.text(uname_field));
    kofrel_entry_copy_uname(entry, tar->entry_uname.c_str());
    tar->entry_gname.assign(h.text(gname_field));
    kofrel_entry_copy_gname(entry, tar->entry_gname.c_str());
    if (is_device(h))
        set_device_numbers(entry, n);
    tar->entry_padding = padding_for(tar->entry_bytes_remaining);
    return KOFREL_OK;
}

int header_gnutar(kofrel_read *a, tar_state *tar, kofrel_entry *entry, const header_view &h,
                  const header_numbers &n) {
    header_common(a, tar, entry, h, n, header_kind::gnutar);
    /* The prefix area holds GNU fields, so the name stands alone. */
    tar->entry_pathname.assign(h.text(name_field));
    kofrel_entry_copy_pathname(entry, tar->entry_pathname.c_str());
    tar->entry_uname.assign(h.text(uname_field));
    kofrel_entry_copy_uname(entry, tar->entry_uname.c_str());
    tar->entry_gname.assign(h.text(gname_field));
    kofrel_entry_copy_gname(entry, tar->entry_gname.c_str());
    if (is_device(h))
        set_device_numbers(entry, n);
    else
        kofrel_entry_set_rdev(entry, 0);
    tar->entry_padding = padding_for(tar->entry_bytes_remaining);
    /* GNU tar leaves these fields empty outside incremental dumps; an empty
     * field is no time at all, not the epoch (extraction would restore it). */
    if (n.gnu_atime)
        kofrel_entry_set_atime(entry, *n.gnu_atime, 0);
    if (n.gnu_ctime)
        kofrel_entry_set_ctime(entry, *n.gnu_ctime, 0);

    if (n.gnu_realsize) {
        const int64_t realsize = *n.gnu_realsize;
        if (!entry_size_ok(realsize))
            return invalid_size(a, "sparse file size", realsize);
        tar->realsize = realsize;
        kofrel_entry_set_size(entry, realsize);
    }
    if (!h.is_empty(gnu_sparse_field))
        return gnu_sparse_old_read(a, tar, h);
    return KOFREL_OK;
}

/* GNU 'L' and 'K': the body is a name of the entry that follows, stored
 * into it by `store` once that entry's own header is read. */
int header_long_text(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size,
                     std::string &text, void (*store)(kofrel_entry *, const char *)) {
    int r = read_body_to_string(a, text, body_size, max_long_name_size);
    if (r != KOFREL_OK)
        return r;
    r = tar_read_header(a, tar, entry);
    if (r != KOFREL_OK && r != KOFREL_WARN)
        return r;
    store(entry, text.c_str());
    return r;
}

/* GNU 'L': the path name. */
int header_longname(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size) {
    return header_long_text(a, tar, entry, body_size, tar->longname, kofrel_entry_copy_pathname);
}

/* GNU 'K': the link target, of the kind (hard or symbolic) that the next
 * header decides. */
int header_longlink(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size) {
    return header_long_text(a, tar, entry, body_size, tar->longlink, kofrel_entry_copy_link);
}

/* GNU 'V': the volume label names no file. */
int header_volume(kofrel_read *a, tar_state *tar, kofrel_entry *entry) {
    return tar_read_header(a, tar, entry);
}

/* The special types here are those of is_special_header. */
int dispatch_header(kofrel_read *a, tar_state *tar, kofrel_entry *entry, const header_view &h,
                    const header_numbers &n) {
    switch (h.typeflag()) {
    case 'A':
        set_format(a, KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "Solaris tar");
        return header_Solaris_ACL(a, tar, entry, n.size);
    case 'K': return header_longlink(a, tar, entry, n.size);
    case 'L': return header_longname(a, tar, entry, n.size);
    case 'V': return header_volume(a, tar, entry);
    case 'X':
        set_format(a, KOFREL_FORMAT_TAR_PAX_INTERCHANGE,
                   "POSIX pax interchange format (Sun variant)");
        return header_pax_extensions(a, tar, entry, n.size);
    case 'g':
        set_format(a, KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format");
        return header_pax_global(a, tar, entry, n.size);
    case 'x':
        set_format(a, KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format");
        return header_pax_extensions(a, tar, entry, n.size);
    default: break;
    }
    if (is_gnu_magic(h)) {
        set_format(a, KOFREL_FORMAT_TAR_GNUTAR, "GNU tar format");
        return header_gnutar(a, tar, entry, h, n);
    }
    if (is_ustar_magic(h)) {
        if (a->format_code != KOFREL_FORMAT_TAR_PAX_INTERCHANGE)
            set_format(a, KOFREL_FORMAT_TAR_USTAR, "POSIX ustar format");
        return header_ustar(a, tar, entry, h, n);
    }
    set_format(a, KOFREL_FORMAT_TAR, "tar (non-POSIX)");
    return header_old_tar(a, tar, entry, h, n);
}

/* The end-of-archive block; a second one is taken along when present. */
int end_of_archive(kofrel_read *a) {
    const void *next = __kofrel_read_ahead(a, block_size, nullptr);
    if (next != nullptr && kofrel_block_is_null(next))
        __kofrel_read_consume(a, block_size);
    kofrel_clear_error(a);
    if (a->format_name == nullptr)
        set_format(a, KOFREL_FORMAT_TAR, "tar");
    return KOFREL_EOF;
}

} // namespace

int read_body_to_string(kofrel_read *a, std::string &out, int64_t size, int64_t limit) {
    if (size < 0)
        return invalid_size(a, "special header size", size);
    if (size > limit) {
        kofrel_set_error(a, EINVAL, "Special header too large (%jd bytes, the limit is %jd)",
                         static_cast<intmax_t>(size), static_cast<intmax_t>(limit));
        return KOFREL_FATAL;
    }
    /* Grown as the bytes arrive, so that a header that only claims a large
     * body costs no large allocation. */
    out.clear();
    for (int64_t left = size; left > 0;) {
        ssize_t avail = 0;
        const void *p = __kofrel_read_ahead(a, 1, &avail);
        if (p == nullptr) {
            if (avail >= 0)
                kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Truncated tar archive");
            return KOFREL_FATAL;
        }
        const size_t take = static_cast<size_t>(std::min<int64_t>(avail, left));
        try {
            out.append(static_cast<const char *>(p), take);
        } catch (const std::bad_alloc &) {
            return no_memory(a);
        }
        __kofrel_read_consume(a, static_cast<int64_t>(take));
        left -= static_cast<int64_t>(take);
    }
    if (__kofrel_read_skip(a, padding_for(size)) < 0)
        return KOFREL_FATAL;
    return KOFREL_OK;
}

int tar_read_header(kofrel_read *a, tar_state *tar, kofrel_entry *entry) {
    ssize_t avail = 0;
    const void *block = __kofrel_read_ahead(a, block_size, &avail);
    if (avail < 0)
        return static_cast<int>(avail);
    if (block == nullptr) {
        __kofrel_read_ahead(a, 1, &avail);
        if (avail < 0)
            return KOFREL_FATAL;
        if (avail > 0) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Truncated tar archive");
            return KOFREL_FATAL;
        }
        return KOFREL_EOF; /* a clean end without the end-of-archive block */
    }
    /* A private copy: parsing reads ahead again (the hard-link rule, sparse
     * extension blocks, bodies), which may move the bytes underneath. */
    std::array<char, block_size> bytes;
    std::memcpy(bytes.data(), block, block_size);
    __kofrel_read_consume(a, block_size);
    const header_view h(bytes.data());

    if (kofrel_block_is_null(bytes.data()))
        return end_of_archive(a);
    if (!checksum(h)) {
        kofrel_set_error(a, EINVAL, "Damaged tar archive");
        return KOFREL_RETRY;
    }
    number_parser numbers;
    const header_numbers n = parse_header_numbers(h, numbers);
    if (!numbers.ok())
        return numbers.report(a);
    if (!entry_size_ok(n.size))
        return invalid_size(a, "entry size", n.size);

    /* The refusal is fatal: the special header's body has not been read,
     * so the stream position no longer marks a header. */
    if (tar->header_recursion_depth >= max_special_headers) {
        kofrel_set_error(a, EINVAL, "Too many special headers");
        return KOFREL_FATAL;
    }
    ++tar->header_recursion_depth;
    const int r = dispatch_header(a, tar, entry, h, n);
    --tar->header_recursion_depth;

    if (r == KOFREL_OK || r == KOFREL_WARN)
        return r;
    if (r == KOFREL_EOF)
        kofrel_set_error(a, EINVAL, "Damaged tar archive");
    return KOFREL_FATAL;
}

} // namespace tar_reader

/* ---- Format slot functions ---------------------------------------------- */

using namespace tar_reader;

static int kofrel_read_format_tar_bid(kofrel_read *a) {
    const void *block = __kofrel_read_ahead(a, block_size, nullptr);
    if (block == nullptr)
        return -1;
    return tar_bid_block(block);
}

/* What one entry's header leaves behind must not leak into the next. */
static void reset_entry_state(tar_state *tar) {
    gnu_clear_sparse_list(tar);
    tar->realsize = -1;
    tar->sparse_offset = tar->sparse_numbytes = -1;
    tar->sparse_gnu_major = tar->sparse_gnu_minor = 0;
    tar->sparse_gnu_pending = false;
    tar->pax_sparse_realsize = false;
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    tar->header_recursion_depth = 0;
}

static bool ends_in_slash(const char *path) {
    const size_t n = path != nullptr ? std::strlen(path) : 0;
    return n > 0 && path[n - 1] == '/';
}

static int kofrel_read_format_tar_read_header(kofrel_read *a, kofrel_entry *entry) {
    tar_state *tar = __kofrel_format_state<tar_state>(a);
    const entry_ids ids = next_synthetic_ids(process_ids);
    kofrel_entry_set_dev(entry, static_cast<dev_t>(ids.dev));
    kofrel_entry_set_ino(entry, ids.ino);
    reset_entry_state(tar);

    int r;
    try {
        r = tar_read_header(a, tar, entry);
        if ((r == KOFREL_OK || r == KOFREL_WARN) && tar->sparse_gnu_pending &&
            tar->sparse_gnu_major == 1 && tar->sparse_gnu_minor == 0) {
            /* The map leads the data: read with the header, a damaged map
             * is a damaged header, and no file is made at the size it
             * claims. */
            const int map = gnu_sparse_10_read(a, tar);
            if (map != KOFREL_OK)
                r = KOFREL_FATAL;
        }
        if ((r == KOFREL_OK || r == KOFREL_WARN) && !tar->sparse_list.empty()) {
            const int map = gnu_sparse_check_realsize(a, tar);
            if (map != KOFREL_OK)
                r = map;
        }
        if (tar->sparse_list.empty())
            tar->sparse_list.push_back({0, tar->entry_bytes_remaining});
    } catch (const std::bad_alloc &) {
        r = no_memory(a);
    }
    if (r == KOFREL_OK && kofrel_entry_filetype(entry) == KOFREL_TYPE_REG &&
        ends_in_slash(kofrel_entry_pathname(entry)))
        kofrel_entry_set_filetype(entry, KOFREL_TYPE_DIR);
    return r;
}

static void no_block(const void **block, size_t *size, int64_t *offset, int64_t at) {
    *block = nullptr;
    *size = 0;
    *offset = at;
}

static int kofrel_read_format_tar_read_data(kofrel_read *a, const void **block, size_t *size,
                                            int64_t *offset) {
    tar_state *tar = __kofrel_format_state<tar_state>(a);
    if (tar->sparse_gnu_pending) {
        if (tar->sparse_gnu_major != 1 || tar->sparse_gnu_minor != 0) {
            no_block(block, size, offset, 0);
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "Unrecognized GNU sparse file format");
            return KOFREL_WARN;
        }
        int r;
        try {
            r = gnu_sparse_10_read(a, tar);
        } catch (const std::bad_alloc &) {
            r = no_memory(a);
        }
        if (r != KOFREL_OK) {
            no_block(block, size, offset, 0);
            return KOFREL_FATAL;
        }
    }

    auto &blocks = tar->sparse_list;
    while (!blocks.empty() && blocks.front().remaining == 0)
        blocks.pop_front();
    if (!blocks.empty() && tar->entry_bytes_remaining > 0) {
        ssize_t avail = 0;
        const void *p = __kofrel_read_ahead(a, 1, &avail);
        if (p == nullptr) {
            no_block(block, size, offset, 0);
            if (avail >= 0)
                kofrel_set_error(a, KOFREL_ERRNO_MISC, "Truncated tar archive");
            return KOFREL_FATAL;
        }
        sparse_block &head = blocks.front();
        const int64_t n = std::min({static_cast<int64_t>(avail), tar->entry_bytes_remaining,
                                    head.remaining});
        *block = p;
        *size = static_cast<size_t>(n);
        *offset = head.offset;
        head.offset += n;
        head.remaining -= n;
        tar->entry_bytes_remaining -= n;
        __kofrel_read_consume(a, n);
        return KOFREL_OK;
    }

    if (__kofrel_read_skip(a, tar->entry_padding) < 0)
        return KOFREL_FATAL;
    tar->entry_padding = 0;
    no_block(block, size, offset, tar->realsize);
    return KOFREL_EOF;
}

static int kofrel_read_format_tar_skip(kofrel_read *a) {
    tar_state *tar = __kofrel_format_state<tar_state>(a);
    /* Both were checked on the way in, so the sum cannot overflow. */
    if (__kofrel_read_skip(a, tar->entry_bytes_remaining + tar->entry_padding) < 0)
        return KOFREL_FATAL;
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    gnu_clear_sparse_list(tar);
    return KOFREL_OK;
}

/* The head of the block list is stored as it is, right at the stream's
 * position (a GNU 1.0 map still to read comes first). */
static int64_t kofrel_read_format_tar_stored_data(kofrel_read *a, int64_t *entry_offset) {
    tar_state *tar = __kofrel_format_state<tar_state>(a);
    auto &blocks = tar->sparse_list;
    while (!blocks.empty() && blocks.front().remaining == 0)
        blocks.pop_front();
    if (tar->sparse_gnu_pending || blocks.empty())
        return 0;
    *entry_offset = blocks.front().offset;
    return std::min(tar->entry_bytes_remaining, blocks.front().remaining);
}

static int kofrel_read_format_tar_stored_data_taken(kofrel_read *a, int64_t n) {
    tar_state *tar = __kofrel_format_state<tar_state>(a);
    sparse_block &head = tar->sparse_list.front();
    head.offset += n;
    head.remaining -= n;
    tar->entry_bytes_remaining -= n;
    return __kofrel_read_skip(a, n) < 0 ? KOFREL_FATAL : KOFREL_OK;
}

static int kofrel_read_format_tar_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

extern "C" int kofrel_read_support_format_tar(kofrel_handle *h) {
    kofrel_read *a = __kofrel_read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_tar");
    std::unique_ptr<kofrel_state> state;
    try {
        state = std::make_unique<tar_state>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate tar data");
        return KOFREL_FATAL;
    }
    /* A second registration finds the slot taken and drops the new state. */
    __kofrel_read_register_format(a, std::move(state), "tar", kofrel_read_format_tar_bid, nullptr,
                                  kofrel_read_format_tar_read_header,
                                  kofrel_read_format_tar_read_data, kofrel_read_format_tar_skip,
                                  kofrel_read_format_tar_cleanup);
    __kofrel_read_format_set_stored_data(a, "tar", kofrel_read_format_tar_stored_data,
                                         kofrel_read_format_tar_stored_data_taken);
    return KOFREL_OK;
}

extern "C" int kofrel_read_support_format_gnutar(kofrel_handle *h) {
    return kofrel_read_support_format_tar(h);
}
