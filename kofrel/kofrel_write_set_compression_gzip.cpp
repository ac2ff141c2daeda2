/*
 * The gzip compressor: writes one gzip member holding the whole archive.
 * The member header goes into the output buffer at open, deflate output
 * follows it, and the CRC-32 and length trailer end it at close.
 *
 * The steps around the library (set-up, blocking, padding, finish) are
 * kofrel::compressor's, in kofrel_write_compressor.h.
 *
 * Options besides the level: "threads=N" deflates on N threads (0: one
 * per processor) in independent blocks, still one member; "!timestamp"
 * leaves the time out of the member header, for reproducible output.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include <zlib.h>

#include "kofrel_crc32.h"
#include "kofrel_deflate_parallel.h"
#include "kofrel_gzip_layout.h"
#include "kofrel_write_compressor.h"

namespace {

namespace gz = kofrel::gzip;

/* One client write must hold at least the member header. */
constexpr int GZIP_MIN_BLOCK_SIZE = static_cast<int>(gz::FIXED_HEADER);

constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr int DEFLATE_MEMORY_LEVEL = 8;

struct gzip_config final : kofrel::compressor_config {
    static constexpr int one_stream = -1;
    int threads = one_stream; /* the "threads" option; 0: one per processor */
    bool timestamp = true;
    using kofrel::compressor_config::compressor_config;
};

struct gzip_compressor final : kofrel::compressor_state {
    static constexpr int default_level = Z_DEFAULT_COMPRESSION; /* zlib's own choice, -1 */
    using config = gzip_config;
    z_stream stream{};
    bool deflating = false; /* deflateInit2 succeeded, deflateEnd owed */
    uint32_t crc = 0;
    /* With the "threads" option: deflate's work, whose output goes
     * through append_output() into the same buffer. */
    std::unique_ptr<kofrel::parallel_deflater> parallel;
    int parallel_output_status = KOFREL_OK;

    ~gzip_compressor() override {
        if (deflating)
            deflateEnd(&stream);
    }

    /* "compression-level" 0 (stored) to 9 (smallest) is zlib's level. */
    static int level_for_digit(int digit) { return digit; }

    static int option(config *settings, const char *key, const char *value) {
        if (std::strcmp(key, "threads") == 0)
            return kofrel::parse_thread_count(value, &settings->threads) ? KOFREL_OK : KOFREL_FAILED;
        if (std::strcmp(key, "timestamp") == 0) {
            settings->timestamp = value != nullptr;
            return KOFREL_OK;
        }
        return KOFREL_WARN;
    }

    /* 0 means unblocked output, which has no minimum. */
    static int check_settings(kofrel_write *a) {
        if (a->bytes_per_block > 0 && a->bytes_per_block < GZIP_MIN_BLOCK_SIZE) {
            kofrel_set_error(a, EINVAL, "GZip compressor requires a minimum 10 byte block size");
            return KOFREL_FATAL;
        }
        return KOFREL_OK;
    }

