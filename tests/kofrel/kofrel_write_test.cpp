// The write handle: blocking by the "none" compressor (whole blocks
// straight from the caller, the last one padded by the rule the opener
// chose), the openers on files, pipes, FIFOs and standard output, the order
// of the close steps, the skip file, option routing, format selection, and
// client writes that fail, stop short or are interrupted.
#include "kofrel_write_compression_test_util.h"

#include <dirent.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

using namespace write_test;

// ---- A format writer that records what the pipeline asks of it -----------

struct trace_format final : kofrel_state {
    // Borrowed, not owned. The traced client pushes to the same vector, so one list shows how
    // format steps and client calls interleave. It must outlive the handle, because trace_destroy
    // still pushes to it; the tests declare it first for that reason.
    std::vector<std::string> *trace;
    // Tests set this before the open; trace_init logs the step and then returns it.
    int init_status = KOFREL_OK;
    // May be changed between header calls. Any value other than KOFREL_OK makes trace_header
    // return before it writes its 512 bytes.
    int header_status = KOFREL_OK;
    explicit trace_format(std::vector<std::string> *t) : trace(t) {}
};

// Correct only while a trace_format is installed on the handle, since the cast relies on the
// caller naming the right state type.
trace_format *format_of(kofrel_write *a) { return kofrel::write_format_state<trace_format>(a); }

int trace_init(kofrel_write *a) {
    format_of(a)->trace->push_back("format init");
    return format_of(a)->init_status;
}
// Logs before looking at the status, so a refused header also shows up in the trace, though it
// puts no bytes into the output.
int trace_header(kofrel_write *a, kofrel_entry *) {
    format_of(a)->trace->push_back("header");
    if (format_of(a)->header_status != KOFREL_OK)
        return format_of(a)->header_status;
    return kofrel::write_nulls(a, 512);
}
// Follows the data-call convention of returning the number of bytes taken or a negative-style
// status. Nothing is logged here, so data shows up in a trace only through the client's write
// lengths.
ssize_t trace_data(kofrel_write *a, const void *bytes, size_t length) {
    const int r = kofrel::write_output(a, bytes, length);
    return r == KOFREL_OK ? static_cast<ssize_t>(length) : r;
}
int trace_finish_entry(kofrel_write *a) {
    format_of(a)->trace->push_back("finish_entry");
    return KOFREL_OK;
}
int trace_finish(kofrel_write *a) {
    format_of(a)->trace->push_back("finish");
    // These 1024 bytes reach the client even when the archive has no entries, which is where the
    // "write 1024" of a later test comes from.
    return kofrel::write_nulls(a, 1024);
}
int trace_destroy(kofrel_write *a) {
    format_of(a)->trace->push_back("destroy");
    // Frees the trace_format itself. The push has to come first, because the trace pointer is read
    // from that state; nothing may use format_of on this handle afterwards.
    a->format.data.reset();
    return KOFREL_OK;
}
// Takes "a" and "b"; "fatal" ends the option string at once.
int trace_options(kofrel_write *, const char *key, const char *) {
    // Checked first and returned without setting an error message, so a message left by an earlier
    // option in the same string stays in place.
    if (std::strcmp(key, "fatal") == 0)
        return KOFREL_FATAL;
    // The value is ignored, so "a", "a=1" and "b=2" are all accepted. Other keys give a warning
    // and leave it to the caller to word the message.
    return std::strcmp(key, "a") == 0 || std::strcmp(key, "b") == 0 ? KOFREL_OK : KOFREL_WARN;
}

const kofrel::write_format_ops trace_ops = {
    .name = "trace",
    .write_header = trace_header,
    .write_data = trace_data,
    .init = trace_init,
    .options = trace_options,
    .finish_entry = trace_finish_entry,
    .finish = trace_finish,
    .destroy = trace_destroy,
};

// The same without the finish_entry step.
const kofrel::write_format_ops trace_ops_without_finish_entry = [] {
    // Copying is sound because trace_ops is defined above in this same file and so is initialised
    // first.
    kofrel::write_format_ops ops = trace_ops;
    ops.finish_entry = nullptr;
    return ops;
}();

// Puts the recording format straight into the handle, bypassing the public format setters. Call it
// before the open, which is when the init step runs. The handle owns the state; the returned
// pointer is for changing statuses and is dead once trace_destroy has run.
trace_format *install_trace_format(kofrel_handle *h, std::vector<std::string> *trace) {
    kofrel_write *a = write_of(h);
    // Any format already there must give up its state through its own ops before both are
    // replaced.
    kofrel::write_release_format(a);
    auto state = std::make_unique<trace_format>(trace);
    // Taken before the move, which leaves the unique_ptr empty.
    trace_format *raw = state.get();
    a->format.data = std::move(state);
    a->format.ops = &trace_ops;
    return raw;
}

// A memory client whose calls join the trace.
struct traced_sink {
    // Does the real work of the client: the callbacks log first and then hand over to the plain
    // memory_sink functions with this member as their data.
    memory_sink sink;
    std::vector<std::string> *trace;
};
ssize_t traced_write(kofrel_handle *h, void *data, const void *buffer, size_t length) {
    auto *t = static_cast<traced_sink *>(data);
    // Logs the length offered, which need not be the length the sink accepts.
    t->trace->push_back("write " + std::to_string(length));
    return sink_write(h, &t->sink, buffer, length);
}
int traced_open(kofrel_handle *h, void *data) {
    auto *t = static_cast<traced_sink *>(data);
    // Logged before sink_open runs, so an open that is made to fail is still visible in the trace.
    t->trace->push_back("open");
    return sink_open(h, &t->sink);
}
int traced_close(kofrel_handle *, void *data) {
    static_cast<traced_sink *>(data)->trace->push_back("close");
    return KOFREL_OK;
}

