/*
 * The gzip read filter: recognises a gzip member header, inflates the raw
 * deflate data behind it and hands out the plain bytes.  Members that follow
 * one another are read as one stream; the first position where no member
 * header starts ends the data (block padding, trailing junk).
 *
 * The trailer's CRC-32 and length are consumed but not checked, as most
 * readers of tape archives do: padding and damaged trailers are common.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <zlib.h>

#include "kofrel_read_private.h"

namespace {

/* Member header layout (little-endian integers). */
constexpr unsigned char GZIP_MAGIC1 = 0x1F;
constexpr unsigned char GZIP_MAGIC2 = 0x8B;
constexpr unsigned char GZIP_METHOD_DEFLATE = 8;
constexpr size_t GZIP_FIXED_HEADER = 10;   /* magic, method, flags, mtime, xfl, os */
constexpr size_t GZIP_OFFSET_METHOD = 2;
constexpr size_t GZIP_OFFSET_FLAGS = 3;
constexpr size_t GZIP_OFFSET_EXTRA_LEN = 10; /* 16 bits, when FLAG_EXTRA is set */
constexpr unsigned GZIP_FLAG_HEADER_CRC = 0x02;
constexpr unsigned GZIP_FLAG_EXTRA = 0x04;
constexpr unsigned GZIP_FLAG_NAME = 0x08;
constexpr unsigned GZIP_FLAG_COMMENT = 0x10;
constexpr unsigned GZIP_FLAGS_RESERVED = 0xE0;
constexpr size_t GZIP_TRAILER = 8; /* CRC-32, length mod 2^32 */

/* Bits of signature the bid has tested: two magic bytes, the method byte
 * and the three reserved flag bits. */
constexpr int GZIP_BID = 27;

/* The longest member header we accept.  Name and comment are scanned for
 * their terminating NUL only this far, so a stream that never ends its
 * name is "not gzip" instead of a read-ahead of the whole input.  128 KiB
 * holds the largest extra field (65535 bytes) and a name and comment far
 * longer than any file system allows. */
constexpr size_t GZIP_MAX_HEADER = 128 * 1024;

constexpr size_t OUTPUT_BLOCK_SIZE = 65536;
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;

struct gzip_reader final : kofrel_state {
    z_stream stream{};
    bool in_member = false; /* header consumed, inflate running */
    bool end_of_data = false;
    int64_t total_out = 0;
    std::unique_ptr<unsigned char[]> block;

    ~gzip_reader() override {
        if (in_member)
            inflateEnd(&stream);
    }
};

/*
 * Looks ahead `want` bytes on `below`; near the end of the input, returns
 * whatever is left (at least have + 1 bytes) instead.  `*got` receives the
 * contiguous bytes at the pointer.  Null when not even have + 1 bytes exist.
 */
const unsigned char *peek_up_to(kofrel_read_filter *below, size_t have, size_t want, size_t *got) {
    ssize_t avail = 0;
    const void *p = __kofrel_read_filter_ahead(below, want, &avail);
    if (p == nullptr && avail >= 0) {
        /* At the end of the input everything left sits in one buffer, so
         * the smallest new request returns all of it. */
        p = __kofrel_read_filter_ahead(below, have + 1, &avail);
    }
    if (p == nullptr)
        return nullptr;
    *got = static_cast<size_t>(avail);
    return static_cast<const unsigned char *>(p);
}

/* Extends `*length` past the NUL-terminated field that starts there; false
 * when the field does not end within GZIP_MAX_HEADER or the input. */
bool skip_terminated_field(kofrel_read_filter *below, size_t *length) {
    size_t scanned = *length;
    size_t want = *length + 1;
    for (;;) {
        size_t got = 0;
        const unsigned char *p = peek_up_to(below, scanned, want, &got);
        if (p == nullptr)
            return false;
        const size_t limit = std::min(got, GZIP_MAX_HEADER);
        if (limit > scanned) {
            const void *nul = std::memchr(p + scanned, 0, limit - scanned);
            if (nul != nullptr) {
                *length = static_cast<size_t>(static_cast<const unsigned char *>(nul) - p) + 1;
                return true;
            }
        }
        if (limit >= GZIP_MAX_HEADER || got < want)
            return false; /* too long, or the input ended */
        scanned = limit;
        /* Ask for twice as much each round: few calls, bounded copying. */
        want = std::min(GZIP_MAX_HEADER, 2 * limit);
    }
}

