/*
 * kofrel_gzip_layout.h: internal to the library.
 *
 * The layout of a gzip member, for the read filter and the compressor:
 * a fixed header of ten bytes (little-endian integers), optional fields
 * that its flags announce, the raw deflate data, and a trailer of eight.
 */
#ifndef KOFREL_GZIP_LAYOUT_H_INCLUDED
#define KOFREL_GZIP_LAYOUT_H_INCLUDED

#include <cstddef>

namespace kofrel::gzip {

constexpr unsigned char MAGIC1 = 0x1F;
constexpr unsigned char MAGIC2 = 0x8B;
constexpr unsigned char METHOD_DEFLATE = 8;
constexpr unsigned char OS_UNIX = 3;

/* The fixed header: magic, method, flags, mtime, extra flags, OS. */
constexpr size_t FIXED_HEADER = 10;
constexpr size_t OFFSET_MAGIC1 = 0;
constexpr size_t OFFSET_MAGIC2 = 1;
constexpr size_t OFFSET_METHOD = 2;
constexpr size_t OFFSET_FLAGS = 3;
constexpr size_t OFFSET_MTIME = 4; /* 32 bits */
constexpr size_t OFFSET_EXTRA_FLAGS = 8;
constexpr size_t OFFSET_OS = 9;
constexpr size_t OFFSET_EXTRA_LEN = 10; /* 16 bits, when FLAG_EXTRA is set */

constexpr unsigned FLAG_HEADER_CRC = 0x02;
constexpr unsigned FLAG_EXTRA = 0x04;
constexpr unsigned FLAG_NAME = 0x08;
constexpr unsigned FLAG_COMMENT = 0x10;
constexpr unsigned FLAGS_RESERVED = 0xE0;

/* The trailer: CRC-32 of the member's data, then its length mod 2^32. */
constexpr size_t TRAILER = 8;
constexpr size_t OFFSET_TRAILER_CRC = 0;
constexpr size_t OFFSET_TRAILER_LENGTH = 4;

} // namespace kofrel::gzip

#endif /* KOFREL_GZIP_LAYOUT_H_INCLUDED */