// Lets a unique_ptr release entries through the library's own free function, also when an ASSERT
// leaves the test early.
struct entry_deleter {
    void operator()(kofrel_entry *e) const { kofrel_entry_free(e); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

// ---- Blocking ---------------------------------------------------------------

// Each row: the output calls a format makes, and the client writes the
// blocking compressor must turn them into (those made before the close,
// then all of them).
struct blocking_case {
    const char *what;
    int bytes_per_block;
    // As the rows show: 1 leaves the last block unpadded, 0 pads it to a whole block, -1 means not
    // set, and a larger number is the unit to round up to.
    int bytes_in_last_block;
    std::vector<size_t> calls;
    // Full blocks that must have gone out while data was still arriving; the remainder has to wait
    // in the buffer until the close.
    std::vector<size_t> writes_before_close;
    std::vector<size_t> writes;
};

// Two rows worth tracing. With 1500 bytes in 1024-byte blocks, 476 are left over; rounding to 4096
// would exceed a block, so the last write is capped at 1024. With calls of 5000 and 25000, the
// first 5240 bytes of the second call fill the buffer to 10240, one whole block follows, and 9520
// remain for the close.
TEST(WriteBlocking, ClientWritesAreWholeBlocksAndTheLastFollowsTheRule) {
    const blocking_case cases[] = {
        {"1536 bytes, no padding", 10240, 1, {512, 512, 512}, {}, {1536}},
        {"1536 bytes, whole last block", 10240, 0, {512, 512, 512}, {}, {10240}},
        {"rule not set: whole last block", 10240, -1, {1536}, {}, {10240}},
        {"1000 bytes in 512-byte units", 10240, 512, {1000}, {}, {1024}},
        {"unit above the block size", 1024, 4096, {1500}, {1024}, {1024, 1024}},
        {"one large call", 10240, 1, {25000}, {10240, 10240}, {10240, 10240, 4520}},
        {"exactly one block waits", 10240, 1, {10240}, {}, {10240}},
        {"a full buffer goes out on the next call", 10240, 1, {10240, 1}, {10240},
         {10240, 1}},
        {"top up, then whole blocks", 10240, 1, {5000, 25000}, {10240, 10240},
         {10240, 10240, 9520}},
        {"no blocking", 0, 0, {100, 5000, 1}, {100, 5000, 1}, {100, 5000, 1}},
        {"nothing written", 10240, 0, {}, {}, {}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_bytes_per_block(h.get(), row.bytes_per_block), KOFREL_OK);
        kofrel_write_set_bytes_in_last_block(h.get(), row.bytes_in_last_block);
        memory_sink sink;
        // The opener and closer callbacks are optional; a write callback alone makes a usable
        // client.
        ASSERT_EQ(kofrel_write_open(h.get(), &sink, nullptr, sink_write, nullptr), KOFREL_OK);
        std::string input;
        for (size_t n : row.calls) {
            const std::string piece = sample_data(n, static_cast<unsigned>(input.size() + 1));
            ASSERT_EQ(kofrel::write_output(write_of(h.get()), piece.data(), n), KOFREL_OK);
            input += piece;
        }
        // Checked before the close to pin down when blocks leave: a buffer filled to exactly 10240
        // bytes is held back until one more byte or the close arrives.
        EXPECT_EQ(sink.writes, row.writes_before_close);
        ASSERT_EQ(kofrel_write_close(h.get()), KOFREL_OK) << error_of(h.get());
        EXPECT_EQ(sink.writes, row.writes);
        EXPECT_EQ(sink.bytes.substr(0, input.size()), input);
        // Whatever follows the input must be zeros. With no padding the search starts at the end
        // of the string and also gives npos, so one check serves all the rows.
        EXPECT_EQ(sink.bytes.find_first_not_of('\0', input.size()), std::string::npos);
        // The compressed position counts padding and the uncompressed one does not: 1000 bytes in
        // 512-byte units give 1024 and 1000.
        EXPECT_EQ(kofrel_position_compressed(h.get()), static_cast<int64_t>(sink.bytes.size()));
        EXPECT_EQ(kofrel_position_uncompressed(h.get()), static_cast<int64_t>(input.size()));
        EXPECT_STREQ(kofrel_compression_name(h.get()), "none");
    }
}

// Whole blocks from the caller's memory are not copied through the buffer.
TEST(WriteBlocking, WholeBlocksComeStraightFromTheCaller) {
    // Keeps addresses only. They are compared and never read through, since a block may lie in a
    // buffer that is reused after the callback returns.
    struct pointer_sink {
        std::vector<const void *> blocks;
    } seen;
    // Captures nothing, so it converts to the plain function pointer the open call takes; its
    // state travels through the data argument instead.
    auto record = [](kofrel_handle *, void *data, const void *buffer, size_t length) -> ssize_t {
        static_cast<pointer_sink *>(data)->blocks.push_back(buffer);
        return static_cast<ssize_t>(length);
    };
    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_open(h.get(), &seen, nullptr, record, nullptr), KOFREL_OK);
    // With the default 10240-byte blocks this makes two whole blocks and leaves 4520 bytes in the
    // buffer, so just two addresses are seen before any close.
    const std::string data(25000, 'x');
    ASSERT_EQ(kofrel::write_output(write_of(h.get()), data.data(), data.size()), KOFREL_OK);
    ASSERT_EQ(seen.blocks.size(), 2u);
    EXPECT_EQ(seen.blocks[0], data.data());
    // The second block starts one block further into the same string, which shows that it was not
    // staged in the library's buffer either.
    EXPECT_EQ(seen.blocks[1], data.data() + 10240);
}

// A client that takes a little at a time still gets every byte once; one
// that takes nothing fails the call instead of spinning.
TEST(WriteBlocking, ShortAndZeroClientWrites) {
    const std::string input = sample_data(50000);
    // Blocked and unblocked output are both run, as each must carry on after a client write that
    // took less than it was offered.
    for (int block : {10240, 0}) {
        SCOPED_TRACE(block);
        compress_setup setup;
        setup.bytes_per_block = block;
        setup.bytes_in_last_block = 1;
        memory_sink slow;
        // 777 does not divide 10240, so the end of a block is always reached by a shorter final
        // piece.
        slow.max_per_write = 777;
        compress_result r = compress(setup, input, slow);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_EQ(r.sink.bytes, input);
        EXPECT_EQ(r.compressed_position, static_cast<int64_t>(input.size()));

        memory_sink stuck;
        stuck.max_per_write = 777;
        // The first client write takes 777 bytes and the next takes nothing. That happens inside
        // the first block, so the data call fails, not just the close.
        stuck.writes_before_failure = 1;
        r = compress(setup, input, stuck);
        EXPECT_EQ(r.write_status, KOFREL_FATAL);
        EXPECT_EQ(r.close_status, KOFREL_FATAL) << "a failed write is not forgotten at close";
        EXPECT_EQ(r.error, "Write error");
        // One accepted write and one refused one. A third would mean that the failed output was
        // tried again, either in the data call or at the close.
        EXPECT_EQ(r.sink.writes.size(), 2u);
    }
}

// A missing write callback is not noticed by the open, which succeeds; the first output reports
// it, and the close then fails as well.
TEST(WriteBlocking, WithoutClientWriterNothingIsWritten) {
    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_open(h.get(), nullptr, nullptr, nullptr, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel::write_output(write_of(h.get()), "abc", 3), KOFREL_FATAL);
    EXPECT_EQ(error_of(h.get()),
              "No write callback is registered?  This is probably an internal programming "
              "error.");
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_FATAL);
}

