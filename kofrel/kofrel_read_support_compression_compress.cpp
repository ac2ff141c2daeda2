/*
 * The compress (.Z) read filter: adaptive LZW with codes of 9 up to 9..16
 * bits, packed least significant bit first, and in block mode a clear code
 * that empties the dictionary.  The codec is our own; no library does it.
 *
 * A read decodes straight from the block the stage below hands out: the
 * bits of the input go through a 64-bit buffer, and the strings go into a
 * window of recent output, from which the read hands out its block.  Each
 * dictionary entry is a string that the output already holds (the string
 * of its prefix, then the first byte of the string after it), so an entry
 * is mostly decoded by copying it from where it last appeared; only an
 * entry last seen before the window is built from its chain of prefixes.
 *
 * Everything taken from the stream is checked before it indexes a table:
 * the largest code width must lie in 9..16, a code may name the string
 * being defined only when there is a previous code, and a code beyond the
 * next free one is damage.  Every entry's prefix is a smaller code, so a
 * chain always ends at a single byte and no string is longer than the
 * dictionary.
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

/* Stream header: the two magic bytes, then the flags byte. */
constexpr size_t HEADER_SIZE = 3;
constexpr unsigned char MAGIC[2] = {0x1F, 0x9D};
constexpr unsigned FLAGS_WIDTH_MASK = 0x1F;   /* the largest code width */
constexpr unsigned FLAGS_BLOCK_MODE = 0x80;   /* code 256 clears the dictionary */
constexpr int COMPRESS_BID = 16;              /* bits of magic tested */

constexpr unsigned MIN_WIDTH = 9;
constexpr unsigned MAX_WIDTH = 16;
constexpr unsigned DICTIONARY_SIZE = 1u << MAX_WIDTH;
constexpr unsigned LITERALS = 256;
constexpr unsigned CLEAR_CODE = 256;
/* The longest string: one byte per dictionary entry above the literals,
 * plus the byte that a code naming the entry being defined adds. */
constexpr size_t LONGEST_STRING = DICTIONARY_SIZE - LITERALS + 1;

/* A read hands out at least this much, unless the input ends. */
constexpr size_t OUTPUT_BLOCK_SIZE = 65536;
/* The window of recent output.  A read that finds it fuller than
 * WINDOW_SIZE - WINDOW_ROOM keeps its last WINDOW_KEEP bytes and starts
 * over after them: a read adds at most a block and one string. */
constexpr size_t WINDOW_SIZE = size_t{4} << 20;
constexpr size_t WINDOW_KEEP = size_t{1} << 20;
constexpr size_t WINDOW_ROOM = OUTPUT_BLOCK_SIZE + LONGEST_STRING;
static_assert(WINDOW_KEEP + WINDOW_ROOM < WINDOW_SIZE && WINDOW_KEEP >= LONGEST_STRING);
/* The window has this much beyond any string for copies in whole words. */
constexpr size_t COPY_SLACK = 16;
/* Strings up to this long are built from the chain of prefixes, whose
 * table stays in the cache, rather than copied from a place in the window
 * that may not be. */
constexpr size_t SHORT_STRING = 4;

/* The decoder's dictionary and its position in the code stream. */
struct lzw_reader final : kofrel_state {
    /* Entry c >= 256 is the string of its prefix followed by its suffix,
     * `length` bytes long; seen[c] is where in the output (counted from
     * its start) it last appeared.  What a string's expansion needs lies
     * together, a cache line for each step. */
    struct entry {
        uint16_t prefix;
        uint16_t length;
        uint8_t suffix;
    };
    entry entries[DICTIONARY_SIZE];
    uint64_t seen[DICTIONARY_SIZE];

    bool block_mode = false;
    unsigned width_limit = MAX_WIDTH;        /* from the header */
    unsigned largest_code = DICTIONARY_SIZE; /* 2^width_limit: no code reaches it */
    unsigned first_free = LITERALS;          /* 257 in block mode */

    /* Input bits not yet taken, the lowest first. */
    uint64_t bits = 0;
    unsigned bit_count = 0;
    /* Codes come in groups of eight, which fill whole bytes; the encoder
     * pads the group with zeros where the width changes or the dictionary
     * is cleared.  The bits of the group begun so far, and the padding
     * still to skip. */
    unsigned group_bits = 0;
    uint64_t skip_bits = 0;

    unsigned width = MIN_WIDTH;
    unsigned width_last_code = 0; /* the width grows past this code */
    unsigned next_free = LITERALS;
    int prev_code = -1; /* -1: none since the start or the last clear */
    uint8_t prev_first_byte = 0;
    uint64_t prev_at = 0; /* where the previous code's string begins */
    size_t prev_length = 0;

