/*
 * The zip writer.  Each member is a local file header with its name and an
 * extra field (extended timestamps and the Unix owner), then its data,
 * stored or deflated, then a data descriptor with the CRC-32 and the
 * sizes, which are known only once the data has passed.  The central
 * directory and the end record follow the last member.
 *
 * Regular files, directories and symbolic links are written; a link's
 * target is its stored data and its mode is in the external attributes,
 * the way Info-ZIP zip writes links, so that unzip and Python's zipfile
 * restore them as links.  Where a size, an offset or the number of members
 * does not fit its 32- or 16-bit field, ZIP64 records carry the value, as
 * Info-ZIP and Python write them.  The layout is in kofrel_zip_layout.h.
 */
#include <algorithm>
#include <cerrno>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "kofrel_crc32.h"
#include "kofrel_deflate_parallel.h"
#include "kofrel_write_compressor.h" /* the "threads" option's count */
#include "kofrel_write_private.h"
#include "kofrel_zip_layout.h"

namespace {

namespace zip = kofrel::zip;

constexpr size_t output_buffer_size = 65536;

/* Deflated data goes to zlib in chunks of this size, each first looked
 * at: one whose bytes are spread as evenly as random data's (already
 * compressed or encrypted) is stored, since deflate would gain nothing
 * on it and spend as long as on text.  Below the threshold (bits per
 * byte of the chunk's byte frequencies) it is deflated; random data
 * measures about 7.997. */
constexpr size_t probe_chunk_size = 65536;
constexpr double incompressible_entropy = 7.99;
/* Central headers are gathered into writes of about this size. */
constexpr size_t directory_chunk_size = 65536;

constexpr int raw_deflate_window_bits = -15;
constexpr int deflate_memory_level = 8;
/* zlib's default level, 6, which is also zip's. */
constexpr int deflate_level = Z_DEFAULT_COMPRESSION;
/* With the "threads" option, members of this size and more are deflated
 * on several threads; for smaller ones the start-up costs more than the
 * threads save. */
constexpr uint64_t parallel_member_size = 4 * kofrel::parallel_deflater::block_size;

/* The largest value of a 32-bit field that is not the ZIP64 marker, and
 * the longest name a 16-bit length holds. */
constexpr uint64_t largest_32bit_value = zip::size_in_zip64 - 1;
constexpr size_t longest_name = 0xFFFF;

/* Extra fields: "UT" with all three times in the local header and the
 * modification time alone in the central one; "Ux" with the owner in the
 * local header and empty in the central one. */
constexpr size_t timestamp_local_data = 1 + 3 * 4;
constexpr size_t timestamp_central_data = 1 + 4;
constexpr size_t owner_local_data = 4;
constexpr size_t local_extra_size =
    2 * zip::extra_head_size + timestamp_local_data + owner_local_data; /* 25 */
constexpr size_t central_extra_size = 2 * zip::extra_head_size + timestamp_central_data; /* 13 */
constexpr unsigned all_timestamps =
    zip::timestamp_mtime | zip::timestamp_atime | zip::timestamp_ctime;
/* A ZIP64 record in a local header holds both sizes. */
constexpr size_t zip64_local_data = 16;
constexpr size_t longest_zip64_central_data = 24; /* both sizes and the offset */

constexpr uint16_t unix_version(unsigned version) {
    return static_cast<uint16_t>(zip::system_unix << 8 | version);
}

/* What the central directory says of one member. */
struct central_record {
    std::string name; /* as stored: a directory's ends in '/' */
    uint64_t local_offset = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint32_t mtime = 0; /* as "UT" holds it */
    uint32_t dos_datetime = 0;
    uint32_t crc = 0;
    uint32_t mode = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    /* The local header has a ZIP64 record, so the descriptor's sizes are
     * 64-bit and the central header keeps both sizes in ZIP64 too. */
    bool zip64_sizes = false;

