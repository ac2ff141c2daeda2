/*
 * The RPM read filter: skips an RPM package's lead, its signature and
 * header sections and the zero bytes between them, and hands out the
 * payload that follows, a cpio archive, usually compressed: bidding on
 * this stage's output then stacks the matching decompressor.
 *
 * The sections are skipped as they stream by, never held, so that sizes
 * read from the package cannot make it read or allocate anything but what
 * the input has; sizes are 64-bit sums, which cannot wrap.  A package
 * whose input ends before its payload is damaged, and said so, rather
 * than an empty archive.  The payload goes out in the blocks of the stage
 * below, without copying.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "kofrel_read_private.h"
#include "kofrel_read_toolkit.h"

namespace {

/* Lead: 96 bytes; the magic, the major version (3 or 4) and the package
 * type in two bytes, 0 or 1 (binary or source). */
constexpr size_t LEAD_SIZE = 96;
constexpr unsigned char LEAD_MAGIC[4] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr size_t LEAD_OFFSET_MAJOR = 4;
constexpr size_t LEAD_OFFSET_TYPE = 6;
constexpr size_t LEAD_BID_BYTES = 8;
constexpr int RPM_BID = 56; /* 32 bits of magic, 8 each of version and type */

/* Header section: the magic (with version 1), four reserved bytes, the
 * number of index entries and the size of the data store, big-endian;
 * then 16 bytes per index entry and the store. */
constexpr size_t HEADER_INTRO = 16;
constexpr unsigned char HEADER_MAGIC[4] = {0x8E, 0xAD, 0xE8, 0x01};
constexpr size_t HEADER_OFFSET_ENTRIES = 8;
constexpr size_t HEADER_OFFSET_STORE = 12;
constexpr uint64_t INDEX_ENTRY_SIZE = 16;

/* Where the filter stands in the package. */
enum class rpm_part {
    lead,         /* the first 96 bytes */
    header_start, /* the 16 bytes that begin a header section, or the payload */
    header_data,  /* the index and the store of a header section */
    padding,      /* zero bytes after a header section */
    payload,      /* the rest of the input */
};

struct rpm_reader final : kofrel_state {
    rpm_part part = rpm_part::lead;
    uint64_t lead_left = LEAD_SIZE;
    uint64_t header_left = 0;     /* of the header section's index and store */
    unsigned char start[HEADER_INTRO]; /* the first bytes of a header section */
    size_t start_have = 0;
    bool first_header = true;     /* the signature comes next */
    bool start_is_payload = false; /* `start` holds the payload's first bytes */
    kofrel_held_failure failure;
};

int rpm_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    ssize_t avail = 0;
    auto p = static_cast<const unsigned char *>(
        kofrel::read_filter_ahead(below, LEAD_BID_BYTES, &avail));
    if (p == nullptr || std::memcmp(p, LEAD_MAGIC, sizeof LEAD_MAGIC) != 0)
        return 0;
    const unsigned major = p[LEAD_OFFSET_MAJOR];
    if ((major != 3 && major != 4) || p[LEAD_OFFSET_TYPE] != 0 || p[LEAD_OFFSET_TYPE + 1] > 1)
        return 0;
    return RPM_BID;
}

int cut_short(kofrel_read *a, const char *where) {
    return kofrel::damaged(a, "Damaged rpm package: the input ends %s", where);
}

/* The 16 bytes that follow a lead or a header section's padding: another
 * header section, or (after the signature) the payload's first bytes. */
int judge_header_start(kofrel_read *a, rpm_reader &s) {
    if (std::memcmp(s.start, HEADER_MAGIC, sizeof HEADER_MAGIC) == 0) {
        const uint64_t entries = kofrel_be32dec(s.start + HEADER_OFFSET_ENTRIES);
        const uint64_t store = kofrel_be32dec(s.start + HEADER_OFFSET_STORE);
        s.header_left = entries * INDEX_ENTRY_SIZE + store;
        s.part = rpm_part::header_data;
        s.first_header = false;
        return KOFREL_OK;
    }
    if (s.first_header) {
        return kofrel::damaged(a, "Unrecoginized rpm header");
    }
    s.part = rpm_part::payload;
    s.start_is_payload = true;
    return KOFREL_OK;
}

/* Takes what the package's parts before the payload need of `in`;
 * returns the bytes taken, or KOFREL_FATAL. */