// ---- Openers and real descriptors ----------------------------------------

// 1536 bytes through each opener with default settings.
TEST(WriteOpeners, LastBlockPaddingFollowsTheDestination) {
    // Less than one 10240-byte block, so all of it is still buffered at the close and the size of
    // the result depends on the padding rule alone.
    const std::string input = sample_data(1536);
    for (destination where :
         {destination::regular_file, destination::pipe, destination::standard_output}) {
        SCOPED_TRACE(destination_name(where));
        const std::string written = compress_to(where, kofrel_write_set_compression_none, input);
        EXPECT_EQ(written.size(), expected_size_at(where, input.size()));
        EXPECT_EQ(written.substr(0, input.size()), input);
    }
}

// A FIFO opened by name, and a regular file whose rule the caller set.
TEST(WriteOpeners, FifoByNameAndCallersOwnRule) {
    temp_dir dir;
    const std::string input = sample_data(1000);
    {
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string received;
        // Opening a FIFO for writing blocks until somebody opens it for reading, so the reader has
        // to be running in its own thread before the open below.
        std::thread reader([&] { received = load_file(fifo); });
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_open_filename(h.get(), fifo.c_str()), KOFREL_OK);
        // The rule starts out as -1; opening something that is not a regular file turned it into
        // 0, whole last blocks. The 1000 bytes therefore arrive as 10240.
        EXPECT_EQ(kofrel_write_get_bytes_in_last_block(h.get()), 0);
        ASSERT_EQ(kofrel::write_output(write_of(h.get()), input.data(), input.size()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        // Joined after the close, since the reader sees end of file only once the writing end is
        // gone. The join also makes it valid to read the received string here.
        reader.join();
        EXPECT_EQ(received.size(), 10240u);
    }
    for (int rule : {0, 512}) {
        SCOPED_TRACE(rule);
        const std::string path = dir.file("archive" + std::to_string(rule));
        write_handle h(kofrel_write_new());
        // Set before the open, so the opener finds a rule already chosen and must leave it alone,
        // even though a regular file would otherwise get no padding.
        kofrel_write_set_bytes_in_last_block(h.get(), rule);
        ASSERT_EQ(kofrel_write_open_filename(h.get(), path.c_str()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_get_bytes_in_last_block(h.get()), rule);
        ASSERT_EQ(kofrel::write_output(write_of(h.get()), input.data(), input.size()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        // 1000 bytes become one whole 10240-byte block under rule 0, and two 512-byte units, 1024
        // bytes, under rule 512.
        EXPECT_EQ(load_file(path).size(), rule == 0 ? 10240u : 1024u);
    }
}

// Counts directory entries, so "." and ".." and the descriptor opendir itself uses are included.
// The number means something only when compared with another result of this function.
size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

// A named file is created with 0666 less the mask, truncated, closed at
// close and becomes the skip file; a caller's descriptor stays open.
TEST(WriteOpeners, NamedFileAndDescriptorOwnership) {
    temp_dir dir;
    const std::string path = dir.file("archive");
    save_file(path, std::string(50000, 'o')); // old contents go
    const mode_t mask = umask(022);
    // Taken before the handle opens its file and compared after the handle is gone, so a
    // descriptor left open shows up as a difference.
    const size_t before = open_descriptors();
    {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_open_filename(h.get(), path.c_str()), KOFREL_OK);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const kofrel_write *a = write_of(h.get());
        // Device and inode together identify the archive, so that a later entry with the same pair
        // can be recognised as the archive itself.
        EXPECT_EQ(a->skip_file_dev, st.st_dev);
        EXPECT_EQ(a->skip_file_ino, static_cast<int64_t>(st.st_ino));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    }
    // The mask belongs to the whole process, so it is put back for the tests that follow.
    umask(mask);
    EXPECT_EQ(open_descriptors(), before);
    // Nothing was written and a regular file gets no padding, so a size of 0 shows that the 50000
    // old bytes were cut off by the open.
    EXPECT_EQ(load_file(path).size(), 0u);

    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_open_fd(h.get(), fd), KOFREL_OK);
        ASSERT_EQ(kofrel::write_output(write_of(h.get()), "abc", 3), KOFREL_OK);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    }
    // Runs after the handle has been destroyed, so neither the close nor the release may have
    // closed the descriptor. The file offset has advanced past "abc", which is why the "d" ends up
    // as the fourth byte.
    EXPECT_EQ(write(fd, "d", 1), 1) << "the caller's descriptor must stay open";
    close(fd);
    EXPECT_EQ(load_file(path), "abcd");
}

// Blocks bound for a regular file are gathered into large writes: the file
// holds the same bytes, and a write that fails later still fails the run.
TEST(WriteOpeners, GatheredWritesToAFile) {
    temp_dir dir;
    const std::string path = dir.file("archive");
    const std::string input = sample_data(1000000);
    {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_open_filename(h.get(), path.c_str()), KOFREL_OK);
        // 7001 is unrelated to the block size of 10240, so calls keep straddling block boundaries;
        // the last call carries the remaining 5858 bytes.
        for (size_t at = 0; at < input.size(); at += 7001) {
            const size_t n = std::min<size_t>(7001, input.size() - at);
            ASSERT_EQ(kofrel::write_output(write_of(h.get()), input.data() + at, n), KOFREL_OK);
        }
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a million
    // bytes.
    EXPECT_TRUE(load_file(path) == input);

    // A file-size limit makes the kernel refuse the bytes beyond it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The limit is set in a child because it cannot be confined to one file or handle and would
    // hit every later write of the test process. The outcome comes back as the exit code.
    if (child == 0) {
        // By default SIGXFSZ ends the process. When it is ignored, the write beyond the limit
        // fails with EFBIG, which is the error the library has to report.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        write_handle h(kofrel_write_new());
        if (kofrel_write_open_filename(h.get(), path.c_str()) != KOFREL_OK)
            _exit(2);
        // 300000 bytes are three times the limit. As output is gathered before it is written, the
        // failure may surface here or at the close, so either one is accepted.
        int status = kofrel::write_output(write_of(h.get()), input.data(), 300000);
        if (status == KOFREL_OK)
            status = kofrel_write_close(h.get());
        // Leaves without running destructors, the test framework's exit work or a second flush of
        // stdio buffers inherited from the parent. Code 0 means all three checks held, 1 that one
        // did not, and 2 above that the open failed.
        _exit(status == KOFREL_FATAL && kofrel_errno(h.get()) == EFBIG &&
                      error_of(h.get()) == "Write error"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal counts as a failure too, and the raw wait status is printed to
    // tell the cases apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(WriteOpeners, OpenFailuresAreReportedAndCloseCleanly) {
    temp_dir dir;
    const size_t before = open_descriptors();
    {
        write_handle h(kofrel_write_new());
        // The parent directory does not exist, so even a creating open must fail with ENOENT.
        const std::string path = dir.file("missing/archive");
        EXPECT_EQ(kofrel_write_open_filename(h.get(), path.c_str()), KOFREL_FATAL);
        EXPECT_EQ(error_of(h.get()), "Failed to open '" + path + "'");
        EXPECT_EQ(kofrel_errno(h.get()), ENOENT);
        // A handle whose open failed takes no output, yet closing it is no error because there is
        // nothing to finish.
        EXPECT_EQ(kofrel::write_output(write_of(h.get()), "abc", 3), KOFREL_FATAL);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    }
    {
        write_handle h(kofrel_write_new());
        // Counts on descriptor 987 not being in use. The descriptor is examined at the open, so a
        // bad one is reported there with EBADF and not at the first write.
        EXPECT_EQ(kofrel_write_open_fd(h.get(), 987), KOFREL_FATAL);
        EXPECT_EQ(error_of(h.get()), "Couldn't stat fd 987");
        EXPECT_EQ(kofrel_errno(h.get()), EBADF);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Writing a pipe whose reader has gone fails with EPIPE, never succeeds.
TEST(WriteOpeners, PipeWithoutReaderIsAnError) {
    // A write to a pipe without a reader raises SIGPIPE, which by default ends the process. With
    // the signal ignored the call returns EPIPE instead.
    ignore_sigpipe guard;
    for (size_t size : {size_t{100}, size_t{30000}}) {
        SCOPED_TRACE(size);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_open_fd(h.get(), fds[1]), KOFREL_OK);
        const std::string data = sample_data(size);
        // A whole block fails the data call itself; a partial one, the close.
        int status = kofrel::write_output(write_of(h.get()), data.data(), data.size());
        // 30000 bytes hold whole 10240-byte blocks that go out at once and fail here; 100 bytes
        // only sit in the buffer, so the error has to come from the close.
        EXPECT_EQ(status, size > 10240 ? KOFREL_FATAL : KOFREL_OK);
        if (status == KOFREL_OK)
            status = kofrel_write_close(h.get());
        EXPECT_EQ(status, KOFREL_FATAL);
        EXPECT_EQ(kofrel_errno(h.get()), EPIPE);
        EXPECT_EQ(error_of(h.get()), "Write error");
        close(fds[1]);
    }
}

// Does nothing, but it must exist: an ignored signal would not interrupt a blocked write, while
// one with a handler does.
void ignore_signal(int) {}

// Signals that interrupt writes into a slow pipe cost nothing: interrupted
// and partial writes are resumed until every byte is out.
TEST(WriteOpeners, InterruptedWritesAreResumed) {
    struct sigaction poke {}, saved{};
    poke.sa_handler = ignore_signal; // no SA_RESTART: writes see EINTR
    sigemptyset(&poke.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &poke, &saved), 0);
    // The signals are aimed at the thread that does the writing, so its id is taken here, before
    // the reader thread starts.
    const pthread_t writer = pthread_self();
    // 3 MiB is far more than a pipe holds by default, so the writer has to block many times and
    // offers many chances to be interrupted.
    const std::string input = noise_data(3 << 20);
    for (int block : {10240, 0}) {
        SCOPED_TRACE(block);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Read by the other thread while this one clears it, hence atomic. It confines the signals
        // to the time the library is writing.
        std::atomic<bool> writing{true};
        std::string received;
        std::thread reader([&] {
            char buffer[8192];
            for (;;) {
                if (writing)
                    pthread_kill(writer, SIGUSR2);
                // Slows the reader down so that the pipe stays full and signals find the writer
                // blocked. At 8192 bytes a round, 3 MiB take at least 384 rounds.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                const ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<size_t>(n));
            }
        });
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_bytes_per_block(h.get(), block), KOFREL_OK);
        ASSERT_EQ(kofrel_write_open_fd(h.get(), fds[1]), KOFREL_OK);
        EXPECT_EQ(kofrel::write_output(write_of(h.get()), input.data(), input.size()), KOFREL_OK)
            << error_of(h.get());
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK) << error_of(h.get());
        writing = false;
        // The reader's loop ends when read returns 0, which needs the last writing end closed.
        // Joining before this would wait forever.
        close(fds[1]);
        reader.join();
        close(fds[0]);
        // 3145728 input bytes are 307.2 blocks, so the pipe receives 308 blocks, or 3153920 bytes.
        const size_t padded = (input.size() + 10239) / 10240 * 10240; // a pipe: whole blocks
        EXPECT_EQ(received.size(), block == 0 ? input.size() : padded);
        EXPECT_TRUE(received.substr(0, input.size()) == input);
    }
    sigaction(SIGUSR2, &saved, nullptr);
}

// ---- The call sequence --------------------------------------------------------

TEST(WriteSequence, CloseRunsEachStepOnceInOrder) {
    std::vector<std::string> trace;
    traced_sink client{{}, &trace};
    write_handle h(kofrel_write_new());
    install_trace_format(h.get(), &trace);
    // Without padding the length of the final client write is the exact sum of what the format
    // produced.
    kofrel_write_set_bytes_in_last_block(h.get(), 1);
    ASSERT_EQ(kofrel_write_open(h.get(), &client, traced_open, traced_write, traced_close),
              KOFREL_OK);
    entry_ptr entry(kofrel_entry_new());
    EXPECT_EQ(kofrel_write_header(h.get(), entry.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(h.get(), "hello", 5), 5);
    EXPECT_EQ(kofrel_write_header(h.get(), entry.get()), KOFREL_OK); // ends the first entry
    EXPECT_EQ(kofrel_file_count(h.get()), 2);
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK); // closing again does nothing
    // The single write holds two headers, five data bytes and the trailer: 512 + 5 + 512 + 1024 =
    // 2053, less than a block, so it waits for the close. It comes after "destroy" because the
    // format is finished and released before the compressor flushes, and the client is closed
    // last.
    const std::vector<std::string> expected = {
        "open",         "format init", "header", "finish_entry", "header",
        "finish_entry", "finish",      "destroy", "write 2053",  "close"};
    EXPECT_EQ(trace, expected);
}

TEST(WriteSequence, EntryStates) {
    std::vector<std::string> trace;
    memory_sink sink;
    write_handle h(kofrel_write_new());
    // The pointer is kept to change the header status between calls; it stays valid until the
    // close destroys the format.
    trace_format *format = install_trace_format(h.get(), &trace);
    ASSERT_EQ(kofrel_write_open(h.get(), &sink, nullptr, sink_write, nullptr), KOFREL_OK);
    // Finishing without an open entry does not reach the format.
    EXPECT_EQ(kofrel_write_finish_entry(h.get()), KOFREL_OK);
    entry_ptr entry(kofrel_entry_new());
    // A refused header still opens the entry: data calls are legal after it.
    format->header_status = KOFREL_FAILED;
    EXPECT_EQ(kofrel_write_header(h.get(), entry.get()), KOFREL_FAILED);
    EXPECT_EQ(kofrel_write_data(h.get(), "x", 1), 1);
    format->header_status = KOFREL_OK;
    EXPECT_EQ(kofrel_write_finish_entry(h.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_finish_entry(h.get()), KOFREL_OK);
    // Of four finish calls and two of them without an open entry, just one reaches the format.
    const std::vector<std::string> expected = {"format init", "header", "finish_entry"};
    EXPECT_EQ(trace, expected);
    // Closing in the data state without a finish_entry step is no failure.
    EXPECT_EQ(kofrel_write_header(h.get(), entry.get()), KOFREL_OK);
    // Swapped while an entry is open, so the close meets a data state together with a null
    // finish_entry and has to skip that step.
    write_of(h.get())->format.ops = &trace_ops_without_finish_entry;
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
}

// Open fails in the client's opener, in the compressor or in the format;
// close runs only the steps that have something to finish.
TEST(WriteSequence, CloseAfterFailedOrMissingOpen) {
    {
        std::vector<std::string> trace;
        write_handle h(kofrel_write_new());
        install_trace_format(h.get(), &trace);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        EXPECT_EQ(trace, std::vector<std::string>{"destroy"});
    }
    {
        std::vector<std::string> trace;
        traced_sink client{{}, &trace};
        // The client's opener fails, so neither the compressor's output nor the format is ever
        // started.
        client.sink.open_status = KOFREL_FATAL;
        write_handle h(kofrel_write_new());
        install_trace_format(h.get(), &trace);
        EXPECT_EQ(kofrel_write_open(h.get(), &client, traced_open, traced_write, traced_close),
                  KOFREL_FATAL);
        entry_ptr entry(kofrel_entry_new());
        // After a failed open the handle refuses headers; the trace below confirms that the call
        // did not get as far as the format.
        EXPECT_EQ(kofrel_write_header(h.get(), entry.get()), KOFREL_FATAL);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        // No "format init" and so no "finish", but the format state still has to be released and
        // the client's closer still runs.
        const std::vector<std::string> expected = {"open", "destroy", "close"};
        EXPECT_EQ(trace, expected);
    }
    {
        std::vector<std::string> trace;
        traced_sink client{{}, &trace};
        write_handle h(kofrel_write_new());
        // A warning from init is passed on by the open yet leaves the handle open, so the close
        // must run "finish" and write its 1024 bytes.
        install_trace_format(h.get(), &trace)->init_status = KOFREL_WARN;
        kofrel_write_set_bytes_in_last_block(h.get(), 1);
        EXPECT_EQ(kofrel_write_open(h.get(), &client, traced_open, traced_write, traced_close),
                  KOFREL_WARN);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        const std::vector<std::string> expected = {"open",    "format init", "finish",
                                                   "destroy", "write 1024",  "close"};
        EXPECT_EQ(trace, expected);
    }
    {
        // finish without close, on a handle that never opened
        std::vector<std::string> trace;
        // Kept as a raw pointer because kofrel_write_finish is what ends this handle; h is not
        // used after that call.
        kofrel_handle *h = kofrel_write_new();
        install_trace_format(h, &trace);
        EXPECT_EQ(kofrel_write_finish(h), KOFREL_OK);
        EXPECT_EQ(trace, std::vector<std::string>{"destroy"});
    }
}

// The archive itself is refused once; the next header goes through.
TEST(WriteSequence, ArchiveIsNotAddedToItself) {
    std::vector<std::string> trace;
    memory_sink sink;
    write_handle h(kofrel_write_new());
    install_trace_format(h.get(), &trace);
    // The memory client has no file behind it, so the test supplies the device and inode that
    // opening a named file would have recorded.
    ASSERT_EQ(kofrel_write_set_skip_file(h.get(), 77, 1234), KOFREL_OK);
    ASSERT_EQ(kofrel_write_open(h.get(), &sink, nullptr, sink_write, nullptr), KOFREL_OK);
    // The first matches both numbers, the last only the inode, and the middle one has neither set.
    // Inodes are unique only within a device, so a match on the inode alone must not be refused.
    entry_ptr self(kofrel_entry_new()), other(kofrel_entry_new()), same_ino(kofrel_entry_new());
    kofrel_entry_set_dev(self.get(), 77);
    kofrel_entry_set_ino64(self.get(), 1234);
    kofrel_entry_set_dev(same_ino.get(), 78);
    kofrel_entry_set_ino64(same_ino.get(), 1234);
    EXPECT_EQ(kofrel_write_header(h.get(), self.get()), KOFREL_FAILED);
    EXPECT_EQ(error_of(h.get()), "Can't add archive to itself");
    // The refusal is the library's own decision and not a failed system call, so no errno value
    // goes with it.
    EXPECT_EQ(kofrel_errno(h.get()), 0);
    // Staying in the header state is what lets the caller skip this entry and go on with the next
    // one.
    EXPECT_EQ(write_of(h.get())->state, KOFREL_STATE_HEADER);
    EXPECT_EQ(kofrel_write_header(h.get(), same_ino.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_header(h.get(), other.get()), KOFREL_OK);
    // The refused entry left no mark here, which shows that the check comes before the format is
    // called. The "finish_entry" is from the second accepted header ending the first.
    const std::vector<std::string> expected = {"format init", "header", "finish_entry",
                                               "header"};
    EXPECT_EQ(trace, expected);
}

// ---- Options -------------------------------------------------------------------

TEST(WriteOptions, FormatOptions) {
    // A "module:" prefix limits an option to that module, so "trace:b=2" is tried and
    // "other:zzz=1" passed over. In "zzz,fatal,a" the unknown key warns and parsing goes on until
    // "fatal" stops it; the status is the worse one, while the message is still that of zzz. An
    // empty item, as in "a=1,,b", makes the string malformed.
    const struct {
        const char *text;
        int status;
        const char *error; // null: no message
    } cases[] = {
        {"", KOFREL_OK, nullptr},
        {"a,trace:b=2", KOFREL_OK, nullptr},
        {"other:zzz=1", KOFREL_OK, nullptr}, // for another module
        {"a,zzz=1", KOFREL_WARN, "Unsupported option ``zzz''"},
        {"zzz,fatal,a", KOFREL_FATAL, "Unsupported option ``zzz''"},
        {"a=1,,b", KOFREL_WARN, "Malformed options string."},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.text);
        std::vector<std::string> trace;
        write_handle h(kofrel_write_new());
        install_trace_format(h.get(), &trace);
        EXPECT_EQ(kofrel_write_set_format_options(h.get(), row.text), row.status);
        if (row.error != nullptr) {
            EXPECT_EQ(error_of(h.get()), row.error);
            EXPECT_EQ(kofrel_errno(h.get()), KOFREL_ERRNO_MISC);
        }
    }
    write_handle plain(kofrel_write_new()); // no format: nothing to refuse
    EXPECT_EQ(kofrel_write_set_format_options(plain.get(), "zzz=1"), KOFREL_OK);
}

TEST(WriteOptions, CompressorAndCombinedOptions) {
    {
        write_handle h(kofrel_write_new()); // "none" takes no options
        // With no option handler the string is not taken apart, so the message quotes all of
        // "x=1,y" and not just its first key. An empty string asks for nothing and is accepted.
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), "x=1,y"), KOFREL_WARN);
        EXPECT_EQ(error_of(h.get()), "Unsupported option ``x=1,y''");
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), ""), KOFREL_OK);
    }
    {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_compression_gzip(h.get()), KOFREL_OK);
        // One known key does not make up for unknown ones: the level is accepted, but "a" and "b"
        // still turn the result into a warning.
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), "compression-level=5,a=1,b"),
                  KOFREL_WARN);
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), "compression-level=5,,"),
                  KOFREL_WARN);
        EXPECT_EQ(error_of(h.get()), "Illegal format options.");
    }
    const struct {
        const char *text;
        int status;
    } combined[] = {
        {"compression-level=5", KOFREL_OK}, // only the compressor knows it
        {"a=1", KOFREL_OK},                 // only the format knows it
        {"zzz=1", KOFREL_WARN},             // neither does
        {"fatal", KOFREL_FATAL},
    };
    // Each string is offered to both the format and the compressor. One of them knowing the key is
    // enough for KOFREL_OK, a warning remains only if both refuse it, and a fatal result is passed
    // through.
    for (const auto &row : combined) {
        SCOPED_TRACE(row.text);
        std::vector<std::string> trace;
        write_handle h(kofrel_write_new());
        install_trace_format(h.get(), &trace);
        ASSERT_EQ(kofrel_write_set_compression_gzip(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_set_options(h.get(), row.text), row.status);
    }
}