    bool offset_in_zip64() const { return local_offset > largest_32bit_value; }
    bool needs_zip64() const { return zip64_sizes || offset_in_zip64(); }
};

/* The deflate stream, made once and reset for every member. */
struct deflate_stream {
    z_stream z{};
    bool ready = false; /* deflateInit2 succeeded, deflateEnd owed */
    deflate_stream() = default;
    deflate_stream(const deflate_stream &) = delete;
    deflate_stream &operator=(const deflate_stream &) = delete;
    ~deflate_stream() {
        if (ready)
            deflateEnd(&z);
    }
};

struct zip_write_state : kofrel_state {
    static constexpr int one_stream = -1;
    unsigned method_for_new_members = zip::method_deflated;
    int threads = one_stream; /* the "threads" option; 0: one per processor */
    uint64_t archive_offset = 0; /* bytes written so far */
    std::vector<central_record> members;
    bool member_open = false; /* its header is written, its descriptor owed */
    uint64_t data_left = 0;   /* data bytes the member still takes */
    deflate_stream deflater;
    /* A large member's deflate on threads, whose output goes through
     * emit(); the status of its last output. */
    std::unique_ptr<kofrel::parallel_deflater> parallel;
    int parallel_output_status = KOFREL_OK;
    std::unique_ptr<unsigned char[]> out; /* deflate output */
    /* The "store-incompressible" option, the deflate level in force, and
     * the data of a chunk still short of probe_chunk_size. */
    bool store_incompressible = true;
    int level_in_force = deflate_level;
    std::vector<unsigned char> chunk;
    std::string scratch;                  /* headers being built */
};

zip_write_state *state_of(kofrel_write *a) {
    return kofrel::write_format_state<zip_write_state>(a);
}

int no_memory(kofrel_write *a, const char *message) {
    kofrel_set_error(a, ENOMEM, "%s", message);
    return KOFREL_FATAL;
}

int deflate_failed(kofrel_write *a, int zlib_status) {
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "ZIP compression failed (%d)", zlib_status);
    return KOFREL_FATAL;
}

/* ---- Building records (no I/O) -------------------------------------------- */

void put16(std::string &b, uint64_t v) {
    char c[2];
    kofrel_le16enc(c, static_cast<uint16_t>(v));
    b.append(c, sizeof c);
}

void put32(std::string &b, uint64_t v) {
    char c[4];
    kofrel_le32enc(c, static_cast<uint32_t>(v));
    b.append(c, sizeof c);
}

void put64(std::string &b, uint64_t v) {
    char c[8];
    kofrel_le64enc(c, v);
    b.append(c, sizeof c);
}

/* A 32-bit field's value, or the marker that sends readers to ZIP64. */
uint64_t field32(uint64_t value, bool in_zip64) { return in_zip64 ? zip::size_in_zip64 : value; }

/*
 * A time as "UT" holds it.  Readers differ on whether its 32 bits are
 * signed (as Info-ZIP describes the field) or not (as 7-Zip, unzip and the
 * reader here take them), so only what both read alike is written, from
 * 1970 to early 2038; times outside are clamped to the nearer end, since
 * their low 32 bits would put the file in another century.
 */
uint32_t timestamp_field(int64_t seconds) {
    return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

/*
 * The MS-DOS date (high half) and time (low half) of a time, in the local
 * time zone, the odd second dropped.  Times before 1980 or after 2107 are
 * clamped to the first or last moment the fields hold: a wrapped year
 * would put the file in another century.
 */
uint32_t dos_datetime(int64_t seconds) {
    constexpr uint32_t earliest = (1u << 5 | 1u) << 16;          /* 1980-01-01 00:00:00 */
    constexpr uint32_t latest = (127u << 9 | 12u << 5 | 31u) << 16 /* 2107-12-31 */
                                | 23u << 11 | 59u << 5 | 29u;      /* 23:59:58 */
    const auto t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (static_cast<int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr)
        return seconds < 0 ? earliest : latest;
    if (tm.tm_year < 80)
        return earliest;
    if (tm.tm_year > 207)
        return latest;
    const auto date = static_cast<uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 |
                                            tm.tm_mday);
    const auto time = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

/* Strict UTF-8: no over-long forms, no surrogates, nothing past U+10FFFF. */
bool is_valid_utf8(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        const unsigned lead = *p++;
        if (lead < 0x80)
            continue;
        size_t continuations;
        uint32_t c, smallest;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1, c = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            continuations = 2, c = lead & 0x0F, smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3, c = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < continuations)
            return false;
        for (size_t i = 0; i < continuations; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;
            c = c << 6 | (*p & 0x3F);
        }
        if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
    }
    return true;
}

/* Bit 11 tells readers the name is UTF-8; plain ASCII needs no telling,
 * and names in another encoding must not claim it. */