ssize_t skip_sections(kofrel_read *a, rpm_reader &s, const unsigned char *in, size_t n) {
    size_t used = 0;
    while (used < n && s.part != rpm_part::payload) {
        const size_t left = n - used;
        switch (s.part) {
        case rpm_part::lead: {
            const auto take = static_cast<size_t>(std::min<uint64_t>(s.lead_left, left));
            s.lead_left -= take;
            used += take;
            if (s.lead_left == 0)
                s.part = rpm_part::header_start;
            break;
        }
        case rpm_part::header_start: {
            const size_t take = std::min(HEADER_INTRO - s.start_have, left);
            std::memcpy(s.start + s.start_have, in + used, take);
            s.start_have += take;
            used += take;
            if (s.start_have == HEADER_INTRO && judge_header_start(a, s) != KOFREL_OK)
                return KOFREL_FATAL;
            break;
        }
        case rpm_part::header_data: {
            const auto take = static_cast<size_t>(std::min<uint64_t>(s.header_left, left));
            s.header_left -= take;
            used += take;
            if (s.header_left == 0)
                s.part = rpm_part::padding;
            break;
        }
        case rpm_part::padding: {
            const unsigned char *nonzero = std::find_if(
                in + used, in + n, [](unsigned char c) { return c != 0; });
            used = static_cast<size_t>(nonzero - in);
            if (nonzero != in + n) {
                s.part = rpm_part::header_start;
                s.start_have = 0;
            }
            break;
        }
        case rpm_part::payload: break;
        }
    }
    return static_cast<ssize_t>(used);
}

/* The input ended before the payload: a few bytes after a header section
 * that cannot begin another are the payload; anything else is damage. */
int input_ended(kofrel_read *a, rpm_reader &s) {
    if (s.part == rpm_part::header_start && s.start_have > 0 && !s.first_header &&
        std::memcmp(s.start, HEADER_MAGIC, std::min(s.start_have, sizeof HEADER_MAGIC)) != 0) {
        s.part = rpm_part::payload;
        s.start_is_payload = true;
        return KOFREL_OK;
    }
    switch (s.part) {
    case rpm_part::lead: return cut_short(a, "inside its lead");
    case rpm_part::header_data: return cut_short(a, "inside a header section");
    default: return cut_short(a, "before its payload");
    }
}

/* The reason of a failure stays for every later read. */
int failed(kofrel_read_filter *self, rpm_reader &s) {
    s.failure.hold(self->archive);
    return s.failure.report(self->archive);
}

ssize_t rpm_filter_read(kofrel_read_filter *self, const void **block) {
    auto s = kofrel::filter_state<rpm_reader>(self);
    *block = nullptr;
    if (s->failure.held)
        return s->failure.report(self->archive);
    kofrel_read_filter *below = self->below();
    while (s->part != rpm_part::payload) {
        ssize_t avail = 0;
        auto p = static_cast<const unsigned char *>(kofrel::read_filter_ahead(below, 1, &avail));
        if (p == nullptr) {
            if (avail >= 0 && input_ended(self->archive, *s) == KOFREL_OK)
                break;
            return failed(self, *s);
        }
        const ssize_t used = skip_sections(self->archive, *s, p, static_cast<size_t>(avail));
        if (used < 0)
            return failed(self, *s);
        kofrel::read_filter_consume(below, used);
    }
    if (s->start_is_payload) {
        s->start_is_payload = false;
        *block = s->start;
        return static_cast<ssize_t>(s->start_have);
    }
    ssize_t avail = 0;
    const void *p = kofrel::read_filter_ahead(below, 1, &avail);
    if (p == nullptr)
        return avail < 0 ? failed(self, *s) : 0;
    kofrel::read_filter_consume(below, avail);
    *block = p;
    return avail;
}

int rpm_filter_close(kofrel_read_filter *self) {
    self->state.reset();
    return KOFREL_OK;
}

int rpm_filter_init(kofrel_read_filter *self) {
    try {
        self->state = std::make_unique<rpm_reader>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(self->archive, ENOMEM, "Can't allocate data for rpm");
        return KOFREL_FATAL;
    }
    self->read = rpm_filter_read;
    self->close = rpm_filter_close;
    return KOFREL_OK;
}

const kofrel::read_filter_ops rpm_filter_ops = {
    .name = "rpm",
    .code = KOFREL_COMPRESSION_RPM,
    .bid = rpm_bid,
    .init = rpm_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_rpm(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_rpm");
    kofrel_clear_error(a);
    return kofrel::read_register_filter(a, rpm_filter_ops);
}
