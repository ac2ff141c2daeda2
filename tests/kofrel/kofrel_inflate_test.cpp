// The inflater, through ISA-L and through zlib alike: raw deflate streams
// of every kind zlib makes (stored, fixed, dynamic, Huffman only, run
// length) decode to the same bytes whatever the input pieces and output
// room, and the stream ends on its last byte, so that what follows it is
// left unconsumed; damaged streams fail alike, and cut ones deliver the
// same bytes (ISA-L at most one symbol fewer).
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kofrel_inflate.h"
#include "zlib_test_util.h"

namespace {

// Raw deflate of `data` by zlib at `level` with `strategy`.
std::string raw_deflate(const std::string &data, int level, int strategy) {
    return zlib_test::deflate_with_zlib(data, zlib_test::raw_window, level, strategy);
}

// Runs of text and of random bytes: matches near and far, literals.
std::string mixed_data(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        const size_t run = 1 + rng() % 3000;
        if (rng() % 3 == 0) {
            for (size_t i = 0; i < run; ++i)
                s += static_cast<char>(rng());
        } else {
            for (size_t i = 0; i < run; ++i)
                s += "abcd efgh\n"[rng() % 10];
        }
    }
    s.resize(size);
    return s;
}

struct outcome {
    std::string output;
    size_t consumed = 0;
    kofrel_inflate_status status = kofrel_inflate_status::more;

    bool operator==(const outcome &) const = default;
};

// Decodes `input` handing out at most `in_piece` bytes of it and
// `out_room` bytes of room per call, as a reader honouring input_wanted()
// does, until the stream ends, fails, or the input runs out.
outcome run(const std::string &input, size_t in_piece, size_t out_room) {
    kofrel_inflater inflater;
    EXPECT_TRUE(inflater.reset());
    outcome o;
    std::vector<unsigned char> room(out_room);
    const auto bytes = reinterpret_cast<const unsigned char *>(input.data());
    for (;;) {
        const size_t wanted = inflater.input_wanted();
        const size_t left = input.size() - o.consumed;
        if (wanted > left)
            break; // cut short
        const size_t offer = wanted == 0 ? 0 : std::min(left, std::max(wanted, in_piece));
        const kofrel_inflate_result r =
            inflater.inflate({bytes + o.consumed, offer}, {room.data(), room.size()});
        EXPECT_LE(r.consumed, offer);
        EXPECT_LE(r.produced, room.size());
        o.consumed += r.consumed;
        o.output.append(reinterpret_cast<const char *>(room.data()), r.produced);
        o.status = r.status;
        if (r.status != kofrel_inflate_status::more)
            break;
    }
    EXPECT_EQ(inflater.total_out(), o.output.size());
    return o;
}

// Both decoders on the same input.
struct both {
    outcome isal, zlib;
};

both run_both(const std::string &input, size_t in_piece, size_t out_room) {
    both b;
    b.isal = run(input, in_piece, out_room);
    kofrel::inflate_use_zlib(true);
    b.zlib = run(input, in_piece, out_room);
    kofrel::inflate_use_zlib(false);
    return b;
}

constexpr size_t kLongestMatch = 258;

const std::string kFollowing = "what follows the stream: a trailer, a header...";

TEST(Inflate, EveryKindOfStreamEndsOnItsLastByte) {
    const struct {
        int level;
        int strategy;
    } encoders[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                    {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},            {6, Z_HUFFMAN_ONLY},
                    {6, Z_RLE}};
    for (size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{200000}}) {
        const std::string data = mixed_data(size, static_cast<unsigned>(size));
        for (const auto &e : encoders) {
            const std::string deflated = raw_deflate(data, e.level, e.strategy);
            for (size_t in_piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
                for (size_t out_room : {size_t{1}, size_t{100}, size_t{65536}}) {
                    if (in_piece == 1 && out_room == 1 && size > 1000)
                        continue; // a byte each way over 200 KB only costs time
                    SCOPED_TRACE(testing::Message()
                                 << "size " << size << ", level " << e.level << ", strategy "
                                 << e.strategy << ", in " << in_piece << ", out " << out_room);
                    const both b = run_both(deflated + kFollowing, in_piece, out_room);
                    EXPECT_EQ(b.isal.status, kofrel_inflate_status::stream_end);
                    EXPECT_EQ(b.isal.consumed, deflated.size());
                    EXPECT_TRUE(b.isal.output == data);
                    EXPECT_TRUE(b.isal == b.zlib);
                }
            }
        }
    }
}