uint16_t name_flags(std::string_view name) {
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && is_valid_utf8(name) ? zip::flag_utf8_name : 0;
}

/*
 * Whether the local header must give the sizes in ZIP64.  It is written
 * before the data, so the decision rests on the declared size: deflate
 * may grow incompressible data a little, up to zlib's bound.
 */
bool needs_zip64_sizes(unsigned method, uint64_t size) {
    const uint64_t largest = method == zip::method_deflated ? compressBound(size) : size;
    return largest > largest_32bit_value || size > largest_32bit_value;
}

uint16_t version_needed(bool zip64) { return zip64 ? zip::version_zip64 : zip::version_deflate; }

/* A fixed-size record, filled at the layout's offsets. */
template <size_t Size>
struct fixed_record {
    char bytes[Size] = {};

    explicit fixed_record(std::string_view signature) {
        std::memcpy(bytes, signature.data(), signature.size());
    }
    void put16(size_t at, uint64_t v) { kofrel_le16enc(bytes + at, static_cast<uint16_t>(v)); }
    void put32(size_t at, uint64_t v) { kofrel_le32enc(bytes + at, static_cast<uint32_t>(v)); }
    void put64(size_t at, uint64_t v) { kofrel_le64enc(bytes + at, v); }
    void append_to(std::string &b) const { b.append(bytes, Size); }
};

/* The local header, the name and the extra field.  The CRC-32 is left 0
 * for the descriptor to give; a stored member's sizes are given here too,
 * since a reader that streams the archive has no other way to find where
 * its data ends. */
void build_local_header(std::string &b, const central_record &m, int64_t atime, int64_t ctime,
                        int64_t uid, int64_t gid) {
    namespace local = zip::local;
    const uint64_t size = m.uncompressed_size;
    const uint64_t compressed = m.method == zip::method_stored ? size : 0;
    fixed_record<local::size> h(zip::local_signature);
    h.bytes[local::version] = static_cast<char>(version_needed(m.zip64_sizes));
    /* The host system byte stays 0: readers take it from the central
     * directory. */
    h.put16(local::flags, m.flags);
    h.put16(local::method, m.method);
    h.put32(local::dos_time, m.dos_datetime); /* the date follows the time */
    h.put32(local::compressed_size, field32(compressed, m.zip64_sizes));
    h.put32(local::uncompressed_size, field32(size, m.zip64_sizes));
    h.put16(local::name_length, m.name.size());
    h.put16(local::extra_length,
            local_extra_size + (m.zip64_sizes ? zip::extra_head_size + zip64_local_data : 0));
    b.clear();
    h.append_to(b);
    b += m.name;
    if (m.zip64_sizes) {
        put16(b, zip::extra_zip64);
        put16(b, zip64_local_data);
        put64(b, size);
        put64(b, compressed);
    }
    put16(b, zip::extra_timestamp);
    put16(b, timestamp_local_data);
    b += static_cast<char>(all_timestamps);
    put32(b, m.mtime);
    put32(b, timestamp_field(atime));
    put32(b, timestamp_field(ctime));
    put16(b, zip::extra_unix_owner);
    put16(b, owner_local_data);
    put16(b, static_cast<uint64_t>(uid));
    put16(b, static_cast<uint64_t>(gid));
}

/* The signature, the CRC-32 and both sizes, 64-bit after a local header
 * with a ZIP64 record. */
void build_descriptor(std::string &b, const central_record &m) {
    b.assign(zip::descriptor_signature);
    put32(b, m.crc);
    if (m.zip64_sizes) {
        put64(b, m.compressed_size);
        put64(b, m.uncompressed_size);
    } else {
        put32(b, m.compressed_size);
        put32(b, m.uncompressed_size);
    }
}

/* Appends the member's central header, name and extra field.  Its ZIP64
 * record holds, in this order, the sizes when the local header had them
 * in ZIP64 and the local header's offset when that passed 32 bits. */
