// Tests of decoding ahead: a decompression stage on the library's own file
// client runs on a worker thread.  What comes out must be what the stage
// gives on its own, a failure must come after the bytes decoded before it,
// and a handle closed in the middle must stop the worker cleanly.
#include "kofrel_read_compression_test_util.h"

#include <fcntl.h>

namespace {

using namespace read_test;

struct compressor {
    const char *name;
    const char *command;
    const char *failure; // the message of a stream cut short
};

const compressor compressors[] = {
    {"gzip", "gzip -c", "Truncated gzip input"},
    {"bzip2", "bzip2 -c", nullptr},
    {"xz", "xz -c", nullptr},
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

TEST(ReadFilterWorker, DecodesFilesAsTheStageDoes) {
    for (const compressor &c : compressors) {
        SCOPED_TRACE(c.name);
        const std::string packed = run_tool(c.command, large_sample());
        TempFile file(packed);
        const decoded d = decode_file(file.path());
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.compression, c.name);
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_TRUE(d.output == large_sample()) << d.output.size();
    }
}

TEST(ReadFilterWorker, FailureComesAfterTheBytesBeforeIt) {
    for (const compressor &c : compressors) {
        SCOPED_TRACE(c.name);
        const std::string packed = run_tool(c.command, large_sample());
        TempFile file(packed.substr(0, packed.size() / 2));
        const decoded d = decode_file(file.path());
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_TRUE(failed(d));
        EXPECT_FALSE(d.error.empty());
        if (c.failure != nullptr) {
            EXPECT_EQ(d.error, c.failure);
        }
        EXPECT_GT(d.output.size(), size_t{512} << 10) << "the bytes decoded before the cut";
        EXPECT_TRUE(large_sample().compare(0, d.output.size(), d.output) == 0);
    }
}

TEST(ReadFilterWorker, ClosingEarlyStopsTheWorker) {
    for (const compressor &c : compressors) {
        SCOPED_TRACE(c.name);
        TempFile file(run_tool(c.command, large_sample()));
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

} // namespace
