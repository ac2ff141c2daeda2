/*
 * mirrel's copy-out mode (-o), and the path from a name to a written entry
 * that it shares with pass mode: the disk reader fills the entry, the
 * hard-link resolver puts links into the shape the output wants, and the
 * entry goes to state.archive, the write handle (copy-out) or the disk
 * writer (pass), with the file's data.
 */
#include "cpio.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "compression.h"
#include "err.h"
#include "line_reader.h"

namespace {

/* Sets back the access and modification times the disk reader saw, so
 * that reading a file for the archive leaves no trace; the file is closed
 * first. */
void restore_time(cpio_state &state, kofrel_entry *entry, const char *source,
                  kofe::unique_fd &fd) {
    if (!state.restore_atime)
        return;
    fd.reset();
    if (kofrel_entry_filetype(entry) == KOFREL_TYPE_LNK)
        return;
    struct timeval times[2];
    times[0].tv_sec = static_cast<time_t>(kofrel_entry_atime(entry));
    times[0].tv_usec = kofrel_entry_atime_nsec(entry) / 1000;
    times[1].tv_sec = static_cast<time_t>(kofrel_entry_mtime(entry));
    times[1].tv_usec = kofrel_entry_mtime_nsec(entry) / 1000;
    if (utimes(source, times) != 0)
        kofe_safe_warnc(errno, "Can't update time for %s", source);
}

/* Smaller files are cheaper to copy through the buffer. */
constexpr int64_t min_kernel_copy = 1 << 20;

/* Lets the library copy the bulk of a large file inside the kernel; the
 * descriptor then stands after what was copied. */
void copy_in_kernel(cpio_state &state, int fd, int64_t size) {
    if (size < min_kernel_copy)
        return;
    const int64_t n = kofrel_write_data_from_fd(state.archive.get(), fd, 0, size);
    if (n < 0)
        fatal_with_error(state.archive.get(), true);
    if (n > 0) {
        if (::lseek(fd, n, SEEK_SET) != n)
            kofe_errc(1, errno, "Can't seek in the file being copied");
        state.bytes_copied += static_cast<uint64_t>(n);
    }
}

/* Copies the open file's data behind the header just written.  A file
 * that grew since it was read from disk is cut at the size in the
 * header. */
void copy_file_data(cpio_state &state, int fd, int64_t size) {
    copy_in_kernel(state, fd, size);
    for (;;) {
        const ssize_t n = read(fd, state.copy_buffer.data(), state.copy_buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const ssize_t written = kofrel_write_data(state.archive.get(), state.copy_buffer.data(),
                                                  static_cast<size_t>(n));
        if (written < 0)
            fatal_with_error(state.archive.get(), true);
        state.bytes_copied += static_cast<uint64_t>(written);
        if (written < n) {
            kofe_warnc(0, "Truncated write; file may have grown while being archived.");
            return;
        }
    }
}

/* "source: message" for a header or finish that did not go well; a fatal
 * status ends the run, a failure fails it. */
void report_write_status(cpio_state &state, int status, const char *source) {
    if (status >= KOFREL_OK)
        return;
    kofrel_handle *a = state.archive.get();
    if (status == KOFREL_FATAL)
        kofe_safe_errc(1, kofe::system_error(a), "%s: %s", source, kofrel_error_string(a));
    kofe_safe_warnc(kofe::system_error(a), "%s: %s", source, kofrel_error_string(a));
    if (status < KOFREL_WARN)
        state.exit_status = 1;
}

/* Writes one entry (its path name is the destination, its source path the
 * file to read) and, for a regular file, its data. */
void entry_to_archive(cpio_state &state, kofrel_entry *entry) {
    const char *destination = kofrel_entry_pathname(entry);
    const char *source = kofrel_entry_sourcepath(entry);
    if (source == nullptr)
        source = destination;
    const bool regular = kofrel_entry_filetype(entry) == KOFREL_TYPE_REG;
    kofe::unique_fd fd;
    if (state.verbose) {
        kofe_before_stderr();
        print_escaped(stderr, destination);
    }

    bool done = state.link_files && regular && link_to_source(state, entry, source);
    if (!done) {
        if (!regular)
            kofrel_entry_set_size(entry, 0);
        else if (kofrel_entry_size(entry) > 0) {
            fd.reset(open(source, O_RDONLY | O_CLOEXEC));
            if (!fd.valid()) {
                kofe_safe_warnc(errno, "%s: could not open file", source);
                state.exit_status = 1;
                done = true;
            }
        }
    }
    if (!done) {
        const int r = kofrel_write_header(state.archive.get(), entry);
        report_write_status(state, r, source);
        if (r >= KOFREL_WARN) {
            if (fd.valid())
                copy_file_data(state, fd.get(), kofrel_entry_size(entry));
            report_write_status(state, kofrel_write_finish_entry(state.archive.get()), source);
        }
        restore_time(state, entry, source, fd);
    }
    if (state.verbose)
        std::fputc('\n', stderr);
}

void file_to_archive(cpio_state &state, const char *name) {
    kofe::entry_ptr entry(kofrel_entry_new());
    if (!entry)
        kofe_errc(1, 0, "Couldn't allocate entry");
    kofrel_entry_copy_sourcepath(entry.get(), name);
    const int r =
        kofrel_read_disk_entry_from_file(state.disk_reader.get(), entry.get(), -1, nullptr);
    if (r < KOFREL_FAILED)
        fatal_with_error(state.disk_reader.get(), false);
    if (r < KOFREL_OK)
        kofe_safe_warnc(0, "%s", kofrel_error_string(state.disk_reader.get()));
    if (r <= KOFREL_FAILED) {
        state.exit_status = 1;
        return;
    }
    impose_owner(state, entry.get());

    const char *destination = state.dest_dir.empty() ? name : pass_destination(state, name);
    if (state.rename_interactive) {
        destination = cpio_rename(state, destination);
        if (destination == nullptr)
            return;
    }
    kofrel_entry_copy_pathname(entry.get(), destination);

    kofrel_entry *first = entry.release();
    kofrel_entry *second = nullptr;
    if (kofrel_entry_filetype(first) != KOFREL_TYPE_DIR)
        kofrel_entry_linkify(state.link_resolver.get(), &first, &second);
    const kofe::entry_ptr held_first(first);
    const kofe::entry_ptr held_second(second);
    if (held_first) {
        entry_to_archive(state, held_first.get());
        if (held_second)
            entry_to_archive(state, held_second.get());
    }
}

/* The link groups that never completed: each held entry carries the
 * data. */
void write_held_links(cpio_state &state) {
    for (;;) {
        kofrel_entry *held = nullptr;
        kofrel_entry *spare = nullptr;
        kofrel_entry_linkify(state.link_resolver.get(), &held, &spare);
        if (held == nullptr)
            return;
        const kofe::entry_ptr owned(held);
        entry_to_archive(state, held);
    }
}

} // namespace

void archive_names_from_stdin(cpio_state &state) {
    kofe_line_reader_ptr reader(kofe_line_reader("-", state.null_separated));
    while (const char *name = kofe_line_reader_next(reader.get()))
        file_to_archive(state, name);
}

int mode_out(cpio_state &state) {
    if (state.append)
        kofe_errc(1, 0, "Append mode not yet supported.");
    state.disk_reader = new_disk_reader(state);
    state.archive.reset(kofrel_write_new());
    if (!state.archive)
        kofe_errc(1, 0, "Failed to allocate archive object");
    constexpr kofe::long_option_codes long_compressions{OPTION_LZMA, OPTION_ZSTD, OPTION_LZ4};
    if (kofe::set_write_compression(state.archive.get(), state.compression, long_compressions) <
        KOFREL_WARN)
        kofe_errc(1, 0, "Requested compression not available");
    if (kofrel_write_set_format_by_name(state.archive.get(), state.output_format) != KOFREL_OK)
        fatal_with_error(state.archive.get(), false);
    kofrel_write_set_bytes_per_block(state.archive.get(), state.block_size);

    state.link_resolver.reset(kofrel_entry_linkresolver_new());
    if (!state.link_resolver)
        kofe_errc(1, ENOMEM, "No more memory");
    kofrel_entry_linkresolver_set_strategy(state.link_resolver.get(),
                                           kofrel_format(state.archive.get()));

    if (kofrel_write_open_file(state.archive.get(), state.file_name) != KOFREL_OK)
        fatal_with_error(state.archive.get(), false);

    archive_names_from_stdin(state);
    write_held_links(state);

    if (kofrel_write_close(state.archive.get()) != KOFREL_OK)
        fatal_with_error(state.archive.get(), false);
    print_block_count(state, kofrel_position_uncompressed(state.archive.get()));
    state.archive.reset();
    state.link_resolver.reset();
    state.disk_reader.reset();
    return state.exit_status;
}
