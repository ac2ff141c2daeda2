/*
 * The gzip compressor: writes one gzip member holding the whole archive.
 * The member header goes into the output buffer at open, deflate output
 * follows it, and the CRC-32 and length trailer end it at close.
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
#include <ctime>
#include <new>

#include <zlib.h>

#include "kofrel_crc32.h"
#include "kofrel_write_private.h"

namespace {

/* Member header as this compressor writes it (little-endian integers). */
constexpr size_t GZIP_HEADER_SIZE = 10;
constexpr unsigned char GZIP_MAGIC1 = 0x1F;
constexpr unsigned char GZIP_MAGIC2 = 0x8B;
constexpr unsigned char GZIP_METHOD_DEFLATE = 8;
constexpr size_t GZIP_OFFSET_MTIME = 4;
constexpr unsigned char GZIP_OS_UNIX = 3;
constexpr size_t GZIP_TRAILER_SIZE = 8; /* CRC-32, then length mod 2^32 */

/* One client write must hold at least the member header. */
constexpr int GZIP_MIN_BLOCK_SIZE = 10;

constexpr int DEFAULT_LEVEL = Z_DEFAULT_COMPRESSION; /* zlib's own choice, -1 */
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr int DEFLATE_MEMORY_LEVEL = 8;

/* zlib counts input in uInt; larger writes are fed in pieces. */
constexpr size_t MAX_DEFLATE_PIECE = UINT_MAX;

struct gzip_config final : kofrel_state {
    int level = DEFAULT_LEVEL;
};

struct gzip_compressor final : kofrel_state {
    z_stream stream{};
    bool deflating = false;   /* deflateInit2 succeeded, deflateEnd owed */
    uint64_t total_in = 0;    /* uncompressed bytes taken, padding included */
    uint32_t crc = 0;
    kofrel_compressor_output out;

    ~gzip_compressor() override {
        if (deflating)
            deflateEnd(&stream);
    }
    size_t held() const { return out.size - stream.avail_out; }
};

/* Runs deflate over the pending input, handing each full buffer to the
 * client.  Without `finishing` it stops when the input is used up; with it,
 * when deflate has written the end of the stream. */
int deflate_loop(kofrel_write *a, gzip_compressor *s, bool finishing) {
    return __kofrel_compressor_run(a, s->out, s->stream, finishing, [&] {
        const int r = deflate(&s->stream, finishing ? Z_FINISH : Z_NO_FLUSH);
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

/* Compresses `length` bytes: they count in the CRC and the total. */
int compress_bytes(kofrel_write *a, gzip_compressor *s, const void *bytes, size_t length) {
    auto p = static_cast<const unsigned char *>(bytes);
    s->crc = __kofrel_crc32(s->crc, p, length);
    s->total_in += length;
    while (length > 0) {
        const size_t piece = std::min(length, MAX_DEFLATE_PIECE);
        s->stream.next_in = const_cast<Bytef *>(p);
        s->stream.avail_in = static_cast<uInt>(piece);
        const int r = deflate_loop(a, s, false);
        if (r != KOFREL_OK)
            return r;
        p += piece;
        length -= piece;
    }
    return KOFREL_OK;
}

int pad_uncompressed_data(kofrel_write *a, gzip_compressor *s) {
    return __kofrel_pad_uncompressed(a, s->total_in, [&](const void *bytes, size_t n) {
        return compress_bytes(a, s, bytes, n);
    });
}

/* Appends bytes after the deflate output, flushing the buffer when it
 * fills, so a trailer that does not fit is split across two blocks. */
int append_output(kofrel_write *a, gzip_compressor *s, const unsigned char *bytes, size_t length) {
    while (length > 0) {
        if (s->stream.avail_out == 0) {
            const int r = __kofrel_compressor_flush(a, s->out, s->stream);
            if (r != KOFREL_OK)
                return r;
        }
        const size_t n = std::min<size_t>(length, s->stream.avail_out);
        std::memcpy(s->stream.next_out, bytes, n);
        s->stream.next_out += n;
        s->stream.avail_out -= static_cast<uInt>(n);
        bytes += n;
        length -= n;
    }
    return KOFREL_OK;
}

int write_trailer(kofrel_write *a, gzip_compressor *s) {
    unsigned char trailer[GZIP_TRAILER_SIZE];
    kofrel_le32enc(trailer, static_cast<uint32_t>(s->crc));
    kofrel_le32enc(trailer + 4, static_cast<uint32_t>(s->total_in & 0xFFFFFFFFU));
    return append_output(a, s, trailer, sizeof trailer);
}

void write_member_header(unsigned char *p) {
    std::memset(p, 0, GZIP_HEADER_SIZE);
    p[0] = GZIP_MAGIC1;
    p[1] = GZIP_MAGIC2;
    p[2] = GZIP_METHOD_DEFLATE;
    /* flags 0: no name, comment, extra field or header CRC */
    kofrel_le32enc(p + GZIP_OFFSET_MTIME,
                   static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFFFFU));
    /* extra flags 0 */
    p[9] = GZIP_OS_UNIX;
}

int deflate_setup_failed(kofrel_write *a, int zlib_status) {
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
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Internal error initializing compression library");
        break;
    }
    return KOFREL_FATAL;
}

int gzip_write(kofrel_write *a, const void *bytes, size_t length) {
    auto *s = __kofrel_write_compressor_state<gzip_compressor>(a);
    if (a->client_writer == nullptr)
        return __kofrel_write_no_client_writer(a);
    const int r = compress_bytes(a, s, bytes, length);
    if (r == KOFREL_OK)
        a->uncompressed_position += static_cast<int64_t>(length);
    return r;
}

/* Pads, ends the member and writes the last block; always releases the
 * stream, the buffer and the configuration. */
int gzip_finish(kofrel_write *a) {
    auto *s = __kofrel_write_compressor_state<gzip_compressor>(a);
    int r = KOFREL_OK;
    if (s != nullptr) {
        if (a->client_writer == nullptr)
            r = __kofrel_write_no_client_writer(a);
        if (r == KOFREL_OK)
            r = pad_uncompressed_data(a, s);
        if (r == KOFREL_OK)
            r = deflate_loop(a, s, true);
        if (r == KOFREL_OK)
            r = write_trailer(a, s);
        if (r == KOFREL_OK)
            r = s->out.write_last_block(a, s->held());
        /* After an earlier failure the stream is unfinished and deflateEnd
         * says so; that is no news worth replacing the first message. */
        s->deflating = false;
        if (deflateEnd(&s->stream) != Z_OK && r == KOFREL_OK) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "Failed to clean up compressor");
            r = KOFREL_FATAL;
        }
    }
    a->compressor.data.reset();
    a->compressor.config.reset();
    return r;
}

