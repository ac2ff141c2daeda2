/*
 * The list (-t) and extract (-x) modes of strunk.  Both walk the archive
 * with one loop: the library recognises the compression and the format,
 * entries are filtered by time and by the include and exclude patterns,
 * and each survivor is either listed or renamed and extracted.  At the end
 * every include pattern that matched nothing is reported.
 */
#include "strunk.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "err.h"
#include "number.h"
#include "owners.h"
#include "stdin_offset.h"

namespace {

constexpr size_t default_read_block_bytes = 10240;
/* Damaged headers are dropped one by one; a reader that asks for a retry
 * without moving on must not keep the loop spinning. */
constexpr int max_retries_in_place = 2;

/* What the extraction progress callback reports on. */
struct progress_record {
    strunk_state *state;
    kofrel_handle *archive;
    kofrel_entry *entry;
};

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

/* The symbol tables and the filename table of an ar archive index it for
 * linkers and for ar itself: binutils ar neither lists nor extracts them. */
bool is_ar_index(kofrel_handle *a, kofrel_entry *entry) {
    if ((kofrel_format(a) & KOFREL_FORMAT_BASE_MASK) != KOFREL_FORMAT_AR)
        return false;
    const std::string_view path = text_or_empty(kofrel_entry_pathname(entry));
    return path == "/" || path == "//" || path == "/SYM64/" || path.starts_with("__.SYMDEF");
}

/* ---- Files finished after their entry ------------------------------------ */

/* "name: message: reason", as extract_entry puts a failure of the writer. */
extern "C" void report_late_file(void *cookie, const kofrel_write_disk_report *report) {
    auto *state = static_cast<strunk_state *>(cookie);
    const char *message = report->header_status != KOFREL_OK ? report->header_message
                          : report->data_status != KOFREL_OK ? report->data_message
                                                              : report->finish_message;
    const int error_number = report->header_status != KOFREL_OK ? report->header_errno
                             : report->data_status != KOFREL_OK ? report->data_errno
                                                                 : report->finish_errno;
    /* A header that failed fatally ends the extraction, as it does in turn. */
    if (report->header_status == KOFREL_FATAL)
        state->late_reports.note_fatal();
    kofe_before_stderr();
    safe_fprintf(stderr, "%s", report->pathname);
    safe_fprintf(stderr, ": %s", message != nullptr ? message : "(Empty error message)");
    kofe::print_system_reason(stderr, error_number);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    state->exit_status = 1;
}

/* The writer for -x: small files are finished on a helper thread unless
 * messages name each member as it goes (-v, -w), where a late report would
 * land under the wrong name. */
kofe::disk_writer_ptr new_disk_writer(strunk_state &state) {
    kofe::disk_writer_ptr w(kofrel_write_disk_new());
    if (!w || kofrel_write_disk_set_standard_lookup(w.get()) != KOFREL_OK)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    kofrel_write_disk_set_options(w.get(), state.extract_options);
    if (state.verbosity == 0 && !state.interactive)
        state.late_reports.start(w, report_late_file, &state,
                                 kofe::late_reports::fatal_policy::note);
    return w;
}

/* A warning whose text is escaped: library messages quote member names,
 * which must not reach the terminal raw. */
void warn_escaped(const char *text) { kofe_safe_warnc(0, "%s", text); }

void add_include_patterns(strunk_state &state) {
    while (state.remaining_args.count > 0) {
        const char *pattern = *state.remaining_args.words++;
        --state.remaining_args.count;
        if (kofe_include(&state.matching, pattern) != 0)
            kofe_safe_errc(1, 0, "Failed to add %s to inclusion list", pattern);
    }
    if (state.names_file != nullptr &&
        kofe_include_from_file(&state.matching, state.names_file, state.null_separated) != 0)
        kofe_safe_errc(1, 0, "Failed to add %s to inclusion list", state.names_file);
}

/* The unit of the archive's records: what -b gave, or 20 blocks. */
size_t record_bytes(const strunk_state &state) {
    return state.block_bytes != 0 ? static_cast<size_t>(state.block_bytes)
                                  : default_read_block_bytes;
}

kofe::read_handle_ptr open_archive(strunk_state &state) {
    kofe::read_handle_ptr a(kofrel_read_new());
    if (!a)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    if (state.compress_command != nullptr)
        read_through_compress_program(a.get(), state.compress_command);
    else
        kofrel_read_support_compression_all(a.get());
    kofrel_read_support_format_all(a.get());
    if (state.format_options != nullptr &&
        kofrel_read_set_options(a.get(), state.format_options) != KOFREL_OK)
        kofe_safe_errc(1, 0, "%s", error_text(a.get()));
    if (kofrel_read_open_file(a.get(), state.tarfile, record_bytes(state)) != KOFREL_OK)
        kofe_safe_errc(1, 0, "Error opening archive: %s", error_text(a.get()));
    return a;
}

/* Loads the name service from the host system before the root moves, so
 * that no library is ever loaded from files the archive wrote. */
void change_root_here() {
    (void)getpwnam("root");
    (void)getgrnam("root");
    if (chroot(".") != 0)
        kofe_errc(1, errno, "Can't chroot to \".\"");
    if (chdir("/") != 0)
        kofe_errc(1, errno, "Can't chdir to \"/\"");
}

/* Whether the time is strictly later than an active threshold. */
bool is_newer(const strunk_time_threshold &threshold, int64_t seconds, int64_t nanoseconds) {
    if (threshold.seconds <= 0)
        return true;
    if (seconds != threshold.seconds)
        return seconds > threshold.seconds;
    return nanoseconds > threshold.nanoseconds;
}

bool passes_time_filters(const strunk_state &state, kofrel_entry *entry) {
    return is_newer(state.ctime_threshold, kofrel_entry_ctime(entry),
                    kofrel_entry_ctime_nsec(entry)) &&
           is_newer(state.mtime_threshold, kofrel_entry_mtime(entry),
                    kofrel_entry_mtime_nsec(entry));
}

void print_progress(const progress_record &progress) {
    kofe_before_stderr();
    if (progress.state->verbosity > 0)
        std::fputc('\n', stderr); /* ends a pending "x" line */
    if (kofrel_handle *a = progress.archive; a != nullptr) {
        const uint64_t compressed = static_cast<uint64_t>(kofrel_position_compressed(a));
        const uint64_t uncompressed = static_cast<uint64_t>(kofrel_position_uncompressed(a));
        /* Read-ahead can put the compressed position past the
         * uncompressed one; that is no negative saving. */
        const uint64_t saving = uncompressed > compressed
                                    ? (uncompressed - compressed) * 100 / uncompressed
                                    : 0;
        std::fprintf(stderr, "In: %s bytes, compression %d%%;",
                     kofe::decimal(static_cast<int64_t>(compressed)).c_str(),
                     static_cast<int>(static_cast<uint32_t>(saving)));
        std::fprintf(stderr, "  Out: %d files, %s bytes\n", kofrel_file_count(a),
                     kofe::decimal(static_cast<int64_t>(uncompressed)).c_str());
    }
    if (kofrel_entry *entry = progress.entry; entry != nullptr) {
        safe_fprintf(stderr, "Current: %s", text_or_empty(kofrel_entry_pathname(entry)));
        std::fprintf(stderr, " (%s bytes)\n", kofe::decimal(kofrel_entry_size(entry)).c_str());
    }
    std::fflush(stderr);
}

extern "C" void progress_func(void *cookie) {
    if (need_report() == 0)
        return;
    print_progress(*static_cast<const progress_record *>(cookie));
}

/* The entry's name for an id; without one, the id as an unsigned number
 * followed by after_number. */
std::string name_or_number(const char *name, int64_t id, const char *after_number) {
    if (name != nullptr && name[0] != '\0')
        return name;
    return std::to_string(static_cast<unsigned long>(id)) + after_number;
}

/* What a header read means for the loop. */
enum class header_outcome { entry, retry, stop };

header_outcome check_header_status(strunk_state &state, kofrel_handle *a, int status) {
    if (status == KOFREL_EOF)
        return header_outcome::stop;
    if (status < 0)
        warn_escaped(error_text(a));
    /* A dropped damaged header may have taken members with it, so it
     * fails the run as well. */
    if (status <= KOFREL_WARN || status == KOFREL_RETRY)
        state.exit_status = 1;
    if (status == KOFREL_RETRY) {
        kofe_warnc(0, "Retrying...");
        return header_outcome::retry;
    }
    if (status == KOFREL_FATAL)
        return header_outcome::stop;
    return header_outcome::entry;
}

/* List mode: the name or a long line, then the data is passed over.  The
 * line is whole before the skip, so a terminal shows it while a long
 * member is passed over, and buffered output needs no flush per member.
 * false when the archive cannot be read on. */
bool list_entry(strunk_state &state, kofrel_handle *a, kofrel_entry *entry, bool has_data) {
    FILE *out = state.to_stdout ? stderr : stdout;
    if (out == stderr)
        kofe_before_stderr();
    if (state.verbosity < 2)
        safe_fprintf(out, "%s", text_or_empty(kofrel_entry_pathname(entry)));
    else
        list_item_verbose(state, out, entry);
    std::fputc('\n', out);
    const int r = has_data ? kofrel_read_data_skip(a) : KOFREL_OK;
    if (r == KOFREL_OK || r == KOFREL_EOF)
        return true;
    warn_escaped(error_text(a));
    if (r <= KOFREL_FAILED)
        state.exit_status = 1;
    return r != KOFREL_FATAL;
}

/* Extract mode: rename, confirm, then extract to disk or standard output.
 * false when the archive cannot be read on. */
bool extract_entry(strunk_state &state, kofrel_handle *a, kofrel_handle *writer,
                   kofrel_entry *entry, bool has_data) {
    if (edit_pathname(state, entry) != 0)
        return true;
    const char *path = text_or_empty(kofrel_entry_pathname(entry));
    if (state.interactive && !yes("extract '%s'", path))
        return true;
    if (state.verbosity > 0) {
        kofe_before_stderr();
        safe_fprintf(stderr, "x %s", path);
        std::fflush(stderr);
    }
    int r;
    if (!has_data) {
        /* The reader could not place the stream at this entry's data.  Its
         * reason went out with the header's warning: not again here. */
        kofrel_clear_error(a);
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Can't read the entry's data");
        r = KOFREL_FAILED;
    } else if (state.to_stdout) {
        std::fflush(stdout);
        r = kofrel_read_data_into_fd(a, STDOUT_FILENO);
    } else {
        r = kofrel_read_extract2(a, entry, writer);
    }
    if (r != KOFREL_OK) {
        state.late_reports.deliver();
        kofe_before_stderr();
        if (state.verbosity == 0)
            safe_fprintf(stderr, "%s", path);
        safe_fprintf(stderr, ": %s", error_text(a));
        kofe::print_system_reason(stderr, kofrel_errno(a));
        if (state.verbosity == 0)
            std::fputc('\n', stderr);
        state.exit_status = 1;
    }
    if (state.verbosity > 0)
        std::fputc('\n', stderr);
    std::fflush(stderr);
    return r != KOFREL_FATAL;
}

void read_archive(strunk_state &state, char mode) {
    add_include_patterns(state);
    kofe::read_handle_ptr archive = open_archive(state);
    kofrel_handle *a = archive.get();
    do_chdir(state);

    progress_record progress{&state, a, nullptr};
    kofe::disk_writer_ptr writer;
    if (mode == 'x' && !state.to_stdout)
        writer = new_disk_writer(state);
    if (mode == 'x') {
        kofrel_read_extract_set_progress_callback(a, progress_func, &progress);
        if (state.chroot_first)
            change_root_here();
    }

    int retries_in_place = 0;
    int64_t last_retry_position = -1;
    for (;;) {
        if (state.fast_read && kofe_unmatched_inclusions(state.matching) == 0)
            break;
        /* List mode moves no data through a callback; reports come here. */
        if (mode == 't')
            progress_func(&progress);
        kofrel_entry *entry = nullptr;
        const int status = kofrel_read_next_header(a, &entry);
        progress.entry = entry;
        const header_outcome outcome = check_header_status(state, a, status);
        if (outcome == header_outcome::stop)
            break;
        if (outcome == header_outcome::retry) {
            const int64_t position = kofrel_position_uncompressed(a);
            retries_in_place = position == last_retry_position ? retries_in_place + 1 : 0;
            last_retry_position = position;
            if (retries_in_place >= max_retries_in_place) {
                kofe_warnc(0, "Giving up: the archive does not advance past a damaged header");
                state.exit_status = 1;
                break;
            }
            continue;
        }
        /* A failed header leaves no data to read. */
        const bool has_data = status != KOFREL_FAILED;

        if (state.numeric_owner != 0) {
            kofrel_entry_set_uname(entry, nullptr);
            kofrel_entry_set_gname(entry, nullptr);
        }
        if (is_ar_index(a, entry) || !passes_time_filters(state, entry))
            continue;
        if (kofe_excluded(state.matching, text_or_empty(kofrel_entry_pathname(entry))))
            continue;
        const bool go_on = mode == 't' ? list_entry(state, a, entry, has_data)
                                       : extract_entry(state, a, writer.get(), entry, has_data);
        if (!go_on || state.late_reports.fatal_reported())
            break;
    }
    progress.entry = nullptr;
    writer.reset(); /* the last files, their reports, the directories' fixups */

    const int r = kofrel_read_close(a);
    if (r != KOFREL_OK)
        warn_escaped(error_text(a));
    if (r <= KOFREL_WARN)
        state.exit_status = 1;
    /* As GNU tar does, the input is left after the last record read. */
    if (state.tarfile == nullptr)
        kofe_leave_stdin_after_archive(a, static_cast<int64_t>(record_bytes(state)));
    if (state.verbosity > 2)
        std::printf("Archive Format: %s,  Compression: %s\n",
                    text_or_empty(kofrel_format_name(a)),
                    text_or_empty(kofrel_compression_name(a)));
}

void report_unmatched(strunk_state &state) {
    if (kofe_unmatched_inclusions_warn(state.matching, "Not found in archive") != 0)
        state.exit_status = 1;
}

} // namespace

int need_report() {
    const int requested = siginfo_occurred;
    siginfo_occurred = 0;
    return requested;
}

void tar_mode_t(strunk_state &state) {
    read_archive(state, 't');
    report_unmatched(state);
}

void tar_mode_x(strunk_state &state) {
    read_archive(state, 'x');
    report_unmatched(state);
}

void list_item_verbose(strunk_state &state, FILE *stream, kofrel_entry *entry) {
    /* An owner without a name shows its number and a space. */
    const std::string owner =
        name_or_number(kofrel_entry_uname(entry), kofrel_entry_uid(entry), " ");
    const std::string group =
        name_or_number(kofrel_entry_gname(entry), kofrel_entry_gid(entry), "");
    state.listing.print(stream, entry, owner, group);
}
