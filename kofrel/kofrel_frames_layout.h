/*
 * kofrel_frames_layout.h: internal to the library.
 *
 * The skippable frames that zstd and lz4 streams share: a magic number of
 * 0x184D2A5? (any last digit), a 32-bit little-endian length, and that
 * many bytes that a decoder passes over.  The readers look through them;
 * the writers fill a blocked archive's last block with one, since the
 * zstd and lz4 programs take nothing after a frame but another frame.
 */
#ifndef KOFREL_FRAMES_LAYOUT_H_INCLUDED
#define KOFREL_FRAMES_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>

namespace kofrel::frames {

inline constexpr size_t MAGIC_SIZE = 4;
/* Magic and length of a skippable frame. */
inline constexpr size_t SKIPPABLE_HEADER = 8;
inline constexpr size_t SKIPPABLE_OFFSET_LENGTH = 4;
inline constexpr uint32_t SKIPPABLE_MAGIC = 0x184D2A50;
inline constexpr uint32_t SKIPPABLE_MAGIC_MASK = 0xFFFFFFF0;

inline constexpr bool is_skippable(uint32_t magic) {
    return (magic & SKIPPABLE_MAGIC_MASK) == SKIPPABLE_MAGIC;
}

} // namespace kofrel::frames

#endif /* KOFREL_FRAMES_LAYOUT_H_INCLUDED */
