/*
 * The streaming zip reader: local file headers front to back.  Stored and
 * deflated members, trailing data descriptors, the ZIP64, extended
 * timestamp ("UT") and Unix owner ("Ux") extra fields, the split-archive
 * marker and a self-extracting executable before the archive.  Every
 * member's sizes and CRC-32 are checked at its end, and the records after
 * the last member are read through to the end record, so that a cut
 * archive fails.  The layout is in kofrel_zip_layout.h.
 *
 * When the archive is a file read as it is, its central directory is read
 * too (kofrel_zip_central.h), for what local headers cannot say: file
 * types and permissions that Unix hosts record, symbolic links, and the
 * sizes of members whose local header defers them to a data descriptor.
 * The data still comes from the local headers, and the directory must
 * agree with them.  The file is then read with pread, so that a member
 * passed over is not read at all (see "Where the bytes come from").  On a
 * pipe only the local headers are read, in order.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "kofrel_crc32.h"
#include "kofrel_inflate.h"
#include "kofrel_io_buffer.h"
#include "kofrel_read_private.h"
#include "kofrel_read_toolkit.h"
#include "kofrel_zip_central.h"
#include "kofrel_zip_layout.h"

namespace {

namespace zip = kofrel::zip;

/* A four-byte signature is stronger evidence than a two-byte magic. */
constexpr int signature_bid = 2 * kofrel::bid::short_magic;

/* How far into an executable a self-extracting archive's first local
 * header is looked for, and the step of the search. */
constexpr int64_t executable_scan_limit = 124000;
constexpr size_t executable_scan_step = 4096;

constexpr size_t inflate_buffer_size = 32768;

/* Members without Unix attributes: not writable by others. */
constexpr mode_t default_file_mode = S_IFREG | 0644;
constexpr mode_t default_dir_mode = S_IFDIR | 0755;

/* A symbolic link's target is its member's data, read with the header;
 * longer than any path a system takes is damage. */
constexpr size_t max_link_target = 32768;

/* The fields of an MS-DOS date and time. */
struct tm dos_fields(unsigned date, unsigned time) {
    struct tm tm {};
    tm.tm_year = static_cast<int>((date >> 9) & 0x7f) + 80;
    tm.tm_mon = static_cast<int>((date >> 5) & 0x0f) - 1;
    tm.tm_mday = static_cast<int>(date & 0x1f);
    tm.tm_hour = static_cast<int>((time >> 11) & 0x1f);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3f);
    tm.tm_sec = static_cast<int>((time << 1) & 0x3e);
    tm.tm_isdst = -1; /* whether daylight saving applies is for mktime to say */
    return tm;
}

/* MS-DOS times are local.  mktime looks the time zone up again on every
 * call (glibc stats its file each time, a system call per member), so the
 * offset from UTC of each local hour is asked for once and kept: the
 * members of an archive share few hours. */
class local_times {
public:
    int64_t to_time(unsigned date, unsigned time) {
        struct tm tm = dos_fields(date, time);
        const uint32_t hour_key = (date << 5) | static_cast<uint32_t>(tm.tm_hour);
        int64_t offset;
        if (const auto it = offsets_.find(hour_key); it != offsets_.end()) {
            offset = it->second;
        } else {
            struct tm hour = tm;
            hour.tm_min = hour.tm_sec = 0;
            struct tm utc_hour = hour;
            offset = static_cast<int64_t>(mktime(&hour)) - static_cast<int64_t>(timegm(&utc_hour));
            remember(hour_key, offset);
        }
        return static_cast<int64_t>(timegm(&tm)) + offset;
    }

private:
    void remember(uint32_t hour_key, int64_t offset) {
        if (offsets_.size() >= max_hours)
            offsets_.clear();
        try {
            offsets_.emplace(hour_key, offset);
        } catch (const std::bad_alloc &) {
            offsets_.clear(); /* asked again next time */
        }
    }

    static constexpr size_t max_hours = 4096;
    std::unordered_map<uint32_t, int64_t> offsets_;
};

/* What the local header (and its extra field) says of one member. */
struct member_header {
    unsigned version = 0;
    unsigned flags = 0;
    unsigned method = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    bool zip64 = false; /* a ZIP64 record: the descriptor's sizes are 64-bit */
    /* The compressed size delimits the data: from the local header, or
     * from the central directory when a descriptor follows the data. */
    bool size_known = false;
    unsigned dos_date = 0, dos_time = 0; /* the mtime without a "UT" record */
    bool has_unix_mtime = false;
    int64_t mtime = 0;
    bool has_atime = false, has_ctime = false;
    int64_t atime = 0, ctime = 0;
    bool has_uid = false, has_gid = false;
    int64_t uid = 0, gid = 0;

    bool has_descriptor() const { return (flags & zip::flag_descriptor) != 0; }
    bool encrypted() const { return (flags & zip::flag_encrypted) != 0; }
};

/* A file read with pread at an offset of the reader's own, through a
 * window of the bytes last read. */
class file_cursor {
public:
    bool active() const { return fd_ >= 0; }
    uint64_t offset() const { return offset_; }

    /* Reads `fd`, `file_size` bytes long, from `offset` on; false without
     * memory for the window. */
    bool start(int fd, uint64_t file_size, uint64_t offset) {
        try {
            window_ = kofrel::make_io_buffer<unsigned char>(window_capacity);
        } catch (const std::bad_alloc &) {
            return false;
        }
        fd_ = fd;
        file_size_ = file_size;
        offset_ = offset;
        window_length_ = 0;
        return true;
    }
    void stop() {
        fd_ = -1;
        window_.reset();
        window_length_ = 0;
    }

