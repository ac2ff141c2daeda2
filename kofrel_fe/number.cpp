/*
 * Decimal text of 64-bit numbers, written from the last digit back.
 */
#include "number.h"

namespace kofe {

decimal_text::decimal_text(int64_t value) {
    /* Unsigned arithmetic: the magnitude of INT64_MIN fits only there. */
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0)
        magnitude = 0 - magnitude;
    size_t at = digits_.size() - 1;
    digits_[at] = '\0';
    do {
        digits_[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits_[--at] = '-';
    start_ = static_cast<uint8_t>(at);
}

} // namespace kofe
