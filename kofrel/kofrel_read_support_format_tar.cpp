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

namespace {

constexpr bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

/* Base-256 fields are taken as they are: every byte pattern is a number
 * (saturated beyond 64 bits), and the fields' users check the range they
 * need. */
field_number parse_numeric_field(std::string_view field) {
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80))
        return {kofrel::parse_base256(field).value, true};
    return kofrel::parse_octal(field);
}

int64_t tar_atol(std::string_view field) { return parse_numeric_field(field).value; }

int64_t tar_atol10(std::string_view text) { return kofrel::parse_decimal(text).value; }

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
    namespace bid = kofrel::bid;
    const header_view h(block);
    if (kofrel_block_is_null(block))
        return bid::zero_block;
    if (!checksum(h))
        return bid::none;
    int value = bid::checksum;
    const std::string_view magic{h.bytes() + magic_field.offset, gnu_magic_version.size()};
    if (magic == ustar_magic_version || magic == gnu_magic_version)
        value += bid::magic_and_version;
    const char t = h.typeflag();
    if (t != '\0' && !is_decimal_digit(t) && !is_ascii_letter(t))
        return bid::none;
    const char m = h.at(mode_field.offset);
    if (m != '\0' && m != ' ' && !is_octal_digit(m) && static_cast<unsigned char>(m) != 0xFF)
        return bid::none;
    return value + bid::plausible_fields;
}

entry_ids next_synthetic_ids(synthetic_ids &counters) {
    const entry_ids ids{counters.default_dev + 1, ++counters.default_inode};
    if (counters.default_inode == 0xFFFF) {
        ++counters.default_dev;
        counters.default_inode = 0;
    }
    return ids;
}

int invalid_size(kofrel_read *a, const char *what, int64_t size) {
    return kofrel::damaged(a, "%s: invalid %s %jd", damaged_archive, what,
                           static_cast<intmax_t>(size));
}

/* ---- Header kinds ------------------------------------------------------- */

namespace {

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

int64_t number(number_parser &p, const header_view &h, field f) {
    return p.parse(parse_numeric_field, h, f);
}

std::optional<int64_t> number_unless_empty(number_parser &p, const header_view &h, field f) {
    if (h.is_empty(f))
        return std::nullopt;
    return number(p, h, f);
}

header_numbers parse_header_numbers(const header_view &h, number_parser &p) {
    header_numbers n;
    n.size = number(p, h, size_field);
    if (is_special_header(h))
        return n;
    n.mode = number(p, h, mode_field);
    n.uid = number(p, h, uid_field);
    n.gid = number(p, h, gid_field);
    n.mtime = number(p, h, mtime_field);
    const bool gnu = is_gnu_magic(h);
    if (is_device(h) && (gnu || is_ustar_magic(h))) {
        n.rdevmajor = number(p, h, rdevmajor_field);
        n.rdevminor = number(p, h, rdevminor_field);
    }
    if (gnu) {
        n.gnu_atime = number_unless_empty(p, h, gnu_atime_field);
        n.gnu_ctime = number_unless_empty(p, h, gnu_ctime_field);
        n.gnu_realsize = number_unless_empty(p, h, gnu_realsize_field);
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
    const void *next = kofrel::read_ahead(a, block_size, nullptr);
    return next == nullptr || tar_bid_block(next) <= old_header_bid;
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
        if (!kofrel::length_fits(realsize, max_entry_size))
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
    const void *next = kofrel::read_ahead(a, block_size, nullptr);
    if (next != nullptr && kofrel_block_is_null(next))
        kofrel::read_consume(a, block_size);
    kofrel_clear_error(a);
    if (a->format_name == nullptr)
        set_format(a, KOFREL_FORMAT_TAR, "tar");
    return KOFREL_EOF;
}

} // namespace

int read_body_to_string(kofrel_read *a, std::string &out, int64_t size, int64_t limit) {
    if (!kofrel::length_fits(size, limit)) {
        if (size < 0)
            return invalid_size(a, "special header size", size);
        kofrel_set_error(a, EINVAL, "Special header too large (%jd bytes, the limit is %jd)",
                         static_cast<intmax_t>(size), static_cast<intmax_t>(limit));
        return KOFREL_FATAL;
    }
    /* Grown as the bytes arrive, so that a header that only claims a large
     * body costs no large allocation. */
    out.clear();
    for (int64_t left = size; left > 0;) {
        ssize_t avail = 0;
        const void *p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr)
            return kofrel::truncated(a, avail, truncated_archive);
        const size_t take = static_cast<size_t>(std::min<int64_t>(avail, left));
        try {
            out.append(static_cast<const char *>(p), take);
        } catch (const std::bad_alloc &) {
            return no_memory(a);
        }
        kofrel::read_consume(a, static_cast<int64_t>(take));
        left -= static_cast<int64_t>(take);
    }
    if (kofrel::read_skip(a, padding_for(size)) < 0)
        return KOFREL_FATAL;
    return KOFREL_OK;
}

