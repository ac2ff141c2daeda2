/*
 * The create (-c), append (-r) and update (-u) modes of strunk.
 *
 * One writer serves all three: names come from the names file and the
 * operands, with "-C dir" directives among them; "@archive" operands have
 * their members copied as they are; every other name is walked with the
 * tree walker, each file filled into an entry by the disk reader, renamed
 * (-s, leading "/"), paired with its other hard links by the link resolver
 * and written with its data.
 *
 * Append and update first read the existing archive to its end-of-archive
 * marker and write from there; an archive that cannot be read to a clean
 * end is refused, so that nothing valid is ever overwritten.
 *
 * A file's data is read from a descriptor whose status must still be the
 * one the header was made from: a file replaced between the walk and the
 * open is not archived under the wrong header.
 */
#include "write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "compression.h"
#include "err.h"
#include "escape.h"
#include "line_reader.h"
#include "number.h"
#include "owners.h"
#include "tree.h"

namespace {

constexpr size_t copy_buffer_size = 65536;
constexpr int default_bytes_per_block = 10240;
constexpr size_t default_read_block_bytes = 10240;
constexpr mode_t new_archive_permissions = 0666;

using kofe::entry_ptr;
using kofe::read_handle_ptr;
using kofe::resolver_ptr;
using kofe::unique_fd;
using kofe::write_handle_ptr;

/* ---- The state of one write run ---------------------------------------- */

/* Device and inode of the archive file, when it is a regular file. */
struct file_identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct write_run {
    strunk_state &state;
    kofrel_handle *archive = nullptr;               /* the opened write handle */
    const archived_names_index *archived = nullptr; /* update mode: what is there */
    file_identity archive_file;
    /* The walker's working directory as an absolute path, worked out on
     * first need and forgotten whenever the walker changes directory. */
    std::optional<std::string> walker_directory;
    /* The entry whose "a NAME" line -v has started and not ended. */
    const kofrel_entry *open_line_entry = nullptr;
};

/* How the data of an entry is opened. */
struct data_source {
    const char *path; /* valid from the working directory at the time */
    bool follow_link; /* the entry describes what a symbolic link points to */
};

/* ---- Messages ------------------------------------------------------------ */

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

/* The handle's error number when it is a system one (the number of a
 * damaged archive included), else 0. */
int system_error(kofrel_handle *a) { return kofe::system_error(a, kofe::format_errno::shown); }

/* A warning whose texts are escaped: they quote names from the disk or
 * from archives, which must not reach the terminal raw. */
void warn_escaped(const char *name, const char *message, int error_number) {
    if (name != nullptr)
        kofe_safe_warnc(error_number, "%s: %s", name, message);
    else
        kofe_safe_warnc(error_number, "%s", message);
}

/* With -v, "a NAME" for each entry written, ended once it is done. */
void start_entry_line(write_run &run, const kofrel_entry *entry, const char *name) {
    if (run.state.verbosity == 0)
        return;
    kofe_before_stderr();
    safe_fprintf(stderr, "a %s", name);
    run.open_line_entry = entry;
}

void end_entry_line(write_run &run) {
    if (run.open_line_entry == nullptr)
        return;
    std::fputc('\n', stderr);
    run.open_line_entry = nullptr;
}

/* A problem with an entry: the end of its "a NAME" line, or a warning of
 * its own (a held link written later has no line). */
void report_entry_problem(write_run &run, kofrel_entry *entry, const char *message,
                          int error_number) {
    if (entry != nullptr && entry == run.open_line_entry) {
        kofe_before_stderr();
        safe_fprintf(stderr, ": %s", message);
        if (error_number != 0)
            std::fprintf(stderr, ": %s", std::strerror(error_number));
        return;
    }
    end_entry_line(run);
    warn_escaped(text_or_empty(kofrel_entry_pathname(entry)), message, error_number);
}

[[noreturn]] void exit_after_entry_line(write_run &run) {
    end_entry_line(run);
    kofe::end_run(1);
}

/* The progress report asked for with SIGUSR1. */
void report_write(write_run &run, kofrel_entry *entry, int64_t done) {
    kofrel_handle *a = run.archive;
    end_entry_line(run);
    kofe_before_stderr();
    const uint64_t compressed = static_cast<uint64_t>(kofrel_position_compressed(a));
    const uint64_t uncompressed = static_cast<uint64_t>(kofrel_position_uncompressed(a));
    const uint64_t saving =
        uncompressed != 0 ? (uncompressed - compressed) * 100 / uncompressed : 0;
    std::fprintf(stderr, "In: %d files, %s bytes; Out: %s bytes, compression %d%%\n",
                 kofrel_file_count(a), kofe::decimal(static_cast<int64_t>(uncompressed)).c_str(),
                 kofe::decimal(static_cast<int64_t>(compressed)).c_str(),
                 static_cast<int>(static_cast<uint32_t>(saving)));
    safe_fprintf(stderr, "Current: %s", text_or_empty(kofrel_entry_pathname(entry)));
    std::fprintf(stderr, " (%s/%s bytes)\n", kofe::decimal(done).c_str(),
                 kofe::decimal(kofrel_entry_size(entry)).c_str());
    std::fflush(stderr);
}

/* ---- Which files are wanted --------------------------------------------- */

/* Whether a time is strictly later than an active threshold. */
bool is_newer(const strunk_time_threshold &threshold, int64_t seconds, long nanoseconds) {
    if (threshold.seconds <= 0)
        return true;
    return seconds > threshold.seconds ||
           (seconds == threshold.seconds && nanoseconds > threshold.nanoseconds);
}

bool passes_time_thresholds(const strunk_state &state, const struct timespec &ctime,
                            const struct timespec &mtime) {
    return is_newer(state.ctime_threshold, ctime.tv_sec, ctime.tv_nsec) &&
           is_newer(state.mtime_threshold, mtime.tv_sec, mtime.tv_nsec);
}

/* Update mode: whether the archive lacks a copy at least as new. */
bool newer_than_archived(const write_run &run, const char *name, int64_t seconds,
                         long nanoseconds) {
    if (run.archived == nullptr || run.archived->empty())
        return true;
    const archived_names_index::mtime *archived = run.archived->find(name);
    if (archived == nullptr)
        return true;
    /* A member without a fraction of a second (a plain ustar time) is
     * compared in whole seconds: its file's fraction was never stored. */
    if (archived->nanoseconds == 0)
        return seconds > archived->seconds;
    return seconds > archived->seconds ||
           (seconds == archived->seconds && nanoseconds > archived->nanoseconds);
}

/* Whether a member of another archive is to be copied: by the time
 * thresholds and, in update mode, the copy already in the archive. */
bool new_enough(const write_run &run, const char *path, kofrel_entry *entry) {
    const timespec change_time{static_cast<time_t>(kofrel_entry_ctime(entry)),
                               kofrel_entry_ctime_nsec(entry)};
    const timespec modification_time{static_cast<time_t>(kofrel_entry_mtime(entry)),
                                     kofrel_entry_mtime_nsec(entry)};
    return passes_time_thresholds(run.state, change_time, modification_time) &&
           newer_than_archived(run, path, modification_time.tv_sec, modification_time.tv_nsec);
}

bool is_archive_file(const write_run &run, kofrel_entry *entry) {
    return run.archive_file.known && kofrel_entry_dev(entry) == run.archive_file.dev &&
           static_cast<ino_t>(kofrel_entry_ino64(entry)) == run.archive_file.ino;
}

/* ---- Copying members of other archives ---------------------------------- */

/* 0, or -1 when the output refused data (the run cannot go on). */
int copy_file_data(write_run &run, kofrel_handle *in, kofrel_entry *entry) {
    std::vector<char> &buffer = run.state.copy_buffer;
    int64_t done = 0;
    for (;;) {
        const ssize_t n = kofrel_read_data(in, buffer.data(), buffer.size());
        if (n == 0)
            return 0;
        if (n < 0) {
            /* The writer pads the member to its size with zeros. */
            report_entry_problem(run, entry, error_text(in), 0);
            run.state.exit_status = 1;
            return 0;
        }
        if (need_report())
            report_write(run, entry, done);
        const ssize_t written =
            kofrel_write_data(run.archive, buffer.data(), static_cast<size_t>(n));
        if (written < n) {
            end_entry_line(run);
            warn_escaped(nullptr, error_text(run.archive), 0);
            return -1;
        }
        done += n;
    }
}

/* Copies every member of an opened archive: 0 at its end, 1 when it
 * could not be read to the end. */
int append_kofrel(write_run &run, kofrel_handle *in) {
    strunk_state &state = run.state;
    for (;;) {
        kofrel_entry *entry = nullptr;
        const int r = kofrel_read_next_header(in, &entry);
        if (r == KOFREL_EOF)
            return 0;
        if (r != KOFREL_OK && r != KOFREL_WARN)
            return 1;
        const char *name = text_or_empty(kofrel_entry_pathname(entry));
        /* A warning means the member is not copied as it stands (an mtree
         * entry whose file was refused has no data): the run fails, as a
         * warning does when listing or extracting. */
        if (r == KOFREL_WARN) {
            warn_escaped(name, error_text(in), 0);
            state.exit_status = 1;
        }

        if (!new_enough(run, name, entry))
            continue;
        if (kofe_excluded(state.matching, name))
            continue;
        if (state.interactive && !yes("copy '%s'", name))
            continue;

        apply_member_overrides(state, entry);
        start_entry_line(run, entry, name);
        if (need_report())
            report_write(run, entry, 0);
        const int w = kofrel_write_header(run.archive, entry);
        if (w != KOFREL_OK) {
            report_entry_problem(run, entry, error_text(run.archive), 0);
            if (w == KOFREL_FATAL)
                exit_after_entry_line(run);
            if (w < KOFREL_WARN)
                state.exit_status = 1;
        }
        if (w >= KOFREL_WARN) {
            if (kofrel_entry_size(entry) == 0)
                kofrel_read_data_skip(in);
            else if (copy_file_data(run, in, entry) != 0)
                exit_after_entry_line(run);
        }
        end_entry_line(run);
    }
}

/* Copies the members of the archive at path ("-": standard input):
 * non-zero when it could not be read to its end. */
int append_kofrel_filename(write_run &run, const char *path) {
    strunk_state &state = run.state;
    const bool from_stdin = std::strcmp(path, "-") == 0;
    read_handle_ptr in(kofrel_read_new());
    if (!in)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    kofrel_read_support_compression_all(in.get());
    kofrel_read_support_format_all(in.get());
    if (kofrel_read_open_filename(in.get(), from_stdin ? nullptr : path,
                                  default_read_block_bytes) != KOFREL_OK) {
        warn_escaped(nullptr, error_text(in.get()), 0);
        state.exit_status = 1;
        return 0;
    }
    const int result = append_kofrel(run, in.get());
    if (result != 0) {
        std::string message = "Error reading archive ";
        message += path;
        warn_escaped(message.c_str(), error_text(in.get()), 0);
        state.exit_status = 1;
    }
    return result;
}

/* ---- Writing files from disk -------------------------------------------- */

/* The file's data must come from the file the header describes: a regular
 * file with the entry's device and inode. */
bool is_described_file(int fd, kofrel_entry *entry) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == kofrel_entry_dev(entry) &&
           st.st_ino == static_cast<ino_t>(kofrel_entry_ino64(entry));
}