    /* At least `min` bytes at the offset, in one piece, and how many follow
     * them in the window (*avail); a read where the window lacks them
     * fetches `reach` bytes when that is more.  Null when the file ends
     * before `min` bytes, or the read fails. */
    const unsigned char *ahead(size_t min, size_t reach, size_t *avail) {
        if (min > window_capacity || min > file_size_ - offset_)
            return nullptr;
        if (!in_window(min)) {
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(std::min(std::max(min, reach), window_capacity),
                                   file_size_ - offset_));
            window_offset_ = offset_;
            window_length_ = read_at(want);
            if (window_length_ < min)
                return nullptr;
        }
        const size_t at = static_cast<size_t>(offset_ - window_offset_);
        *avail = window_length_ - at;
        return window_.get() + at;
    }

    /* Whether the window holds the `n` bytes at the offset. */
    bool in_window(uint64_t n) const {
        const uint64_t into = offset_ - window_offset_;
        return offset_ >= window_offset_ && into <= window_length_ && n <= window_length_ - into;
    }
    /* Whether `n` more bytes lie within the file. */
    bool holds(uint64_t n) const { return n <= file_size_ - offset_; }
    void advance(uint64_t n) { offset_ += n; }

private:
    /* A header with the longest name and extra field fits, and a piece of
     * data the size of the file client's reads. */
    static constexpr size_t window_capacity = 256 * 1024;
    static_assert(window_capacity >= zip::local::size + 2 * 0xFFFF);

    /* Up to `want` bytes from the window's offset; how many came. */
    size_t read_at(size_t want) {
        size_t have = 0;
        while (have < want) {
            const ssize_t n = ::pread(fd_, window_.get() + have, want - have,
                                      static_cast<off_t>(window_offset_ + have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        return have;
    }

    int fd_ = -1;
    uint64_t file_size_ = 0;
    uint64_t offset_ = 0;
    kofrel::io_buffer<unsigned char> window_;
    uint64_t window_offset_ = 0;
    size_t window_length_ = 0;
};

/* What the reader makes of the central directory, looked for once. */
enum class directory_state {
    not_yet, /* before the first header */
    none,    /* a stream, or a file without one: local headers only */
    held,    /* read: every local header is checked against it */
};

struct zip_state : kofrel_state {
    member_header member;
    bool has_data = true;          /* a file or a link, not a directory */
    uint64_t bytes_left = 0;       /* compressed bytes of the member not yet read */
    int64_t data_offset = 0;       /* entry offset of the next block */
    uint64_t compressed_read = 0;  /* compressed bytes consumed for the member */
    uint64_t uncompressed_out = 0; /* bytes handed out for the member */
    uint32_t crc = 0;              /* running CRC-32 of what was handed out */
    bool started = false;          /* the member's decompression has begun */
    bool at_end = false;           /* the member's data is all read */
    bool checked = false;          /* its descriptor read and its checks made */
    kofrel_inflater inflater;
    std::unique_ptr<unsigned char[]> inflate_buffer;
    std::string name;
    std::string format_name;
    unsigned named_version = 0, named_method = 0; /* what format_name says */
    local_times times;

    directory_state directory_use = directory_state::not_yet;
    kofrel::zip::central_directory directory;
    int64_t stream_start = 0;   /* file offset of the stream's first byte */
    size_t members_matched = 0; /* local headers found in the directory */

    const kofrel::zip::central_entry *listed = nullptr; /* the entry of the last member */

    file_cursor cursor;      /* with a held directory: the bytes come from here */
    size_t header_reach = 0; /* what one read of the next local header fetches */
    size_t data_reach = 0;   /* what one read of the member's data fetches */
};

int no_memory(kofrel_read *a, const char *message) {
    kofrel_set_error(a, ENOMEM, "%s", message);
    return KOFREL_FATAL;
}

int misc_error(kofrel_read *a, int status, const char *message) {
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "%s", message);
    return status;
}

std::string_view bytes_at(const void *p, size_t n) {
    return {static_cast<const char *>(p), n};
}

const unsigned char *uchars(const void *p) {
    return static_cast<const unsigned char *>(p);
}

/* ---- Where the bytes come from ------------------------------------------ */

/* Once the central directory of a file is held, the archive is read from
 * the file with pread at the reader's own cursor, and the stream stays
 * where it is: the directory delimits every member, so one passed over
 * costs nothing, and a listing reads the local headers alone.  Whatever
 * would reach past the end of the file goes back to the stream, moved to
 * the cursor first, so that a cut archive fails there with the stream's
 * own messages. */

std::atomic<bool> pread_allowed{true};

/* What one read from the file fetches: for a member's data, a piece the
 * size of the file client's reads (the members after a small one come
 * with it); for a record or a local header, a little more than it. */
constexpr size_t data_reach = 256 * 1024;
constexpr size_t record_reach = 512;
constexpr size_t header_slack = 64;
/* Headers this close are read with the bytes between them. */
constexpr uint64_t header_gap_read_through = 4096;

/* The stream offset of the next byte the reader takes. */
int64_t source_position(const kofrel_read *a, const zip_state *zip) {
    if (zip->cursor.active())
        return static_cast<int64_t>(zip->cursor.offset()) - zip->stream_start;
    return a->uncompressed_position;
}

/* The stream takes over at the cursor. */
void hand_back_to_stream(kofrel_read *a, zip_state *zip) {
    if (!zip->cursor.active())
        return;
    const int64_t behind = source_position(a, zip) - a->uncompressed_position;
    zip->cursor.stop();
    if (behind > 0)
        kofrel::read_skip_lenient(a, behind);
}

/* As kofrel::read_ahead, from the file when it is the source; `reach`
 * says how much a read from the file should fetch. */
const void *source_ahead(kofrel_read *a, zip_state *zip, size_t min, ssize_t *avail,
                         size_t reach) {
    if (zip->cursor.active()) {
        size_t n = 0;
        if (const unsigned char *p = zip->cursor.ahead(min, reach, &n)) {
            *avail = static_cast<ssize_t>(n);
            return p;
        }
        hand_back_to_stream(a, zip);
    }
    return kofrel::read_ahead(a, min, avail);
}

void source_consume(kofrel_read *a, zip_state *zip, size_t n) {
    if (zip->cursor.active())
        zip->cursor.advance(n);
    else
        kofrel::read_consume(a, static_cast<int64_t>(n));
}

/* As kofrel::read_skip, or read_skip_lenient when `lenient`; from the
 * file nothing is read. */
int64_t source_skip(kofrel_read *a, zip_state *zip, int64_t n, bool lenient = false) {
    if (zip->cursor.active()) {
        if (n >= 0 && zip->cursor.holds(static_cast<uint64_t>(n))) {
            zip->cursor.advance(static_cast<uint64_t>(n));
            return n;
        }
        hand_back_to_stream(a, zip);
    }
    return lenient ? kofrel::read_skip_lenient(a, n) : kofrel::read_skip(a, n);
}

/* ---- Times and extra fields (no I/O) ------------------------------------- */

/* "UT": a flags byte, then each time it announces while 4 bytes remain. */
void take_timestamps(member_header &m, const unsigned char *p, size_t size) {
    if (size < 1)
        return;
    const unsigned flags = p[0];
    size_t pos = 1;
    const auto next_time = [&](bool &present, int64_t &value) {
        if (pos + 4 > size)
            return;
        value = kofrel_le32dec(p + pos);
        present = true;
        pos += 4;
    };
    bool has_mtime = false;
    int64_t mtime = 0;
    if (flags & zip::timestamp_mtime)
        next_time(has_mtime, mtime);
    if (flags & zip::timestamp_atime)
        next_time(m.has_atime, m.atime);
    if (flags & zip::timestamp_ctime)
        next_time(m.has_ctime, m.ctime);
    if (has_mtime) {
        m.mtime = mtime;
        m.has_unix_mtime = true;
    }
}

void take_zip64_sizes(member_header &m, const unsigned char *p, size_t size) {
    m.zip64 = true;
    if (size >= 8)
        m.uncompressed_size = kofrel_le64dec(p);
    if (size >= 16)
        m.compressed_size = kofrel_le64dec(p + 8);
}

void take_unix_owner(member_header &m, const unsigned char *p, size_t size) {
    if (size >= 2) {
        m.uid = kofrel_le16dec(p);
        m.has_uid = true;
    }
    if (size >= 4) {
        m.gid = kofrel_le16dec(p + 2);
        m.has_gid = true;
    }
}

/* The records of an extra field; false when one runs past its end. */
bool process_extra(member_header &m, const unsigned char *extra, size_t length) {
    size_t pos = 0;
    while (pos + zip::extra_head_size <= length) {
        const unsigned id = kofrel_le16dec(extra + pos);
        const size_t size = kofrel_le16dec(extra + pos + 2);
        pos += zip::extra_head_size;
        if (size > length - pos)
            return false;
        const unsigned char *data = extra + pos;
        switch (id) {
        case zip::extra_zip64: take_zip64_sizes(m, data, size); break;
        case zip::extra_timestamp: take_timestamps(m, data, size); break;
        case zip::extra_unix_owner: take_unix_owner(m, data, size); break;
        default: break;
        }
        pos += size;
    }
    return true;
}

/* ---- Bid and the executable prefix --------------------------------------- */

bool is_signature_start(std::string_view p) {
    if (p.size() < 4 || p[0] != 'P' || p[1] != 'K')
        return false;
    const char c = p[2], d = p[3];
    return (c == 1 && d == 2) || (c == 3 && d == 4) || (c == 5 && d == 6) ||
           (c == 7 && d == 8) || (c == '0' && d == '0');
}

/* A local header of a stored or deflated member at p (9 bytes looked at). */
bool is_local_header_start(const unsigned char *p) {
    if (bytes_at(p, 4) != zip::local_signature)
        return false;
    const unsigned method = kofrel_le16dec(p + zip::local::method);
    return method == zip::method_deflated || method == zip::method_stored;
}

/* An executable that holds a zip archive within its first bytes. */
int bid_executable(kofrel_read *a) {
    int64_t offset = 0;
    while (offset < executable_scan_limit) {
        ssize_t avail = 0;
        const size_t want = static_cast<size_t>(offset) + executable_scan_step;
        const void *p = kofrel::read_ahead(a, want, &avail);
        const bool at_end = p == nullptr;
        if (at_end && avail > offset) /* a short input: what it has */
            p = kofrel::read_ahead(a, static_cast<size_t>(avail), &avail);
        if (p == nullptr)
            return kofrel::bid::none;
        const unsigned char *bytes = uchars(p);
        auto pos = static_cast<size_t>(offset);
        for (; pos + 9 <= static_cast<size_t>(avail); ++pos)
            if (is_local_header_start(bytes + pos))
                return signature_bid;
        if (at_end)
            return kofrel::bid::none;
        offset = static_cast<int64_t>(pos);
    }
    return kofrel::bid::none;
}

/* Consumes the executable before the first local header.  The step
 * follows from which byte of a signature stands at p[3]. */
int skip_executable(kofrel_read *a, zip_state *zip) {
    for (;;) {
        ssize_t avail = 0;
        const void *p = source_ahead(a, zip, 4, &avail, data_reach);
        if (p == nullptr)
            return kofrel::truncated(a, avail, "Truncated ZIP file header");
        const char *start = static_cast<const char *>(p);
        const char *const end = start + avail;
        const char *q = start;
        while (end - q >= 4) {
            switch (q[3]) {
            case 4:
                if (std::string_view(q, 4) == zip::local_signature) {
                    source_consume(a, zip, static_cast<size_t>(q - start));
                    return KOFREL_OK;
                }
                q += 4;
                break;
            case 3: q += 1; break;
            case 'K': q += 2; break;
            case 'P': q += 3; break;
            default: q += 4; break;
            }
        }
        source_consume(a, zip, static_cast<size_t>(q - start));
    }
}

/* ---- Local header ------------------------------------------------------- */

void parse_fixed_header(member_header &m, const unsigned char *h) {
    m = member_header{};
    m.version = h[zip::local::version];
    m.flags = kofrel_le16dec(h + zip::local::flags);
    m.method = kofrel_le16dec(h + zip::local::method);
    m.dos_date = kofrel_le16dec(h + zip::local::dos_date);
    m.dos_time = kofrel_le16dec(h + zip::local::dos_time);
    m.crc32 = kofrel_le32dec(h + zip::local::crc32);
    m.compressed_size = kofrel_le32dec(h + zip::local::compressed_size);
    m.uncompressed_size = kofrel_le32dec(h + zip::local::uncompressed_size);
}

/* The type and permissions: those a Unix host recorded in the central
 * directory, else what the name says.  A name ending in "/" is a
 * directory whatever was recorded, and types other than files, directories
 * and links (Info-ZIP records standard input as a FIFO) are files. */
mode_t member_mode(const std::string &name, const kofrel::zip::central_entry *listed) {
    const bool dir_by_name = !name.empty() && name.back() == '/';
    const mode_t by_name = dir_by_name ? default_dir_mode : default_file_mode;
    const uint32_t recorded = listed != nullptr ? kofrel::zip::unix_mode(*listed) : 0;
    if (recorded == 0)
        return by_name;
    mode_t type = recorded & S_IFMT;
    if (dir_by_name || (type != S_IFDIR && type != S_IFLNK))
        type = by_name & S_IFMT;
    return type | (recorded & 07777);
}

/* A name flagged as UTF-8 is converted to the locale where it can be; as
 * Info-ZIP's unzip does, other names are taken as their bytes. */
void set_pathname(kofrel_entry *entry, const member_header &m, const std::string &name) {
    if ((m.flags & zip::flag_utf8_name) == 0 ||
        kofrel_entry_update_pathname_utf8(entry, name.c_str()) == 0)
        kofrel_entry_copy_pathname(entry, name.c_str());
}

void set_entry_fields(kofrel_read *a, zip_state *zip, kofrel_entry *entry, mode_t mode) {
    const member_header &m = zip->member;
    set_pathname(entry, m, zip->name);
    zip->has_data = !S_ISDIR(mode);
    kofrel_entry_set_mode(entry, mode);
    if (m.has_uid)
        kofrel_entry_set_uid(entry, m.uid);
    if (m.has_gid)
        kofrel_entry_set_gid(entry, m.gid);
    kofrel_entry_set_mtime(entry, m.mtime, 0);
    if (m.has_atime)
        kofrel_entry_set_atime(entry, m.atime, 0);
    if (m.has_ctime)
        kofrel_entry_set_ctime(entry, m.ctime, 0);
    if (!m.has_descriptor() || m.size_known)
        kofrel_entry_set_size(entry, static_cast<int64_t>(m.uncompressed_size));
    /* Members mostly share one: made once. */
    if (zip->format_name.empty() || m.version != zip->named_version ||
        m.method != zip->named_method) {
        zip->format_name = "ZIP " + std::to_string(m.version / 10) + "." +
                           std::to_string(m.version % 10) + " (" + zip::method_name(m.method) + ")";
        zip->named_version = m.version;
        zip->named_method = m.method;
    }
    a->format_name = zip->format_name.c_str();
}

/* The central directory's entry for the local header at stream offset
 * `header_at`, which must list it under the same name; null without a
 * directory, or after an error, reported in *status. */
const kofrel::zip::central_entry *listed_entry(kofrel_read *a, zip_state *zip, int64_t header_at,
                                               int *status) {
    *status = KOFREL_OK;
    if (zip->directory_use != directory_state::held)
        return nullptr;
    const kofrel::zip::central_entry *listed =
        zip->directory.find(static_cast<uint64_t>(zip->stream_start + header_at), zip->listed);
    if (listed == nullptr) {
        *status = kofrel::damaged(a, "Damaged ZIP file: member \"%s\" is not in the central directory",
                                  zip->name.c_str());
        return nullptr;
    }
    const std::string_view listed_name = zip->directory.name(*listed);
    if (listed_name.substr(0, listed_name.find('\0')) != zip->name) {
        const std::string other(listed_name.substr(0, listed_name.find('\0')));
        *status = kofrel::damaged(a, "Damaged ZIP file: member \"%s\" is \"%s\" in the central directory",
                                  zip->name.c_str(), other.c_str());
        return nullptr;
    }
    ++zip->members_matched;
    zip->listed = listed;
    return listed;
}

/* A descriptor's sizes are in the central directory too: with them the
 * data is delimited as if the local header had them. */
void take_listed_sizes(member_header &m, const kofrel::zip::central_entry *listed) {
    m.size_known = !m.has_descriptor();
    if (listed == nullptr || !m.has_descriptor())
        return;
    m.compressed_size = listed->compressed_size;
    m.uncompressed_size = listed->uncompressed_size;
    m.size_known = true;
}

int read_local_header(kofrel_read *a, zip_state *zip, kofrel_entry *entry) {
    constexpr const char *truncated_header = "Truncated ZIP file header";
    const int64_t header_at = source_position(a, zip);
    ssize_t avail = 0;
    const void *p = source_ahead(a, zip, zip::local::size, &avail, zip->header_reach);
    if (p == nullptr)
        return kofrel::truncated(a, avail, truncated_header);
    const unsigned char *h = uchars(p);
    const size_t name_length = kofrel_le16dec(h + zip::local::name_length);
    const size_t extra_length = kofrel_le16dec(h + zip::local::extra_length);
    member_header &m = zip->member;
    parse_fixed_header(m, h);

    /* Both lengths are 16-bit: the whole header is at most 128 KiB. */
    const size_t total = zip::local::size + name_length + extra_length;
    p = source_ahead(a, zip, total, &avail, zip->header_reach);
    if (p == nullptr)
        return kofrel::truncated(a, avail, truncated_header);
    const char *name = static_cast<const char *>(p) + zip::local::size;
    try {
        zip->name.assign(name, std::find(name, name + name_length, '\0'));
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate zip data");
    }
    if (!process_extra(m, uchars(name + name_length), extra_length))
        return kofrel::damaged(a, "Damaged ZIP file header: extra field runs past its end");
    source_consume(a, zip, total);
    if (!m.has_unix_mtime)
        m.mtime = zip->times.to_time(m.dos_date, m.dos_time);

    int status = KOFREL_OK;
    const kofrel::zip::central_entry *listed = listed_entry(a, zip, header_at, &status);
    if (status != KOFREL_OK)
        return status;
    take_listed_sizes(m, listed);
    const mode_t mode = member_mode(zip->name, listed);
    set_entry_fields(a, zip, entry, mode);
    if (!kofrel::length_fits(static_cast<int64_t>(m.compressed_size), INT64_MAX) ||
        !kofrel::length_fits(static_cast<int64_t>(m.uncompressed_size), INT64_MAX))
        return kofrel::damaged(a, "Damaged ZIP file header: size out of range");
    zip->bytes_left = m.compressed_size;
    zip->at_end = m.size_known && m.compressed_size == 0;
    return KOFREL_OK;
}

/* ---- End of member ------------------------------------------------------ */

/* The CRC-32 and sizes that follow the data, with or without their
 * signature. */
int read_descriptor(kofrel_read *a, zip_state *zip) {
    constexpr const char *truncated_record = "Truncated ZIP end-of-file record";
    member_header &m = zip->member;
    ssize_t avail = 0;
    const void *p = source_ahead(a, zip, 4, &avail, record_reach);
    if (p == nullptr)
        return kofrel::truncated(a, avail, truncated_record);
    const size_t head = bytes_at(p, 4) == zip::descriptor_signature ? 4 : 0;
    const size_t size_width = m.zip64 ? 8 : 4;
    const size_t length = head + 4 + 2 * size_width;
    p = source_ahead(a, zip, length, &avail, record_reach);
    if (p == nullptr)
        return kofrel::truncated(a, avail, truncated_record);
    const unsigned char *d = uchars(p) + head;
    m.crc32 = kofrel_le32dec(d);
    if (m.zip64) {
        m.compressed_size = kofrel_le64dec(d + 4);
        m.uncompressed_size = kofrel_le64dec(d + 12);
    } else {
        m.compressed_size = kofrel_le32dec(d + 4);
        m.uncompressed_size = kofrel_le32dec(d + 8);
    }
    source_consume(a, zip, length);
    return KOFREL_OK;
}

/* The checks made once a member's data is all read: what was consumed
 * and produced, and the CRC-32, against what the archive declares.  A
 * deflate stream that ends before the declared size leaves the rest
 * passed over, so that reading and skipping the member end at the same
 * byte, where its descriptor or the next header is. */
int finish_member(kofrel_read *a, zip_state *zip) {
    member_header &m = zip->member;
    const bool ended_early = m.size_known && zip->bytes_left > 0;
    if (ended_early) {
        if (source_skip(a, zip, static_cast<int64_t>(zip->bytes_left)) < 0)
            return KOFREL_FATAL;
        zip->compressed_read += zip->bytes_left;
        zip->bytes_left = 0;
    }
    if (m.has_descriptor()) {
        const int r = read_descriptor(a, zip);
        if (r != KOFREL_OK)
            return r;
    }
    if (ended_early || zip->compressed_read != m.compressed_size)
        return misc_error(a, KOFREL_WARN, "ZIP compressed data is wrong size");
    if (static_cast<uint32_t>(zip->uncompressed_out) != static_cast<uint32_t>(m.uncompressed_size))
        return misc_error(a, KOFREL_WARN, "ZIP uncompressed data is wrong size");
    if (zip->crc != m.crc32) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "ZIP bad CRC: 0x%lx should be 0x%lx",
                         static_cast<unsigned long>(zip->crc),
                         static_cast<unsigned long>(m.crc32));
        return KOFREL_WARN;
    }
    return KOFREL_OK;
}

