/*
 * Extensions of the tar reader: pax extended and global headers with their
 * keyword records, the Solaris ACL header, and the GNU sparse maps (old
 * header slots with extension blocks, and the pax-carried 0.0, 0.1 and 1.0
 * generations).  Everything here updates the entry that the following
 * regular header describes, or the list of data blocks that the data
 * reader walks.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "kofrel_entry_private.h"
#include "kofrel_read_support_format_tar_private.h"

namespace tar_reader {

namespace {

// Both prefixes end in their dot, so whatever follows in a key is exactly the attribute name. A
// key equal to the bare prefix has no name, and pax_attribute accepts it without adding anything.
constexpr std::string_view kofrel_xattr_prefix = "KOFREL.xattr.";
constexpr std::string_view schily_xattr_prefix = "SCHILY.xattr.";

/* A record's length field may not announce more than this. */
constexpr int64_t max_pax_record_length = 999999;
/* Lines of a sparse 1.0 map, newline included. */
constexpr size_t max_sparse_10_line = 100;
/* The shortest offset/length pair of a 1.0 map: "0\n0\n". */
constexpr int64_t min_sparse_10_pair = 4;

// Passing the text through "%s" keeps a percent sign in it from being read as a format. A
// KOFREL_WARN from a record still lets the entry through, whereas KOFREL_FATAL ends the read.
int warn(kofrel_read *a, const char *message) {
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "%s", message);
    return KOFREL_WARN;
}

int invalid_sparse_map(kofrel_read *a, const char *reason) {
    return kofrel::damaged(a, "Invalid sparse file map: %s", reason);
}

// Clamped, not truncated: cutting 4294967297 down to 32 bits would give 1, and an unknown sparse
// format version would pass for version 1. Clamped, it becomes 2147483647, which matches no known
// version.
int32_t to_int32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// -1 marks a character that is no hex digit; url_decode tests for it before it combines two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

/* ---- Text decoders ------------------------------------------------------ */

pax_time_value pax_time(std::string_view text) {
    // `i` is one cursor that passes over the sign, the whole seconds and the fraction in turn.
    // Text after the part that parses is ignored, so this function reports no error.
    size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    const uint64_t seconds = kofrel::scan_digits<10>(text, i);
    long nanoseconds = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        // The fraction is scaled to nine digits: "12.5" reads 5 and then multiplies by ten eight
        // more times, giving 500000000 ns. Digits after the ninth are dropped, not rounded.
        int digits = 0;
        for (; i < text.size() && is_decimal_digit(text[i]) && digits < 9; ++i, ++digits)
            nanoseconds = nanoseconds * 10 + (text[i] - '0');
        for (; digits < 9; ++digits)
            nanoseconds *= 10;
    }
    int64_t s = kofrel::signed_value(seconds, negative);
    /* "-1.5" is 1.5 seconds before the epoch: -2 s + 0.5 s, which is how
     * GNU tar and Python's tarfile write such times. */
    if (negative && nanoseconds > 0 && s > INT64_MIN) {
        // "-1.25" arrives here as -1 s and 250000000 ns and leaves as -2 s and 750000000 ns, so
        // the nanoseconds stay within 0 to 999999999. The test against INT64_MIN keeps this
        // subtraction from overflowing.
        s -= 1;
        nanoseconds = 1000000000L - nanoseconds;
    }
    return {s, nanoseconds};
}

// Decodes into the caller's buffer and returns a pointer to it, which holds until that buffer is
// next used or resized. The result is nullptr when a byte cannot start a sequence or the last
// sequence is cut short; a bad continuation byte costs only a '?'.
const wchar_t *utf8_decode(std::vector<wchar_t> &out, std::string_view text) {
    // Each pass of the decoding loop takes at least one byte and writes at most one character, so
    // text.size() + 1 elements are enough, terminator included. The buffer grows by doubling and
    // does not shrink: 1022 bytes fit the first 1024 elements, 1023 bytes move it to 2048.
    size_t capacity = std::max<size_t>(out.size(), 1024);
    while (capacity <= text.size() + 1)
        capacity *= 2;
    if (out.size() < capacity)
        out.resize(capacity);

    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *const end = p + text.size();
    size_t n = 0;
    while (p < end) {
        const unsigned lead = *p;
        size_t length;
        uint32_t value;
        // The high bits of the lead byte give the sequence length, and the mask keeps its payload
        // bits. Bytes 0x80 to 0xBF and those from 0xF8 up match no case and end the decoding.
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return nullptr;
        }
        // This test must come before the loop that reads p[k], or a sequence cut off at the end of
        // the text would be read past its end.
        if (static_cast<size_t>(end - p) < length)
            return nullptr;
        bool well_formed = true;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // 0xE9. With E2 41 42 the second byte fails the test, one '?' is written, and decoding
        // resumes at 41, giving "?AB".
        for (size_t k = 1; k < length && well_formed; ++k) {
            well_formed = (p[k] & 0xC0) == 0x80;
            value = (value << 6) | (p[k] & 0x3F);
        }
        if (!well_formed) {
            out[n++] = L'?';
            ++p; /* resynchronise on the next byte */
            continue;
        }
        p += length;
        // The result is used as a C string, so a decoded NUL ends it here; the terminator is
        // written after the loop in either case.
        if (value == 0)
            break;
        out[n++] = value >= 0x7FFFFFFF ? L'?' : static_cast<wchar_t>(value);
    }
    out[n] = L'\0';
    return out.data();
}

