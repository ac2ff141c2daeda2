/*
 * The cpio reader: the five header layouts (binary little- and big-endian,
 * portable ASCII "odc", and the SVR4 "newc" and "crc" forms), data handed
 * out block by block straight from the read-ahead, recovery from garbage
 * before an ASCII header, and hard-link grouping by device and inode.
 *
 * Every member is: header, name (with its NUL), name padding, data, data
 * padding.  The data of a symbolic link is its target.  A member named
 * "TRAILER!!!" ends the archive.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kofrel_read_private.h"

/* ---- On-disk layout ----------------------------------------------------- */

namespace {

struct field {
    size_t offset;
    size_t width;
};

/* Binary header: 16-bit words in the archive's byte order; the two 32-bit
 * values are two such words, the more significant first. */
namespace bin {
constexpr size_t header_size = 26;
constexpr uint16_t magic = 070707; /* 0x71C7 */
constexpr size_t dev = 2, ino = 4, mode = 6, uid = 8, gid = 10, nlink = 12, rdev = 14,
                 mtime = 16, namesize = 20, filesize = 22;
} // namespace bin

/* odc: ASCII octal digits, zero-filled, no terminators, no padding. */
namespace odc {
constexpr size_t header_size = 76;
constexpr std::string_view magic = "070707";
constexpr field dev{6, 6}, ino{12, 6}, mode{18, 6}, uid{24, 6}, gid{30, 6}, nlink{36, 6},
    rdev{42, 6}, mtime{48, 11}, namesize{59, 6}, filesize{65, 11};
} // namespace odc

/* newc and crc: eight hexadecimal digits per field; header plus name and
 * the data are each padded to a multiple of four bytes. */
namespace newc {
constexpr size_t header_size = 110;
constexpr std::string_view magic_prefix = "07070"; /* then '1' (newc) or '2' (crc) */
constexpr field ino{6, 8}, mode{14, 8}, uid{22, 8}, gid{30, 8}, nlink{38, 8}, mtime{46, 8},
    filesize{54, 8}, devmajor{62, 8}, devminor{70, 8}, rdevmajor{78, 8}, rdevminor{86, 8},
    namesize{94, 8}, check{102, 8};
} // namespace newc

constexpr std::string_view trailer_name = "TRAILER!!!";

/* Names and link targets longer than these are taken for a damaged
 * header: no system makes them, and the bytes would have to be held in
 * memory whole. */
constexpr uint64_t max_name_size = 1 << 20;
constexpr uint64_t max_link_size = 1 << 20;

/* ---- Numbers (no I/O) --------------------------------------------------- */

constexpr bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

/* The value of each byte as a hexadecimal digit of either case, or -1.
 * A table, since every newc header is checked and read digit by digit. */
constexpr std::array<int8_t, 256> hex_digit_values = [] {
    std::array<int8_t, 256> values{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            values[c] = static_cast<int8_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            values[c] = static_cast<int8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            values[c] = static_cast<int8_t>(c - 'A' + 10);
        else
            values[c] = -1;
    }
    return values;
}();

constexpr int hex_value(char c) { return hex_digit_values[static_cast<unsigned char>(c)]; }

/* Octal digits up to the field's width or the first other character; an
 * empty or non-numeric field is 0.  Eleven digits fit 64 bits easily. */
uint64_t atol8(const char *header, field f) {
    uint64_t value = 0;
    for (size_t i = 0; i < f.width && is_octal_digit(header[f.offset + i]); ++i)
        value = value * 8 + static_cast<uint64_t>(header[f.offset + i] - '0');
    return value;
}

/* Hexadecimal digits of either case, by the same rule. */
uint64_t atol16(const char *header, field f) {
    uint64_t value = 0;
    for (size_t i = 0; i < f.width; ++i) {
        const int d = hex_value(header[f.offset + i]);
        if (d < 0)
            break;
        value = value * 16 + static_cast<uint64_t>(d);
    }
    return value;
}

/* A 32-bit value of a binary header: two 16-bit words, high word first. */
uint32_t le4(const unsigned char *p) {
    return (uint32_t(p[1]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[3]) << 8) | p[2];
}
uint32_t be4(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool all_octal(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!is_octal_digit(p[i]))
            return false;
    return true;
}

bool all_hex(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (hex_value(p[i]) < 0)
            return false;
    return true;
}

/* A whole odc header: the magic and nothing but octal digits, so fields
 * padded with spaces or NULs never pass. */
bool is_odc_header(const char *p) {
    return std::string_view(p, odc::magic.size()) == odc::magic &&
           all_octal(p, odc::header_size);
}

bool is_newc_header(const char *p) {
    return std::string_view(p, newc::magic_prefix.size()) == newc::magic_prefix &&
           (p[5] == '1' || p[5] == '2') && all_hex(p, newc::header_size);
}

/* How far the scan may move from p: 0 when a header starts at p.  The
 * strides follow from which magic characters can stand at offset 5 of a
 * window, so no position where a magic could begin is stepped over. */
size_t odc_stride(const char *p) {
    switch (p[5]) {
    case '7': return is_odc_header(p) ? 0 : 2;
    case '0': return 1;
    default: return 6;
    }
}

size_t newc_stride(const char *p) {
    switch (p[5]) {
    case '1':
    case '2': return is_newc_header(p) ? 0 : 2;
    case '0': return 1;
    case '7': return 2;
    default: return 6;
    }
}

/* ---- Reader state ------------------------------------------------------- */

struct cpio_state;
struct member_layout {
    uint64_t name_size = 0;
    uint64_t name_padding = 0;
};
using header_decoder = int (*)(kofrel_read *, cpio_state *, kofrel_entry *, member_layout *);

/* A hard-link group whose later members are still expected. */
struct link_key {
    uint64_t dev;
    uint64_t ino;
    bool operator==(const link_key &) const = default;
};
struct link_key_hash {
    size_t operator()(const link_key &k) const noexcept {
        return std::hash<uint64_t>{}(k.ino * 0x9E3779B97F4A7C15ULL ^ k.dev);
    }
};
struct link_group {
    int64_t links_expected; /* later members not yet seen */
    std::string first_name; /* the hard-link target of the later members */
};

struct cpio_state : kofrel_state {
    header_decoder decode = nullptr; /* chosen by the bid, once per archive */
    /* Looked up by key in constant time, so archives with many linked
     * files cost no more per member than others. */
    std::unordered_map<link_key, link_group, link_key_hash> links;
    std::string name;        /* reused from member to member */
    std::string link_target; /* likewise */
    uint64_t bytes_left = 0;   /* data of the current member not yet handed out */
    int64_t data_offset = 0;   /* offset within the member of the next block */
    uint64_t padding_left = 0; /* padding after the data not yet consumed */
};

/* ---- Small helpers ------------------------------------------------------ */

int no_memory(kofrel_read *a, const char *message) {
    kofrel_set_error(a, ENOMEM, "%s", message);
    return KOFREL_FATAL;
}

/* A short read-ahead: the stage has said why when it failed; an input
 * that simply ends is a truncated archive. */
int truncated(kofrel_read *a, ssize_t avail) {
    if (avail >= 0 || a->error_text == nullptr)
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Truncated cpio archive");
    return KOFREL_FATAL;
}

int damaged(kofrel_read *a, const char *what, uint64_t value) {
    kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Damaged cpio header: %s %ju", what,
                     static_cast<uintmax_t>(value));
    return KOFREL_FATAL;
}

