/*
 * The cpio reader: the five header layouts (binary little- and big-endian,
 * portable ASCII "odc", and the SVR4 "newc" and "crc" forms), data handed
 * out block by block straight from the read-ahead, recovery from garbage
 * before an ASCII header, and hard-link grouping by device and inode (in a
 * table of bounded size).  The layouts are in kofrel_cpio_layout.h.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kofrel_cpio_layout.h"
#include "kofrel_read_private.h"
#include "kofrel_read_toolkit.h"

namespace {

namespace bin = kofrel::cpio::bin;
namespace odc = kofrel::cpio::odc;
namespace newc = kofrel::cpio::newc;
using kofrel::number_parser;
using kofrel::cpio::ascii_numbers;
using kofrel::cpio::trailer_name;

/* What messages call a damaged header and a truncated archive. */
constexpr const char *damaged_header_message = "Damaged cpio header";
constexpr const char *truncated_archive = "Truncated cpio archive";

/* Names and link targets longer than these are taken for a damaged
 * header: no system makes them, and the bytes would have to be held in
 * memory whole. */
constexpr int64_t max_name_size = 1 << 20;
constexpr int64_t max_link_size = 1 << 20;

/* Hard-link groups whose later members have not come yet are held in
 * memory, and an archive may start any number of them: past either cap no
 * new group is recorded, so that memory stays bounded. */
constexpr size_t max_pending_link_groups = 1000000;
constexpr uint64_t max_pending_link_name_bytes = uint64_t{64} << 20;

/* ---- Numbers (no I/O) --------------------------------------------------- */

