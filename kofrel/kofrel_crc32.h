/*
 * kofrel_crc32.h: internal to the library.
 *
 * The CRC-32 of gzip and zip (reflected polynomial 0xEDB88320), with the
 * convention of zlib's crc32(): pass 0 to start, the previous result to go
 * on.  Where the processor multiplies carry-less (PCLMULQDQ), long runs are
 * folded 64 bytes at a time, several times faster than zlib's tables; the
 * rest, and processors without it, go through zlib.
 */
#ifndef KOFREL_CRC32_H_INCLUDED
#define KOFREL_CRC32_H_INCLUDED

#include <cstddef>
#include <cstdint>

namespace kofrel {

uint32_t crc32_update(uint32_t crc, const void *data, size_t length);
/* The same through zlib only: the control in tests, and the fallback. */
uint32_t crc32_tables(uint32_t crc, const void *data, size_t length);

} // namespace kofrel

#endif /* KOFREL_CRC32_H_INCLUDED */