void set_format(kofrel_read *a, int code, const char *name) {
    a->format_code = code;
    a->format_name = name;
}

/* The fields every layout carries, with the data bookkeeping they imply. */
void set_size_and_time(cpio_state *cpio, kofrel_entry *entry, uint64_t filesize,
                       int64_t mtime, uint64_t data_padding) {
    kofrel_entry_set_size(entry, static_cast<int64_t>(filesize));
    kofrel_entry_set_mtime(entry, mtime, 0);
    cpio->bytes_left = filesize;
    cpio->padding_left = data_padding;
}

/* ---- Header search ------------------------------------------------------ */

/*
 * Finds the next header of `header_size` bytes for which `stride` returns
 * 0, consuming what lies before it.  Garbage is reported once the header
 * is found, counting the bytes of every window given up on the way.
 */
int find_header(kofrel_read *a, size_t header_size, size_t (*stride)(const char *)) {
    int64_t skipped = 0;
    for (;;) {
        ssize_t avail = 0;
        const char *start = static_cast<const char *>(__kofrel_read_ahead(a, header_size, &avail));
        if (start == nullptr)
            return truncated(a, avail);
        const char *const end = start + avail;
        const char *p = start;
        bool found = false;
        while (!found && static_cast<size_t>(end - p) >= header_size) {
            const size_t step = stride(p);
            found = step == 0;
            p += step;
        }
        __kofrel_read_consume(a, p - start);
        skipped += p - start;
        if (!found)
            continue; /* nothing in this window: the next one starts at p */
        if (skipped > 0) {
            kofrel_set_error(a, 0, "Skipped %jd bytes before finding valid header",
                             static_cast<intmax_t>(skipped));
            return KOFREL_WARN;
        }
        return KOFREL_OK;
    }
}

