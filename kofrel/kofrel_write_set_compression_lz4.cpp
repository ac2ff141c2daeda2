/*
 * The lz4 compressor: one lz4 frame holding the whole archive, through
 * liblz4's frame encoder, in linked blocks of 256 KiB with a content
 * checksum.  The library writes each piece into a scratch buffer sized for
 * its worst case, which is then appended to the output buffer.
 *
 * The steps around the library (set-up, blocking, padding, finish) are
 * kofrel::compressor's, in kofrel_write_compressor.h.
 *
 * A blocked archive's last block is filled with a skippable frame, not
 * zero bytes, which the lz4 program would take for a damaged frame.
 *
 * "compression-level=N": 1 and 2 (and 0, the default) are lz4's fast mode,
 * 3 to 12 its high-compression mode, as the lz4 program counts them.
 */
#include <cerrno>
#include <cstring>
#include <new>

#include <lz4frame.h>

#include "kofrel_write_buffer_stream.h"

namespace {

constexpr int HIGHEST_LEVEL = 12;
/* The most input given to the library at once; the scratch buffer holds
 * the most it can make of that. */
constexpr size_t INPUT_PIECE = 64 * 1024;

struct cctx_deleter {
    void operator()(LZ4F_cctx *c) const noexcept { LZ4F_freeCompressionContext(c); }
};

struct lz4_compressor final : kofrel::compressor_state {
    static constexpr int default_level = 0;
    kofrel_buffer_stream stream;
    std::unique_ptr<LZ4F_cctx, cctx_deleter> context;
    LZ4F_preferences_t preferences{};
    std::unique_ptr<unsigned char[]> scratch;
    size_t scratch_size = 0;

    static int level_for_digit(int digit) { return digit; }

    static int option(config *settings, const char *key, const char *value) {
        return kofrel::wide_compression_level(key, value, HIGHEST_LEVEL, &settings->level);
    }

    int start(kofrel_write *a, const config &settings) {
        preferences.frameInfo.blockSizeID = LZ4F_max256KB;
        preferences.frameInfo.blockMode = LZ4F_blockLinked;
        preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
        preferences.compressionLevel = settings.level;
        LZ4F_cctx *created = nullptr;
        if (LZ4F_isError(LZ4F_createCompressionContext(&created, LZ4F_VERSION))) {
            kofrel_set_error(a, ENOMEM,
                             "Internal error initializing compression library: "
                             "Cannot allocate memory");
            return KOFREL_FATAL;
        }
        context.reset(created);
        /* The worst case of a piece, of the frame's end, or of its header. */
        scratch_size =
            std::max<size_t>(LZ4F_compressBound(INPUT_PIECE, &preferences), LZ4F_HEADER_SIZE_MAX);
        try {
            scratch = std::make_unique_for_overwrite<unsigned char[]>(scratch_size);
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
            return KOFREL_FATAL;
        }
        return append(a,
                      LZ4F_compressBegin(context.get(), scratch.get(), scratch_size, &preferences));
    }

    /* Compresses the pending input piece by piece; with `finishing`, ends
     * the frame (its last block, end mark and checksum) after it. */
    int run(kofrel_write *a, bool finishing) {
        while (stream.avail_in > 0) {
            const size_t piece = std::min(stream.avail_in, INPUT_PIECE);
            const size_t made = LZ4F_compressUpdate(context.get(), scratch.get(), scratch_size,
                                                    stream.next_in, piece, nullptr);
            stream.took(piece);
            const int r = append(a, made);
            if (r != KOFREL_OK)
                return r;
        }
        if (!finishing)
            return KOFREL_OK;
        return append(a, LZ4F_compressEnd(context.get(), scratch.get(), scratch_size, nullptr));
    }

    /* The lz4 program reads a blocked archive to its end. */
    int after_stream_end(kofrel_write *a) {
        return kofrel::pad_with_skippable_frame(a, out, stream);
    }

  private:
    /* Appends what a library call made in the scratch buffer, or reports
     * its failure. */
    int append(kofrel_write *a, size_t made) {
        if (LZ4F_isError(made)) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "lz4 compression failed: %s",
                             LZ4F_getErrorName(made));
            return KOFREL_FATAL;
        }
        return kofrel::append_output(a, out, stream, scratch.get(), made);
    }
};

using lz4_steps = kofrel::compressor<lz4_compressor>;
constexpr kofrel::write_compressor_ops lz4_ops = lz4_steps::ops("lz4", KOFREL_COMPRESSION_LZ4);

} // namespace

extern "C" int kofrel_write_set_compression_lz4(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_lz4");
    return lz4_steps::select(a, lz4_ops);
}
