/*
 * The compress (.Z) compressor: adaptive LZW in block mode with codes
 * growing from 9 to 16 bits, one stream per archive, as the classic
 * compress program writes it, so that uncompress and gzip -d read it.
 *
 * The dictionary lives in an open-addressing hash table of 69001 slots (a
 * prime, so that the table is at most about 95 % full with 65536 codes).
 * Codes are packed least significant bit first, in groups of eight that
 * fill whole bytes; where the width changes or the dictionary is cleared
 * the group is padded with zeros, which readers skip.  Once the dictionary
 * is full the ratio of input to output is tested every 10000 input bytes,
 * and when it has stopped improving the dictionary is cleared and built
 * again from the data that follows.
 *
 * The steps around the codec (set-up, blocking, padding, finish) are
 * kofrel::compressor's, in kofrel_write_compressor.h.  There are no
 * options.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "kofrel_write_compressor.h"

namespace {

/* Stream header: the magic, then block mode with 16-bit codes at most. */
constexpr unsigned char HEADER[3] = {0x1F, 0x9D, 0x80 | 16};
/* One client write must hold the header and a byte of codes. */
constexpr int MIN_BLOCK_SIZE = 4;

constexpr unsigned MIN_WIDTH = 9;
constexpr unsigned MAX_WIDTH = 16;
constexpr unsigned DICTIONARY_END = 1u << MAX_WIDTH; /* no code reaches it */
constexpr unsigned CLEAR_CODE = 256;
constexpr unsigned FIRST_FREE = 257;

constexpr int HASH_SLOTS = 69001;
constexpr int32_t EMPTY_SLOT = -1;

/* Once the dictionary is full, the ratio is tested this often. */
constexpr uint64_t CHECK_GAP = 10000;
/* Below this input count the ratio is input * 256 / output; beyond it,
 * input / (output / 256), which cannot overflow. */
constexpr uint64_t RATIO_SCALE_LIMIT = 0x7FFFFF;
constexpr int64_t RATIO_UNBOUNDED = 0x7FFFFFFF;

/* What kofrel::compressor feeds and drains: the input pending and the
 * room left in the output buffer. */
struct lzw_stream {
    const unsigned char *next_in = nullptr;
    size_t avail_in = 0;
    unsigned char *next_out = nullptr;
    size_t avail_out = 0;
};

/* The encoder's position, kept in locals while a run encodes: the output
 * is written through a byte pointer, which could alias the state. */
struct code_position {
    uint64_t in_count = 0;   /* input bytes taken */
    uint64_t out_count = sizeof HEADER; /* output bytes made, the header's included */
    uint64_t checkpoint = CHECK_GAP;
    int64_t best_ratio = 0;
    unsigned width = MIN_WIDTH;
    unsigned width_last_code = (1u << MIN_WIDTH) - 1;
    unsigned next_free = FIRST_FREE;
    unsigned current = 0; /* the code of the string matched so far */
    uint64_t bits = 0;    /* bits not yet in a byte, the lowest first */
    unsigned bit_count = 0;
    unsigned group_bits = 0; /* of the group of eight codes begun */
};

struct compress_compressor final : kofrel::compressor_state {
    static constexpr int default_level = 0; /* no levels: the configuration is unused */
    lzw_stream stream;
    code_position position;
    /* The dictionary: entry (byte << 16) + prefix code in `keys`, its code
     * in `codes` at the same slot. */
    std::unique_ptr<int32_t[]> keys;
    std::unique_ptr<uint16_t[]> codes;
    bool client_failed = false;

    static int check_settings(kofrel_write *a) {
        if (a->bytes_per_block > 0 && a->bytes_per_block < MIN_BLOCK_SIZE) {
            kofrel_set_error(a, EINVAL, "Can't write Compress header as single block");
            return KOFREL_FATAL;
        }
        return KOFREL_OK;
    }

    int start(kofrel_write *a, const config &) {
        try {
            keys = std::make_unique_for_overwrite<int32_t[]>(HASH_SLOTS);
            codes = std::make_unique_for_overwrite<uint16_t[]>(HASH_SLOTS);
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Can't allocate data for compression");
            return KOFREL_FATAL;
        }
        empty_dictionary();
        std::memcpy(stream.next_out, HEADER, sizeof HEADER);
        stream.next_out += sizeof HEADER;
        stream.avail_out -= sizeof HEADER;
        return KOFREL_OK;
    }

    /* Encodes the pending input; when finishing, writes the last code and
     * the last partial byte. */
    int run(kofrel_write *a, bool finishing) {
        if (client_failed)
            return KOFREL_FATAL; /* the stream is cut: nothing more goes out */
        encoder e{a, *this, position};
        const int r = finishing ? e.finish() : e.encode();
        position = e.p;
        client_failed = r != KOFREL_OK;
        return r;
    }

  private:
    void empty_dictionary() { std::memset(keys.get(), 0xFF, sizeof(int32_t) * HASH_SLOTS); }

    /* One run of the encoder, with the position in locals. */
    struct encoder {
        kofrel_write *a;
        compress_compressor &s;
        code_position p;