// Turns each four characters into three bytes. Characters outside the alphabet, such as line
// breaks, are skipped without counting towards a group, and '=' or '_' ends the data.
std::string base64_decode(std::string_view text) {
    std::string out;
    // Three bytes for each full group and at most two for the rest: 7 characters reserve 1 * 3 + 2
    // = 5 bytes, exactly what they decode to.
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=' || c == '_')
            break;
        const int v = base64_value(c);
        if (v < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        // The group now holds 24 bits, and each cast keeps the low eight bits of its shift. "TWFu"
        // has the values 19, 22, 5 and 46 and yields "Man".
        if (++count == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    // A short last group is not padded to 24 bits, so its shifts differ. Two characters hold 12
    // bits, of which the upper 8 count; three hold 18, of which the upper 16 count, so "TWE="
    // gives "Ma". A single leftover character has only 6 bits and yields nothing.
    if (count == 2) {
        out.push_back(static_cast<char>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2));
    }
    return out;
}

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so "100%" is unchanged.
        // The bound i + 2 < size still admits an escape at the very end: in "%41", i is 0 and 2 <
        // 3.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Together with the loop's own step this passes the whole escape. The decoded byte is
            // not looked at again, so "%2541" becomes "%41" and not "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

/* ---- Sparse maps -------------------------------------------------------- */

void gnu_clear_sparse_list(tar_state *tar) { tar->sparse_list.clear(); }

// The sparse map parsers all add their blocks here, which keeps the list ordered, free of overlaps
// and limited to ends that fit in 64 bits. Later sums of offset and remaining rely on that and are
// not checked again.
int gnu_add_sparse_entry(kofrel_read *a, tar_state *tar, int64_t offset, int64_t length) {
    if (!kofrel::range_fits(offset, length, INT64_MAX))
        return invalid_sparse_map(a, "negative or overflowing block");
    if (!tar->sparse_list.empty()) {
        const sparse_block &last = tar->sparse_list.back();
        // Blocks may touch but not overlap: after {0, 512} an offset of 512 is accepted and 511 is
        // refused. Blocks of length zero pass too; the data reader drops them.
        if (offset < last.offset + last.remaining)
            return invalid_sparse_map(a, "blocks overlap or are out of order");
    }
    if (tar->sparse_list.size() >= max_sparse_blocks)
        return invalid_sparse_map(a, "too many blocks");
    tar->sparse_list.push_back({offset, length});
    return KOFREL_OK;
}

// The list must not be empty, since back() has no meaning on an empty one; both callers test that
// first. It has to run once realsize is final, so after the pax records are applied.
int gnu_sparse_check_realsize(kofrel_read *a, tar_state *tar) {
    /* The blocks are in order, so the last one ends furthest out. */
    const sparse_block &last = tar->sparse_list.back();
    if (last.offset + last.remaining > tar->realsize)
        return invalid_sparse_map(a, "block beyond the end of the file");
    return KOFREL_OK;
}

namespace {

/* Slots of one header or extension block; a slot starting with NUL ends
 * the block's list.  The block's numbers are all parsed, and checked,
 * before any of them is used. */
int gnu_sparse_old_parse(kofrel_read *a, tar_state *tar, const char *slots, size_t count) {
    // Sized for the larger of the two slot counts, so one function serves both the header and the
    // extension blocks; the loop bound below keeps any larger count inside the array.
    std::array<sparse_block, std::max(header_sparse_slots, extension_sparse_slots)> blocks;
    number_parser numbers;
    size_t used = 0;
    for (; used < std::min(count, blocks.size()); ++used) {
        const std::string_view slot{slots + used * sparse_slot_size, sparse_slot_size};
        if (slot[0] == '\0')
            break;
        // The view starts at the slot, not at the block, so the slot's field offsets are counted
        // from the slot's own first byte.
        const kofrel::header_view fields(slot.data());
        blocks[used].offset = numbers.parse(parse_numeric_field, fields, sparse_slot_offset);
        blocks[used].remaining = numbers.parse(parse_numeric_field, fields, sparse_slot_numbytes);
    }
    if (!numbers.ok())
        return numbers.report(a, damaged_archive);
    for (size_t k = 0; k < used; ++k) {
        const int r = gnu_add_sparse_entry(a, tar, blocks[k].offset, blocks[k].remaining);
        if (r != KOFREL_OK)
            return r;
    }
    return KOFREL_OK;
}

/* "GNU.sparse.map": offset,length,offset,length,... */
int gnu_sparse_01_parse(kofrel_read *a, tar_state *tar, std::string_view map) {
    // -1 means that the next number is an offset; any other value is an offset waiting for its
    // length. "0,512,1024,512" thus adds {0, 512} and {1024, 512}.
    int64_t offset = -1;
    size_t i = 0;
    while (i < map.size()) {
        const size_t start = i;
        // Capping at INT64_MAX keeps the cast below from producing a negative number, which would
        // be mistaken for the -1 marker.
        const uint64_t value = std::min<uint64_t>(kofrel::scan_digits<10>(map, i), INT64_MAX);
        // An unmoved cursor means that no digit was found, as with an empty item in "0,,512"; the
        // second half catches text stuck to a number, as in "12x".
        if (i == start || (i < map.size() && map[i] != ','))
            return warn(a, "Malformed GNU.sparse.map attribute"); /* the blocks so far stay */
        if (offset < 0) {
            offset = static_cast<int64_t>(value);
        } else {
            const int r = gnu_add_sparse_entry(a, tar, offset, static_cast<int64_t>(value));
            if (r != KOFREL_OK)
                return r;
            offset = -1;
        }
        if (i < map.size())
            ++i; /* the comma */
    }
    return KOFREL_OK; /* a final unpaired number is ignored */
}

/* One line of a 1.0 map into tar->line, newline included, taking no more
 * than `limit` bytes. */
int readline(kofrel_read *a, tar_state *tar, size_t limit) {
    // The limit must be above zero, or the first pass would find no room and fail. A line may be
    // spread over several read-ahead windows, so the loop collects pieces until it meets the
    // newline or the limit.
    tar->line.clear();
    for (;;) {
        ssize_t avail = 0;
        const void *p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr)
            return kofrel::truncated(a, avail, truncated_archive);
        // The line is shorter than the limit at the top of each pass, so this subtraction cannot
        // wrap. Bytes beyond the limit are neither searched nor consumed.
        const size_t scan = std::min(static_cast<size_t>(avail), limit - tar->line.size());
        const void *newline = std::memchr(p, '\n', scan);
        const size_t take =
            newline != nullptr
                ? static_cast<size_t>(static_cast<const char *>(newline) -
                                      static_cast<const char *>(p)) + 1
                : scan;
        try {
            tar->line.append(static_cast<const char *>(p), take);
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Can't allocate working buffer");
            return KOFREL_FATAL;
        }
        kofrel::read_consume(a, static_cast<int64_t>(take));
        if (newline != nullptr)
            return KOFREL_OK;
        if (tar->line.size() >= limit) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Line too long");
            return KOFREL_FATAL;
        }
    }
}

