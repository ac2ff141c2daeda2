/*
 * The ustar writer: each entry becomes a POSIX ustar header block followed
 * by its data padded with zeros to whole blocks; two zero blocks end the
 * archive.
 *
 * The header builder, kofrel::write_format_header_ustar, is shared with
 * the pax writer.  The ustar writer calls it in strict mode (plain octal in
 * the standard widths, so that every ustar reader agrees on the values);
 * the pax writer calls it in lenient mode, where numbers too large for the
 * standard widths spill into the field terminators or switch to base-256,
 * as GNU tar and star read them.
 */
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kofrel_tar_layout.h"
#include "kofrel_write_private.h"

/* ---- On-disk layout ----------------------------------------------------- */

namespace {

using kofrel::field;
using namespace kofrel::tar; /* the layout */

/* A numeric field: the octal digits written normally (a space and a NUL
 * terminate them within the field) and the most digits lenient mode may
 * use before it falls back to base-256 over the whole field. */
struct numeric_field {
    field where;
    size_t digits;
    size_t largest;
};

constexpr numeric_field mode_number{mode_field, 6, 8};
constexpr numeric_field uid_number{uid_field, 6, 8};
constexpr numeric_field gid_number{gid_field, 6, 8};
constexpr numeric_field size_number{size_field, 11, 12};
/* The last byte of the mtime field always stays a terminator in octal:
 * some readers stop at the 11th digit. */
constexpr numeric_field mtime_number{mtime_field, 11, 11};
constexpr numeric_field rdevmajor_number{rdevmajor_field, 6, 8};
constexpr numeric_field rdevminor_number{rdevminor_field, 6, 8};

using header_block = std::array<char, block_size>;
/* The block being built, in the caller's buffer. */
using header_span = std::span<char, block_size>;

constexpr void put_text(header_block &b, size_t offset, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        b[offset + i] = text[i];
}

/* Every header starts as this block: zero numbers with their terminators,
 * the checksum as spaces, a regular file, the ustar magic and version. */
constexpr header_block make_template() {
    header_block b{};
    for (const field f : {mode_field, uid_field, gid_field, rdevmajor_field, rdevminor_field})
        put_text(b, f.offset, std::string_view("000000 \0", 8));
    put_text(b, size_field.offset, "00000000000 ");
    put_text(b, mtime_field.offset, "00000000000 ");
    put_text(b, checksum_field.offset, "        ");
    b[typeflag_field.offset] = '0';
    put_text(b, magic_field.offset, ustar_magic_version); /* and the version after it */
    return b;
}

constexpr header_block header_template = make_template();

constexpr size_t max_prefix = prefix_field.width;
constexpr size_t max_name = name_field.width;

/* ---- Numbers (no I/O) ---------------------------------------------------- */

/* A value that `digits` octal digits hold. */
constexpr bool fits_octal(int64_t value, size_t digits) {
    if (value < 0)
        return false;
    if (digits * 3 >= 63)
        return true;
    return static_cast<uint64_t>(value) < (uint64_t{1} << (digits * 3));
}

/* The two octal digits of every value below 64: the headers' numbers are
 * written two digits a step. */
constexpr std::array<char, 128> make_octal_pairs() {
    std::array<char, 128> pairs{};
    for (size_t v = 0; v < 64; ++v) {
        pairs[2 * v] = static_cast<char>('0' + (v >> 3));
        pairs[2 * v + 1] = static_cast<char>('0' + (v & 7));
    }
    return pairs;
}
constexpr std::array<char, 128> octal_pairs = make_octal_pairs();

/* Exactly `Digits` octal digits of a value known to fit them. */
template <size_t Digits>
void put_octal(char *p, uint64_t v) {
    for (size_t i = Digits; i >= 2; i -= 2, v >>= 6)
        std::memcpy(p + i - 2, &octal_pairs[2 * (v & 63)], 2);
    if constexpr (Digits % 2 == 1)
        p[0] = static_cast<char>('0' + (v & 7));
}

/* Right-aligned octal with leading zeros in exactly `digits` positions.  A
 * negative value leaves zeros, one that needs more digits leaves sevens;
 * both fail. */
bool format_octal(int64_t value, char *p, size_t digits) {
    if (value < 0) {
        std::memset(p, '0', digits);
        return false;
    }
    if (!fits_octal(value, digits)) {
        std::memset(p, '7', digits);
        return false;
    }
    auto v = static_cast<uint64_t>(value);
    for (size_t i = digits; i-- > 0;) {
        p[i] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
    return true;
}

/* Base-256: the value's low-order bytes, big-endian two's complement, over
 * the whole field, with bit 7 of the first byte set.  Filling the whole
 * field matters: readers take every byte of it, so a terminator left at
 * the end would become part of the number. */
void format_base256(int64_t value, char *p, size_t width) {
    for (size_t i = width; i-- > 0;) {
        p[i] = static_cast<char>(value & 0xFF);
        value >>= 8; /* arithmetic: negative values fill with 0xFF */
    }
    p[0] = static_cast<char>(static_cast<unsigned char>(p[0]) | 0x80);
}

/* Stores a number in its field; false when strict mode cannot hold it. */
bool format_number(header_span b, const numeric_field &f, int64_t value, bool strict) {
    char *p = b.data() + f.where.offset;
    if (strict)
        return format_octal(value, p, f.digits);
    if (!fits_octal(value, f.largest)) {
        format_base256(value, p, f.where.width);
        return true;
    }
    size_t digits = f.digits;
    while (!fits_octal(value, digits))
        ++digits;
    return format_octal(value, p, digits);
}

/* Sum of the 512 bytes taken unsigned, the checksum field counting as
 * spaces (it holds spaces while this runs).  Every header pays for it, so
 * SSE2 adds 16 bytes a step where it is there. */
unsigned header_checksum(header_span b) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero; /* two 64-bit partial sums */
    for (size_t i = 0; i < block_size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.data() + i));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    return static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
           static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#else
    unsigned sum = 0;
    for (const char c : b)
        sum += static_cast<unsigned char>(c);
    return sum;
#endif
}

