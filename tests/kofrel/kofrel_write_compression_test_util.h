// Helpers shared by the write-pipeline and compressor tests: a client that
// records every write, a one-call "compress these bytes through a handle",
// the peer tools as oracles, the library's own read filters as a second
// oracle, and real descriptors (file, pipe, standard output).
#ifndef KOFREL_WRITE_COMPRESSION_TEST_UTIL_H_INCLUDED
#define KOFREL_WRITE_COMPRESSION_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kofrel_write_private.h"

namespace write_test {

// ---- Handles ---------------------------------------------------------------

struct write_handle_deleter {
    void operator()(kofrel_handle *h) const { kofrel_write_finish(h); }
};
using write_handle = std::unique_ptr<kofrel_handle, write_handle_deleter>;

struct read_handle_deleter {
    void operator()(kofrel_handle *h) const { kofrel_read_finish(h); }
};
using read_handle = std::unique_ptr<kofrel_handle, read_handle_deleter>;

inline kofrel_write *write_of(kofrel_handle *h) { return static_cast<kofrel_write *>(h); }

inline std::string error_of(kofrel_handle *h) {
    const char *e = kofrel_error_string(h);
    return e != nullptr ? e : "";
}

// ---- A client in memory ----------------------------------------------------

// Records every client write; can take at most `max_per_write` bytes per
// call, or stop taking anything (return 0) after `writes_before_failure`.
struct memory_sink {
    std::string bytes;
    std::vector<size_t> writes; // length offered by each call
    size_t max_per_write = SIZE_MAX;
    int writes_before_failure = -1;
    int open_status = KOFREL_OK;
    int opened = 0;
    int closed = 0;
};

inline ssize_t sink_write(kofrel_handle *, void *data, const void *buffer, size_t length) {
    auto *s = static_cast<memory_sink *>(data);
    s->writes.push_back(length);
    if (s->writes_before_failure == 0)
        return 0;
    if (s->writes_before_failure > 0)
        --s->writes_before_failure;
    const size_t n = std::min(length, s->max_per_write);
    s->bytes.append(static_cast<const char *>(buffer), n);
    return static_cast<ssize_t>(n);
}

inline int sink_open(kofrel_handle *, void *data) {
    auto *s = static_cast<memory_sink *>(data);
    ++s->opened;
    return s->open_status;
}

inline int sink_close(kofrel_handle *, void *data) {
    ++static_cast<memory_sink *>(data)->closed;
    return KOFREL_OK;
}

// ---- Compressing through a handle -----------------------------------------

using compressor_setter = int (*)(kofrel_handle *);

struct compress_setup {
    compressor_setter select = kofrel_write_set_compression_none;
    int bytes_per_block = 10240;
    int bytes_in_last_block = -1; // as a memory client leaves it: whole last block
    bool pad_uncompressed = false;
    const char *options = nullptr;
    size_t piece = 65536; // bytes per kofrel::write_output call
};

struct compress_result {
    int options_status = KOFREL_OK;
    int open_status = KOFREL_OK;
    int write_status = KOFREL_OK; // worst of all output calls
    int close_status = KOFREL_OK;
    std::string error;
    int64_t compressed_position = 0;
    int64_t uncompressed_position = 0;
    memory_sink sink;
};

// Opens a handle with the compressor on a memory client, passes `input` to
// the compressor as a format writer would, and closes it.
inline compress_result compress(const compress_setup &setup, const std::string &input,
                                memory_sink sink = {}) {
    compress_result result;
    result.sink = std::move(sink);
    write_handle h(kofrel_write_new());
    kofrel_write *a = write_of(h.get());
    EXPECT_EQ(setup.select(h.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_set_bytes_per_block(h.get(), setup.bytes_per_block), KOFREL_OK);
    kofrel_write_set_bytes_in_last_block(h.get(), setup.bytes_in_last_block);
    if (setup.options != nullptr)
        result.options_status = kofrel_write_set_compressor_options(h.get(), setup.options);
    a->pad_uncompressed = setup.pad_uncompressed ? 1 : 0;
    result.open_status =
        kofrel_write_open(h.get(), &result.sink, sink_open, sink_write, sink_close);
    if (result.open_status == KOFREL_OK) {
        for (size_t at = 0; at < input.size() && result.write_status == KOFREL_OK;
             at += setup.piece) {
            const size_t n = std::min(setup.piece, input.size() - at);
            result.write_status = kofrel::write_output(a, input.data() + at, n);
        }
    }
    if (result.open_status != KOFREL_OK || result.write_status != KOFREL_OK)
        result.error = error_of(h.get());
    result.close_status = kofrel_write_close(h.get());
    if (result.error.empty())
        result.error = error_of(h.get());
    result.compressed_position = kofrel_position_compressed(h.get());
    result.uncompressed_position = kofrel_position_uncompressed(h.get());
    return result;
}

// `input` through the compressor in 7000-byte pieces (a multiple of no
// block size the tests use), blocked as given.
inline compress_result compress_blocked(compressor_setter select, int bytes_per_block,
                                        int bytes_in_last_block, const std::string &input) {
    compress_setup setup;
    setup.select = select;
    setup.bytes_per_block = bytes_per_block;
    setup.bytes_in_last_block = bytes_in_last_block;
    setup.piece = 7000;
    return compress(setup, input);
}

// ---- Test data -------------------------------------------------------------

// Text with repetition and noise, so compressors make several blocks.
inline std::string sample_data(size_t size, unsigned seed = 1) {
    std::mt19937 rng(seed);
    static const char *const words[] = {"ustar ", "entry ", "header ", "block ", "\n", "data "};
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 6];
        if (rng() % 5 == 0)
            s += static_cast<char>(rng());
    }
    s.resize(size);
    return s;
}

