/*
 * The format readers' toolkit: the number syntaxes that archives use, and
 * the messages for damaged and truncated archives.  See
 * kofrel_read_toolkit.h.
 */
#include <cstdarg>

#include "kofrel_read_private.h"
#include "kofrel_read_toolkit.h"

namespace kofrel {

namespace {

constexpr bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
/* What tar writers put around the digits of a numeric field. */
constexpr bool is_number_padding(char c) { return is_blank(c) || c == '\0'; }

} // namespace

/*
 * Octal digits, with an optional "-" before them, between blanks and NULs:
 * old writers put blanks in front of the digits, GNU tar and Go's reader
 * accept NULs there too, and the digits end at the first blank or NUL;
 * blanks may follow them, then a NUL or the end of the field (Python's
 * tarfile refuses anything else after a blank).  A field of nothing but
 * blanks and NULs is 0.  Leading padding and the sign use up field width
 * like the digits do, so a field without a terminator never reads beyond
 * its end.
 */
field_number parse_octal(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size() && is_number_padding(bytes[i]))
        ++i;
    if (i == bytes.size())
        return {0, true};
    const bool negative = bytes[i] == '-';
    if (negative)
        ++i;
    const size_t first_digit = i;
    /* 21 octal digits cannot reach 2^63, so fields of up to that many
     * (tar's are at most 12 bytes) need no overflow test. */
    constexpr size_t max_exact_digits = 21;
    uint64_t magnitude = 0;
    bool fits = true;
    if (bytes.size() - i > max_exact_digits) {
        magnitude = scan_digits<8>(bytes, i);
        fits = magnitude < scan_limit;
    } else {
        for (; i < bytes.size() && is_octal_digit(bytes[i]); ++i)
            magnitude = magnitude * 8 + static_cast<uint64_t>(bytes[i] - '0');
    }
    const bool has_digits = i > first_digit;
    while (i < bytes.size() && is_blank(bytes[i]))
        ++i;
    /* Whatever a NUL ends is not read, as GNU tar, Python's tarfile and
     * Go's reader do not read it: writers leave old bytes there. */
    const bool ended = i == bytes.size() || bytes[i] == '\0';
    return {signed_value(magnitude, negative), has_digits && fits && ended};
}

field_number parse_decimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    const size_t first_digit = i;
    const uint64_t magnitude = scan_digits<10>(text, i);
    const bool in_range = negative ? magnitude <= scan_limit : magnitude < scan_limit;
    return {signed_value(magnitude, negative), i > first_digit && i == text.size() && in_range};
}

field_number parse_base256(std::string_view bytes) {
    if (bytes.empty())
        return {0, false};
    const auto first = static_cast<unsigned char>(bytes[0]);
    int64_t value = first & 0x3F;
    if (first & 0x40)
        value -= 0x40;
    for (size_t i = 1; i < bytes.size(); ++i) {
        if (value > (INT64_MAX >> 8))
            return {INT64_MAX, false};
        if (value < (INT64_MIN >> 8))
            return {INT64_MIN, false};
        value = value * 256 + static_cast<unsigned char>(bytes[i]);
    }
    return {value, true};
}

int number_parser::report(kofrel_read *a, const char *what) const {
    return damaged(a, "%s: invalid %s field \"%s\"", what, bad_name_, bad_text_->c_str());
}

int damaged(kofrel_read *a, const char *format, ...) {
    kofrel_string text;
    va_list ap;
    va_start(ap, format);
    kofrel::string_vsprintf(&text, format, ap);
    va_end(ap);
    kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "%s", text.c_str());
    return KOFREL_FATAL;
}

int truncated(kofrel_read *a, ssize_t avail, const char *message) {
    if (avail >= 0 || a->error_text == nullptr)
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "%s", message);
    return KOFREL_FATAL;
}

} // namespace kofrel