// ---- Settings and format selection ------------------------------------------------

TEST(WriteSettings, DefaultsAndSetters) {
    write_handle h(kofrel_write_new());
    const kofrel_write *a = write_of(h.get());
    EXPECT_EQ(kofrel_write_get_bytes_per_block(h.get()), 10240);
    // -1 marks the rule as not yet chosen, which is what allows an opener to pick one to suit the
    // destination.
    EXPECT_EQ(kofrel_write_get_bytes_in_last_block(h.get()), -1);
    EXPECT_EQ(a->null_length, 1024u);
    EXPECT_TRUE(std::all_of(a->nulls.get(), a->nulls.get() + a->null_length,
                            [](char c) { return c == 0; }));
    EXPECT_EQ(kofrel_write_set_bytes_per_block(h.get(), 512), KOFREL_OK);
    EXPECT_EQ(kofrel_write_get_bytes_per_block(h.get()), 512);
    // An odd value such as 7 is stored as given; the setter does not round it or compare it with
    // the block size.
    EXPECT_EQ(kofrel_write_set_bytes_in_last_block(h.get(), 7), KOFREL_OK);
    EXPECT_EQ(kofrel_write_get_bytes_in_last_block(h.get()), 7);
}

TEST(WriteSettings, FormatSelection) {
    write_handle h(kofrel_write_new());
    // The lookup by name reports the name it was given, unlike the lookup by code below, which has
    // a fixed message.
    EXPECT_EQ(kofrel_write_set_format_by_name(h.get(), "tar"), KOFREL_FATAL);
    EXPECT_EQ(error_of(h.get()), "No such format 'tar'");
    EXPECT_EQ(kofrel_errno(h.get()), EINVAL);
    // Apart from 12345 these are named format constants, yet none of them can be selected for
    // writing.
    for (int code : {KOFREL_FORMAT_TAR_GNUTAR, KOFREL_FORMAT_AR_GNU, KOFREL_FORMAT_CPIO_BIN_LE,
                     KOFREL_FORMAT_CPIO_SVR4_CRC, KOFREL_FORMAT_ISO9660, KOFREL_FORMAT_XAR,
                     KOFREL_FORMAT_EMPTY, 12345}) {
        SCOPED_TRACE(code);
        // The handle is reused for every code, so without this a message left by the previous
        // round could satisfy the check.
        kofrel_clear_error(h.get());
        EXPECT_EQ(kofrel_write_set_format(h.get(), code), KOFREL_FATAL);
        EXPECT_EQ(error_of(h.get()), "No such format");
    }
    // Every name and code of the tables is known, built yet or not.
    for (const char *name : {"ar", "arbsd", "argnu", "arsvr4", "cpio", "mtree", "newc", "odc",
                             "pax", "posix", "shar", "shardump", "ustar", "zip"}) {
        SCOPED_TRACE(name);
        write_handle fresh(kofrel_write_new());
        // The status is left unchecked on purpose of the rule above: a known name may still fail,
        // just not with the message for an unknown one.
        kofrel_write_set_format_by_name(fresh.get(), name);
        EXPECT_EQ(error_of(fresh.get()).find("No such format"), std::string::npos);
    }
    for (int code : {KOFREL_FORMAT_CPIO, KOFREL_FORMAT_CPIO_SVR4_NOCRC, KOFREL_FORMAT_CPIO_POSIX,
                     KOFREL_FORMAT_MTREE, KOFREL_FORMAT_SHAR, KOFREL_FORMAT_SHAR_BASE,
                     KOFREL_FORMAT_SHAR_DUMP, KOFREL_FORMAT_TAR,
                     KOFREL_FORMAT_TAR_PAX_INTERCHANGE, KOFREL_FORMAT_TAR_PAX_RESTRICTED,
                     KOFREL_FORMAT_TAR_USTAR, KOFREL_FORMAT_ZIP}) {
        SCOPED_TRACE(code);
        // A new handle each time, so neither a format nor an error from an earlier code can affect
        // the result.
        write_handle fresh(kofrel_write_new());
        kofrel_write_set_format(fresh.get(), code);
        EXPECT_EQ(error_of(fresh.get()).find("No such format"), std::string::npos);
    }
}

} // namespace

