/*
 * mirrel's copy-in mode (-i): the members of the archive go through the
 * disk writer onto the disk.
 *
 * Small files may be finished on the writer's helper threads, which report
 * a failure late (report_late_member); every message first waits for those
 * reports, so that the messages keep the order of the members.  Hard links
 * are kept in step with what was written: a link may only point at a file
 * this run wrote.
 */
#include "cpio.h"

#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

#include "err.h"

namespace {

/* Removes the leading "/" of a member name or link target, so that an
 * archive cannot reach outside the directory it is extracted in. */
void make_relative(cpio_state &state, kofrel_entry *entry, bool hard_link) {
    const char *text = hard_link ? kofrel_entry_hardlink(entry) : kofrel_entry_pathname(entry);
    if (text == nullptr || text[0] != '/')
        return;
    if (!state.warned_leading_slash) {
        kofe_warnc(0, "Removing leading '/' from member names");
        state.warned_leading_slash = true;
    }
    while (*text == '/')
        ++text;
    const std::string relative = text[0] != '\0' ? text : ".";
    if (hard_link)
        kofrel_entry_copy_hardlink(entry, relative.c_str());
    else
        kofrel_entry_copy_pathname(entry, relative.c_str());
}

/* ---- Messages ------------------------------------------------------------ */

/* After a call on the writer, which may have delivered late reports: a
 * fatal one ends the run, as the member's own fatal status would have. */
void end_run_after_late_fatal(const cpio_state &state) { state.late_reports.end_run_if_fatal(); }

/* "name: message" on standard error, and ": reason" when the error number
 * is the system's; the late reports come first (inside the reporter, the
 * writer hands out none). */
void print_member_problem(const cpio_state &state, const char *path, const char *message,
                          int error_number) {
    state.late_reports.deliver();
    kofe_before_stderr();
    print_escaped(stderr, path != nullptr ? path : "", ": ");
    print_escaped(stderr, message != nullptr ? message : "");
    kofe::print_system_reason(stderr, error_number);
    std::fputc('\n', stderr);
}

/* The disk writer's failure for the member, told after the late reports
 * of the members before it; a fatal one among them ends the run first. */
void report_member_problem(const cpio_state &state, kofrel_handle *writer, const char *path) {
    state.late_reports.deliver();
    end_run_after_late_fatal(state);
    print_member_problem(state, path, kofrel_error_string(writer), kofrel_errno(writer));
}

/* Copies one member's data to the disk writer.  When the archive cannot
 * be read on, the member is finished first, so that it keeps the bytes
 * that arrived, and the run ends. */
int extract_data(const cpio_state &state, kofrel_handle *reader, kofrel_handle *writer,
                 const char *path) {
    int writer_failed = 0;
    const int r = kofrel_read_data_into_writer(reader, writer, &writer_failed);
    end_run_after_late_fatal(state);
    if (r == KOFREL_OK)
        return KOFREL_OK;
    if (writer_failed && r < KOFREL_WARN) {
        /* The header of a file whose creation had been put off failed as
         * the archive ended: told as a refused header is. */
        report_member_problem(state, writer, path);
        return r;
    }
    if (!writer_failed) {
        kofrel_write_finish_entry(writer);
        kofe_safe_errc(1, kofe::system_error(reader), "%s: %s", path != nullptr ? path : "",
                       kofrel_error_string(reader));
    }
    report_member_problem(state, writer, path);
    return r;
}

/* Small files are finished on a helper thread unless names are printed as
 * members go (-v) or asked for (-r), where a late report would stand
 * under the wrong name.  A late fatal report ends the run before the next
 * message, as a fatal status in turn does. */
void start_finisher(cpio_state &state, kofe::disk_writer_ptr &writer) {
    if (state.verbose || state.rename_interactive)
        return;
    state.late_reports.start(writer, report_late_member, &state,
                             kofe::late_reports::fatal_policy::end_run);
}

/* The input's device and inode, which no member may overwrite. */
void protect_input(const cpio_state &state, kofrel_handle *writer) {
    struct stat st;
    const int r = state.file_name != nullptr ? stat(state.file_name, &st) : fstat(0, &st);
    if (r == 0)
        kofrel_write_disk_set_skip_file(writer, st.st_dev, st.st_ino);
}

/* ---- Hard links ------------------------------------------------------------ */

/* What copy-in wrote for the members that may be hard-link targets, by
 * their names in the archive (leading "/" removed): the name on disk and
 * whether the file got its data yet.  A link may only point at a file
 * this run wrote; the first link of a group whose target was skipped or
 * refused takes the target's place. */
struct written_link {
    std::string path;
    bool has_data = false;
};
using written_links = std::unordered_map<std::string, written_link>;

/* A link count of 0 means unknown (tar headers carry none), so such a
 * member may be a target as well. */
bool may_be_link_target(kofrel_entry *entry) {
    return kofrel_entry_nlink(entry) != 1 && kofrel_entry_filetype(entry) != KOFREL_TYPE_DIR;
}

/* Points the member's hard link at what was written for its target, or
 * makes it a file of its own when nothing was. */
void redirect_hard_link(const written_links &links, kofrel_entry *entry) {
    const char *target = kofrel_entry_hardlink(entry);
    if (target == nullptr)
        return;
    const auto found = links.find(target);
    if (found == links.end())
        kofrel_entry_copy_hardlink(entry, nullptr);
    else if (found->second.path != target)
        kofrel_entry_copy_hardlink(entry, found->second.path.c_str());
}

void record_written(written_links &links, kofrel_entry *entry, const std::string &name,
                    const std::string &link_target) {
    if (!may_be_link_target(entry) && link_target.empty())
        return;
    const char *path = kofrel_entry_pathname(entry);
    const bool has_data = kofrel_entry_size(entry) > 0;
    for (const std::string *key : {&name, &link_target}) {
        if (key->empty())
            continue;
        written_link &link = links.try_emplace(*key, written_link{path ? path : "", false})
                                 .first->second;
        link.has_data = link.has_data || has_data;
    }
}

/* A member the links may name, whose file the disk writer may create
 * after its turn: whether it did is known once its report is in. */
bool may_be_refused_late(const cpio_state &state, kofrel_handle *writer, kofrel_entry *entry,
                         const std::string &link_target) {
    return state.late_reports.active_on(writer) &&
           (may_be_link_target(entry) || !link_target.empty());
}

/* Before such a member: the reports of the members before it are all in,
 * so that the only refusal noted from here on is its own (a report may
 * come as early as its own finishing, or as late as the wait after it). */
void await_earlier_refusals(cpio_state &state, kofrel_handle *writer) {
    kofrel_write_disk_wait(writer);
    end_run_after_late_fatal(state);
    state.refused_late.clear();
}

bool refused_late(cpio_state &state, kofrel_handle *writer, kofrel_entry *entry) {
    kofrel_write_disk_wait(writer);
    end_run_after_late_fatal(state);
    const char *path = kofrel_entry_pathname(entry);
    return state.refused_late == (path != nullptr ? path : "");
}

/* The name a member's hard-link target has in the bookkeeping. */
std::string link_key(const cpio_state &state, const char *target) {
    if (!state.insecure)
        while (*target == '/')
            ++target;
    return target;
}

/* ---- Members --------------------------------------------------------------- */

/* A header or finish status of the member: a fatal one ends the run, a
 * failure fails it. */
void check_write_status(cpio_state &state, kofrel_handle *writer, int status, const char *path) {
    end_run_after_late_fatal(state);
    if (status < KOFREL_OK)
        report_member_problem(state, writer, path);
    if (status == KOFREL_FATAL)
        kofe::end_run(1);
    if (status < KOFREL_WARN)
        state.exit_status = 1;
}

/* Header, data and metadata of one member; false when the disk writer
 * refused the header. */
bool write_member(cpio_state &state, kofrel_handle *reader, kofrel_handle *writer,
                  kofrel_entry *entry) {
    const char *path = kofrel_entry_pathname(entry);
    const int r = kofrel_write_header(writer, entry);
    check_write_status(state, writer, r, path);
    if (r < KOFREL_WARN)
        return false;
    if (kofrel_entry_size(entry) > 0 && extract_data(state, reader, writer, path) != KOFREL_OK)
        state.exit_status = 1;
    /* Owner, mode and times are set here; a failure belongs to this
     * member, not to the next one. */
    check_write_status(state, writer, kofrel_write_finish_entry(writer), path);
    return true;
}

/* A member left out by the patterns may still carry the data of links
 * that were written without it (newc puts the data on the last link):
 * the data goes into the file those links name. */
void deliver_link_data(cpio_state &state, kofrel_handle *reader, kofrel_handle *writer,
                       kofrel_entry *entry, written_links &links) {
    const char *target = kofrel_entry_hardlink(entry);
    if (target == nullptr || kofrel_entry_size(entry) <= 0)
        return;
    const auto found = links.find(link_key(state, target));
    if (found == links.end() || found->second.has_data)
        return;
    written_link &link = found->second;
    kofrel_entry_copy_pathname(entry, link.path.c_str());
    kofrel_entry_copy_hardlink(entry, link.path.c_str());
    impose_owner(state, entry);
    if (write_member(state, reader, writer, entry))
        link.has_data = true;
}

/* One member from the archive to the disk. */
void extract_member(cpio_state &state, kofrel_handle *reader, kofrel_handle *writer,
                    kofrel_entry *entry, written_links &links) {
    if (!state.insecure) {
        make_relative(state, entry, false);
        make_relative(state, entry, true);
    }
    const char *archived = kofrel_entry_pathname(entry);
    const std::string name = archived != nullptr ? archived : "";
    const char *target = kofrel_entry_hardlink(entry);
    const std::string link_target = target != nullptr ? target : "";

    if (state.rename_interactive) {
        const char *answer = cpio_rename(state, name.c_str());
        if (answer == nullptr)
            return;
        if (answer != name)
            kofrel_entry_copy_pathname(entry, answer);
    }
    const char *path = kofrel_entry_pathname(entry);
    if (state.verbose)
        print_escaped(stdout, path != nullptr ? path : "", "\n");
    impose_owner(state, entry);
    redirect_hard_link(links, entry);
    const bool late = may_be_refused_late(state, writer, entry, link_target);
    if (late)
        await_earlier_refusals(state, writer);
    if (write_member(state, reader, writer, entry) &&
        !(late && refused_late(state, writer, entry)))
        record_written(links, entry, name, link_target);
}

} // namespace

