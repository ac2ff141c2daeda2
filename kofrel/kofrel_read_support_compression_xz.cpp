/*
 * The xz and lzma-alone read filters, both decoded by liblzma.  One decoder
 * runs for the whole input: for xz it reads concatenated .xz streams as one
 * stream; for lzma it reads one .lzma-alone stream.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <lzma.h>

#include "kofrel_read_private.h"

namespace {

// Two bidders look at the first bytes of the stage below and score how likely it is to be xz or
// lzma-alone data. The init function paired with a bidder labels the filter and starts the
// matching liblzma decoder, whose state then belongs to the filter. From there both formats share
// one read function, which pulls input from below and returns decoded blocks until the decoder
// reports its end. Closing drops the state, and the decoder with it.
constexpr size_t XZ_SIGNATURE = 6;
constexpr unsigned char XZ_MAGIC[XZ_SIGNATURE] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr int XZ_BID = 48; /* bits of signature tested */

/* .lzma-alone header: properties byte, dictionary size (32 bits), then the
 * uncompressed size (64 bits, all ones when not recorded). */
constexpr size_t LZMA_HEADER = 14;
constexpr size_t LZMA_OFFSET_DICTIONARY = 1;
constexpr size_t LZMA_OFFSET_SIZE = 5;
/* (pb * 5 + lp) * 9 + lc with pb <= 4, lp <= 4, lc <= 8. */
constexpr unsigned LZMA_MAX_PROPERTIES = (4 * 5 + 4) * 9 + 8;
constexpr unsigned LZMA_COMMON_PROPERTIES_A = 0x5D; /* lc 3, lp 0, pb 2: the usual */
// 0x5E is 94 = (2 * 5 + 0) * 9 + 4, so lc 4, lp 0, pb 2.
constexpr unsigned LZMA_COMMON_PROPERTIES_B = 0x5E;
constexpr int LZMA_SCORE_PROPERTIES = 8;
constexpr int LZMA_SCORE_SIZE_UNKNOWN = 64;
constexpr int LZMA_SCORE_DICTIONARY = 32;

constexpr uint64_t DECODER_MEMORY_LIMIT = uint64_t{1} << 30;
constexpr size_t OUTPUT_BLOCK_SIZE = 65536;

struct xz_reader final : kofrel_state {
    lzma_stream stream = LZMA_STREAM_INIT;
    bool end_of_data = false;
    kofrel_held_failure failure;
    int64_t total_out = 0;
    // Holds the decoded bytes that the read function returns by pointer, so they last no longer
    // than this state.
    std::unique_ptr<uint8_t[]> block;

    ~xz_reader() override { lzma_end(&stream); }
};

int xz_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    ssize_t avail = 0;
    const void *p = kofrel::read_filter_ahead(below, XZ_SIGNATURE, &avail);
    if (p == nullptr || std::memcmp(p, XZ_MAGIC, XZ_SIGNATURE) != 0)
        return 0;
    return XZ_BID;
}

bool is_power_of_two_dictionary(uint32_t size) {
    // Accepts 4 KiB (shift 12) to 128 MiB (shift 27), both included.
    for (int shift = 12; shift <= 27; ++shift)
        if (size == (uint32_t{1} << shift))
            return true;
    return false;
}

/* Dictionary sizes some encoders pick below a power of two: whole MiB
 * from 3 to 63. */
bool is_reduced_dictionary(uint32_t size) {
    constexpr uint32_t MiB = uint32_t{1} << 20;
    return size % MiB == 0 && size >= 0x300000 && size <= 0x3F00000;
}

/* The header has no magic; score the fields that usually look alike. */
int lzma_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    ssize_t avail = 0;
    auto p =
        static_cast<const unsigned char *>(kofrel::read_filter_ahead(below, LZMA_HEADER, &avail));
    if (p == nullptr)
        return 0;
    if (p[0] > LZMA_MAX_PROPERTIES)
        return 0;
    int score = 0;
    if (p[0] == LZMA_COMMON_PROPERTIES_A || p[0] == LZMA_COMMON_PROPERTIES_B)
        score += LZMA_SCORE_PROPERTIES;
    if (kofrel_le64dec(p + LZMA_OFFSET_SIZE) == UINT64_MAX)
        score += LZMA_SCORE_SIZE_UNKNOWN;
    const uint32_t dictionary = kofrel_le32dec(p + LZMA_OFFSET_DICTIONARY);
    if (is_power_of_two_dictionary(dictionary))
        return score + LZMA_SCORE_DICTIONARY;
    /* A reduced dictionary counts only with both other signs present. */
    if (is_reduced_dictionary(dictionary) &&
        score == LZMA_SCORE_PROPERTIES + LZMA_SCORE_SIZE_UNKNOWN)
        return score + LZMA_SCORE_DICTIONARY;
    return 0;
}

} // namespace

int kofrel::lzma_decoder_setup_failed(kofrel_read *a, int status) {
    switch (status) {
    case LZMA_MEM_ERROR:
        kofrel_set_error(a, ENOMEM,
                         "Internal error initializing compression library: "
                         "Cannot allocate memory");
        break;
    case LZMA_OPTIONS_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Internal error initializing compression library: "
                         "Invalid or unsupported options");
        break;
    default:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Internal error initializing lzma library");
        break;
    }
    return KOFREL_FATAL;
}

