/*
 * kofrel_write_buffer_stream.h: internal to the library.
 *
 * The stream record that kofrel::compressor (kofrel_write_compressor.h)
 * works on, for compression libraries that take plain buffers in each
 * call instead of keeping a stream record of their own (zstd, lz4); and
 * what their compressors share besides: appending bytes made elsewhere to
 * the output buffer, a last block filled with a skippable frame, and a
 * "compression-level" of more than one digit.
 */
#ifndef KOFREL_WRITE_BUFFER_STREAM_H_INCLUDED
#define KOFREL_WRITE_BUFFER_STREAM_H_INCLUDED

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kofrel_frames_layout.h"
#include "kofrel_write_compressor.h"

struct kofrel_buffer_stream {
    const unsigned char *next_in = nullptr;
    size_t avail_in = 0;
    unsigned char *next_out = nullptr;
    size_t avail_out = 0;

    void took(size_t n) {
        next_in += n;
        avail_in -= n;
    }
    void gave(size_t n) {
        next_out += n;
        avail_out -= n;
    }
};

namespace kofrel {

/* Copies bytes into the output buffer after what it holds, handing each
 * full buffer to the client. */
inline int append_output(kofrel_write *a, const kofrel_compressor_output &out,
                         kofrel_buffer_stream &stream, const unsigned char *bytes, size_t length) {
    while (length > 0) {
        if (stream.avail_out == 0) {
            const int r = kofrel::compressor_flush(a, out, stream);
            if (r != KOFREL_OK)
                return r;
        }
        const size_t n = std::min(length, stream.avail_out);
        std::memcpy(stream.next_out, bytes, n);
        stream.gave(n);
        bytes += n;
        length -= n;
    }
    return KOFREL_OK;
}

/* Fills the rest of a blocked archive's last block with a skippable frame
 * where other compressors put zero bytes, after the stream has ended.  A
 * rest too short for the frame's header takes the next block as well. */
inline int pad_with_skippable_frame(kofrel_write *a, const kofrel_compressor_output &out,
                                    kofrel_buffer_stream &stream) {
    const size_t held = out.size - stream.avail_out;
    if (a->bytes_per_block <= 0 || held == 0)
        return KOFREL_OK;
    size_t length = kofrel::write_last_block_size(a, held) - held;
    if (length == 0)
        return KOFREL_OK;
    if (length < frames::SKIPPABLE_HEADER)
        length += out.size;
    unsigned char header[frames::SKIPPABLE_HEADER];
    kofrel_le32enc(header, frames::SKIPPABLE_MAGIC);
    kofrel_le32enc(header + frames::SKIPPABLE_OFFSET_LENGTH,
                   static_cast<uint32_t>(length - frames::SKIPPABLE_HEADER));
    int r = append_output(a, out, stream, header, sizeof header);
    for (size_t rest = length - sizeof header; r == KOFREL_OK && rest > 0;) {
        const size_t n = std::min(rest, a->null_length);
        r = append_output(a, out, stream, reinterpret_cast<const unsigned char *>(a->nulls.get()),
                          n);
        rest -= n;
    }
    return r;
}

/* A "compression-level" of one to two digits up to `highest`, for
 * libraries with levels beyond 9 (the single digits are taken before a
 * codec's own options are asked): KOFREL_OK with the level, KOFREL_WARN
 * when the option is another or its value is refused. */
inline int wide_compression_level(const char *key, const char *value, int highest, int *level) {
    if (std::strcmp(key, "compression-level") != 0 || value == nullptr)
        return KOFREL_WARN;
    const size_t digits = std::strlen(value);
    if (digits < 1 || digits > 2 || std::strspn(value, "0123456789") != digits)
        return KOFREL_WARN;
    const int n = std::atoi(value);
    if (n > highest)
        return KOFREL_WARN;
    *level = n;
    return KOFREL_OK;
}

} // namespace kofrel

#endif /* KOFREL_WRITE_BUFFER_STREAM_H_INCLUDED */
