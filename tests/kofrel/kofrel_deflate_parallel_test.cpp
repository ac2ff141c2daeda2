// Tests of the threaded deflater: its output inflates to the input, and is
// the same whatever the number of threads or the sizes of the writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "kofrel_deflate_parallel.h"

namespace {

using kofrel::parallel_deflater;
using bytes = std::vector<unsigned char>;

// Text-like data that compresses, with stretches of noise.
bytes sample(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    const std::string words[] = {"archive ", "entry ", "header ", "block ", "data ", "\n"};
    bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (random() % 50 == 0) {
            // The size is tested for each byte, here and in the words below, so the result has
            // exactly the length asked for even when it ends inside a run.
            for (int i = 0; i < 300 && out.size() < size; ++i)
                out.push_back(static_cast<unsigned char>(random()));
            continue;
        }
        const std::string &w = words[random() % std::size(words)];
        for (char c : w)
            if (out.size() < size)
                out.push_back(static_cast<unsigned char>(c));
    }
    return out;
}

// Compresses `input` in writes of random sizes up to `max_piece`.
bytes compress(const bytes &input, unsigned threads, size_t max_piece, uint32_t seed = 1) {
    bytes out;
    // The deflater hands its output to this sink, whose true means carry on. The sink holds a
    // reference to out, which is declared first and so outlives the deflater.
    parallel_deflater d(Z_DEFAULT_COMPRESSION, threads,
                        [&](const unsigned char *p, size_t n) {
                            out.insert(out.end(), p, p + n);
                            return true;
                        });
    std::mt19937 random(seed);
    for (size_t done = 0; done < input.size();) {
        // Adding 1 keeps a piece from being empty, so the loop always advances; a max_piece of
        // 5000 gives 1 to 5000 bytes.
        const size_t n = std::min<size_t>(input.size() - done, 1 + random() % max_piece);
        EXPECT_TRUE(d.write(input.data() + done, n));
        done += n;
    }
    // Comes once, after the last write. For empty input the loop makes no write, and this call
    // alone produces the stream.
    EXPECT_TRUE(d.finish());
    return out;
}

bytes inflate_raw(const bytes &compressed) {
    z_stream s{};
    // Negative window bits select raw deflate with a 32 KiB window: no zlib header and no
    // checksum, so callers compare the bytes themselves.
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    bytes out;
    unsigned char buffer[65536];
    s.next_in = const_cast<Bytef *>(compressed.data());
    s.avail_in = static_cast<uInt>(compressed.size());
    int r;
    do {
        s.next_out = buffer;
        s.avail_out = sizeof buffer;
        // Z_OK means there is more to do. Truncated input ends the loop as well, with Z_BUF_ERROR
        // once no progress is possible, and then fails the check for Z_STREAM_END.
        r = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&s);
    return out;
}

TEST(ParallelDeflate, SameStreamForAnyThreadsAndWrites) {
    constexpr size_t block = parallel_deflater::block_size;
    // Empty input, sizes on and either side of a block boundary, and runs of several blocks with a
    // partial one at the end.
    const size_t sizes[] = {0, 1, block - 1, block, block + 1, 3 * block, 7 * block + 12345,
                            40 * block + 3};
    uint32_t seed = 7;
    for (const size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const bytes input = sample(size, seed++);
        // The one-thread stream is the reference. Only it is inflated, because the others must
        // equal it byte for byte.
        const bytes one = compress(input, 1, 1 << 20);
        EXPECT_EQ(inflate_raw(one), input);
        EXPECT_EQ(compress(input, 6, 1 << 20), one);
        EXPECT_EQ(compress(input, 3, 5000, seed), one);
        // More threads than blocks: even the largest size, 40 * block + 3, spans only 41.
        EXPECT_EQ(compress(input, 64, 3 * block, seed + 1), one);
    }
}

// Priming each block with the data before it keeps the size close to one
// deflate stream's.
TEST(ParallelDeflate, SizeCloseToOneStream) {
    const bytes input = sample(20 * parallel_deflater::block_size, 99);
    // Goes into compress2 as the room available, enough for the worst case, and comes back as the
    // length really written, which the comparison below uses.
    uLongf bound = compressBound(static_cast<uLong>(input.size()));
    bytes single(bound);
    ASSERT_EQ(compress2(single.data(), &bound, input.data(), static_cast<uLong>(input.size()),
                        Z_DEFAULT_COMPRESSION),
              Z_OK);
    const bytes parallel = compress(input, 4, 1 << 20);
    // Allows less than 1% extra: against a single stream of 1000000 bytes, 1009999 passes and
    // 1010000 does not.
    EXPECT_LT(static_cast<double>(parallel.size()), 1.01 * static_cast<double>(bound));
}

TEST(ParallelDeflate, StopsWhenTheSinkRefuses) {
    const bytes input = sample(30 * parallel_deflater::block_size, 3);
    int calls = 0;
    parallel_deflater d(Z_DEFAULT_COMPRESSION, 4, [&](const unsigned char *, size_t) {
        // Accepts the first call and refuses the second.
        return ++calls < 2;
    });
    bool ok = true;
    for (size_t done = 0; done < input.size() && ok; done += 65536)
        ok = d.write(input.data() + done, std::min<size_t>(65536, input.size() - done));
    // The refusal may show up in a write or not until finish, so either may return false; after a
    // failed write, finish is not called.
    EXPECT_FALSE(ok && d.finish());
    // Exactly 2: once refused, the sink must not be called again, though much input is left. The
    // refusal itself leaves failure() at 0.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(d.failure(), 0);
}

} // namespace