namespace {

/* Holds the failure just put on the handle for the read that reports it. */
void failed(kofrel_read_filter *self, xz_reader *state) {
    state->failure.hold(self->archive);
}

int decode_failed(kofrel_read *a, lzma_ret r) {
    switch (r) {
    case LZMA_MEM_ERROR:
        kofrel_set_error(a, ENOMEM, "Lzma library error: Cannot allocate memory");
        break;
    // The memory limit is given at setup, but liblzma applies it only after reading the dictionary
    // size from the input, so exceeding it shows up here.
    case LZMA_MEMLIMIT_ERROR:
        kofrel_set_error(a, ENOMEM, "Lzma library error: Out of memory");
        break;
    case LZMA_FORMAT_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Lzma library error: format not recognized");
        break;
    case LZMA_OPTIONS_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Lzma library error: Invalid options");
        break;
    case LZMA_DATA_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Lzma library error: Corrupted input data");
        break;
    // liblzma reports this only after repeated calls without progress, so the read loop may go
    // round once more at the end of truncated input before it arrives.
    case LZMA_BUF_ERROR:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Lzma library error:  No progress is possible");
        break;
    default:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Lzma decompression failed:  Unknown error");
        break;
    }
    return KOFREL_FATAL;
}

/* Fills at most one output block; a failure after some bytes is held for
 * the next read, so that every byte decoded reaches the reader. */
ssize_t xz_filter_read(kofrel_read_filter *self, const void **block) {
    auto state = kofrel::filter_state<xz_reader>(self);
    *block = nullptr;
    if (state->failure.held)
        return state->failure.report(self->archive);
    lzma_stream &s = state->stream;
    s.next_out = state->block.get();
    s.avail_out = OUTPUT_BLOCK_SIZE;
    while (s.avail_out > 0 && !state->end_of_data) {
        ssize_t avail = 0;
        const void *in = kofrel::read_filter_ahead(self->below(), 1, &avail);
        if (in == nullptr && avail < 0) {
            failed(self, state);
            break;
        }
        /* At the end of the input the decoder is told to finish; a stream
         * cut short then reports that no progress is possible. */
        const size_t offered = in != nullptr ? static_cast<size_t>(avail) : 0;
        s.next_in = static_cast<const uint8_t *>(in);
        s.avail_in = offered;
        const lzma_ret r = lzma_code(&s, offered > 0 ? LZMA_RUN : LZMA_FINISH);
        kofrel::read_filter_consume(self->below(), static_cast<int64_t>(offered - s.avail_in));
        if (r == LZMA_STREAM_END) {
            state->end_of_data = true;
        } else if (r != LZMA_OK) {
            decode_failed(self->archive, r);
            failed(self, state);
            break;
        }
    }
    const size_t produced = OUTPUT_BLOCK_SIZE - s.avail_out;
    if (state->failure.held && produced == 0)
        return state->failure.report(self->archive);
    state->total_out += static_cast<int64_t>(produced);
    *block = produced > 0 ? state->block.get() : nullptr;
    return static_cast<ssize_t>(produced);
}

int xz_filter_close(kofrel_read_filter *self) {
    self->state.reset(); /* ends the decoder */
    return KOFREL_OK;
}

enum class container { xz, lzma_alone };

int start_decoder(kofrel_read_filter *self, container kind) {
    std::unique_ptr<xz_reader> state;
    try {
        state = std::make_unique<xz_reader>();
        state->block = std::make_unique_for_overwrite<uint8_t[]>(OUTPUT_BLOCK_SIZE);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(self->archive, ENOMEM, "Can't allocate data for xz decompression");
        return KOFREL_FATAL;
    }
    const lzma_ret r =
        kind == container::xz
            ? lzma_stream_decoder(&state->stream, DECODER_MEMORY_LIMIT, LZMA_CONCATENATED)
            : lzma_alone_decoder(&state->stream, DECODER_MEMORY_LIMIT);
    if (r != LZMA_OK)
        return kofrel::lzma_decoder_setup_failed(self->archive, r);
    self->state = std::move(state);
    self->read = xz_filter_read;
    self->close = xz_filter_close;
    /* Decoding is the slow part: it runs ahead where the file allows. */
    kofrel::read_filter_run_ahead(self);
    return KOFREL_OK;
}

int xz_filter_init(kofrel_read_filter *self) { return start_decoder(self, container::xz); }

int lzma_filter_init(kofrel_read_filter *self) {
    return start_decoder(self, container::lzma_alone);
}

const kofrel::read_filter_ops xz_filter_ops = {
    .name = "xz",
    .code = KOFREL_COMPRESSION_XZ,
    .bid = xz_bid,
    .init = xz_filter_init,
};

const kofrel::read_filter_ops lzma_filter_ops = {
    .name = "lzma",
    .code = KOFREL_COMPRESSION_LZMA,
    .bid = lzma_bid,
    .init = lzma_filter_init,
};

int register_filter(kofrel_handle *h, const char *function, const kofrel::read_filter_ops &ops) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, function);
    kofrel_clear_error(a);
    return kofrel::read_register_filter(a, ops);
}

} // namespace

extern "C" int kofrel_read_support_compression_xz(kofrel_handle *h) {
    return register_filter(h, "kofrel_read_support_compression_xz", xz_filter_ops);
}

extern "C" int kofrel_read_support_compression_lzma(kofrel_handle *h) {
    return register_filter(h, "kofrel_read_support_compression_lzma", lzma_filter_ops);
}