int open_source(const data_source &source) {
    /* Non-blocking, so that a FIFO put in the file's place cannot hang the
     * open; the descriptor is checked to be a regular file afterwards, and
     * the flag does not change reads of one. */
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!source.follow_link)
        flags |= O_NOFOLLOW;
    return ::open(source.path, flags);
}

/* Smaller files are cheaper to copy through the buffer. */
constexpr int64_t min_kernel_copy = 1 << 20;

/* Lets the library copy the bulk of a large file inside the kernel; the
 * descriptor then stands after what was copied.  Returns the bytes
 * copied, or -1 when the output failed. */
int64_t copy_in_kernel(write_run &run, int fd, int64_t size) {
    if (size < min_kernel_copy)
        return 0;
    const int64_t n = kofrel_write_data_from_fd(run.archive, fd, 0, size);
    if (n < 0) {
        end_entry_line(run);
        warn_escaped(nullptr, error_text(run.archive), 0);
        return -1;
    }
    if (n > 0 && ::lseek(fd, n, SEEK_SET) != n) {
        end_entry_line(run);
        warn_escaped(nullptr, "Can't seek in the file being archived", 0);
        return -1;
    }
    return n;
}

/* 0, or -1 when the output failed (the run cannot go on). */
int write_file_data(write_run &run, kofrel_entry *entry, int fd) {
    std::vector<char> &buffer = run.state.copy_buffer;
    const int64_t size = kofrel_entry_size(entry);
    int64_t done = copy_in_kernel(run, fd, size);
    if (done < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            /* The writer fills the rest of the member with zeros. */
            report_entry_problem(run, entry, "Read error", errno);
            run.state.exit_status = 1;
            return 0;
        }
        if (n == 0)
            break;
        if (need_report())
            report_write(run, entry, done);
        const ssize_t written =
            kofrel_write_data(run.archive, buffer.data(), static_cast<size_t>(n));
        if (written < 0) {
            end_entry_line(run);
            warn_escaped(nullptr, error_text(run.archive), 0);
            return -1;
        }
        if (written < n) {
            report_entry_problem(run, entry,
                                 "Truncated write; file may have grown while being archived.", 0);
            return 0;
        }
        done += written;
        /* A short read of a regular file ends at its end; when that is
         * where the header says, a further read would only return 0. */
        if (static_cast<size_t>(n) < buffer.size() && done == size)
            break;
    }
    if (done < size) {
        report_entry_problem(run, entry, "File shrank while being archived; padded with zeros", 0);
        run.state.exit_status = 1;
    }
    return 0;
}

