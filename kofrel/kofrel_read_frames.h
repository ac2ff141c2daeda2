/*
 * kofrel_read_frames.h: internal to the library.
 *
 * What the zstd and lz4 read filters share.  Both streams are frames one
 * after another, each opened by a magic number, with skippable frames (the
 * same for both, kofrel_frames_layout.h) anywhere among them.  Both
 * libraries decode a frame at a time and stop at its last byte; the loop
 * here starts each frame, feeds the library, fills the output it is given
 * (one block of the stage's own per read, or the read-ahead worker's slot),
 * and ends the data where no frame begins (a writer's block padding,
 * trailing junk), as the gzip filter does after its last member.
 *
 * What comes out before a failure does not depend on how the input arrives
 * or how much room each call has: a decoder takes at most one block per
 * step (the libraries say how much input their next step wants).  Else the
 * libraries, which count nothing of a call that fails, would drop or keep
 * the good blocks decoded in the same call as a damaged one depending on
 * the buffer sizes.
 *
 * A decoder derives from kofrel::frame_reader and adds:
 *
 *   static constexpr const char *truncated_message;  "Truncated zstd input"
 *   static constexpr const char *failure_prefix;     "zstd decompression failed: "
 *   static bool is_frame_magic(uint32_t magic);       its own frames' magic
 *   bool start();                                     readies the library;
 *                                                     false: no memory
 *   void begin_frame(uint32_t magic);                 a frame (or a
 *                                                     skippable one) starts
 *   size_t input_wanted() const;                      contiguous input the
 *                                                     next decode needs (>= 1)
 *   frame_step decode(const unsigned char *in, size_t in_size,
 *                     unsigned char *out, size_t out_size);
 *                                                     one step: takes what
 *                                                     it can of one block,
 *                                                     gives what it can
 *
 * A decode that takes and gives nothing is a frame cut short, unless the
 * decoder now wants more input than it was offered and more may come.
 */
#ifndef KOFREL_READ_FRAMES_H_INCLUDED
#define KOFREL_READ_FRAMES_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "kofrel_frames_layout.h"
#include "kofrel_read_private.h"

namespace kofrel {

namespace frames {

/* A bid looks this far through skippable frames for the first real one. */
inline constexpr size_t BID_LOOKAHEAD = 128 * 1024;

/* The bytes of the first frame that is not skippable, at least `want` (>=
 * MAGIC_SIZE) of them, looking ahead only; null when none begins within
 * BID_LOOKAHEAD bytes or the input. */
inline const unsigned char *first_frame_after_skippable(kofrel_read_filter *below, size_t want) {
    size_t offset = 0;
    for (;;) {
        ssize_t avail = 0;
        auto p = static_cast<const unsigned char *>(
            kofrel::read_filter_ahead(below, offset + want, &avail));
        if (p == nullptr)
            return nullptr;
        if (!is_skippable(kofrel_le32dec(p + offset)))
            return p + offset;
        p = static_cast<const unsigned char *>(
            kofrel::read_filter_ahead(below, offset + SKIPPABLE_HEADER, &avail));
        if (p == nullptr)
            return nullptr;
        const uint32_t length = kofrel_le32dec(p + offset + SKIPPABLE_OFFSET_LENGTH);
        if (!kofrel::fits(offset, SKIPPABLE_HEADER + uint64_t{length}, BID_LOOKAHEAD - want))
            return nullptr;
        offset += SKIPPABLE_HEADER + length;
    }
}

} // namespace frames

/* One call of a decoding library: what it took and gave, and whether the
 * frame ended; the library's text for a failure (null: none). */
struct frame_step {
    size_t consumed = 0;
    size_t produced = 0;
    bool frame_end = false;
    const char *error = nullptr;
};

/* Where a frame filter stands between two reads. */
enum class frame_mode {
    between_frames, /* a frame, or the end of the data, comes next */
    in_frame,       /* the library is inside a frame */
    end_of_data,    /* no frame where the last one ended */
    failed,         /* the held failure is reported on every read */
};

struct frame_reader : kofrel_state {
    frame_mode mode = frame_mode::between_frames;
    kofrel_held_failure failure;
    std::unique_ptr<unsigned char[]> block;
    size_t block_size = 0;
};

/* The steps of a frame filter over the decoder Decoder. */
template <class Decoder>
struct frame_filter {
    static int failed(kofrel_read_filter *self, Decoder *s) {
        s->mode = frame_mode::failed;
        return s->failure.hold(self->archive);
    }

    /* A frame of either kind starts here, or the data has ended. */
    static int start_frame(kofrel_read_filter *self, Decoder *s) {
        ssize_t avail = 0;
        const void *p = kofrel::read_filter_ahead(self->below(), frames::MAGIC_SIZE, &avail);
        if (p == nullptr && avail < 0)
            return failed(self, s);
        const uint32_t magic = p != nullptr ? kofrel_le32dec(p) : 0;
        if (p == nullptr || !(Decoder::is_frame_magic(magic) || frames::is_skippable(magic))) {
            s->mode = frame_mode::end_of_data;
            return KOFREL_OK;
        }
        s->begin_frame(magic);
        s->mode = frame_mode::in_frame;
        return KOFREL_OK;
    }