    bool end_of_stream = false;
    kofrel_held_failure failure;

    /* Output from offset window_base on; the next string goes at
     * window_end. */
    std::unique_ptr<uint8_t[]> window;
    uint64_t window_base = 0;
    size_t window_end = 0;
};

/* The decoder's position in locals while codes are decoded: the output is
 * written through a byte pointer, which the compiler must assume could
 * alias the state. */
struct code_cursor {
    uint64_t bits;
    unsigned bit_count, group_bits, width, width_last_code, next_free;
    int prev_code;
    uint8_t prev_first_byte;
    uint64_t prev_at;
    size_t prev_length;

    explicit code_cursor(const lzw_reader &s)
        : bits(s.bits), bit_count(s.bit_count), group_bits(s.group_bits), width(s.width),
          width_last_code(s.width_last_code), next_free(s.next_free), prev_code(s.prev_code),
          prev_first_byte(s.prev_first_byte), prev_at(s.prev_at), prev_length(s.prev_length) {}

    void store(lzw_reader &s) const {
        s.bits = bits;
        s.bit_count = bit_count;
        s.group_bits = group_bits;
        s.width = width;
        s.width_last_code = width_last_code;
        s.next_free = next_free;
        s.prev_code = prev_code;
        s.prev_first_byte = prev_first_byte;
        s.prev_at = prev_at;
        s.prev_length = prev_length;
    }

    /* The padding to the end of the group begun, before a new width. */
    unsigned rest_of_group() const { return (8 * width - group_bits) % (8 * width); }

    /* Codes of `w` bits, whose last is 2^w - 1, or the dictionary's end at
     * the header's limit. */
    void set_width(const lzw_reader &s, unsigned w) {
        width = w;
        group_bits = 0;
        width_last_code = w == s.width_limit ? s.largest_code : (1u << w) - 1;
    }

    void start_dictionary(const lzw_reader &s) {
        set_width(s, MIN_WIDTH);
        next_free = s.first_free;
        prev_code = -1;
    }
};

int compress_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    ssize_t avail = 0;
    auto p = static_cast<const unsigned char *>(
        kofrel::read_filter_ahead(below, sizeof MAGIC, &avail));
    if (p == nullptr || p[0] != MAGIC[0] || p[1] != MAGIC[1])
        return 0;
    return COMPRESS_BID;
}

/* Writes the string of `code` back to front so that it ends just before
 * `end`; returns its first byte.  The chain ends at a single byte since
 * every prefix is a smaller code. */
inline uint8_t expand(const lzw_reader &s, unsigned code, uint8_t *end) {
    while (code >= LITERALS) {
        const lzw_reader::entry &e = s.entries[code];
        *--end = e.suffix;
        code = e.prefix;
    }
    *--end = static_cast<uint8_t>(code);
    return static_cast<uint8_t>(code);
}

/* Drops pending padding from the bit buffer and then from the input;
 * false while more input is needed. */
inline bool skip_padding(lzw_reader &s, const uint8_t *&in, const uint8_t *in_end) {
    const auto from_buffer = static_cast<unsigned>(std::min<uint64_t>(s.skip_bits, s.bit_count));
    s.bits = from_buffer < 64 ? s.bits >> from_buffer : 0;
    s.bit_count -= from_buffer;
    /* Past bit_count the buffer may hold bits of bytes about to be
     * skipped. */
    s.bits &= (uint64_t{1} << s.bit_count) - 1;
    s.skip_bits -= from_buffer;
    /* The buffer ends on a byte boundary, so whole bytes remain. */
    const auto bytes = static_cast<size_t>(
        std::min<uint64_t>(s.skip_bits / 8, static_cast<uint64_t>(in_end - in)));
    in += bytes;
    s.skip_bits -= 8 * static_cast<uint64_t>(bytes);
    return s.skip_bits == 0;
}

/* Copies n bytes from an earlier place in the window: the few bytes of a
 * short string in one 16-byte move (what lies past them is overwritten
 * later). */
inline void copy_back(uint8_t *out, const uint8_t *from, size_t n) {
    if (n <= COPY_SLACK) {
        uint8_t word[COPY_SLACK];
        std::memcpy(word, from, COPY_SLACK);
        std::memcpy(out, word, COPY_SLACK);
    } else {
        std::memcpy(out, from, n);
    }
}