int tar_read_header(kofrel_read *a, tar_state *tar, kofrel_entry *entry) {
    ssize_t avail = 0;
    const void *block = kofrel::read_ahead(a, block_size, &avail);
    if (avail < 0)
        return static_cast<int>(avail);
    if (block == nullptr) {
        kofrel::read_ahead(a, 1, &avail);
        if (avail < 0)
            return KOFREL_FATAL;
        if (avail > 0)
            return kofrel::truncated(a, avail, truncated_archive);
        return KOFREL_EOF; /* a clean end without the end-of-archive block */
    }
    /* A private copy: parsing reads ahead again (the hard-link rule, sparse
     * extension blocks, bodies), which may move the bytes underneath. */
    std::array<char, block_size> bytes;
    std::memcpy(bytes.data(), block, block_size);
    kofrel::read_consume(a, block_size);
    const header_view h(bytes.data());

    if (kofrel_block_is_null(bytes.data()))
        return end_of_archive(a);
    if (!checksum(h)) {
        kofrel::damaged(a, "%s", damaged_archive);
        return KOFREL_RETRY; /* the block is consumed: a retry reads the next */
    }
    number_parser numbers;
    const header_numbers n = parse_header_numbers(h, numbers);
    if (!numbers.ok())
        return numbers.report(a, damaged_archive);
    if (!kofrel::length_fits(n.size, max_entry_size))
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
        return kofrel::damaged(a, "%s", damaged_archive);
    return KOFREL_FATAL;
}

} // namespace tar_reader

/* ---- Format slot functions ---------------------------------------------- */

using namespace tar_reader;

static int kofrel_read_format_tar_bid(kofrel_read *a) {
    const void *block = kofrel::read_ahead(a, block_size, nullptr);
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
    tar_state *tar = kofrel::format_state<tar_state>(a);
    const entry_ids ids = next_synthetic_ids(tar->ids);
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
    tar_state *tar = kofrel::format_state<tar_state>(a);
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
        const void *p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr) {
            no_block(block, size, offset, 0);
            return kofrel::truncated(a, avail, truncated_archive);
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
        kofrel::read_consume(a, n);
        return KOFREL_OK;
    }

    if (kofrel::read_skip(a, tar->entry_padding) < 0)
        return KOFREL_FATAL;
    tar->entry_padding = 0;
    no_block(block, size, offset, tar->realsize);
    return KOFREL_EOF;
}

static int kofrel_read_format_tar_skip(kofrel_read *a) {
    tar_state *tar = kofrel::format_state<tar_state>(a);
    /* Both were checked on the way in, so the sum cannot overflow. */
    if (kofrel::read_skip(a, tar->entry_bytes_remaining + tar->entry_padding) < 0)
        return KOFREL_FATAL;
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    gnu_clear_sparse_list(tar);
    return KOFREL_OK;
}

/* The head of the block list is stored as it is, right at the stream's
 * position (a GNU 1.0 map still to read comes first). */
static int64_t kofrel_read_format_tar_stored_data(kofrel_read *a, int64_t *entry_offset) {
    tar_state *tar = kofrel::format_state<tar_state>(a);
    auto &blocks = tar->sparse_list;
    while (!blocks.empty() && blocks.front().remaining == 0)
        blocks.pop_front();
    if (tar->sparse_gnu_pending || blocks.empty())
        return 0;
    *entry_offset = blocks.front().offset;
    return std::min(tar->entry_bytes_remaining, blocks.front().remaining);
}

static int kofrel_read_format_tar_stored_data_taken(kofrel_read *a, int64_t n) {
    tar_state *tar = kofrel::format_state<tar_state>(a);
    sparse_block &head = tar->sparse_list.front();
    head.offset += n;
    head.remaining -= n;
    tar->entry_bytes_remaining -= n;
    return kofrel::read_skip(a, n) < 0 ? KOFREL_FATAL : KOFREL_OK;
}

static int kofrel_read_format_tar_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

static const kofrel::read_format_ops tar_read_ops = {
    .name = "tar",
    .bid = kofrel_read_format_tar_bid,
    .read_header = kofrel_read_format_tar_read_header,
    .read_data = kofrel_read_format_tar_read_data,
    .read_data_skip = kofrel_read_format_tar_skip,
    .stored_data = kofrel_read_format_tar_stored_data,
    .stored_data_taken = kofrel_read_format_tar_stored_data_taken,
    .cleanup = kofrel_read_format_tar_cleanup,
};

extern "C" int kofrel_read_support_format_tar(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_tar");
    return kofrel::read_register_format<tar_state>(a, tar_read_ops);
}

extern "C" int kofrel_read_support_format_gnutar(kofrel_handle *h) {
    return kofrel_read_support_format_tar(h);
}