void append_central_header(std::string &b, const central_record &m) {
    namespace central = zip::central;
    const bool zip64 = m.needs_zip64();
    const size_t zip64_data = (m.zip64_sizes ? 16 : 0) + (m.offset_in_zip64() ? 8 : 0);
    fixed_record<central::size> h(zip::central_signature);
    h.put16(central::version_made_by, unix_version(version_needed(zip64)));
    h.put16(central::version_needed, version_needed(zip64));
    h.put16(central::flags, m.flags);
    h.put16(central::method, m.method);
    h.put32(central::dos_time, m.dos_datetime); /* the date follows the time */
    h.put32(central::crc32, m.crc);
    h.put32(central::compressed_size, field32(m.compressed_size, m.zip64_sizes));
    h.put32(central::uncompressed_size, field32(m.uncompressed_size, m.zip64_sizes));
    h.put16(central::name_length, m.name.size());
    h.put16(central::extra_length,
            central_extra_size + (zip64 ? zip::extra_head_size + zip64_data : 0));
    /* No comment, disk 0, no internal attributes. */
    h.put32(central::external_attributes, static_cast<uint64_t>(m.mode) << 16);
    h.put32(central::local_header_offset, field32(m.local_offset, m.offset_in_zip64()));
    h.append_to(b);
    b += m.name;
    if (zip64) {
        put16(b, zip::extra_zip64);
        put16(b, zip64_data);
        if (m.zip64_sizes) {
            put64(b, m.uncompressed_size);
            put64(b, m.compressed_size);
        }
        if (m.offset_in_zip64())
            put64(b, m.local_offset);
    }
    put16(b, zip::extra_timestamp);
    put16(b, timestamp_central_data);
    b += static_cast<char>(all_timestamps);
    put32(b, m.mtime);
    put16(b, zip::extra_unix_owner);
    put16(b, 0);
}

/* Where the central directory is and how many members it lists. */
struct directory_extent {
    uint64_t entries;
    uint64_t size;
    uint64_t offset;

    bool needs_zip64() const {
        return entries >= zip::count_in_zip64 || size > largest_32bit_value ||
               offset > largest_32bit_value;
    }
};

/* The ZIP64 end record at `record_offset`, then the locator that points
 * at it.  Disk numbers are 0: there is one disk. */
void build_zip64_end(std::string &b, const directory_extent &d, uint64_t record_offset) {
    namespace end = zip::zip64_end;
    namespace locator = zip::zip64_locator;
    fixed_record<end::size> r(zip::zip64_end_signature);
    r.put64(end::record_size, end::size - end::version_made_by);
    r.put16(end::version_made_by, unix_version(zip::version_zip64));
    r.put16(end::version_needed, zip::version_zip64);
    r.put64(end::disk_entries, d.entries);
    r.put64(end::total_entries, d.entries);
    r.put64(end::directory_size, d.size);
    r.put64(end::directory_offset, d.offset);
    fixed_record<locator::size> l(zip::zip64_locator_signature);
    l.put64(locator::end_offset, record_offset);
    l.put32(locator::disk_count, 1);
    b.clear();
    r.append_to(b);
    l.append_to(b);
}

/* The end record, without a comment; a value too large for its field is
 * the marker, its real value being in the ZIP64 end record. */
void build_end_record(std::string &b, const directory_extent &d) {
    namespace end = zip::end;
    const uint64_t entries = std::min<uint64_t>(d.entries, zip::count_in_zip64);
    fixed_record<end::size> r(zip::end_signature);
    r.put16(end::disk_entries, entries);
    r.put16(end::total_entries, entries);
    r.put32(end::directory_size, field32(d.size, d.size > largest_32bit_value));
    r.put32(end::directory_offset, field32(d.offset, d.offset > largest_32bit_value));
    b.clear();
    r.append_to(b);
}

/* ---- Output ----------------------------------------------------------- */

/* Archive bytes, counted in the archive offset; any failure is fatal, as
 * the archive cannot go on past a gap. */
int emit(kofrel_write *a, zip_write_state *s, const void *bytes, size_t length) {
    if (kofrel::write_output(a, bytes, length) != KOFREL_OK)
        return KOFREL_FATAL;
    s->archive_offset += length;
    return KOFREL_OK;
}

int emit(kofrel_write *a, zip_write_state *s, const std::string &bytes) {
    return emit(a, s, bytes.data(), bytes.size());
}

central_record &current(zip_write_state *s) { return s->members.back(); }

void point_deflate_output(zip_write_state *s) {
    s->deflater.z.next_out = s->out.get();
    s->deflater.z.avail_out = static_cast<uInt>(output_buffer_size);
}

