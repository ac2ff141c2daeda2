/*
 * kofrel_write_compressor.h: internal to the library.
 *
 * What the compressors over a compression library (gzip, bzip2, xz and
 * lzma) share: the output buffer of one block, the loop that runs the
 * library and hands full buffers to the client, the padding of the
 * uncompressed data, the "compression-level" option, and the steps of
 * kofrel::compressor<Codec>, which set up, feed and finish every one of
 * them.  A codec brings only what its library does differently.
 *
 * The output buffer is exactly one block of the handle's block size, so
 * every full buffer is one client write of one block; the last block is
 * padded by the handle's last-block rule.  Without blocking
 * (bytes_per_block 0) a fixed-size buffer is used and nothing is padded.
 */
#ifndef KOFREL_WRITE_COMPRESSOR_H_INCLUDED
#define KOFREL_WRITE_COMPRESSOR_H_INCLUDED

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "kofrel_write_private.h"

/* The output buffer every compressor fills: one block of the handle's block
 * size (a fixed size when the output is not blocked), so that every full
 * buffer is one client write of one block. */
struct kofrel_compressor_output {
    static constexpr size_t unblocked_size = 65536;
    std::unique_ptr<unsigned char[]> buffer;
    size_t size = 0;

    /* KOFREL_OK, or KOFREL_FATAL with the error set when memory is short. */
    int allocate(kofrel_write *a);
    /* Writes the whole buffer to the client. */
    int flush(kofrel_write *a) const { return kofrel::write_client(a, buffer.get(), size); }
    /* Writes the first `held` bytes, padded by the last-block rule. */
    int write_last_block(kofrel_write *a, size_t held);
};

namespace kofrel {

/* Compressors: points a compression stream's output (zlib, libbz2 and
 * liblzma streams alike) at the whole output buffer. */
template <class Stream>
void compressor_point_output(const kofrel_compressor_output &out, Stream &stream) {
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.buffer.get());
    stream.avail_out = static_cast<decltype(stream.avail_out)>(out.size);
}

/* Compressors: hands the full output buffer to the client and empties it. */
template <class Stream>
int compressor_flush(kofrel_write *a, const kofrel_compressor_output &out, Stream &stream) {
    const int r = out.flush(a);
    if (r == KOFREL_OK)
        compressor_point_output(out, stream);
    return r;
}

/* Compressors: runs the library over the pending input, handing each full
 * buffer to the client.  `step()` calls the library once and answers
 * KOFREL_OK to go on, KOFREL_EOF when nothing is left to do (the input is
 * used up, or the stream's end is written), or a failure with its message
 * set.  Without `finishing` the run also ends when the input is used up. */
template <class Stream, class Step>
int compressor_run(kofrel_write *a, const kofrel_compressor_output &out, Stream &stream,
                   bool finishing, Step step) {
    for (;;) {
        if (stream.avail_out == 0) {
            const int r = compressor_flush(a, out, stream);
            if (r != KOFREL_OK)
                return r;
        }
        if (!finishing && stream.avail_in == 0)
            return KOFREL_OK;
        const int r = step();
        if (r == KOFREL_EOF)
            return KOFREL_OK;
        if (r != KOFREL_OK)
            return r;
    }
}

/* Compressors: feeds zero bytes through `compress(bytes, n)` up to a whole
 * block of uncompressed data, when the format asks for it (tar and cpio
 * readers expect the archive to fill its last block). */
template <class Compress>
int pad_uncompressed(kofrel_write *a, uint64_t total_in, Compress compress) {
    if (!a->pad_uncompressed || a->bytes_per_block <= 0)
        return KOFREL_OK;
    const uint64_t block = static_cast<uint64_t>(a->bytes_per_block);
    uint64_t missing = (block - total_in % block) % block;
    while (missing > 0) {
        const size_t piece = static_cast<size_t>(missing < a->null_length ? missing : a->null_length);
        const int r = compress(a->nulls.get(), piece);
        if (r != KOFREL_OK)
            return r;
        missing -= piece;
    }
    return KOFREL_OK;
}

/* Compressors: a "compression-level" option with exactly one digit. */
bool compression_level_digit(const char *key, const char *value, int *digit);

/* A "threads" option's value: a count of at most four digits. */
bool parse_thread_count(const char *value, int *threads);
/* The threads that a "threads" option's count asks for: 0 is one per
 * processor; at most 64. */
unsigned compressor_threads(int requested);

/* The configuration a selection call makes: the level to compress at.
 * A codec with more options derives its own. */
struct compressor_config : kofrel_state {
    int level;
    explicit compressor_config(int l) : level(l) {}
};

/*
 * The working state of a compressor, and the steps its codec may change.
 * A codec derives from it, adds `stream` (its library's stream record) and
 * these members, and hides any default below that does not fit:
 *
 *   static constexpr int default_level;
 *   static int level_for_digit(int digit);   the "compression-level" option
 *   int start(kofrel_write *a, const config &settings);
 *                                            sets up the library; the
 *                                            stream's output is the buffer
 *   int run(kofrel_write *a, bool finishing); kofrel::compressor_run with
 *                                            the library's step
 */
struct compressor_state : kofrel_state {
    kofrel_compressor_output out;
    uint64_t total_in = 0; /* uncompressed bytes taken, padding included */

    /* The configuration the codec is selected with, and its options other
     * than "compression-level" (KOFREL_WARN: not the codec's). */
    using config = compressor_config;
    static int option(config *, const char *, const char *) { return KOFREL_WARN; }

