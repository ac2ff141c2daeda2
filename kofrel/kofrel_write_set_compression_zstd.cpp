/*
 * The zstd compressor: one zstd frame holding the whole archive, with a
 * content checksum (as the zstd program writes it), through libzstd.
 *
 * The steps around the library (set-up, blocking, padding, finish) are
 * kofrel::compressor's, in kofrel_write_compressor.h.
 *
 * A blocked archive's last block is filled with a skippable frame, not
 * zero bytes, which the zstd program would take for a damaged frame.
 *
 * Options: "compression-level=N" from 1 to 22 (0: the library's default,
 * 3); "threads=N" (0: one per processor) compresses on N of the library's
 * workers.  The library cuts the input for its workers into jobs of a size
 * set by the level alone, so the frame is the same for every N, and
 * whatever the machine or the timing; without the option one thread
 * writes the frame the single-threaded way, as before the option existed.
 */
#include <cerrno>
#include <cstring>
#include <new>

#include <zstd.h>

#include "kofrel_write_buffer_stream.h"

namespace {

/* 20 to 22 need far more memory; the zstd program asks for --ultra. */
constexpr int HIGHEST_LEVEL = 22;

struct zstd_config final : kofrel::compressor_config {
    static constexpr int one_thread = -1;
    int threads = one_thread; /* the "threads" option; 0: one per processor */
    using kofrel::compressor_config::compressor_config;
};

struct cctx_deleter {
    void operator()(ZSTD_CCtx *c) const noexcept { ZSTD_freeCCtx(c); }
};

struct zstd_compressor final : kofrel::compressor_state {
    static constexpr int default_level = 0; /* the library's own default */
    using config = zstd_config;
    kofrel_buffer_stream stream;
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> context;

    static int level_for_digit(int digit) { return digit; }

    static int option(config *settings, const char *key, const char *value) {
        if (std::strcmp(key, "threads") == 0)
            return kofrel::parse_thread_count(value, &settings->threads) ? KOFREL_OK
                                                                         : KOFREL_FAILED;
        return kofrel::wide_compression_level(key, value, HIGHEST_LEVEL, &settings->level);
    }

    int start(kofrel_write *a, const config &settings) {
        context.reset(ZSTD_createCCtx());
        if (context == nullptr) {
            kofrel_set_error(a, ENOMEM,
                             "Internal error initializing compression library: "
                             "Cannot allocate memory");
            return KOFREL_FATAL;
        }
        if (!set(a, ZSTD_c_compressionLevel, settings.level) || !set(a, ZSTD_c_checksumFlag, 1))
            return KOFREL_FATAL;
        if (settings.threads != config::one_thread &&
            !set(a, ZSTD_c_nbWorkers,
                 static_cast<int>(kofrel::compressor_threads(settings.threads))))
            return KOFREL_FATAL;
        return KOFREL_OK;
    }

    /* Runs the library over the pending input, handing each full buffer to
     * the client.  Without `finishing` it stops when the input is used up
     * (the workers may still hold some); with it, when the frame's end,
     * checksum included, is written. */
    int run(kofrel_write *a, bool finishing) {
        return kofrel::compressor_run(a, out, stream, finishing, [&] {
            ZSTD_inBuffer in{stream.next_in, stream.avail_in, 0};
            ZSTD_outBuffer output{stream.next_out, stream.avail_out, 0};
            const size_t r = ZSTD_compressStream2(context.get(), &output, &in,
                                                  finishing ? ZSTD_e_end : ZSTD_e_continue);
            stream.took(in.pos);
            stream.gave(output.pos);
            if (ZSTD_isError(r)) {
                kofrel_set_error(a, KOFREL_ERRNO_MISC, "zstd compression failed: %s",
                                 ZSTD_getErrorName(r));
                return KOFREL_FATAL;
            }
            /* 0 once finishing: everything is out. */
            return finishing && r == 0 ? KOFREL_EOF : KOFREL_OK;
        });
    }

    /* The zstd program reads a blocked archive to its end. */
    int after_stream_end(kofrel_write *a) {
        return kofrel::pad_with_skippable_frame(a, out, stream);
    }

  private:
    bool set(kofrel_write *a, ZSTD_cParameter parameter, int value) {
        const size_t r = ZSTD_CCtx_setParameter(context.get(), parameter, value);
        if (!ZSTD_isError(r))
            return true;
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Internal error initializing compression library: %s",
                         ZSTD_getErrorName(r));
        return false;
    }
};

using zstd_steps = kofrel::compressor<zstd_compressor>;
constexpr kofrel::write_compressor_ops zstd_ops = zstd_steps::ops("zstd", KOFREL_COMPRESSION_ZSTD);

} // namespace

extern "C" int kofrel_write_set_compression_zstd(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_zstd");
    return zstd_steps::select(a, zstd_ops);
}