/* ---- Member data ---------------------------------------------------------- */

void hand_out(zip_state *zip, const void *data, size_t n, const void **block, size_t *size,
              int64_t *offset) {
    *block = data;
    *size = n;
    *offset = zip->data_offset;
    zip->data_offset += static_cast<int64_t>(n);
    zip->uncompressed_out += n;
}

int read_stored(kofrel_read *a, zip_state *zip, const void **block, size_t *size,
                int64_t *offset) {
    if (zip->bytes_left == 0) {
        zip->at_end = true;
        hand_out(zip, nullptr, 0, block, size, offset);
        return KOFREL_OK;
    }
    ssize_t avail = 0;
    const void *p = source_ahead(a, zip, 1, &avail, zip->data_reach);
    if (p == nullptr)
        return kofrel::truncated(a, avail, "Truncated ZIP file data");
    const auto n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(avail),
                                                          zip->bytes_left));
    hand_out(zip, p, n, block, size, offset);
    zip->bytes_left -= n;
    zip->compressed_read += n;
    source_consume(a, zip, n);
    return KOFREL_OK;
}

int start_inflate(kofrel_read *a, zip_state *zip) {
    if (!zip->inflate_buffer) {
        try {
            zip->inflate_buffer = std::make_unique<unsigned char[]>(inflate_buffer_size);
        } catch (const std::bad_alloc &) {
            return no_memory(a, "No memory for ZIP decompression");
        }
    }
    if (!zip->inflater.reset()) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Can't initialize ZIP decompression.");
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

/* One inflate step over what the read-ahead has, within the member's
 * compressed size when the header gives it. */
int read_deflated(kofrel_read *a, zip_state *zip, const void **block, size_t *size,
                  int64_t *offset) {
    std::span<const unsigned char> in;
    const bool bounded = zip->member.size_known;
    if (const size_t wanted = zip->inflater.input_wanted(); wanted > 0) {
        if (bounded && zip->bytes_left < wanted) {
            zip->at_end = true; /* the compressed data ends inside the stream */
            hand_out(zip, nullptr, 0, block, size, offset);
            return KOFREL_OK;
        }
        ssize_t avail = 0;
        const void *p = source_ahead(a, zip, wanted, &avail, zip->data_reach);
        if (p == nullptr)
            return kofrel::truncated(a, avail, "Truncated ZIP file body");
        auto n = static_cast<size_t>(avail);
        if (bounded)
            n = static_cast<size_t>(std::min<uint64_t>(n, zip->bytes_left));
        in = {uchars(p), n};
    }
    const kofrel_inflate_result r =
        zip->inflater.inflate(in, {zip->inflate_buffer.get(), inflate_buffer_size});
    if (r.status == kofrel_inflate_status::failed)
        return misc_error(a, KOFREL_FATAL, "ZIP decompression failed");
    source_consume(a, zip, r.consumed);
    zip->compressed_read += r.consumed;
    zip->bytes_left -= std::min<uint64_t>(zip->bytes_left, r.consumed);
    if (r.status == kofrel_inflate_status::stream_end)
        zip->at_end = true;
    hand_out(zip, zip->inflate_buffer.get(), r.produced, block, size, offset);
    return KOFREL_OK;
}

/* Members whose data cannot be read: encrypted, or of another method.
 * Fatal when the member cannot be skipped by its size. */
int unreadable_member(kofrel_read *a, zip_state *zip) {
    const member_header &m = zip->member;
    const int status = m.size_known ? KOFREL_WARN : KOFREL_FATAL;
    if (m.encrypted())
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Encrypted ZIP members are not supported");
    else
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%s)",
                         zip::method_name(m.method));
    return status;
}

