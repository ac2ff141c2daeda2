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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "err.h"
#include "stdin_offset.h"

namespace {

constexpr size_t default_read_block_bytes = 10240;
/* Within this many seconds of now (half a year) the listing shows the
 * hour and minute of a member's time, else its year. */
constexpr int64_t recent_seconds = 365 * 86400 / 2;
constexpr size_t initial_owner_width = 6;
constexpr size_t initial_group_size_width = 13;
/* Damaged headers are dropped one by one; a reader that asks for a retry
 * without moving on must not keep the loop spinning. */
constexpr int max_retries_in_place = 2;

/* The instant the listing compares times with, taken once per run. */
bool reference_time_taken = false;
time_t reference_time;

/* What the extraction progress callback reports on. */
struct progress_record {
    strunk_state *state;
    kofrel_handle *archive;
    kofrel_entry *entry;
};

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

/* ---- Files finished after their entry ------------------------------------ */

/* The disk writer of the extraction, while its finisher may hold reports
 * of earlier members: every message waits for them, so that the messages
 * keep the order of the members. */
kofrel_handle *finishing_writer = nullptr;

void deliver_late_reports() {
    if (finishing_writer != nullptr)
        kofrel_write_disk_wait(finishing_writer);
}

/* ": reason" after a message whose error number is the system's. */
void print_reason(int error_number) {
    if (error_number > 0 && error_number != KOFREL_ERRNO_FILE_FORMAT)
        std::fprintf(stderr, ": %s", std::strerror(error_number));
}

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
        state->late_fatal = true;
    kofe_before_stderr();
    safe_fprintf(stderr, "%s", report->pathname);
    safe_fprintf(stderr, ": %s", message != nullptr ? message : "(Empty error message)");
    print_reason(error_number);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    state->exit_status = 1;
}

struct disk_writer_deleter {
    void operator()(kofrel_handle *w) const {
        if (w == finishing_writer) {
            finishing_writer = nullptr;
            kofe_set_diagnostic_hook(nullptr);
        }
        kofrel_write_finish(w);
    }
};
using disk_writer_ptr = std::unique_ptr<kofrel_handle, disk_writer_deleter>;

/* The writer for -x: small files are finished on a helper thread unless
 * messages name each member as it goes (-v, -w), where a late report would
 * land under the wrong name. */
disk_writer_ptr new_disk_writer(strunk_state &state) {
    disk_writer_ptr w(kofrel_write_disk_new());
    if (!w || kofrel_write_disk_set_standard_lookup(w.get()) != KOFREL_OK)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    kofrel_write_disk_set_options(w.get(), state.extract_options);
    if (state.verbosity == 0 && !state.interactive &&
        kofrel_write_disk_set_finisher(w.get(), report_late_file, &state) == KOFREL_OK) {
        finishing_writer = w.get();
        kofe_set_diagnostic_hook(deliver_late_reports);
    }
    return w;
}

const char *error_text(kofrel_handle *a) {
    const char *text = kofrel_error_string(a);
    return text != nullptr ? text : "(Empty error message)";
}

/* A warning like kofe_warnc's whose text is escaped: library messages
 * quote member names, which must not reach the terminal raw. */
void warn_escaped(const char *text) {
    deliver_late_reports();
    kofe_before_stderr();
    std::fprintf(stderr, "%s: ", kofe_progname);
    safe_fprintf(stderr, "%s", text);
    std::fputc('\n', stderr);
}

struct read_handle_deleter {
    void operator()(kofrel_handle *a) const { kofrel_read_finish(a); }
};
using read_handle_ptr = std::unique_ptr<kofrel_handle, read_handle_deleter>;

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

read_handle_ptr open_archive(strunk_state &state) {
    if (state.compress_command != nullptr)
        kofe_errc(1, 0, "Option --use-compress-program is not supported yet");
    read_handle_ptr a(kofrel_read_new());
    if (!a)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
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
                     tar_i64toa(static_cast<int64_t>(compressed)),
                     static_cast<int>(static_cast<uint32_t>(saving)));
        std::fprintf(stderr, "  Out: %d files, %s bytes\n", kofrel_file_count(a),
                     tar_i64toa(static_cast<int64_t>(uncompressed)));
    }
    if (kofrel_entry *entry = progress.entry; entry != nullptr) {
        safe_fprintf(stderr, "Current: %s", text_or_empty(kofrel_entry_pathname(entry)));
        std::fprintf(stderr, " (%s bytes)\n", tar_i64toa(kofrel_entry_size(entry)));
    }
    std::fflush(stderr);
}

