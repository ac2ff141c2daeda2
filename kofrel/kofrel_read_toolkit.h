/*
 * kofrel_read_toolkit.h: internal to the library.
 *
 * What every format reader needs and none should write again: views of
 * the fields of a header, number parsers that remember the first field
 * holding no number (parse every field, check once), the bounds check for
 * lengths taken from an archive, the messages for damaged and truncated
 * archives with their one error number, and the scale that bids are
 * measured on.  All but the messages work on bytes alone, so that a reader
 * can test its parsing on a buffer without a handle.
 */
#ifndef KOFREL_READ_TOOLKIT_H_INCLUDED
#define KOFREL_READ_TOOLKIT_H_INCLUDED

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "kofrel_private.h"

struct kofrel_read;

namespace kofrel {

/* ---- Field views -------------------------------------------------------- */

/* A fixed-width field of a header layout; numeric fields carry what a
 * message calls them. */
struct field {
    size_t offset;
    size_t width;
    const char *name = nullptr;
};

/* A read-only view of one header whose bytes the caller keeps in place;
 * the layout's fields say where to look. */
class header_view {
public:
    explicit header_view(const void *bytes) : bytes_(static_cast<const char *>(bytes)) {}

    const char *bytes() const { return bytes_; }
    char at(size_t offset) const { return bytes_[offset]; }
    std::string_view raw(field f) const { return {bytes_ + f.offset, f.width}; }
    /* A text field up to its first NUL, or its full width. */
    std::string_view text(field f) const {
        const std::string_view r = raw(f);
        return r.substr(0, std::min(r.find('\0'), r.size()));
    }
    bool is_empty(field f) const { return bytes_[f.offset] == '\0'; }

private:
    const char *bytes_;
};

/* ---- Numbers (no I/O) --------------------------------------------------- */

/* A number read from an archive, and whether its bytes hold one in the
 * syntax asked for.  A value beyond the signed 64-bit range is not well
 * formed: its value is saturated, which must not pass for the number. */
struct field_number {
    int64_t value;
    bool well_formed;
};

using number_syntax = field_number (*)(std::string_view bytes);

/* Octal digits, optionally after a "-", between blanks and NULs, as tar
 * headers hold them; all blanks and NULs is 0. */
field_number parse_octal(std::string_view bytes);
/* Nothing but octal, or hexadecimal (either case), digits over the whole
 * field, as cpio's ASCII headers hold them.  Defined below, inline: every
 * field of every header goes through them. */
field_number parse_octal_digits(std::string_view bytes);
field_number parse_hex_digits(std::string_view bytes);
/* Decimal digits after blanks and an optional "-", with nothing after
 * them, as pax records hold numbers. */
field_number parse_decimal(std::string_view text);
/* Two's complement over the whole field, big-endian, the sign in bit 6 of
 * the first byte (whose bit 7 marks the form): tar's base-256. */
field_number parse_base256(std::string_view bytes);

/* The largest magnitude a digit scan returns exactly, that of INT64_MIN;
 * a scan of more returns scan_overflow. */
inline constexpr uint64_t scan_limit = uint64_t{1} << 63;
inline constexpr uint64_t scan_overflow = scan_limit + 1;

/* The digits of Base (8 or 10) from text[i] on, at most scan_limit, else
 * scan_overflow; i ends at the first other character.  The base is a
 * template argument so that the overflow test compiles to a
 * multiplication: this runs for every number of every header. */
template <unsigned Base>
uint64_t scan_digits(std::string_view text, size_t &i) {
    static_assert(Base == 8 || Base == 10);
    /* Below this, value * Base + any digit stays within the limit. */
    constexpr uint64_t safe = (scan_limit - (Base - 1)) / Base;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c >= static_cast<char>('0' + Base))
            break;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (value <= safe || value <= (scan_limit - d) / Base)
            value = value * Base + d;
        else
            value = scan_overflow; /* stays there for the remaining digits */
    }
    return value;
}