// Bytes no compressor can shrink.
inline std::string noise_data(size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

// ---- Files and tools -------------------------------------------------------

// A private directory, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir() {
        char pattern[] = "/tmp/kofrel_write_test_XXXXXX";
        const char *p = mkdtemp(pattern);
        EXPECT_NE(p, nullptr);
        path = p != nullptr ? p : "/tmp";
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline void save_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

inline std::string load_file(const std::string &path) {
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr)
        return bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

struct tool_result {
    int exit_status = -1;
    std::string output;
};

// Runs a shell command, collecting its standard output; standard error is
// dropped (tools warn about block padding they then ignore).
inline tool_result run_command(const std::string &command) {
    tool_result r;
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr)
        return r;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.output.append(buffer, n);
    const int status = pclose(pipe);
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The peer tool's verdict on `compressed`: its test mode must accept it
// and its decompressor must give back `expected`.
inline void expect_tool_accepts(const std::string &tool, const std::string &compressed,
                                const std::string &expected) {
    temp_dir dir;
    const std::string path = dir.file("stream");
    save_file(path, compressed);
    EXPECT_EQ(run_command(tool + " -t " + path).exit_status, 0) << tool << " -t";
    const tool_result d = run_command(tool + " -dc " + path);
    EXPECT_EQ(d.exit_status, 0) << tool << " -dc";
    EXPECT_TRUE(d.output == expected) << tool << " -dc gave " << d.output.size()
                                      << " bytes, expected " << expected.size();
}

// ---- The library's own read filters as decoder ------------------------------

struct memory_source {
    const std::string *input;
    size_t offset = 0;
};

inline ssize_t source_read(kofrel_handle *, void *data, const void **block) {
    auto *c = static_cast<memory_source *>(data);
    const size_t n = std::min<size_t>(10240, c->input->size() - c->offset);
    *block = c->input->data() + c->offset;
    c->offset += n;
    return static_cast<ssize_t>(n);
}

struct library_decoded {
    bool ok = false;
    std::string compression;
    std::string output;
    std::string error;
};

// Decodes `compressed` through a read handle with one read filter.
inline library_decoded library_decode(compressor_setter support, const std::string &compressed) {
    library_decoded d;
    memory_source source{&compressed};
    read_handle h(kofrel_read_new());
    support(h.get());
    if (kofrel_read_open(h.get(), &source, nullptr, source_read, nullptr) != KOFREL_OK) {
        d.error = error_of(h.get());
        return d;
    }
    d.compression = kofrel_compression_name(h.get());
    auto *a = static_cast<kofrel_read *>(h.get());
    for (;;) {
        ssize_t avail = 0;
        auto p = static_cast<const char *>(kofrel::read_ahead(a, 1, &avail));
        if (p == nullptr) {
            d.ok = avail == 0;
            break;
        }
        d.output.append(p, static_cast<size_t>(avail));
        kofrel::read_consume(a, avail);
    }
    d.error = error_of(h.get());
    return d;
}

// ---- Real descriptors -------------------------------------------------------

// Ignores SIGPIPE while alive, so writing a closed pipe fails with EPIPE.
struct ignore_sigpipe {
    struct sigaction saved {};
    ignore_sigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved);
    }
    ~ignore_sigpipe() { sigaction(SIGPIPE, &saved, nullptr); }
};