void write_entry_backend(write_run &run, kofrel_entry *entry, const data_source &source) {
    strunk_state &state = run.state;
    unique_fd fd(kofrel_entry_size(entry) > 0 ? open_source(source) : -1);
    if (kofrel_entry_size(entry) > 0) {
        if (!fd.valid()) {
            report_entry_problem(run, entry, "could not open file", errno);
            state.exit_status = 1;
            return;
        }
        if (!is_described_file(fd.get(), entry)) {
            report_entry_problem(run, entry, "file was replaced while being archived; skipped", 0);
            state.exit_status = 1;
            return;
        }
    }
    const int r = kofrel_write_header(run.archive, entry);
    if (r != KOFREL_OK) {
        report_entry_problem(run, entry, error_text(run.archive), 0);
        if (r == KOFREL_FATAL)
            exit_after_entry_line(run);
        /* Meeting the archive itself in the tree is no failure. */
        if (r < KOFREL_WARN && !is_archive_file(run, entry))
            state.exit_status = 1;
    }
    if (r >= KOFREL_WARN && fd.valid() && kofrel_entry_size(entry) > 0 &&
        write_file_data(run, entry, fd.get()) != 0)
        exit_after_entry_line(run);
}

/* Whether the link resolver might hold the entry back and hand it out
 * later, when the walker is somewhere else. */
