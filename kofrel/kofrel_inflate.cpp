/*
 * Raw deflate decoding behind one interface: zlib's inflate, and ISA-L's
 * where the build found it.
 *
 * The two differ in how far they read.  zlib takes input a byte at a time
 * when it must, and stops on the byte that ends the stream.  ISA-L loads up
 * to eight bytes at once into its bit buffer and copies short inputs into a
 * buffer of its own, so at the end of the stream it has taken bytes that
 * follow it.  Those bytes are counted as consumed only once they are
 * decoded: the few bytes ISA-L holds undecoded stay unconsumed, and are
 * offered again at the start of the next call, where the engine skips
 * them.  When the stream ends, what ISA-L still holds is what follows it.
 */
#include "kofrel_inflate.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include <zlib.h>

#ifdef KOFREL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "kofrel_private.h"

namespace {

constexpr int RAW_DEFLATE_WINDOW_BITS = -15;

std::atomic<bool> tests_want_zlib{false};

/* The length of a span as the decoders' 32-bit counters take it. */
template <class T> uint32_t clamp_to_32_bits(std::span<T> s) {
    return static_cast<uint32_t>(std::min<size_t>(s.size(), UINT32_MAX));
}

} // namespace

struct kofrel_inflater::engine {
    virtual ~engine() = default;
    /* Starts a stream; on failure sets the reason and returns false. */
    virtual bool reset(int *error_number, std::string *message) = 0;
    virtual kofrel_inflate_result inflate(std::span<const unsigned char> in,
                                          std::span<unsigned char> out) = 0;
    /* Bytes at the start of the next input that the engine already holds. */
    virtual size_t held_input() const = 0;
};

namespace {

class zlib_engine final : public kofrel_inflater::engine {
public:
    ~zlib_engine() override {
        if (initialized_)
            inflateEnd(&stream_);
    }

    bool reset(int *error_number, std::string *message) override {
        const int r = initialized_ ? inflateReset(&stream_)
                                   : inflateInit2(&stream_, RAW_DEFLATE_WINDOW_BITS);
        if (r == Z_OK) {
            initialized_ = true;
            return true;
        }
        describe_setup_failure(r, error_number, message);
        return false;
    }

    kofrel_inflate_result inflate(std::span<const unsigned char> in,
                                  std::span<unsigned char> out) override {
        const uInt offered = clamp_to_32_bits(in);
        const uInt room = clamp_to_32_bits(out);
        stream_.next_in = const_cast<Bytef *>(in.data());
        stream_.avail_in = offered;
        stream_.next_out = out.data();
        stream_.avail_out = room;
        const int r = ::inflate(&stream_, Z_NO_FLUSH);
        kofrel_inflate_result result{offered - stream_.avail_in, room - stream_.avail_out};
        switch (r) {
        case Z_OK:
        case Z_BUF_ERROR: /* no progress possible: more input or room needed */
            result.status = kofrel_inflate_status::more;
            break;
        case Z_STREAM_END: result.status = kofrel_inflate_status::stream_end; break;
        default: result.status = kofrel_inflate_status::failed; break;
        }
        return result;
    }

    size_t held_input() const override { return 0; }

private:
    static void describe_setup_failure(int zlib_status, int *error_number,
                                       std::string *message) {
        *error_number = KOFREL_ERRNO_MISC;
        switch (zlib_status) {
        case Z_STREAM_ERROR:
            *message = "Internal error initializing compression library: "
                       "invalid setup parameter";
            break;
        case Z_MEM_ERROR:
            *error_number = ENOMEM;
            *message = "Internal error initializing compression library: out of memory";
            break;
        case Z_VERSION_ERROR:
            *message = "Internal error initializing compression library: "
                       "invalid library version";
            break;
        default: {
            char text[96];
            std::snprintf(text, sizeof text,
                          "Internal error initializing compression library:  Zlib error %d",
                          zlib_status);
            *message = text;
        }
        }
    }