extern "C" void progress_func(void *cookie) {
    if (need_report() == 0)
        return;
    print_progress(*static_cast<const progress_record *>(cookie));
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
        /* The reader could not place the stream at this entry's data. */
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Can't read the entry's data");
        r = KOFREL_FAILED;
    } else if (state.to_stdout) {
        std::fflush(stdout);
        r = kofrel_read_data_into_fd(a, STDOUT_FILENO);
    } else {
        r = kofrel_read_extract2(a, entry, writer);
    }
    if (r != KOFREL_OK) {
        deliver_late_reports();
        kofe_before_stderr();
        if (state.verbosity == 0)
            safe_fprintf(stderr, "%s", path);
        safe_fprintf(stderr, ": %s", error_text(a));
        print_reason(kofrel_errno(a));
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
    read_handle_ptr archive = open_archive(state);
    kofrel_handle *a = archive.get();
    do_chdir(state);

    progress_record progress{&state, a, nullptr};
    disk_writer_ptr writer;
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
        if (!passes_time_filters(state, entry))
            continue;
        if (kofe_excluded(state.matching, text_or_empty(kofrel_entry_pathname(entry))))
            continue;
        const bool go_on = mode == 't' ? list_entry(state, a, entry, has_data)
                                       : extract_entry(state, a, writer.get(), entry, has_data);
        if (!go_on || state.late_fatal)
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
    if (state.owner_width == 0) {
        state.owner_width = initial_owner_width;
        state.group_size_width = initial_group_size_width;
    }
    if (!reference_time_taken) {
        reference_time = std::time(nullptr);
        reference_time_taken = true;
    }

    std::fprintf(stream, "%s %d ", kofrel_entry_strmode(entry),
                 static_cast<int>(kofrel_entry_nlink(entry)));

    char number[64];
    const char *owner = kofrel_entry_uname(entry);
    if (owner == nullptr || owner[0] == '\0') {
        std::snprintf(number, sizeof number, "%lu ",
                      static_cast<unsigned long>(kofrel_entry_uid(entry)));
        owner = number;
    }
    state.owner_width = std::max(state.owner_width, std::strlen(owner));
    safe_fprintf(stream, "%-*s ", static_cast<int>(state.owner_width), owner);

    const char *group = kofrel_entry_gname(entry);
    if (group == nullptr || group[0] == '\0') {
        std::snprintf(number, sizeof number, "%lu",
                      static_cast<unsigned long>(kofrel_entry_gid(entry)));
        group = number;
    }
    const size_t group_length = std::strlen(group);
    safe_fprintf(stream, "%s", group);

    char size_text[64];
    const mode_t type = kofrel_entry_filetype(entry);
    if (type == KOFREL_TYPE_CHR || type == KOFREL_TYPE_BLK)
        std::snprintf(size_text, sizeof size_text, "%lu,%lu",
                      static_cast<unsigned long>(kofrel_entry_rdevmajor(entry)),
                      static_cast<unsigned long>(kofrel_entry_rdevminor(entry)));
    else
        std::snprintf(size_text, sizeof size_text, "%s", tar_i64toa(kofrel_entry_size(entry)));
    const size_t size_length = std::strlen(size_text);
    if (group_length + size_length >= state.group_size_width)
        state.group_size_width = group_length + size_length + 1;
    std::fprintf(stream, "%*s", static_cast<int>(state.group_size_width - group_length),
                 size_text);

    /* Compared without subtracting, so no archive time can overflow. */
    const int64_t mtime = kofrel_entry_mtime(entry);
    const int64_t now = reference_time;
    const bool recent = mtime >= now - recent_seconds && mtime <= now + recent_seconds;
    char date[100] = "";
    const time_t when = static_cast<time_t>(mtime);
    struct tm local;
    if (localtime_r(&when, &local) != nullptr)
        std::strftime(date, sizeof date, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
    std::fprintf(stream, " %s ", date);

    safe_fprintf(stream, "%s", text_or_empty(kofrel_entry_pathname(entry)));
    if (const char *target = kofrel_entry_hardlink(entry); target != nullptr)
        safe_fprintf(stream, " link to %s", target);
    else if (const char *link = kofrel_entry_symlink(entry); link != nullptr)
        safe_fprintf(stream, " -> %s", link);
}
