/*
 * The xz and lzma compressors: one .xz stream (LZMA2, CRC-64 check) or
 * one .lzma-alone stream per archive, through liblzma.  Both share the
 * configuration and the loop; the handle's compression code, set when the
 * compressor is selected, picks the container at open.
 *
 * The output buffer is exactly one block of the handle's block size, so
 * every full buffer is one client write of one block; the last block is
 * padded by the handle's last-block rule.  Without blocking
 * (bytes_per_block 0) a fixed-size buffer is used and nothing is padded.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <lzma.h>

#include "kofrel_write_private.h"

namespace {

constexpr int DEFAULT_LEVEL = 6;
/* Presets above 6 need far more memory for little gain on archives. */
constexpr int MAX_LEVEL = 6;

constexpr uint64_t MEBIBYTE = uint64_t{1} << 20;

struct xz_config final : kofrel_state {
    int level = DEFAULT_LEVEL;
};

struct xz_compressor final : kofrel_state {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    lzma_filter filters[2]{};
    uint64_t total_in = 0; /* uncompressed bytes taken, padding included */
    kofrel_compressor_output out;

    ~xz_compressor() override { lzma_end(&stream); }
    size_t held() const { return out.size - stream.avail_out; }
    void reset_output() { __kofrel_compressor_point_output(out, stream); }
};

/* Runs the encoder over the pending input, handing each full buffer to the
 * client.  Without `finishing` it stops when the input is used up; with
 * it, when the encoder has written the container's end. */
int encode_loop(kofrel_write *a, xz_compressor *s, bool finishing) {
    return __kofrel_compressor_run(a, s->out, s->stream, finishing, [&] {
        const lzma_ret r = lzma_code(&s->stream, finishing ? LZMA_FINISH : LZMA_RUN);
        switch (r) {
        case LZMA_OK:
            return !finishing && s->stream.avail_in == 0 ? KOFREL_EOF : KOFREL_OK;
        case LZMA_STREAM_END:
            if (finishing)
                return KOFREL_EOF;
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "lzma compression data error");
            return KOFREL_FATAL;
        case LZMA_MEMLIMIT_ERROR:
            kofrel_set_error(a, ENOMEM, "lzma compression error: %ju MiB would have been needed",
                             static_cast<uintmax_t>((lzma_memusage(&s->stream) + MEBIBYTE - 1) /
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

int compress_bytes(kofrel_write *a, xz_compressor *s, const void *bytes, size_t length) {
    s->total_in += length;
    s->stream.next_in = static_cast<const uint8_t *>(bytes);
    s->stream.avail_in = length;
    return encode_loop(a, s, false);
}

int pad_uncompressed_data(kofrel_write *a, xz_compressor *s) {
    return __kofrel_pad_uncompressed(a, s->total_in, [&](const void *bytes, size_t n) {
        return compress_bytes(a, s, bytes, n);
    });
}

int encoder_setup_failed(kofrel_write *a, lzma_ret r) {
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

int xz_write(kofrel_write *a, const void *bytes, size_t length) {
    auto *s = __kofrel_write_compressor_state<xz_compressor>(a);
    if (a->client_writer == nullptr)
        return __kofrel_write_no_client_writer(a);
    if (compress_bytes(a, s, bytes, length) != KOFREL_OK)
        return KOFREL_FATAL;
    a->uncompressed_position += static_cast<int64_t>(length);
    return KOFREL_OK;
}

/* Pads, ends the stream (the encoder writes the container's own trailer)
 * and writes the last block; always releases the encoder, the buffer and
 * the configuration. */
int xz_finish(kofrel_write *a) {
    auto *s = __kofrel_write_compressor_state<xz_compressor>(a);
    int r = KOFREL_OK;
    if (s != nullptr) {
        if (a->client_writer == nullptr)
            r = __kofrel_write_no_client_writer(a);
        if (r == KOFREL_OK)
            r = pad_uncompressed_data(a, s);
        if (r == KOFREL_OK)
            r = encode_loop(a, s, true);
        if (r == KOFREL_OK)
            r = s->out.write_last_block(a, s->held());
    }
    a->compressor.data.reset(); /* lzma_end */
    a->compressor.config.reset();
    return r;
}

int xz_init(kofrel_write *a) {
    const int r = __kofrel_write_open_client(a);
    if (r != KOFREL_OK)
        return r;
    std::unique_ptr<xz_compressor> s;
    try {
        s = std::make_unique<xz_compressor>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for compression");
        return KOFREL_FATAL;
    }
    if (s->out.allocate(a) != KOFREL_OK)
        return KOFREL_FATAL;
    s->reset_output();

    const auto *config = __kofrel_write_compressor_config<xz_config>(a);
    const int level = config != nullptr ? config->level : DEFAULT_LEVEL;
    if (lzma_lzma_preset(&s->options, static_cast<uint32_t>(level))) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Internal error initializing compression library");
        return KOFREL_FATAL;
    }
    s->filters[0].id = LZMA_FILTER_LZMA2;
    s->filters[0].options = &s->options;
    s->filters[1].id = LZMA_VLI_UNKNOWN;
    s->filters[1].options = nullptr;

    const lzma_ret started = a->compression_code == KOFREL_COMPRESSION_LZMA
                                 ? lzma_alone_encoder(&s->stream, &s->options)
                                 : lzma_stream_encoder(&s->stream, s->filters, LZMA_CHECK_CRC64);
    if (started != LZMA_OK)
        return encoder_setup_failed(a, started);
    a->compressor.data = std::move(s);
    a->compressor.write = xz_write;
    return KOFREL_OK;
}

/* "compression-level" takes a single digit; above 6 means 6. */
int xz_options(kofrel_write *a, const char *key, const char *value) {
    auto *config = __kofrel_write_compressor_config<xz_config>(a);
    int digit;
    if (config == nullptr || !__kofrel_compression_level_digit(key, value, &digit))
        return KOFREL_WARN;
    config->level = std::min(MAX_LEVEL, digit);
    return KOFREL_OK;
}

} // namespace

extern "C" int kofrel_write_set_compression_xz(kofrel_handle *h) {
    kofrel_write *a = __kofrel_write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_xz");
    return __kofrel_select_compressor<xz_config>(a, xz_init, xz_options, xz_finish,
                                                    KOFREL_COMPRESSION_XZ, "xz");
}

extern "C" int kofrel_write_set_compression_lzma(kofrel_handle *h) {
    /* The state check names the public call the caller made. */
    __kofrel_write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_lzma");
    const int r = kofrel_write_set_compression_xz(h);
    if (r != KOFREL_OK)
        return r;
    h->compression_code = KOFREL_COMPRESSION_LZMA;
    h->compression_name = "lzma";
    return KOFREL_OK;
}