/* A 32-bit value of a binary header: two 16-bit words, high word first. */
uint32_t le4(const unsigned char *p) {
    return (uint32_t(p[1]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[3]) << 8) | p[2];
}
uint32_t be4(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

/* ---- ASCII layouts and the header search (no I/O) ------------------------ */

/*
 * The numbers of the ASCII header at p: each field of the layout's table
 * must be all digits of its base (hexadecimal of either case) over its full
 * width.  The parser remembers the first field that is not, and the header
 * is checked once, after all its fields are read, so that none is used cut
 * short.  The table and the syntax are template arguments, so that the
 * parse compiles to the layout's fields one after another, each of a
 * width known to the compiler.
 */
template <const auto &Fields, kofrel::number_syntax Syntax, size_t I>
void parse_field(const kofrel::header_view &h, number_parser &parser, ascii_numbers &n) {
    constexpr kofrel::cpio::numeric_field f = Fields[I];
    n.*f.number = parser.parse(Syntax, h, f.where);
}

template <const auto &Fields, kofrel::number_syntax Syntax, size_t... I>
ascii_numbers parse_fields(const char *p, number_parser &parser, std::index_sequence<I...>) {
    const kofrel::header_view h(p);
    ascii_numbers n;
    (parse_field<Fields, Syntax, I>(h, parser, n), ...);
    return n;
}

template <const auto &Fields, kofrel::number_syntax Syntax>
ascii_numbers parse_numbers(const char *p, number_parser &parser) {
    return parse_fields<Fields, Syntax>(p, parser, std::make_index_sequence<std::size(Fields)>{});
}

struct ascii_layout {
    size_t header_size;
    ascii_numbers (*parse)(const char *p, number_parser &parser);
    bool (*has_magic)(const char *);
    /* How far the search may move from p: 0 when a header starts at p. */
    size_t (*stride)(const char *);
};

/* A parser that has read the header at p, and holds its first field that
 * holds no number, if any. */
number_parser check_numbers(const ascii_layout &layout, const char *p) {
    number_parser parser;
    layout.parse(p, parser);
    return parser;
}

bool has_odc_magic(const char *p) {
    return std::string_view(p, odc::magic.size()) == odc::magic;
}

bool has_newc_magic(const char *p) {
    return std::string_view(p, newc::magic_prefix.size()) == newc::magic_prefix &&
           (p[5] == '1' || p[5] == '2');
}

size_t odc_stride(const char *p);
size_t newc_stride(const char *p);

constexpr ascii_layout odc_layout{
    odc::header_size, parse_numbers<odc::fields, kofrel::parse_octal_digits>, has_odc_magic,
    odc_stride};
constexpr ascii_layout newc_layout{
    newc::header_size, parse_numbers<newc::fields, kofrel::parse_hex_digits>, has_newc_magic,
    newc_stride};

/* A whole header: the magic and nothing but digits in the fields, so that
 * fields padded with spaces or NULs never pass. */
bool is_header(const ascii_layout &layout, const char *p) {
    return layout.has_magic(p) && check_numbers(layout, p).ok();
}

/* The strides follow from which magic characters can stand at offset 5 of
 * a window, so no position where a magic could begin is stepped over. */
size_t odc_stride(const char *p) {
    switch (p[5]) {
    case '7': return is_header(odc_layout, p) ? 0 : 2;
    case '0': return 1;
    default: return 6;
    }
}

size_t newc_stride(const char *p) {
    switch (p[5]) {
    case '1':
    case '2': return is_header(newc_layout, p) ? 0 : 2;
    case '0': return 1;
    case '7': return 2;
    default: return 6;
    }
}

/* ---- Reader state ------------------------------------------------------- */

struct cpio_state;
struct member_layout {
    int64_t name_size = 0;
    uint64_t name_padding = 0;
};
using header_decoder = int (*)(kofrel_read *, cpio_state *, kofrel_entry *, member_layout *);

/* A hard-link group whose later members are still expected. */
struct link_group {
    int64_t links_expected; /* later members not yet seen */
    std::string first_name; /* the hard-link target of the later members */
};

struct cpio_state : kofrel_state {
    header_decoder decode = nullptr; /* chosen by the bid, once per archive */
    /* Looked up by key in constant time, so archives with many linked
     * files cost no more per member than others. */
    std::unordered_map<kofrel::cpio::inode_key, link_group, kofrel::cpio::inode_key_hash> links;
    uint64_t link_name_bytes = 0; /* of the first names that `links` holds */
    size_t link_group_limit = max_pending_link_groups;
    uint64_t link_name_limit = max_pending_link_name_bytes;
    bool link_table_full_reported = false;
    std::string name;        /* reused from member to member */
    std::string link_target; /* likewise */
    uint64_t bytes_left = 0;   /* data of the current member not yet handed out */
    int64_t data_offset = 0;   /* offset within the member of the next block */
    uint64_t padding_left = 0; /* padding after the data not yet consumed */
    /* The header that was due where the last search started had its magic
     * but not its digits: the parser holds its first bad field. */
    number_parser damaged_at_start;
};

/* ---- Small helpers ------------------------------------------------------ */

int no_memory(kofrel_read *a, const char *message) {
    kofrel_set_error(a, ENOMEM, "%s", message);
    return KOFREL_FATAL;
}

/* A short read-ahead: the stage has said why when it failed; an input
 * that simply ends is a truncated archive. */
int truncated(kofrel_read *a, ssize_t avail) {
    return kofrel::truncated(a, avail, truncated_archive);
}

int damaged(kofrel_read *a, const char *what, int64_t value) {
    return kofrel::damaged(a, "%s: %s %jd", damaged_header_message, what,
                           static_cast<intmax_t>(value));
}

void set_format(kofrel_read *a, int code, const char *name) {
    a->format_code = code;
    a->format_name = name;
}

/* The fields every layout carries, with the data bookkeeping they imply. */
void set_size_and_time(cpio_state *cpio, kofrel_entry *entry, int64_t filesize, int64_t mtime,
                       uint64_t data_padding) {
    kofrel_entry_set_size(entry, filesize);
    kofrel_entry_set_mtime(entry, mtime, 0);
    cpio->bytes_left = static_cast<uint64_t>(filesize);
    cpio->padding_left = data_padding;
}

/* ---- Header search ------------------------------------------------------ */

/*
 * Finds the next ASCII header, consuming what lies before it.  Garbage is
 * reported once the header is found, counting the bytes of every window
 * given up on the way.  A header that has its magic where a header is due
 * but not its digits is passed over like garbage, so that the members
 * after it are still found; it is remembered, to be reported should no
 * member follow it.
 */
int find_header(kofrel_read *a, cpio_state *cpio, const ascii_layout &layout) {
    cpio->damaged_at_start = number_parser{};
    int64_t skipped = 0;
    for (;;) {
        ssize_t avail = 0;
        const char *start =
            static_cast<const char *>(kofrel::read_ahead(a, layout.header_size, &avail));
        if (start == nullptr) {
            if (avail >= 0 && !cpio->damaged_at_start.ok())
                return cpio->damaged_at_start.report(a, damaged_header_message);
            return truncated(a, avail);
        }
        if (skipped == 0 && layout.has_magic(start)) {
            cpio->damaged_at_start = check_numbers(layout, start);
            if (cpio->damaged_at_start.ok())
                return KOFREL_OK; /* the header that was due */
        }
        const char *const end = start + avail;
        const char *p = start;
        bool found = false;
        while (!found && static_cast<size_t>(end - p) >= layout.header_size) {
            const size_t step = layout.stride(p);
            found = step == 0;
            p += step;
        }
        kofrel::read_consume(a, p - start);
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
    const void *p = kofrel::read_ahead(a, size, &avail);
    if (p == nullptr) {
        *status = truncated(a, avail);
        return nullptr;
    }
    kofrel::read_consume(a, static_cast<int64_t>(size));
    return static_cast<const char *>(p);
}

/* The search returns only headers whose fields all hold numbers. */
const char *find_and_take_header(kofrel_read *a, cpio_state *cpio, const ascii_layout &layout,
                                 int *status) {
    *status = find_header(a, cpio, layout);
    if (*status < KOFREL_WARN)
        return nullptr;
    return take_header(a, layout.header_size, status);
}

/* The numbers of a header that the search found, so checked already. */
ascii_numbers numbers_of(const ascii_layout &layout, const char *h) {
    number_parser checked;
    return layout.parse(h, checked);
}

/* The fields that both ASCII layouts carry whole. */
void set_ascii_fields(kofrel_entry *entry, const ascii_numbers &n) {
    kofrel_entry_set_ino64(entry, n.ino);
    kofrel_entry_set_mode(entry, static_cast<mode_t>(n.mode));
    kofrel_entry_set_uid(entry, n.uid);
    kofrel_entry_set_gid(entry, n.gid);
    kofrel_entry_set_nlink(entry, static_cast<unsigned>(n.nlink));
}

int header_odc(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry, member_layout *layout) {
    set_format(a, KOFREL_FORMAT_CPIO_POSIX, "POSIX octet-oriented cpio");
    int status = KOFREL_OK;
    const char *h = find_and_take_header(a, cpio, odc_layout, &status);
    if (h == nullptr)
        return status;
    const ascii_numbers n = numbers_of(odc_layout, h);
    kofrel_entry_set_dev(entry, static_cast<dev_t>(n.dev));
    set_ascii_fields(entry, n);
    kofrel_entry_set_rdev(entry, static_cast<dev_t>(n.rdev));
    layout->name_size = n.name_size;
    layout->name_padding = 0;
    set_size_and_time(cpio, entry, n.file_size, n.mtime, 0);
    return status;
}

/* The check field is read for its digits only: the data is handed out
 * before its end, which the checksum covers, is seen. */
int header_newc(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry, member_layout *layout) {
    int status = KOFREL_OK;
    const char *h = find_and_take_header(a, cpio, newc_layout, &status);
    if (h == nullptr)
        return status;
    if (h[5] == '1')
        set_format(a, KOFREL_FORMAT_CPIO_SVR4_NOCRC, "ASCII cpio (SVR4 with no CRC)");
    else
        set_format(a, KOFREL_FORMAT_CPIO_SVR4_CRC, "ASCII cpio (SVR4 with CRC)");
    const ascii_numbers n = numbers_of(newc_layout, h);
    kofrel_entry_set_devmajor(entry, static_cast<dev_t>(n.devmajor));
    kofrel_entry_set_devminor(entry, static_cast<dev_t>(n.devminor));
    set_ascii_fields(entry, n);
    kofrel_entry_set_rdevmajor(entry, static_cast<dev_t>(n.rdevmajor));
    kofrel_entry_set_rdevminor(entry, static_cast<dev_t>(n.rdevminor));
    layout->name_size = n.name_size;
    layout->name_padding = static_cast<uint64_t>(2 - n.name_size) & 3;
    set_size_and_time(cpio, entry, n.file_size, n.mtime,
                      static_cast<uint64_t>(0 - n.file_size) & 3);
    return status;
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
    const int64_t name_size = word(h + bin::namesize);
    /* The size is read unsigned: a negative size has no meaning, and a
     * 32-bit field cannot express more than 4 GiB anyway. */
    const int64_t filesize = dword(h + bin::filesize);
    layout->name_size = name_size;
    layout->name_padding = name_size & 1;
    set_size_and_time(cpio, entry, filesize, static_cast<int32_t>(dword(h + bin::mtime)),
                      filesize & 1);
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
    const void *p = kofrel::read_ahead(a, static_cast<size_t>(size + padding), &avail);
    if (p == nullptr)
        return truncated(a, avail);
    const auto *text = static_cast<const char *>(p);
    const auto length = static_cast<size_t>(size);
    try {
        out.assign(text, std::find(text, text + length, '\0'));
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate cpio data");
    }
    kofrel::read_consume(a, static_cast<int64_t>(size + padding));
    return KOFREL_OK;
}

/* Past its caps the table records no new group, which the archive's
 * later members then do not join: said once per archive, with the entry
 * that found the table full. */
int link_table_full(kofrel_read *a, cpio_state *cpio) {
    if (cpio->link_table_full_reported)
        return KOFREL_OK;
    cpio->link_table_full_reported = true;
    kofrel_set_error(a, KOFREL_ERRNO_MISC,
                     "Too many hard-link groups pending; further hard links are not detected");
    return KOFREL_WARN;
}

/* The first member of a group stays an ordinary entry; each later one with
 * the same device and inode becomes a hard link to the first one's name,
 * keeping its own size.  Directories are never grouped: their link counts
 * count subdirectories, not names of one file. */
int record_hardlink(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry) {
    if (kofrel_entry_nlink(entry) < 2 || kofrel_entry_filetype(entry) == KOFREL_TYPE_DIR)
        return KOFREL_OK;
    const kofrel::cpio::inode_key key{static_cast<uint64_t>(kofrel_entry_dev(entry)),
                                      static_cast<uint64_t>(kofrel_entry_ino64(entry))};
    const auto found = cpio->links.find(key);
    if (found != cpio->links.end()) {
        kofrel_entry_copy_hardlink(entry, found->second.first_name.c_str());
        if (--found->second.links_expected <= 0) {
            cpio->link_name_bytes -= found->second.first_name.size();
            cpio->links.erase(found);
        }
        return KOFREL_OK;
    }
    if (cpio->links.size() >= cpio->link_group_limit ||
        !kofrel::fits(cpio->link_name_bytes, cpio->name.size(), cpio->link_name_limit))
        return link_table_full(a, cpio);
    try {
        cpio->links.emplace(
            key, link_group{static_cast<int64_t>(kofrel_entry_nlink(entry)) - 1, cpio->name});
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Out of memory adding file to list");
    }
    cpio->link_name_bytes += cpio->name.size();
    return KOFREL_OK;
}

} // namespace

/* ---- Format slot functions ---------------------------------------------- */

static int kofrel_read_format_cpio_bid(kofrel_read *a) {
    cpio_state *cpio = kofrel::format_state<cpio_state>(a);
    namespace bid = kofrel::bid;
    const void *p = kofrel::read_ahead(a, odc::magic.size(), nullptr);
    if (p == nullptr)
        return bid::none;
    const std::string_view magic(static_cast<const char *>(p), odc::magic.size());
    if (magic == odc::magic) {
        cpio->decode = header_odc;
        return bid::long_magic;
    }
    if (magic == newc::magic || magic == newc::crc_magic) {
        cpio->decode = header_newc;
        return bid::long_magic;
    }
    if (kofrel_be16dec(p) == bin::magic) {
        cpio->decode = header_bin_be;
        return bid::short_magic;
    }
    if (kofrel_le16dec(p) == bin::magic) {
        cpio->decode = header_bin_le;
        return bid::short_magic;
    }
    return bid::none;
}

static int read_member_header(kofrel_read *a, cpio_state *cpio, kofrel_entry *entry) {
    member_layout layout;
    const int decoded = cpio->decode(a, cpio, entry, &layout);
    if (decoded < KOFREL_WARN)
        return decoded;

    if (layout.name_size == 0 || !kofrel::length_fits(layout.name_size, max_name_size))
        return damaged(a, "name size", layout.name_size);
    int r = read_text(a, cpio->name, static_cast<uint64_t>(layout.name_size), layout.name_padding);
    if (r != KOFREL_OK)
        return r;
    kofrel_entry_copy_pathname(entry, cpio->name.c_str());
    cpio->data_offset = 0;

    if (kofrel_entry_filetype(entry) == KOFREL_TYPE_LNK) {
        const auto link_size = static_cast<int64_t>(cpio->bytes_left);
        if (!kofrel::length_fits(link_size, max_link_size))
            return damaged(a, "symbolic link size", link_size);
        r = read_text(a, cpio->link_target, cpio->bytes_left, 0);
        if (r != KOFREL_OK)
            return r;
        kofrel_entry_copy_symlink(entry, cpio->link_target.c_str());
        cpio->bytes_left = 0; /* the padding is left to the data reader */
    }

    if (static_cast<uint64_t>(layout.name_size) == trailer_name.size() + 1 &&
        cpio->name == trailer_name) {
        kofrel_clear_error(a);
        /* Nothing after a damaged header was recovered, and the end would
         * hide the loss. */
        if (decoded == KOFREL_WARN && !cpio->damaged_at_start.ok())
            return cpio->damaged_at_start.report(a, damaged_header_message);
        return KOFREL_EOF;
    }
    r = record_hardlink(a, cpio, entry);
    return r != KOFREL_OK ? r : decoded;
}

static int kofrel_read_format_cpio_read_header(kofrel_read *a, kofrel_entry *entry) {
    cpio_state *cpio = kofrel::format_state<cpio_state>(a);
    cpio->bytes_left = cpio->padding_left = 0;
    return read_member_header(a, cpio, entry);
}

static int kofrel_read_format_cpio_read_data(kofrel_read *a, const void **block, size_t *size,
                                             int64_t *offset) {
    cpio_state *cpio = kofrel::format_state<cpio_state>(a);
    *block = nullptr;
    *size = 0;
    *offset = cpio->data_offset;
    if (cpio->bytes_left > 0) {
        ssize_t avail = 0;
        const void *p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr)
            return truncated(a, avail);
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(avail), cpio->bytes_left);
        *block = p;
        *size = static_cast<size_t>(n);
        cpio->data_offset += static_cast<int64_t>(n);
        cpio->bytes_left -= n;
        kofrel::read_consume(a, static_cast<int64_t>(n));
        return KOFREL_OK;
    }
    if (cpio->padding_left > 0) {
        if (kofrel::read_skip(a, static_cast<int64_t>(cpio->padding_left)) < 0)
            return KOFREL_FATAL;
        cpio->padding_left = 0;
    }
    return KOFREL_EOF;
}

