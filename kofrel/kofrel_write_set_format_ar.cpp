/*
 * The ar writers, BSD and SVR4/GNU: a 60-byte header of space-padded ASCII
 * fields per member, the data, and a "\n" after data of odd length.
 * Members are named by their base name.  Long names: BSD writes them at
 * the start of the data ("#1/N"); SVR4 refers into a filename table ("//")
 * that the caller writes as an ordinary entry, in one data call, before
 * the first member that needs it.  Symbol tables ("/", "__.SYMDEF") are
 * likewise the caller's.  Every other member must be a regular file.
 * The layout is in kofrel_ar_layout.h.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "kofrel_ar_layout.h"
#include "kofrel_write_private.h"

namespace {

namespace ar = kofrel::ar;
using kofrel::field;

using header_block = std::array<char, ar::header_size>;

enum class variant { bsd, svr4 };

/* The most digits the offset of an SVR4 long name, and the length of a
 * BSD one, may take in the name field after their prefixes. */
constexpr size_t max_offset_digits = ar::name_field.width - 1;
constexpr size_t max_length_digits = ar::name_field.width - ar::bsd_long_name_prefix.size();

/* ---- Numbers (no I/O) --------------------------------------------------- */

/* Writes `value` in `base` left-aligned into the space-filled field.  A
 * negative value fills it with '0', one with too many digits with the
 * largest digit; both fail. */
bool format_number(std::span<char> field, int64_t value, unsigned base) {
    if (value < 0) {
        std::fill(field.begin(), field.end(), '0');
        return false;
    }
    char digits[24];
    size_t n = 0;
    auto v = static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % base);
        v /= base;
    } while (v != 0);
    if (n > field.size()) {
        std::fill(field.begin(), field.end(), static_cast<char>('0' + base - 1));
        return false;
    }
    std::reverse_copy(digits, digits + n, field.begin());
    return true;
}

std::span<char> field_of(header_block &h, field f) {
    return std::span<char>(h).subspan(f.offset, f.width);
}

bool format_decimal(header_block &h, field f, int64_t value) {
    return format_number(field_of(h, f), value, 10);
}

bool format_octal(header_block &h, field f, int64_t value) {
    return format_number(field_of(h, f), value, 8);
}

void put_name(header_block &h, std::string_view text) {
    std::copy(text.begin(), text.end(), h.begin() + static_cast<ptrdiff_t>(ar::name_field.offset));
}

constexpr header_block make_blank_header() {
    header_block h{};
    std::fill(h.begin(), h.end(), ' ');
    h[ar::magic_field.offset] = ar::header_magic[0];
    h[ar::magic_field.offset + 1] = ar::header_magic[1];
    return h;
}

constexpr header_block blank_header = make_blank_header();

/* ---- Writer state ------------------------------------------------------- */

struct ar_write_state : kofrel_state {
    bool archive_started = false; /* the global header is written */
    uint64_t bytes_left = 0;      /* data the current member still takes */
    unsigned padding = 0;         /* 1 after data of odd length */
    bool is_filename_table = false;
    bool filename_table_captured = false;
    std::string filename_table; /* as the caller wrote it */
};

ar_write_state *state_of(kofrel_write *a) {
    return kofrel::write_format_state<ar_write_state>(a);
}

/* The entry is not written, and the archive stays as it was, so that the
 * caller can go on with the next one: the current entry failed, which is
 * what KOFREL_FAILED tells (a warning would say it was written). */
int refuse(kofrel_write *a, int error_number, const char *message) {
    kofrel_set_error(a, error_number, "%s", message);
    return KOFREL_FAILED;
}

int start_archive(kofrel_write *a, ar_write_state *state) {
    if (state->archive_started)
        return KOFREL_OK;
    state->archive_started = true;
    return kofrel::write_output(a, ar::global_header.data(), ar::global_header.size());
}

/* ---- Names -------------------------------------------------------------- */

/* What the name field says, and the name a BSD member carries in its data. */
struct member_name {
    bool pseudo = false;          /* a symbol or filename table */
    bool filename_table = false;
    std::string_view data_prefix; /* a BSD long name, written before the data */
};

/* The name field of a member whose SVR4 name is too long for it: "/" and
 * the offset of the name in the filename table written earlier. */
