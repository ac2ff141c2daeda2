/*
 * The lz4 read filter.  Frames that follow one another are read as one
 * stream, skippable frames among them give nothing, and the first position
 * where no frame begins ends the data (see kofrel_read_frames.h).
 *
 * Two kinds of frame come among them.  The frame format is decoded by
 * liblz4's frame decoder, which checks the header, block and content
 * checksums that a frame carries.  The legacy format that `lz4 -l` still
 * writes (magic 0x184C2102, no header, no checksums) is a run of blocks,
 * each a 32-bit little-endian compressed size and that many bytes, that
 * decode to 8 MiB each (the last to less); it ends at the end of the input
 * or at a size field that is the magic of another frame, as the lz4
 * program reads it.  Each legacy block is decoded here with liblz4's block
 * decoder, bounded to 8 MiB of output.
 *
 * Either way a block is decoded whole, from all of its input at once, into
 * room for the largest block of its frame: the caller's buffer when it is
 * that large, else a held block handed out over the next steps.  So a
 * damaged block gives nothing, whatever the sizes of the input pieces and
 * of the output room (the library would otherwise copy a stored block out
 * piece by piece before its checksum is seen).
 */
#include <algorithm>
#include <cstring>

#include <lz4.h>
#include <lz4frame.h>

#include "kofrel_read_frames.h"

namespace {

namespace frames = kofrel::frames;

constexpr uint32_t LZ4_FRAME_MAGIC = 0x184D2204;
/* The frame descriptor: flags, then block descriptor, after the magic. */
constexpr size_t LZ4_OFFSET_FLAGS = 4;
constexpr size_t LZ4_OFFSET_BLOCK = 5;
constexpr unsigned LZ4_FLAGS_VERSION_MASK = 0xC0, LZ4_FLAGS_VERSION = 0x40;
constexpr unsigned LZ4_FLAGS_RESERVED = 0x02;
constexpr unsigned LZ4_BLOCK_RESERVED = 0x8F;
constexpr unsigned LZ4_BLOCK_SIZE_SHIFT = 4, LZ4_BLOCK_SIZE_SMALLEST = 4;
/* Bits of signature the bid has tested: the magic, the version, the
 * reserved bits, and a block size code of four allowed among eight. */
constexpr int LZ4_BID = 41;
/* The largest block of the frame format, and the most a step of the
 * library asks for: a block, its checksum and the next block's header. */
constexpr size_t LZ4_BLOCK_OUTPUT_MAX = 4 << 20;
constexpr size_t LZ4_STEP_INPUT_MAX = LZ4_BLOCK_OUTPUT_MAX + 3 * LZ4F_BLOCK_HEADER_SIZE;

/* The legacy format: the magic, then blocks of a size field and data. */
constexpr uint32_t LZ4_LEGACY_MAGIC = 0x184C2102;
constexpr size_t LZ4_LEGACY_SIZE_FIELD = 4;
constexpr size_t LZ4_LEGACY_BLOCK_OUTPUT = 8 << 20;
constexpr uint32_t LZ4_LEGACY_BLOCK_INPUT_MAX = LZ4_COMPRESSBOUND(LZ4_LEGACY_BLOCK_OUTPUT);
/* Bits of signature the bid has tested: the magic. */
constexpr int LZ4_LEGACY_BID = 32;

constexpr size_t OUTPUT_BLOCK_SIZE = 128 * 1024;
/* Decoding ahead: a slot holds a whole block of the largest size the lz4
 * program writes (and its default), which is then decoded in place. */
constexpr size_t LZ4_SLOT_SIZE = LZ4_BLOCK_OUTPUT_MAX;

struct dctx_deleter {
    void operator()(LZ4F_dctx *d) const noexcept { LZ4F_freeDecompressionContext(d); }
};

/* Which kind of frame is being read. */
enum class lz4_frame_kind {
    frame,     /* the frame format, by the library */
    skippable, /* passed over by the library, however long */
    legacy,    /* the legacy format, here */
};

/* Where a legacy frame stands between two steps. */
enum class legacy_mode {
    magic,      /* the frame's magic is still to be taken */
    size_field, /* a block's size field, another frame, or the end comes next */
    block,      /* the size field is read: the field and the block are wanted */
};

/* A decoded block that did not fit the caller's room, handed out over the
 * next steps. */
struct held_block {
    std::unique_ptr<unsigned char[]> bytes;
    size_t capacity = 0;
    size_t size = 0, handed_out = 0;

    bool pending() const { return handed_out < size; }

    /* Room for a block of up to `n` bytes; null without memory. */
    unsigned char *room(size_t n) {
        if (capacity < n) {
            try {
                bytes = std::make_unique_for_overwrite<unsigned char[]>(n);
            } catch (const std::bad_alloc &) {
                bytes.reset();
                capacity = 0;
                return nullptr;
            }
            capacity = n;
        }
        return bytes.get();
    }