// Collects everything written to a pipe, on a thread of its own.
struct pipe_reader {
    int write_fd = -1;
    std::string bytes;
    std::thread thread;
    int read_fd = -1;

    pipe_reader() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_fd = fds[0];
        write_fd = fds[1];
        thread = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(read_fd, buffer, sizeof buffer)) > 0)
                bytes.append(buffer, static_cast<size_t>(n));
        });
    }
    // Closes the write end and waits for the reader to see the end.
    std::string finish() {
        if (write_fd >= 0)
            close(write_fd);
        write_fd = -1;
        if (thread.joinable())
            thread.join();
        return bytes;
    }
    ~pipe_reader() {
        finish();
        close(read_fd);
    }
};

// Points descriptor 1 at `path` while alive.
struct stdout_to_file {
    int saved = -1;
    explicit stdout_to_file(const std::string &path) {
        std::fflush(stdout);
        saved = dup(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        dup2(fd, 1);
        close(fd);
    }
    ~stdout_to_file() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// Where a handle writes: the three kinds of descriptor the openers tell
// apart for their last-block padding.
enum class destination { regular_file, pipe, standard_output };

inline const char *destination_name(destination d) {
    switch (d) {
    case destination::regular_file: return "regular file";
    case destination::pipe: return "pipe";
    case destination::standard_output: return "standard output";
    }
    return "?";
}

// Compresses `input` with default block settings through the library's
// opener for `where`, and returns the bytes that arrived there.
inline std::string compress_to(destination where, compressor_setter select,
                               const std::string &input) {
    temp_dir dir;
    write_handle h(kofrel_write_new());
    EXPECT_EQ(select(h.get()), KOFREL_OK);
    kofrel_write *a = write_of(h.get());
    auto write_all = [&] {
        EXPECT_EQ(kofrel::write_output(a, input.data(), input.size()), KOFREL_OK)
            << error_of(h.get());
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK) << error_of(h.get());
    };
    switch (where) {
    case destination::regular_file: {
        const std::string path = dir.file("archive");
        EXPECT_EQ(kofrel_write_open_filename(h.get(), path.c_str()), KOFREL_OK)
            << error_of(h.get());
        write_all();
        return load_file(path);
    }
    case destination::pipe: {
        pipe_reader reader;
        EXPECT_EQ(kofrel_write_open_fd(h.get(), reader.write_fd), KOFREL_OK) << error_of(h.get());
        write_all();
        return reader.finish();
    }
    case destination::standard_output: {
        const std::string path = dir.file("stdout");
        {
            stdout_to_file redirect(path);
            EXPECT_EQ(kofrel_write_open_filename(h.get(), nullptr), KOFREL_OK)
                << error_of(h.get());
            write_all();
        }
        return load_file(path);
    }
    }
    return {};
}

// The output size the last-block rule gives for a stream of `stream` bytes
// with 10240-byte blocks: a regular file gets no padding, everything else
// a whole last block.
inline size_t expected_size_at(destination where, size_t stream) {
    if (where == destination::regular_file)
        return stream;
    return (stream + 10239) / 10240 * 10240;
}


// ---- Checks every compressor must pass --------------------------------------

struct codec {
    const char *name; // the handle's compression name
    int code;
    compressor_setter select;
    compressor_setter read_support;
    const char *tool;            // the peer program, with options
    bool tool_ignores_padding;   // zero bytes after the stream are accepted
};

inline void PrintTo(const codec &c, std::ostream *os) { *os << c.name; }

// The compressed stream alone, without blocking or padding.
inline std::string bare_stream(const codec &c, const std::string &input) {
    compress_setup setup;
    setup.select = c.select;
    setup.bytes_per_block = 0;
    const compress_result r = compress(setup, input);
    EXPECT_EQ(r.close_status, KOFREL_OK) << r.error;
    return r.sink.bytes;
}

// The client writes that blocking of a `stream`-byte stream must give.
inline std::vector<size_t> expected_writes(size_t stream, int bytes_per_block,
                                           int bytes_in_last_block) {
    const size_t block = static_cast<size_t>(bytes_per_block);
    const size_t blocks = (stream + block - 1) / block;
    std::vector<size_t> writes(blocks, block);
    if (blocks > 0 && bytes_in_last_block > 0) {
        const size_t unit = static_cast<size_t>(bytes_in_last_block);
        const size_t tail = stream - (blocks - 1) * block;
        writes.back() = std::min(block, (tail + unit - 1) / unit * unit);
    }
    return writes;
}

inline void check_round_trips(const codec &c) {
    const std::string inputs[] = {"", "x", sample_data(3000), sample_data(300000),
                                  noise_data(50000)};
    for (const std::string &input : inputs) {
        for (int last_block : {-1, 1}) {
            SCOPED_TRACE(std::to_string(input.size()) + " bytes, bytes_in_last_block " +
                         std::to_string(last_block));
            compress_setup setup;
            setup.select = c.select;
            setup.bytes_in_last_block = last_block;
            const compress_result r = compress(setup, input);
            ASSERT_EQ(r.open_status, KOFREL_OK) << r.error;
            ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
            if (last_block == 1 || c.tool_ignores_padding)
                expect_tool_accepts(c.tool, r.sink.bytes, input);
            const library_decoded d = library_decode(c.read_support, r.sink.bytes);
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.compression, c.name);
            EXPECT_TRUE(d.output == input) << d.output.size() << " bytes decoded";
        }
    }
}