bool is_readable(const member_header &m) {
    return !m.encrypted() && (m.method == zip::method_stored || m.method == zip::method_deflated);
}

int read_block(kofrel_read *a, zip_state *zip, const void **block, size_t *size,
               int64_t *offset) {
    if (zip->member.method == zip::method_stored)
        return read_stored(a, zip, block, size, offset);
    if (!zip->started) {
        const int r = start_inflate(a, zip);
        if (r != KOFREL_OK)
            return r;
        zip->started = true;
    }
    return read_deflated(a, zip, block, size, offset);
}

int skip_member(kofrel_read *a, zip_state *zip);

/* The next block of the member's data; the checks come with an empty
 * block after its last bytes, so that a mismatch never takes data with
 * it. */
int next_data_block(kofrel_read *a, zip_state *zip, const void **block, size_t *size,
                    int64_t *offset) {
    hand_out(zip, nullptr, 0, block, size, offset);
    if (zip->at_end) {
        if (zip->checked)
            return KOFREL_EOF;
        zip->checked = true;
        const int r = finish_member(a, zip);
        return r == KOFREL_OK ? KOFREL_EOF : r;
    }
    if (!zip->has_data) {
        const int r = skip_member(a, zip);
        return r == KOFREL_OK ? KOFREL_EOF : r;
    }
    if (!is_readable(zip->member))
        return unreadable_member(a, zip);
    const int r = read_block(a, zip, block, size, offset);
    if (r == KOFREL_OK)
        zip->crc = kofrel::crc32_update(zip->crc, *block, *size);
    return r;
}

