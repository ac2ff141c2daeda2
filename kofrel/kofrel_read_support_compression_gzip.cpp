/*
 * The gzip read filter: recognises a gzip member header, inflates the raw
 * deflate data behind it and hands out the plain bytes.  Members that follow
 * one another are read as one stream; the first position where no member
 * header starts ends the data (block padding, trailing junk).
 *
 * Each member's trailer is checked against the bytes the member produced
 * (CRC-32, and length mod 2^32), as gzip -t and GNU tar through gzip do:
 * damage inside a stored block, or a wrong trailer, is an error and not
 * silently wrong data.  A failure found after a read produced some bytes
 * waits for the next read, so that everything decoded before the damage
 * or the cut reaches the reader first.
 *
 * The deflate data itself goes through kofrel_inflater (ISA-L's decoder
 * where the build has it, zlib's otherwise), which ends each member's
 * data on its last byte, so the trailer and what follows are read here.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "kofrel_crc32.h"
#include "kofrel_gzip_layout.h"
#include "kofrel_inflate.h"
#include "kofrel_read_private.h"

namespace {

namespace gz = kofrel::gzip;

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

/* Where the filter stands between two reads. */
enum class gzip_mode {
    between_members, /* a member header, or the end of the data, comes next */
    in_member,       /* header consumed, inflate running */
    end_of_data,     /* no member header where the last member ended */
    failed,          /* the recorded failure is reported on every read */
};

struct gzip_reader final : kofrel_state {
    kofrel_inflater inflater; /* reset for every member */
    gzip_mode mode = gzip_mode::between_members;
    uint32_t member_crc = 0; /* of the member's bytes checksummed so far */
    kofrel_held_failure failure; /* raised on the handle when a read reports it */
    int64_t total_out = 0;
    std::unique_ptr<unsigned char[]> block;
};

/* The block one read fills, and how much of it the member's CRC covers. */
struct output_block {
    unsigned char *bytes;
    size_t produced = 0;
    size_t checksummed = 0;
};

/*
 * Looks ahead `want` bytes on `below`; near the end of the input, returns
 * whatever is left (at least have + 1 bytes) instead.  `*got` receives the
 * contiguous bytes at the pointer.  Null when not even have + 1 bytes exist.
 */
const unsigned char *peek_up_to(kofrel_read_filter *below, size_t have, size_t want, size_t *got) {
    ssize_t avail = 0;
    const void *p = kofrel::read_filter_ahead(below, want, &avail);
    if (p == nullptr && avail >= 0) {
        /* At the end of the input everything left sits in one buffer, so
         * the smallest new request returns all of it. */
        p = kofrel::read_filter_ahead(below, have + 1, &avail);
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
        kofrel::read_filter_ahead(below, gz::FIXED_HEADER, &avail));
    if (p == nullptr)
        return 0;
    const unsigned flags = p[gz::OFFSET_FLAGS];
    if (p[gz::OFFSET_MAGIC1] != gz::MAGIC1 || p[gz::OFFSET_MAGIC2] != gz::MAGIC2 ||
        p[gz::OFFSET_METHOD] != gz::METHOD_DEFLATE || (flags & gz::FLAGS_RESERVED) != 0)
        return 0;

    size_t length = gz::FIXED_HEADER;
    if (flags & gz::FLAG_EXTRA) {
        p = static_cast<const unsigned char *>(
            kofrel::read_filter_ahead(below, gz::OFFSET_EXTRA_LEN + 2, &avail));
        if (p == nullptr)
            return 0;
        length += 2 + kofrel_le16dec(p + gz::OFFSET_EXTRA_LEN);
    }
    if ((flags & gz::FLAG_NAME) && !skip_terminated_field(below, &length))
        return 0;
    if ((flags & gz::FLAG_COMMENT) && !skip_terminated_field(below, &length))
        return 0;
    if (flags & gz::FLAG_HEADER_CRC)
        length += 2;
    if (!kofrel::fits(0, length, GZIP_MAX_HEADER))
        return 0;
    if (kofrel::read_filter_ahead(below, length, &avail) == nullptr)
        return 0;
    return length;
}

int gzip_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    return gzip_header_length(below) > 0 ? GZIP_BID : 0;
}

/* Records a failure of this filter; it reaches the handle when reported. */
int fail(gzip_reader *state, int error_number, std::string_view message) {
    state->failure.error_number = error_number;
    try {
        state->failure.message.assign(message);
    } catch (const std::bad_alloc &) {
        state->failure.message.clear();
    }
    return KOFREL_FATAL;
}

/* Records the failure of the stage below, which has put its reason on the
 * handle: the reason is taken off and raised again when reported, so that
 * it appears once, and survives a clear of the handle in between. */
int below_failed(kofrel_read_filter *self, gzip_reader *state) {
    return state->failure.hold(self->archive);
}

ssize_t report_failure(kofrel_read_filter *self, const gzip_reader *state) {
    return state->failure.report(self->archive);
}

int truncated(kofrel_read_filter *self, gzip_reader *state, ssize_t avail) {
    /* A failing stage below has already said why. */
    if (avail < 0)
        return below_failed(self, state);
    return fail(state, KOFREL_ERRNO_MISC, "Truncated gzip input");
}