bool may_be_held(kofrel_entry *entry) {
    if (kofrel_entry_nlink(entry) <= 1)
        return false;
    const mode_t type = kofrel_entry_filetype(entry);
    return type != KOFREL_TYPE_DIR && type != KOFREL_TYPE_BLK && type != KOFREL_TYPE_CHR;
}

/* A path to the current file that stays valid wherever the walker goes,
 * naming the file itself rather than a symbolic link to it; empty when
 * there is none. */
std::string lasting_path(write_run &run, tree *t, bool through_link) {
    const char *access = tree_current_access_path(t);
    if (through_link) {
        kofe::malloc_ptr resolved(::realpath(access, nullptr));
        return resolved ? std::string(resolved.get()) : std::string();
    }
    if (access[0] == '/')
        return access;
    if (!run.walker_directory) {
        kofe::malloc_ptr cwd(::getcwd(nullptr, 0));
        if (!cwd)
            return {};
        run.walker_directory.emplace(cwd.get());
    }
    std::string path = *run.walker_directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += access;
    return path;
}

/* The symbolic-link policy of one visit. */
struct link_policy {
    const struct stat *st = nullptr; /* the status the entry is made from */
    bool descend = false;            /* a directory the walk may enter */
    bool follow_link = false;        /* st describes a link's target */
};

/* -H follows a link named as the operand and no later one; -L follows
 * every link that leads somewhere; a dangling one is archived as a link. */
link_policy choose_link_policy(write_run &run, tree *t, char &follow_mode, const struct stat *lst) {
    link_policy policy;
    char mode = follow_mode;
    if (mode == 'H') {
        follow_mode = 'P';
        mode = 'L';
    }
    if (mode == 'L') {
        if (const struct stat *target = tree_current_stat(t); target != nullptr) {
            policy.descend = tree_current_is_dir(t) != 0;
            kofrel_read_disk_set_symlink_logical(run.state.disk_reader);
            policy.st = target;
            policy.follow_link = S_ISLNK(lst->st_mode);
            return policy;
        }
    }
    policy.descend = tree_current_is_physical_dir(t) != 0;
    kofrel_read_disk_set_symlink_physical(run.state.disk_reader);
    policy.st = lst;
    return policy;
}

/* What write_hierarchy keeps from one visit to the next. */
struct walk_state {
    char follow_mode = 0;
    bool first_device_known = false;
    dev_t first_device = 0;
};