/* The value of each byte as a hexadecimal digit of either case, or -1. */
inline constexpr auto hex_digit_values = [] {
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

/* Every byte a digit of Base (8 or 16).  Fields too short to reach 2^63
 * take no overflow test, and no branch on the digits until the end; a
 * longer field beyond INT64_MAX is saturated and not well formed. */
template <unsigned Base>
field_number parse_exact_digits(std::string_view bytes) {
    static_assert(Base == 8 || Base == 16);
    constexpr size_t exact_digits = Base == 8 ? 21 : 15;
    uint64_t value = 0;
    if (bytes.size() <= exact_digits) {
        bool digits = !bytes.empty();
        /* Unrolled where the width is known, as for a layout's fields. */
#pragma GCC unroll 21
        for (const char c : bytes) {
            /* -1 for a non-digit becomes a large unsigned value. */
            const auto d = static_cast<unsigned>(hex_digit_values[static_cast<unsigned char>(c)]);
            digits &= d < Base;
            value = value * Base + (d & (Base - 1));
        }
        return {static_cast<int64_t>(value), digits};
    }
    constexpr uint64_t largest = INT64_MAX;
    bool fits = true;
    for (const char c : bytes) {
        const int d = hex_digit_values[static_cast<unsigned char>(c)];
        if (d < 0 || static_cast<unsigned>(d) >= Base)
            return {static_cast<int64_t>(value), false};
        const auto digit = static_cast<uint64_t>(d);
        if (value <= (largest - digit) / Base) {
            value = value * Base + digit;
        } else {
            value = largest;
            fits = false;
        }
    }
    return {static_cast<int64_t>(value), fits};
}

inline field_number parse_octal_digits(std::string_view bytes) {
    return parse_exact_digits<8>(bytes);
}
inline field_number parse_hex_digits(std::string_view bytes) {
    return parse_exact_digits<16>(bytes);
}

/* A magnitude and sign as a signed value, saturating; a magnitude of 2^63
 * is the most negative value, so that it reads back as written. */
constexpr int64_t signed_value(uint64_t magnitude, bool negative) {
    if (negative)
        return magnitude >= scan_limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<int64_t>(magnitude);
}

/*
 * Parses the numeric fields of one header (or of one block of a header's
 * extension), remembering the first that holds no number in its syntax:
 * the header is checked once, after all its fields are parsed, so that no
 * field is used cut short, saturated or read as 0 without notice.
 */
class number_parser {
public:
    int64_t parse(number_syntax syntax, std::string_view bytes, const char *name) {
        const field_number n = syntax(bytes);
        if (!n.well_formed && ok())
            remember(bytes, name);
        return n.value;
    }
    int64_t parse(number_syntax syntax, const header_view &h, field f) {
        return parse(syntax, h.raw(f), f.name);
    }
    bool ok() const { return bad_name_ == nullptr; }
    /* The first bad field as damage: "<what>: invalid <name> field
     * \"<bytes>\"", with what the reader calls a damaged archive; returns
     * KOFREL_FATAL. */
    int report(kofrel_read *a, const char *what) const;

private:
    void remember(std::string_view bytes, const char *name) {
        bad_name_ = name;
        bad_text_.emplace(bytes); /* a copy: the bytes may move before the report */
    }

    const char *bad_name_ = nullptr;
    std::optional<kofrel_field_text> bad_text_;
};

/* ---- Bounds -------------------------------------------------------------- */

/* The one check of a length or a range taken from an archive, made before
 * the reader does arithmetic with it or trusts it: not negative, and within
 * limit (a range's end too, without overflow).  Grep for these to see
 * every bound a reader sets. */
constexpr bool length_fits(int64_t length, int64_t limit) {
    return length >= 0 && length <= limit;
}
constexpr bool range_fits(int64_t offset, int64_t length, int64_t limit) {
    return offset >= 0 && length >= 0 && limit >= 0 &&
           kofrel::fits(static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
                        static_cast<uint64_t>(limit));
}

/* ---- Damaged and truncated archives ------------------------------------- */

/* The archive holds what the reader cannot take: the message (printf
 * style; most begin with what the reader calls a damaged archive), always
 * with KOFREL_ERRNO_FILE_FORMAT.  Returns KOFREL_FATAL. */
int damaged(kofrel_read *a, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* The input ended inside the archive, as a short read-ahead found with
 * `avail`: the message with KOFREL_ERRNO_FILE_FORMAT, unless the read-ahead
 * failed (avail < 0) and its stage has said why.  Returns KOFREL_FATAL. */
int truncated(kofrel_read *a, ssize_t avail, const char *message);

/* ---- Bids ---------------------------------------------------------------- */

/* The reader with the highest bid reads the archive, and a bid below 1
 * claims nothing.  Bids add up the evidence a reader has checked, on one
 * scale for all readers, so that they compare. */
namespace bid {
/* Not this format, or too little input to tell. */
inline constexpr int none = 0;
/* A block of zeros: how a tar archive ends, but much else holds them. */
inline constexpr int zero_block = 10;
/* A two-byte magic number, which other data matches easily. */
inline constexpr int short_magic = 16;
/* A six-character magic number. */
inline constexpr int long_magic = 48;
/* A header checksum that matches. */
inline constexpr int checksum = 48;
/* A magic and version string on top of a matching checksum. */
inline constexpr int magic_and_version = 56;
/* Further fields whose bytes are of the kinds the format allows. */
inline constexpr int plausible_fields = 2;
} // namespace bid

} // namespace kofrel

#endif /* KOFREL_READ_TOOLKIT_H_INCLUDED */