/* ---- Header decoders ------------------------------------------------------ */

/* Looks ahead and consumes exactly one header.  The consumed bytes stay
 * where they are until the next read-ahead, which no decoder makes before
 * it has parsed them. */
const char *take_header(kofrel_read *a, size_t size, int *status) {
    ssize_t avail = 0;
    const void *p = __kofrel_read_ahead(a, size, &avail);
    if (p == nullptr) {
        *status = truncated(a, avail);
        return nullptr;
    }
    __kofrel_read_consume(a, static_cast<int64_t>(size));
    return static_cast<const char *>(p);
}

int header_odc(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry, member_layout *layout) {
    set_format(a, KOFREL_FORMAT_CPIO_POSIX, "POSIX octet-oriented cpio");
    const int found = find_header(a, odc::header_size, odc_stride);
    if (found < KOFREL_WARN)
        return found;
    int status = KOFREL_OK;
    const char *h = take_header(a, odc::header_size, &status);
    if (h == nullptr)
        return status;
    kofrel_entry_set_dev(entry, static_cast<dev_t>(atol8(h, odc::dev)));
    kofrel_entry_set_ino64(entry, static_cast<int64_t>(atol8(h, odc::ino)));
    kofrel_entry_set_mode(entry, static_cast<mode_t>(atol8(h, odc::mode)));
    kofrel_entry_set_uid(entry, static_cast<int64_t>(atol8(h, odc::uid)));
    kofrel_entry_set_gid(entry, static_cast<int64_t>(atol8(h, odc::gid)));
    kofrel_entry_set_nlink(entry, static_cast<unsigned>(atol8(h, odc::nlink)));
    kofrel_entry_set_rdev(entry, static_cast<dev_t>(atol8(h, odc::rdev)));
    layout->name_size = atol8(h, odc::namesize);
    layout->name_padding = 0;
    set_size_and_time(cpio, entry, atol8(h, odc::filesize),
                      static_cast<int64_t>(atol8(h, odc::mtime)), 0);
    return found;
}

