/*
 * CRC-32 by carry-less multiplication: the running remainder is kept as
 * four 128-bit lanes, each folded forward over the next 64 bytes by
 * multiplying its halves with x^(512+64) and x^512 mod P, then the lanes
 * are folded into one, reduced to 64 and to 32 bits, and a Barrett step
 * gives the remainder.  The constants are those powers of x mod P, bit
 * reflected, as the algorithm for reflected CRCs needs them.
 */
#include "kofrel_crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define KOFREL_CRC32_FOLDING 1
#endif

uint32_t kofrel::crc32_tables(uint32_t crc, const void *data, size_t length) {
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef *>(data), length));
}

#ifdef KOFREL_CRC32_FOLDING

namespace {

#define FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

/* x^(4*128+64) and x^(4*128) mod P: one lane over 64 bytes. */
constexpr long long fold_by_4_low = 0x0154442bd4, fold_by_4_high = 0x01c6e41596;
/* x^(128+64) and x^128 mod P: one lane over the next 16 bytes. */
constexpr long long fold_by_1_low = 0x01751997d0, fold_by_1_high = 0x00ccaa009e;
/* x^64 mod P: 64 bits down to 32 (with 32 zero bits appended). */
constexpr long long fold_64_to_32 = 0x0163cd6124;
/* P itself and floor(x^64 / P), for the Barrett reduction. */
constexpr long long polynomial = 0x01db710641, barrett_mu = 0x01f7011641;

FOLDING_TARGET inline __m128i load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

/* The lane carried forward over 128 bits, plus the next 16 bytes. */
FOLDING_TARGET inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

/* The CRC of `length` bytes (at least 64, a multiple of 16), given and
 * returning the inverted running value. */
FOLDING_TARGET uint32_t fold_blocks(const unsigned char *p, size_t length, uint32_t crc) {
    const __m128i by_4 = _mm_set_epi64x(fold_by_4_high, fold_by_4_low);
    const __m128i by_1 = _mm_set_epi64x(fold_by_1_high, fold_by_1_low);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    length -= 64;
    for (; length >= 64; p += 64, length -= 64) {
        x1 = fold(x1, by_4, load(p));
        x2 = fold(x2, by_4, load(p + 16));
        x3 = fold(x3, by_4, load(p + 32));
        x4 = fold(x4, by_4, load(p + 48));
    }
    x1 = fold(x1, by_1, x2);
    x1 = fold(x1, by_1, x3);
    x1 = fold(x1, by_1, x4);
    for (; length >= 16; p += 16, length -= 16)
        x1 = fold(x1, by_1, load(p));

    const __m128i low_32s = _mm_setr_epi32(~0, 0, ~0, 0);
    /* 128 bits to 64. */
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by_1, 0x10));
    /* 64 bits to 32. */
    const __m128i high = _mm_srli_si128(x1, 4);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low_32s), _mm_set_epi64x(0, fold_64_to_32), 0);
    x1 = _mm_xor_si128(x1, high);
    /* Barrett: the remainder of the 64-bit value by P. */
    const __m128i p_mu = _mm_set_epi64x(barrett_mu, polynomial);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low_32s), p_mu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low_32s), p_mu, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

/* Below this the set-up of the lanes costs more than it gains. */
constexpr size_t folding_minimum = 256;

bool processor_folds() {
    static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return folds;
}

} // namespace

uint32_t kofrel::crc32_update(uint32_t crc, const void *data, size_t length) {
    auto p = static_cast<const unsigned char *>(data);
    if (length >= folding_minimum && processor_folds()) {
        const size_t folded = length & ~static_cast<size_t>(15);
        crc = ~fold_blocks(p, folded, ~crc);
        p += folded;
        length -= folded;
    }
    return length > 0 ? kofrel::crc32_tables(crc, p, length) : crc;
}

#else

uint32_t kofrel::crc32_update(uint32_t crc, const void *data, size_t length) {
    return kofrel::crc32_tables(crc, data, length);
}

#endif