/* With a known size the data is passed over unread and so unchecked, and
 * its descriptor taken; without one, only the data itself says where it
 * ends.  Either way only a lost stream position is an error here, as for
 * the other formats. */
int skip_member(kofrel_read *a, zip_state *zip) {
    if (!zip->at_end && zip->member.size_known) {
        if (source_skip(a, zip, static_cast<int64_t>(zip->bytes_left)) < 0)
            return KOFREL_FATAL;
        zip->bytes_left = 0;
        zip->at_end = zip->checked = true;
        return zip->member.has_descriptor() ? read_descriptor(a, zip) : KOFREL_OK;
    }
    if (!zip->at_end && !is_readable(zip->member))
        return unreadable_member(a, zip);
    zip->has_data = true; /* read to the end whatever the type */
    int r;
    do {
        const void *block;
        size_t size;
        int64_t offset;
        r = next_data_block(a, zip, &block, &size, &offset);
    } while (r == KOFREL_OK);
    /* A mismatch in a member passed over leaves the stream in place: the
     * next header reads as it would after the data. */
    if (r == KOFREL_WARN)
        kofrel_clear_error(a);
    return r == KOFREL_EOF || r == KOFREL_WARN ? KOFREL_OK : r;
}

/* ---- Members read with their header ----------------------------------- */