    z_stream stream_{};
    bool initialized_ = false;
};

#ifdef KOFREL_HAVE_ISAL

class isal_engine final : public kofrel_inflater::engine {
public:
    isal_engine() { isal_inflate_init(&state_); }

    bool reset(int *, std::string *) override {
        isal_inflate_reset(&state_);
        state_.crc_flag = ISAL_DEFLATE; /* raw deflate: the wrapper is the caller's */
        state_.hist_bits = 0;           /* the full 32 KiB window */
        held_ = 0;
        return true;
    }

    kofrel_inflate_result inflate(std::span<const unsigned char> in,
                                  std::span<unsigned char> out) override {
        /* The bytes held from the last call come first in `in`. */
        const size_t held = std::min(held_, in.size());
        const std::span<const unsigned char> fresh = in.subspan(held);
        const uint32_t offered = clamp_to_32_bits(fresh);
        const uint32_t room = clamp_to_32_bits(out);
        state_.next_in = const_cast<uint8_t *>(fresh.data());
        state_.avail_in = offered;
        state_.next_out = out.data();
        state_.avail_out = room;
        const int r = isal_inflate(&state_);
        const size_t taken = held + (offered - state_.avail_in);
        kofrel_inflate_result result{0, room - state_.avail_out};
        if (r < 0) {
            result.consumed = taken;
            result.status = kofrel_inflate_status::failed;
            return result;
        }
        const size_t undecoded = std::min(taken, undecoded_bytes());
        result.consumed = taken - undecoded;
        if (state_.block_state == ISAL_BLOCK_FINISH) {
            /* What ISA-L still holds follows the stream: left unconsumed. */
            held_ = 0;
            result.status = kofrel_inflate_status::stream_end;
        } else {
            held_ = undecoded;
            result.status = kofrel_inflate_status::more;
        }
        return result;
    }

    size_t held_input() const override { return held_; }

private:
    /* Whole bytes loaded into the bit buffer, and short input copied
     * aside, that no decoded symbol has used yet. */
    size_t undecoded_bytes() const {
        return static_cast<size_t>(state_.read_in_length / 8) +
               static_cast<size_t>(state_.tmp_in_size);
    }

    inflate_state state_{};
    size_t held_ = 0;
};

#endif // KOFREL_HAVE_ISAL

std::unique_ptr<kofrel_inflater::engine> make_engine() {
#ifdef KOFREL_HAVE_ISAL
    if (!tests_want_zlib.load(std::memory_order_relaxed))
        return std::make_unique<isal_engine>();
#endif
    return std::make_unique<zlib_engine>();
}

} // namespace

kofrel_inflater::kofrel_inflater() : engine_(make_engine()) {}

kofrel_inflater::~kofrel_inflater() = default;

bool kofrel_inflater::reset() {
    total_out_ = 0;
    stopped_for_room_ = false;
    error_number_ = 0;
    error_message_.clear();
    return engine_->reset(&error_number_, &error_message_);
}

kofrel_inflate_result kofrel_inflater::inflate(std::span<const unsigned char> in,
                                               std::span<unsigned char> out) {
    const kofrel_inflate_result result = engine_->inflate(in, out);
    total_out_ += result.produced;
    stopped_for_room_ = result.status == kofrel_inflate_status::more && !out.empty() &&
                        result.produced == out.size();
    return result;
}

size_t kofrel_inflater::input_wanted() const {
    return engine_->held_input() + (stopped_for_room_ ? 0 : 1);
}

const char *kofrel::inflate_decoder() {
#ifdef KOFREL_HAVE_ISAL
    if (!tests_want_zlib.load(std::memory_order_relaxed))
        return "isa-l";
#endif
    return "zlib";
}

void kofrel::inflate_use_zlib(bool use_zlib) {
    tests_want_zlib.store(use_zlib, std::memory_order_relaxed);
}
