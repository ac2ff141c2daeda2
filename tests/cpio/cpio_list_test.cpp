// mirrel's listing: the long lines with numeric ids (-n shows an id as a
// signed 32-bit number), and the mode handing its exit status back to main.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

#include "cpio.h"
#include "cpio_test_archive.h"
#include "err.h"

namespace {

/* Marks a child that got back from the mode. */
constexpr int returned_marker = 100;

/* Lists the archive with -itn and ends the process: with the marker when
 * the mode returned 0 after printing `expected`, else with what it printed
 * on standard error.  A mode that ended the run itself never gets here. */
[[noreturn]] void list_and_mark(const char *path, const std::string &expected) {
    cpio_state state;
    state.file_name = path;
    state.numeric_ids = 1;
    state.listing.set_clock(1700000000);
    testing::internal::CaptureStdout();
    const int status = mode_list(state);
    std::fflush(stdout);
    const std::string lines = testing::internal::GetCapturedStdout();
    if (status == 0 && lines == expected)
        std::_Exit(returned_marker);
    std::fprintf(stderr, "status %d, listed:\n%s", status, lines.c_str());
    std::_Exit(1);
}

TEST(ListMode, NumericLongLinesThenTheBlockCount) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TZ", "UTC", 1);
    tzset();
    kofe_progname = "mirrel";
    char path[] = "/tmp/mirrel_list_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    write_newc_archive(path, {{"small", "12345", 1000, 100, 1700000000 - 60},
                              {"old", "", 4294967295, 7, 86400}});
    EXPECT_EXIT(list_and_mark(path, "-rw-r--r--   1 1000     100             5 Nov 14 22:12 small\n"
                                    "-rw-r--r--   1 -1       7               0 Jan  2  1970 old\n"),
                testing::ExitedWithCode(returned_marker), "^1 block\n$");
    std::remove(path);
}

} // namespace
