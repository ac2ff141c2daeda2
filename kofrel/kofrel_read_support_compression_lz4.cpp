/*
 * The lz4 read filter, decoded by liblz4's frame decoder.  Frames that
 * follow one another are read as one stream, skippable frames among them
 * give nothing, and the first position where no frame begins ends the
 * data (see kofrel_read_frames.h).  The library checks the header, block
 * and content checksums that a frame carries.
 *
 * The legacy format of old lz4 versions (magic 0x184C2102, no frame
 * header) is not read.
 */
#include <cstring>

#include <lz4frame.h>

#include "kofrel_read_frames.h"

namespace {

namespace frames = kofrel::frames;

constexpr uint32_t LZ4_FRAME_MAGIC = 0x184D2204;
/* The frame descriptor: flags, then block descriptor, after the magic. */
constexpr size_t LZ4_OFFSET_FLAGS = 4;
constexpr size_t LZ4_OFFSET_BLOCK = 5;
constexpr unsigned LZ4_FLAGS_VERSION_MASK = 0xC0, LZ4_FLAGS_VERSION = 0x40;
constexpr unsigned LZ4_FLAGS_RESERVED = 0x02;
constexpr unsigned LZ4_BLOCK_RESERVED = 0x8F;
constexpr unsigned LZ4_BLOCK_SIZE_SHIFT = 4, LZ4_BLOCK_SIZE_SMALLEST = 4;
/* Bits of signature the bid has tested: the magic, the version, the
 * reserved bits, and a block size code of four allowed among eight. */
constexpr int LZ4_BID = 41;

constexpr size_t OUTPUT_BLOCK_SIZE = 128 * 1024;

struct dctx_deleter {
    void operator()(LZ4F_dctx *d) const noexcept { LZ4F_freeDecompressionContext(d); }
};

struct lz4_reader final : kofrel::frame_reader {
    static constexpr const char *truncated_message = "Truncated lz4 input";
    static constexpr const char *failure_prefix = "lz4 decompression failed: ";
    std::unique_ptr<LZ4F_dctx, dctx_deleter> context;

    static bool is_frame_magic(uint32_t magic) { return magic == LZ4_FRAME_MAGIC; }

    bool start() {
        LZ4F_dctx *created = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&created, LZ4F_VERSION)))
            return false;
        context.reset(created);
        return true;
    }

    kofrel::frame_step decode(const unsigned char *in, size_t in_size, unsigned char *out,
                              size_t out_size) {
        static const unsigned char nothing = 0; /* the library gets no null input */
        size_t consumed = in_size;
        size_t produced = out_size;
        const size_t r = LZ4F_decompress(context.get(), out, &produced,
                                         in != nullptr ? in : &nothing, &consumed, nullptr);
        kofrel::frame_step step{consumed, produced};
        if (LZ4F_isError(r)) {
            step.error = LZ4F_getErrorName(r);
        } else {
            /* 0: the frame is decoded and all of it handed out. */
            step.frame_end = r == 0;
        }
        return step;
    }
};

int lz4_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    const unsigned char *frame = frames::first_frame_after_skippable(below, LZ4_OFFSET_BLOCK + 1);
    if (frame == nullptr || kofrel_le32dec(frame) != LZ4_FRAME_MAGIC)
        return 0;
    const unsigned flags = frame[LZ4_OFFSET_FLAGS];
    const unsigned block = frame[LZ4_OFFSET_BLOCK];
    if ((flags & LZ4_FLAGS_VERSION_MASK) != LZ4_FLAGS_VERSION ||
        (flags & LZ4_FLAGS_RESERVED) != 0 || (block & LZ4_BLOCK_RESERVED) != 0 ||
        (block >> LZ4_BLOCK_SIZE_SHIFT) < LZ4_BLOCK_SIZE_SMALLEST)
        return 0;
    return LZ4_BID;
}

using lz4_steps = kofrel::frame_filter<lz4_reader>;

int lz4_filter_init(kofrel_read_filter *self) {
    return lz4_steps::init(self, OUTPUT_BLOCK_SIZE, "Can't allocate data for lz4 decompression");
}

const kofrel::read_filter_ops lz4_filter_ops = {
    .name = "lz4",
    .code = KOFREL_COMPRESSION_LZ4,
    .bid = lz4_bid,
    .init = lz4_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_lz4(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_lz4");
    return kofrel::read_register_filter(a, lz4_filter_ops);
}