/* The next number of a 1.0 map; `used` counts the map bytes read so far,
 * which must stay within the entry. */
int gnu_sparse_10_atol(kofrel_read *a, tar_state *tar, int64_t &used, int64_t &value) {
    // Another pass is made only after a '#' comment line. Comment lines count towards `used` as
    // well, so a run of them cannot go on past the end of the entry.
    for (;;) {
        // entry_bytes_remaining still includes the map at this point; gnu_sparse_10_read deducts
        // it in one step at the end. Until then `used` tells how far the map has been read.
        const int64_t left = tar->entry_bytes_remaining - used;
        if (left <= 0)
            return invalid_sparse_map(a, "the map does not fit in its entry");
        // With 30 bytes left the limit is 30, not 100, so a line without a newline is refused at
        // the entry's end and does not run on into the padding or the next header.
        const size_t limit = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(max_sparse_10_line), left));
        if (readline(a, tar, limit) != KOFREL_OK)
            return KOFREL_FATAL;
        const std::string_view line = tar->line;
        used += static_cast<int64_t>(line.size());
        if (line[0] == '#')
            continue;
        // A bare newline holds no number. KOFREL_WARN is a private signal here:
        // malformed_sparse_10 turns it into the error about a malformed number.
        if (line.size() < 2 || line.back() != '\n')
            return KOFREL_WARN;
        size_t i = 0;
        const uint64_t v = std::min<uint64_t>(kofrel::scan_digits<10>(line, i), INT64_MAX);
        // For "512\n" the scan must stop at index 3, the newline. A minus sign stops it at 0, so
        // the values handed back are not negative.
        if (i != line.size() - 1)
            return KOFREL_WARN; /* something other than a digit */
        value = static_cast<int64_t>(v);
        return KOFREL_OK;
    }
}

/* A malformed number is reported here; other failures have their message. */
int malformed_sparse_10(kofrel_read *a, int r) {
    if (r == KOFREL_WARN)
        return invalid_sparse_map(a, "malformed number in the map");
    return KOFREL_FATAL;
}

} // namespace