// ---- File data copied in the kernel -----------------------------------------

// One member of `data` from the file `source`: through kofrel_write_data_from_fd
// for as much as it takes (the rest with kofrel_write_data), or through
// kofrel_write_data alone.  Returns what the first call copied.
int64_t write_member_from(kofrel_handle *w, const std::string &source, const std::string &data,
                          bool in_kernel) {
    kofrel_entry *e = kofrel_entry_new();
    kofrel_entry_copy_pathname(e, "member");
    kofrel_entry_set_mode(e, KOFREL_TYPE_REG | 0644);
    // The declared size bounds the kernel copy: the copy request further down exceeds it by 1000
    // bytes and must stop at the end of the member.
    kofrel_entry_set_size(e, static_cast<int64_t>(data.size()));
    EXPECT_EQ(kofrel_write_header(w, e), KOFREL_OK);
    // Released before any data is sent, so the data calls must work without the caller's entry.
    kofrel_entry_free(e);
    int64_t copied = 0;
    if (in_kernel) {
        const int fd = open(source.c_str(), O_RDONLY);
        // Asking for more than the member holds copies the member only.
        copied = kofrel_write_data_from_fd(w, fd, 3, static_cast<int64_t>(data.size()) + 1000);
        close(fd);
    }
    // A negative result counts as nothing copied, so the whole member then goes through
    // kofrel_write_data.
    const size_t rest = data.size() - static_cast<size_t>(std::max<int64_t>(copied, 0));
    // Continues where the copy stopped, at data.size() - rest. After a complete copy this is a
    // call with length 0, which has to return 0.
    EXPECT_EQ(kofrel_write_data(w, data.data() + data.size() - rest, rest),
              static_cast<ssize_t>(rest));
    return copied;
}

