/*
 * The xz and lzma compressors: one .xz stream (LZMA2, CRC-64 check) or
 * one .lzma-alone stream per archive, through liblzma.  Both share the
 * configuration and the loop; the handle's compression code, set when the
 * compressor is selected, picks the container at open.
 *
 * The steps around the library (set-up, blocking, padding, finish) are
 * kofrel::compressor's, in kofrel_write_compressor.h.
 *
 * xz's "threads=N" option (0: one per processor) encodes blocks of a fixed
 * size on N threads: the output depends on the size, never on N, and the
 * number of threads is lowered where their memory would pass a quarter
 * of the machine's.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <lzma.h>

#include "kofrel_write_compressor.h"

namespace {

/* Presets above 6 need far more memory for little gain on archives. */
constexpr int MAX_LEVEL = 6;

constexpr uint64_t MEBIBYTE = uint64_t{1} << 20;

struct xz_config final : kofrel::compressor_config {
    static constexpr int one_thread = -1;
    int threads = one_thread; /* the "threads" option; 0: one per processor */
    using kofrel::compressor_config::compressor_config;
};

struct xz_compressor final : kofrel::compressor_state {
    static constexpr int default_level = 6;
    using config = xz_config;
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    lzma_filter filters[2]{};

    ~xz_compressor() override { lzma_end(&stream); }

    /* "compression-level" above 6 means 6. */
    static int level_for_digit(int digit) { return std::min(MAX_LEVEL, digit); }

    static int option(config *settings, const char *key, const char *value) {
        if (std::strcmp(key, "threads") == 0)
            return kofrel::parse_thread_count(value, &settings->threads) ? KOFREL_OK : KOFREL_FAILED;
        return KOFREL_WARN;
    }

    /* The handle's compression code picks the container. */
    int start(kofrel_write *a, const config &settings) {
        if (lzma_lzma_preset(&options, static_cast<uint32_t>(settings.level))) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library");
            return KOFREL_FATAL;
        }
        filters[0].id = LZMA_FILTER_LZMA2;
        filters[0].options = &options;
        filters[1].id = LZMA_VLI_UNKNOWN;
        filters[1].options = nullptr;
        const lzma_ret started =
            a->compression_code == KOFREL_COMPRESSION_LZMA ? lzma_alone_encoder(&stream, &options)
            : settings.threads != config::one_thread       ? start_threads(settings.threads)
                                                     : lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64);
        if (started != LZMA_OK)
            return encoder_setup_failed(a, started);
        return KOFREL_OK;
    }

    /* Runs the encoder over the pending input, handing each full buffer to
     * the client.  Without `finishing` it stops when the input is used up;
     * with it, when the encoder has written the container's end (its own
     * trailer included). */
    int run(kofrel_write *a, bool finishing) {
        return kofrel::compressor_run(a, out, stream, finishing, [&] {
            const lzma_ret r = lzma_code(&stream, finishing ? LZMA_FINISH : LZMA_RUN);
            switch (r) {
            case LZMA_OK:
                return !finishing && stream.avail_in == 0 ? KOFREL_EOF : KOFREL_OK;
            case LZMA_STREAM_END:
                if (finishing)
                    return KOFREL_EOF;
                kofrel_set_error(a, KOFREL_ERRNO_MISC, "lzma compression data error");
                return KOFREL_FATAL;
            case LZMA_MEMLIMIT_ERROR:
                kofrel_set_error(a, ENOMEM,
                                 "lzma compression error: %ju MiB would have been needed",
                                 static_cast<uintmax_t>((lzma_memusage(&stream) + MEBIBYTE - 1) /
                                                        MEBIBYTE));
                return KOFREL_FATAL;
            default:
                kofrel_set_error(a, KOFREL_ERRNO_MISC,
                                 "lzma compression failed: lzma_code() call returned status %d",
                                 static_cast<int>(r));
                return KOFREL_FATAL;
            }
        });
    }

  private:
    /* Blocks of three dictionaries, as xz makes them. */
    lzma_ret start_threads(int requested) {
        lzma_mt mt{};
        mt.threads = kofrel::compressor_threads(requested);
        mt.block_size = uint64_t{3} * options.dict_size;
        mt.filters = filters;
        mt.check = LZMA_CHECK_CRC64;
        const uint64_t budget = lzma_physmem() / 4;
        while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > budget)
            --mt.threads;
        return lzma_stream_encoder_mt(&stream, &mt);
    }

    static int encoder_setup_failed(kofrel_write *a, lzma_ret r) {
        if (r == LZMA_MEM_ERROR)
            kofrel_set_error(a, ENOMEM,
                             "Internal error initializing compression library: "
                             "Cannot allocate memory");
        else
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library: "
                             "It's a bug in liblzma");
        return KOFREL_FATAL;
    }
};

/* xz and lzma share the steps; the selection's code picks the container. */
using xz_steps = kofrel::compressor<xz_compressor>;
constexpr kofrel::write_compressor_ops xz_ops = xz_steps::ops("xz", KOFREL_COMPRESSION_XZ);
constexpr kofrel::write_compressor_ops lzma_ops = xz_steps::ops("lzma", KOFREL_COMPRESSION_LZMA);

} // namespace

extern "C" int kofrel_write_set_compression_xz(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_xz");
    return xz_steps::select(a, xz_ops);
}

extern "C" int kofrel_write_set_compression_lzma(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_lzma");
    return xz_steps::select(a, lzma_ops);
}