// Reads the header's own slots, then the extension blocks that follow it in the stream. These
// blocks are not deducted from entry_bytes_remaining, since the size field does not count them;
// they must all be consumed here, or the reader would deliver them as file data.
int gnu_sparse_old_read(kofrel_read *a, tar_state *tar, const header_view &h) {
    int r = gnu_sparse_old_parse(a, tar, h.bytes() + gnu_sparse_field.offset, header_sparse_slots);
    if (r != KOFREL_OK)
        return r;
    // The limit on the list cannot stop a chain of blocks with empty slots, because they add
    // nothing to it. This separate count of blocks ends such a chain.
    constexpr size_t max_extension_blocks = max_sparse_blocks / extension_sparse_slots + 1;
    bool extended = h.bytes()[gnu_isextended_field.offset] != '\0';
    for (size_t blocks = 0; extended; ++blocks) {
        if (blocks >= max_extension_blocks)
            return invalid_sparse_map(a, "too many blocks");
        ssize_t avail = 0;
        const auto *ext = static_cast<const char *>(kofrel::read_ahead(a, block_size, &avail));
        if (ext == nullptr)
            return kofrel::truncated(
                a, avail, "Truncated tar archive detected while reading sparse file data");
        r = gnu_sparse_old_parse(a, tar, ext, extension_sparse_slots);
        // `ext` points into the read-ahead, so the flag is fetched before the block is consumed.
        // The block is consumed even when its slots failed to parse.
        extended = ext[extension_isextended_field.offset] != '\0';
        kofrel::read_consume(a, block_size);
        if (r != KOFREL_OK)
            return r;
    }
    return KOFREL_OK;
}

// Reads the map at the start of the entry's data: a count, then an offset and a length for each
// block, one number to a line, then padding up to a block boundary. What remains of the entry
// afterwards is data only.
int gnu_sparse_10_read(kofrel_read *a, tar_state *tar) {
    // Cleared before anything can fail, so the map is not read a second time from a position
    // already past it. Blocks collected from earlier records give way to this map.
    tar->sparse_gnu_pending = false;
    gnu_clear_sparse_list(tar);
    int64_t used = 0;
    int64_t count = 0;
    int r = gnu_sparse_10_atol(a, tar, used, count);
    if (r != KOFREL_OK)
        return malformed_sparse_10(a, r);
    /* Each pair takes at least four bytes of the entry. */
    const int64_t room_for_pairs = (tar->entry_bytes_remaining - used) / min_sparse_10_pair;
    // This bounds the loop before it starts. With 1024 bytes in the entry and a count line of 2
    // bytes, (1024 - 2) / 4 leaves room for 255 pairs, and a larger count is refused at once.
    if (!kofrel::length_fits(count, std::min<int64_t>(max_sparse_blocks, room_for_pairs)))
        return invalid_sparse_map(a, "too many blocks");
    for (int64_t k = 0; k < count; ++k) {
        int64_t offset = 0, length = 0;
        r = gnu_sparse_10_atol(a, tar, used, offset);
        if (r == KOFREL_OK)
            r = gnu_sparse_10_atol(a, tar, used, length);
        if (r != KOFREL_OK)
            return malformed_sparse_10(a, r);
        r = gnu_add_sparse_entry(a, tar, offset, length);
        if (r != KOFREL_OK)
            return r;
    }
    const int64_t padding = padding_for(used);
    if (!kofrel::length_fits(padding, tar->entry_bytes_remaining - used))
        return invalid_sparse_map(a, "the map does not fit in its entry");
    if (kofrel::read_skip(a, padding) < 0)
        return KOFREL_FATAL;
    // The map "1\n0\n512\n" takes 8 bytes and 504 of padding, so an entry of 1024 bytes keeps 512
    // bytes of data.
    tar->entry_bytes_remaining -= used + padding;
    // A count of zero is valid and leaves nothing to check; the header reader then adds one block
    // that covers the remaining bytes.
    if (!tar->sparse_list.empty())
        return gnu_sparse_check_realsize(a, tar);
    return KOFREL_OK;
}

/* ---- pax records -------------------------------------------------------- */