void report_late_member(void *cookie, const kofrel_write_disk_report *report) {
    auto *state = static_cast<cpio_state *>(cookie);
    /* The run ends after the call that delivered a fatal report; what is
     * reported after it would never have been told. */
    if (state->late_reports.fatal_reported())
        return;
    if (report->header_status != KOFREL_OK) {
        print_member_problem(*state, report->pathname, report->header_message,
                             report->header_errno);
        if (report->header_status == KOFREL_FATAL) {
            state->late_reports.note_fatal();
            return;
        }
        if (report->header_status < KOFREL_WARN) {
            state->exit_status = 1;
            try {
                state->refused_late = report->pathname;
            } catch (const std::bad_alloc &) {
                /* No exception may cross the library; without the name, a
                 * link to the member is not redirected. */
                state->refused_late.clear();
            }
        }
    }
    if (report->data_status != KOFREL_OK) {
        print_member_problem(*state, report->pathname, report->data_message, report->data_errno);
        state->exit_status = 1;
    }
    if (report->finish_status < KOFREL_OK)
        print_member_problem(*state, report->pathname, report->finish_message,
                             report->finish_errno);
    if (report->finish_status == KOFREL_FATAL)
        state->late_reports.note_fatal();
    if (report->finish_status < KOFREL_WARN)
        state->exit_status = 1;
}

