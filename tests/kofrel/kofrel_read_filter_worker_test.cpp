// Tests of decoding ahead: a decompression stage on the library's own file
// client runs on a worker thread.  What comes out must be what the stage
// gives on its own, a failure must come after the bytes decoded before it,
// and a handle closed in the middle must stop the worker cleanly.
#include "kofrel_read_compression_test_util.h"

#include <fcntl.h>

#include <algorithm>
#include <random>

namespace {

using namespace read_test;

struct compressor {
    const char *name;
    const char *command;
    const char *failure; // the message of a stream cut short
    int copies = 1;      // of the large sample: lz4 fills slots of 4 MiB
};

const compressor compressors[] = {
    {"gzip", "gzip -c", "Truncated gzip input"},
    {"bzip2", "bzip2 -c", nullptr},
    {"xz", "xz -c", nullptr},
    {"zstd", "zstd -q -c", "Truncated zstd input"},
    {"lz4", "lz4 -q -c", "Truncated lz4 input", 6},
    {"lz4", "lz4 -l -q -c", "Truncated lz4 input", 6},
};

class TempFile {
public:
    explicit TempFile(const std::string &contents) {
        char templ[] = "/tmp/kofrel_worker_XXXXXX";
        const int fd = mkstemp(templ);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        close(fd);
        path_ = templ;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Drains the top stage of a handle opened on the file.
decoded decode_file(const char *path) {
    handle_ptr h(kofrel_read_new());
    kofrel_read_support_compression_all(h.get());
    decoded d;
    d.open_status = kofrel_read_open_filename(h.get(), path, 10240);
    drain_top_stage(h.get(), d);
    return d;
}

const std::string &large_sample() {
    static const std::string data = sample_data(3 << 20, 7) + std::string(1 << 20, 'z');
    return data;
}

// What a row compresses: enough to fill several of its stage's slots.
std::string input_of(const compressor &c) {
    std::string data;
    for (int i = 0; i < c.copies; ++i)
        data += large_sample();
    return data;
}

TEST(ReadFilterWorker, DecodesFilesAsTheStageDoes) {
    for (const compressor &c : compressors) {
        SCOPED_TRACE(c.command);
        const std::string data = input_of(c);
        TempFile file(run_tool(c.command, data));
        const decoded d = decode_file(file.path());
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.compression, c.name);
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_TRUE(d.output == data) << d.output.size();
    }
}

TEST(ReadFilterWorker, FailureComesAfterTheBytesBeforeIt) {
    for (const compressor &c : compressors) {
        SCOPED_TRACE(c.command);
        const std::string data = input_of(c);
        const std::string packed = run_tool(c.command, data);
        TempFile file(packed.substr(0, packed.size() / 2));
        const decoded d = decode_file(file.path());
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_TRUE(failed(d));
        EXPECT_FALSE(d.error.empty());
        if (c.failure != nullptr) {
            EXPECT_EQ(d.error, c.failure);
        }
        EXPECT_GT(d.output.size(), size_t{512} << 10) << "the bytes decoded before the cut";
        EXPECT_TRUE(data.compare(0, d.output.size(), d.output) == 0);
    }
}

TEST(ReadFilterWorker, ClosingEarlyStopsTheWorker) {
    for (const compressor &c : compressors) {
        SCOPED_TRACE(c.command);
        TempFile file(run_tool(c.command, input_of(c)));
        for (int reads : {0, 1, 5}) {
            handle_ptr h(kofrel_read_new());
            kofrel_read_support_compression_all(h.get());
            ASSERT_EQ(kofrel_read_open_filename(h.get(), file.path(), 10240), KOFREL_OK);
            auto a = static_cast<kofrel_read *>(h.get());
            for (int i = 0; i < reads; ++i) {
                ssize_t avail = 0;
                ASSERT_NE(kofrel::read_ahead(a, 1, &avail), nullptr);
                kofrel::read_consume(a, avail);
            }
            EXPECT_EQ(kofrel_read_close(h.get()), KOFREL_OK);
            EXPECT_EQ(kofrel_position_compressed(h.get()) > 0, true);
        }
    }
}

// ---- The zstd and lz4 stages decode straight into the worker's slots ------

// True when the top stage of a handle on the file is the worker's proxy: a
// filter stage whose own stage and the file below it went to the worker.
bool decodes_ahead(const char *path) {
    handle_ptr h(kofrel_read_new());
    kofrel_read_support_compression_all(h.get());
    EXPECT_EQ(kofrel_read_open_filename(h.get(), path, 10240), KOFREL_OK);
    const kofrel_read_filter *top = static_cast<kofrel_read *>(h.get())->filter.get();
    return top->bidder != nullptr && top->below() == nullptr;
}

// A random stream of the zstd or lz4 program: frames of random data and
// options one after another, skippable frames among them, so that blocks
// end at odd places in the output.
struct random_stream {
    std::string command;
    std::string data;
    std::string packed;
};

std::string random_data(std::mt19937 &rng) {
    static const size_t sizes[] = {0, 700, 300000, 5u << 20, 9u << 20};
    const size_t size = sizes[rng() % 5] + rng() % 5000;
    std::string data;
    while (data.size() < size) {
        // Runs of text and of noise: blocks that compress and blocks stored.
        const size_t piece = std::min<size_t>(size - data.size(), 1 + rng() % (1 << 20));
        if (rng() % 3 != 0) {
            data += sample_data(piece, rng());
        } else {
            const size_t start = data.size();
            data.resize(start + piece);
            std::generate(data.begin() + static_cast<std::ptrdiff_t>(start), data.end(),
                          [&] { return static_cast<char>(rng()); });
        }
    }
    return data;
}

random_stream make_random_stream(std::mt19937 &rng) {
    static const char *const zstd_options[] = {"-1", "-3", "-6", "--no-check", "-T2", "--long=23"};
    static const char *const lz4_options[] = {"-B4", "-B5", "-B6", "-B7", "-BD", "-BX",
                                              "--content-size", "--no-frame-crc", "-9", "-l"};
    const bool zstd = rng() % 2 == 0;
    random_stream r{zstd ? "zstd -q -c" : "lz4 -q -c", "", ""};
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        r.command += std::string(" ") + (zstd ? zstd_options[rng() % 6] : lz4_options[rng() % 10]);
    for (int frame = 0, n = 1 + static_cast<int>(rng() % 3); frame < n; ++frame) {
        if (rng() % 4 == 0)
            r.packed += std::string("\x5A\x2A\x4D\x18\x01\0\0\0x", 9);
        const std::string data = frame == 0 ? random_data(rng) : random_data(rng).substr(0, 400000);
        r.packed += run_tool(r.command, data);
        r.data += data;
    }
    return r;
}

// Random streams from a fixed seed, whole, cut and with a byte damaged,
// decode the same from a file (decoded ahead, straight into the slots) as
// from memory (the stage's own blocks, no worker): the same bytes, and the
// same error after the same bytes.
TEST(ReadFilterWorker, FramesDecodeTheSameAheadAndInPlace) {
    std::mt19937 rng(19);
    for (int round = 0; round < 24; ++round) {
        const random_stream r = make_random_stream(rng);
        SCOPED_TRACE(r.command + " of " + std::to_string(r.data.size()) + " bytes");
        const std::string &packed = r.packed;
        std::string damaged = packed, damaged_twice = packed;
        damaged[rng() % packed.size()] ^= static_cast<char>(1 + rng() % 255);
        for (int i = 0; i < 2; ++i)
            damaged_twice[packed.size() / 2 + rng() % (packed.size() / 2 + 1)] ^= '\x80';
        const struct {
            const char *what;
            std::string input;
        } variants[] = {
            {"whole", packed},
            {"cut", packed.substr(0, rng() % packed.size())},
            {"damaged", damaged},
            {"damaged in the second half", damaged_twice},
        };
        for (const auto &v : variants) {
            SCOPED_TRACE(v.what);
            TempFile file(v.input);
            const decoded ahead = decode_file(file.path());
            const decoded in_place =
                decode(v.input, 1 + rng() % 70000, kofrel_read_support_compression_all);
            EXPECT_EQ(ahead.open_status, in_place.open_status);
            EXPECT_EQ(ahead.last_avail, in_place.last_avail);
            EXPECT_EQ(ahead.error, in_place.error);
            EXPECT_EQ(ahead.output.size(), in_place.output.size());
            EXPECT_TRUE(ahead.output == in_place.output);
        }
        TempFile whole(packed);
        EXPECT_TRUE(decodes_ahead(whole.path()));
        const decoded d = decode_file(whole.path());
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_TRUE(d.output == r.data);
    }
}

} // namespace