namespace {

// Gives all handlers one signature, so that functions and lambdas without captures fit in the same
// table. The pointers are borrowed for the length of one pax_header call.
struct pax_context {
    kofrel_read *a;
    tar_state *tar;
    kofrel_entry *entry;
};

/* The value is followed by a NUL in the body, so value.data() is also a C
 * string (cut short at any NUL inside the value). */
using pax_handler = int (*)(pax_context &, std::string_view value);

struct pax_keyword {
    std::string_view key;
    pax_handler apply;
};

// The flag lets the full size win whatever the order of the records. With a realsize of 1000000
// and a "size" of 4096, the entry reports 1000000 bytes while 4096 stored bytes are read,
// whichever record comes first.
int pax_sparse_realsize(pax_context &c, std::string_view value) {
    const int64_t size = tar_atol10(value);
    if (!kofrel::length_fits(size, max_entry_size))
        return invalid_size(c.a, "sparse file size", size);
    c.tar->realsize = size;
    c.tar->pax_sparse_realsize = true;
    kofrel_entry_set_size(c.entry, size);
    return KOFREL_OK;
}

/* Writers put "size" in the pax header when the header field cannot hold
 * it (8 GiB and more) and leave 0 there, so the record sets the entry's
 * size too, unless a sparse file's full size was declared. */
int pax_size(pax_context &c, std::string_view value) {
    const int64_t size = tar_atol10(value);
    if (!kofrel::length_fits(size, max_entry_size))
        return invalid_size(c.a, "entry size", size);
    // This is the count of bytes stored in the archive, which a sparse file's full size does not
    // change. The padding that depends on it is recomputed by header_pax_extensions.
    c.tar->entry_bytes_remaining = size;
    if (!c.tar->pax_sparse_realsize) {
        c.tar->realsize = size;
        kofrel_entry_set_size(c.entry, size);
    }
    return KOFREL_OK;
}

// Offset and length come in separate records, in either order, and -1 stands for the one not seen
// yet. The second one adds the block and resets both, so an old offset cannot pair with the next
// length.
int pax_sparse_pair_done(pax_context &c) {
    if (c.tar->sparse_offset == -1 || c.tar->sparse_numbytes == -1)
        return KOFREL_OK;
    const int r = gnu_add_sparse_entry(c.a, c.tar, c.tar->sparse_offset, c.tar->sparse_numbytes);
    c.tar->sparse_offset = c.tar->sparse_numbytes = -1;
    return r;
}

// An ACL that cannot be decoded or parsed is dropped without a warning, and the entry is still
// delivered. The wide text lives in pax_entry, a scratch buffer that the next ACL overwrites.
int pax_acl(pax_context &c, std::string_view value, int type) {
    const wchar_t *text = utf8_decode(c.tar->pax_entry, value);
    if (text != nullptr)
        kofrel::entry_acl_parse_w(c.entry, text, type);
    return KOFREL_OK;
}

// The setter is a template argument, not a parameter, so each instance has the plain pax_handler
// signature that the keyword table needs.
template <void (*set)(kofrel_entry *, int64_t, long)>
int pax_set_time(pax_context &c, std::string_view value) {
    const pax_time_value t = pax_time(value);
    set(c.entry, t.seconds, t.nanoseconds);
    return KOFREL_OK;
}

// Names are only stored here and reach the entry in pax_apply_names, after the last record. An
// "hdrcharset" record therefore also governs names that came before it.
int assign(std::string &field, std::string_view value) {
    field.assign(value.data()); /* up to the first NUL, like every name */
    return KOFREL_OK;
}

// Keys are matched whole and exactly, and the order of rows has no effect on the result. A handler
// that returns KOFREL_FATAL stops the parsing of the header; a lesser status is merged and the
// next record is read.
constexpr pax_keyword pax_keywords[] = {
    {"GNU.sparse.numblocks",
     [](pax_context &c, std::string_view) {
         // Starts a 0.0 map, whose blocks follow as offset and numbytes records. A half-finished
         // pair is dropped; the announced count itself is not used.
         c.tar->sparse_offset = c.tar->sparse_numbytes = -1;
         c.tar->sparse_gnu_major = c.tar->sparse_gnu_minor = 0;
         return KOFREL_OK;
     }},
    {"GNU.sparse.offset",
     [](pax_context &c, std::string_view v) {
         c.tar->sparse_offset = tar_atol10(v);
         return pax_sparse_pair_done(c);
     }},
    {"GNU.sparse.numbytes",
     [](pax_context &c, std::string_view v) {
         c.tar->sparse_numbytes = tar_atol10(v);
         return pax_sparse_pair_done(c);
     }},
    {"GNU.sparse.size", pax_sparse_realsize},
    {"GNU.sparse.map",
     [](pax_context &c, std::string_view v) {
         // The whole 0.1 map is in this one value, so unlike the major and minor records this one
         // does not mark a map as pending in the entry's data.
         c.tar->sparse_gnu_major = 0;
         c.tar->sparse_gnu_minor = 1;
         return gnu_sparse_01_parse(c.a, c.tar, v);
     }},
    {"GNU.sparse.major",
     [](pax_context &c, std::string_view v) {
         c.tar->sparse_gnu_major = to_int32(tar_atol10(v));
         // Tells the readers that the entry's data may begin with a map. It is read as one only
         // for version 1.0; for other versions kofrel_read_format_tar_read_data returns a warning
         // and no data.
         c.tar->sparse_gnu_pending = true;
         return KOFREL_OK;
     }},
    {"GNU.sparse.minor",
     [](pax_context &c, std::string_view v) {
         c.tar->sparse_gnu_minor = to_int32(tar_atol10(v));
         c.tar->sparse_gnu_pending = true;
         return KOFREL_OK;
     }},
    {"GNU.sparse.name",
     [](pax_context &c, std::string_view v) { return assign(c.tar->entry_pathname_override, v); }},
    {"GNU.sparse.realsize", pax_sparse_realsize},
    {"KOFREL.creationtime", pax_set_time<kofrel_entry_set_birthtime>},
    {"SCHILY.acl.access",
     [](pax_context &c, std::string_view v) { return pax_acl(c, v, KOFREL_ACL_TYPE_ACCESS); }},
    {"SCHILY.acl.default",
     [](pax_context &c, std::string_view v) { return pax_acl(c, v, KOFREL_ACL_TYPE_DEFAULT); }},
    {"SCHILY.devmajor",
     [](pax_context &c, std::string_view v) {
         kofrel_entry_set_rdevmajor(c.entry, static_cast<dev_t>(tar_atol10(v)));
         return KOFREL_OK;
     }},
    {"SCHILY.devminor",
     [](pax_context &c, std::string_view v) {
         kofrel_entry_set_rdevminor(c.entry, static_cast<dev_t>(tar_atol10(v)));
         return KOFREL_OK;
     }},
    {"SCHILY.fflags",
     [](pax_context &c, std::string_view v) {
         // This needs the terminator that pax_header writes over the record's newline; without it
         // the text would run on into the next record.
         kofrel_entry_copy_fflags_text(c.entry, v.data());
         return KOFREL_OK;
     }},
    {"SCHILY.dev",
     [](pax_context &c, std::string_view v) {
         // Replaces the synthetic device number given to the entry before its header was read;
         // "SCHILY.ino" does the same for the inode number.
         kofrel_entry_set_dev(c.entry, static_cast<dev_t>(tar_atol10(v)));
         return KOFREL_OK;
     }},
    {"SCHILY.ino",
     [](pax_context &c, std::string_view v) {
         kofrel_entry_set_ino(c.entry, tar_atol10(v));
         return KOFREL_OK;
     }},
    {"SCHILY.nlink",
     [](pax_context &c, std::string_view v) {
         kofrel_entry_set_nlink(c.entry, static_cast<unsigned int>(tar_atol10(v)));
         return KOFREL_OK;
     }},
    {"SCHILY.realsize", pax_sparse_realsize},
    {"atime", pax_set_time<kofrel_entry_set_atime>},
    {"ctime", pax_set_time<kofrel_entry_set_ctime>},
    {"mtime", pax_set_time<kofrel_entry_set_mtime>},
    {"gid",
     [](pax_context &c, std::string_view v) {
         kofrel_entry_set_gid(c.entry, static_cast<int32_t>(tar_atol10(v)));
         return KOFREL_OK;
     }},
    {"uid",
     [](pax_context &c, std::string_view v) {
         kofrel_entry_set_uid(c.entry, static_cast<int32_t>(tar_atol10(v)));
         return KOFREL_OK;
     }},
    {"gname", [](pax_context &c, std::string_view v) { return assign(c.tar->entry_gname, v); }},
    {"uname", [](pax_context &c, std::string_view v) { return assign(c.tar->entry_uname, v); }},
    {"linkpath",
     [](pax_context &c, std::string_view v) { return assign(c.tar->entry_linkpath, v); }},
    {"path", [](pax_context &c, std::string_view v) { return assign(c.tar->entry_pathname, v); }},
    {"hdrcharset",
     [](pax_context &c, std::string_view v) {
         // Any other value leaves the setting as it is. pax_header resets it to UTF-8 for each
         // header, so BINARY does not carry over to a later entry.
         if (v == "BINARY")
             c.tar->pax_hdrcharset_binary = true;
         else if (v == "ISO-IR 10646 2000 UTF-8")
             c.tar->pax_hdrcharset_binary = false;
         return KOFREL_OK;
     }},
    {"size", pax_size},
};

/* An attribute name is a C string: one holding a NUL byte would reach the
 * entry cut short, under another attribute's name or none. */
bool usable_xattr_name(std::string_view name) {
    return !name.empty() && name.find('\0') == std::string_view::npos;
}

/* "KOFREL.xattr.<url-encoded name>=<base64 value>".  A decoding that
 * cannot be allocated drops the attribute, as does a name that decodes to
 * one with a NUL byte ("%00"). */
void pax_attribute_kofrel_xattr(kofrel_entry *entry, std::string_view name,
                                std::string_view value) {
    try {
        const std::string decoded_name = url_decode(name);
        if (!usable_xattr_name(decoded_name))
            return;
        const std::string decoded_value = base64_decode(value);
        // The value goes with its length because the decoded bytes may include NUL; the name goes
        // as a C string, which the test above has made possible.
        kofrel_entry_xattr_add_entry(entry, decoded_name.c_str(), decoded_value.data(),
                                     decoded_value.size());
    } catch (const std::bad_alloc &) {
    }
}

/* "SCHILY.xattr.<name>=<raw bytes>", as GNU tar and star write them; the
 * value may hold any byte, NUL included, the name none. */
void pax_attribute_schily_xattr(kofrel_entry *entry, std::string_view name,
                                std::string_view value) {
    if (!usable_xattr_name(name))
        return;
    try {
        // The view is cut from the record and is followed by '=', not by NUL, so a terminated copy
        // is needed for the C interface.
        const std::string raw_name(name);
        kofrel_entry_xattr_add_entry(entry, raw_name.c_str(), value.data(), value.size());
    } catch (const std::bad_alloc &) {
    }
}

int pax_attribute(pax_context &c, std::string_view key, std::string_view value) {
    // The prefixes are tested before the table because the rest of such a key is free text that no
    // table row could match.
    if (key.starts_with(kofrel_xattr_prefix)) {
        if (key.size() > kofrel_xattr_prefix.size())
            pax_attribute_kofrel_xattr(c.entry, key.substr(kofrel_xattr_prefix.size()), value);
        return KOFREL_OK;
    }
    if (key.starts_with(schily_xattr_prefix)) {
        if (key.size() > schily_xattr_prefix.size())
            pax_attribute_schily_xattr(c.entry, key.substr(schily_xattr_prefix.size()), value);
        return KOFREL_OK;
    }
    for (const pax_keyword &k : pax_keywords) {
        if (k.key == key)
            return k.apply(c, value);
    }
    return KOFREL_OK; /* unknown keys, "charset" and "comment" */
}

/* Sets one name from a pax value: raw bytes under hdrcharset BINARY, else
 * converted from UTF-8. */
int pax_set_name(kofrel_read *a, tar_state *tar, kofrel_entry *entry, const std::string &value,
                 void (*copy)(kofrel_entry *, const char *),
                 int (*update_utf8)(kofrel_entry *, const char *), const char *failure) {
    if (tar->pax_hdrcharset_binary) {
        copy(entry, value.c_str());
        return KOFREL_OK;
    }
    // Nonzero means that the conversion worked. A failure becomes a warning, so one name that the
    // locale cannot express does not cost the entry.
    if (update_utf8(entry, value.c_str()) != 0)
        return KOFREL_OK;
    kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "%s", failure);
    return KOFREL_WARN;
}