TEST(WriteFromFd, KernelCopiesMakeTheSameArchive) {
    temp_dir dir;
    const std::string data = sample_data(3 << 20);
    const std::string source = dir.file("source");
    // The copy starts at offset 3. The bytes around the data differ from it, so a wrong offset or
    // a copy that runs too far would change the archive.
    save_file(source, "xyz" + data + "tail");
    // The file's own rule (no padding), whole last blocks (as on standard
    // output), and a last block padded to 512 bytes.
    for (int last_block : {-1, 0, 512}) {
        for (const char *format : {"pax", "ustar", "newc", "odc"}) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(last_block));
            std::string archives[2];
            for (bool in_kernel : {false, true}) {
                // The names do not contain the padding rule, so later rounds overwrite the files
                // of earlier ones and rely on the open truncating them.
                const std::string path = dir.file(std::string(format) + (in_kernel ? ".k" : ".u"));
                write_handle h(kofrel_write_new());
                ASSERT_EQ(kofrel_write_set_format_by_name(h.get(), format), KOFREL_OK);
                // For -1 the setter is not called, which leaves the choice to the opener.
                if (last_block >= 0)
                    kofrel_write_set_bytes_in_last_block(h.get(), last_block);
                ASSERT_EQ(kofrel_write_open_filename(h.get(), path.c_str()), KOFREL_OK);
                // Puts a small member in front, so the kernel copy starts with earlier output
                // still to be accounted for, and not at the start of the file.
                write_member_from(h.get(), source, "small", false);
                const int64_t copied = write_member_from(h.get(), source, data, in_kernel);
                EXPECT_EQ(copied, in_kernel ? static_cast<int64_t>(data.size()) : 0);
                // A member after the copy checks that buffer, file offset and padding are still in
                // step once ordinary output resumes.
                write_member_from(h.get(), source, "after", false);
                EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
                archives[in_kernel] = load_file(path);
            }
            EXPECT_TRUE(archives[0] == archives[1]);
            const bool tar = strcmp(format, "pax") == 0 || strcmp(format, "ustar") == 0;
            // Whole last blocks are 10240 bytes for the two tar formats, but 512 for the two cpio
            // ones. Without padding the unit is 1, which any size satisfies.
            const size_t unit = last_block == 0 ? (tar ? 10240 : 512) : last_block > 0 ? 512 : 1;
            EXPECT_EQ(archives[1].size() % unit, 0u);
        }
    }
}

