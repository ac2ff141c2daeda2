/*
 * The late reports of a disk writer's finisher, waited for before every
 * diagnostic.
 */
#include "late_reports.h"

#include "err.h"

namespace kofe {

// Ties a disk writer's pending reports to the program's diagnostics. A successful start installs a
// hook that waits for the writer before a message goes out, and destroying the writer removes that
// hook before kofrel_write_finish.
void disk_writer_deleter::operator()(kofrel_handle *writer) const {
    if (reports != nullptr && reports->active_on(writer))
        reports->stop();
    kofrel_write_finish(writer);
}

bool late_reports::start(disk_writer_ptr &writer, kofrel_write_disk_reporter *reporter,
                         void *cookie, fatal_policy policy) {
    if (kofrel_write_disk_set_finisher(writer.get(), reporter, cookie) != KOFREL_OK)
        return false;
    writer_ = writer.get();
    policy_ = policy;
    // Set only after the finisher is accepted, so a refusal leaves the deleter with nothing to
    // stop.
    writer.get_deleter().reports = this;
    kofe_set_diagnostic_hook(before_diagnostic, this);
    return true;
}

void late_reports::deliver() const {
    if (writer_ != nullptr)
        kofrel_write_disk_wait(writer_);
}

void late_reports::end_run_if_fatal() const {
    if (fatal_)
        end_run(1);
}

void late_reports::stop() {
    if (writer_ == nullptr)
        return;
    // Makes a second stop, such as the destructor's after the deleter's, return without touching
    // the hook.
    writer_ = nullptr;
    kofe_set_diagnostic_hook(nullptr, nullptr);
}

void late_reports::before_diagnostic(void *self) {
    const auto *reports = static_cast<const late_reports *>(self);
    reports->deliver();
    if (reports->policy_ == fatal_policy::end_run)
        reports->end_run_if_fatal();
}

} // namespace kofe