int header_newc(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry, member_layout *layout) {
    const int found = find_header(a, newc::header_size, newc_stride);
    if (found < KOFREL_WARN)
        return found;
    int status = KOFREL_OK;
    const char *h = take_header(a, newc::header_size, &status);
    if (h == nullptr)
        return status;
    if (h[5] == '1')
        set_format(a, KOFREL_FORMAT_CPIO_SVR4_NOCRC, "ASCII cpio (SVR4 with no CRC)");
    else
        set_format(a, KOFREL_FORMAT_CPIO_SVR4_CRC, "ASCII cpio (SVR4 with CRC)");
    kofrel_entry_set_devmajor(entry, static_cast<dev_t>(atol16(h, newc::devmajor)));
    kofrel_entry_set_devminor(entry, static_cast<dev_t>(atol16(h, newc::devminor)));
    kofrel_entry_set_ino64(entry, static_cast<int64_t>(atol16(h, newc::ino)));
    kofrel_entry_set_mode(entry, static_cast<mode_t>(atol16(h, newc::mode)));
    kofrel_entry_set_uid(entry, static_cast<int64_t>(atol16(h, newc::uid)));
    kofrel_entry_set_gid(entry, static_cast<int64_t>(atol16(h, newc::gid)));
    kofrel_entry_set_nlink(entry, static_cast<unsigned>(atol16(h, newc::nlink)));
    kofrel_entry_set_rdevmajor(entry, static_cast<dev_t>(atol16(h, newc::rdevmajor)));
    kofrel_entry_set_rdevminor(entry, static_cast<dev_t>(atol16(h, newc::rdevminor)));
    /* The check field is not verified: the data is handed out before its
     * end is seen. */
    const uint64_t name_size = atol16(h, newc::namesize);
    const uint64_t filesize = atol16(h, newc::filesize);
    layout->name_size = name_size;
    layout->name_padding = (2 - name_size) & 3;
    set_size_and_time(cpio, entry, filesize, static_cast<int64_t>(atol16(h, newc::mtime)),
                      (0 - filesize) & 3);
    return found;
}

/* Binary headers are not searched for: their magic is two bytes, which
 * garbage matches far too easily. */
template <uint16_t (*word)(const void *), uint32_t (*dword)(const unsigned char *)>
int header_bin(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry, member_layout *layout) {
    int status = KOFREL_OK;
    const char *text = take_header(a, bin::header_size, &status);
    if (text == nullptr)
        return status;
    const auto *h = reinterpret_cast<const unsigned char *>(text);
    kofrel_entry_set_dev(entry, word(h + bin::dev));
    kofrel_entry_set_ino64(entry, word(h + bin::ino));
    kofrel_entry_set_mode(entry, word(h + bin::mode));
    kofrel_entry_set_uid(entry, word(h + bin::uid));
    kofrel_entry_set_gid(entry, word(h + bin::gid));
    kofrel_entry_set_nlink(entry, word(h + bin::nlink));
    kofrel_entry_set_rdev(entry, word(h + bin::rdev));
    const uint64_t name_size = word(h + bin::namesize);
    /* The size is read unsigned: a negative size has no meaning, and a
     * 32-bit field cannot express more than 4 GiB anyway. */
    const uint64_t filesize = dword(h + bin::filesize);
    layout->name_size = name_size;
    layout->name_padding = name_size & 1;
    set_size_and_time(cpio, entry, filesize,
                      static_cast<int32_t>(dword(h + bin::mtime)), filesize & 1);
    return KOFREL_OK;
}

int header_bin_le(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry, member_layout *layout) {
    set_format(a, KOFREL_FORMAT_CPIO_BIN_LE, "cpio (little-endian binary)");
    return header_bin<kofrel_le16dec, le4>(a, cpio, entry, layout);
}

int header_bin_be(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry, member_layout *layout) {
    set_format(a, KOFREL_FORMAT_CPIO_BIN_BE, "cpio (big-endian binary)");
    return header_bin<kofrel_be16dec, be4>(a, cpio, entry, layout);
}

/* ---- Names, link bodies, hard links ------------------------------------- */

/* Reads `size` bytes plus `padding` into `out`, up to the first NUL.
 * Both were checked against the caps, so the sum cannot overflow. */
