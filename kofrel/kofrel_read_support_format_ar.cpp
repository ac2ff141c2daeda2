/*
 * The ar reader: the archives that hold static libraries and Debian
 * packages, in the SVR4/GNU variant (a "//" member holds the long names,
 * "/N" refers to them) and the BSD variant ("#1/N": the name opens the
 * member's data).  The variant is guessed from the first member name that
 * tells, and kept for the archive.  Symbol tables and the filename table
 * come out as entries of their own, as ar keeps them; every member is a
 * regular file, whatever its mode field says, as ar extracts it.  The
 * layout is in kofrel_ar_layout.h.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "kofrel_ar_layout.h"
#include "kofrel_read_private.h"
#include "kofrel_read_toolkit.h"

namespace {

namespace ar = kofrel::ar;
using kofrel::header_view;

constexpr const char *damaged_archive = "Damaged ar archive";
constexpr const char *truncated_archive = "Truncated ar archive";

/* Eight bytes of magic: more evidence than cpio's six. */
constexpr int global_header_bid = 64;

/* ---- Numbers (no I/O) --------------------------------------------------- */

/* Leading blanks, then the digits of Base up to the first other byte; a
 * field without digits reads as 0.  The times, owners and modes of real
 * archives are read so: GNU ar leaves them blank in its filename table. */
template <unsigned Base>
uint64_t lenient_number(std::string_view field) {
    size_t i = field.find_first_not_of(" \t");
    if (i == std::string_view::npos)
        return 0;
    return kofrel::scan_digits<Base>(field, i);
}

/* Decimal digits between blanks and nothing else: the size of a member,
 * and the length of a BSD long name, frame what follows, so anything else
 * there is damage. */
kofrel::field_number strict_decimal(std::string_view field) {
    size_t i = field.find_first_not_of(' ');
    if (i == std::string_view::npos)
        return {0, false};
    const size_t digits_start = i;
    const uint64_t value = kofrel::scan_digits<10>(field, i);
    const bool only_blanks_after = field.find_first_not_of(' ', i) == std::string_view::npos;
    return {kofrel::signed_value(value, false), i > digits_start && only_blanks_after};
}

/* ---- Names (no I/O) ----------------------------------------------------- */

enum class member_kind {
    filename_table,  /* "//" */
    table_reference, /* "/" and digits: a name in the filename table */
    bsd_long_name,   /* "#1/" and the name's length */
    symbol_table,    /* "/" */
    plain,           /* everything else, "__.SYMDEF" included */
};

/* The variant a member's name field reveals, or KOFREL_FORMAT_AR when it
 * tells nothing. */
int variant_of(std::string_view raw_name) {
    if (raw_name.starts_with(ar::bsd_long_name_prefix))
        return KOFREL_FORMAT_AR_BSD;
    if (raw_name.find('/') != std::string_view::npos)
        return KOFREL_FORMAT_AR_GNU;
    if (raw_name.starts_with(ar::bsd_symbol_table))
        return KOFREL_FORMAT_AR_BSD;
    return KOFREL_FORMAT_AR;
}

/* The name without its padding, and without the "/" that ends an SVR4
 * name (the pseudo members' names are all slashes, and keep them). */
std::string_view trimmed_name(std::string_view raw_name) {
    std::string_view name = raw_name.substr(0, raw_name.find_last_not_of(' ') + 1);
    if (!name.empty() && name.front() != '/' && name.back() == '/')
        name.remove_suffix(1);
    return name;
}

member_kind kind_of(std::string_view name) {
    if (name == ar::svr4_filename_table)
        return member_kind::filename_table;
    if (name.size() > 1 && name[0] == '/' && name[1] >= '0' && name[1] <= '9')
        return member_kind::table_reference;
    if (name.starts_with(ar::bsd_long_name_prefix))
        return member_kind::bsd_long_name;
    if (name == ar::svr4_symbol_table)
        return member_kind::symbol_table;
    return member_kind::plain;
}

/*
 * Checks the filename table and makes each of its names a C string: every
 * "/" must end a name, followed by "\n", and both become NULs.  A table
 * whose last byte is not part of such an ending must end in "\n" (or "`",
 * as some writers pad it).  The last byte becomes a NUL either way, so that
 * every name found in the table ends within it.
 */
