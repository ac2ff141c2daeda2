/*
 * The central directory of a zip archive in a file: the end record found
 * from the end, the ZIP64 end record through its locator, the central
 * headers read in pieces and kept as an index by local header offset.
 */
#include "kofrel_zip_central.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unistd.h>

#include "kofrel_endian.h"
#include "kofrel_private.h"
#include "kofrel_zip_layout.h"

namespace kofrel::zip {

namespace {

/* The directories held: far beyond the hundreds of thousands of members
 * of the largest real archives, and what the index costs stays below it. */
constexpr uint64_t max_directory_bytes = uint64_t{128} << 20;

/* The central headers are read in pieces of this size; one header with the
 * largest name, extra field and comment always fits in one. */
constexpr size_t piece_size = size_t{1} << 20;
constexpr size_t largest_central_header = central::size + 3 * 0xFFFF;
static_assert(piece_size >= 2 * largest_central_header);

std::string_view bytes_at(const unsigned char *p, size_t n) {
    return {reinterpret_cast<const char *>(p), n};
}

/* Exactly `size` bytes at `offset`, or false. */
bool read_at(int fd, unsigned char *buffer, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool has_signature_at(int fd, uint64_t offset, std::string_view signature) {
    unsigned char sig[4];
    return read_at(fd, sig, sizeof sig, offset) && bytes_at(sig, 4) == signature;
}

/* A central ZIP64 record holds, in this order, each of the uncompressed
 * size, the compressed size and the local header offset whose 32-bit field
 * is saturated. */
void take_central_zip64(central_entry &e, std::span<const unsigned char> extra) {
    size_t pos = 0;
    while (pos + extra_head_size <= extra.size()) {
        const unsigned id = kofrel_le16dec(&extra[pos]);
        const size_t size = kofrel_le16dec(&extra[pos + 2]);
        pos += extra_head_size;
        if (size > extra.size() - pos)
            return;
        if (id == extra_zip64) {
            const unsigned char *field = &extra[pos];
            size_t left = size;
            for (uint64_t *value : {&e.uncompressed_size, &e.compressed_size, &e.local_offset}) {
                if (*value != size_in_zip64)
                    continue;
                if (left < 8)
                    return;
                *value = kofrel_le64dec(field);
                field += 8;
                left -= 8;
            }
            return;
        }
        pos += size;
    }
}

} // namespace

/* ---- Records ------------------------------------------------------------ */

/* The record whose comment ends the file is the one: a comment may hold
 * the bytes of another.  Failing that, the last whose comment fits, for
 * archives with bytes after them. */
std::optional<size_t> find_end_record(std::span<const unsigned char> tail) {
    if (tail.size() < end::size)
        return std::nullopt;
    std::optional<size_t> last_fitting;
    for (size_t pos = tail.size() - end::size + 1; pos-- > 0;) {
        if (bytes_at(&tail[pos], 4) != end_signature)
            continue;
        const size_t comment = kofrel_le16dec(&tail[pos + end::comment_length]);
        const size_t after = tail.size() - pos - end::size;
        if (comment == after)
            return pos;
        if (comment < after && !last_fitting)
            last_fitting = pos;
    }
    return last_fitting;
}

directory_location parse_end_record(const unsigned char *record) {
    directory_location where;
    where.entries = kofrel_le16dec(record + end::total_entries);
    where.size = kofrel_le32dec(record + end::directory_size);
    where.offset = kofrel_le32dec(record + end::directory_offset);
    return where;
}

std::optional<directory_location> parse_zip64_end_record(std::span<const unsigned char> record) {
    if (record.size() < zip64_end::size || bytes_at(record.data(), 4) != zip64_end_signature)
        return std::nullopt;
    directory_location where;
    where.entries = kofrel_le64dec(&record[zip64_end::total_entries]);
    where.size = kofrel_le64dec(&record[zip64_end::directory_size]);
    where.offset = kofrel_le64dec(&record[zip64_end::directory_offset]);
    return where;
}

size_t parse_central_header(std::span<const unsigned char> bytes, central_entry &entry,
                            std::string_view &name) {
    if (bytes.size() < central::size || bytes_at(bytes.data(), 4) != central_signature)
        return 0;
    const unsigned char *h = bytes.data();
    const size_t name_length = kofrel_le16dec(h + central::name_length);
    const size_t extra_length = kofrel_le16dec(h + central::extra_length);
    const size_t comment_length = kofrel_le16dec(h + central::comment_length);
    const size_t total = central::size + name_length + extra_length + comment_length;
    if (total > bytes.size())
        return 0;
    entry = central_entry{};
    entry.system = h[central::version_made_by + 1];
    entry.compressed_size = kofrel_le32dec(h + central::compressed_size);
    entry.uncompressed_size = kofrel_le32dec(h + central::uncompressed_size);
    entry.external_attributes = kofrel_le32dec(h + central::external_attributes);
    entry.local_offset = kofrel_le32dec(h + central::local_header_offset);
    entry.name_length = static_cast<uint16_t>(name_length);
    entry.extra_length = static_cast<uint16_t>(extra_length);
    name = bytes_at(h + central::size, name_length);
    take_central_zip64(entry, bytes.subspan(central::size + name_length, extra_length));
    return total;
}

uint32_t unix_mode(const central_entry &entry) {
    if (entry.system != system_unix && entry.system != system_darwin)
        return 0;
    return entry.external_attributes >> 16;
}

/* ---- The directory -------------------------------------------------------- */

central_directory::outcome central_directory::damaged(const char *problem) {
    problem_ = problem;
    entries_.clear();
    names_.clear();
    return outcome::damaged;
}

const central_entry *central_directory::find(uint64_t offset, const central_entry *near) const {
    if (near != nullptr && near >= entries_.data()) {
        for (const central_entry *e = near; e < near + 2 && e < entries_.data() + entries_.size(); ++e)
            if (e->local_offset == offset)
                return e;
    }
    const auto it = std::lower_bound(
        entries_.begin(), entries_.end(), offset,
        [](const central_entry &e, uint64_t wanted) { return e.local_offset < wanted; });
    return it != entries_.end() && it->local_offset == offset ? &*it : nullptr;
}

std::string_view central_directory::name(const central_entry &entry) const {
    return std::string_view(names_).substr(entry.name_at, entry.name_length);
}

/* The central headers from file offset `start` on, as `where` counts them;
 * each local header must lie before the directory. */
central_directory::outcome central_directory::read_entries(int fd, uint64_t start,
                                                           const directory_location &where) {
    const uint64_t shift = start - where.offset;
    entries_.reserve(static_cast<size_t>(std::min(where.entries, where.size / central::size)));
    std::vector<unsigned char> piece(static_cast<size_t>(std::min<uint64_t>(piece_size, where.size)));
    size_t pos = 0, filled = 0;
    uint64_t next = start;
    const uint64_t end = start + where.size;
    for (;;) {
        if (filled - pos < largest_central_header && next < end) {
            std::copy(piece.begin() + static_cast<ptrdiff_t>(pos),
                      piece.begin() + static_cast<ptrdiff_t>(filled), piece.begin());
            filled -= pos;
            pos = 0;
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(piece.size() - filled, end - next));
            if (!read_at(fd, piece.data() + filled, n, next))
                return damaged("Truncated ZIP central directory");
            filled += n;
            next += n;
        }
        if (pos == filled)
            break;
        central_entry e;
        std::string_view name;
        const size_t n = parse_central_header({piece.data() + pos, filled - pos}, e, name);
        if (n == 0)
            return damaged("Damaged ZIP central directory");
        if (!kofrel::fits(e.local_offset, local::size, where.offset))
            return damaged("Damaged ZIP central directory: a member lies outside the archive");
        e.local_offset += shift;
        e.name_at = static_cast<uint32_t>(names_.size());
        names_.append(name);
        entries_.push_back(e);
        pos += n;
    }
    /* Writers without ZIP64 records count more than 65535 entries modulo
     * 65536, or as 65535. */
    const uint64_t count = entries_.size();
    const bool counts_agree = where.entries == count ||
                              (where.entries == count_in_zip64 && count >= count_in_zip64) ||
                              (where.entries < count_in_zip64 && (count & 0xFFFF) == where.entries);
    if (!counts_agree)
        return damaged("Damaged ZIP central directory: wrong number of entries");
    const auto by_offset = [](const central_entry &x, const central_entry &y) {
        return x.local_offset < y.local_offset;
    };
    if (!std::is_sorted(entries_.begin(), entries_.end(), by_offset))
        std::stable_sort(entries_.begin(), entries_.end(), by_offset);
    start_ = start;
    byte_size_ = where.size;
    return outcome::loaded;
}

central_directory::outcome central_directory::load(int fd, uint64_t file_size) {
    entries_.clear();
    names_.clear();
    start_ = byte_size_ = 0;
    problem_ = nullptr;
    try {
        const size_t tail_size =
            static_cast<size_t>(std::min<uint64_t>(file_size, end::size + 0xFFFF));
        std::vector<unsigned char> tail(tail_size);
        const uint64_t tail_start = file_size - tail_size;
        if (!read_at(fd, tail.data(), tail_size, tail_start))
            return outcome::absent;
        const std::optional<size_t> found = find_end_record(tail);
        if (!found)
            return outcome::absent;
        const uint64_t end_at = tail_start + *found;
        directory_location where = parse_end_record(&tail[*found]);
        uint64_t directory_end = end_at;

        /* A locator right before the end record: the ZIP64 end record is
         * where it says, or, behind a prefix it does not count, right
         * before the locator. */
        if (end_at >= zip64_locator::size &&
            has_signature_at(fd, end_at - zip64_locator::size, zip64_locator_signature)) {
            unsigned char locator[zip64_locator::size];
            if (!read_at(fd, locator, sizeof locator, end_at - zip64_locator::size))
                return damaged("Truncated ZIP central directory");
            const uint64_t locator_at = end_at - zip64_locator::size;
            std::optional<directory_location> zip64;
            for (const uint64_t at : {kofrel_le64dec(locator + zip64_locator::end_offset),
                                      locator_at - std::min(locator_at, uint64_t{zip64_end::size})}) {
                unsigned char record[zip64_end::size];
                if (!kofrel::fits(at, zip64_end::size, locator_at) ||
                    !read_at(fd, record, sizeof record, at))
                    continue;
                zip64 = parse_zip64_end_record(record);
                if (zip64) {
                    directory_end = at;
                    break;
                }
            }
            if (!zip64)
                return damaged("Damaged ZIP file: ZIP64 end of central directory record not found");
            where = *zip64;
        } else if (where.offset == size_in_zip64 && where.size <= directory_end) {
            /* Info-ZIP's zip writing ZIP64 members to a pipe saturates the
             * offset but writes no ZIP64 end record: the directory is the
             * bytes right before the end record. */
            where.offset = directory_end - where.size;
        }

        if (where.size > directory_end || where.offset > directory_end - where.size)
            return damaged("Damaged ZIP central directory: it lies outside the file");
        if (where.size > max_directory_bytes)
            return outcome::too_large;
        /* Where the directory is recorded, unless it is not there but right
         * before the end records, behind bytes the offsets do not count. */
        uint64_t start = where.offset;
        if (where.size > 0 && !has_signature_at(fd, start, central_signature))
            start = directory_end - where.size;
        if (where.size > 0 && !has_signature_at(fd, start, central_signature))
            return damaged("Damaged ZIP central directory: it is not where the end record says");
        return read_entries(fd, start, where);
    } catch (const std::bad_alloc &) {
        entries_.clear();
        names_.clear();
        return outcome::no_memory;
    }
}

} // namespace kofrel::zip