// pax_header empties these strings before it reads the records, so a non-empty one was set by a
// record. An empty value such as "uname=" leaves the name from the regular header in place. One
// failed name does not keep the others from being set.
int pax_apply_names(kofrel_read *a, tar_state *tar, kofrel_entry *entry) {
    int status = KOFREL_OK;
    if (!tar->entry_gname.empty())
        status = kofrel::worst_status(
            status, pax_set_name(a, tar, entry, tar->entry_gname, kofrel_entry_copy_gname,
                                 kofrel_entry_update_gname_utf8,
                                 "Gname in pax header can't be converted to current locale."));
    if (!tar->entry_linkpath.empty())
        status = kofrel::worst_status(
            status, pax_set_name(a, tar, entry, tar->entry_linkpath, kofrel_entry_copy_link,
                                 kofrel_entry_update_link_utf8,
                                 "Linkname in pax header can't be converted to current locale."));
    // The name from "GNU.sparse.name" wins over "path" in whatever order they came.
    const std::string &path = !tar->entry_pathname_override.empty()
                                  ? tar->entry_pathname_override
                                  : tar->entry_pathname;
    if (!path.empty())
        status = kofrel::worst_status(
            status, pax_set_name(a, tar, entry, path, kofrel_entry_copy_pathname,
                                 kofrel_entry_update_pathname_utf8,
                                 "Pathname in pax header can't be converted to current locale."));
    if (!tar->entry_uname.empty())
        status = kofrel::worst_status(
            status, pax_set_name(a, tar, entry, tar->entry_uname, kofrel_entry_copy_uname,
                                 kofrel_entry_update_uname_utf8,
                                 "Uname in pax header can't be converted to current locale."));
    return status;
}