/* A symbolic link's target is its data: read now, so that the entry is a
 * link with no data of its own.  A failed check leaves the link with a
 * warning, as a file keeps its data. */
int read_link_target(kofrel_read *a, zip_state *zip, kofrel_entry *entry) {
    std::string target;
    int r;
    for (;;) {
        const void *block;
        size_t size;
        int64_t offset;
        r = next_data_block(a, zip, &block, &size, &offset);
        if (r != KOFREL_OK)
            break;
        if (size > max_link_target - target.size())
            return kofrel::damaged(a, "Damaged ZIP file: symbolic link target too long");
        target.append(static_cast<const char *>(block), size);
    }
    if (r < KOFREL_WARN)
        return r;
    kofrel_entry_copy_symlink(entry, target.c_str());
    kofrel_entry_set_size(entry, 0);
    return r == KOFREL_EOF ? KOFREL_OK : r;
}

/* A member whose data cannot be read is passed over with its header, and
 * the header fails: the entry is filled, but it has no data, so nothing
 * is made of it on disk.  Without a known size the stream cannot be
 * followed past it. */
int refuse_member(kofrel_read *a, zip_state *zip) {
    const int status = unreadable_member(a, zip);
    if (status < KOFREL_WARN)
        return status;
    const int r = skip_member(a, zip);
    return r == KOFREL_OK ? KOFREL_FAILED : r;
}

