// Helpers shared by the read-filter tests: a client in memory that hands out
// its input in blocks of a chosen size, a one-call "decode everything through
// these filters", a single bidder's verdict, the compressor programs as the
// source of real streams, and the sample data they compress.
#ifndef KOFREL_READ_COMPRESSION_TEST_UTIL_H_INCLUDED
#define KOFREL_READ_COMPRESSION_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "kofrel_read_private.h"

namespace read_test {

// ---- Handles and the client -------------------------------------------------

struct handle_deleter {
    void operator()(kofrel_handle *h) const { kofrel_read_finish(h); }
};
using handle_ptr = std::unique_ptr<kofrel_handle, handle_deleter>;

// Registers one read filter (or all of them) on a handle.
using support_fn = int (*)(kofrel_handle *);

// A client that hands out its input in blocks of a chosen size.
struct memory_client {
    std::string input;
    size_t block_size;
    size_t offset = 0;
};

inline ssize_t memory_read(kofrel_handle *, void *data, const void **block) {
    auto c = static_cast<memory_client *>(data);
    const size_t n = std::min(c->block_size, c->input.size() - c->offset);
    *block = c->input.data() + c->offset;
    c->offset += n;
    return static_cast<ssize_t>(n);
}

// ---- Decoding and bidding ---------------------------------------------------

struct decoded {
    int open_status = KOFREL_OK;
    ssize_t last_avail = 0; // 0 at a clean end, negative on failure
    size_t first_block = 0; // contiguous bytes of the first read-ahead
    int depth = 0;          // stages above the client
    std::string output;
    std::string error;
    std::string compression;
};

// Records what the handle, whose open gave `d.open_status`, decodes: its
// filter chain, then everything its top stage delivers, and the error.
inline void drain_top_stage(kofrel_handle *h, decoded &d) {
    auto a = static_cast<kofrel_read *>(h);
    if (d.open_status == KOFREL_OK) {
        d.compression = kofrel_compression_name(h);
        for (auto f = a->filter.get(); f->below() != nullptr; f = f->below())
            ++d.depth;
        for (;;) {
            ssize_t avail = 0;
            auto p = static_cast<const char *>(kofrel::read_ahead(a, 1, &avail));
            if (d.first_block == 0 && avail > 0)
                d.first_block = static_cast<size_t>(avail);
            if (p == nullptr) {
                d.last_avail = avail;
                break;
            }
            d.output.append(p, static_cast<size_t>(avail));
            kofrel::read_consume(a, avail);
        }
    }
    if (const char *e = kofrel_error_string(h))
        d.error = e;
}

// Opens a handle with the filters `support` registers and drains the top
// stage.
inline decoded decode(const std::string &input, size_t block_size, support_fn support) {
    memory_client client{input, block_size};
    handle_ptr h(kofrel_read_new());
    support(h.get());
    decoded d;
    d.open_status = kofrel_read_open(h.get(), &client, nullptr, memory_read, nullptr);
    drain_top_stage(h.get(), d);
    return d;
}

inline bool failed(const decoded &d) {
    return d.open_status == KOFREL_FATAL || d.last_avail == KOFREL_FATAL;
}

// A bidder's verdict on `input`, and how much of it the bid read.
struct bid_result {
    int bid;
    int64_t bytes_read;
};

// Asks the first bidder `support` registers about `input`, read through a
// plain handle (no filters: only the client stage).
inline bid_result bid_of(const std::string &input, support_fn support, size_t block_size = 5) {
    memory_client client{input, block_size};
    handle_ptr plain(kofrel_read_new());
    EXPECT_EQ(kofrel_read_open(plain.get(), &client, nullptr, memory_read, nullptr), KOFREL_OK);
    handle_ptr registry(kofrel_read_new());
    support(registry.get());
    auto &slot = static_cast<kofrel_read *>(registry.get())->bidders[0];
    auto a = static_cast<kofrel_read *>(plain.get());
    return {slot.ops->bid(&slot, a->filter.get()), a->compressed_position};
}

// ---- Tools and data ---------------------------------------------------------

// Runs a shell command with `input` on its standard input.
inline std::string run_tool(const std::string &command, const std::string &input) {
    char path[] = "/tmp/kofrel_read_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string output;
    FILE *pipe = popen(("(" + command + ") < " + path).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    unlink(path);
    return output;
}

// Text with some repetition and some noise: several output blocks.
inline std::string sample_data(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    static const char *const words[] = {"tar ", "entry ", "header ", "block ", "\n", "data "};
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 6];
        if (rng() % 7 == 0)
            s += static_cast<char>(rng());
    }
    s.resize(size);
    return s;
}

inline const std::string &sample() {
    static const std::string data = sample_data(200000, 1);
    return data;
}

} // namespace read_test

#endif // KOFREL_READ_COMPRESSION_TEST_UTIL_H_INCLUDED