/* Reads a special header's body, then the header it applies to; the body
 * is moved out of the state while the nested header is read, because that
 * header may be of the same kind and reuse the buffer. */
template <class Apply>
int header_with_body(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size,
                     std::string tar_state::*buffer, Apply apply) {
    int r = read_body_to_string(a, tar->*buffer, body_size, max_extended_header_size);
    if (r != KOFREL_OK)
        return r;
    // Moving also spares a copy, and the clear() below gives the nested read a known empty buffer,
    // since a moved-from string has no specified content.
    std::string body = std::move(tar->*buffer);
    (tar->*buffer).clear();
    // The regular header fills the entry first and the records are applied over it; the other
    // order would let header fields overwrite the records. When two such headers are chained, the
    // one earlier in the archive is therefore applied last.
    r = tar_read_header(a, tar, entry);
    if (r == KOFREL_OK || r == KOFREL_WARN)
        r = kofrel::worst_status(r, apply(body));
    tar->*buffer = std::move(body); /* keeps the storage for the next one */
    return r;
}

int solaris_acl_apply(kofrel_read *a, tar_state *tar, kofrel_entry *entry,
                      std::string_view body) {
    // The body is an octal number, a NUL and then the ACL text. The number joins the kind of ACL,
    // in the bits above the low 18, with a count in the low ones.
    size_t i = 0;
    uint32_t type = 0;
    for (; i < body.size() && body[i] != '\0'; ++i) {
        if (body[i] < '0' || body[i] > '7')
            return warn(a, "Malformed Solaris ACL attribute (invalid digit)");
        type = type * 8 + static_cast<uint32_t>(body[i] - '0');
        // Tested after each digit, so the value has at most 24 bits before the next multiplication
        // by 8 and cannot wrap in 32 bits.
        if (type > 077777777)
            return warn(a, "Malformed Solaris ACL attribute (count too large)");
    }
    // Masking removes the count: octal 1000003 becomes 1000000. The count is not compared with the
    // number of ACL entries in the text.
    switch (type & ~0777777U) {
    case solaris_acl_type_posix: break;
    case solaris_acl_type_nfsv4: return warn(a, "Solaris NFSv4 ACLs not supported");
    default:
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Malformed Solaris ACL attribute (unsupported type %o)", type);
        return KOFREL_WARN;
    }
    // Steps over the NUL after the number. If the loop ended for want of a NUL, `i` was already at
    // the body's end, and this test catches that as well as an empty text.
    if (++i >= body.size())
        return warn(a, "Malformed Solaris ACL attribute (body overflow)");
    std::string_view text = body.substr(i);
    // When no NUL is found, find() returns npos, the largest value, and min() keeps the whole
    // text.
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    const wchar_t *wide = utf8_decode(tar->pax_entry, text);
    const int r = wide != nullptr ? kofrel::entry_acl_parse_w(entry, wide, KOFREL_ACL_TYPE_ACCESS)
                                  : KOFREL_WARN;
    if (r != KOFREL_OK)
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Malformed Solaris ACL attribute (unparsable)");
    return r;
}

} // namespace