int read_text(kofrel_read *a, std::string &out, uint64_t size, uint64_t padding) {
    out.clear();
    if (size + padding == 0)
        return KOFREL_OK;
    ssize_t avail = 0;
    const void *p = __kofrel_read_ahead(a, static_cast<size_t>(size + padding), &avail);
    if (p == nullptr)
        return truncated(a, avail);
    const auto *text = static_cast<const char *>(p);
    const auto length = static_cast<size_t>(size);
    try {
        out.assign(text, std::find(text, text + length, '\0'));
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate cpio data");
    }
    __kofrel_read_consume(a, static_cast<int64_t>(size + padding));
    return KOFREL_OK;
}

/* The first member of a group stays an ordinary entry; each later one with
 * the same device and inode becomes a hard link to the first one's name,
 * keeping its own size.  Directories are never grouped: their link counts
 * count subdirectories, not names of one file. */
int record_hardlink(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry) {
    if (kofrel_entry_nlink(entry) < 2 || kofrel_entry_filetype(entry) == KOFREL_TYPE_DIR)
        return KOFREL_OK;
    const link_key key{static_cast<uint64_t>(kofrel_entry_dev(entry)),
                       static_cast<uint64_t>(kofrel_entry_ino64(entry))};
    const auto found = cpio->links.find(key);
    if (found != cpio->links.end()) {
        kofrel_entry_copy_hardlink(entry, found->second.first_name.c_str());
        if (--found->second.links_expected <= 0)
            cpio->links.erase(found);
        return KOFREL_OK;
    }
    try {
        cpio->links.emplace(
            key, link_group{static_cast<int64_t>(kofrel_entry_nlink(entry)) - 1, cpio->name});
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Out of memory adding file to list");
    }
    return KOFREL_OK;
}

} // namespace

/* ---- Format slot functions ---------------------------------------------- */

static int kofrel_read_format_cpio_bid(kofrel_read *a) {
    cpio_state *cpio = __kofrel_format_state<cpio_state>(a);
    const void *p = __kofrel_read_ahead(a, 6, nullptr);
    if (p == nullptr)
        return -1;
    const std::string_view magic(static_cast<const char *>(p), 6);
    if (magic == odc::magic) {
        cpio->decode = header_odc;
        return 48;
    }
    if (magic == "070701" || magic == "070702") {
        cpio->decode = header_newc;
        return 48;
    }
    if (kofrel_be16dec(p) == bin::magic) {
        cpio->decode = header_bin_be;
        return 16;
    }
    if (kofrel_le16dec(p) == bin::magic) {
        cpio->decode = header_bin_le;
        return 16;
    }
    return KOFREL_WARN;
}

static int read_member_header(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry) {
    member_layout layout;
    const int decoded = cpio->decode(a, cpio, entry, &layout);
    if (decoded < KOFREL_WARN)
        return decoded;

    if (layout.name_size == 0 || layout.name_size > max_name_size)
        return damaged(a, "name size", layout.name_size);
    int r = read_text(a, cpio->name, layout.name_size, layout.name_padding);
    if (r != KOFREL_OK)
        return r;
    kofrel_entry_copy_pathname(entry, cpio->name.c_str());
    cpio->data_offset = 0;

    if (kofrel_entry_filetype(entry) == KOFREL_TYPE_LNK) {
        if (cpio->bytes_left > max_link_size)
            return damaged(a, "symbolic link size", cpio->bytes_left);
        r = read_text(a, cpio->link_target, cpio->bytes_left, 0);
        if (r != KOFREL_OK)
            return r;
        kofrel_entry_copy_symlink(entry, cpio->link_target.c_str());
        cpio->bytes_left = 0; /* the padding is left to the data reader */
    }

    if (layout.name_size == trailer_name.size() + 1 && cpio->name == trailer_name) {
        kofrel_clear_error(a);
        return KOFREL_EOF;
    }
    r = record_hardlink(a, cpio, entry);
    return r != KOFREL_OK ? r : decoded;
}

