/*
 * Helpers for the zip tests: little-endian numbers appended to the bytes
 * of an archive being built.
 */
#ifndef KOFREL_ZIP_TEST_UTIL_H_INCLUDED
#define KOFREL_ZIP_TEST_UTIL_H_INCLUDED

#include <cstdint>
#include <string>

namespace zip_test {

inline void put16(std::string &s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string &s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}
inline void put64(std::string &s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}

} // namespace zip_test

#endif /* KOFREL_ZIP_TEST_UTIL_H_INCLUDED */