    size_t hand_out(unsigned char *out, size_t out_size) {
        const size_t n = std::min(out_size, size - handed_out);
        std::memcpy(out, bytes.get() + handed_out, n);
        handed_out += n;
        return n;
    }
};

struct lz4_reader final : kofrel::frame_reader {
    static constexpr const char *truncated_message = "Truncated lz4 input";
    static constexpr const char *failure_prefix = "lz4 decompression failed: ";
    std::unique_ptr<LZ4F_dctx, dctx_deleter> context;
    lz4_frame_kind kind = lz4_frame_kind::frame;
    size_t next_input = 0;   /* what the library's next step takes */
    size_t block_max = 0;    /* of the frame's blocks, once its header is read */
    bool frame_done = false; /* ended, once the held block is handed out */
    legacy_mode legacy = legacy_mode::magic;
    size_t legacy_block_input = 0; /* compressed size of the current block */
    held_block held;

    static bool is_frame_magic(uint32_t magic) {
        return magic == LZ4_FRAME_MAGIC || magic == LZ4_LEGACY_MAGIC;
    }

    bool start() {
        LZ4F_dctx *created = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&created, LZ4F_VERSION)))
            return false;
        context.reset(created);
        return true;
    }

    void begin_frame(uint32_t magic) {
        kind = magic == LZ4_LEGACY_MAGIC  ? lz4_frame_kind::legacy
               : magic == LZ4_FRAME_MAGIC ? lz4_frame_kind::frame
                                          : lz4_frame_kind::skippable;
        next_input = LZ4F_MIN_SIZE_TO_KNOW_HEADER_LENGTH;
        block_max = kind == lz4_frame_kind::legacy ? LZ4_LEGACY_BLOCK_OUTPUT : 0;
        frame_done = false;
        legacy = legacy_mode::magic;
    }

    /* A whole block at once: what the library asked for, or the legacy
     * size field and the block behind it. */
    size_t input_wanted() const {
        if (held.pending())
            return 1;
        switch (kind) {
        case lz4_frame_kind::frame: return std::clamp<size_t>(next_input, 1, LZ4_STEP_INPUT_MAX);
        case lz4_frame_kind::skippable: return 1;
        case lz4_frame_kind::legacy: break;
        }
        switch (legacy) {
        case legacy_mode::magic: return frames::MAGIC_SIZE;
        case legacy_mode::size_field: return LZ4_LEGACY_SIZE_FIELD;
        case legacy_mode::block: break;
        }
        return LZ4_LEGACY_SIZE_FIELD + legacy_block_input;
    }

    kofrel::frame_step decode(const unsigned char *in, size_t in_size, unsigned char *out,
                              size_t out_size) {
        if (held.pending()) {
            kofrel::frame_step step;
            step.produced = held.hand_out(out, out_size);
            step.frame_end = frame_done && !held.pending();
            return step;
        }
        return kind == lz4_frame_kind::legacy ? decode_legacy(in, in_size, out, out_size)
                                              : decode_frame(in, in_size, out, out_size);
    }

    /* Where a block is decoded: the caller's room when the frame's largest
     * block fits there (or before the header says how large that is),
     * else the held block. */
    unsigned char *decoding_room(unsigned char *out, size_t out_size, size_t *room) {
        if (block_max == 0 || out_size >= block_max) {
            *room = out_size;
            return out;
        }
        *room = block_max;
        return held.room(block_max);
    }

    /* What a step decoded into the held block goes out as far as the room
     * allows. */
    void hand_out_held(kofrel::frame_step *step, unsigned char *decoded, unsigned char *out,
                       size_t out_size) {
        if (decoded == out)
            return;
        held.size = step->produced;
        held.handed_out = 0;
        step->produced = held.hand_out(out, out_size);
        step->frame_end = step->frame_end && !held.pending();
    }

    /* The library's next step, on at most the input it asked for last: the
     * rest of a block and the header of the next one. */
    kofrel::frame_step decode_frame(const unsigned char *in, size_t in_size, unsigned char *out,
                                    size_t out_size) {
        static const unsigned char nothing = 0; /* the library gets no null input */
        kofrel::frame_step step;
        size_t room = 0;
        unsigned char *target = decoding_room(out, out_size, &room);
        if (target == nullptr) {
            step.error = "out of memory for a block";
            return step;
        }
        size_t consumed = std::min(in_size, next_input);
        size_t produced = room;
        const size_t r = LZ4F_decompress(context.get(), target, &produced,
                                         in != nullptr ? in : &nothing, &consumed, nullptr);
        step.consumed = consumed;
        if (LZ4F_isError(r)) {
            step.error = LZ4F_getErrorName(r);
            return step;
        }
        step.produced = produced;
        next_input = r;
        /* 0: the frame is decoded and all of it handed out. */
        step.frame_end = frame_done = r == 0;
        learn_block_max();
        hand_out_held(&step, target, out, out_size);
        return step;
    }

    /* Once the library has read the frame's header, its block size. */
    void learn_block_max() {
        if (block_max != 0 || kind != lz4_frame_kind::frame || frame_done)
            return;
        LZ4F_frameInfo_t info{};
        size_t none = 0;
        if (!LZ4F_isError(LZ4F_getFrameInfo(context.get(), &info, nullptr, &none)) &&
            info.blockSizeID >= LZ4F_max64KB && info.blockSizeID <= LZ4F_max4MB)
            block_max = size_t{1} << (2 * info.blockSizeID + 8); /* 64 KiB to 4 MiB */
    }

    /* One step of a legacy frame: its magic taken, a size field looked at,
     * or a block decoded. */
    kofrel::frame_step decode_legacy(const unsigned char *in, size_t in_size, unsigned char *out,
                                     size_t out_size) {
        kofrel::frame_step step;
        switch (legacy) {
        case legacy_mode::magic:
            if (in_size >= frames::MAGIC_SIZE) {
                step.consumed = frames::MAGIC_SIZE;
                legacy = legacy_mode::size_field;
            }
            return step;
        case legacy_mode::size_field: {
            if (in_size == 0) {
                step.frame_end = true; /* the input ends after a whole block */
                return step;
            }
            if (in_size < LZ4_LEGACY_SIZE_FIELD)
                return step; /* cut inside the size field */
            const uint32_t field = kofrel_le32dec(in);
            if (is_frame_magic(field) || frames::is_skippable(field)) {
                step.frame_end = true; /* the next frame starts here */
                return step;
            }
            if (!kofrel::fits(0, field, LZ4_LEGACY_BLOCK_INPUT_MAX)) {
                step.error = "legacy block size out of range";
                return step;
            }
            legacy_block_input = field;
            legacy = legacy_mode::block;
            break;
        }
        case legacy_mode::block: break;
        }
        /* The size field and the block behind it are taken together. */
        const size_t wanted = LZ4_LEGACY_SIZE_FIELD + legacy_block_input;
        if (in_size < wanted)
            return step;
        size_t room = 0;
        unsigned char *target = decoding_room(out, out_size, &room);
        if (target == nullptr) {
            step.error = "out of memory for a block";
            return step;
        }
        step.consumed = wanted;
        legacy = legacy_mode::size_field;
        const int decoded = LZ4_decompress_safe(
            reinterpret_cast<const char *>(in + LZ4_LEGACY_SIZE_FIELD),
            reinterpret_cast<char *>(target), static_cast<int>(legacy_block_input),
            static_cast<int>(LZ4_LEGACY_BLOCK_OUTPUT));
        if (decoded < 0) {
            step.error = "legacy block damaged";
            return step;
        }
        step.produced = static_cast<size_t>(decoded);
        hand_out_held(&step, target, out, out_size);
        return step;
    }
};