static int kofrel_read_format_cpio_read_header(kofrel_read *a, kofrel_entry *entry) {
    cpio_state *cpio = __kofrel_format_state<cpio_state>(a);
    cpio->bytes_left = cpio->padding_left = 0;
    return read_member_header(a, cpio, entry);
}

static int kofrel_read_format_cpio_read_data(kofrel_read *a, const void **block, size_t *size,
                                             int64_t *offset) {
    cpio_state *cpio = __kofrel_format_state<cpio_state>(a);
    *block = nullptr;
    *size = 0;
    *offset = cpio->data_offset;
    if (cpio->bytes_left > 0) {
        ssize_t avail = 0;
        const void *p = __kofrel_read_ahead(a, 1, &avail);
        if (p == nullptr)
            return truncated(a, avail);
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(avail), cpio->bytes_left);
        *block = p;
        *size = static_cast<size_t>(n);
        cpio->data_offset += static_cast<int64_t>(n);
        cpio->bytes_left -= n;
        __kofrel_read_consume(a, static_cast<int64_t>(n));
        return KOFREL_OK;
    }
    if (cpio->padding_left > 0) {
        if (__kofrel_read_skip(a, static_cast<int64_t>(cpio->padding_left)) < 0)
            return KOFREL_FATAL;
        cpio->padding_left = 0;
    }
    return KOFREL_EOF;
}

/* Member data and its padding, passed over by seeking where the input
 * can; a short archive ends as it does when the data is read. */
static int kofrel_read_format_cpio_skip(kofrel_read *a) {
    cpio_state *cpio = __kofrel_format_state<cpio_state>(a);
    /* Both were checked against the format's limits on the way in. */
    const auto rest = static_cast<int64_t>(cpio->bytes_left + cpio->padding_left);
    const int64_t skipped = __kofrel_read_skip_lenient(a, rest);
    if (skipped != rest) {
        const auto data = static_cast<int64_t>(cpio->bytes_left);
        if (skipped < data)
            return truncated(a, skipped < 0 ? KOFREL_FATAL : 0);
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Truncated input file (needed %jd bytes, only %jd available)",
                         static_cast<intmax_t>(cpio->padding_left),
                         static_cast<intmax_t>(skipped - data));
        return KOFREL_FATAL;
    }
    cpio->data_offset += static_cast<int64_t>(cpio->bytes_left);
    cpio->bytes_left = cpio->padding_left = 0;
    return KOFREL_OK;
}

static int64_t kofrel_read_format_cpio_stored_data(kofrel_read *a, int64_t *entry_offset) {
    cpio_state *cpio = __kofrel_format_state<cpio_state>(a);
    *entry_offset = cpio->data_offset;
    return static_cast<int64_t>(cpio->bytes_left);
}

static int kofrel_read_format_cpio_stored_data_taken(kofrel_read *a, int64_t n) {
    cpio_state *cpio = __kofrel_format_state<cpio_state>(a);
    cpio->data_offset += n;
    cpio->bytes_left -= static_cast<uint64_t>(n);
    return __kofrel_read_skip(a, n) < 0 ? KOFREL_FATAL : KOFREL_OK;
}

static int kofrel_read_format_cpio_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

extern "C" int kofrel_read_support_format_cpio(kofrel_handle *h) {
    kofrel_read *a = __kofrel_read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_cpio");
    std::unique_ptr<kofrel_state> state;
    try {
        state = std::make_unique<cpio_state>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate cpio data");
        return KOFREL_FATAL;
    }
    /* A second registration drops the new state. */
    __kofrel_read_register_format(a, std::move(state), "cpio", kofrel_read_format_cpio_bid,
                                  nullptr, kofrel_read_format_cpio_read_header,
                                  kofrel_read_format_cpio_read_data, kofrel_read_format_cpio_skip,
                                  kofrel_read_format_cpio_cleanup);
    __kofrel_read_format_set_stored_data(a, "cpio", kofrel_read_format_cpio_stored_data,
                                         kofrel_read_format_cpio_stored_data_taken);
    return KOFREL_OK;
}