// Every client write is one whole block but the last, which the
// last-block rule sizes; the positions count what went in and out.
inline void check_blocking(const codec &c) {
    const std::string input = sample_data(100000) + noise_data(30000);
    const std::string stream = bare_stream(c, input);
    ASSERT_GT(stream.size(), 30000u);
    const struct {
        int bytes_per_block, bytes_in_last_block;
    } cases[] = {{10240, -1}, {10240, 0}, {10240, 1}, {10240, 512},
                 {4096, 1000}, {2048, 2048}, {1024, 4096}};
    for (const auto &row : cases) {
        SCOPED_TRACE("bytes_per_block " + std::to_string(row.bytes_per_block) +
                     ", bytes_in_last_block " + std::to_string(row.bytes_in_last_block));
        const compress_result r =
            compress_blocked(c.select, row.bytes_per_block, row.bytes_in_last_block, input);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_EQ(r.sink.writes,
                  expected_writes(stream.size(), row.bytes_per_block, row.bytes_in_last_block));
        EXPECT_EQ(r.compressed_position, static_cast<int64_t>(r.sink.bytes.size()));
        EXPECT_EQ(r.uncompressed_position, static_cast<int64_t>(input.size()));
        ASSERT_GE(r.sink.bytes.size(), stream.size());
        EXPECT_EQ(r.sink.bytes.find_first_not_of('\0', stream.size()), std::string::npos)
            << "padding must be zero bytes after the stream";
        EXPECT_TRUE(library_decode(c.read_support, r.sink.bytes).output == input);
    }
    // Unblocked: the stream exactly, nothing padded, no division by zero.
    compress_setup unblocked;
    unblocked.select = c.select;
    unblocked.bytes_per_block = 0;
    unblocked.pad_uncompressed = true;
    const compress_result r = compress(unblocked, input);
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_EQ(r.sink.bytes.size(), stream.size());
    EXPECT_EQ(r.compressed_position, static_cast<int64_t>(stream.size()));
    expect_tool_accepts(c.tool, r.sink.bytes, input);
}