bool terminate_filename_table(std::string &table) {
    if (table.empty())
        return false;
    const size_t last = table.size() - 1;
    size_t i = 0;
    while (i < last) {
        if (table[i] == '/') {
            if (table[i + 1] != '\n')
                return false;
            table[i] = table[i + 1] = '\0';
            i += 2;
        } else {
            ++i;
        }
    }
    if (i == last && table[last] != '\n' && table[last] != '`')
        return false;
    table[last] = '\0';
    return true;
}

/* ---- Reader state ------------------------------------------------------- */

struct ar_state : kofrel_state {
    bool global_header_read = false;
    uint64_t bytes_left = 0;   /* data of the current member not yet handed out */
    int64_t data_offset = 0;   /* offset within the member of the next block */
    uint64_t padding_left = 0; /* the byte after data of odd length */
    bool filename_table_read = false;
    std::string filename_table; /* its names NUL-terminated; empty: none usable */
    std::string name;           /* reused from member to member */
};

/* ---- Small helpers ------------------------------------------------------ */

int no_memory(kofrel_read *a, const char *message) {
    kofrel_set_error(a, ENOMEM, "%s", message);
    return KOFREL_FATAL;
}

int invalid(kofrel_read *a, const char *message) {
    kofrel_set_error(a, EINVAL, "%s", message);
    return KOFREL_WARN;
}

const char *format_name_of(int code) {
    switch (code) {
    case KOFREL_FORMAT_AR_GNU: return "ar (GNU/SVR4)";
    case KOFREL_FORMAT_AR_BSD: return "ar (BSD)";
    default: return "ar";
    }
}

void set_format(kofrel_read *a, int code) {
    a->format_code = code;
    a->format_name = format_name_of(code);
}

/* Reads `size` bytes of the archive into `out`, as they arrive, so that
 * memory grows only with input that is really there. */
int read_bytes(kofrel_read *a, std::string &out, uint64_t size, const char *truncated_message,
               const char *no_memory_message) {
    out.clear();
    while (out.size() < size) {
        ssize_t avail = 0;
        const void *p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr)
            return kofrel::truncated(a, avail, truncated_message);
        const auto n = static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(avail), size - out.size()));
        try {
            out.append(static_cast<const char *>(p), n);
        } catch (const std::bad_alloc &) {
            return no_memory(a, no_memory_message);
        }
        kofrel::read_consume(a, static_cast<int64_t>(n));
    }
    return KOFREL_OK;
}

/* The fields every member header carries, with the data bookkeeping they
 * imply; KOFREL_FATAL when the size does not frame the member. */
int parse_common_fields(kofrel_read *a, ar_state *state, const header_view &h,
                        kofrel_entry *entry) {
    kofrel::number_parser parser;
    const int64_t size = parser.parse(strict_decimal, h, ar::size_field);
    if (!parser.ok())
        return parser.report(a, damaged_archive);
    kofrel_entry_set_mtime(entry, static_cast<int64_t>(lenient_number<10>(h.raw(ar::mtime_field))),
                           0);
    kofrel_entry_set_uid(entry, static_cast<int64_t>(lenient_number<10>(h.raw(ar::uid_field))));
    kofrel_entry_set_gid(entry, static_cast<int64_t>(lenient_number<10>(h.raw(ar::gid_field))));
    const auto mode = static_cast<mode_t>(lenient_number<8>(h.raw(ar::mode_field)));
    kofrel_entry_set_mode(entry, S_IFREG | (mode & 07777));
    kofrel_entry_set_size(entry, size);
    state->bytes_left = static_cast<uint64_t>(size);
    state->padding_left = static_cast<uint64_t>(size) & 1;
    state->data_offset = 0;
    return KOFREL_OK;
}

/* ---- Members by kind ---------------------------------------------------- */

int read_filename_table(kofrel_read *a, ar_state *state, kofrel_entry *entry) {
    kofrel_entry_copy_pathname(entry, "//");
    if (state->bytes_left == 0)
        return invalid(a, "Invalid string table");
    if (state->filename_table_read)
        return invalid(a, "More than one string tables exist");
    state->filename_table_read = true;
    const int r = read_bytes(a, state->filename_table, state->bytes_left, truncated_archive,
                             "Can't allocate filename table buffer");
    if (r != KOFREL_OK)
        return r;
    state->bytes_left = 0;
    kofrel_entry_set_size(entry, 0);
    if (!terminate_filename_table(state->filename_table)) {
        state->filename_table.clear();
        return invalid(a, "Invalid string table");
    }
    return KOFREL_OK;
}