/* Folds the member's bytes produced since the last fold into its CRC:
 * once per member and read, so the checksum runs over large pieces. */
void checksum_output(gzip_reader *state, output_block *out) {
    state->member_crc = kofrel::crc32_update(state->member_crc, out->bytes + out->checksummed,
                                             out->produced - out->checksummed);
    out->checksummed = out->produced;
}

/* Consumes the header at the current position and starts inflating the
 * member behind it; where no member starts, the data ends. */
int start_member(kofrel_read_filter *self, gzip_reader *state, output_block *out) {
    const size_t header = gzip_header_length(self->below());
    if (header == 0) {
        state->mode = gzip_mode::end_of_data;
        return KOFREL_OK;
    }
    kofrel::read_filter_consume(self->below(), static_cast<int64_t>(header));
    if (!state->inflater.reset())
        return fail(state, state->inflater.error_number(), state->inflater.error_message());
    state->mode = gzip_mode::in_member;
    state->member_crc = 0;
    out->checksummed = out->produced;
    return KOFREL_OK;
}

/* Ends the member whose deflate data just ended: checks the trailer
 * against the bytes the member produced. */
int finish_member(kofrel_read_filter *self, gzip_reader *state, output_block *out) {
    checksum_output(state, out);
    const auto length = static_cast<uint32_t>(state->inflater.total_out()); /* mod 2^32 */
    state->mode = gzip_mode::between_members;
    ssize_t avail = 0;
    const auto trailer = static_cast<const unsigned char *>(
        kofrel::read_filter_ahead(self->below(), gz::TRAILER, &avail));
    if (trailer == nullptr)
        return truncated(self, state, avail);
    const uint32_t crc = kofrel_le32dec(trailer + gz::OFFSET_TRAILER_CRC);
    const uint32_t declared_length = kofrel_le32dec(trailer + gz::OFFSET_TRAILER_LENGTH);
    kofrel::read_filter_consume(self->below(), gz::TRAILER);
    if (crc != state->member_crc)
        return fail(state, KOFREL_ERRNO_MISC, "gzip CRC mismatch");
    if (declared_length != length)
        return fail(state, KOFREL_ERRNO_MISC, "gzip length mismatch");
    return KOFREL_OK;
}

/* Inflates from whatever the stage below has at hand (at least what the
 * inflater asks for) into the rest of the output block. */
int inflate_some(kofrel_read_filter *self, gzip_reader *state, output_block *out) {
    std::span<const unsigned char> in;
    if (const size_t wanted = state->inflater.input_wanted(); wanted > 0) {
        ssize_t avail = 0;
        const void *p = kofrel::read_filter_ahead(self->below(), wanted, &avail);
        if (p == nullptr)
            return truncated(self, state, avail);
        in = {static_cast<const unsigned char *>(p), static_cast<size_t>(avail)};
    }
    const std::span<unsigned char> room(out->bytes + out->produced,
                                        OUTPUT_BLOCK_SIZE - out->produced);
    const kofrel_inflate_result r = state->inflater.inflate(in, room);
    kofrel::read_filter_consume(self->below(), static_cast<int64_t>(r.consumed));
    out->produced += r.produced;
    switch (r.status) {
    case kofrel_inflate_status::more: return KOFREL_OK;
    case kofrel_inflate_status::stream_end: return finish_member(self, state, out);
    case kofrel_inflate_status::failed: break;
    }
    return fail(state, KOFREL_ERRNO_MISC, "gzip decompression failed");
}

/* Fills at most one output block.  A failure after some bytes is held
 * for the next read: the bytes go out now. */
ssize_t gzip_filter_read(kofrel_read_filter *self, const void **block) {
    auto state = kofrel::filter_state<gzip_reader>(self);
    *block = nullptr;
    if (state->mode == gzip_mode::failed)
        return report_failure(self, state);
    output_block out{state->block.get()};
    int r = KOFREL_OK;
    while (r == KOFREL_OK && out.produced < OUTPUT_BLOCK_SIZE &&
           state->mode != gzip_mode::end_of_data) {
        r = state->mode == gzip_mode::between_members ? start_member(self, state, &out)
                                                      : inflate_some(self, state, &out);
    }
    if (r != KOFREL_OK) {
        state->mode = gzip_mode::failed;
        if (out.produced == 0)
            return report_failure(self, state);
    } else if (state->mode == gzip_mode::in_member) {
        checksum_output(state, &out);
    }
    state->total_out += static_cast<int64_t>(out.produced);
    *block = out.produced > 0 ? out.bytes : nullptr;
    return static_cast<ssize_t>(out.produced);
}

int gzip_filter_close(kofrel_read_filter *self) {
    self->state.reset();
    return KOFREL_OK;
}

int gzip_filter_init(kofrel_read_filter *self) {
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
    kofrel::read_filter_run_ahead(self);
    return KOFREL_OK;
}

const kofrel::read_filter_ops gzip_filter_ops = {
    .name = "gzip",
    .code = KOFREL_COMPRESSION_GZIP,
    .bid = gzip_bid,
    .init = gzip_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_gzip(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_gzip");
    return kofrel::read_register_filter(a, gzip_filter_ops);
}