/* Writes the deflate output held in the buffer and empties it. */
int flush_deflated(kofrel_write *a, zip_write_state *s) {
    const size_t held = output_buffer_size - s->deflater.z.avail_out;
    if (held == 0)
        return KOFREL_OK;
    const int r = emit(a, s, s->out.get(), held);
    if (r != KOFREL_OK)
        return r;
    current(s).compressed_size += held;
    point_deflate_output(s);
    return KOFREL_OK;
}

/* Runs deflate over the pending input, writing each full buffer; with
 * `finishing`, until the end of the stream is written. */
int run_deflate(kofrel_write *a, zip_write_state *s, bool finishing) {
    z_stream &z = s->deflater.z;
    for (;;) {
        const int r = deflate(&z, finishing ? Z_FINISH : Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END)
            return deflate_failed(a, r);
        if (z.avail_out == 0) {
            const int f = flush_deflated(a, s);
            if (f != KOFREL_OK)
                return f;
            continue;
        }
        /* Room left over: deflate took all the input, or ended the stream. */
        if (finishing ? r == Z_STREAM_END : z.avail_in == 0)
            return KOFREL_OK;
    }
}

/* A large member's deflate on threads; its output is written as it comes
 * back, in order, from the caller's thread. */
int start_parallel_deflate(kofrel_write *a, zip_write_state *s) {
    s->parallel_output_status = KOFREL_OK;
    try {
        s->parallel = std::make_unique<kofrel::parallel_deflater>(
            deflate_level, kofrel::compressor_threads(s->threads),
            [a, s](const unsigned char *bytes, size_t length) {
                s->parallel_output_status = emit(a, s, bytes, length);
                if (s->parallel_output_status != KOFREL_OK)
                    return false;
                current(s).compressed_size += length;
                return true;
            });
    } catch (const std::exception &) { /* no memory or no thread */
        return no_memory(a, "Can't init deflate compressor");
    }
    return KOFREL_OK;
}

int parallel_deflate_failed(kofrel_write *a, zip_write_state *s) {
    if (s->parallel_output_status != KOFREL_OK)
        return s->parallel_output_status;
    return deflate_failed(a, s->parallel->failure());
}

/* Whether the chunk's byte frequencies look like random data's. */
bool looks_incompressible(const unsigned char *p, size_t length) {
    std::array<std::array<uint32_t, 256>, 4> counts{}; /* four, to keep increments apart */
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        ++counts[0][p[i]];
        ++counts[1][p[i + 1]];
        ++counts[2][p[i + 2]];
        ++counts[3][p[i + 3]];
    }
    for (; i < length; ++i)
        ++counts[0][p[i]];
    double entropy = 0;
    for (size_t b = 0; b < 256; ++b) {
        const uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
        if (c != 0) {
            const double f = static_cast<double>(c) / static_cast<double>(length);
            entropy -= f * std::log2(f);
        }
    }
    return entropy >= incompressible_entropy;
}

/* Makes `level` the deflate level for the input that follows.  What came
 * before is compressed at the old level and flushed to a byte boundary
 * first (a sync flush: five bytes), so that zlib has nothing pending when
 * the level changes. */
int set_deflate_level(kofrel_write *a, zip_write_state *s, int level) {
    if (level == s->level_in_force)
        return KOFREL_OK;
    z_stream &z = s->deflater.z;
    for (;;) {
        const int r = deflate(&z, Z_SYNC_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR)
            return deflate_failed(a, r);
        if (z.avail_out != 0)
            break;
        const int f = flush_deflated(a, s);
        if (f != KOFREL_OK)
            return f;
    }
    const int r = deflateParams(&z, level, Z_DEFAULT_STRATEGY);
    if (r != Z_OK)
        return deflate_failed(a, r);
    s->level_in_force = level;
    return KOFREL_OK;
}

/* Deflates a whole chunk, or the last, shorter one, at the level its
 * contents call for. */
int deflate_chunk(kofrel_write *a, zip_write_state *s, const unsigned char *p, size_t length) {
    const bool store = s->store_incompressible && length == probe_chunk_size &&
                       looks_incompressible(p, length);
    int r = set_deflate_level(a, s, store ? Z_NO_COMPRESSION : deflate_level);
    if (r != KOFREL_OK)
        return r;
    s->deflater.z.next_in = const_cast<unsigned char *>(p);
    s->deflater.z.avail_in = static_cast<uInt>(length);
    return run_deflate(a, s, false);
}