void write_visited_file(write_run &run, tree *t, walk_state &walk) {
    strunk_state &state = run.state;
    const char *path = tree_current_path(t);
    if (kofe_excluded(state.matching, path))
        return;
    const struct stat *lst = tree_current_lstat(t);
    if (lst == nullptr) {
        warn_escaped(path, "Cannot stat", errno);
        state.exit_status = 1;
        return;
    }
    link_policy policy = choose_link_policy(run, t, walk.follow_mode, lst);
    const struct stat &st = *policy.st;

    if (!walk.first_device_known) {
        walk.first_device = lst->st_dev;
        walk.first_device_known = true;
    } else if (state.one_filesystem && st.st_dev != walk.first_device) {
        policy.descend = false;
    }
    const bool may_descend = policy.descend && !state.no_recursion;

    if (!passes_time_thresholds(state, st.st_ctim, st.st_mtim)) {
        /* An old directory can still hold newer files. */
        if (may_descend)
            tree_descend(t);
        return;
    }

    entry_ptr entry(kofrel_entry_new());
    if (!entry)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    kofrel_entry_copy_pathname(entry.get(), path);
    kofrel_entry_copy_sourcepath(entry.get(), tree_current_access_path(t));
    const int filled = kofrel_read_disk_entry_from_file(state.disk_reader, entry.get(), -1, &st);
    if (filled != KOFREL_OK) {
        warn_escaped(path, error_text(state.disk_reader), system_error(state.disk_reader));
        if (filled < KOFREL_WARN) {
            state.exit_status = 1;
            return;
        }
    }

    if (state.interactive && !yes("add '%s'", path))
        return;
    if (may_descend)
        tree_descend(t);
    if (edit_pathname(state, entry.get()) != 0)
        return;
    const char *name = text_or_empty(kofrel_entry_pathname(entry.get()));
    /* Compared under the name the member gets, as the archive has it. */
    if (!newer_than_archived(run, name, st.st_mtim.tv_sec, st.st_mtim.tv_nsec))
        return;

    start_entry_line(run, entry.get(), name);
    if (kofrel_entry_filetype(entry.get()) != KOFREL_TYPE_REG)
        kofrel_entry_set_size(entry.get(), 0);
    apply_member_overrides(state, entry.get());
    if (may_be_held(entry.get())) {
        const std::string lasting = lasting_path(run, t, policy.follow_link);
        if (!lasting.empty())
            kofrel_entry_copy_sourcepath(entry.get(), lasting.c_str());
    }

    kofrel_entry *walked = entry.get();
    kofrel_entry *first = entry.release();
    kofrel_entry *spare = nullptr;
    kofrel_entry_linkify(state.link_resolver, &first, &spare);
    /* Entries handed back from earlier visits open by their lasting path. */
    entry_ptr owned_first(first), owned_spare(spare);
    const data_source walked_source{tree_current_access_path(t), policy.follow_link};
    for (kofrel_entry *out : {first, spare}) {
        if (out == nullptr)
            continue;
        const data_source source =
            out == walked ? walked_source
                          : data_source{text_or_empty(kofrel_entry_sourcepath(out)), false};
        write_entry_backend(run, out, source);
    }
    end_entry_line(run);
}

void write_hierarchy(write_run &run, const char *path) {
    strunk_state &state = run.state;
    walk_state walk;
    walk.follow_mode = state.follow_mode;
    run.walker_directory.reset();
    tree_ptr walker(
        tree_open(path, state.sort_by_name ? tree_order::by_name : tree_order::as_listed));
    tree *t = walker.get();
    for (int visit; (visit = tree_next(t)) != 0;) {
        if (visit == TREE_VISIT_ERROR_FATAL)
            kofe_safe_errc(1, tree_errno(t), "%s: Unable to continue traversing directory tree",
                           tree_current_path(t));
        if (visit == TREE_VISIT_REGULAR) {
            write_visited_file(run, t, walk);
            continue;
        }
        run.walker_directory.reset();
        if (visit == TREE_VISIT_ERROR_DIR) {
            warn_escaped(tree_current_path(t), "Couldn't visit directory", tree_errno(t));
            state.exit_status = 1;
        }
    }
    walker.reset();
    run.walker_directory.reset();
}

/* Writes every entry the link resolver still holds. */
void flush_link_resolver(write_run &run) {
    for (;;) {
        kofrel_entry *first = nullptr;
        kofrel_entry *spare = nullptr;
        kofrel_entry_linkify(run.state.link_resolver, &first, &spare);
        if (first == nullptr)
            return;
        entry_ptr owned_first(first), owned_spare(spare);
        for (kofrel_entry *out : {first, spare})
            if (out != nullptr)
                write_entry_backend(
                    run, out, data_source{text_or_empty(kofrel_entry_sourcepath(out)), false});
    }
}

/* ---- Names ----------------------------------------------------------------- */

void kofrel_names_from_file(write_run &run) {
    strunk_state &state = run.state;
    state.next_name_is_dir = false;
    kofe_line_reader_ptr reader(kofe_line_reader(state.names_file, state.null_separated));
    while (const char *line = kofe_line_reader_next(reader.get())) {
        if (state.next_name_is_dir) {
            set_chdir(state, line);
            state.next_name_is_dir = false;
        } else if (state.null_separated == 0 && std::strcmp(line, "-C") == 0) {
            state.next_name_is_dir = true;
        } else {
            if (line[0] != '/')
                do_chdir(state);
            write_hierarchy(run, line);
        }
    }
    if (state.next_name_is_dir)
        kofe_errc(1, errno, "Unexpected end of filename list; directory expected after -C");
}

/* The operands in order; false when a -C lacks its directory, which ends
 * the run without writing the held links or reporting the close. */