TEST(Inflate, DamagedAndCutStreamsFailAlike) {
    const std::string data = mixed_data(100000, 7);
    const std::string dynamic = raw_deflate(data, 6, Z_DEFAULT_STRATEGY);
    const std::string stored = raw_deflate(data, 0, Z_DEFAULT_STRATEGY);
    std::string bad_stored_length = stored;
    bad_stored_length[3] ^= 0x01; // LEN and NLEN disagree
    const struct {
        const char *what;
        std::string input;
        kofrel_inflate_status status;
    } cases[] = {
        {"reserved block type", std::string("\x07", 1) + dynamic.substr(1),
         kofrel_inflate_status::failed},
        {"stored length against its complement", bad_stored_length,
         kofrel_inflate_status::failed},
        {"distance before the start", std::string("\x03\x02\x00\x00", 4), // a fixed block
         kofrel_inflate_status::failed},
        {"cut in a dynamic block", dynamic.substr(0, dynamic.size() / 2),
         kofrel_inflate_status::more},
        {"cut in a stored block", stored.substr(0, stored.size() / 2),
         kofrel_inflate_status::more},
        {"cut before the last byte", dynamic.substr(0, dynamic.size() - 1),
         kofrel_inflate_status::more},
    };
    for (const auto &c : cases) {
        for (size_t in_piece : {size_t{1}, size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", in " << in_piece);
            const both b = run_both(c.input, in_piece, 65536);
            EXPECT_EQ(b.isal.status, c.status);
            EXPECT_EQ(b.zlib.status, c.status);
            // What was decoded before the damage or the cut comes out.  On a
            // cut inside coded data ISA-L may keep back the last symbol,
            // whose bits it loads with the next lookup: a few bytes fewer.
            ASSERT_LE(b.isal.output.size(), b.zlib.output.size());
            EXPECT_LE(b.zlib.output.size() - b.isal.output.size(), kLongestMatch);
            EXPECT_TRUE(b.zlib.output.starts_with(b.isal.output));
        }
    }
}

TEST(Inflate, ResetStartsAFreshStream) {
    const std::string first = raw_deflate(mixed_data(70000, 1), 9, Z_DEFAULT_STRATEGY);
    const std::string second_data = mixed_data(5000, 2);
    const std::string second = raw_deflate(second_data, 1, Z_DEFAULT_STRATEGY);
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "zlib" : kofrel::inflate_decoder());
        kofrel::inflate_use_zlib(zlib);
        kofrel_inflater inflater;
        std::vector<unsigned char> room(1 << 20);
        ASSERT_TRUE(inflater.reset());
        const auto half = reinterpret_cast<const unsigned char *>(first.data());
        inflater.inflate({half, first.size() / 2}, {room.data(), room.size()}); // abandoned
        ASSERT_TRUE(inflater.reset());
        const auto r = inflater.inflate(
            {reinterpret_cast<const unsigned char *>(second.data()), second.size()},
            {room.data(), room.size()});
        EXPECT_EQ(r.status, kofrel_inflate_status::stream_end);
        EXPECT_EQ(r.consumed, second.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(room.data()), r.produced),
                  second_data);
        EXPECT_EQ(inflater.total_out(), second_data.size());
    }
    kofrel::inflate_use_zlib(false);
}

} // namespace