/* How a run of codes stopped. */
enum class decode_stop {
    done,    /* the block is full, or the input offered is taken */
    realign, /* padding to skip: a clear code or a new width */
    damaged, /* a code no encoder writes */
};

/* Decodes codes from [in, in_end) into the window until `block_end` is
 * passed, the input is taken or the group must be realigned. */
decode_stop decode_codes(lzw_reader &s, const uint8_t *&in, const uint8_t *in_end,
                         size_t block_end) {
    code_cursor c(s);
    decode_stop stop = decode_stop::done;
    uint8_t *const window = s.window.get();
    size_t end = s.window_end;
    while (end < block_end) {
        if (c.bit_count < c.width) {
            if (in_end - in >= 8) {
                /* Eight bytes at once; the bits past the whole bytes taken
                 * are those of the next byte, which the next load puts in
                 * the same place again. */
                c.bits |= kofrel_le64dec(in) << c.bit_count;
                const unsigned taken = (63 - c.bit_count) / 8;
                in += taken;
                c.bit_count += 8 * taken;
            } else {
                while (c.bit_count <= 56 && in != in_end) {
                    c.bits |= static_cast<uint64_t>(*in++) << c.bit_count;
                    c.bit_count += 8;
                }
                if (c.bit_count < c.width)
                    break;
            }
        }
        const unsigned code = static_cast<unsigned>(c.bits) & ((1u << c.width) - 1);
        c.bits >>= c.width;
        c.bit_count -= c.width;
        c.group_bits += c.width;
        if (c.group_bits == 8 * c.width)
            c.group_bits = 0;

        if (code == CLEAR_CODE && s.block_mode) {
            s.skip_bits = c.rest_of_group();
            c.start_dictionary(s);
            stop = decode_stop::realign;
            break;
        }
        /* A code may name the entry being defined (the previous string
         * and its first byte again), nothing beyond; and only a single
         * byte can come first. */
        if (code > c.next_free || (code >= LITERALS && c.prev_code < 0)) {
            stop = decode_stop::damaged;
            break;
        }
        const uint64_t at = s.window_base + end;
        uint8_t first;
        size_t n;
        if (code < LITERALS) {
            window[end] = first = static_cast<uint8_t>(code);
            n = 1;
        } else if (code == c.next_free) {
            /* The previous string ends right here: copy it, then its
             * first byte. */
            n = c.prev_length + 1;
            copy_back(window + end, window + (c.prev_at - s.window_base), n - 1);
            window[end + n - 1] = first = c.prev_first_byte;
        } else {
            n = s.entries[code].length;
            if (n > SHORT_STRING && s.seen[code] >= s.window_base) {
                copy_back(window + end, window + (s.seen[code] - s.window_base), n);
                first = window[end];
                s.seen[code] = at; /* nearer now, for the next copy */
            } else {
                first = expand(s, code, window + end + n);
            }
        }
        end += n;

        if (c.prev_code >= 0 && c.next_free < s.largest_code) {
            const auto prev = static_cast<unsigned>(c.prev_code);
            const unsigned entry = c.next_free;
            s.entries[entry] = {static_cast<uint16_t>(prev),
                                static_cast<uint16_t>(c.prev_length + 1), first};
            s.seen[entry] = c.prev_at; /* the previous string and this first byte */
            if (++c.next_free > c.width_last_code) {
                /* Block mode fills groups exactly at each new width; a
                 * stream without it pads the last group. */
                s.skip_bits = c.rest_of_group();
                c.set_width(s, c.width + 1);
                stop = decode_stop::realign;
            }
        }
        c.prev_first_byte = first;
        c.prev_code = static_cast<int>(code);
        c.prev_at = at;
        c.prev_length = n;
        if (stop != decode_stop::done)
            break;
    }
    c.store(s);
    s.window_end = end;
    return stop;
}

/*
 * Decodes from the input bytes [in, in_end) into the window until
 * `block_end` is passed or every input byte is taken (into the bit buffer
 * or skipped).  `in` advances.  False at a code that no encoder writes.
 */
bool decode(lzw_reader &s, const uint8_t *&in, const uint8_t *in_end, size_t block_end) {
    for (;;) {
        if (s.skip_bits > 0 && !skip_padding(s, in, in_end))
            return true;
        switch (decode_codes(s, in, in_end, block_end)) {
        case decode_stop::done: return true;
        case decode_stop::damaged: return false;
        case decode_stop::realign: break;
        }
    }
}

/* Keeps the window's last WINDOW_KEEP bytes when the next read might not
 * fit after them: the strings that the dictionary's recent entries copy
 * stay. */
