// Reading from a named file, standard input and a caller's descriptor:
// whole-block seeks on regular files, reading instead on pipes, truncation,
// the skip file, error messages, draining at close, and the empty format.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kofrel_read_private.h"

namespace {

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

std::string read_all(kofrel_read *a) {
    std::string out;
    for (;;) {
        ssize_t avail = 0;
        const void *p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr)
            return avail < 0 ? "<error>" : out;
        out.append(static_cast<const char *>(p), static_cast<size_t>(avail));
        kofrel::read_consume(a, avail);
    }
}

/* The client's skipper, called directly as the pipeline would. */
int64_t client_skip(kofrel_read *a, int64_t request) {
    return a->client_skipper(a, a->filter->data, request);
}

/* The descriptor the next open() will return. */
int next_free_fd() {
    const int probe = ::dup(0);
    ::close(probe);
    return probe;
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

/* Runs `body` in a death-test child: exit 0 when it returns "", else print
 * what it returned and exit 1. */
template <class Body> [[noreturn]] void in_child(Body body) {
    const std::string failure = body();
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        _exit(1);
    }
    _exit(0);
}

class OpenFileTest : public testing::Test {
  protected:
    OpenFileTest() : a(static_cast<kofrel_read *>(kofrel_read_new())) {
        dir = testing::TempDir() + "read_open_XXXXXX";
        EXPECT_NE(mkdtemp(dir.data()), nullptr);
    }
    ~OpenFileTest() override {
        if (a != nullptr)
            kofrel_read_finish(a);
        for (const std::string &f : files)
            ::unlink(f.c_str());
        ::rmdir(dir.c_str());
    }

    std::string write_file(const std::string &name, const std::string &content) {
        const std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        files.push_back(path);
        return path;
    }

    int open_ro(const std::string &path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        return fd;
    }

    void finish() {
        kofrel_read_finish(a);
        a = nullptr;
    }

    kofrel_read *a;
    std::string dir;
    std::vector<std::string> files;
};

/* Writes `content` into a new pipe and closes its write end; returns the
 * read end. */
int pipe_with(const std::string &content) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(p[1]);
    return p[0];
}

/* ---- Regular files -------------------------------------------------------- */

TEST_F(OpenFileTest, NamedFileIsReadRecordedAsSkipFileAndClosed) {
    const std::string content = pattern(25000);
    const std::string path = write_file("a", content);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int fd = next_free_fd();
    ASSERT_EQ(kofrel_read_open_filename(a, path.c_str(), 10240), KOFREL_OK);
    ASSERT_TRUE(fd_is_open(fd));
    EXPECT_TRUE(a->skip_file_set);
    EXPECT_EQ(a->skip_file_dev, st.st_dev);
    EXPECT_EQ(a->skip_file_ino, st.st_ino);
    EXPECT_EQ(read_all(a), content);
    EXPECT_EQ(kofrel_position_compressed(a), 25000);
    finish();
    EXPECT_FALSE(fd_is_open(fd));
}

TEST_F(OpenFileTest, DescriptorIsRecordedAsSkipFileAndLeftOpen) {
    const std::string path = write_file("a", "abc");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int fd = open_ro(path);
    ASSERT_EQ(kofrel_read_open_fd(a, fd, 10240), KOFREL_OK);
    EXPECT_EQ(a->skip_file_ino, st.st_ino);
    EXPECT_EQ(read_all(a), "abc");
    finish();
    EXPECT_TRUE(fd_is_open(fd));
    ::close(fd);
}

TEST_F(OpenFileTest, SkipperSeeksWholeBlocks) {
    const std::string content = pattern(40000);
    const int fd = open_ro(write_file("a", content));
    ASSERT_EQ(kofrel_read_open_fd(a, fd, 10240), KOFREL_OK);
    EXPECT_EQ(client_skip(a, 25000), 20480);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 20480);
    EXPECT_EQ(client_skip(a, 10239), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 20480);
    finish();
    ::close(fd);
}

struct skip_case {
    size_t file_size;
    int64_t skip;
    int64_t result;      /* KOFREL_FATAL for truncated input */
    int64_t compressed;  /* bytes the client delivered or seeked */
};