// Formats that ask for it get their uncompressed stream padded with zeros
// to a whole block before compression.  A stream without an end marker
// (compress) is checked with bytes_in_last_block 1: nothing after it.
inline void check_pad_uncompressed(const codec &c, int bytes_in_last_block = -1) {
    const std::string input = sample_data(1024);
    const struct {
        size_t input_size;
        int bytes_per_block;
        bool pad;
        size_t decoded_size;
    } cases[] = {{1024, 10240, true, 10240},  {1024, 10240, false, 1024},
                 {10240, 10240, true, 10240}, {10241, 10240, true, 20480},
                 {1024, 0, true, 1024},       {1000, 512, true, 1024}};
    for (const auto &row : cases) {
        SCOPED_TRACE(std::to_string(row.input_size) + " bytes, block " +
                     std::to_string(row.bytes_per_block) + (row.pad ? ", padded" : ""));
        const std::string data = sample_data(row.input_size, 3);
        compress_setup setup;
        setup.select = c.select;
        setup.bytes_per_block = row.bytes_per_block;
        setup.bytes_in_last_block = bytes_in_last_block;
        setup.pad_uncompressed = row.pad;
        const compress_result r = compress(setup, data);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_EQ(r.uncompressed_position, static_cast<int64_t>(row.input_size));
        const library_decoded d = library_decode(c.read_support, r.sink.bytes);
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.output.size(), row.decoded_size);
        EXPECT_TRUE(d.output.substr(0, data.size()) == data);
        EXPECT_EQ(d.output.find_first_not_of('\0', data.size()), std::string::npos);
    }
}