void store_checksum(header_span b) {
    char *p = b.data() + checksum_field.offset;
    put_octal<6>(p, header_checksum(b)); /* at most 512 * 255 */
    p[6] = '\0'; /* p[7] keeps its space */
}

/* ---- Names --------------------------------------------------------------- */

/* Where a path over 100 bytes is cut into prefix and name: the "/" between
 * them (not stored), or npos when the path cannot be cut. */
size_t ustar_split_point(std::string_view path) {
    /* The first "/" that leaves at most 100 bytes after it.  The prefix must
     * not be empty, and must not end in "/": readers join prefix and name
     * without adding a "/" then, so one of a "//" would be lost. */
    size_t slash = path.find('/', path.size() - (max_name + 1));
    while (slash != std::string_view::npos && (slash == 0 || path[slash - 1] == '/'))
        slash = path.find('/', slash + 1);
    if (slash == std::string_view::npos || slash + 1 == path.size() || slash > max_prefix)
        return std::string_view::npos;
    return slash;
}

void put_field(header_span b, const field f, std::string_view text) {
    std::memcpy(b.data() + f.offset, text.data(), std::min(text.size(), f.width));
}

std::string_view text_or_empty(const char *text) { return text != nullptr ? text : ""; }

/* The path in name, or split between prefix and name. */
int store_path(kofrel_write *a, header_span b, std::string_view path) {
    if (path.size() <= max_name) {
        put_field(b, name_field, path);
        return KOFREL_OK;
    }
    const size_t slash = ustar_split_point(path);
    if (slash == std::string_view::npos) {
        kofrel_set_error(a, ENAMETOOLONG, "Pathname too long");
        return KOFREL_FAILED;
    }
    put_field(b, prefix_field, path.substr(0, slash));
    put_field(b, name_field, path.substr(slash + 1));
    return KOFREL_OK;
}

/* A text field that keeps what fits and fails on the rest. */
int store_text(kofrel_write *a, header_span b, const field f, std::string_view text,
               int error_number, const char *too_long) {
    put_field(b, f, text);
    if (text.size() <= f.width)
        return KOFREL_OK;
    kofrel_set_error(a, error_number, "%s", too_long);
    return KOFREL_FAILED;
}

/* Nearly every value fits the standard digits, which both modes then
 * write alike; only the others take the general path. */