        /* Appends one byte; a full buffer goes to the client first. */
        bool put_byte(unsigned byte) {
            if (s.stream.avail_out == 0 && kofrel::compressor_flush(a, s.out, s.stream) != KOFREL_OK)
                return false;
            *s.stream.next_out++ = static_cast<unsigned char>(byte);
            --s.stream.avail_out;
            ++p.out_count;
            return true;
        }

        /* Appends a code of the current width.  After a clear code, or when
         * the next code needs a bit more, the group is padded with zeros
         * to its end and the width changes. */
        bool put_code(unsigned code) {
            p.bits |= static_cast<uint64_t>(code) << p.bit_count;
            p.bit_count += p.width;
            for (; p.bit_count >= 8; p.bit_count -= 8, p.bits >>= 8)
                if (!put_byte(static_cast<unsigned>(p.bits & 0xFF)))
                    return false;
            p.group_bits += p.width;
            if (p.group_bits == 8 * p.width)
                p.group_bits = 0;
            if (code != CLEAR_CODE && p.next_free <= p.width_last_code)
                return true;
            if (p.group_bits != 0) {
                /* The group began on a byte boundary: it ends on one. */
                p.bit_count += 8 * p.width - p.group_bits;
                for (; p.bit_count > 0; p.bit_count -= 8, p.bits >>= 8)
                    if (!put_byte(static_cast<unsigned>(p.bits & 0xFF)))
                        return false;
                p.bits = 0;
                p.group_bits = 0;
            }
            p.width = code == CLEAR_CODE ? MIN_WIDTH : p.width + 1;
            p.width_last_code = p.width == MAX_WIDTH ? DICTIONARY_END : (1u << p.width) - 1;
            return true;
        }

        /* The dictionary is full: when compression has got worse since the
         * last test, start it again. */
        bool test_ratio() {
            p.checkpoint = p.in_count + CHECK_GAP;
            int64_t ratio;
            if (p.in_count <= RATIO_SCALE_LIMIT) {
                ratio = static_cast<int64_t>((p.in_count << 8) / p.out_count);
            } else {
                const uint64_t out_units = p.out_count >> 8;
                ratio = out_units == 0 ? RATIO_UNBOUNDED
                                       : static_cast<int64_t>(p.in_count / out_units);
            }
            if (ratio > p.best_ratio) {
                p.best_ratio = ratio;
                return true;
            }
            p.best_ratio = 0;
            s.empty_dictionary();
            p.next_free = FIRST_FREE;
            return put_code(CLEAR_CODE);
        }

        /* Finds the entry (byte, current) or the empty slot where it goes;
         * true when found, with `current` its code. */
        bool find(int32_t key, int &slot) {
            const int32_t *keys = s.keys.get();
            if (keys[slot] == key)
                return true;
            if (keys[slot] == EMPTY_SLOT)
                return false;
            const int step = slot == 0 ? 1 : HASH_SLOTS - slot;
            do {
                slot -= step;
                if (slot < 0)
                    slot += HASH_SLOTS;
                if (keys[slot] == key)
                    return true;
            } while (keys[slot] != EMPTY_SLOT);
            return false;
        }

        int encode() {
            const unsigned char *in = s.stream.next_in;
            const unsigned char *const end = in + s.stream.avail_in;
            s.stream.avail_in = 0;
            if (in != end && p.in_count == 0) {
                p.current = *in++; /* the first byte starts the first string */
                p.in_count = 1;
            }
            for (; in != end; ++in) {
                const unsigned byte = *in;
                ++p.in_count;
                const auto key = static_cast<int32_t>((byte << 16) + p.current);
                int slot = static_cast<int>((byte << 8) ^ p.current);
                if (find(key, slot)) {
                    p.current = s.codes[slot];
                    continue;
                }
                if (!put_code(p.current))
                    return KOFREL_FATAL;
                p.current = byte;
                if (p.next_free < DICTIONARY_END) {
                    s.codes[slot] = static_cast<uint16_t>(p.next_free++);
                    s.keys[slot] = key;
                } else if (p.in_count >= p.checkpoint && !test_ratio()) {
                    return KOFREL_FATAL;
                }
            }
            return KOFREL_OK;
        }

        int finish() {
            if (p.in_count == 0)
                return KOFREL_OK; /* the header alone: no data */
            if (!put_code(p.current))
                return KOFREL_FATAL;
            if (p.bit_count > 0 && !put_byte(static_cast<unsigned>(p.bits & 0xFF)))
                return KOFREL_FATAL;
            p.bits = 0;
            p.bit_count = 0;
            return KOFREL_OK;
        }
    };
};

using compress_steps = kofrel::compressor<compress_compressor>;
/* No options: not even the level that the other compressors take. */
constexpr kofrel::write_compressor_ops compress_ops = {.name = "compress",
                                                       .code = KOFREL_COMPRESSION_COMPRESS,
                                                       .init = compress_steps::init,
                                                       .options = nullptr,
                                                       .finish = compress_steps::finish};

} // namespace

extern "C" int kofrel_write_set_compression_compress(kofrel_handle *h) {
    kofrel_write *a =
        kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_compress");
    return compress_steps::select(a, compress_ops);
}