// Writing into a pipe nobody reads is an error, never a success.
inline void check_pipe_reader_gone(const codec &c) {
    ignore_sigpipe guard;
    for (size_t size : {size_t{100}, size_t{200000}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        write_handle h(kofrel_write_new());
        ASSERT_EQ(c.select(h.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_write_open_fd(h.get(), fds[1]), KOFREL_OK) << error_of(h.get());
        const std::string data = noise_data(size);
        // The first client write fails: during the data (when the
        // compressor has a full block by then) or at close.
        const int write_status = kofrel::write_output(write_of(h.get()), data.data(), data.size());
        const std::string write_error = error_of(h.get());
        const int close_status = kofrel_write_close(h.get());
        EXPECT_EQ(close_status, KOFREL_FATAL) << "the end of the stream never got out";
        EXPECT_EQ(kofrel_errno(h.get()), EPIPE);
        EXPECT_EQ(write_status == KOFREL_OK ? error_of(h.get()) : write_error, "Write error");
        close(fds[1]);
    }
}

// Clients that take little at a time lose nothing; one that takes nothing
// fails the write instead of hanging; without a writer nothing is written.
inline void check_client_failures(const codec &c) {
    const std::string input = sample_data(60000);
    compress_setup setup;
    setup.select = c.select;
    setup.bytes_per_block = 4096;
    {
        memory_sink slow;
        slow.max_per_write = 999;
        const compress_result r = compress(setup, input, slow);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_EQ(r.sink.bytes.size() % 4096, 0u);
        EXPECT_EQ(r.compressed_position, static_cast<int64_t>(r.sink.bytes.size()));
        EXPECT_TRUE(library_decode(c.read_support, r.sink.bytes).output == input);
    }
    for (int good_writes : {0, 1}) {
        SCOPED_TRACE(std::to_string(good_writes) + " writes before the client stops");
        memory_sink stuck;
        stuck.writes_before_failure = good_writes;
        const compress_result r = compress(setup, input, stuck);
        EXPECT_TRUE(r.write_status == KOFREL_FATAL || r.close_status == KOFREL_FATAL);
        EXPECT_EQ(r.close_status, KOFREL_FATAL) << "the end of the stream was not written";
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.sink.closed, 1);
    }
    {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(c.select(h.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_write_open(h.get(), nullptr, nullptr, nullptr, nullptr), KOFREL_OK);
        EXPECT_EQ(kofrel::write_output(write_of(h.get()), "abc", 3), KOFREL_FATAL);
        EXPECT_EQ(kofrel_errno(h.get()), EINVAL);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_FATAL);
        EXPECT_NE(error_of(h.get()).find("No write callback is registered?"), std::string::npos);
    }
}

// Closing a handle that never opened, or whose open failed, runs no step
// that needs the stream; the client's closer still releases the client.
inline void check_close_without_stream(const codec &c) {
    {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(c.select(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_compression(h.get()), c.code);
        EXPECT_STREQ(kofrel_compression_name(h.get()), c.name);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_finish(h.release()), KOFREL_OK);
    }
    {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(c.select(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_finish(h.release()), KOFREL_OK); // finish closes
    }
    {
        memory_sink sink;
        sink.open_status = KOFREL_FATAL;
        write_handle h(kofrel_write_new());
        ASSERT_EQ(c.select(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_open(h.get(), &sink, sink_open, sink_write, sink_close),
                  KOFREL_FATAL);
        EXPECT_EQ(kofrel::write_output(write_of(h.get()), "abc", 3), KOFREL_FATAL);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        EXPECT_EQ(sink.opened, 1);
        EXPECT_EQ(sink.closed, 1);
        EXPECT_TRUE(sink.writes.empty());
    }
    {
        temp_dir dir;
        write_handle h(kofrel_write_new());
        ASSERT_EQ(c.select(h.get()), KOFREL_OK);
        const std::string path = dir.file("no/such/dir/archive");
        EXPECT_EQ(kofrel_write_open_filename(h.get(), path.c_str()), KOFREL_FATAL);
        EXPECT_EQ(error_of(h.get()), "Failed to open '" + path + "'");
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    }
}

// Through the library's openers: a regular file gets no padding, a pipe
// and standard output a whole last block; the peer tool reads each.
inline void check_destinations(const codec &c) {
    const std::string input = sample_data(50000);
    const size_t stream = bare_stream(c, input).size();
    for (destination where :
         {destination::regular_file, destination::pipe, destination::standard_output}) {
        SCOPED_TRACE(destination_name(where));
        const std::string written = compress_to(where, c.select, input);
        EXPECT_EQ(written.size(), expected_size_at(where, stream));
        if (where == destination::regular_file || c.tool_ignores_padding)
            expect_tool_accepts(c.tool, written, input);
        EXPECT_TRUE(library_decode(c.read_support, written).output == input);
    }
}

// "compression-level" takes one digit; anything else is refused and
// changes nothing.
inline void check_level_option_syntax(const codec &c) {
    const struct {
        const char *text;
        int status;
    } cases[] = {
        {"compression-level=0", KOFREL_OK},     {"compression-level=9", KOFREL_OK},
        {"compression-level", KOFREL_OK},       // a bare key means "1"
        {"compression-level=10", KOFREL_WARN},  {"compression-level=a", KOFREL_WARN},
        {"compression-level=-1", KOFREL_WARN},  {"!compression-level", KOFREL_WARN},
        {"level=3", KOFREL_WARN},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        write_handle h(kofrel_write_new());
        ASSERT_EQ(c.select(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), row.text), row.status);
        if (row.status == KOFREL_WARN) {
            EXPECT_EQ(error_of(h.get()).rfind("Unsupported option ``", 0), 0u)
                << error_of(h.get());
        }
        // Addressed to another module: not ours to judge.
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), "other:compression-level=5"),
                  KOFREL_OK);
    }
}

} // namespace write_test

#endif // KOFREL_WRITE_COMPRESSION_TEST_UTIL_H_INCLUDED
