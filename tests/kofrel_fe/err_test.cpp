// Front-end diagnostics: the program name and the format of warnings and
// fatal errors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "err.h"

namespace {

// The name is whatever follows the last slash, so "odd/" gives an empty name and not the fallback;
// only a null argv[0] selects the fallback.
TEST(Progname, FromArgv0) {
    struct {
        const char *argv0;
        const char *expected;
    } const cases[] = {
        {"/usr/local/bin/strunk", "strunk"},
        {"bin/mirrel", "mirrel"},
        {"strunk", "strunk"},
        {nullptr, "fallback"},
        {"odd/", ""},
    };
    for (const auto &c : cases) {
        kofe_set_progname(c.argv0, "fallback");
        EXPECT_STREQ(kofe_progname, c.expected) << (c.argv0 ? c.argv0 : "(null)");
    }
}

// A non-zero error number appends ": " and its strerror text, while zero leaves both out. The
// newline comes from kofe_warnc, and "%%" shows that the format is still expanded when there is no
// error number.
TEST(Warnc, FormatWithAndWithoutErrorText) {
    kofe_progname = "strunk";
    testing::internal::CaptureStderr();
    kofe_warnc(ENOENT, "%s: Cannot stat", "a");
    kofe_warnc(0, "plain %d%%", 5);
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, std::string("strunk: a: Cannot stat: ") + std::strerror(ENOENT) +
                          "\nstrunk: plain 5%\n");
}

TEST(Errc, PrintsLikeWarncThenExitsWithStatus) {
    kofe_progname = "mirrel";
    std::string expected = std::string("^mirrel: gone x: ") + std::strerror(ENOENT) + "\n$";
    // EXPECT_EXIT runs the call in a child process and matches that child's standard error against
    // the regular expression, so the anchors rule out extra output before or after the message.
    EXPECT_EXIT(kofe_errc(3, ENOENT, "gone %s", "x"), testing::ExitedWithCode(3), expected);
    EXPECT_EXIT(kofe_errc(1, 0, "bare"), testing::ExitedWithCode(1), "^mirrel: bare\n$");
}

// The exit is a normal one, so buffered standard output still gets out.
TEST(Errc, FlushesStandardOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // Full buffering keeps the text in the stdio buffer, whatever mode the child inherited, so
        // it reaches the pipe only if the exit flushes it.
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::fputs("[pending output]", stdout);
        kofe_errc(1, 0, "fatal");
    }
    // The parent must drop its own write end, or read would wait forever instead of returning 0
    // once the child has gone.
    close(fds[1]);
    std::string output;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to compare, so this has to hold first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(output.find("[pending output]"), std::string::npos) << output;
    EXPECT_NE(output.find(": fatal\n"), std::string::npos) << output;
}

} // namespace