int read_member(kofrel_read *a, zip_state *zip, kofrel_entry *entry) {
    const int r = read_local_header(a, zip, entry);
    if (r != KOFREL_OK || !zip->has_data)
        return r;
    if (!is_readable(zip->member))
        return refuse_member(a, zip);
    if (S_ISLNK(kofrel_entry_mode(entry))) {
        /* Read with the header, also to list: only its own bytes. */
        zip->data_reach = static_cast<size_t>(std::min<uint64_t>(zip->bytes_left + record_reach,
                                                                 data_reach));
        try {
            return read_link_target(a, zip, entry);
        } catch (const std::bad_alloc &) {
            return no_memory(a, "Can't allocate zip data");
        }
    }
    return KOFREL_OK;
}

/* ---- The central directory and the records after the members ---------- */

/* Reads the central directory when the archive is a file read as it is,
 * with no filter between, so that stream offsets are file offsets less
 * where the stream began. */
int look_for_directory(kofrel_read *a, zip_state *zip) {
    zip->directory_use = directory_state::none;
    const kofrel_read_filter *top = a->filter.get();
    const int fd = a->client_file_fd;
    if (fd < 0 || top == nullptr || top->bidder != nullptr)
        return KOFREL_OK;
    struct stat st;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || here < a->compressed_position)
        return KOFREL_OK;
    zip->stream_start = here - a->compressed_position;
    using outcome = kofrel::zip::central_directory::outcome;
    switch (zip->directory.load(fd, static_cast<uint64_t>(st.st_size))) {
    case outcome::loaded:
        zip->directory_use = directory_state::held;
        /* Without memory for its window the file is streamed. */
        if (pread_allowed.load(std::memory_order_relaxed))
            zip->cursor.start(fd, static_cast<uint64_t>(st.st_size),
                              static_cast<uint64_t>(zip->stream_start + a->uncompressed_position));
        return KOFREL_OK;
    case outcome::absent: return KOFREL_OK;
    case outcome::too_large:
        return misc_error(a, KOFREL_WARN,
                          "ZIP central directory too large to hold: members are read from their "
                          "local headers only");
    case outcome::damaged: return kofrel::damaged(a, "%s", zip->directory.problem());
    case outcome::no_memory: return no_memory(a, "Can't allocate memory for the ZIP central directory");
    }
    return KOFREL_OK;
}

/* The length of the record at p (avail bytes, at least 4) after the last
 * member, 0 for the end record, or -1 when it is none of them; sets
 * *wanted when more bytes are needed to tell. */
int64_t trailing_record_length(const unsigned char *p, size_t avail, size_t *wanted) {
    const std::string_view sig = bytes_at(p, 4);
    size_t fixed = 0;
    if (sig == zip::central_signature)
        fixed = zip::central::size;
    else if (sig == zip::zip64_end_signature)
        fixed = zip::zip64_end::record_size + 8;
    else if (sig == zip::zip64_locator_signature)
        fixed = zip::zip64_locator::size;
    else if (sig == zip::end_signature)
        fixed = zip::end::size;
    else if (sig == zip::signature_record_signature)
        fixed = zip::signature_record_head;
    else
        return -1;
    if (avail < fixed) {
        *wanted = fixed;
        return 0;
    }
    *wanted = 0;
    if (sig == zip::central_signature)
        return static_cast<int64_t>(fixed + kofrel_le16dec(p + zip::central::name_length) +
                                    kofrel_le16dec(p + zip::central::extra_length) +
                                    kofrel_le16dec(p + zip::central::comment_length));
    if (sig == zip::zip64_end_signature) {
        const uint64_t rest = kofrel_le64dec(p + zip::zip64_end::record_size);
        return kofrel::length_fits(static_cast<int64_t>(rest), INT64_MAX - 12)
                   ? static_cast<int64_t>(fixed + rest)
                   : -1;
    }
    if (sig == zip::end_signature)
        return 0;
    if (sig == zip::signature_record_signature)
        return static_cast<int64_t>(fixed + kofrel_le16dec(p + 4));
    return static_cast<int64_t>(fixed);
}

/* After the last member: the central headers, the ZIP64 end record and
 * its locator, then the end record and its comment, read through so that
 * an archive cut anywhere in them fails.  A held directory must have
 * listed exactly the members found. */
int read_trailing_records(kofrel_read *a, zip_state *zip) {
    constexpr const char *truncated_directory = "Truncated ZIP central directory";
    /* From a file, the central headers are those the directory was read
     * from, each one whole and checked: they are passed over unread. */
    if (zip->cursor.active() && zip->cursor.offset() == zip->directory.start())
        zip->cursor.advance(zip->directory.byte_size());
    for (;;) {
        ssize_t avail = 0;
        size_t wanted = 4;
        const void *p = nullptr;
        int64_t length = 0;
        while (wanted > 0) {
            p = source_ahead(a, zip, wanted, &avail, record_reach);
            if (p == nullptr)
                return kofrel::truncated(a, avail, truncated_directory);
            length = trailing_record_length(uchars(p), static_cast<size_t>(avail), &wanted);
            if (length < 0)
                return kofrel::damaged(a, "Damaged ZIP central directory");
        }
        const bool end_record = length == 0;
        if (end_record)
            length = static_cast<int64_t>(zip::end::size +
                                          kofrel_le16dec(uchars(p) + zip::end::comment_length));
        const int64_t skipped = source_skip(a, zip, length, true);
        if (skipped != length)
            return kofrel::truncated(a, skipped < 0 ? -1 : 0, truncated_directory);
        if (end_record)
            break;
    }
    if (zip->directory_use == directory_state::held &&
        zip->members_matched != zip->directory.size())
        return kofrel::damaged(
            a, "Damaged ZIP file: the central directory lists members the archive does not hold");
    /* The stream ends where the archive does, as it would have read it. */
    hand_back_to_stream(a, zip);
    return KOFREL_EOF;
}

/* The end of the local header of `e` as its central header suggests: its
 * name and, as a guess, the central extra field, with some to spare. */
uint64_t expected_header_end(const kofrel::zip::central_entry &e) {
    return e.local_offset + zip::local::size + e.name_length + e.extra_length + header_slack;
}