int name_svr4_long(kofrel_write *a, ar_write_state *state, header_block &h,
                   std::string_view base) {
    if (!state->filename_table_captured)
        return refuse(a, EINVAL, "Can't find string table");
    std::string pattern;
    try {
        pattern.assign(base).append(ar::filename_table_terminator);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate filename buffer");
        return KOFREL_FATAL;
    }
    const size_t offset = state->filename_table.find(pattern);
    if (offset == std::string::npos)
        return refuse(a, EINVAL, "Invalid string table");
    h[ar::name_field.offset] = '/';
    const field digits{ar::name_field.offset + 1, max_offset_digits};
    if (!format_decimal(h, digits, static_cast<int64_t>(offset)))
        return refuse(a, ERANGE, "string table offset too large");
    return KOFREL_OK;
}

int name_member(kofrel_write *a, ar_write_state *state, variant v, std::string_view path,
                header_block &h, member_name &name) {
    if (path == ar::svr4_symbol_table || path == ar::bsd_symbol_table) {
        name.pseudo = true;
        put_name(h, path);
        return KOFREL_OK;
    }
    if (path == ar::svr4_filename_table) {
        name.pseudo = name.filename_table = true;
        put_name(h, path);
        return KOFREL_OK;
    }
    const std::string_view base = path.substr(path.rfind('/') + 1); /* npos + 1 is 0 */
    if (base.empty())
        return refuse(a, EINVAL, "Invalid filename");
    if (v == variant::svr4) {
        if (base.size() > ar::svr4_short_name_max)
            return name_svr4_long(a, state, h, base);
        put_name(h, base);
        h[ar::name_field.offset + base.size()] = '/';
        return KOFREL_OK;
    }
    if (base.size() <= ar::bsd_short_name_max && base.find(' ') == std::string_view::npos) {
        put_name(h, base);
        return KOFREL_OK;
    }
    put_name(h, ar::bsd_long_name_prefix);
    const field digits{ar::name_field.offset + ar::bsd_long_name_prefix.size(),
                       max_length_digits};
    if (!format_decimal(h, digits, static_cast<int64_t>(base.size())))
        return refuse(a, ERANGE, "File name too long");
    name.data_prefix = base;
    return KOFREL_OK;
}

/* Time, owner, group and mode, which the filename table goes without. */
int format_attributes(kofrel_write *a, header_block &h, kofrel_entry *entry) {
    if (!format_decimal(h, ar::mtime_field, kofrel_entry_mtime(entry)))
        return refuse(a, ERANGE, "File modification time too large");
    if (!format_decimal(h, ar::uid_field, static_cast<int32_t>(kofrel_entry_uid(entry))))
        return refuse(a, ERANGE, "Numeric user ID too large");
    if (!format_decimal(h, ar::gid_field, static_cast<int32_t>(kofrel_entry_gid(entry))))
        return refuse(a, ERANGE, "Numeric group ID too large");
    if (!format_octal(h, ar::mode_field, kofrel_entry_mode(entry)))
        return refuse(a, ERANGE, "Numeric mode too large");
    return KOFREL_OK;
}

/* ---- Format callbacks ---------------------------------------------------- */

/* Nothing of a member is written unless its whole header is right, so that
 * the caller can go on with the next entry. */
int ar_write_header(kofrel_write *a, kofrel_entry *entry, variant v) {
    ar_write_state *state = state_of(a);
    state->is_filename_table = false;
    state->bytes_left = state->padding = 0;
    const char *pathname = kofrel_entry_pathname(entry);
    if (pathname == nullptr || pathname[0] == '\0')
        return refuse(a, EINVAL, "Invalid filename");
    int r = start_archive(a, state);
    if (r != KOFREL_OK)
        return r;

    header_block h = blank_header;
    member_name name;
    r = name_member(a, state, v, pathname, h, name);
    if (r != KOFREL_OK)
        return r;
    if (!name.filename_table) {
        r = format_attributes(a, h, entry);
        if (r != KOFREL_OK)
            return r;
        if (!name.pseudo && kofrel_entry_filetype(entry) != KOFREL_TYPE_REG)
            return refuse(a, EINVAL, "Regular file required for non-pseudo member");
    }
    const int64_t data_size = kofrel_entry_size(entry);
    const auto prefix_size = static_cast<int64_t>(name.data_prefix.size());
    if (data_size < 0 || !format_decimal(h, ar::size_field, data_size + prefix_size))
        return refuse(a, ERANGE, "File size out of range");

    r = kofrel::write_output(a, h.data(), h.size());
    if (r == KOFREL_OK && !name.data_prefix.empty())
        r = kofrel::write_output(a, name.data_prefix.data(), name.data_prefix.size());
    if (r != KOFREL_OK)
        return r;
    state->bytes_left = static_cast<uint64_t>(data_size);
    state->padding = static_cast<unsigned>((data_size + prefix_size) & 1);
    state->is_filename_table = name.filename_table;
    return KOFREL_OK;
}