// Each record reads "<length> <key>=<value>\n", and the length counts the whole record, its own
// digits included: "12 uid=1000\n" is 2 + 1 + 8 + 1 = 12 bytes. The body is changed while it is
// parsed, so it cannot be parsed twice.
int pax_header(kofrel_read *a, tar_state *tar, kofrel_entry *entry, std::string &body) {
    // The regular header, read just before, has filled several of these strings from its own
    // fields. Without clearing them, its raw bytes would be taken for pax values and converted
    // from UTF-8.
    tar->pax_hdrcharset_binary = false;
    tar->entry_gname.clear();
    tar->entry_linkpath.clear();
    tar->entry_pathname.clear();
    tar->entry_pathname_override.clear();
    tar->entry_uname.clear();

    pax_context c{a, tar, entry};
    int status = KOFREL_OK;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t i = pos;
        int64_t length = 0;
        for (; i < body.size() && body[i] != ' '; ++i) {
            // This and the other early returns leave the handled records in force but do not reach
            // pax_apply_names, so names collected up to that point are not set on the entry.
            if (!is_decimal_digit(body[i]))
                return warn(a, "Ignoring malformed pax extended attributes");
            length = length * 10 + (body[i] - '0');
            if (length > max_pax_record_length)
                return warn(a, "Rejecting pax extended attribute > 1MB");
        }
        if (i == body.size())
            return warn(a, "Ignoring malformed pax extended attributes");
        // The record must lie wholly inside the body and end in a newline, so a wrong length is
        // noticed here and not after the next record has been misread.
        if (length < 1 || !kofrel::range_fits(static_cast<int64_t>(pos), length,
                                              static_cast<int64_t>(body.size())) ||
            body[pos + static_cast<size_t>(length) - 1] != '\n')
            return warn(a, "Ignoring malformed pax extended attribute");
        /* The digits and the space come before the newline, so the record
         * text after the space is well defined (possibly empty). */
        const size_t end = pos + static_cast<size_t>(length) - 1;
        // Writing NUL over the newline is what makes each value usable as a C string by the
        // handlers.
        body[end] = '\0';
        const std::string_view record{body.data() + i + 1, end - (i + 1)};
        // The first '=' ends the key, so a value may hold more of them, as base64 padding does.
        const size_t eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return warn(a, "Invalid pax extended attributes");
        const int r = pax_attribute(c, record.substr(0, eq), record.substr(eq + 1));
        if (r == KOFREL_FATAL)
            return r;
        status = kofrel::worst_status(status, r);
        pos = end + 1;
    }
    return kofrel::worst_status(status, pax_apply_names(a, tar, entry));
}

int header_pax_extensions(kofrel_read *a, tar_state *tar, kofrel_entry *entry,
                          int64_t body_size) {
    // The regular header computed its padding from its own size field, say 0. If a record then
    // sets 8589934593 bytes, the padding must become 511, or the next header would be looked for
    // at the wrong place.
    const int r = header_with_body(a, tar, entry, body_size, &tar_state::pax_header,
                                   [&](std::string &body) { return pax_header(a, tar, entry, body); });
    /* The pax "size" may have changed the data length. */
    tar->entry_padding = padding_for(tar->entry_bytes_remaining);
    return r;
}

/* Global records are kept but applied to no entry. */
int header_pax_global(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size) {
    // The body has to be read even though it is not applied, since the next header starts after
    // it. A later global header replaces the stored text.
    const int r = read_body_to_string(a, tar->pax_global, body_size, max_extended_header_size);
    if (r != KOFREL_OK)
        return r;
    return tar_read_header(a, tar, entry);
}

int header_Solaris_ACL(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size) {
    // Its buffer is separate from that of the pax headers. An ACL does not change the data length,
    // so the padding set by the regular header still holds.
    return header_with_body(a, tar, entry, body_size, &tar_state::acl_text, [&](std::string &body) {
        return solaris_acl_apply(a, tar, entry, body);
    });
}

} // namespace tar_reader