    /* The member header goes first into the output buffer. */
    int start(kofrel_write *a, const config &settings) {
        write_member_header(out.buffer.get(), settings.timestamp);
        stream.next_out = out.buffer.get() + gz::FIXED_HEADER;
        stream.avail_out = static_cast<uInt>(out.size - gz::FIXED_HEADER);
        if (settings.threads != config::one_stream)
            return start_parallel(a, settings);
        const int r = deflateInit2(&stream, settings.level, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                                   DEFLATE_MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
        if (r != Z_OK)
            return deflate_setup_failed(a, r);
        deflating = true;
        return KOFREL_OK;
    }

    void take(const unsigned char *bytes, size_t length) {
        crc = kofrel::crc32_update(crc, bytes, length);
    }

    /* Runs deflate over the pending input, handing each full buffer to the
     * client.  Without `finishing` it stops when the input is used up;
     * with it, when deflate has written the end of the stream. */
    int run(kofrel_write *a, bool finishing) {
        if (parallel)
            return run_parallel(a, finishing);
        return kofrel::compressor_run(a, out, stream, finishing, [&] {
            const int r = deflate(&stream, finishing ? Z_FINISH : Z_NO_FLUSH);
            if (r == Z_STREAM_END && finishing)
                return KOFREL_EOF;
            if (r != Z_OK) {
                kofrel_set_error(a, KOFREL_ERRNO_MISC,
                                 "GZip compression failed: deflate() call returned status %d", r);
                return KOFREL_FATAL;
            }
            return KOFREL_OK;
        });
    }

    /* The trailer follows the deflate data. */
    int after_stream_end(kofrel_write *a) {
        unsigned char trailer[gz::TRAILER];
        kofrel_le32enc(trailer + gz::OFFSET_TRAILER_CRC, crc);
        kofrel_le32enc(trailer + gz::OFFSET_TRAILER_LENGTH,
                       static_cast<uint32_t>(total_in & 0xFFFFFFFFU));
        return append_output(a, trailer, sizeof trailer);
    }

    bool end_library() {
        if (parallel) {
            parallel.reset();
            return true;
        }
        deflating = false;
        return deflateEnd(&stream) == Z_OK;
    }

  private:
    int start_parallel(kofrel_write *a, const config &settings) {
        const unsigned threads = kofrel::compressor_threads(settings.threads);
        try {
            parallel = std::make_unique<kofrel::parallel_deflater>(
                settings.level, threads, [this, a](const unsigned char *bytes, size_t length) {
                    parallel_output_status = append_output(a, bytes, length);
                    return parallel_output_status == KOFREL_OK;
                });
        } catch (const std::exception &) { /* no memory or no thread */
            kofrel_set_error(a, ENOMEM, "Can't allocate data for compression");
            return KOFREL_FATAL;
        }
        return KOFREL_OK;
    }

    /* The pending input goes to the threads; finishing waits for them. */
    int run_parallel(kofrel_write *a, bool finishing) {
        bool ok = parallel->write(stream.next_in, stream.avail_in);
        stream.next_in += stream.avail_in;
        stream.avail_in = 0;
        if (ok && finishing)
            ok = parallel->finish();
        if (ok)
            return KOFREL_OK;
        if (parallel_output_status != KOFREL_OK)
            return parallel_output_status;
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "GZip compression failed: deflate() call returned status %d",
                         parallel->failure());
        return KOFREL_FATAL;
    }

    static void write_member_header(unsigned char *p, bool timestamp) {
        std::memset(p, 0, gz::FIXED_HEADER);
        p[gz::OFFSET_MAGIC1] = gz::MAGIC1;
        p[gz::OFFSET_MAGIC2] = gz::MAGIC2;
        p[gz::OFFSET_METHOD] = gz::METHOD_DEFLATE;
        /* flags 0: no name, comment, extra field or header CRC */
        const uint64_t now = timestamp ? static_cast<uint64_t>(std::time(nullptr)) : 0;
        kofrel_le32enc(p + gz::OFFSET_MTIME, static_cast<uint32_t>(now & 0xFFFFFFFFU));
        /* extra flags 0 */
        p[gz::OFFSET_OS] = gz::OS_UNIX;
    }

    static int deflate_setup_failed(kofrel_write *a, int zlib_status) {
        switch (zlib_status) {
        case Z_STREAM_ERROR:
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library: "
                             "invalid setup parameter");
            break;
        case Z_MEM_ERROR:
            kofrel_set_error(a, ENOMEM, "Internal error initializing compression library");
            break;
        case Z_VERSION_ERROR:
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library: "
                             "invalid library version");
            break;
        default:
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library");
            break;
        }
        return KOFREL_FATAL;
    }

    /* Appends bytes after the deflate output, flushing the buffer when it
     * fills, so a trailer that does not fit is split across two blocks. */
    int append_output(kofrel_write *a, const unsigned char *bytes, size_t length) {
        while (length > 0) {
            if (stream.avail_out == 0) {
                const int r = kofrel::compressor_flush(a, out, stream);
                if (r != KOFREL_OK)
                    return r;
            }
            const size_t n = std::min<size_t>(length, stream.avail_out);
            std::memcpy(stream.next_out, bytes, n);
            stream.next_out += n;
            stream.avail_out -= static_cast<uInt>(n);
            bytes += n;
            length -= n;
        }
        return KOFREL_OK;
    }
};

using gzip_steps = kofrel::compressor<gzip_compressor>;
constexpr kofrel::write_compressor_ops gzip_ops = gzip_steps::ops("gzip", KOFREL_COMPRESSION_GZIP);

} // namespace

extern "C" int kofrel_write_set_compression_gzip(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_gzip");
    return gzip_steps::select(a, gzip_ops);
}