template <const numeric_field &F>
int store_number(kofrel_write *a, header_span b, int64_t value, bool strict,
                 const char *too_large) {
    if (fits_octal(value, F.digits)) {
        put_octal<F.digits>(b.data() + F.where.offset, static_cast<uint64_t>(value));
        return KOFREL_OK;
    }
    if (format_number(b, F, value, strict))
        return KOFREL_OK;
    kofrel_set_error(a, ERANGE, "%s", too_large);
    return KOFREL_FAILED;
}

/* ---- Writer state -------------------------------------------------------- */

struct ustar_state : kofrel_state {
    uint64_t entry_bytes_unconsumed = 0; /* data bytes of the entry still expected */
    uint64_t entry_padding = 0;          /* zeros owed after the data */
};

constexpr uint64_t padding_for(uint64_t size) {
    return (block_size - size % block_size) % block_size;
}

} // namespace

/* ---- The header builder (shared with the pax writer) -------------------- */

/* A path of any length that the ustar name and prefix fields hold. */
bool kofrel::ustar_path_fits(std::string_view path) {
    return path.size() <= max_name || ustar_split_point(path) != std::string_view::npos;
}

int kofrel::write_format_header_ustar(kofrel_write *a, char out[512], kofrel_entry *entry,
                                      int typeflag, int strict) {
    /* Built in place: the caller's buffer starts as the template. */
    std::memcpy(out, header_template.data(), block_size);
    const header_span b(out, block_size);
    int status = KOFREL_OK;
    const auto keep_worst = [&status](int r) { status = kofrel::worst_status(status, r); };

    keep_worst(store_path(a, b, text_or_empty(kofrel_entry_pathname(entry))));

    const char *hardlink = kofrel_entry_hardlink(entry);
    const bool is_hardlink = hardlink != nullptr && hardlink[0] != '\0';
    const std::string_view link =
        is_hardlink ? hardlink : text_or_empty(kofrel_entry_symlink(entry));
    keep_worst(store_text(a, b, linkname_field, link, ENAMETOOLONG, "Link contents too long"));

    keep_worst(store_text(a, b, uname_field, text_or_empty(kofrel_entry_uname(entry)),
                          KOFREL_ERRNO_MISC, "Username too long"));
    keep_worst(store_text(a, b, gname_field, text_or_empty(kofrel_entry_gname(entry)),
                          KOFREL_ERRNO_MISC, "Group name too long"));

    const mode_t mode = kofrel_entry_mode(entry);
    const mode_t type = mode & KOFREL_TYPE_MASK;
    keep_worst(store_number<mode_number>(a, b, mode & 07777, strict, "Numeric mode too large"));
    keep_worst(store_number<uid_number>(a, b, kofrel_entry_uid(entry), strict,
                                        "Numeric user ID too large"));
    keep_worst(store_number<gid_number>(a, b, kofrel_entry_gid(entry), strict,
                                        "Numeric group ID too large"));
    keep_worst(store_number<size_number>(a, b, kofrel_entry_size(entry), strict,
                                         "File size out of range"));
    keep_worst(store_number<mtime_number>(a, b, kofrel_entry_mtime(entry), strict,
                                          "File modification time too large"));
    if (type == KOFREL_TYPE_BLK || type == KOFREL_TYPE_CHR) {
        keep_worst(store_number<rdevmajor_number>(
            a, b, static_cast<int64_t>(kofrel_entry_rdevmajor(entry)), strict,
            "Major device number too large"));
        keep_worst(store_number<rdevminor_number>(
            a, b, static_cast<int64_t>(kofrel_entry_rdevminor(entry)), strict,
            "Minor device number too large"));
    }

    char flag = '0';
    if (typeflag >= 0) {
        flag = static_cast<char>(typeflag);
    } else if (is_hardlink) {
        flag = '1';
    } else {
        switch (type) {
        case KOFREL_TYPE_REG: flag = '0'; break;
        case KOFREL_TYPE_LNK: flag = '2'; break;
        case KOFREL_TYPE_CHR: flag = '3'; break;
        case KOFREL_TYPE_BLK: flag = '4'; break;
        case KOFREL_TYPE_DIR: flag = '5'; break;
        case KOFREL_TYPE_FIFO: flag = '6'; break;
        case KOFREL_TYPE_SOCK:
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
            return KOFREL_FAILED;
        default:
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT,
                             "tar format cannot archive this (mode=0%lo)",
                             static_cast<unsigned long>(mode));
            status = KOFREL_FAILED;
        }
    }
    b[typeflag_field.offset] = flag;

    store_checksum(b);
    return status;
}