    /* Refuses handle settings the codec cannot work with, before anything
     * is allocated. */
    static int check_settings(kofrel_write *) { return KOFREL_OK; }
    /* Sees every uncompressed byte once, before it is compressed. */
    void take(const unsigned char *, size_t) {}
    /* Writes what follows the library's end of stream. */
    int after_stream_end(kofrel_write *) { return KOFREL_OK; }
    /* Ends the library's work at finish; false when it says it failed. */
    bool end_library() { return true; }
    /* The error number that a failed end_library() is reported with. */
    static constexpr int cleanup_errno = KOFREL_ERRNO_MISC;
    /* The status, with its message, of a finish without a client writer. */
    static int no_writer_at_finish(kofrel_write *a) { return kofrel::write_no_client_writer(a); }
};

/* Makes `ops` with `config` the handle's compressor, in place of the
 * previous one. */
void install_compressor(kofrel_write *a, const write_compressor_ops &ops,
                        std::unique_ptr<kofrel_state> config);

/* The steps every compressor over a library takes, for the codec Codec. */
template <class Codec>
struct compressor {
    static Codec *state_of(kofrel_write *a) { return kofrel::write_compressor_state<Codec>(a); }

    static size_t held(const Codec *s) { return s->out.size - s->stream.avail_out; }

    /* Compresses `length` bytes, in pieces that the library can count. */
    static int compress(kofrel_write *a, Codec *s, const void *bytes, size_t length) {
        using count = decltype(s->stream.avail_in);
        constexpr uint64_t largest_piece = std::numeric_limits<count>::max();
        auto p = static_cast<const unsigned char *>(bytes);
        s->take(p, length);
        s->total_in += length;
        while (length > 0) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, largest_piece));
            s->stream.next_in =
                reinterpret_cast<decltype(s->stream.next_in)>(const_cast<unsigned char *>(p));
            s->stream.avail_in = static_cast<count>(piece);
            const int r = s->run(a, false);
            if (r != KOFREL_OK)
                return r;
            p += piece;
            length -= piece;
        }
        return KOFREL_OK;
    }

    static int write(kofrel_write *a, const void *bytes, size_t length) {
        if (a->client_writer == nullptr)
            return kofrel::write_no_client_writer(a);
        const int r = compress(a, state_of(a), bytes, length);
        if (r == KOFREL_OK)
            a->uncompressed_position += static_cast<int64_t>(length);
        return r;
    }

    static int init(kofrel_write *a) {
        int r = kofrel::write_open_client(a);
        if (r != KOFREL_OK)
            return r;
        if ((r = Codec::check_settings(a)) != KOFREL_OK)
            return r;
        std::unique_ptr<Codec> s;
        try {
            s = std::make_unique<Codec>();
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Can't allocate data for compression");
            return KOFREL_FATAL;
        }
        if ((r = s->out.allocate(a)) != KOFREL_OK)
            return r;
        kofrel::compressor_point_output(s->out, s->stream);
        const auto *config = kofrel::write_compressor_config<typename Codec::config>(a);
        const typename Codec::config defaults(Codec::default_level);
        if ((r = s->start(a, config != nullptr ? *config : defaults)) != KOFREL_OK)
            return r;
        a->compressor.data = std::move(s);
        a->compressor.write = write;
        return KOFREL_OK;
    }

    /* Pads, ends the stream and writes the last block; always releases the
     * library, the buffer and the configuration. */
    static int finish(kofrel_write *a) {
        Codec *s = state_of(a);
        int r = KOFREL_OK;
        if (s != nullptr) {
            if (a->client_writer == nullptr)
                r = Codec::no_writer_at_finish(a);
            if (r == KOFREL_OK)
                r = kofrel::pad_uncompressed(a, s->total_in, [&](const void *bytes, size_t n) {
                    return compress(a, s, bytes, n);
                });
            if (r == KOFREL_OK)
                r = s->run(a, true);
            if (r == KOFREL_OK)
                r = s->after_stream_end(a);
            if (r == KOFREL_OK)
                r = s->out.write_last_block(a, held(s));
            /* After an earlier failure the stream is unfinished and the
             * library may say so; that is no news worth replacing the first
             * message. */
            if (!s->end_library() && r == KOFREL_OK) {
                kofrel_set_error(a, Codec::cleanup_errno, "Failed to clean up compressor");
                r = KOFREL_FATAL;
            }
        }
        a->compressor.data.reset();
        a->compressor.config.reset();
        return r;
    }

    /* "compression-level" takes a single digit, which the codec maps; the
     * codec takes any other option. */
    static int options(kofrel_write *a, const char *key, const char *value) {
        auto *config = kofrel::write_compressor_config<typename Codec::config>(a);
        if (config == nullptr)
            return KOFREL_WARN;
        int digit;
        if (!kofrel::compression_level_digit(key, value, &digit))
            return Codec::option(config, key, value);
        config->level = Codec::level_for_digit(digit);
        return KOFREL_OK;
    }

    static constexpr write_compressor_ops ops(const char *name, int code) {
        return {.name = name, .code = code, .init = init, .options = options, .finish = finish};
    }

    /* The selection call's work: the codec's configuration at its
     * defaults. */
    static int select(kofrel_write *a, const write_compressor_ops &ops) {
        std::unique_ptr<typename Codec::config> config;
        try {
            config = std::make_unique<typename Codec::config>(Codec::default_level);
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Out of memory");
            return KOFREL_FATAL;
        }
        install_compressor(a, ops, std::move(config));
        return KOFREL_OK;
    }
};

} // namespace kofrel

#endif /* KOFREL_WRITE_COMPRESSOR_H_INCLUDED */
