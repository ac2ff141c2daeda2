/*
 * The bzip2 read filter.  Streams that follow one another are read as one:
 * after each stream end the signature test runs again, and the first
 * position where no stream starts ends the data.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <bzlib.h>

#include "kofrel_read_private.h"

namespace {

/* Stream signature: "BZh", a block-size digit, then the magic of the first
 * block or, for an empty stream, of the end-of-stream marker. */
constexpr size_t BZIP2_SIGNATURE = 14;
constexpr unsigned char BZIP2_MAGIC[3] = {'B', 'Z', 'h'};
constexpr size_t BZIP2_OFFSET_LEVEL = 3;
constexpr size_t BZIP2_OFFSET_BLOCK_MAGIC = 4;
constexpr unsigned char BZIP2_BLOCK_MAGIC[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char BZIP2_END_MAGIC[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
/* Bits tested: 24 of "BZh", about 5 of the digit, 48 of the block magic. */
constexpr int BZIP2_BID = 77;

constexpr size_t OUTPUT_BLOCK_SIZE = 65536;

struct bzip2_reader final : kofrel_state {
    bz_stream stream{};
    bool decoder_active = false; /* inside a stream */
    bool end_of_data = false;
    kofrel_held_failure failure;
    int64_t total_out = 0;
    std::unique_ptr<char[]> block;

    ~bzip2_reader() override {
        if (decoder_active)
            BZ2_bzDecompressEnd(&stream);
    }
};

int bzip2_signature_bid(kofrel_read_filter *below) {
    ssize_t avail = 0;
    auto p = static_cast<const unsigned char *>(
        kofrel::read_filter_ahead(below, BZIP2_SIGNATURE, &avail));
    if (p == nullptr)
        return 0;
    if (std::memcmp(p, BZIP2_MAGIC, sizeof BZIP2_MAGIC) != 0)
        return 0;
    if (p[BZIP2_OFFSET_LEVEL] < '1' || p[BZIP2_OFFSET_LEVEL] > '9')
        return 0;
    const unsigned char *magic = p + BZIP2_OFFSET_BLOCK_MAGIC;
    if (std::memcmp(magic, BZIP2_BLOCK_MAGIC, sizeof BZIP2_BLOCK_MAGIC) != 0 &&
        std::memcmp(magic, BZIP2_END_MAGIC, sizeof BZIP2_END_MAGIC) != 0)
        return 0;
    return BZIP2_BID;
}

int bzip2_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    return bzip2_signature_bid(below);
}

int decoder_setup_failed(kofrel_read *a, int bz_status) {
    const char *detail = nullptr;
    int error_number = KOFREL_ERRNO_MISC;
    switch (bz_status) {
    case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
    case BZ_MEM_ERROR:
        detail = "out of memory";
        error_number = ENOMEM;
        break;
    case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
    default: break;
    }
    kofrel_set_error(a, error_number, "Internal error initializing decompressor%s%s",
                     detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    return KOFREL_FATAL;
}

/* Starts decoding a stream at the current position; KOFREL_EOF when no
 * stream starts here. */
int start_stream(kofrel_read_filter *self, bzip2_reader *state) {
    if (bzip2_signature_bid(self->below()) == 0)
        return KOFREL_EOF;
    state->stream = bz_stream{};
    int r = BZ2_bzDecompressInit(&state->stream, 0, 0);
    if (r == BZ_MEM_ERROR) {
        state->stream = bz_stream{};
        r = BZ2_bzDecompressInit(&state->stream, 0, 1); /* the slower low-memory mode */
    }
    if (r != BZ_OK)
        return decoder_setup_failed(self->archive, r);
    state->decoder_active = true;
    return KOFREL_OK;
}

int end_stream(kofrel_read_filter *self, bzip2_reader *state) {
    state->decoder_active = false;
    if (BZ2_bzDecompressEnd(&state->stream) != BZ_OK) {
        kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "Failed to clean up decompressor");
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

/* Decompresses from whatever the stage below has at hand. */
int decompress_some(kofrel_read_filter *self, bzip2_reader *state) {
    ssize_t avail = 0;
    const void *in = kofrel::read_filter_ahead(self->below(), 1, &avail);
    if (in == nullptr) {
        if (avail >= 0) /* else the failing stage below has said why */
            kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "Truncated bzip2 input");
        return KOFREL_FATAL;
    }
    const unsigned offered =
        static_cast<unsigned>(std::min<size_t>(static_cast<size_t>(avail), UINT_MAX));
    bz_stream &s = state->stream;
    s.next_in = static_cast<char *>(const_cast<void *>(in));
    s.avail_in = offered;
    const int r = BZ2_bzDecompress(&s);
    kofrel::read_filter_consume(self->below(), offered - s.avail_in);
    switch (r) {
    case BZ_OK: return KOFREL_OK;
    case BZ_STREAM_END: return end_stream(self, state);
    default:
        kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "bzip decompression failed");
        return KOFREL_FATAL;
    }
}

/* Fills at most one output block; a failure after some bytes is held for
 * the next read, so that every byte decoded reaches the reader. */
ssize_t bzip2_filter_read(kofrel_read_filter *self, const void **block) {
    auto state = kofrel::filter_state<bzip2_reader>(self);
    *block = nullptr;
    if (state->failure.held)
        return state->failure.report(self->archive);
    char *const out = state->block.get();
    size_t produced = 0;
    while (produced < OUTPUT_BLOCK_SIZE && !state->end_of_data) {
        if (!state->decoder_active) {
            const int r = start_stream(self, state);
            if (r == KOFREL_EOF) {
                state->end_of_data = true;
                break;
            }
            if (r != KOFREL_OK)
                return r;
        }
        bz_stream &s = state->stream;
        s.next_out = out + produced;
        s.avail_out = static_cast<unsigned>(OUTPUT_BLOCK_SIZE - produced);
        const int r = decompress_some(self, state);
        produced = OUTPUT_BLOCK_SIZE - s.avail_out;
        if (r != KOFREL_OK && produced == 0)
            return r;
        if (r != KOFREL_OK) {
            state->failure.hold(self->archive);
            break;
        }
    }
    state->total_out += static_cast<int64_t>(produced);
    *block = produced > 0 ? out : nullptr;
    return static_cast<ssize_t>(produced);
}

int bzip2_filter_close(kofrel_read_filter *self) {
    int status = KOFREL_OK;
    auto state = kofrel::filter_state<bzip2_reader>(self);
    if (state != nullptr && state->decoder_active)
        status = end_stream(self, state);
    self->state.reset();
    return status;
}

int bzip2_filter_init(kofrel_read_filter *self) {
    try {
        auto state = std::make_unique<bzip2_reader>();
        state->block = std::make_unique_for_overwrite<char[]>(OUTPUT_BLOCK_SIZE);
        self->state = std::move(state);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(self->archive, ENOMEM, "Can't allocate data for bzip2 decompression");
        return KOFREL_FATAL;
    }
    self->read = bzip2_filter_read;
    self->close = bzip2_filter_close;
    /* Decoding is the slow part: it runs ahead where the file allows. */
    kofrel::read_filter_run_ahead(self);
    return KOFREL_OK;
}

const kofrel::read_filter_ops bzip2_filter_ops = {
    .name = "bzip2",
    .code = KOFREL_COMPRESSION_BZIP2,
    .bid = bzip2_bid,
    .init = bzip2_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_bzip2(kofrel_handle *h) {
    kofrel_read *a =
        kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_bzip2");
    return kofrel::read_register_filter(a, bzip2_filter_ops);
}
