// The folded CRC-32 against zlib's: random lengths, offsets and starting
// values from a fixed seed, around every boundary the folding has.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kofrel_crc32.h"

namespace {

TEST(Crc32, FoldedEqualsZlib) {
    std::mt19937_64 rng(20261230);
    // 262144 bytes. The longest run, 262080, read from the highest offset, 63, ends at 262143,
    // still inside the buffer.
    std::vector<unsigned char> data(1 << 18);
    for (auto &byte : data)
        byte = static_cast<unsigned char>(rng());
    const size_t lengths[] = {0, 1, 15, 16, 63, 64, 65, 255, 256, 257, 271, 272, 1000, 65536,
                              65537, data.size() - 64};
    for (const size_t length : lengths) {
        // Steps of 7 give the ten offsets 0 to 63, each with a different remainder modulo 16, so
        // the runs start at varied alignments.
        for (size_t offset = 0; offset < 64; offset += 7) {
            const uint32_t start = static_cast<uint32_t>(rng());
            EXPECT_EQ(kofrel::crc32_update(start, data.data() + offset, length),
                      kofrel::crc32_tables(start, data.data() + offset, length))
                << "length " << length << ", offset " << offset;
        }
    }
    for (int i = 0; i < 2000; ++i) {
        const size_t offset = rng() % 64, length = rng() % 20000;
        // Odd rounds begin a new CRC at 0; even ones continue from a random value, as if data had
        // come before.
        const uint32_t start = i % 2 ? 0 : static_cast<uint32_t>(rng());
        ASSERT_EQ(kofrel::crc32_update(start, data.data() + offset, length),
                  kofrel::crc32_tables(start, data.data() + offset, length))
            << "length " << length << ", offset " << offset;
    }
}

TEST(Crc32, RunsInPiecesAsInOne) {
    std::vector<unsigned char> data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + i / 977);
    uint32_t pieces = 0;
    // The pieces grow as 1, 4, 13, 40 and so on. done moves by the old step before step changes,
    // and the minimum cuts the eleventh piece from 88573 to the 55719 bytes left.
    for (size_t done = 0, step = 1; done < data.size(); done += step, step = step * 3 + 1)
        pieces =
            kofrel::crc32_update(pieces, data.data() + done, std::min(step, data.size() - done));
    EXPECT_EQ(pieces, kofrel::crc32_update(0, data.data(), data.size()));
    // The well-known CRC-32 check value, a fixed answer that does not depend on comparing the
    // function with itself.
    EXPECT_EQ(kofrel::crc32_update(0, "123456789", 9), 0xCBF43926u);
}

} // namespace