/* Member data and its padding, passed over by seeking where the input
 * can; a short archive ends as it does when the data is read. */
static int kofrel_read_format_cpio_skip(kofrel_read *a) {
    cpio_state *cpio = kofrel::format_state<cpio_state>(a);
    /* Both were checked against the format's limits on the way in. */
    const auto rest = static_cast<int64_t>(cpio->bytes_left + cpio->padding_left);
    const int64_t skipped = kofrel::read_skip_lenient(a, rest);
    if (skipped != rest) {
        const auto data = static_cast<int64_t>(cpio->bytes_left);
        if (skipped < data)
            return truncated(a, skipped < 0 ? -1 : 0);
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
    cpio_state *cpio = kofrel::format_state<cpio_state>(a);
    *entry_offset = cpio->data_offset;
    return static_cast<int64_t>(cpio->bytes_left);
}

static int kofrel_read_format_cpio_stored_data_taken(kofrel_read *a, int64_t n) {
    cpio_state *cpio = kofrel::format_state<cpio_state>(a);
    cpio->data_offset += n;
    cpio->bytes_left -= static_cast<uint64_t>(n);
    return kofrel::read_skip(a, n) < 0 ? KOFREL_FATAL : KOFREL_OK;
}

static int kofrel_read_format_cpio_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

static const kofrel::read_format_ops cpio_read_ops = {
    .name = "cpio",
    .bid = kofrel_read_format_cpio_bid,
    .read_header = kofrel_read_format_cpio_read_header,
    .read_data = kofrel_read_format_cpio_read_data,
    .read_data_skip = kofrel_read_format_cpio_skip,
    .stored_data = kofrel_read_format_cpio_stored_data,
    .stored_data_taken = kofrel_read_format_cpio_stored_data_taken,
    .cleanup = kofrel_read_format_cpio_cleanup,
};

void kofrel::read_cpio_set_link_limits(kofrel_handle *h, size_t groups, uint64_t name_bytes) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel::read_cpio_set_link_limits");
    for (kofrel_format_descriptor &slot : a->formats) {
        if (slot.ops == &cpio_read_ops && slot.data) {
            auto *cpio = static_cast<cpio_state *>(slot.data.get());
            cpio->link_group_limit = groups;
            cpio->link_name_limit = name_bytes;
        }
    }
}

extern "C" int kofrel_read_support_format_cpio(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_cpio");
    return kofrel::read_register_format<cpio_state>(a, cpio_read_ops);
}