int ar_write_header_bsd(kofrel_write *a, kofrel_entry *entry) {
    return ar_write_header(a, entry, variant::bsd);
}

int ar_write_header_svr4(kofrel_write *a, kofrel_entry *entry) {
    return ar_write_header(a, entry, variant::svr4);
}

/* The filename table is kept, to find the long names of later members in. */
int capture_filename_table(kofrel_write *a, ar_write_state *state, const void *bytes,
                           size_t length) {
    if (state->filename_table_captured) {
        kofrel_set_error(a, EINVAL, "More than one string tables exist");
        return KOFREL_WARN;
    }
    try {
        state->filename_table.assign(static_cast<const char *>(bytes), length);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate strtab buffer");
        return KOFREL_FATAL;
    }
    state->filename_table_captured = true;
    return KOFREL_OK;
}

/* Bytes beyond the declared size are dropped: the header promised it. */
ssize_t ar_write_data(kofrel_write *a, const void *bytes, size_t length) {
    ar_write_state *state = state_of(a);
    length = static_cast<size_t>(std::min<uint64_t>(length, state->bytes_left));
    if (length == 0)
        return 0;
    if (state->is_filename_table) {
        const int r = capture_filename_table(a, state, bytes, length);
        if (r != KOFREL_OK)
            return r;
    }
    const int r = kofrel::write_output(a, bytes, length);
    if (r != KOFREL_OK)
        return r;
    state->bytes_left -= length;
    return static_cast<ssize_t>(length);
}

int64_t ar_data_room(kofrel_write *a) {
    const ar_write_state *state = state_of(a);
    return state->is_filename_table ? 0 : static_cast<int64_t>(state->bytes_left);
}

void ar_data_taken(kofrel_write *a, int64_t n) {
    state_of(a)->bytes_left -= static_cast<uint64_t>(n);
}

/* A member shorter than its header says is filled with zeros, so that the
 * members after it are still found; it is reported all the same. */
int ar_finish_entry(kofrel_write *a) {
    ar_write_state *state = state_of(a);
    int status = KOFREL_OK;
    if (state->bytes_left > 0) {
        status = kofrel::write_nulls(a, static_cast<size_t>(state->bytes_left));
        if (status != KOFREL_OK)
            return status;
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Entry remaining bytes larger than 0");
        status = KOFREL_WARN;
        state->bytes_left = 0;
    }
    if (state->padding > 0) {
        state->padding = 0;
        const int r = kofrel::write_output(a, &ar::padding_byte, 1);
        if (r != KOFREL_OK)
            return r;
    }
    return status;
}

/* An archive without members is the global header alone.  The last block
 * is not padded: binutils ar takes bytes after the last member for a
 * malformed archive. */
int ar_finish(kofrel_write *a) {
    if (a->compressor.write == nullptr)
        return KOFREL_OK;
    const int r = start_archive(a, state_of(a));
    kofrel_write_set_bytes_in_last_block(a, 1);
    return r;
}

int ar_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

constexpr kofrel::write_format_ops ar_write_ops(int code, const char *format_name,
                                                int (*write_header)(kofrel_write *,
                                                                    kofrel_entry *)) {
    return {
        .name = "ar",
        .code = code,
        .format_name = format_name,
        .pad_uncompressed = false,
        .write_header = write_header,
        .write_data = ar_write_data,
        .finish_entry = ar_finish_entry,
        .finish = ar_finish,
        .destroy = ar_destroy,
        .data_room = ar_data_room,
        .data_taken = ar_data_taken,
    };
}

constexpr kofrel::write_format_ops bsd_write_ops =
    ar_write_ops(KOFREL_FORMAT_AR_BSD, "ar (BSD)", ar_write_header_bsd);
constexpr kofrel::write_format_ops svr4_write_ops =
    ar_write_ops(KOFREL_FORMAT_AR_GNU, "ar (GNU/SVR4)", ar_write_header_svr4);

} // namespace

extern "C" int kofrel_write_set_format_ar_bsd(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_ar_bsd");
    return kofrel::write_select_format<ar_write_state>(a, bsd_write_ops);
}

extern "C" int kofrel_write_set_format_ar_svr4(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_ar_svr4");
    return kofrel::write_select_format<ar_write_state>(a, svr4_write_ops);
}
