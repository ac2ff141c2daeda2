// The late reports of a disk writer's finisher: diagnostics wait for them
// while the writer lives, a fatal one ends the run before the next message
// where the program asks for that, and the writer's owner unhooks them
// before the writer is finished.
#include <gtest/gtest.h>

#include <string>

#include "err.h"
#include "late_reports.h"

namespace {

extern "C" void ignore_report(void *, const kofrel_write_disk_report *) {}

using policy = kofe::late_reports::fatal_policy;

class LateReports : public testing::Test {
  protected:
    void SetUp() override {
        kofe_progname = "mirrel";
        writer.reset(kofrel_write_disk_new());
        ASSERT_TRUE(writer);
    }
    kofe::late_reports reports;
    kofe::disk_writer_ptr writer;
};

TEST_F(LateReports, ANotedFatalLeavesDiagnosticsToTheProgram) {
    ASSERT_TRUE(reports.start(writer, ignore_report, nullptr, policy::note));
    EXPECT_TRUE(reports.active_on(writer.get()));
    reports.note_fatal();
    testing::internal::CaptureStderr();
    kofe_warnc(0, "still told");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mirrel: still told\n");
    EXPECT_TRUE(reports.fatal_reported());
}

TEST_F(LateReports, AFatalReportEndsTheRunBeforeTheNextMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(reports.start(writer, ignore_report, nullptr, policy::end_run));
    reports.note_fatal();
    EXPECT_EXIT(kofe_warnc(0, "never told"), testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(reports.end_run_if_fatal(), testing::ExitedWithCode(1), "^$");
}

TEST_F(LateReports, FinishingTheWriterUnhooksItsReports) {
    ASSERT_TRUE(reports.start(writer, ignore_report, nullptr, policy::end_run));
    writer.reset();
    reports.note_fatal();
    testing::internal::CaptureStderr();
    kofe_warnc(0, "told after the writer");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mirrel: told after the writer\n");
}

} // namespace
