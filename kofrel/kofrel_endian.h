/*
 * kofrel_endian.h: internal to the library.
 *
 * Little- and big-endian integers of 16, 32 and 64 bits at any alignment,
 * for the on-disk layouts of the formats and compressed streams.
 */
#ifndef KOFREL_ENDIAN_H_INCLUDED
#define KOFREL_ENDIAN_H_INCLUDED

#include <cstdint>

/* Integers are put together and taken apart one unsigned byte at a time, so the result depends
   neither on the host's byte order nor on the alignment of the address. Each encoder is the
   inverse of the decoder of the same width and order, and the 64-bit decoders join two 32-bit
   halves. The pointer carries no length, so the caller must have checked that 2, 4 or 8 bytes are
   there. */
inline uint16_t kofrel_le16dec(const void *p) {
    auto b = static_cast<const unsigned char *>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t kofrel_le32dec(const void *p) {
    auto b = static_cast<const unsigned char *>(p);
    /* Widening before the shift matters for b[3]: as an int, a byte of 0x80 or more shifted by 24
       would overflow into the sign. Bytes 78 56 34 12 give 0x12345678. */
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline uint64_t kofrel_le64dec(const void *p) {
    auto b = static_cast<const unsigned char *>(p);
    return uint64_t(kofrel_le32dec(b)) | (uint64_t(kofrel_le32dec(b + 4)) << 32);
}
inline uint16_t kofrel_be16dec(const void *p) {
    auto b = static_cast<const unsigned char *>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t kofrel_be32dec(const void *p) {
    auto b = static_cast<const unsigned char *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
inline uint64_t kofrel_be64dec(const void *p) {
    auto b = static_cast<const unsigned char *>(p);
    /* The more significant half comes first in memory, the reverse of kofrel_le64dec. */
    return (uint64_t(kofrel_be32dec(b)) << 32) | uint64_t(kofrel_be32dec(b + 4));
}
inline void kofrel_le16enc(void *p, uint16_t v) {
    auto b = static_cast<unsigned char *>(p);
    b[0] = v & 0xff;
    b[1] = (v >> 8) & 0xff;
}
inline void kofrel_le32enc(void *p, uint32_t v) {
    auto b = static_cast<unsigned char *>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = (v >> (8 * i)) & 0xff;
}
inline void kofrel_le64enc(void *p, uint64_t v) {
    auto b = static_cast<unsigned char *>(p);
    for (int i = 0; i < 8; ++i)
        b[i] = (v >> (8 * i)) & 0xff;
}
inline void kofrel_be16enc(void *p, uint16_t v) {
    auto b = static_cast<unsigned char *>(p);
    b[0] = (v >> 8) & 0xff;
    b[1] = v & 0xff;
}
inline void kofrel_be32enc(void *p, uint32_t v) {
    auto b = static_cast<unsigned char *>(p);
    /* The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78. */
    for (int i = 0; i < 4; ++i)
        b[i] = (v >> (24 - 8 * i)) & 0xff;
}
inline void kofrel_be64enc(void *p, uint64_t v) {
    auto b = static_cast<unsigned char *>(p);
    for (int i = 0; i < 8; ++i)
        b[i] = (v >> (56 - 8 * i)) & 0xff;
}

#endif /* KOFREL_ENDIAN_H_INCLUDED */