bool write_operands(write_run &run) {
    strunk_state &state = run.state;
    strunk_args &args = state.remaining_args;
    while (args.count > 0) {
        const char *arg = *args.words++;
        --args.count;
        if (std::strncmp(arg, "-C", 2) == 0) {
            const char *directory = arg + 2;
            if (*directory == '\0') {
                if (args.count == 0) {
                    kofe_warnc(0, "Missing argument for -C");
                    state.exit_status = 1;
                    return false;
                }
                directory = *args.words++;
                --args.count;
            }
            set_chdir(state, directory);
            continue;
        }
        if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/'))
            do_chdir(state);
        if (arg[0] == '@') {
            if (append_kofrel_filename(run, arg + 1) != 0)
                break;
        } else {
            write_hierarchy(run, arg);
        }
    }
    return true;
}

/* Writes every requested entry to the opened handle, closes it and
 * releases it. */
void write_archive(write_handle_ptr archive, strunk_state &state,
                   const archived_names_index *archived, file_identity archive_file) {
    write_run run{state, archive.get(), archived, archive_file, std::nullopt};
    try {
        state.copy_buffer.assign(copy_buffer_size, 0);
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "cannot allocate memory");
    }
    resolver_ptr resolver(kofrel_entry_linkresolver_new());
    if (!resolver)
        kofe_errc(1, 0, "cannot create link resolver");
    kofrel_entry_linkresolver_set_strategy(resolver.get(), kofrel_format(run.archive));
    read_handle_ptr disk_reader(kofrel_read_disk_new());
    if (!disk_reader)
        kofe_errc(1, 0, "Cannot create read_disk object");
    kofrel_read_disk_set_standard_lookup(disk_reader.get());
    state.link_resolver = resolver.get();
    state.disk_reader = disk_reader.get();

    if (state.names_file != nullptr)
        kofrel_names_from_file(run);
    if (write_operands(run)) {
        flush_link_resolver(run);
        if (kofrel_write_close(run.archive) != KOFREL_OK) {
            warn_escaped(nullptr, error_text(run.archive), 0);
            state.exit_status = 1;
        }
    }

    std::vector<char>().swap(state.copy_buffer);
    state.link_resolver = nullptr;
    state.disk_reader = nullptr;
    resolver.reset();
    disk_reader.reset();
    if (state.show_totals != 0) {
        kofe_before_stderr();
        std::fprintf(stderr, "Total bytes written: %s\n",
                     kofe::decimal(kofrel_position_compressed(run.archive)).c_str());
    }
    archive.reset();
}

/* ---- Opening the output ------------------------------------------------------ */

write_handle_ptr new_write_handle() {
    write_handle_ptr a(kofrel_write_new());
    if (!a)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    return a;
}

void set_block_size(kofrel_handle *a, const strunk_state &state) {
    if (state.block_bytes != 0) {
        kofrel_write_set_bytes_per_block(a, state.block_bytes);
        kofrel_write_set_bytes_in_last_block(a, state.block_bytes);
    } else {
        kofrel_write_set_bytes_per_block(a, default_bytes_per_block);
    }
}

/* -a: the compression the archive's suffix asks for, unless an option
 * chose one. */
void choose_compression_by_suffix(strunk_state &state) {
    if (!state.auto_compress || state.compression != 0 || state.tarfile == nullptr)
        return;
    const suffix_compression chosen = compression_for_suffix(state.tarfile);
    if (chosen.unsupported != nullptr)
        kofe_safe_errc(1, 0, "%s: %s compression not supported", state.tarfile,
                       chosen.unsupported);
    state.compression = static_cast<char>(chosen.code);
}

/* With --mtime nothing in the archive tells when it was made, gzip's
 * header included.  The user's --options come later and may turn the
 * time on again. */
void leave_out_compressor_time(kofrel_handle *a, const strunk_state &state) {
    if (state.mtime_override.given && state.compression == 'z' &&
        kofrel_write_set_compressor_options(a, "gzip:!timestamp") != KOFREL_OK)
        kofe_safe_errc(1, 0, "%s", error_text(a));
}

void set_compression(kofrel_handle *a, const strunk_state &state) {
    if (state.compress_command != nullptr) {
        write_through_compress_program(a, state.compress_command);
        return;
    }
    if (state.compression != 0 &&
        kofe::find_compression_option(state.compression, strunk_long_compressions) == nullptr)
        kofe_errc(1, 0, "Unrecognized compression option -%c", state.compression);
    if (kofe::set_write_compression(a, state.compression, strunk_long_compressions) != KOFREL_OK)
        kofe_errc(1, 0, "Unsupported compression option %s",
                  compression_option_text(state.compression).c_str());
}

void apply_format_options(kofrel_handle *a, const strunk_state &state) {
    if (state.format_options != nullptr &&
        kofrel_write_set_options(a, state.format_options) != KOFREL_OK)
        kofe_safe_errc(1, 0, "%s", error_text(a));
}

