/*
 * late_reports.h: a disk writer that finishes small files on helper
 * threads, as both front ends extract with it.
 *
 * The writer reports a file whose steps did not all go well later, during
 * one of its later calls.  While such reports may be pending, every
 * diagnostic of the program first waits for them, so that the messages
 * keep the order of the members.  A late_reports record lives in the
 * program's state, which outlives the writer; the writer's owner
 * (disk_writer_ptr) unhooks it before the writer is finished.
 *
 * The reporter never ends the run: it notes a fatal failure here, and the
 * program's own flow ends the run or stops after the writer's call.
 */
#ifndef KOFE_LATE_REPORTS_H_INCLUDED
#define KOFE_LATE_REPORTS_H_INCLUDED

#include <memory>

#include "kofrel.h"

namespace kofe {

class late_reports;

/* Finishes a disk writer (kofrel_write_finish), after unhooking the late
 * reports started on it. */
struct disk_writer_deleter {
    late_reports *reports = nullptr;
    void operator()(kofrel_handle *writer) const;
};
using disk_writer_ptr = std::unique_ptr<kofrel_handle, disk_writer_deleter>;

class late_reports {
  public:
    /* What a diagnostic does after waiting when a fatal report has come
     * in: nothing (the program stops at its next check), or end the run
     * with status 1 at once, before the diagnostic is printed. */
    enum class fatal_policy { note, end_run };

    late_reports() = default;
    late_reports(const late_reports &) = delete;
    late_reports &operator=(const late_reports &) = delete;
    ~late_reports() { stop(); }

    /* Has the writer finish small files on its threads and report the
     * failed ones to reporter(cookie, ...); from then on diagnostics wait
     * for the reports.  False, and nothing changed, when the writer does
     * not take a finisher. */
    bool start(disk_writer_ptr &writer, kofrel_write_disk_reporter *reporter, void *cookie,
               fatal_policy policy);
    /* Whether files handed over to the writer's threads may report late. */
    bool active_on(const kofrel_handle *writer) const {
        return writer_ != nullptr && writer_ == writer;
    }
    /* Waits until every file handed over is finished and reported. */
    void deliver() const;

    /* For the reporter: a file failed fatally. */
    void note_fatal() { fatal_ = true; }
    bool fatal_reported() const { return fatal_; }
    /* Ends the run with status 1 once a fatal failure has been reported:
     * called after each call on the writer that may deliver reports. */
    void end_run_if_fatal() const;

    /* Stops waiting for reports: the writer is about to be finished. */
    void stop();

  private:
    static void before_diagnostic(void *self);

    kofrel_handle *writer_ = nullptr;
    fatal_policy policy_ = fatal_policy::note;
    bool fatal_ = false;
};

} // namespace kofe

#endif
