/*
 * kofrel_deflate_parallel.h: internal to the library.
 *
 * Raw deflate on several threads.  The input is cut into blocks of a fixed
 * size; each block is compressed on its own, primed with the 32 KiB of
 * input before it as the dictionary, and ended on a byte boundary (an
 * empty stored block after it), so that the compressed blocks joined in
 * order are one deflate stream that any inflater reads.  The last block
 * carries the end of the stream.
 *
 * The output depends only on the input, the level and the block size:
 * never on the number of threads or on timing, so archives made with it
 * are reproducible on any machine.
 */
#ifndef KOFREL_DEFLATE_PARALLEL_H_INCLUDED
#define KOFREL_DEFLATE_PARALLEL_H_INCLUDED

#include <cstddef>
#include <functional>
#include <memory>

namespace kofrel {

class parallel_deflater {
public:
    static constexpr size_t block_size = 128 * 1024;
    static constexpr size_t dictionary_size = 32 * 1024;

    /* Takes the compressed bytes in order; returns false to stop (the
     * failure is then the sink's to report). */
    using sink = std::function<bool(const unsigned char *bytes, size_t length)>;

    /* `threads` workers (at least one) compress at zlib level `level`. */
    parallel_deflater(int level, unsigned threads, sink output);
    ~parallel_deflater();
    parallel_deflater(const parallel_deflater &) = delete;
    parallel_deflater &operator=(const parallel_deflater &) = delete;

    /* False when the sink refused bytes or deflate failed; see failure(). */
    bool write(const void *bytes, size_t length);
    /* Compresses what is left, ends the stream and waits for the workers. */
    bool finish();
    /* The zlib status of a failed deflate, 0 when the sink stopped. */
    int failure() const;

private:
    struct pool;
    std::unique_ptr<pool> pool_;
};

} // namespace kofrel

#endif /* KOFREL_DEFLATE_PARALLEL_H_INCLUDED */