/* A name at an offset of the filename table; one that is not there leaves
 * the entry the name as read. */
int resolve_table_reference(kofrel_read *a, ar_state *state, std::string_view reference,
                            kofrel_entry *entry) {
    const uint64_t offset = lenient_number<10>(reference.substr(1));
    const std::string &table = state->filename_table;
    const char *name = offset < table.size() ? table.c_str() + offset : "";
    if (name[0] == '\0') {
        kofrel_entry_copy_pathname(entry, state->name.c_str());
        return invalid(a, "Can't find long filename for entry");
    }
    kofrel_entry_copy_pathname(entry, name);
    return KOFREL_OK;
}

/* The name opens the data and is counted in its size. */
int read_bsd_long_name(kofrel_read *a, ar_state *state, std::string_view raw_name,
                       kofrel_entry *entry) {
    const kofrel::field_number length =
        strict_decimal(raw_name.substr(ar::bsd_long_name_prefix.size()));
    if (!length.well_formed || static_cast<uint64_t>(length.value) > state->bytes_left) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Bad input file size");
        return KOFREL_FATAL;
    }
    const auto name_length = static_cast<uint64_t>(length.value);
    const int r = read_bytes(a, state->name, name_length, "Truncated input file",
                             "Can't allocate fname buffer");
    if (r != KOFREL_OK)
        return r;
    state->name.resize(std::strlen(state->name.c_str())); /* padded with NULs by some writers */
    state->bytes_left -= name_length;
    kofrel_entry_set_size(entry, static_cast<int64_t>(state->bytes_left));
    kofrel_entry_copy_pathname(entry, state->name.c_str());
    return KOFREL_OK;
}

/* The global header, once, before the first member. */
int read_global_header(kofrel_read *a, ar_state *state) {
    ssize_t avail = 0;
    if (kofrel::read_ahead(a, ar::global_header.size(), &avail) == nullptr)
        return kofrel::truncated(a, avail, truncated_archive);
    kofrel::read_consume(a, static_cast<int64_t>(ar::global_header.size()));
    state->global_header_read = true;
    set_format(a, KOFREL_FORMAT_AR);
    return KOFREL_OK;
}

/* The next member header, copied out of the read-ahead; KOFREL_EOF where
 * the input ends between members. */
int take_member_header(kofrel_read *a, std::array<char, ar::header_size> &header) {
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, ar::header_size, &avail);
    if (p == nullptr) {
        /* A member header cut short is not the end of the archive.  The
         * look-ahead tells the bytes left only to the call that finds the
         * end (a bid may have been that call), so ask again for one. */
        if (avail >= 0 && kofrel::read_ahead(a, 1, nullptr) == nullptr)
            return KOFREL_EOF;
        return kofrel::truncated(a, avail, truncated_archive);
    }
    std::memcpy(header.data(), p, ar::header_size);
    kofrel::read_consume(a, static_cast<int64_t>(ar::header_size));
    return KOFREL_OK;
}

} // namespace

/* ---- Format slot functions ---------------------------------------------- */

static int kofrel_read_format_ar_bid(kofrel_read *a) {
    if (a->format_code != 0 && (a->format_code & KOFREL_FORMAT_BASE_MASK) != KOFREL_FORMAT_AR)
        return kofrel::bid::none;
    const void *p = kofrel::read_ahead(a, ar::global_header.size(), nullptr);
    if (p == nullptr ||
        std::string_view(static_cast<const char *>(p), ar::global_header.size()) !=
            ar::global_header)
        return kofrel::bid::none;
    return global_header_bid;
}