/* Length of the complete member header at the current position of
 * `below`, 0 when there is none.  Looks ahead only. */
size_t gzip_header_length(kofrel_read_filter *below) {
    ssize_t avail = 0;
    auto p = static_cast<const unsigned char *>(
        __kofrel_read_filter_ahead(below, GZIP_FIXED_HEADER, &avail));
    if (p == nullptr)
        return 0;
    const unsigned flags = p[GZIP_OFFSET_FLAGS];
    if (p[0] != GZIP_MAGIC1 || p[1] != GZIP_MAGIC2 ||
        p[GZIP_OFFSET_METHOD] != GZIP_METHOD_DEFLATE || (flags & GZIP_FLAGS_RESERVED) != 0)
        return 0;

    size_t length = GZIP_FIXED_HEADER;
    if (flags & GZIP_FLAG_EXTRA) {
        p = static_cast<const unsigned char *>(
            __kofrel_read_filter_ahead(below, GZIP_OFFSET_EXTRA_LEN + 2, &avail));
        if (p == nullptr)
            return 0;
        length += 2 + kofrel_le16dec(p + GZIP_OFFSET_EXTRA_LEN);
    }
    if ((flags & GZIP_FLAG_NAME) && !skip_terminated_field(below, &length))
        return 0;
    if ((flags & GZIP_FLAG_COMMENT) && !skip_terminated_field(below, &length))
        return 0;
    if (flags & GZIP_FLAG_HEADER_CRC)
        length += 2;
    if (!__kofrel_fits(0, length, GZIP_MAX_HEADER))
        return 0;
    if (__kofrel_read_filter_ahead(below, length, &avail) == nullptr)
        return 0;
    return length;
}

int gzip_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    return gzip_header_length(below) > 0 ? GZIP_BID : 0;
}

int inflate_setup_failed(kofrel_read *a, int zlib_status) {
    switch (zlib_status) {
    case Z_STREAM_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Internal error initializing compression library: "
                         "invalid setup parameter");
        break;
    case Z_MEM_ERROR:
        kofrel_set_error(a, ENOMEM,
                         "Internal error initializing compression library: out of memory");
        break;
    case Z_VERSION_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Internal error initializing compression library: "
                         "invalid library version");
        break;
    default:
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Internal error initializing compression library:  Zlib error %d",
                         zlib_status);
        break;
    }
    return KOFREL_FATAL;
}

int truncated(kofrel_read_filter *self, ssize_t avail) {
    /* A failing stage below has already said why. */
    if (avail >= 0)
        kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "Truncated gzip input");
    return KOFREL_FATAL;
}

/* Consumes the header at the current position and starts inflating the
 * member behind it; KOFREL_EOF when no member starts here. */
int start_member(kofrel_read_filter *self, gzip_reader *state) {
    const size_t header = gzip_header_length(self->below());
    if (header == 0)
        return KOFREL_EOF;
    __kofrel_read_filter_consume(self->below(), static_cast<int64_t>(header));
    state->stream = z_stream{};
    const int r = inflateInit2(&state->stream, RAW_DEFLATE_WINDOW_BITS);
    if (r != Z_OK)
        return inflate_setup_failed(self->archive, r);
    state->in_member = true;
    return KOFREL_OK;
}

/* Ends the member whose deflate data just ended: stops inflating and
 * drops the trailer. */