int gzip_init(kofrel_write *a) {
    int r = __kofrel_write_open_client(a);
    if (r != KOFREL_OK)
        return r;
    /* 0 means unblocked output, which has no minimum. */
    if (a->bytes_per_block > 0 && a->bytes_per_block < GZIP_MIN_BLOCK_SIZE) {
        kofrel_set_error(a, EINVAL, "GZip compressor requires a minimum 10 byte block size");
        return KOFREL_FATAL;
    }
    std::unique_ptr<gzip_compressor> s;
    try {
        s = std::make_unique<gzip_compressor>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for compression");
        return KOFREL_FATAL;
    }
    if ((r = s->out.allocate(a)) != KOFREL_OK)
        return r;
    s->crc = 0;
    write_member_header(s->out.buffer.get());
    s->stream.next_out = s->out.buffer.get() + GZIP_HEADER_SIZE;
    s->stream.avail_out = static_cast<uInt>(s->out.size - GZIP_HEADER_SIZE);

    const auto *config = __kofrel_write_compressor_config<gzip_config>(a);
    const int level = config != nullptr ? config->level : DEFAULT_LEVEL;
    r = deflateInit2(&s->stream, level, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                     DEFLATE_MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
    if (r != Z_OK)
        return deflate_setup_failed(a, r);
    s->deflating = true;
    a->compressor.data = std::move(s);
    a->compressor.write = gzip_write;
    return KOFREL_OK;
}

/* "compression-level" takes a single digit, 0 (stored) to 9 (smallest). */
int gzip_options(kofrel_write *a, const char *key, const char *value) {
    auto *config = __kofrel_write_compressor_config<gzip_config>(a);
    int level;
    if (config == nullptr || !__kofrel_compression_level_digit(key, value, &level))
        return KOFREL_WARN;
    config->level = level;
    return KOFREL_OK;
}

} // namespace

extern "C" int kofrel_write_set_compression_gzip(kofrel_handle *h) {
    kofrel_write *a =
        __kofrel_write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_gzip");
    return __kofrel_select_compressor<gzip_config>(a, gzip_init, gzip_options, gzip_finish,
                                                    KOFREL_COMPRESSION_GZIP, "gzip");
}