bool lz4_frame_descriptor_valid(kofrel_read_filter *below) {
    const unsigned char *frame = frames::first_frame_after_skippable(below, LZ4_OFFSET_BLOCK + 1);
    if (frame == nullptr)
        return false;
    const unsigned flags = frame[LZ4_OFFSET_FLAGS];
    const unsigned block = frame[LZ4_OFFSET_BLOCK];
    return (flags & LZ4_FLAGS_VERSION_MASK) == LZ4_FLAGS_VERSION &&
           (flags & LZ4_FLAGS_RESERVED) == 0 && (block & LZ4_BLOCK_RESERVED) == 0 &&
           (block >> LZ4_BLOCK_SIZE_SHIFT) >= LZ4_BLOCK_SIZE_SMALLEST;
}

int lz4_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    const unsigned char *frame = frames::first_frame_after_skippable(below, frames::MAGIC_SIZE);
    if (frame == nullptr)
        return 0;
    switch (kofrel_le32dec(frame)) {
    case LZ4_LEGACY_MAGIC: return LZ4_LEGACY_BID;
    case LZ4_FRAME_MAGIC: return lz4_frame_descriptor_valid(below) ? LZ4_BID : 0;
    default: return 0;
    }
}

using lz4_steps = kofrel::frame_filter<lz4_reader>;

int lz4_filter_init(kofrel_read_filter *self) {
    return lz4_steps::init(self, OUTPUT_BLOCK_SIZE, "Can't allocate data for lz4 decompression",
                           LZ4_SLOT_SIZE);
}

const kofrel::read_filter_ops lz4_filter_ops = {
    .name = "lz4",
    .code = KOFREL_COMPRESSION_LZ4,
    .bid = lz4_bid,
    .init = lz4_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_lz4(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_lz4");
    return kofrel::read_register_filter(a, lz4_filter_ops);
}
