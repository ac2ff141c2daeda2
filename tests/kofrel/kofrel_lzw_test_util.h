// Helpers of the compress (.Z) tests: a packer that lays out a list of
// codes as a stream, following the width a reader expects at each code,
// so that tests can write any stream by hand (damaged ones too); and a
// scanner that reads the codes of a stream back and counts its clear
// codes, to show what an encoder wrote.
#ifndef KOFREL_LZW_TEST_UTIL_H_INCLUDED
#define KOFREL_LZW_TEST_UTIL_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace lzw_test {

constexpr unsigned CLEAR = 256;

// How the width evolves, as both ends of a block-mode stream track it:
// after each code that has a predecessor since the last clear, one entry
// is defined, and the width grows when the next free code passes the
// width's last code.  A clear code and a new width pad the group of eight
// codes to its end.
struct width_tracker {
    unsigned width_limit;
    unsigned width = 9;
    unsigned next_free = 257;
    bool has_prev = false;
    unsigned group_bits = 0;

    unsigned last_code() const {
        return width == width_limit ? 1u << width_limit : (1u << width) - 1;
    }
    // The padding bits that follow a code, and the width for the next.
    unsigned after(unsigned code) {
        group_bits = (group_bits + width) % (8 * width);
        unsigned pad = 0;
        if (code == CLEAR) {
            pad = (8 * width - group_bits) % (8 * width);
            width = 9;
            next_free = 257;
            has_prev = false;
            group_bits = 0;
            return pad;
        }
        if (has_prev && next_free < (1u << width_limit) && ++next_free > last_code()) {
            pad = (8 * width - group_bits) % (8 * width);
            ++width;
            group_bits = 0;
        }
        has_prev = true;
        return pad;
    }
};

// The header (block mode, `width_limit`, or `flags` given whole) and the
// codes packed least significant bit first.
inline std::string pack(const std::vector<unsigned> &codes, unsigned width_limit = 16,
                        int flags = -1) {
    std::string out = {'\x1f', '\x9d',
                       static_cast<char>(flags >= 0 ? flags : 0x80 | static_cast<int>(width_limit))};
    width_tracker t{width_limit};
    uint64_t bits = 0;
    unsigned count = 0;
    auto put = [&](uint64_t value, unsigned n) {
        bits |= value << count;
        count += n;
        for (; count >= 8; count -= 8, bits >>= 8)
            out += static_cast<char>(bits & 0xFF);
    };
    for (unsigned code : codes) {
        const unsigned width = t.width;
        const unsigned pad = t.after(code);
        put(code, width);
        for (unsigned p = pad; p > 0; p -= std::min(p, 32u))
            put(0, std::min(p, 32u));
    }
    if (count > 0)
        out += static_cast<char>(bits & 0xFF);
    return out;
}

// The codes of a block-mode stream that its writer made, read back with
// the widths above; stops at the end of the input.
struct scanned {
    std::vector<unsigned> codes;
    int clears = 0;
    unsigned widest = 0;
};

inline scanned scan(const std::string &stream) {
    scanned s;
    width_tracker t{static_cast<unsigned>(stream.at(2)) & 0x1F};
    const uint64_t total = 8 * (stream.size() - 3);
    uint64_t at = 0;
    while (at + t.width <= total) {
        unsigned code = 0;
        for (unsigned i = 0; i < t.width; ++i, ++at)
            code |= ((static_cast<unsigned char>(stream[3 + at / 8]) >> (at % 8)) & 1u) << i;
        s.codes.push_back(code);
        s.clears += code == CLEAR;
        s.widest = std::max(s.widest, t.width);
        at += t.after(code);
    }
    return s;
}

} // namespace lzw_test

#endif // KOFREL_LZW_TEST_UTIL_H_INCLUDED