int mode_in(cpio_state &state) {
    kofe::disk_writer_ptr writer(kofrel_write_disk_new());
    if (!writer)
        kofe_errc(1, 0, "Couldn't allocate restore object");
    if (kofrel_write_disk_set_options(writer.get(), state.extract_flags) != KOFREL_OK)
        fatal_with_error(writer.get(), false);
    protect_input(state, writer.get());
    start_finisher(state, writer);
    kofe::read_handle_ptr reader = open_archive(state);

    written_links links;
    while (kofrel_entry *entry = next_member(reader.get())) {
        if (kofe_excluded(state.patterns, kofrel_entry_pathname(entry)))
            deliver_link_data(state, reader.get(), writer.get(), entry, links);
        else
            extract_member(state, reader.get(), writer.get(), entry, links);
    }

    if (kofrel_read_close(reader.get()) != KOFREL_OK)
        fatal_with_error(reader.get(), false);
    leave_input_after_archive(state, reader.get());
    const int closed = kofrel_write_close(writer.get());
    end_run_after_late_fatal(state);
    if (closed != KOFREL_OK)
        fatal_with_error(writer.get(), false);
    print_block_count(state, kofrel_position_uncompressed(reader.get()));
    reader.reset();
    writer.reset();
    return state.exit_status;
}