/* ---- Format callbacks ---------------------------------------------------- */

static int ustar_write_header(kofrel_write *a, kofrel_entry *entry) {
    auto *ustar = kofrel::write_format_state<ustar_state>(a);
    ustar->entry_bytes_unconsumed = ustar->entry_padding = 0;

    const char *hardlink = kofrel_entry_hardlink(entry);
    const char *symlink = kofrel_entry_symlink(entry);
    if ((hardlink != nullptr && hardlink[0] != '\0') ||
        (symlink != nullptr && symlink[0] != '\0') ||
        kofrel_entry_filetype(entry) != KOFREL_TYPE_REG)
        kofrel_entry_set_size(entry, 0);

    if (kofrel_entry_filetype(entry) == KOFREL_TYPE_DIR) {
        try {
            const std::string_view path = text_or_empty(kofrel_entry_pathname(entry));
            if (path.empty() || path.back() != '/')
                kofrel_entry_copy_pathname(entry, (std::string(path) + '/').c_str());
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Can't allocate ustar data");
            return KOFREL_FATAL;
        }
    }

    char block[block_size];
    const int r = kofrel::write_format_header_ustar(a, block, entry, -1, 1);
    if (r < KOFREL_WARN)
        return r;
    const int r2 = kofrel::write_output(a, block, block_size);
    if (r2 < KOFREL_WARN)
        return r2;

    const auto size = static_cast<uint64_t>(kofrel_entry_size(entry)); /* strict: not negative */
    ustar->entry_bytes_unconsumed = size;
    ustar->entry_padding = padding_for(size);
    return kofrel::worst_status(r, r2);
}

/* Bytes beyond the declared size are dropped: the header already promised
 * the size. */
static ssize_t ustar_write_data(kofrel_write *a, const void *bytes, size_t length) {
    auto *ustar = kofrel::write_format_state<ustar_state>(a);
    if (length > ustar->entry_bytes_unconsumed)
        length = static_cast<size_t>(ustar->entry_bytes_unconsumed);
    if (length == 0)
        return 0;
    const int r = kofrel::write_output(a, bytes, length);
    ustar->entry_bytes_unconsumed -= length;
    if (r != KOFREL_OK)
        return r;
    return static_cast<ssize_t>(length);
}

static int64_t ustar_data_room(kofrel_write *a) {
    return static_cast<int64_t>(kofrel::write_format_state<ustar_state>(a)->entry_bytes_unconsumed);
}

static void ustar_data_taken(kofrel_write *a, int64_t n) {
    kofrel::write_format_state<ustar_state>(a)->entry_bytes_unconsumed -= static_cast<uint64_t>(n);
}

/* Pads a short entry out to its declared size, then to a whole block. */
static int ustar_finish_entry(kofrel_write *a) {
    auto *ustar = kofrel::write_format_state<ustar_state>(a);
    const uint64_t owed = ustar->entry_bytes_unconsumed + ustar->entry_padding;
    ustar->entry_bytes_unconsumed = ustar->entry_padding = 0;
    return kofrel::write_nulls(a, static_cast<size_t>(owed));
}

static int ustar_finish(kofrel_write *a) {
    if (a->compressor.write == nullptr)
        return KOFREL_OK;
    return kofrel::write_nulls(a, 2 * block_size);
}

static int ustar_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

static const kofrel::write_format_ops ustar_write_ops = {
    .name = "ustar",
    .code = KOFREL_FORMAT_TAR_USTAR,
    .format_name = "POSIX ustar",
    .pad_uncompressed = true,
    .write_header = ustar_write_header,
    .write_data = ustar_write_data,
    .finish_entry = ustar_finish_entry,
    .finish = ustar_finish,
    .destroy = ustar_destroy,
    .data_room = ustar_data_room,
    .data_taken = ustar_data_taken,
};

extern "C" int kofrel_write_set_format_ustar(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_ustar");
    return kofrel::write_select_format<ustar_state>(a, ustar_write_ops);
}