TEST(WriteFromFd, OtherOutputsTakeTheDataCalls) {
    temp_dir dir;
    const std::string data = sample_data(100000);
    const std::string source = dir.file("source");
    save_file(source, "xyz" + data);
    // A pipe and a compressor need the bytes.
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        int fds[2] = {-1, -1};
        std::thread drain;
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_format_pax(h.get()), KOFREL_OK);
        if (variant == 0) {
            ASSERT_EQ(pipe(fds), 0);
            // The 100000 data bytes exceed the default capacity of a Linux pipe, so without a
            // reader running alongside the writes would block for good.
            drain = std::thread([&] {
                char buffer[65536];
                while (read(fds[0], buffer, sizeof buffer) > 0) {
                }
            });
            ASSERT_EQ(kofrel_write_open_fd(h.get(), fds[1]), KOFREL_OK);
        } else {
            ASSERT_EQ(kofrel_write_set_compression_gzip(h.get()), KOFREL_OK);
            ASSERT_EQ(kofrel_write_open_filename(h.get(), dir.file("out").c_str()), KOFREL_OK);
        }
        // 0 means the request was declined and not that it failed; the helper then sends all of
        // the data through kofrel_write_data.
        EXPECT_EQ(write_member_from(h.get(), source, data, true), 0);
        EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
        if (variant == 0) {
            // Closing the writing end is what ends the drain loop, so it has to come before the
            // join. The handle does not close a descriptor the caller passed in.
            close(fds[1]);
            drain.join();
            close(fds[0]);
        }
    }
}
