/*
 * kofrel_inflate.h: internal to the library.
 *
 * One raw deflate stream decoded piece by piece, for the readers that carry
 * deflate data inside a wrapper of their own (gzip members, and later zip
 * members and compressed ISO blocks): the wrapper's header and trailer stay
 * with the reader, only the deflate data goes through here.
 *
 * Two decoders stand behind the one interface, chosen when the library is
 * built: ISA-L's inflate where the build found it (several times faster on
 * x86-64), zlib's otherwise.  Both end the stream at the same byte: what
 * `consumed` adds up to over a stream is exactly the deflate data, so that
 * the wrapper's trailer, or whatever follows, is found right behind it.
 */
#ifndef KOFREL_INFLATE_H_INCLUDED
#define KOFREL_INFLATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

enum class kofrel_inflate_status {
    more,       /* give more input, or more room for the output */
    stream_end, /* the deflate stream ended within this call */
    failed,     /* the data is not valid deflate */
};

struct kofrel_inflate_result {
    size_t consumed = 0; /* input bytes used: the caller moves past them */
    size_t produced = 0; /* bytes written at the start of the output span */
    kofrel_inflate_status status = kofrel_inflate_status::more;
};

class kofrel_inflater {
public:
    kofrel_inflater();
    ~kofrel_inflater();
    kofrel_inflater(const kofrel_inflater &) = delete;
    kofrel_inflater &operator=(const kofrel_inflater &) = delete;

    /* Starts a new stream.  False when the decoder cannot be set up; then
     * error_number() and error_message() say why. */
    bool reset();
    int error_number() const { return error_number_; }
    const std::string &error_message() const { return error_message_; }

    /* Decodes from `in`, which starts at the first byte not yet consumed,
     * into `out`.  Either some input is consumed, some output produced, or
     * the stream ends or fails; else the next call needs a longer `in`. */
    kofrel_inflate_result inflate(std::span<const unsigned char> in,
                                  std::span<unsigned char> out);

    /* The fewest input bytes the next call should be offered: the bytes
     * the decoder holds unconsumed (seen, not yet decoded), and one more
     * unless the last call stopped for room, when none new may be needed.
     * 0 means: call with no input at all, to flush what is decoded. */
    size_t input_wanted() const;

    /* Bytes produced since the last reset. */
    uint64_t total_out() const { return total_out_; }

    struct engine;

private:
    std::unique_ptr<engine> engine_;
    uint64_t total_out_ = 0;
    bool stopped_for_room_ = false;
    int error_number_ = 0;
    std::string error_message_;
};

namespace kofrel {

/* Which decoder the library was built with: "isa-l" or "zlib". */
const char *inflate_decoder();
/* For tests: inflaters created from now on decode with zlib even where
 * ISA-L is built in (false returns to the default). */
void inflate_use_zlib(bool use_zlib);

} // namespace kofrel

#endif /* KOFREL_INFLATE_H_INCLUDED */
