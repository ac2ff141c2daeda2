/*
 * The ar writers, BSD and SVR4/GNU: a 60-byte header of space-padded ASCII
 * fields per member, the data, and a "\n" after data of odd length.
 * Members are named by their base name.  Long names: BSD writes them at
 * the start of the data ("#1/N"); SVR4 refers into a filename table ("//")
 * that the caller writes as an ordinary entry, in one data call, before
 * the first member that needs it.  Symbol tables ("/", "__.SYMDEF") are
 * likewise the caller's.  Every other member must be a regular file.
 *
 * With the "symbol-table" option the SVR4 writer makes both tables itself,
 * as binutils ar does, unless the caller's first entry is a table: it
 * holds the members back (in memory up to a bound, then in an unnamed
 * temporary file) and writes at the end the symbol index of the ELF
 * objects among them, the filename table, and then the members, so that
 * a static library links without ranlib.  The layout is in
 * kofrel_ar_layout.h, the index in kofrel_ar_symbols.h.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kofrel_ar_layout.h"
#include "kofrel_ar_symbols.h"
#include "kofrel_write_disk_fd.h" /* unique_fd, write_fully */
#include "kofrel_write_private.h"

namespace {

namespace ar = kofrel::ar;
using kofrel::field;

using header_block = std::array<char, ar::header_size>;
using bytes_view = std::span<const unsigned char>;

enum class variant { bsd, svr4 };

/* The most digits the offset of an SVR4 long name, and the length of a
 * BSD one, may take in the name field after their prefixes. */
constexpr size_t max_offset_digits = ar::name_field.width - 1;
constexpr size_t max_length_digits = ar::name_field.width - ar::bsd_long_name_prefix.size();

/* Held-back member data kept in memory before all of it moves to a
 * temporary file, and the pieces it is read back in from there. */
constexpr uint64_t default_memory_bound = uint64_t{32} << 20;
constexpr uint64_t copy_piece = uint64_t{1} << 20;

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

/* "/N": the name at offset N of the filename table; false when N takes
 * more digits than the field has. */
bool put_long_name_reference(header_block &h, uint64_t offset) {
    h[ar::name_field.offset] = '/';
    const field digits{ar::name_field.offset + 1, max_offset_digits};
    return format_decimal(h, digits, static_cast<int64_t>(offset));
}

/* ---- Held-back members ---------------------------------------------------- */

int no_memory(kofrel_write *a, const char *message) {
    kofrel_set_error(a, ENOMEM, "%s", message);
    return KOFREL_FATAL;
}

int system_failure(kofrel_write *a, const char *message) {
    kofrel_set_error(a, errno, "%s", message);
    return KOFREL_FATAL;
}

/* An unnamed file in $TMPDIR (else /tmp), gone when it is closed.  A file
 * system without unnamed files gets a named one, removed at once. */
int open_unnamed_file() {
    const char *env = std::getenv("TMPDIR");
    const char *dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;
    std::array<char, 4096> path;
    if (std::snprintf(path.data(), path.size(), "%s/kofrel-ar-XXXXXX", dir) >=
        static_cast<int>(path.size())) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int named = ::mkostemp(path.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(path.data());
    return named;
}

/* A read-only mapping of part of a file, released with it. */
class file_mapping {
public:
    file_mapping() = default;
    file_mapping(const file_mapping &) = delete;
    file_mapping &operator=(const file_mapping &) = delete;
    ~file_mapping() {
        if (address_ != nullptr)
            ::munmap(address_, mapped_);
    }

    /* Maps [offset, offset + length), length > 0, from the page it lies in. */
    bool map(int fd, uint64_t offset, uint64_t length) {
        const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t start = offset / page * page;
        if (length > SIZE_MAX - (offset - start)) {
            errno = EFBIG;
            return false;
        }
        mapped_ = static_cast<size_t>(length + (offset - start));
        void *p = ::mmap(nullptr, mapped_, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (p == MAP_FAILED)
            return false;
        address_ = p;
        bytes_ = {static_cast<const unsigned char *>(p) + (offset - start),
                  static_cast<size_t>(length)};
        return true;
    }
    bytes_view bytes() const { return bytes_; }

private:
    void *address_ = nullptr;
    size_t mapped_ = 0;
    bytes_view bytes_;
};

/* The data of the held members, one after the other: in memory up to a
 * bound, then all of it in an unnamed temporary file, so that a large
 * archive does not take unbounded memory.  A failure is kept: nothing
 * held is written after it. */
class member_spool {
public:
    void set_memory_bound(uint64_t bound) { memory_bound_ = bound; }
    uint64_t size() const { return size_; }
    bool failed() const { return failed_; }

    int append(kofrel_write *a, const void *bytes, size_t length) {
        const int r = store(a, static_cast<const unsigned char *>(bytes), length);
        failed_ = failed_ || r != KOFREL_OK;
        if (r == KOFREL_OK)
            size_ += length;
        return r;
    }
    int append_zeros(kofrel_write *a, uint64_t count) {
        static constexpr unsigned char zeros[4096] = {};
        while (count > 0) {
            const auto piece = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
            const int r = append(a, zeros, piece);
            if (r != KOFREL_OK)
                return r;
            count -= piece;
        }
        return KOFREL_OK;
    }
    /* Calls `use` with the held bytes [offset, offset + length); those in
     * the temporary file are mapped for the call only, so that memory
     * holds no more of them than `use` reads. */
    template <class Use>
    int read_back(kofrel_write *a, uint64_t offset, uint64_t length, Use use) {
        if (length == 0) {
            use(bytes_view());
            return KOFREL_OK;
        }
        if (!file_) {
            use(bytes_view(memory_).subspan(offset, length));
            return KOFREL_OK;
        }
        file_mapping mapping;
        if (!mapping.map(file_.get(), offset, length))
            return system_failure(a, "Can't map the temporary file of held members");
        use(mapping.bytes());
        return KOFREL_OK;
    }
    /* Writes the held bytes [offset, offset + length) to the archive. */
    int write_back(kofrel_write *a, uint64_t offset, uint64_t length) {
        if (!file_)
            return kofrel::write_output(a, memory_.data() + offset, static_cast<size_t>(length));
        std::vector<unsigned char> buffer;
        try {
            buffer.resize(static_cast<size_t>(std::min(length, copy_piece)));
        } catch (const std::bad_alloc &) {
            return no_memory(a, "Can't allocate memory for held members");
        }
        while (length > 0) {
            const auto piece = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
            const ssize_t n =
                ::pread(file_.get(), buffer.data(), piece, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                return system_failure(a, "Can't read the temporary file of held members");
            }
            const int r = kofrel::write_output(a, buffer.data(), static_cast<size_t>(n));
            if (r != KOFREL_OK)
                return r;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return KOFREL_OK;
    }

private:
    int store(kofrel_write *a, const unsigned char *bytes, size_t length) {
        if (!file_ && length <= memory_bound_ && memory_.size() <= memory_bound_ - length) {
            try {
                memory_.insert(memory_.end(), bytes, bytes + length);
            } catch (const std::bad_alloc &) {
                return no_memory(a, "Can't allocate memory for held members");
            }
            return KOFREL_OK;
        }
        if (!file_) {
            file_.reset(open_unnamed_file());
            if (!file_)
                return system_failure(a, "Can't create a temporary file for held members");
            if (!kofrel::write_fully(file_.get(), memory_.data(), memory_.size()))
                return system_failure(a, "Can't write the temporary file of held members");
            std::vector<unsigned char>().swap(memory_);
        }
        if (!kofrel::write_fully(file_.get(), bytes, length))
            return system_failure(a, "Can't write the temporary file of held members");
        return KOFREL_OK;
    }

    uint64_t memory_bound_ = default_memory_bound;
    uint64_t size_ = 0;
    bool failed_ = false;
    std::vector<unsigned char> memory_;
    unique_fd file_;
};

/* A member held back: its header, complete but for the name field of a
 * long name, and where its data lies in the spool. */
struct held_member {
    header_block header;
    std::string long_name; /* empty: the header names the member */
    uint64_t data_offset;
    uint64_t data_size;
};

/* ---- Writer state ------------------------------------------------------- */

/* Who writes the symbol and filename tables of an SVR4 archive. */
enum class table_maker {
    undecided, /* no header yet */
    caller,    /* the entries the caller writes */
    writer,    /* the writer, from the members it holds back */
};

struct ar_write_state : kofrel_state {
    bool archive_started = false; /* the global header is written */
    uint64_t bytes_left = 0;      /* data the current member still takes */
    unsigned padding = 0;         /* 1 after data of odd length */
    bool is_filename_table = false;
    bool filename_table_captured = false;
    std::string filename_table; /* as the caller wrote it */

    bool make_tables = false; /* the "symbol-table" option */
    table_maker tables = table_maker::undecided;
    member_spool spool;
    std::vector<held_member> held;
};

ar_write_state *state_of(kofrel_write *a) {
    return kofrel::write_format_state<ar_write_state>(a);
}

bool holds_members(const ar_write_state *state) { return state->tables == table_maker::writer; }

/* The first entry decides: a caller who writes a table first keeps
 * writing its own, as without the option. */
void decide_table_maker(ar_write_state *state, std::string_view path) {
    if (state->tables != table_maker::undecided)
        return;
    const bool table_first = path == ar::svr4_symbol_table || path == ar::svr4_filename_table ||
                             path == ar::svr4_symbol_table_64;
    state->tables = state->make_tables && !table_first ? table_maker::writer : table_maker::caller;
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

/* Member bytes go out, or into the spool while members are held back. */
int emit(kofrel_write *a, ar_write_state *state, const void *bytes, size_t length) {
    if (holds_members(state))
        return state->spool.append(a, bytes, length);
    return kofrel::write_output(a, bytes, length);
}

int emit_zeros(kofrel_write *a, ar_write_state *state, uint64_t count) {
    if (holds_members(state))
        return state->spool.append_zeros(a, count);
    return kofrel::write_nulls(a, static_cast<size_t>(count));
}

/* ---- Names -------------------------------------------------------------- */

/* What the name field says, and the name a BSD member carries in its data. */
struct member_name {
    bool pseudo = false;          /* a symbol or filename table */
    bool filename_table = false;
    std::string_view data_prefix; /* a BSD long name, written before the data */
    std::string_view long_name;   /* an SVR4 long name the writer's table will hold */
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
        return no_memory(a, "Can't allocate filename buffer");
    }
    const size_t offset = state->filename_table.find(pattern);
    if (offset == std::string::npos)
        return refuse(a, EINVAL, "Invalid string table");
    if (!put_long_name_reference(h, offset))
        return refuse(a, ERANGE, "string table offset too large");
    return KOFREL_OK;
}

int name_member(kofrel_write *a, ar_write_state *state, variant v, std::string_view path,
                header_block &h, member_name &name) {
    const bool table = path == ar::svr4_symbol_table || path == ar::svr4_filename_table;
    if (table && holds_members(state))
        return refuse(a, EINVAL, "The symbol and filename tables are made by the writer");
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
        if (base.size() > ar::svr4_short_name_max && holds_members(state)) {
            name.long_name = base; /* referred to when the table is made */
            return KOFREL_OK;
        }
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

int hold_member(kofrel_write *a, ar_write_state *state, const header_block &h,
                std::string_view long_name, uint64_t data_size) {
    try {
        state->held.push_back({h, std::string(long_name), state->spool.size(), data_size});
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate memory for held members");
    }
    return KOFREL_OK;
}

/* ---- The writer's tables --------------------------------------------------- */

/* The header of a table the writer makes: binutils gives the symbol index
 * zero times, owners and mode (its 64-bit form the current time, which is
 * zero here too, so that the archive depends on its members alone), and
 * the filename table nothing but its size. */
header_block table_header(std::string_view name, uint64_t size, bool with_attributes) {
    header_block h = blank_header;
    put_name(h, name);
    if (with_attributes)
        for (const field f : {ar::mtime_field, ar::uid_field, ar::gid_field, ar::mode_field})
            format_decimal(h, f, 0);
    format_decimal(h, ar::size_field, static_cast<int64_t>(size));
    return h;
}

/* The filename table of the held members' long names, each followed by
 * "/\n", padded to even length inside its size as binutils pads it; the
 * members' name fields get their references. */
std::string build_filename_table(std::vector<held_member> &held) {
    std::string table;
    for (held_member &m : held) {
        if (m.long_name.empty())
            continue;
        /* An offset takes 15 digits only past a petabyte of names. */
        put_long_name_reference(m.header, table.size());
        table.append(m.long_name).append(ar::filename_table_terminator);
    }
    if (table.size() % 2 != 0)
        table += ar::padding_byte;
    return table;
}

/* The symbols the held members define, their names copied out of the
 * members as each is read back. */
struct held_symbols {
    struct symbol {
        size_t offset, length, member;
    };
    std::string names;
    std::vector<symbol> symbols;

    std::vector<ar::indexed_symbol> indexed() const {
        std::vector<ar::indexed_symbol> out;
        out.reserve(symbols.size());
        for (const symbol &s : symbols)
            out.push_back({std::string_view(names).substr(s.offset, s.length), s.member});
        return out;
    }
};

/* Throws std::bad_alloc. */
int collect_symbols(kofrel_write *a, ar_write_state *state, held_symbols &out) {
    for (size_t i = 0; i < state->held.size(); ++i) {
        const held_member &m = state->held[i];
        const int r = state->spool.read_back(a, m.data_offset, m.data_size, [&](bytes_view b) {
            for (const std::string_view name : ar::object_symbols(b)) {
                out.symbols.push_back({out.names.size(), name.size(), i});
                out.names.append(name);
            }
        });
        if (r != KOFREL_OK)
            return r;
    }
    return KOFREL_OK;
}

/* The symbol index of the held members; the filename table of
 * `filename_table_size` bytes lies between it and them.  Throws
 * std::bad_alloc. */
ar::symbol_index build_index(const std::vector<held_member> &held, const held_symbols &symbols,
                             size_t filename_table_size) {
    std::vector<uint64_t> sizes;
    sizes.reserve(held.size());
    for (const held_member &m : held)
        sizes.push_back(m.data_size);
    const uint64_t table_member =
        filename_table_size == 0 ? 0 : ar::header_size + filename_table_size;
    return ar::build_symbol_index(symbols.indexed(), sizes, table_member);
}

int write_table(kofrel_write *a, std::string_view name, std::string_view data,
                bool with_attributes) {
    if (data.empty())
        return KOFREL_OK;
    const header_block h = table_header(name, data.size(), with_attributes);
    int r = kofrel::write_output(a, h.data(), h.size());
    if (r == KOFREL_OK)
        r = kofrel::write_output(a, data.data(), data.size());
    return r;
}

int write_held_member(kofrel_write *a, member_spool &spool, const held_member &m) {
    int r = kofrel::write_output(a, m.header.data(), m.header.size());
    if (r == KOFREL_OK)
        r = spool.write_back(a, m.data_offset, m.data_size);
    if (r == KOFREL_OK && m.data_size % 2 != 0)
        r = kofrel::write_output(a, &ar::padding_byte, 1);
    return r;
}

/* The archive of the held members, with the tables first. */
int write_held_archive(kofrel_write *a, ar_write_state *state) {
    if (state->spool.failed()) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "The held members were lost");
        return KOFREL_FATAL;
    }
    std::string filename_table;
    ar::symbol_index index;
    int r;
    try {
        filename_table = build_filename_table(state->held);
        held_symbols symbols;
        r = collect_symbols(a, state, symbols);
        if (r != KOFREL_OK)
            return r;
        index = build_index(state->held, symbols, filename_table.size());
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate the symbol table");
    }
    r = start_archive(a, state);
    if (r == KOFREL_OK)
        r = write_table(a, index.name, index.data, true);
    if (r == KOFREL_OK)
        r = write_table(a, ar::svr4_filename_table, filename_table, false);
    for (const held_member &m : state->held)
        if (r == KOFREL_OK)
            r = write_held_member(a, state->spool, m);
    return r;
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
    decide_table_maker(state, pathname);
    int r = holds_members(state) ? KOFREL_OK : start_archive(a, state);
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

    if (holds_members(state)) {
        r = hold_member(a, state, h, name.long_name, static_cast<uint64_t>(data_size));
        if (r != KOFREL_OK)
            return r;
        state->bytes_left = static_cast<uint64_t>(data_size);
        return KOFREL_OK; /* padded when the held members are written */
    }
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
        return no_memory(a, "Can't allocate strtab buffer");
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
    const int r = emit(a, state, bytes, length);
    if (r != KOFREL_OK)
        return r;
    state->bytes_left -= length;
    return static_cast<ssize_t>(length);
}

/* Held members' data goes into the spool, never straight into the
 * archive. */
int64_t ar_data_room(kofrel_write *a) {
    const ar_write_state *state = state_of(a);
    if (state->is_filename_table || holds_members(state))
        return 0;
    return static_cast<int64_t>(state->bytes_left);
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
        status = emit_zeros(a, state, state->bytes_left);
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
    ar_write_state *state = state_of(a);
    const int r = holds_members(state) ? write_held_archive(a, state) : start_archive(a, state);
    kofrel_write_set_bytes_in_last_block(a, 1);
    return r;
}

int ar_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

/* "symbol-table": the writer makes the symbol index and the filename
 * table itself (unless the first entry is a table of the caller's);
 * "symbol-table-memory=N": how many bytes of held members stay in memory
 * before they all go to a temporary file. */
int ar_svr4_options(kofrel_write *a, const char *key, const char *value) {
    ar_write_state *state = state_of(a);
    if (std::strcmp(key, "symbol-table") == 0) {
        state->make_tables = value != nullptr;
        return KOFREL_OK;
    }
    if (std::strcmp(key, "symbol-table-memory") == 0 && value != nullptr) {
        const kofrel::field_number bound = kofrel::parse_decimal(value);
        if (!bound.well_formed || bound.value < 0)
            return KOFREL_WARN;
        state->spool.set_memory_bound(static_cast<uint64_t>(bound.value));
        return KOFREL_OK;
    }
    return KOFREL_WARN;
}

constexpr kofrel::write_format_ops ar_write_ops(int code, const char *format_name,
                                                int (*write_header)(kofrel_write *,
                                                                    kofrel_entry *),
                                                int (*options)(kofrel_write *, const char *,
                                                               const char *)) {
    return {
        .name = "ar",
        .code = code,
        .format_name = format_name,
        .pad_uncompressed = false,
        .write_header = write_header,
        .write_data = ar_write_data,
        .options = options,
        .finish_entry = ar_finish_entry,
        .finish = ar_finish,
        .destroy = ar_destroy,
        .data_room = ar_data_room,
        .data_taken = ar_data_taken,
    };
}

/* The BSD writer takes no option; its symbol table stays the caller's. */
int ar_bsd_options(kofrel_write *, const char *, const char *) { return KOFREL_WARN; }

constexpr kofrel::write_format_ops bsd_write_ops =
    ar_write_ops(KOFREL_FORMAT_AR_BSD, "ar (BSD)", ar_write_header_bsd, ar_bsd_options);
constexpr kofrel::write_format_ops svr4_write_ops =
    ar_write_ops(KOFREL_FORMAT_AR_GNU, "ar (GNU/SVR4)", ar_write_header_svr4, ar_svr4_options);

} // namespace

extern "C" int kofrel_write_set_format_ar_bsd(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_ar_bsd");
    return kofrel::write_select_format<ar_write_state>(a, bsd_write_ops);
}

extern "C" int kofrel_write_set_format_ar_svr4(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_ar_svr4");
    return kofrel::write_select_format<ar_write_state>(a, svr4_write_ops);
}
