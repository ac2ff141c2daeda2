/*
 * The bzip2 compressor: one bzip2 stream per archive, through libbz2.
 *
 * The output buffer is exactly one block of the handle's block size, so
 * every full buffer is one client write of one block; the last block is
 * padded by the handle's last-block rule.  Without blocking
 * (bytes_per_block 0) a fixed-size buffer is used and nothing is padded.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <bzlib.h>

#include "kofrel_write_private.h"

namespace {

constexpr int DEFAULT_LEVEL = 9;   /* block-size factor: 900 kB blocks */
constexpr int MIN_LEVEL = 1;       /* libbz2 has no level 0 */
constexpr int WORK_FACTOR = 30;    /* libbz2's default fallback threshold */
constexpr int QUIET = 0;           /* no verbosity */

/* libbz2 counts input in unsigned int; larger writes are fed in pieces. */
constexpr size_t MAX_COMPRESS_PIECE = UINT_MAX;

struct bzip2_config final : kofrel_state {
    int level = DEFAULT_LEVEL;
};

struct bzip2_compressor final : kofrel_state {
    bz_stream stream{};
    bool compressing = false; /* BZ2_bzCompressInit succeeded, End owed */
    uint64_t total_in = 0;    /* uncompressed bytes taken, padding included */
    kofrel_compressor_output out;

    ~bzip2_compressor() override {
        if (compressing)
            BZ2_bzCompressEnd(&stream);
    }
    size_t held() const { return out.size - stream.avail_out; }
    void reset_output() { __kofrel_compressor_point_output(out, stream); }
};

int no_client_writer(kofrel_write *a, const char *message) {
    kofrel_set_error(a, EINVAL, "%s", message);
    return KOFREL_FATAL;
}
constexpr const char *NO_WRITER_ON_WRITE =
    "No write callback is registered?  This is probably an internal programming error.";
constexpr const char *NO_WRITER_ON_FINISH =
    "No write callback is registered?\nThis is probably an internal programming error.";

/* Runs the compressor over the pending input, handing each full buffer to
 * the client.  Without `finishing` it stops when the input is used up;
 * with it, when libbz2 has written the end of the stream. */
int compress_loop(kofrel_write *a, bzip2_compressor *s, bool finishing) {
    return __kofrel_compressor_run(a, s->out, s->stream, finishing, [&] {
        const int r = BZ2_bzCompress(&s->stream, finishing ? BZ_FINISH : BZ_RUN);
        switch (r) {
        case BZ_RUN_OK:
            return !finishing && s->stream.avail_in == 0 ? KOFREL_EOF : KOFREL_OK;
        case BZ_FINISH_OK:
            return KOFREL_OK;
        case BZ_STREAM_END:
            return KOFREL_EOF;
        default:
            kofrel_set_error(a, EINVAL, "Bzip2 compression failed; BZ2_bzCompress() returned %d",
                             r);
            return KOFREL_FATAL;
        }
    });
}

int compress_bytes(kofrel_write *a, bzip2_compressor *s, const void *bytes, size_t length) {
    auto p = static_cast<const char *>(bytes);
    s->total_in += length;
    while (length > 0) {
        const size_t piece = std::min(length, MAX_COMPRESS_PIECE);
        s->stream.next_in = const_cast<char *>(p);
        s->stream.avail_in = static_cast<unsigned int>(piece);
        const int r = compress_loop(a, s, false);
        if (r != KOFREL_OK)
            return r;
        p += piece;
        length -= piece;
    }
    return KOFREL_OK;
}

int pad_uncompressed_data(kofrel_write *a, bzip2_compressor *s) {
    return __kofrel_pad_uncompressed(a, s->total_in, [&](const void *bytes, size_t n) {
        return compress_bytes(a, s, bytes, n);
    });
}

int compress_setup_failed(kofrel_write *a, int bz_status) {
    switch (bz_status) {
    case BZ_PARAM_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Internal error initializing compression library: "
                         "invalid setup parameter");
        break;
    case BZ_MEM_ERROR:
        kofrel_set_error(a, ENOMEM,
                         "Internal error initializing compression library: out of memory");
        break;
    case BZ_CONFIG_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Internal error initializing compression library: "
                         "mis-compiled library");
        break;
    default:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Internal error initializing compression library");
        break;
    }
    return KOFREL_FATAL;
}

int bzip2_write(kofrel_write *a, const void *bytes, size_t length) {
    auto *s = __kofrel_write_compressor_state<bzip2_compressor>(a);
    if (a->client_writer == nullptr)
        return no_client_writer(a, NO_WRITER_ON_WRITE);
    if (compress_bytes(a, s, bytes, length) != KOFREL_OK)
        return KOFREL_FATAL;
    a->uncompressed_position += static_cast<int64_t>(length);
    return KOFREL_OK;
}

/* Pads, ends the stream and writes the last block; always releases the
 * compressor, the buffer and the configuration. */
int bzip2_finish(kofrel_write *a) {
    auto *s = __kofrel_write_compressor_state<bzip2_compressor>(a);
    int r = KOFREL_OK;
    if (s != nullptr) {
        if (a->client_writer == nullptr)
            r = no_client_writer(a, NO_WRITER_ON_FINISH);
        if (r == KOFREL_OK)
            r = pad_uncompressed_data(a, s);
        if (r == KOFREL_OK)
            r = compress_loop(a, s, true);
        if (r == KOFREL_OK)
            r = s->out.write_last_block(a, s->held());
        s->compressing = false;
        if (BZ2_bzCompressEnd(&s->stream) != BZ_OK && r == KOFREL_OK) {
            kofrel_set_error(a, EINVAL, "Failed to clean up compressor");
            r = KOFREL_FATAL;
        }
    }
    a->compressor.data.reset();
    a->compressor.config.reset();
    return r;
}

int bzip2_init(kofrel_write *a) {
    const int r = __kofrel_write_open_client(a);
    if (r != KOFREL_OK)
        return r;
    std::unique_ptr<bzip2_compressor> s;
    try {
        s = std::make_unique<bzip2_compressor>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for compression");
        return KOFREL_FATAL;
    }
    if (s->out.allocate(a) != KOFREL_OK)
        return KOFREL_FATAL;
    s->reset_output();
    const auto *config = __kofrel_write_compressor_config<bzip2_config>(a);
    const int level = config != nullptr ? config->level : DEFAULT_LEVEL;
    const int bz = BZ2_bzCompressInit(&s->stream, level, QUIET, WORK_FACTOR);
    if (bz != BZ_OK)
        return compress_setup_failed(a, bz);
    s->compressing = true;
    a->compressor.data = std::move(s);
    a->compressor.write = bzip2_write;
    return KOFREL_OK;
}

/* "compression-level" takes a single digit; 0 means the smallest, 1. */
int bzip2_options(kofrel_write *a, const char *key, const char *value) {
    auto *config = __kofrel_write_compressor_config<bzip2_config>(a);
    int digit;
    if (config == nullptr || !__kofrel_compression_level_digit(key, value, &digit))
        return KOFREL_WARN;
    config->level = std::max(MIN_LEVEL, digit);
    return KOFREL_OK;
}

} // namespace

extern "C" int kofrel_write_set_compression_bzip2(kofrel_handle *h) {
    kofrel_write *a =
        __kofrel_write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_bzip2");
    return __kofrel_select_compressor<bzip2_config>(a, bzip2_init, bzip2_options, bzip2_finish,
                                                    KOFREL_COMPRESSION_BZIP2, "bzip2");
}
