// A one-call zlib deflate for tests that need compressed input made by
// zlib itself: raw deflate (window bits -15) or gzip (15 + 16).
#ifndef KOFREL_ZLIB_TEST_UTIL_H_INCLUDED
#define KOFREL_ZLIB_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

namespace zlib_test {

constexpr int raw_window = -15;
constexpr int gzip_window = 15 + 16;

inline std::string deflate_with_zlib(const std::string &data, int window_bits, int level,
                                     int strategy = Z_DEFAULT_STRATEGY) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

} // namespace zlib_test

#endif