void make_room(lzw_reader &s) {
    if (s.window_end + WINDOW_ROOM <= WINDOW_SIZE)
        return;
    const size_t dropped = s.window_end - WINDOW_KEEP;
    std::memmove(s.window.get(), s.window.get() + dropped, WINDOW_KEEP);
    s.window_base += dropped;
    s.window_end = WINDOW_KEEP;
}

int invalid_data(kofrel_read *a) {
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "Invalid compressed data");
    return KOFREL_FATAL;
}

/* Fills at most one output block.  A failure after some bytes is held for
 * the next read, so that every byte decoded reaches the reader first. */
ssize_t compress_filter_read(kofrel_read_filter *self, const void **block) {
    auto s = kofrel::filter_state<lzw_reader>(self);
    *block = nullptr;
    if (s->failure.held)
        return s->failure.report(self->archive);
    make_room(*s);
    const size_t start = s->window_end;
    const size_t block_end = start + OUTPUT_BLOCK_SIZE;
    while (!s->end_of_stream && s->window_end < block_end) {
        ssize_t avail = 0;
        const void *p = kofrel::read_filter_ahead(self->below(), 1, &avail);
        if (p == nullptr) {
            if (avail < 0)
                s->failure.hold(self->archive);
            s->end_of_stream = true; /* the last bits short of a code are padding */
            break;
        }
        const auto *input = static_cast<const uint8_t *>(p);
        const uint8_t *in = input;
        const bool valid = decode(*s, in, input + avail, block_end);
        kofrel::read_filter_consume(self->below(), in - input);
        if (!valid) {
            invalid_data(self->archive);
            s->failure.hold(self->archive);
            break;
        }
    }
    const size_t produced = s->window_end - start;
    if (s->failure.held && produced == 0)
        return s->failure.report(self->archive);
    *block = produced > 0 ? s->window.get() + start : nullptr;
    return static_cast<ssize_t>(produced);
}

int compress_filter_close(kofrel_read_filter *self) {
    self->state.reset();
    return KOFREL_OK;
}

/* The header: magic, then the width limit and the block-mode flag.  A
 * limit outside 9..16 is no stream compress writes, and would let codes
 * run past the dictionary. */
int read_header(kofrel_read_filter *self, lzw_reader &s) {
    ssize_t avail = 0;
    auto p = static_cast<const unsigned char *>(
        kofrel::read_filter_ahead(self->below(), HEADER_SIZE, &avail));
    if (p == nullptr)
        return kofrel::truncated(self->archive, avail, "Truncated compress (.Z) header");
    const unsigned flags = p[2];
    const unsigned width_limit = flags & FLAGS_WIDTH_MASK;
    if (width_limit < MIN_WIDTH || width_limit > MAX_WIDTH)
        return kofrel::damaged(self->archive,
                               "Damaged compress (.Z) header: code width %u is not between %u and %u",
                               width_limit, MIN_WIDTH, MAX_WIDTH);
    kofrel::read_filter_consume(self->below(), HEADER_SIZE);
    s.width_limit = width_limit;
    s.largest_code = 1u << width_limit;
    s.block_mode = (flags & FLAGS_BLOCK_MODE) != 0;
    s.first_free = s.block_mode ? LITERALS + 1 : LITERALS;
    code_cursor c(s);
    c.start_dictionary(s);
    c.store(s);
    return KOFREL_OK;
}

int compress_filter_init(kofrel_read_filter *self) {
    std::unique_ptr<lzw_reader> s;
    try {
        s = std::make_unique<lzw_reader>();
        s->window = std::make_unique_for_overwrite<uint8_t[]>(WINDOW_SIZE + COPY_SLACK);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(self->archive, ENOMEM, "Can't allocate data for %s decompression",
                         self->name);
        return KOFREL_FATAL;
    }
    const int r = read_header(self, *s);
    if (r != KOFREL_OK)
        return r;
    self->state = std::move(s);
    self->read = compress_filter_read;
    self->close = compress_filter_close;
    /* Decoding runs ahead on its own thread where the file allows. */
    kofrel::read_filter_run_ahead(self);
    return KOFREL_OK;
}

const kofrel::read_filter_ops compress_filter_ops = {
    .name = "compress (.Z)",
    .code = KOFREL_COMPRESSION_COMPRESS,
    .bid = compress_bid,
    .init = compress_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_compress(kofrel_handle *h) {
    kofrel_read *a =
        kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_compress");
    kofrel_clear_error(a);
    return kofrel::read_register_filter(a, compress_filter_ops);
}