file_identity identify(const struct stat &st) {
    if (!S_ISREG(st.st_mode))
        return {};
    return {true, st.st_dev, st.st_ino};
}

file_identity identify_fd(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? identify(st) : file_identity{};
}

/* ---- Appending --------------------------------------------------------------- */

void test_for_append(const strunk_state &state) {
    if (state.remaining_args.count == 0 && state.names_file == nullptr)
        kofe_errc(1, 0, "no files or directories specified");
    if (state.tarfile == nullptr)
        kofe_errc(1, 0, "Cannot append to stdout.");
    if (state.compression != 0)
        kofe_safe_errc(1, 0, "Cannot append to %s with compression", state.tarfile);
    struct stat st;
    if (::stat(state.tarfile, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        kofe_safe_errc(1, 0, "Cannot append to %s: not a regular file.", state.tarfile);
}

/* Where new members go, and in which format. */
struct archive_end {
    int64_t offset = 0;
    int format_code = KOFREL_FORMAT_TAR_PAX_RESTRICTED; /* for an archive without members */
};

enum class append_mode { append, update };

void add_dir_list(archived_names_index &names, const char *name, int64_t seconds,
                  long nanoseconds) {
    names.add(name, seconds, nanoseconds);
}

[[noreturn]] void refuse_compressed(strunk_state &state, read_handle_ptr &reader) {
    reader.reset();
    ::close(state.tarfile_fd);
    state.tarfile_fd = -1;
    kofe_errc(1, 0, "Cannot append to compressed archive.");
}

/* Reads the archive on state.tarfile_fd to its end-of-archive marker,
 * recording every member in names when given.  An archive that cannot be
 * read to a clean end is refused: writing from the damaged point would
 * overwrite whatever follows it. */
archive_end find_archive_end(strunk_state &state, append_mode mode, size_t block_bytes,
                             archived_names_index *names) {
    archive_end end;
    struct stat st;
    if (::fstat(state.tarfile_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return end; /* new or empty: nothing to read */

    read_handle_ptr reader(kofrel_read_new());
    if (!reader)
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    kofrel_handle *r = reader.get();
    kofrel_read_support_compression_all(r);
    kofrel_read_support_format_tar(r);
    kofrel_read_support_format_gnutar(r);
    if (kofrel_read_open_fd(r, state.tarfile_fd, block_bytes) != KOFREL_OK) {
        if (mode == append_mode::update)
            kofe_safe_errc(1, 0, "Can't open %s: %s", state.tarfile, error_text(r));
        kofe_safe_errc(1, system_error(r), "Can't read archive %s: %s", state.tarfile,
                       error_text(r));
    }
    for (;;) {
        kofrel_entry *entry = nullptr;
        const int status = kofrel_read_next_header(r, &entry);
        if (kofrel_compression(r) != KOFREL_COMPRESSION_NONE)
            refuse_compressed(state, reader);
        if (status == KOFREL_EOF)
            break;
        if (status != KOFREL_OK && status != KOFREL_WARN) {
            kofe_safe_errc(1, 0, "Cannot append to %s: the archive is damaged at byte %s: %s",
                           state.tarfile, kofe::decimal(kofrel_read_header_position(r)).c_str(),
                           error_text(r));
        }
        /* A member the reader warns about is still a member: passed over. */
        end.format_code = kofrel_format(r);
        if (names != nullptr)
            add_dir_list(*names, text_or_empty(kofrel_entry_pathname(entry)),
                         kofrel_entry_mtime(entry), kofrel_entry_mtime_nsec(entry));
    }
    end.offset = kofrel_read_header_position(r);
    return end;
}

/* The format of the archive, for writing more of it: GNU tar archives get
 * ustar members. */
void set_remembered_format(kofrel_handle *a, int format_code) {
    if (format_code == KOFREL_FORMAT_TAR_GNUTAR)
        format_code = KOFREL_FORMAT_TAR_USTAR;
    if (kofrel_write_set_format(a, format_code) != KOFREL_OK)
        kofe_safe_errc(1, 0, "%s", error_text(a));
}

/* Positions the archive at its end, opens the write handle on it and
 * writes; the descriptor is closed afterwards. */
void write_at_end(write_handle_ptr archive, strunk_state &state, const archive_end &end,
                  const archived_names_index *archived) {
    if (::lseek(state.tarfile_fd, static_cast<off_t>(end.offset), SEEK_SET) < 0)
        kofe_errc(1, errno, "Could not seek to archive end");
    apply_format_options(archive.get(), state);
    if (kofrel_write_open_fd(archive.get(), state.tarfile_fd) != KOFREL_OK)
        kofe_safe_errc(1, 0, "%s", error_text(archive.get()));
    const file_identity identity = identify_fd(state.tarfile_fd);
    write_archive(std::move(archive), state, archived, identity);
    ::close(state.tarfile_fd);
    state.tarfile_fd = -1;
}

} // namespace

/* ---- Archived names ------------------------------------------------------------ */

std::string_view archived_names_index::key(std::string_view name) {
    /* The same spellings pathcmp takes as one: one leading "./" before
     * something, one trailing "/". */
    if (name.size() > 2 && name[0] == '.' && name[1] == '/')
        name.remove_prefix(2);
    if (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    return name;
}

void archived_names_index::add(std::string_view name, int64_t seconds, long nanoseconds) {
    try {
        const std::string_view k = key(name);
        auto found = times_.find(k);
        if (found == times_.end())
            found = times_.emplace(std::string(k), mtime{}).first;
        found->second = {seconds, nanoseconds};
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "Can't read archive directory");
    }
}

const archived_names_index::mtime *archived_names_index::find(std::string_view name) const {
    const auto found = times_.find(key(name));
    return found != times_.end() ? &found->second : nullptr;
}

/* ---- Modes ------------------------------------------------------------------------ */

void tar_mode_c(strunk_state &state) {
    if (state.remaining_args.count == 0 && state.names_file == nullptr)
        kofe_errc(1, 0, "no files or directories specified");
    write_handle_ptr archive = new_write_handle();
    kofrel_handle *a = archive.get();
    int r;
    if (state.format_name != nullptr) {
        r = kofrel_write_set_format_by_name(a, state.format_name);
    } else {
        r = kofrel_write_set_format_pax_restricted(a);
        state.format_name = "pax restricted";
    }
    if (r != KOFREL_OK) {
        kofe_before_stderr();
        kofe_safe_fprintf(stderr, "Can't use format %s: %s\n", state.format_name, error_text(a));
        usage();
    }
    /* A GNU ar library gets its symbol index and long names from the
     * writer, so that it links without ranlib; --options may turn it off. */
    if (kofrel_format(a) == KOFREL_FORMAT_AR_GNU)
        kofrel_write_set_format_options(a, "ar:symbol-table");
    set_block_size(a, state);
    choose_compression_by_suffix(state);
    set_compression(a, state);
    leave_out_compressor_time(a, state);
    apply_format_options(a, state);
    if (kofrel_write_open_file(a, state.tarfile) != KOFREL_OK)
        kofe_safe_errc(1, 0, "%s", error_text(a));

    file_identity identity;
    struct stat st;
    if (state.tarfile != nullptr ? ::stat(state.tarfile, &st) == 0
                                 : ::fstat(STDOUT_FILENO, &st) == 0)
        identity = identify(st);
    write_archive(std::move(archive), state, nullptr, identity);
}

void tar_mode_r(strunk_state &state) {
    test_for_append(state);
    state.tarfile_fd = ::open(state.tarfile, O_RDWR | O_CREAT | O_CLOEXEC, new_archive_permissions);
    if (state.tarfile_fd < 0)
        kofe_safe_errc(1, errno, "Cannot open %s", state.tarfile);
    const archive_end end =
        find_archive_end(state, append_mode::append, default_read_block_bytes, nullptr);

    write_handle_ptr archive = new_write_handle();
    kofrel_handle *a = archive.get();
    kofrel_write_set_compression_none(a);
    if (state.format_name != nullptr) {
        if (kofrel_write_set_format_by_name(a, state.format_name) != KOFREL_OK)
            kofe_safe_errc(1, 0, "Can't use format %s: %s", state.format_name, error_text(a));
        if ((end.format_code & KOFREL_FORMAT_BASE_MASK) !=
            (kofrel_format(a) & KOFREL_FORMAT_BASE_MASK))
            kofe_safe_errc(1, 0, "Format %s is incompatible with the archive %s.",
                           state.format_name, state.tarfile);
    } else {
        set_remembered_format(a, end.format_code);
    }
    write_at_end(std::move(archive), state, end, nullptr);
}

void tar_mode_u(strunk_state &state) {
    archived_names_index archived;
    test_for_append(state);
    state.tarfile_fd = ::open(state.tarfile, O_RDWR | O_CLOEXEC);
    if (state.tarfile_fd < 0)
        kofe_safe_errc(1, errno, "Cannot open %s", state.tarfile);
    const size_t block_bytes =
        state.block_bytes != 0 ? static_cast<size_t>(state.block_bytes) : default_read_block_bytes;
    const archive_end end = find_archive_end(state, append_mode::update, block_bytes, &archived);

    write_handle_ptr archive = new_write_handle();
    kofrel_handle *a = archive.get();
    kofrel_write_set_compression_none(a);
    set_remembered_format(a, end.format_code);
    set_block_size(a, state);
    write_at_end(std::move(archive), state, end, &archived);
}