int finish_member(kofrel_read_filter *self, gzip_reader *state) {
    state->in_member = false;
    if (inflateEnd(&state->stream) != Z_OK) {
        kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "Failed to clean up gzip decompressor");
        return KOFREL_FATAL;
    }
    ssize_t avail = 0;
    if (__kofrel_read_filter_ahead(self->below(), GZIP_TRAILER, &avail) == nullptr)
        return truncated(self, avail);
    __kofrel_read_filter_consume(self->below(), GZIP_TRAILER);
    return KOFREL_OK;
}

/* Inflates from whatever the stage below has at hand. */
int inflate_some(kofrel_read_filter *self, gzip_reader *state) {
    ssize_t avail = 0;
    const void *in = __kofrel_read_filter_ahead(self->below(), 1, &avail);
    if (in == nullptr)
        return truncated(self, avail);
    const uInt offered = static_cast<uInt>(std::min<size_t>(static_cast<size_t>(avail), UINT_MAX));
    z_stream &s = state->stream;
    s.next_in = static_cast<Bytef *>(const_cast<void *>(in));
    s.avail_in = offered;
    const int r = inflate(&s, Z_NO_FLUSH);
    __kofrel_read_filter_consume(self->below(), offered - s.avail_in);
    switch (r) {
    case Z_OK: return KOFREL_OK;
    case Z_STREAM_END: return finish_member(self, state);
    default:
        kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "gzip decompression failed");
        return KOFREL_FATAL;
    }
}

/* Fills at most one output block. */
ssize_t gzip_filter_read(kofrel_read_filter *self, const void **block) {
    auto state = __kofrel_filter_state<gzip_reader>(self);
    z_stream &s = state->stream;
    unsigned char *const out = state->block.get();
    size_t produced = 0;
    while (produced < OUTPUT_BLOCK_SIZE && !state->end_of_data) {
        if (!state->in_member) {
            const int r = start_member(self, state);
            if (r == KOFREL_EOF) {
                state->end_of_data = true;
                break;
            }
            if (r != KOFREL_OK)
                return r;
        }
        /* The z_stream is fresh at each member start, so (re)point it. */
        s.next_out = out + produced;
        s.avail_out = static_cast<uInt>(OUTPUT_BLOCK_SIZE - produced);
        const int r = inflate_some(self, state);
        produced = OUTPUT_BLOCK_SIZE - s.avail_out;
        if (r != KOFREL_OK)
            return r;
    }
    state->total_out += static_cast<int64_t>(produced);
    *block = produced > 0 ? out : nullptr;
    return static_cast<ssize_t>(produced);
}

int gzip_filter_close(kofrel_read_filter *self) {
    int status = KOFREL_OK;
    auto state = __kofrel_filter_state<gzip_reader>(self);
    if (state != nullptr && state->in_member) {
        state->in_member = false;
        if (inflateEnd(&state->stream) != Z_OK) {
            kofrel_set_error(self->archive, KOFREL_ERRNO_MISC,
                             "Failed to clean up gzip compressor");
            status = KOFREL_FATAL;
        }
    }
    self->state.reset();
    return status;
}

int gzip_filter_init(kofrel_read_filter *self) {
    self->code = KOFREL_COMPRESSION_GZIP;
    self->name = "gzip";
    try {
        auto state = std::make_unique<gzip_reader>();
        state->block = std::make_unique_for_overwrite<unsigned char[]>(OUTPUT_BLOCK_SIZE);
        self->state = std::move(state);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(self->archive, ENOMEM, "Can't allocate data for gzip decompression");
        return KOFREL_FATAL;
    }
    self->read = gzip_filter_read;
    self->close = gzip_filter_close;
    /* Decoding is the slow part: it runs ahead where the file allows. */
    __kofrel_read_filter_run_ahead(self);
    return KOFREL_OK;
}

} // namespace

extern "C" int kofrel_read_support_compression_gzip(kofrel_handle *h) {
    kofrel_read *a =
        __kofrel_read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_gzip");
    kofrel_read_filter_bidder *bidder = __kofrel_read_get_bidder(a);
    bidder->bid = gzip_bid;
    bidder->init = gzip_filter_init;
    return KOFREL_OK;
}
