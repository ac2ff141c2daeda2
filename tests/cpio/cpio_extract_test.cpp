// mirrel's copy-in: the late reports of the disk writer's finisher, told
// as the member's own calls would have told them and never ending the run
// inside the library, and the mode handing its exit status back to main.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "cpio.h"
#include "cpio_test_archive.h"
#include "err.h"

namespace {

/* One step of a late report: its status, error number and message. */
struct step {
    int status = KOFREL_OK;
    int error_number = 0;
    const char *message = nullptr;
};

kofrel_write_disk_report report_of(const char *path, step header, step data, step finish) {
    kofrel_write_disk_report report{};
    report.pathname = path;
    report.header_status = header.status;
    report.header_errno = header.error_number;
    report.header_message = header.message;
    report.data_status = data.status;
    report.data_errno = data.error_number;
    report.data_message = data.message;
    report.finish_status = finish.status;
    report.finish_errno = finish.error_number;
    report.finish_message = finish.message;
    return report;
}

TEST(ReportLateMember, StepsAreToldInTurn) {
    kofe_progname = "mirrel";
    cpio_state state;
    const kofrel_write_disk_report refused =
        report_of("d/refused", {KOFREL_FAILED, EACCES, "Can't create 'd/refused'"}, {}, {});
    const kofrel_write_disk_report late =
        report_of("d/late", {}, {KOFREL_WARN, KOFREL_ERRNO_FILE_FORMAT, "Short write"},
                  {KOFREL_WARN, EPERM, "Can't set owner"});
    testing::internal::CaptureStderr();
    report_late_member(&state, &refused);
    report_late_member(&state, &late);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("d/refused: Can't create 'd/refused': ") + std::strerror(EACCES) +
                  "\nd/late: Short write\nd/late: Can't set owner: " + std::strerror(EPERM) +
                  "\n");
    EXPECT_EQ(state.refused_late, "d/refused");
    EXPECT_EQ(state.exit_status, 1);
    EXPECT_FALSE(state.late_reports.fatal_reported());
}

// A fatal report returns to the library; what comes after it is not told,
// and the run ends at the program's next check.
TEST(ReportLateMember, AFatalReportIsNotedNotEnded) {
    kofe_progname = "mirrel";
    cpio_state state;
    const kofrel_write_disk_report fatal =
        report_of("a", {KOFREL_FATAL, ENOMEM, "Out of memory"}, {KOFREL_FAILED, 0, "never"}, {});
    const kofrel_write_disk_report after = report_of("b", {}, {}, {KOFREL_FAILED, 0, "never"});
    testing::internal::CaptureStderr();
    report_late_member(&state, &fatal);
    report_late_member(&state, &after);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("a: Out of memory: ") + std::strerror(ENOMEM) + "\n");
    EXPECT_TRUE(state.late_reports.fatal_reported());
    EXPECT_EXIT(state.late_reports.end_run_if_fatal(), testing::ExitedWithCode(1), "^$");
}

/* Runs in a directory of its own, which holds the archive. */
class CopyIn : public testing::Test {
  protected:
    void SetUp() override {
        kofe_progname = "mirrel";
        char pattern[] = "/tmp/mirrel_copy_in_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        ASSERT_EQ(getcwd(previous, sizeof previous), previous);
        ASSERT_EQ(chdir(directory.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous), 0);
        std::filesystem::remove_all(directory);
    }
    static std::string contents(const char *path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string directory;
    char previous[4096];
};

TEST_F(CopyIn, ReturnsTheRunsExitStatus) {
    write_newc_archive("in.cpio", {{"a", "hello\n"}, {"../outside", "no\n"}, {"b", "bye\n"}});
    cpio_state state;
    state.file_name = "in.cpio";
    state.quiet = 1;
    testing::internal::CaptureStderr();
    const int status = mode_in(state);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << messages;
    EXPECT_NE(messages.find("../outside"), std::string::npos) << messages;
    EXPECT_EQ(contents("a"), "hello\n");
    EXPECT_EQ(contents("b"), "bye\n");
    EXPECT_NE(access("../outside", F_OK), 0);
}

} // namespace