/* Deflates data in whole chunks, whatever sizes it comes in, so that the
 * output depends on the data alone; a partial chunk waits in s->chunk. */
int deflate_data(kofrel_write *a, zip_write_state *s, const unsigned char *p, size_t length) {
    std::vector<unsigned char> &chunk = s->chunk;
    if (!chunk.empty()) {
        const size_t n = std::min(length, probe_chunk_size - chunk.size());
        chunk.insert(chunk.end(), p, p + n);
        p += n;
        length -= n;
        if (chunk.size() < probe_chunk_size)
            return KOFREL_OK;
        const int r = deflate_chunk(a, s, chunk.data(), chunk.size());
        chunk.clear();
        if (r != KOFREL_OK)
            return r;
    }
    for (; length >= probe_chunk_size; p += probe_chunk_size, length -= probe_chunk_size) {
        const int r = deflate_chunk(a, s, p, probe_chunk_size);
        if (r != KOFREL_OK)
            return r;
    }
    chunk.insert(chunk.end(), p, p + length);
    return KOFREL_OK;
}

/* Data of the member, stored or deflated, with its CRC-32 and size. */
int take_data(kofrel_write *a, zip_write_state *s, const unsigned char *p, size_t length) {
    central_record &m = current(s);
    if (m.method == zip::method_stored) {
        const int r = emit(a, s, p, length);
        if (r != KOFREL_OK)
            return r;
        m.compressed_size += length;
    } else if (s->parallel) {
        if (!s->parallel->write(p, length))
            return parallel_deflate_failed(a, s);
    } else {
        const int r = deflate_data(a, s, p, length);
        if (r != KOFREL_OK)
            return r;
    }
    m.crc = static_cast<uint32_t>(kofrel::crc32_update(m.crc, p, length));
    m.uncompressed_size += length;
    s->data_left -= length;
    return KOFREL_OK;
}

/* Zero bytes for data the header promised and the caller did not give:
 * the descriptor and the central directory must agree with the local
 * header's size. */
int fill_missing_data(kofrel_write *a, zip_write_state *s) {
    static const unsigned char zeros[65536] = {};
    while (s->data_left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s->data_left, sizeof zeros));
        const int r = take_data(a, s, zeros, n);
        if (r != KOFREL_OK)
            return r;
    }
    return KOFREL_OK;
}

/* ---- Members ------------------------------------------------------------ */

enum class member_kind { file, directory, symlink, unsupported };

member_kind kind_of(kofrel_entry *entry) {
    switch (kofrel_entry_filetype(entry)) {
    case KOFREL_TYPE_REG: return member_kind::file;
    case KOFREL_TYPE_DIR: return member_kind::directory;
    case KOFREL_TYPE_LNK: return member_kind::symlink;
    default: return member_kind::unsupported;
    }
}

std::string_view text_or_empty(const char *text) { return text != nullptr ? text : ""; }

/* The deflate stream, set up on first use and reset for later members. */
int start_deflate(kofrel_write *a, zip_write_state *s) {
    deflate_stream &d = s->deflater;
    int r;
    if (d.ready) {
        r = deflateReset(&d.z);
    } else {
        r = deflateInit2(&d.z, deflate_level, Z_DEFLATED, raw_deflate_window_bits,
                         deflate_memory_level, Z_DEFAULT_STRATEGY);
        d.ready = r == Z_OK;
    }
    if (r != Z_OK)
        return no_memory(a, "Can't init deflate compressor");
    point_deflate_output(s);
    s->chunk.clear();
    /* deflateReset keeps the level a stored chunk left: nothing is
     * pending, so setting it back writes nothing. */
    if (s->level_in_force != deflate_level) {
        if (deflateParams(&d.z, deflate_level, Z_DEFAULT_STRATEGY) != Z_OK)
            return no_memory(a, "Can't init deflate compressor");
        s->level_in_force = deflate_level;
    }
    try {
        s->chunk.reserve(probe_chunk_size);
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't init deflate compressor");
    }
    return KOFREL_OK;
}

/*
 * Fills the central record of a member from its entry; KOFREL_FAILED with
 * the message for a member the format cannot hold (the caller may go on
 * with the next one).
 */
