/*
 * The zstd read filter, decoded by libzstd.  Frames that follow one
 * another are read as one stream, skippable frames among them give
 * nothing, and the first position where no frame begins ends the data
 * (see kofrel_read_frames.h).
 *
 * A frame may ask for a window of up to libzstd's default limit (128 MiB,
 * as the zstd program allows without --memory); a larger one is refused
 * by the library with its reason.
 */
#include <algorithm>
#include <cstring>

#include <zstd.h>

#include "kofrel_read_frames.h"

namespace {

namespace frames = kofrel::frames;

constexpr uint32_t ZSTD_FRAME_MAGIC = 0xFD2FB528;
/* The frame header descriptor follows the magic; its bit 3 is reserved. */
constexpr size_t ZSTD_OFFSET_DESCRIPTOR = 4;
constexpr unsigned ZSTD_DESCRIPTOR_RESERVED = 0x08;
/* Bits of signature the bid has tested: the magic and the reserved bit. */
constexpr int ZSTD_BID = 33;
/* What the library must see of a frame to know its header's length. */
constexpr size_t ZSTD_FRAME_HEADER_PREFIX = 5;

struct dstream_deleter {
    void operator()(ZSTD_DStream *s) const noexcept { ZSTD_freeDStream(s); }
};

struct zstd_reader final : kofrel::frame_reader {
    static constexpr const char *truncated_message = "Truncated zstd input";
    static constexpr const char *failure_prefix = "zstd decompression failed: ";
    std::unique_ptr<ZSTD_DStream, dstream_deleter> stream;
    size_t next_input = 0; /* what the library's next step takes: one block */

    static bool is_frame_magic(uint32_t magic) { return magic == ZSTD_FRAME_MAGIC; }

    bool start() {
        stream.reset(ZSTD_createDStream());
        return stream != nullptr && !ZSTD_isError(ZSTD_initDStream(stream.get()));
    }

    /* The library reads frames and skippable frames alike; it first asks
     * for the start of the header, then says what it wants next. */
    void begin_frame(uint32_t) { next_input = ZSTD_FRAME_HEADER_PREFIX; }
    size_t input_wanted() const { return 1; }

    /* The library's next step, on at most the input it asked for last: the
     * rest of a block and the header of the next one. */
    kofrel::frame_step decode(const unsigned char *in, size_t in_size, unsigned char *out,
                              size_t out_size) {
        ZSTD_inBuffer input{in, std::min(in_size, next_input), 0};
        ZSTD_outBuffer output{out, out_size, 0};
        const size_t r = ZSTD_decompressStream(stream.get(), &output, &input);
        kofrel::frame_step step{input.pos, output.pos};
        if (ZSTD_isError(r)) {
            step.error = ZSTD_getErrorName(r);
        } else {
            /* 0: the frame is decoded and all of it handed out. */
            step.frame_end = r == 0;
            next_input = r;
        }
        return step;
    }
};

int zstd_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    const unsigned char *frame =
        frames::first_frame_after_skippable(below, ZSTD_OFFSET_DESCRIPTOR + 1);
    if (frame == nullptr || kofrel_le32dec(frame) != ZSTD_FRAME_MAGIC ||
        (frame[ZSTD_OFFSET_DESCRIPTOR] & ZSTD_DESCRIPTOR_RESERVED) != 0)
        return 0;
    return ZSTD_BID;
}

using zstd_steps = kofrel::frame_filter<zstd_reader>;

int zstd_filter_init(kofrel_read_filter *self) {
    return zstd_steps::init(self, ZSTD_DStreamOutSize(),
                            "Can't allocate data for zstd decompression");
}

const kofrel::read_filter_ops zstd_filter_ops = {
    .name = "zstd",
    .code = KOFREL_COMPRESSION_ZSTD,
    .bid = zstd_bid,
    .init = zstd_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_zstd(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_zstd");
    return kofrel::read_register_filter(a, zstd_filter_ops);
}
