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

// Checks the front ends' diagnostics by the exact text they leave on standard error and by how the
// process ends. The program name is a global that outlasts a test, so tests that compare whole
// lines set it first. Functions that exit run in a child process, through EXPECT_EXIT or a fork,
// and the last tests cover error number filtering and the diagnostic hook.
TEST(Progname, FromArgv0) {
    // The name is what follows the last slash, so "odd/" gives an empty name; the fallback serves
    // a null argv0.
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

// A nonzero error number adds ": " and the system's text, 0 adds nothing, and the line end is
// supplied in both cases.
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
    // The exit status (3) and the error number (ENOENT) are separate arguments; only the latter
    // shows in the text.
    EXPECT_EXIT(kofe_errc(3, ENOENT, "gone %s", "x"), testing::ExitedWithCode(3), expected);
    EXPECT_EXIT(kofe_errc(1, 0, "bare"), testing::ExitedWithCode(1), "^mirrel: bare\n$");
}

// Names and library messages are escaped; the program name, the system's
// text and the line end are not.
TEST(SafeWarnc, EscapesTheMessageOnly) {
    kofe_progname = "mirrel";
    testing::internal::CaptureStderr();
    // The escape byte 0x1b comes out as octal \033 and the bell as \a, so neither reaches the
    // terminal raw.
    kofe_safe_warnc(ENOENT, "Can't lstat %s", "a\x1b]0;x\a");
    kofe_safe_warnc(0, "%s: %s", "b\r", "Cannot extract through symlink c\x7f");
    kofe_safe_warnc(0, "plain %s", "name");
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, std::string("mirrel: Can't lstat a\\033]0;x\\a: ") + std::strerror(ENOENT) +
                          "\nmirrel: b\\r: Cannot extract through symlink c\\177\n"
                          "mirrel: plain name\n");
}

TEST(SafeErrc, PrintsLikeSafeWarncThenExits) {
    kofe_progname = "strunk";
    // Two line ends are expected: the one the format ends with is kept and the function adds its
    // own.
    EXPECT_EXIT(kofe_safe_errc(2, 0, "Couldn't exclude %s\n", "x\x1b"),
                testing::ExitedWithCode(2), "^strunk: Couldn't exclude x\\\\033\n\n$");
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
        // Full buffering holds the short text in memory, so it reaches the pipe only if the exit
        // flushes stdio; _exit would lose it.
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::fputs("[pending output]", stdout);
        kofe_errc(1, 0, "fatal");
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // hang.
    close(fds[1]);
    std::string output;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(output.find("[pending output]"), std::string::npos) << output;
    // The program name isn't set in this test, so the match starts at the colon after it.
    EXPECT_NE(output.find(": fatal\n"), std::string::npos) << output;
}

// strunk's create modes add the system's text for the number of a damaged
// archive; every other message leaves it out, as it leaves out the
// library's own negative numbers.
TEST(SystemErrno, WhichNumbersHaveASystemText) {
    // omitted is the result expected by default, shown the one with format_errno::shown; 0 means
    // no system text.
    struct {
        int error_number;
        int omitted;
        int shown;
    } const cases[] = {
        {ENOENT, ENOENT, ENOENT},
        {KOFREL_ERRNO_FILE_FORMAT, 0, KOFREL_ERRNO_FILE_FORMAT},
        {0, 0, 0},
        {KOFREL_ERRNO_MISC, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kofe::system_errno(c.error_number), c.omitted) << c.error_number;
        EXPECT_EQ(kofe::system_errno(c.error_number, kofe::format_errno::shown), c.shown)
            << c.error_number;
    }
}

// The three calls share one capture, so the single ": " and text, with no line end, must come from
// ENOSPC alone.
TEST(SystemErrno, ReasonFollowsOnlyASystemNumber) {
    testing::internal::CaptureStderr();
    kofe::print_system_reason(stderr, ENOSPC);
    kofe::print_system_reason(stderr, KOFREL_ERRNO_FILE_FORMAT);
    kofe::print_system_reason(stderr, KOFREL_ERRNO_MISC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(": ") + std::strerror(ENOSPC));
}

// The hook gets its cookie before each diagnostic, and not once removed.
TEST(DiagnosticHook, RunsWithItsCookieBeforeEachMessage) {
    kofe_progname = "mirrel";
    std::string seen;
    kofe_set_diagnostic_hook([](void *cookie) { *static_cast<std::string *>(cookie) += "[hook]"; },
                             &seen);
    testing::internal::CaptureStderr();
    kofe_warnc(0, "one");
    kofe_safe_warnc(0, "two");
    // The cookie points at a local string, so the hook has to be removed before the test returns.
    kofe_set_diagnostic_hook(nullptr, nullptr);
    kofe_warnc(0, "three");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mirrel: one\nmirrel: two\nmirrel: three\n");
    EXPECT_EQ(seen, "[hook][hook]");
}

} // namespace