int describe_member(kofrel_write *a, const zip_write_state *s, kofrel_entry *entry,
                    central_record &m, std::string_view &link_target) {
    const member_kind kind = kind_of(entry);
    if (kind == member_kind::unsupported) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Filetype not supported");
        return KOFREL_FAILED;
    }
    int64_t size = 0;
    if (kind == member_kind::file) {
        size = std::max<int64_t>(kofrel_entry_size(entry), 0);
        /* A later link of a file whose data went with an earlier member:
         * zip cannot say so, and an empty file would lose the data. */
        if (kofrel_entry_hardlink(entry) != nullptr && size == 0) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "Hard links are not supported in ZIP archives");
            return KOFREL_FAILED;
        }
    } else if (kind == member_kind::directory) {
        kofrel_entry_set_size(entry, 0);
    } else {
        link_target = text_or_empty(kofrel_entry_symlink(entry));
        size = static_cast<int64_t>(link_target.size());
    }

    m.name = text_or_empty(kofrel_entry_pathname(entry));
    if (kind == member_kind::directory && (m.name.empty() || m.name.back() != '/'))
        m.name += '/';
    /* Readers take a name ending in '/' for a directory and drop the data
     * of the member. */
    if (kind != member_kind::directory && !m.name.empty() && m.name.back() == '/') {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Pathname ends in '/' but is not a directory");
        return KOFREL_FAILED;
    }
    if (m.name.size() > longest_name) {
        kofrel_set_error(a, ENAMETOOLONG, "Pathname too long for the ZIP format");
        return KOFREL_FAILED;
    }
    m.uncompressed_size = static_cast<uint64_t>(size);
    /* Members without data gain nothing from deflate; Info-ZIP stores them
     * too.  Link targets are stored, as unzip expects. */
    m.method = kind == member_kind::file && size > 0 ? static_cast<uint16_t>(s->method_for_new_members)
                                                     : static_cast<uint16_t>(zip::method_stored);
    m.flags = static_cast<uint16_t>(zip::flag_descriptor | name_flags(m.name));
    m.mode = static_cast<uint32_t>(kofrel_entry_mode(entry));
    m.mtime = timestamp_field(kofrel_entry_mtime(entry));
    m.dos_datetime = dos_datetime(kofrel_entry_mtime(entry));
    m.local_offset = s->archive_offset;
    m.zip64_sizes = needs_zip64_sizes(m.method, m.uncompressed_size);
    return KOFREL_OK;
}

int zip_write_header(kofrel_write *a, kofrel_entry *entry) {
    zip_write_state *s = state_of(a);
    s->member_open = false;
    s->data_left = 0;

    central_record m;
    std::string_view link_target;
    try {
        const int r = describe_member(a, s, entry, m, link_target);
        if (r != KOFREL_OK)
            return r;
        build_local_header(s->scratch, m, kofrel_entry_atime(entry), kofrel_entry_ctime(entry),
                           kofrel_entry_uid(entry), kofrel_entry_gid(entry));
        s->members.push_back(std::move(m));
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate zip header data");
    }
    central_record &member = current(s);
    const uint64_t size = member.uncompressed_size;
    member.uncompressed_size = 0; /* counted again as the data passes */
    if (member.method == zip::method_deflated) {
        const bool on_threads =
            s->threads != zip_write_state::one_stream && size >= parallel_member_size;
        const int r = on_threads ? start_parallel_deflate(a, s) : start_deflate(a, s);
        if (r != KOFREL_OK)
            return r;
    }
    int r = emit(a, s, s->scratch);
    if (r != KOFREL_OK)
        return r;
    s->member_open = true;
    s->data_left = size;
    if (!link_target.empty())
        r = take_data(a, s, reinterpret_cast<const unsigned char *>(link_target.data()),
                      link_target.size());
    return r;
}

ssize_t zip_write_data(kofrel_write *a, const void *bytes, size_t length) {
    zip_write_state *s = state_of(a);
    if (!s->member_open)
        return 0;
    length = static_cast<size_t>(std::min<uint64_t>(length, s->data_left));
    if (length == 0)
        return 0;
    const int r = take_data(a, s, static_cast<const unsigned char *>(bytes), length);
    return r == KOFREL_OK ? static_cast<ssize_t>(length) : r;
}

