/*
 * Parsing of CD and DVD image structures that needs no I/O: volume
 * descriptors, directory records, dates, names and System Use entries
 * (Rock Ridge).  See kofrel_iso9660_records.h.
 */
#include "kofrel_iso9660_records.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

#include "kofrel_endian.h"
#include "kofrel_read_toolkit.h"
#include "kofrel_string.h"

namespace kofrel::iso9660 {

namespace {

/* ---- Descriptor checks ---------------------------------------------------- */

bool all_zero(const unsigned char *p, size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

/* The fields that primary, supplementary and enhanced descriptors share,
 * with the two checks that tell them apart left to the caller. */
bool is_volume_descriptor(const unsigned char *d, unsigned structure_version) {
    namespace vd = descriptor;
    // Each integer is read in the byte order its field is recorded in. The two path tables are
    // separate copies, one little-endian and one big-endian, so their locations may differ and
    // each is tested on its own: past block 18 and inside the volume.
    const uint32_t blocks = kofrel_le32dec(d + vd::volume_blocks);
    const uint32_t path_l = kofrel_le32dec(d + vd::path_table_l);
    const uint32_t path_m = kofrel_be32dec(d + vd::path_table_m);
    return all_zero(d + vd::reserved_72, 8) && kofrel_le16dec(d + vd::block_size) > 0 &&
           blocks > 20 && d[vd::structure_version] == structure_version && path_l > 18 &&
           path_l < blocks && path_m > 18 && path_m < blocks && d[vd::reserved_882] == 0 &&
           all_zero(d + vd::reserved_1395, descriptor_size - vd::reserved_1395) &&
           d[vd::root_record] == record::min_size;
}

// Type, version, a zero byte 7 and zero escapes are tested first; the shared fields follow, with
// structure version 1. is_enhanced differs in type and in wanting 2 for both versions.
bool is_primary(const unsigned char *d) {
    namespace vd = descriptor;
    return d[vd::type] == vd::type_primary && d[vd::version] == 1 && d[vd::unused_7] == 0 &&
           all_zero(d + vd::escapes, 32) && is_volume_descriptor(d, 1);
}

// Byte 7 and the escapes are left unchecked, because a supplementary descriptor uses them for
// flags and its character set. Structure version 1 here and 2 in is_enhanced mean that no
// descriptor passes both.
bool is_supplementary(const unsigned char *d) {
    return d[descriptor::type] == descriptor::type_supplementary && is_volume_descriptor(d, 1);
}

bool is_enhanced(const unsigned char *d) {
    namespace vd = descriptor;
    return d[vd::type] == vd::type_supplementary && d[vd::version] == 2 &&
           d[vd::unused_7] == 0 && all_zero(d + vd::escapes, 32) && is_volume_descriptor(d, 2);
}

/* The Joliet level its escape sequence names, or 0. */
int joliet_level(const unsigned char *d) {
    // An escape sequence is "%/" and one letter, so "%/E" gives level 3. A supplementary
    // descriptor with other escapes gives 0, and bid_descriptors then passes over it instead of
    // taking its root.
    const unsigned char *e = d + descriptor::escapes;
    if (!is_supplementary(d) || e[0] != '%' || e[1] != '/')
        return 0;
    switch (e[2]) {
    case '@': return 1;
    case 'C': return 2;
    case 'E': return 3;
    default: return 0;
    }
}

bool is_boot_record(const unsigned char *d) {
    return d[descriptor::type] == descriptor::type_boot && d[descriptor::version] == 1;
}

// The location is recorded in both byte orders, and the two must agree. It is also compared with
// v.blocks, so the answer depends on the volume size taken from descriptors met earlier in the
// window.
bool is_partition(const unsigned char *d, const volume &v) {
    namespace vd = descriptor;
    const uint32_t location = kofrel_le32dec(d + vd::partition_le);
    return d[vd::type] == vd::type_partition && d[vd::version] == 1 && d[vd::unused_7] == 0 &&
           location > 16 && location < v.blocks && location == kofrel_be32dec(d + vd::partition_be);
}

bool is_terminator(const unsigned char *d) {
    return d[descriptor::type] == descriptor::type_terminator && d[descriptor::version] == 1 &&
           all_zero(d + 7, descriptor_size - 7);
}

root_extent root_of(const unsigned char *d) {
    const unsigned char *r = d + descriptor::root_record;
    return {kofrel_le32dec(r + record::location), kofrel_le32dec(r + record::data_length)};
}

// Used for the primary and for the first Joliet descriptor, so whichever comes later sets the
// size. The product is widened first: 2048 * 2097152 is 2^32, which 32 bits cannot hold.
void take_volume_size(const unsigned char *d, volume &v) {
    v.block_size = kofrel_le16dec(d + descriptor::block_size);
    v.blocks = kofrel_le32dec(d + descriptor::volume_blocks);
    v.size = uint64_t{v.block_size} * v.blocks;
}

/* ---- Dates ------------------------------------------------------------------ */

/* Days from 1970-01-01 to the first of the month (any month number; it is
 * carried into the year), in the proleptic Gregorian calendar. */
int64_t days_to_month(int64_t year, int64_t month) {
    // Division truncates towards zero, so months below 1 need the correction that follows. Month
    // 14 of 2023 becomes month 2 of 2024; month 0 of 2024 gives remainder -1, hence month 0, and
    // is moved to month 12 of 2023.
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
    if (month <= 0) {
        month += 12;
        --year;
    }
    /* Counted from March, so that the leap day ends a year. */
    const int64_t y = month <= 2 ? year - 1 : year;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, which keeps year_of_era within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t month_from_march = (month + 9) % 12;
    // Days before the month, counting from March: April (1) gives 155 / 5 = 31, May (2) gives 308
    // / 5 = 61.
    const int64_t day_of_year = (153 * month_from_march + 2) / 5;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the number of days from 1 March of year 0 to 1970-01-01. For January 1970, y is
    // 1969, era 4, year_of_era 369 and day_of_year 306; day_of_era is 135080, and 584388 + 135080
    // - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

/* The fields as UTC, less the recorded offset from GMT.  ECMA-119 allows
 * offsets from -48 to +52 quarter hours; others are ignored. */
int64_t utc_seconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                    int64_t second, int offset_quarters) {
    // Fields are not checked for range; an excess simply carries over. Day 0 is the last day of
    // the month before, and hour 24 is midnight of the next day.
    int64_t t = (days_to_month(year, month) + day - 1) * 86400 + hour * 3600 + minute * 60 +
                second;
    // A positive offset lies east of GMT, so it is subtracted: 12:00 at +4 quarter hours is 11:00
    // UTC.
    if (offset_quarters >= -48 && offset_quarters <= 52)
        t -= int64_t{offset_quarters} * 15 * 60;
    return t;
}

/* ---- System Use entries ------------------------------------------------------- */

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// The array reference admits only literals of two characters plus the terminator. The entry must
// hold at least two bytes; walk_system_use passes on no entry shorter than four.
bool signature_is(bytes entry, const char (&sig)[3]) {
    return entry[0] == static_cast<unsigned char>(sig[0]) &&
           entry[1] == static_cast<unsigned char>(sig[1]);
}

/* Appends to a name or target within its limit; past it the record is
 * marked unusable. */
void append_limited(std::string &text, std::string_view more, size_t limit, rock_ridge &rr) {
    // A piece that does not fit is dropped whole, not cut, and the text keeps what it had. Later,
    // shorter pieces may still be appended, so overlong has to be consulted before the text is
    // used.
    if (text.size() + more.size() > limit) {
        rr.overlong = true;
        return;
    }
    text.append(more);
}

std::string_view chars(bytes b) {
    return {reinterpret_cast<const char *>(b.data()), b.size()};
}

// Each number takes eight bytes, little-endian then big-endian, and only the first half is read. A
// shorter entry sets the fields it holds and leaves the others alone: 32 bytes of data reach gid
// but not serial.
void parse_px(bytes data, rock_ridge &rr) {
    rr.seen = true;
    if (data.size() >= 8)
        rr.mode = static_cast<mode_t>(kofrel_le32dec(data.data()));
    if (data.size() >= 16)
        rr.nlink = kofrel_le32dec(data.data() + 8);
    if (data.size() >= 24)
        rr.uid = kofrel_le32dec(data.data() + 16);
    if (data.size() >= 32)
        rr.gid = kofrel_le32dec(data.data() + 24);
    if (data.size() >= 40)
        rr.serial = kofrel_le32dec(data.data() + 32);
}

void parse_nm(bytes data, rock_ridge &rr) {
    rr.seen = true;
    // The flag left by the previous NM entry decides whether this one extends the name, so it is
    // tested before it is reset. "foo" with flag 1 followed by "bar" with flag 0 gives "foobar";
    // without the flag, a later entry replaces the name.
    if (!rr.name_continues)
        rr.name.clear();
    rr.name_continues = false;
    rr.has_name = true;
    if (data.empty())
        return;
    switch (data[0]) {
    case 0: append_limited(rr.name, chars(data.subspan(1)), max_name_length, rr); break;
    case 1:
        append_limited(rr.name, chars(data.subspan(1)), max_name_length, rr);
        rr.name_continues = true;
        break;
    case 2: append_limited(rr.name, ".", max_name_length, rr); break;
    case 4: append_limited(rr.name, "..", max_name_length, rr); break;
    default: break;
    }
}

void parse_sl(bytes data, rock_ridge &rr) {
    rr.seen = true;
    // The state of the previous SL entry is read before it is overwritten below. An empty target
    // counts as a fresh start even when a continuation was announced.
    const bool continuing = rr.target_continues && !rr.target.empty();
    if (!continuing)
        rr.target.clear();
    rr.target_continues = false;
    rr.has_target = true;
    if (data.empty())
        return;
    if (data[0] == 1)
        rr.target_continues = true;
    else if (data[0] != 0)
        return;
    /* A link split over several entries goes on where the last one
     * stopped, with the slash its last component called for. */
    std::string_view separator = continuing && rr.target_slash_due ? "/" : "";
    // Cleared before the loop, so that the early returns inside it leave no slash pending.
    rr.target_slash_due = false;
    bytes components = data.subspan(1);
    while (components.size() >= 2) {
        const unsigned flags = components[0];
        const size_t length = components[1];
        // The loop condition guarantees two bytes, so the subtraction cannot wrap. A text
        // component that overruns the entry ends the parse; "." and the other fixed pieces do not
        // need their text and are still appended before it ends.
        const bool fits = length <= components.size() - 2;
        const std::string_view text = chars(components.subspan(2, fits ? length : 0));
        // The separator goes in front of a component, not behind it, so a complete target has no
        // trailing slash. Components "usr" and "lib" give "usr/lib"; the root component (flag 8)
        // followed by "usr" gives "/usr", since it asks for no separator; "li" with flag 1 and
        // then "b" give "lib".
        append_limited(rr.target, separator, max_target_length, rr);
        std::string_view piece;
        separator = "/";
        switch (flags) {
        case 0:
        case 1:
            if (!fits)
                return;
            piece = text;
            if (flags == 1)
                separator = ""; /* the text goes on in the next component */
            break;
        case 2: piece = "."; break;
        case 4: piece = ".."; break;
        case 8:
            piece = "/";
            separator = "";
            break;
        case 0x10:
            // This component starts the path anew, so whatever was collected, including the
            // separator just added, is discarded.
            rr.target.clear();
            piece = "ROOT";
            break;
        case 0x20: piece = "hostname"; break;
        default: return;
        }
        append_limited(rr.target, piece, max_target_length, rr);
        if (!fits)
            return;
        components = components.subspan(2 + length);
    }
    // Remembers what the first component of a continuing entry needs in front of it. An entry
    // without components keeps the separator it started with, so a slash still due stays due.
    rr.target_slash_due = separator == "/";
}

void parse_tf(bytes data, rock_ridge &rr) {
    rr.seen = true;
    if (data.empty())
        return;
    const unsigned flags = data[0];
    const bool long_form = (flags & 0x80) != 0;
    const size_t width = long_form ? 17 : 7;
    // The order follows flag bits 0 to 3, and the dates are stored in that same order with no gaps
    // for absent ones. Short-form flags 0x0E put mtime at offset 1, atime at 8 and ctime at 15.
    std::optional<int64_t> *const times[] = {&rr.birthtime, &rr.mtime, &rr.atime, &rr.ctime};
    size_t pos = 1;
    for (unsigned bit = 0; bit < 4; ++bit) {
        if ((flags & (1u << bit)) == 0)
            continue;
        if (pos + width > data.size())
            return; /* this time and the ones after it are missing */
        const unsigned char *p = data.data() + pos;
        *times[bit] = long_form ? long_date(p) : short_date(p);
        pos += width;
    }
}

void parse_zf(bytes data, rock_ridge &rr) {
    if (data.size() != 12 || data[0] != 'p' || data[1] != 'z')
        return;
    rr.zisofs = true;
    rr.zisofs_log2 = data[3];
    rr.zisofs_size = kofrel_le32dec(data.data() + 4);
}

// The entry must have its four header bytes: signature, length and version. A CE entry is only
// noted in next_area, as block, offset and length, because reading that area takes I/O; a later CE
// replaces an earlier one. CE and ZF do not set rr.seen.
void apply_entry(bytes entry, rock_ridge &rr) {
    const unsigned version = entry[3];
    const bytes data = entry.subspan(4);
    if (version != 1)
        return;
    if (signature_is(entry, "CE")) {
        if (data.size() == 24)
            rr.next_area = continuation{kofrel_le32dec(data.data()),
                                        kofrel_le32dec(data.data() + 8),
                                        kofrel_le32dec(data.data() + 16)};
    } else if (signature_is(entry, "CL")) {
        if (data.size() == 8) {
            rr.child_link = kofrel_le32dec(data.data());
            rr.seen = true;
        }
    } else if (signature_is(entry, "NM")) {
        parse_nm(data, rr);
    } else if (signature_is(entry, "PN")) {
        if (data.size() == 16) {
            // The device number comes as two 32-bit halves, high half first: 8 and 1 give
            // 0x800000001.
            rr.rdev = (uint64_t{kofrel_le32dec(data.data())} << 32) |
                      kofrel_le32dec(data.data() + 8);
            rr.seen = true;
        }
    } else if (signature_is(entry, "PX")) {
        parse_px(data, rr);
    } else if (signature_is(entry, "RE")) {
        rr.relocated = true;
        rr.seen = true;
    } else if (signature_is(entry, "SL")) {
        parse_sl(data, rr);
    } else if (signature_is(entry, "TF")) {
        parse_tf(data, rr);
    } else if (signature_is(entry, "ZF")) {
        parse_zf(data, rr);
    }
}

} // namespace

/* ---- Volume descriptors ------------------------------------------------------- */

bool is_other_archive_header(bytes first) {
    // Needs at least 257 bytes, as substr throws when its start lies past the end. The start of an
    // image is free for other uses, so these signatures are looked for there: tar, cpio in text
    // and in both binary byte orders, zip, ar and xar.
    const std::string_view s = chars(first);
    const std::string_view start = s.substr(0, 8);
    return s.substr(257, 5) == "ustar" || start.starts_with("07070") ||
           start.starts_with("\x71\xc7") || start.starts_with("\xc7\x71") ||
           start.starts_with("PK\x03\x04") || start.starts_with("!<arch>\n") ||
           start.starts_with("xar!");
}

// Walks the descriptors after the system area until the terminator; one that matches no known kind
// refuses the image, as does a window that ends first. v should be fresh, since has_primary and
// joliet_level steer the walk, and it may be partly filled even when the result is bid::none.
int bid_descriptors(bytes window, volume &v) {
    window = window.first(std::min(window.size(), bid_window));
    bool terminated = false;
    for (size_t at = system_area_size; window.size() - std::min(window.size(), at) >
                                       descriptor_size && !terminated;
         at += descriptor_size) {
        const unsigned char *d = window.data() + at;
        const unsigned type = d[descriptor::type];
        if ((type >= 4 && type <= 254) ||
            chars({d + descriptor::identifier, 5}) != descriptor::standard_identifier)
            return bid::none;
        if (!v.has_primary && is_primary(d)) {
            take_volume_size(d, v);
            v.has_primary = true;
            v.primary = root_of(d);
        } else if (v.joliet_level == 0 && joliet_level(d) != 0) {
            v.joliet_level = joliet_level(d);
            take_volume_size(d, v);
            v.joliet = root_of(d);
        } else if (is_boot_record(d) || is_enhanced(d) || is_supplementary(d) ||
                   is_partition(d, v)) {
            continue;
        } else if (is_terminator(d)) {
            terminated = true;
        } else {
            return bid::none;
        }
    }
    return terminated && v.has_primary && v.primary.location > 16 ? bid::long_magic : bid::none;
}

/* ---- Directory records -------------------------------------------------------- */

record_error parse_directory_record(bytes rec, directory_record &out) {
    // rec must not be empty. Once the length has passed, the fixed fields can be read without
    // further checks, and 33, the bytes in front of the identifier, can be subtracted from it.
    const size_t length = rec[record::length];
    if (length < record::min_size || length > rec.size())
        return record_error::bad_length;
    const size_t id_length = rec[record::identifier_length];
    if (id_length == 0 || id_length > length - 33)
        return record_error::bad_identifier_length;
    const unsigned char *r = rec.data();
    out.location = kofrel_le32dec(r + record::location);
    out.size = kofrel_le32dec(r + record::data_length);
    out.flags = r[record::flags];
    out.recorded = short_date(r + record::date);
    out.identifier = chars(rec.subspan(record::identifier, id_length));
    /* One pad byte follows an identifier of even length. */
    const size_t use_start = std::min(length, record::identifier + id_length + (id_length % 2 == 0));
    // A one-byte identifier ends at 34, where System Use data starts at once; one of 12 bytes ends
    // at 45 and its pad moves the start to 46. The limit above covers records that end without the
    // pad, which leaves the area empty.
    out.system_use = rec.subspan(use_start, length - use_start);
    return record_error::none;
}

/* ---- Dates -------------------------------------------------------------------- */

std::optional<int64_t> short_date(const unsigned char *p) {
    if (all_zero(p, 7))
        return std::nullopt;
    // The year counts from 1900, so 124 is 2024. The offset byte is signed: 0xF0 is -16 quarter
    // hours, four hours behind GMT.
    return utc_seconds(1900 + p[0], p[1], p[2], p[3], p[4], p[5], static_cast<signed char>(p[6]));
}

std::optional<int64_t> long_date(const unsigned char *p) {
    // Sixteen digits and a binary offset byte. All zero bytes, or all '0' digits whatever the
    // offset, mean that no date was recorded.
    if (all_zero(p, 17) || std::all_of(p, p + 16, [](unsigned char c) { return c == '0'; }))
        return std::nullopt;
    int64_t fields[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    // The widths add up to 14; the last two digits, hundredths of a second, are not read. A field
    // that is not digits throughout makes the whole date absent.
    for (int i = 0, pos = 0; i < 6; pos += widths[i], ++i) {
        size_t end = 0;
        const std::string_view text(reinterpret_cast<const char *>(p + pos),
                                    static_cast<size_t>(widths[i]));
        fields[i] = static_cast<int64_t>(scan_digits<10>(text, end));
        if (end != text.size())
            return std::nullopt;
    }
    return utc_seconds(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                       static_cast<signed char>(p[16]));
}

/* ---- Names -------------------------------------------------------------------- */

std::string plain_name(std::string_view id) {
    // The version goes first, because only then is the bare dot at the end: "README.;1" becomes
    // "README.", then "README". The size tests keep an identifier that is just ";1" or "." from
    // becoming empty. Other version numbers stay in the name.
    if (id.size() > 2 && id.ends_with(";1"))
        id.remove_suffix(2);
    if (id.size() > 1 && id.back() == '.')
        id.remove_suffix(1);
    return std::string(id.substr(0, std::min(id.find('\0'), id.size())));
}

bool joliet_name(std::string_view id, std::string &out) {
    constexpr size_t max_bytes = 206; /* 103 UCS-2 characters */
    id = id.substr(0, std::min(id.size(), max_bytes));
    std::vector<wchar_t> wide;
    wide.reserve(id.size() / 2 + 1);
    // Two bytes make one big-endian unit, and an odd last byte is ignored. A zero unit fails the
    // name and leaves out untouched, whereas a failed conversion further down still assigns the
    // text it produced.
    for (size_t i = 0; i + 1 < id.size(); i += 2) {
        const unsigned unit = kofrel_be16dec(id.data() + i);
        if (unit == 0)
            return false;
        wide.push_back(static_cast<wchar_t>(unit));
    }
    wide.push_back(0);
    kofrel_string text;
    const bool converted = kofrel::strappend_w_utf8(&text, wide.data()) != nullptr;
    out.assign(text.view());
    return converted;
}

// Accepts only a name that stays one component when joined to a path. The explicit length 2 is
// needed to include the NUL in the search set; from a plain literal only the slash would be taken.
bool is_safe_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

/* ---- System Use entries ------------------------------------------------------- */

std::optional<unsigned> susp_in_use(bytes area) {
    // Signature, length 7, version 1 and two check bytes. The byte after them says how many bytes
    // to skip at the start of System Use areas; 0 is a valid answer, distinct from no SP entry at
    // all.
    static constexpr unsigned char sp[] = {'S', 'P', 7, 1, 0xBE, 0xEF};
    if (area.size() < 7 || !std::equal(sp, sp + 6, area.begin()))
        return std::nullopt;
    return area[6];
}

void walk_system_use(bytes area, rock_ridge &rr) {
    // Padding or foreign data ends the walk, as it does not begin with two capitals. A length
    // below 4 must stop it too: 0 would never advance. Entries applied before a malformed one keep
    // their effect on rr.
    while (area.size() >= 4 && is_upper(area[0]) && is_upper(area[1])) {
        const size_t length = area[2];
        if (length < 4 || length > area.size())
            return;
        const bytes entry = area.first(length);
        /* "ST" ends the area: what follows is not System Use data. */
        if (signature_is(entry, "ST") && entry[3] == 1 && length == 4)
            return;
        apply_entry(entry, rr);
        area = area.subspan(length);
    }
}

} // namespace kofrel::iso9660