class FileSkip : public OpenFileTest, public testing::WithParamInterface<skip_case> {};

TEST_P(FileSkip, SeeksThenReadsTheRestAndNeverPastTheEnd) {
    const auto &c = GetParam();
    const std::string content = pattern(c.file_size);
    ASSERT_EQ(kofrel_read_open_filename(a, write_file("a", content).c_str(), 10240), KOFREL_OK);
    EXPECT_EQ(kofrel::read_skip(a, c.skip), c.result);
    EXPECT_EQ(kofrel_position_compressed(a), c.compressed);
    if (c.result == KOFREL_FATAL) {
        const std::string expected = "Truncated input file (needed " + std::to_string(c.skip) +
                                     " bytes, only " + std::to_string(c.file_size) +
                                     " available)";
        EXPECT_EQ(kofrel_error_string(a), expected);
    } else {
        EXPECT_EQ(read_all(a), content.substr(static_cast<size_t>(c.skip)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FileSkip,
    testing::Values(skip_case{40000, 25000, 25000, 30720}, /* seek 20480, read one block */
                    skip_case{20480, 20480, 20480, 20480}, /* to the very end */
                    skip_case{30000, 25000, 25000, 30000}, /* seek 20480, short last block */
                    skip_case{15000, 20480, KOFREL_FATAL, 15000},
                    skip_case{15000, 25000, KOFREL_FATAL, 15000},
                    skip_case{0, 1, KOFREL_FATAL, 0}));

TEST_F(OpenFileTest, TruncatedArchiveFailsTheEntrySkip) {
    /* Only the empty format is at hand, so drive the skip the way a format
     * reader would after a header announced 20480 bytes of data. */
    ASSERT_EQ(kofrel_read_open_filename(a, write_file("a", pattern(12000)).c_str(), 10240),
              KOFREL_OK);
    ASSERT_NE(kofrel::read_ahead(a, 512, nullptr), nullptr);
    kofrel::read_consume(a, 512);
    EXPECT_EQ(kofrel::read_skip(a, 20480), KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(a),
                 "Truncated input file (needed 20480 bytes, only 11488 available)");
}

/* ---- Pipes and seek failures ------------------------------------------------ */

TEST_F(OpenFileTest, PipeIsReadInsteadOfSeekedAndDrainedAtClose) {
    const std::string content = pattern(30000);
    const int rd = pipe_with(content);
    const std::string name = "/dev/fd/" + std::to_string(rd);
    ASSERT_EQ(kofrel_read_open_filename(a, name.c_str(), 10240), KOFREL_OK);
    EXPECT_FALSE(a->skip_file_set);
    EXPECT_EQ(client_skip(a, 25000), 0);
    EXPECT_EQ(kofrel::read_skip(a, 20000), 20000);
    EXPECT_GE(kofrel_position_compressed(a), 20000);
    ssize_t avail = 0;
    const auto *p = static_cast<const char *>(kofrel::read_ahead(a, 1, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, content[20000]);
    finish();
    char byte;
    EXPECT_EQ(::read(rd, &byte, 1), 0) << "the rest of the pipe was drained";
    ::close(rd);
}

TEST_F(OpenFileTest, DescriptorPipeIsNeitherDrainedNorClosed) {
    const int rd = pipe_with("0123456789");
    ASSERT_EQ(kofrel_read_open_fd(a, rd, 4), KOFREL_OK);
    ASSERT_NE(kofrel::read_ahead(a, 1, nullptr), nullptr);
    finish();
    char rest[16];
    EXPECT_EQ(::read(rd, rest, sizeof rest), 6);
    ::close(rd);
}

TEST_F(OpenFileTest, UnseekableDescriptorIsNotSeekedAgain) {
    const int fd = open_ro(write_file("a", pattern(40000)));
    const int other = open_ro(write_file("b", pattern(40000)));
    const int rd = pipe_with("x");
    ASSERT_EQ(kofrel_read_open_fd(a, fd, 10240), KOFREL_OK);

    ASSERT_EQ(::dup2(rd, fd), fd); /* the regular file turns into a pipe */
    EXPECT_EQ(client_skip(a, 25000), 0);
    EXPECT_STREQ(kofrel_error_string(a), "(Empty error message)") << "ESPIPE is no error";

    ASSERT_EQ(::dup2(other, fd), fd); /* seekable again, but the skipper gave up */
    EXPECT_EQ(client_skip(a, 25000), 0);
    EXPECT_EQ(::lseek(other, 0, SEEK_CUR), 0);
    finish();
    for (int d : {fd, other, rd})
        ::close(d);
}

TEST_F(OpenFileTest, SeekErrorIsReportedOnceAndSkippingStops) {
    const int fd = open_ro(write_file("a", pattern(40000)));
    ASSERT_EQ(kofrel_read_open_fd(a, fd, 10240), KOFREL_OK);
    ::close(fd);
    EXPECT_EQ(client_skip(a, 25000), -1);
    EXPECT_EQ(kofrel_errno(a), EBADF);
    EXPECT_STREQ(kofrel_error_string(a), "Error seeking");
    EXPECT_EQ(client_skip(a, 25000), 0);
}

TEST_F(OpenFileTest, SeekErrorOnANamedFileNamesIt) {
    const std::string path = write_file("a", pattern(40000));
    const int fd = next_free_fd();
    ASSERT_EQ(kofrel_read_open_filename(a, path.c_str(), 10240), KOFREL_OK);
    ::close(fd);
    EXPECT_EQ(kofrel::read_skip(a, 25000), KOFREL_FATAL);
    EXPECT_EQ(kofrel_error_string(a), "Error seeking in '" + path + "'")
        << "a failed seek is not also reported as truncation";
    EXPECT_EQ(kofrel_errno(a), EBADF);
}

/* ---- Errors at open and while reading --------------------------------------- */

TEST_F(OpenFileTest, OpenFailuresLeaveTheHandleNew) {
    const std::string missing = dir + "/missing";
    EXPECT_EQ(kofrel_read_open_filename(a, missing.c_str(), 10240), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(a), ENOENT);
    EXPECT_EQ(kofrel_error_string(a), "Failed to open '" + missing + "'");
    EXPECT_EQ(a->state, KOFREL_STATE_NEW);

    EXPECT_EQ(kofrel_read_open_fd(a, -1, 10240), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(a), EBADF);
    EXPECT_STREQ(kofrel_error_string(a), "Can't stat fd -1");
    EXPECT_EQ(a->state, KOFREL_STATE_NEW);

    EXPECT_EQ(kofrel_read_open_file(a, write_file("a", "ok").c_str(), 10240), KOFREL_OK);
    EXPECT_EQ(read_all(a), "ok");
}

TEST_F(OpenFileTest, ReadErrorsNameTheirSource) {
    ASSERT_EQ(kofrel_read_open_filename(a, dir.c_str(), 10240), KOFREL_OK);
    EXPECT_EQ(read_all(a), "<error>");
    EXPECT_EQ(kofrel_errno(a), EISDIR);
    EXPECT_EQ(kofrel_error_string(a), "Error reading '" + dir + "'");
    finish();

    a = static_cast<kofrel_read *>(kofrel_read_new());
    const int fd = open_ro(dir);
    ASSERT_EQ(kofrel_read_open_fd(a, fd, 10240), KOFREL_OK);
    EXPECT_EQ(read_all(a), "<error>");
    EXPECT_EQ(kofrel_error_string(a), "Error reading fd " + std::to_string(fd));
    finish();
    ::close(fd);
}

/* ---- Standard input ------------------------------------------------------------ */

using OpenFileDeathTest = OpenFileTest;

TEST_F(OpenFileDeathTest, NullAndEmptyNamesReadStandardInput) {
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(name == nullptr ? "null" : "empty");
        EXPECT_EXIT(in_child([&]() -> std::string {
                        ::dup2(pipe_with("from a pipe"), 0);
                        if (kofrel_read_open_filename(a, name, 4) != KOFREL_OK)
                            return "open failed";
                        if (a->skip_file_set)
                            return "a pipe is no skip file";
                        if (read_all(a) != "from a pipe")
                            return "wrong data";
                        kofrel_read_finish(a);
                        return fd_is_open(0) ? "" : "standard input was closed";
                    }),
                    testing::ExitedWithCode(0), "");
    }
}

TEST_F(OpenFileDeathTest, StandardInputFromARegularFileSeeks) {
    const std::string path = write_file("a", pattern(40000));
    EXPECT_EXIT(in_child([&]() -> std::string {
                    ::dup2(open_ro(path), 0);
                    if (kofrel_read_open_filename(a, nullptr, 10240) != KOFREL_OK)
                        return "open failed";
                    if (!a->skip_file_set)
                        return "no skip file";
                    if (client_skip(a, 25000) != 20480)
                        return "no seek";
                    return "";
                }),
                testing::ExitedWithCode(0), "");
}

TEST_F(OpenFileDeathTest, ReadErrorOnStandardInputSaysStdin) {
    EXPECT_EXIT(in_child([&]() -> std::string {
                    ::dup2(open_ro(dir), 0);
                    if (kofrel_read_open_filename(a, "", 10240) != KOFREL_OK)
                        return "open failed";
                    read_all(a);
                    return std::string(kofrel_error_string(a)) == "Error reading stdin"
                               ? ""
                               : kofrel_error_string(a);
                }),
                testing::ExitedWithCode(0), "");
}

void ignore_signal(int) {}

TEST_F(OpenFileDeathTest, InterruptedReadIsRetried) {
    EXPECT_EXIT(in_child([&]() -> std::string {
                    int p[2];
                    if (::pipe(p) != 0)
                        return "no pipe";
                    if (::fork() == 0) { /* a writer that is late on purpose */
                        ::usleep(300000);
                        (void)!::write(p[1], "late", 4);
                        _exit(0);
                    }
                    ::close(p[1]);
                    struct sigaction sa = {};
                    sa.sa_handler = ignore_signal; /* no SA_RESTART: read fails with EINTR */
                    ::sigaction(SIGALRM, &sa, nullptr);
                    ::ualarm(50000, 0);
                    ::dup2(p[0], 0);
                    if (kofrel_read_open_filename(a, nullptr, 16) != KOFREL_OK)
                        return "open failed";
                    const std::string got = read_all(a);
                    return got == "late" ? "" : "read gave '" + got + "'";
                }),
                testing::ExitedWithCode(0), "");
}

/* ---- The empty format ------------------------------------------------------------ */

TEST_F(OpenFileTest, EmptyInputIsAnEmptyArchive) {
    ASSERT_EQ(kofrel_read_support_format_all(a), KOFREL_OK);
    ASSERT_EQ(kofrel_read_open_filename(a, write_file("empty", "").c_str(), 10240), KOFREL_OK);
    kofrel_entry *e = nullptr;
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_EOF);
    EXPECT_EQ(kofrel_format(a), KOFREL_FORMAT_EMPTY);
    EXPECT_STREQ(kofrel_format_name(a), "Empty file");
    EXPECT_EQ(kofrel_file_count(a), 1);
}

TEST_F(OpenFileTest, EmptyFormatDeclinesAnyByte) {
    ASSERT_EQ(kofrel_read_support_format_empty(a), KOFREL_OK);
    EXPECT_EQ(kofrel_read_support_format_empty(a), KOFREL_OK) << "registered once";
    ASSERT_EQ(kofrel_read_open_filename(a, write_file("one", "x").c_str(), 10240), KOFREL_OK);
    kofrel_entry *e = nullptr;
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(a), "Unrecognized archive format");
    finish();

    /* An input that cannot be read is not an empty one. */
    a = static_cast<kofrel_read *>(kofrel_read_new());
    ASSERT_EQ(kofrel_read_support_format_empty(a), KOFREL_OK);
    ASSERT_EQ(kofrel_read_open_filename(a, dir.c_str(), 10240), KOFREL_OK);
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_FATAL);
}

} // namespace
