/*
 * number.h: decimal text of 64-bit numbers for the front ends' messages.
 *
 * The text is a value of its own, not a shared buffer: any number of them
 * may stand in one printf call.
 */
#ifndef KOFE_NUMBER_H_INCLUDED
#define KOFE_NUMBER_H_INCLUDED

#include <array>
#include <cstdint>
#include <string_view>

namespace kofe {

class decimal_text {
  public:
    explicit decimal_text(int64_t value);
    /* NUL-terminated; valid as long as the object. */
    const char *c_str() const { return digits_.data() + start_; }
    std::string_view view() const {
        return {c_str(), digits_.size() - 1 - static_cast<size_t>(start_)};
    }

  private:
    /* "-9223372036854775808" and its NUL. */
    std::array<char, 21> digits_;
    uint8_t start_ = 0;
};

/* The decimal text of value, with a leading "-" when it is negative. */
inline decimal_text decimal(int64_t value) { return decimal_text(value); }

} // namespace kofe

#endif