static int kofrel_read_format_ar_read_header(kofrel_read *a, kofrel_entry *entry) {
    auto *state = kofrel::format_state<ar_state>(a);
    state->bytes_left = state->padding_left = 0;
    state->data_offset = 0;
    if (!state->global_header_read) {
        const int r = read_global_header(a, state);
        if (r != KOFREL_OK)
            return r;
    }
    std::array<char, ar::header_size> bytes;
    int r = take_member_header(a, bytes);
    if (r != KOFREL_OK)
        return r;
    const header_view h(bytes.data());
    /* The fields no longer line up: what follows cannot be framed. */
    if (h.raw(ar::magic_field) != ar::header_magic) {
        kofrel_set_error(a, EINVAL, "Incorrect file header signature");
        return KOFREL_FATAL;
    }

    const std::string_view raw_name = h.text(ar::name_field);
    if (a->format_code == KOFREL_FORMAT_AR)
        set_format(a, variant_of(raw_name));
    const std::string_view name = trimmed_name(raw_name);
    try {
        state->name.assign(name);
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate fname buffer");
    }

    r = parse_common_fields(a, state, h, entry);
    if (r != KOFREL_OK)
        return r;
    switch (kind_of(name)) {
    case member_kind::filename_table: return read_filename_table(a, state, entry);
    case member_kind::table_reference: return resolve_table_reference(a, state, name, entry);
    case member_kind::bsd_long_name: return read_bsd_long_name(a, state, raw_name, entry);
    case member_kind::symbol_table:
    case member_kind::plain: break;
    }
    kofrel_entry_copy_pathname(entry, state->name.c_str());
    return KOFREL_OK;
}

static int kofrel_read_format_ar_read_data(kofrel_read *a, const void **block, size_t *size,
                                           int64_t *offset) {
    auto *state = kofrel::format_state<ar_state>(a);
    *block = nullptr;
    *size = 0;
    *offset = state->data_offset;
    if (state->bytes_left > 0) {
        ssize_t avail = 0;
        const void *p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr)
            return kofrel::truncated(a, avail, truncated_archive);
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(avail), state->bytes_left);
        *block = p;
        *size = static_cast<size_t>(n);
        state->data_offset += static_cast<int64_t>(n);
        state->bytes_left -= n;
        kofrel::read_consume(a, static_cast<int64_t>(n));
        return KOFREL_OK;
    }
    if (state->padding_left > 0) {
        if (kofrel::read_skip(a, static_cast<int64_t>(state->padding_left)) < 0)
            return KOFREL_FATAL;
        state->padding_left = 0;
    }
    return KOFREL_EOF;
}

/* A member cut short fails here as it does when its data is read: the
 * next header would otherwise find the end of the input and end the
 * archive as if nothing were missing. */
static int kofrel_read_format_ar_skip(kofrel_read *a) {
    auto *state = kofrel::format_state<ar_state>(a);
    /* Both come from a ten-digit field: no overflow. */
    const auto rest = static_cast<int64_t>(state->bytes_left + state->padding_left);
    if (kofrel::read_skip(a, rest) < 0)
        return KOFREL_FATAL;
    state->data_offset += static_cast<int64_t>(state->bytes_left);
    state->bytes_left = state->padding_left = 0;
    return KOFREL_OK;
}

static int64_t kofrel_read_format_ar_stored_data(kofrel_read *a, int64_t *entry_offset) {
    auto *state = kofrel::format_state<ar_state>(a);
    *entry_offset = state->data_offset;
    return static_cast<int64_t>(state->bytes_left);
}

static int kofrel_read_format_ar_stored_data_taken(kofrel_read *a, int64_t n) {
    auto *state = kofrel::format_state<ar_state>(a);
    state->data_offset += n;
    state->bytes_left -= static_cast<uint64_t>(n);
    return kofrel::read_skip(a, n) < 0 ? KOFREL_FATAL : KOFREL_OK;
}

static int kofrel_read_format_ar_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

static const kofrel::read_format_ops ar_read_ops = {
    .name = "ar",
    .bid = kofrel_read_format_ar_bid,
    .read_header = kofrel_read_format_ar_read_header,
    .read_data = kofrel_read_format_ar_read_data,
    .read_data_skip = kofrel_read_format_ar_skip,
    .stored_data = kofrel_read_format_ar_stored_data,
    .stored_data_taken = kofrel_read_format_ar_stored_data_taken,
    .cleanup = kofrel_read_format_ar_cleanup,
};

extern "C" int kofrel_read_support_format_ar(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_ar");
    return kofrel::read_register_format<ar_state>(a, ar_read_ops);
}