/* Completes the data to its declared size, ends the deflate stream and
 * writes the descriptor. */
int zip_finish_entry(kofrel_write *a) {
    zip_write_state *s = state_of(a);
    if (!s->member_open)
        return KOFREL_OK;
    s->member_open = false;
    int r = fill_missing_data(a, s);
    if (s->parallel) {
        if (r == KOFREL_OK && !s->parallel->finish())
            r = parallel_deflate_failed(a, s);
        s->parallel.reset();
    } else if (r == KOFREL_OK && current(s).method == zip::method_deflated) {
        if (!s->chunk.empty())
            r = deflate_chunk(a, s, s->chunk.data(), s->chunk.size());
        s->chunk.clear();
        s->deflater.z.avail_in = 0;
        if (r == KOFREL_OK)
            r = run_deflate(a, s, true);
        if (r == KOFREL_OK)
            r = flush_deflated(a, s);
    }
    if (r != KOFREL_OK)
        return r;
    try {
        build_descriptor(s->scratch, current(s));
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate zip header data");
    }
    return emit(a, s, s->scratch);
}

/* ---- The end of the archive ------------------------------------------- */

int write_central_directory(kofrel_write *a, zip_write_state *s) {
    std::string &chunk = s->scratch;
    chunk.clear();
    for (const central_record &m : s->members) {
        append_central_header(chunk, m);
        if (chunk.size() >= directory_chunk_size) {
            const int r = emit(a, s, chunk);
            if (r != KOFREL_OK)
                return r;
            chunk.clear();
        }
    }
    return emit(a, s, chunk);
}

int zip_finish(kofrel_write *a) {
    zip_write_state *s = state_of(a);
    directory_extent d{s->members.size(), 0, s->archive_offset};
    try {
        s->scratch.reserve(directory_chunk_size + central_extra_size + zip::central::size +
                           longest_name + zip::extra_head_size + longest_zip64_central_data);
        int r = write_central_directory(a, s);
        if (r != KOFREL_OK)
            return r;
        d.size = s->archive_offset - d.offset;
        if (d.needs_zip64()) {
            build_zip64_end(s->scratch, d, s->archive_offset);
            if ((r = emit(a, s, s->scratch)) != KOFREL_OK)
                return r;
        }
        build_end_record(s->scratch, d);
    } catch (const std::bad_alloc &) {
        return no_memory(a, "Can't allocate zip header data");
    }
    return emit(a, s, s->scratch);
}

int zip_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

/* "compression": "deflate" or "store", for the members begun after it;
 * "threads=N": large members deflated on N threads (0: one per
 * processor). */
int zip_options(kofrel_write *a, const char *key, const char *value) {
    zip_write_state *s = state_of(a);
    if (std::strcmp(key, "threads") == 0)
        return kofrel::parse_thread_count(value, &s->threads) ? KOFREL_OK : KOFREL_WARN;
    if (std::strcmp(key, "store-incompressible") == 0) {
        s->store_incompressible = value != nullptr;
        return KOFREL_OK;
    }
    if (std::strcmp(key, "compression") != 0 || value == nullptr)
        return KOFREL_WARN;
    if (std::strcmp(value, "deflate") == 0)
        s->method_for_new_members = zip::method_deflated;
    else if (std::strcmp(value, "store") == 0)
        s->method_for_new_members = zip::method_stored;
    else
        return KOFREL_WARN;
    return KOFREL_OK;
}

constexpr kofrel::write_format_ops zip_write_ops{
    .name = "zip",
    .code = KOFREL_FORMAT_ZIP,
    .format_name = "ZIP",
    .pad_uncompressed = false,
    .write_header = zip_write_header,
    .write_data = zip_write_data,
    .options = zip_options,
    .finish_entry = zip_finish_entry,
    .finish = zip_finish,
    .destroy = zip_destroy,
};

} // namespace

extern "C" int kofrel_write_set_format_zip(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_zip");
    const int r = kofrel::write_select_format<zip_write_state>(a, zip_write_ops);
    if (r != KOFREL_OK)
        return r;
    try {
        state_of(a)->out = std::make_unique<unsigned char[]>(output_buffer_size);
    } catch (const std::bad_alloc &) {
        kofrel::write_release_format(a);
        return no_memory(a, "Can't allocate compression buffer");
    }
    return KOFREL_OK;
}