/* What one read of the local header at the cursor fetches, when the
 * window lacks it: the header, and those of the members after it while
 * they follow closely enough that reading the bytes between costs less
 * than another read. */
size_t local_header_reach(const zip_state *zip) {
    if (!zip->cursor.active())
        return 0;
    const uint64_t start = zip->cursor.offset();
    const kofrel::zip::central_entry *listed = zip->directory.find(start, zip->listed);
    if (listed == nullptr)
        return record_reach;
    uint64_t end = expected_header_end(*listed);
    if (zip->cursor.in_window(end - start))
        return 0;
    const std::span<const kofrel::zip::central_entry> all = zip->directory.entries();
    for (const auto *e = listed + 1; e < all.data() + all.size(); ++e) {
        const uint64_t next_end = std::max(end, expected_header_end(*e));
        if (e->local_offset > end + header_gap_read_through || next_end - start > data_reach)
            break;
        end = next_end;
    }
    return static_cast<size_t>(end - start);
}

} // namespace

void kofrel::zip::read_files_with_pread(bool on) {
    pread_allowed.store(on, std::memory_order_relaxed);
}

/* ---- Format slot functions ---------------------------------------------- */

static int kofrel_read_format_zip_bid(kofrel_read *a) {
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, 4, &avail);
    if (p == nullptr)
        return -1;
    const std::string_view head = bytes_at(p, 4);
    if (is_signature_start(head))
        return signature_bid;
    if (head.starts_with(zip::executable_magic))
        return bid_executable(a);
    return kofrel::bid::none;
}

/* The next record's signature, past a split-archive marker or an
 * executable; null after an error, reported in *status. */
static const char *next_signature(kofrel_read *a, zip_state *zip, int *status) {
    ssize_t avail = 0;
    const void *p = source_ahead(a, zip, 4, &avail, zip->header_reach);
    if (p == nullptr) {
        *status = kofrel::truncated(a, avail, "Truncated ZIP file header");
        return nullptr;
    }
    if (bytes_at(p, 4).starts_with(zip::executable_magic)) {
        *status = skip_executable(a, zip);
        if (*status != KOFREL_OK)
            return nullptr;
        p = source_ahead(a, zip, 4, &avail, zip->header_reach);
    } else if (bytes_at(p, 4) == zip::split_marker) {
        source_consume(a, zip, 4);
        p = source_ahead(a, zip, 4, &avail, zip->header_reach);
    }
    if (p == nullptr) {
        *status = kofrel::truncated(a, avail, "Truncated ZIP file header");
        return nullptr;
    }
    if (bytes_at(p, 2) != "PK") {
        *status = kofrel::damaged(a, "Bad ZIP file");
        return nullptr;
    }
    return static_cast<const char *>(p);
}

/* A stored member whose sizes follow its data, read where the central
 * directory is out of reach: its data was taken as empty, so the stream
 * lost its place in it, and the next header is not found. */
static bool was_undelimited(const member_header &m) {
    return m.method == zip::method_stored && m.has_descriptor() && !m.size_known;
}

static int next_header_lost(kofrel_read *a, bool after_undelimited, int status) {
    if (after_undelimited)
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT,
                         "the stored member before it has its size after its data, which only a "
                         "file's central directory gives: read the archive from a file");
    return status;
}

static int kofrel_read_format_zip_read_header(kofrel_read *a, kofrel_entry *entry) {
    zip_state *zip = kofrel::format_state<zip_state>(a);
    const bool after_undelimited = was_undelimited(zip->member);
    a->format_code = KOFREL_FORMAT_ZIP;
    if (a->format_name == nullptr)
        a->format_name = "ZIP";
    zip->started = zip->at_end = zip->checked = false;
    zip->compressed_read = zip->uncompressed_out = 0;
    zip->data_offset = 0;
    zip->bytes_left = 0;
    zip->crc = 0;
    const int found =
        zip->directory_use == directory_state::not_yet ? look_for_directory(a, zip) : KOFREL_OK;
    if (found < KOFREL_WARN)
        return found;
    zip->header_reach = local_header_reach(zip);
    zip->data_reach = data_reach;

    int status = KOFREL_OK;
    const char *sig = next_signature(a, zip, &status);
    if (sig == nullptr)
        return next_header_lost(a, after_undelimited, status);
    const std::string_view s(sig, 4);
    if (s == zip::central_signature || s == zip::end_signature || s == zip::zip64_end_signature)
        return read_trailing_records(a, zip);
    if (s == zip::local_signature)
        return kofrel::worst_status(found, read_member(a, zip, entry));
    if (s == zip::descriptor_signature)
        return next_header_lost(
            a, after_undelimited,
            misc_error(a, KOFREL_FATAL, "Bad ZIP file: Unexpected end-of-entry record"));
    return next_header_lost(
        a, after_undelimited,
        kofrel::damaged(a, "Damaged ZIP file or unsupported format variant (%d,%d)", sig[2],
                        sig[3]));
}

static int kofrel_read_format_zip_read_data(kofrel_read *a, const void **block, size_t *size,
                                            int64_t *offset) {
    return next_data_block(a, kofrel::format_state<zip_state>(a), block, size, offset);
}

static int kofrel_read_format_zip_read_data_skip(kofrel_read *a) {
    return skip_member(a, kofrel::format_state<zip_state>(a));
}

static int kofrel_read_format_zip_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

static const kofrel::read_format_ops zip_read_ops = {
    .name = "zip",
    .bid = kofrel_read_format_zip_bid,
    .read_header = kofrel_read_format_zip_read_header,
    .read_data = kofrel_read_format_zip_read_data,
    .read_data_skip = kofrel_read_format_zip_read_data_skip,
    .cleanup = kofrel_read_format_zip_cleanup,
};

extern "C" int kofrel_read_support_format_zip(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_zip");
    return kofrel::read_register_format<zip_state>(a, zip_read_ops);
}