    /* Decodes from what the stage below has at hand (at least what the
     * decoder wants, while the input lasts) into the rest of `out`.  At the
     * end of the input the decoder is called once more with what is left,
     * perhaps nothing, to give out what it holds; a frame that then still
     * wants more is cut short. */
    static int decode_some(kofrel_read_filter *self, Decoder *s, unsigned char *out,
                           size_t capacity, size_t *produced) {
        ssize_t avail = 0;
        auto in = static_cast<const unsigned char *>(
            kofrel::read_filter_ahead(self->below(), s->input_wanted(), &avail));
        const bool input_ended = in == nullptr && avail >= 0;
        if (input_ended && avail > 0) {
            /* Fewer bytes than wanted are left, all in one buffer: the
             * smallest request returns them. */
            in = static_cast<const unsigned char *>(
                kofrel::read_filter_ahead(self->below(), 1, &avail));
        }
        if (in == nullptr && avail < 0)
            return failed(self, s);
        const size_t offered = in != nullptr ? static_cast<size_t>(avail) : 0;
        const frame_step step = s->decode(in, offered, out + *produced, capacity - *produced);
        kofrel::read_filter_consume(self->below(), static_cast<int64_t>(step.consumed));
        *produced += step.produced;
        if (step.error != nullptr) {
            kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "%s%s", Decoder::failure_prefix,
                             step.error);
            return failed(self, s);
        }
        if (step.frame_end) {
            s->mode = frame_mode::between_frames;
        } else if (step.consumed == 0 && step.produced == 0 &&
                   (input_ended || s->input_wanted() <= offered)) {
            /* At the end of the input that is a frame cut short; before
             * it, a decoder that takes and gives nothing, and wants no
             * more than it had, would be asked again for ever. */
            kofrel_set_error(self->archive, KOFREL_ERRNO_MISC, "%s", Decoder::truncated_message);
            return failed(self, s);
        }
        return KOFREL_OK;
    }

    /* Fills at most `capacity` bytes of `out`; a failure after some bytes
     * is held for the next read, so that every byte decoded reaches the
     * reader. */
    static ssize_t fill(kofrel_read_filter *self, Decoder *s, unsigned char *out, size_t capacity) {
        if (s->mode == frame_mode::failed)
            return s->failure.report(self->archive);
        size_t produced = 0;
        while (produced < capacity && s->mode != frame_mode::end_of_data &&
               s->mode != frame_mode::failed) {
            if (s->mode == frame_mode::between_frames)
                start_frame(self, s);
            else
                decode_some(self, s, out, capacity, &produced);
        }
        if (s->mode == frame_mode::failed && produced == 0)
            return s->failure.report(self->archive);
        return static_cast<ssize_t>(produced);
    }

    /* One output block of the stage's own. */
    static ssize_t read(kofrel_read_filter *self, const void **block) {
        auto *s = kofrel::filter_state<Decoder>(self);
        const ssize_t n = fill(self, s, s->block.get(), s->block_size);
        *block = n > 0 ? s->block.get() : nullptr;
        return n;
    }

    /* The same bytes decoded straight into the caller's buffer: the worker
     * that decodes ahead spares itself a copy of every block. */
    static ssize_t read_into(kofrel_read_filter *self, void *buffer, size_t capacity) {
        return fill(self, kofrel::filter_state<Decoder>(self), static_cast<unsigned char *>(buffer),
                    capacity);
    }

    static int close(kofrel_read_filter *self) {
        self->state.reset();
        return KOFREL_OK;
    }

    /* Installs the steps with a fresh decoder on the stage, decoding ahead
     * where the file allows, into slots of `slot_size` bytes (0: the
     * worker's default). */
    static int init(kofrel_read_filter *self, size_t block_size, const char *memory_message,
                    size_t slot_size = 0) {
        std::unique_ptr<Decoder> s;
        try {
            s = std::make_unique<Decoder>();
            s->block = std::make_unique_for_overwrite<unsigned char[]>(block_size);
            s->block_size = block_size;
        } catch (const std::bad_alloc &) {
            s.reset();
        }
        if (s == nullptr || !s->start()) {
            kofrel_set_error(self->archive, ENOMEM, "%s", memory_message);
            return KOFREL_FATAL;
        }
        self->state = std::move(s);
        self->read = read;
        self->read_into = read_into;
        self->close = close;
        /* Decoding is the slow part: it runs ahead where the file allows. */
        kofrel::read_filter_run_ahead(self, slot_size);
        return KOFREL_OK;
    }
};

} // namespace kofrel

#endif /* KOFREL_READ_FRAMES_H_INCLUDED */
