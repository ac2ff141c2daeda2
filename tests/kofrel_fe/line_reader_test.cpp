// The name-list reader: separators, buffer growth, standard input and the
// fatal errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "line_reader.h"

namespace {

using names = std::vector<std::string>;

// Gives each test a fresh temporary directory. Files made through write_file are recorded in
// files_, because TearDown has to unlink them before rmdir can remove the directory.
class LineReader : public testing::Test {
  protected:
    void SetUp() override {
        kofe_progname = "tester";
        // mkdtemp replaces the six X characters in place, so it needs a writable string; dir_
        // takes the finished path only after the call has succeeded.
        std::string pattern = testing::TempDir() + "line_reader_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const std::string &file : files_)
            unlink(file.c_str());
        rmdir(dir_.c_str());
    }

    // The number of files written so far makes the name, so successive calls give list0, list1 and
    // so on without overwriting. Binary mode and an explicit size keep NUL and carriage return
    // bytes intact.
    std::string write_file(const std::string &bytes) {
        std::string path = dir_ + "/list" + std::to_string(files_.size());
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }

    // Copies each name before asking for the next one, then calls once more after the first null
    // to check that the end is stable.
    static names read_all(const std::string &path, int nul_separated) {
        kofe_line_reader_ptr reader(kofe_line_reader(path.c_str(), nul_separated));
        names result;
        while (const char *name = kofe_line_reader_next(reader.get()))
            result.emplace_back(name);
        EXPECT_EQ(kofe_line_reader_next(reader.get()), nullptr) << "the end stays the end";
        return result;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(LineReader, Separators) {
    using namespace std::string_literals;
    // In line mode both \r and \n separate, and empty names vanish, so "a\r\rb\n" gives two names.
    // In NUL mode empty names count: "a\0\0b" gives three. A final NUL closes a name without
    // opening another, so "\0" is one empty name and an empty file is none. The s suffix keeps the
    // bytes after an embedded NUL.
    struct {
        std::string bytes;
        int nul_separated;
        names expected;
    } const cases[] = {
        {"a\n\nb\r\nc", 0, {"a", "b", "c"}},
        {"a\r\rb\n", 0, {"a", "b"}},
        {" a \t\n", 0, {" a \t"}},
        {"", 0, {}},
        {"\n\r\n\n", 0, {}},
        {"a\0\0b"s, 1, {"a", "", "b"}},
        {"a\nb\0c\0"s, 1, {"a\nb", "c"}},
        {"\0"s, 1, {""}},
        {"", 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.nul_separated ? " NUL mode" : ""));
        EXPECT_EQ(read_all(write_file(c.bytes), c.nul_separated), c.expected);
    }
}

// Names that straddle buffer refills and a name longer than the first
// buffer come back whole.
TEST_F(LineReader, LongNamesAndRefills) {
    // Distinct first and last bytes make a lost or shifted end visible in a name that is otherwise
    // uniform.
    std::string long_name(20000, 'x');
    long_name[0] = 'a';
    long_name[19999] = 'z';
    for (int nul_separated = 0; nul_separated < 2; ++nul_separated) {
        // Here the name ends at the end of the file with no separator after it.
        EXPECT_EQ(read_all(write_file(long_name), nul_separated), names{long_name});
        const char separator = nul_separated ? '\0' : '\n';
        EXPECT_EQ(read_all(write_file("b" + std::string(1, separator) + long_name + separator + "c"),
                           nul_separated),
                  (names{"b", long_name, "c"}));
    }

    names many;
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        // The letter run cycles through 1 to 23 bytes, so i = 25 gives "zzz25", and separators
        // fall at varying offsets in the buffer. Even entries end in "\r\n"; a pair split by a
        // refill must still not produce an empty name.
        many.push_back(std::string(1 + i % 23, static_cast<char>('a' + i % 26)) + std::to_string(i));
        bytes += many.back() + (i % 2 ? "\n" : "\r\n");
    }
    EXPECT_EQ(read_all(write_file(bytes), 0), many);
}

TEST_F(LineReader, DashReadsStandardInputAndLeavesItOpen) {
    // Runs in the child process of EXPECT_EXIT, so replacing standard input does not disturb the
    // test program. Exit codes 10 to 13 tell which step failed.
    auto read_from_stdin = [] {
        int fds[2];
        if (pipe(fds) != 0)
            std::exit(10);
        const char input[] = "one\ntwo\r\n";
        if (write(fds[1], input, sizeof input - 1) != static_cast<ssize_t>(sizeof input - 1))
            std::exit(11);
        // Once this is closed, the reader meets the end of input after "two" instead of blocking.
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        kofe_line_reader_ptr reader(kofe_line_reader("-", 0));
        names got;
        while (const char *name = kofe_line_reader_next(reader.get()))
            got.emplace_back(name);
        if (got != names{"one", "two"})
            std::exit(12);
        // F_GETFD fails on a closed descriptor, so this detects whether reading to the end closed
        // standard input.
        if (fcntl(STDIN_FILENO, F_GETFD) == -1)
            std::exit(13);
        std::exit(0);
    };
    EXPECT_EXIT(read_from_stdin(), testing::ExitedWithCode(0), "");
}

TEST_F(LineReader, MissingFileIsFatal) {
    std::string path = dir_ + "/missing";
    EXPECT_EXIT(kofe_line_reader(path.c_str(), 0), testing::ExitedWithCode(1),
                "^tester: Couldn't open " + path + ": " + std::strerror(ENOENT) + "\n$");
}

TEST_F(LineReader, ReadErrorIsFatal) {
    // A directory can be opened for reading but not read, so the error is expected from the first
    // kofe_line_reader_next call and not from the open.
    auto read_directory = [this] {
        kofe_line_reader_ptr reader(kofe_line_reader(dir_.c_str(), 0));
        kofe_line_reader_next(reader.get());
    };
    EXPECT_EXIT(read_directory(), testing::ExitedWithCode(1),
                "^tester: Can't read " + dir_ + ": " + std::strerror(EISDIR) + "\n$");
}

} // namespace
