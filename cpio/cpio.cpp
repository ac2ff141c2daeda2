/*
 * mirrel: copies file names from standard input into an archive (-o),
 * extracts or lists an archive (-i, -it) and copies file trees without an
 * archive (-p).
 *
 * The modes share one path from a name to a written entry: the disk
 * reader fills the entry, the hard-link resolver puts links into the shape
 * the output wants, and the entry goes to the write handle (copy-out) or
 * the disk writer (pass).  Copy-in feeds the disk writer from a read
 * handle.  Every name that reaches a terminal, and every message of the
 * library (which may quote one), is printed with control characters and
 * unprintable bytes escaped.
 */
#include "cpio.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "err.h"
#include "escape.h"
#include "line_reader.h"
#include "stdin_offset.h"

namespace {

struct entry_deleter {
    void operator()(kofrel_entry *entry) const { kofrel_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

/* Seconds within which a listing shows the time of day instead of the
 * year: half a year either side of the listing clock. */
constexpr int64_t recent_listing_window = 15724800;

/* Writes the text escaped, then `end` as it is. */
void print_escaped(FILE *stream, std::string_view text, const char *end = "") {
    kofe_write_escaped(stream, text);
    std::fputs(end, stream);
}

/* ---- Small shared routines -------------------------------------------- */

const char *cpio_i64toa(int64_t value) {
    static char decimal_buffer[22];
    const auto result =
        std::to_chars(decimal_buffer, decimal_buffer + sizeof decimal_buffer - 1, value);
    *result.ptr = '\0';
    return decimal_buffer;
}

/* 512-byte blocks, rounded up, of the bytes a mode moved. */
void print_block_count(const cpio_state &state, int64_t bytes) {
    if (state.quiet)
        return;
    const unsigned long blocks = static_cast<unsigned long>((bytes + 511) / 512);
    kofe_before_stderr();
    std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

/* The handle's error number when it is a system one: the library's own
 * numbers for damaged archives and other failures have no system text. */
int system_error(kofrel_handle *handle) {
    const int error_number = kofrel_errno(handle);
    return error_number > 0 && error_number != KOFREL_ERRNO_FILE_FORMAT ? error_number : 0;
}

[[noreturn]] void fatal_with_error(kofrel_handle *handle, bool with_number) {
    kofe_safe_errc(1, with_number ? system_error(handle) : 0, "%s", kofrel_error_string(handle));
}

/* The ids of -R and the names that go with them, so that a later name
 * look-up of the disk writer cannot bring the original owner back. */
void impose_owner(const cpio_state &state, kofrel_entry *entry) {
    if (state.uid_override >= 0) {
        kofrel_entry_set_uid(entry, state.uid_override);
        kofrel_entry_copy_uname(entry,
                                state.uname_override ? state.uname_override->c_str() : nullptr);
    }
    if (state.gid_override >= 0) {
        kofrel_entry_set_gid(entry, state.gid_override);
        kofrel_entry_copy_gname(entry,
                                state.gname_override ? state.gname_override->c_str() : nullptr);
    }
}

/* Asks on the terminal what to call the entry: the name to use, or null
 * to skip it.  Without a terminal the name stays.  The answer is read
 * whole, however long; a new name lives until the next question. */
const char *cpio_rename(const char *name) {
    static std::string answer;
    FILE *tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        return name;
    /* The names listed so far come before the question. */
    kofe_before_stderr();
    print_escaped(tty, name, " (Enter/./(new name))? ");
    std::fflush(tty);
    char *line = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&line, &capacity, tty);
    std::fclose(tty);
    if (length < 0) {
        std::free(line);
        return nullptr;
    }
    std::string_view text(line, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    const size_t start = text.find_first_not_of(" \t");
    text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    const char *result = nullptr;
    if (text == ".") {
        result = name;
    } else if (!text.empty()) {
        answer.assign(text);
        result = answer.c_str();
    }
    std::free(line);
    return result;
}

/* ---- Name caches of the verbose listing -------------------------------- */

using name_lookup_helper = int (*)(int64_t id, const char **name);

int lookup_uname_helper(int64_t id, const char **name) {
    errno = 0;
    const struct passwd *pw = getpwuid(static_cast<uid_t>(id));
    if (pw == nullptr) {
        *name = nullptr;
        if (errno != 0 && errno != ENOENT)
            kofe_warnc(errno, "getpwuid(%d) failed", static_cast<int>(id));
        return errno;
    }
    *name = pw->pw_name;
    return 0;
}

int lookup_gname_helper(int64_t id, const char **name) {
    errno = 0;
    const struct group *gr = getgrgid(static_cast<gid_t>(id));
    if (gr == nullptr) {
        *name = nullptr;
        if (errno != 0)
            kofe_warnc(errno, "getgrgid(%d) failed", static_cast<int>(id));
        return errno;
    }
    *name = gr->gr_name;
    return 0;
}

const char *lookup_name(std::unique_ptr<cpio_name_cache> &cache, name_lookup_helper helper,
                        int64_t id) {
    if (!cache) {
        try {
            cache = std::make_unique<cpio_name_cache>();
        } catch (const std::bad_alloc &) {
            kofe_errc(1, ENOMEM, "No more memory");
        }
    }
    ++cache->probes;
    const uint32_t key = static_cast<uint32_t>(id);
    cpio_name_cache::slot &slot = cache->slots[key % cpio_name_cache::slot_count];
    if (slot.name) {
        if (slot.id == key) {
            ++cache->hits;
            return slot.name->c_str();
        }
        slot.name.reset();
    }
    const char *name = nullptr;
    if (helper(id, &name) != 0)
        return nullptr;
    try {
        slot.name = (name == nullptr || name[0] == '\0') ? std::string(cpio_i64toa(key))
                                                         : std::string(name);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    slot.id = key;
    return slot.name->c_str();
}

const char *lookup_uname(cpio_state &state, int64_t uid) {
    return lookup_name(state.uname_cache, lookup_uname_helper, uid);
}

const char *lookup_gname(cpio_state &state, int64_t gid) {
    return lookup_name(state.gname_cache, lookup_gname_helper, gid);
}

/* An owner or group column: the numeric id, the entry's name, or the name
 * the system has for the id. */
std::string owner_column(cpio_state &state, kofrel_entry *entry, bool group) {
    const int64_t id = group ? kofrel_entry_gid(entry) : kofrel_entry_uid(entry);
    if (state.numeric_ids)
        return cpio_i64toa(static_cast<int32_t>(id));
    const char *name = group ? kofrel_entry_gname(entry) : kofrel_entry_uname(entry);
    if (name == nullptr || name[0] == '\0')
        name = group ? lookup_gname(state, id) : lookup_uname(state, id);
    return name != nullptr ? name : cpio_i64toa(id);
}

void list_item_verbose(cpio_state &state, kofrel_entry *entry) {
    static time_t listing_clock = 0;
    static bool clock_read = false;
    if (!clock_read) {
        listing_clock = std::time(nullptr);
        clock_read = true;
    }

    const std::string owner = owner_column(state, entry, false);
    const std::string group = owner_column(state, entry, true);

    char size[32];
    const mode_t type = kofrel_entry_filetype(entry);
    if (type == KOFREL_TYPE_CHR || type == KOFREL_TYPE_BLK)
        std::snprintf(size, sizeof size, "%lu,%lu",
                      static_cast<unsigned long>(kofrel_entry_rdevmajor(entry)),
                      static_cast<unsigned long>(kofrel_entry_rdevminor(entry)));
    else
        std::snprintf(size, sizeof size, "%s", cpio_i64toa(kofrel_entry_size(entry)));

    char date[32] = "";
    const int64_t mtime = kofrel_entry_mtime(entry);
    const time_t when = static_cast<time_t>(mtime);
    /* Compared against the window's ends, not by subtracting: archive times
     * may lie anywhere in 64 bits. */
    const int64_t now = static_cast<int64_t>(listing_clock);
    const bool recent = mtime >= now - recent_listing_window && mtime <= now + recent_listing_window;
    const char *date_format = recent ? "%b %e %H:%M" : "%b %e  %Y";
    if (const struct tm *local = std::localtime(&when); local != nullptr)
        std::strftime(date, sizeof date, date_format, local);

    const char *path = kofrel_entry_pathname(entry);
    char columns[256];
    std::snprintf(columns, sizeof columns, "%s%3d %-8s %-8s %8s %12s ",
                  kofrel_entry_strmode(entry), static_cast<int>(kofrel_entry_nlink(entry)),
                  owner.c_str(), group.c_str(), size, date);
    std::string line = columns;
    line += path != nullptr ? path : "";
    if (const char *target = kofrel_entry_hardlink(entry); target != nullptr) {
        line += " link to ";
        line += target;
    } else if (const char *target = kofrel_entry_symlink(entry); target != nullptr) {
        line += " -> ";
        line += target;
    }
    print_escaped(stdout, line, "\n");
}

/* ---- From a name to a written entry (copy-out and pass) --------------- */

/* Sets back the access and modification times the disk reader saw, so
 * that reading a file for the archive leaves no trace. */
int restore_time(cpio_state &state, kofrel_entry *entry, const char *source, int fd) {
    if (!state.restore_atime)
        return fd;
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (kofrel_entry_filetype(entry) == KOFREL_TYPE_LNK)
        return fd;
    struct timeval times[2];
    times[0].tv_sec = static_cast<time_t>(kofrel_entry_atime(entry));
    times[0].tv_usec = kofrel_entry_atime_nsec(entry) / 1000;
    times[1].tv_sec = static_cast<time_t>(kofrel_entry_mtime(entry));
    times[1].tv_usec = kofrel_entry_mtime_nsec(entry) / 1000;
    if (utimes(source, times) != 0)
        kofe_safe_warnc(errno, "Can't update time for %s", source);
    return fd;
}

/* Whether a directory on the way to path is a symbolic link, such as /bin
 * on systems where it points into /usr. */
bool path_goes_through_symlink(const char *path) {
    std::string prefix(path);
    for (size_t end = prefix.find('/', 1); end != std::string::npos;
         end = prefix.find('/', end + 1)) {
        const char saved = prefix[end];
        prefix[end] = '\0';
        struct stat st;
        const bool link = lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        prefix[end] = saved;
        if (link)
            return true;
    }
    return false;
}

/* Pass mode with -l: the file becomes a hard link to its source.  True
 * when that is done (or failed for good); false when the file is to be
 * copied instead, since the link cannot be made there. */
bool link_to_source(cpio_state &state, kofrel_entry *entry, const char *source) {
    entry_ptr link(kofrel_entry_clone(entry));
    if (!link)
        kofe_errc(1, ENOMEM, "Can't create link");
    kofrel_entry_copy_hardlink(link.get(), source);
    kofrel_entry_set_size(link.get(), 0);
    const int r = kofrel_write_header(state.archive, link.get());
    if (r >= KOFREL_OK)
        return true;
    kofe_safe_warnc(system_error(state.archive), "%s", kofrel_error_string(state.archive));
    if (r == KOFREL_FATAL)
        std::exit(1);
    if (r == KOFREL_WARN)
        return true;
    /* Across file systems no link can be made; a source reached through a
     * symbolic link is refused by the link guards, though it is the
     * user's own file. */
    if (kofrel_errno(state.archive) == EXDEV || path_goes_through_symlink(source)) {
        kofe_warnc(0, "Copying file instead");
        return false;
    }
    state.exit_status = 1;
    return true;
}

/* Smaller files are cheaper to copy through the buffer. */
constexpr int64_t min_kernel_copy = 1 << 20;

/* Lets the library copy the bulk of a large file inside the kernel; the
 * descriptor then stands after what was copied. */
void copy_in_kernel(cpio_state &state, int fd, int64_t size) {
    if (size < min_kernel_copy)
        return;
    const int64_t n = kofrel_write_data_from_fd(state.archive, fd, 0, size);
    if (n < 0)
        fatal_with_error(state.archive, true);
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
        const ssize_t written =
            kofrel_write_data(state.archive, state.copy_buffer.data(), static_cast<size_t>(n));
        if (written < 0)
            fatal_with_error(state.archive, true);
        state.bytes_copied += static_cast<uint64_t>(written);
        if (written < n) {
            kofe_warnc(0, "Truncated write; file may have grown while being archived.");
            return;
        }
    }
}

/* Writes one entry (its path name is the destination, its source path the
 * file to read) and, for a regular file, its data.  Returns 0. */
int entry_to_archive(cpio_state &state, kofrel_entry *entry) {
    const char *destination = kofrel_entry_pathname(entry);
    const char *source = kofrel_entry_sourcepath(entry);
    if (source == nullptr)
        source = destination;
    const bool regular = kofrel_entry_filetype(entry) == KOFREL_TYPE_REG;
    int fd = -1;
    if (state.verbose) {
        kofe_before_stderr();
        print_escaped(stderr, destination);
    }

    bool done = state.link_files && regular && link_to_source(state, entry, source);
    if (!done) {
        if (!regular)
            kofrel_entry_set_size(entry, 0);
        else if (kofrel_entry_size(entry) > 0) {
            fd = open(source, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                kofe_safe_warnc(errno, "%s: could not open file", source);
                state.exit_status = 1;
                done = true;
            }
        }
    }
    if (!done) {
        const int r = kofrel_write_header(state.archive, entry);
        if (r < KOFREL_OK) {
            kofe_safe_warnc(system_error(state.archive), "%s: %s", source,
                            kofrel_error_string(state.archive));
            if (r == KOFREL_FATAL)
                std::exit(1);
            if (r < KOFREL_WARN)
                state.exit_status = 1;
        }
        if (r >= KOFREL_WARN) {
            if (fd >= 0)
                copy_file_data(state, fd, kofrel_entry_size(entry));
            const int finished = kofrel_write_finish_entry(state.archive);
            if (finished < KOFREL_OK) {
                kofe_safe_warnc(system_error(state.archive), "%s: %s", source,
                                kofrel_error_string(state.archive));
                if (finished == KOFREL_FATAL)
                    std::exit(1);
                if (finished < KOFREL_WARN)
                    state.exit_status = 1;
            }
        }
        fd = restore_time(state, entry, source, fd);
    }
    if (state.verbose)
        std::fputc('\n', stderr);
    if (fd >= 0)
        close(fd);
    return 0;
}

/* The destination of a source name in pass mode: the target directory
 * followed by the name without its leading "/". */
const char *pass_destination(cpio_state &state, const char *name) {
    while (*name == '/')
        ++name;
    try {
        state.dest_path.assign(state.dest_dir);
        state.dest_path.append(name);
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "Can't allocate path buffer");
    }
    return state.dest_path.c_str();
}

int file_to_archive(cpio_state &state, const char *name) {
    entry_ptr entry(kofrel_entry_new());
    if (!entry)
        kofe_errc(1, 0, "Couldn't allocate entry");
    kofrel_entry_copy_sourcepath(entry.get(), name);
    const int r = kofrel_read_disk_entry_from_file(state.disk_reader, entry.get(), -1, nullptr);
    if (r < KOFREL_FAILED)
        fatal_with_error(state.disk_reader, false);
    if (r < KOFREL_OK)
        kofe_safe_warnc(0, "%s", kofrel_error_string(state.disk_reader));
    if (r <= KOFREL_FAILED) {
        state.exit_status = 1;
        return r;
    }
    impose_owner(state, entry.get());

    const char *destination = state.dest_dir.empty() ? name : pass_destination(state, name);
    if (state.rename_interactive) {
        destination = cpio_rename(destination);
        if (destination == nullptr)
            return KOFREL_OK;
    }
    kofrel_entry_copy_pathname(entry.get(), destination);

    kofrel_entry *first = entry.release();
    kofrel_entry *second = nullptr;
    if (kofrel_entry_filetype(first) != KOFREL_TYPE_DIR)
        kofrel_entry_linkify(state.link_resolver, &first, &second);
    entry_ptr held_first(first);
    entry_ptr held_second(second);
    if (held_first) {
        const int written = entry_to_archive(state, held_first.get());
        if (held_second && written == 0)
            entry_to_archive(state, held_second.get());
    }
    return r;
}

/* Names from standard input, one per line or NUL-separated. */
void archive_names_from_stdin(cpio_state &state) {
    kofe_line_reader_ptr reader(kofe_line_reader("-", state.null_separated));
    while (const char *name = kofe_line_reader_next(reader.get()))
        file_to_archive(state, name);
}

kofrel_handle *new_disk_reader(const cpio_state &state) {
    kofrel_handle *reader = kofrel_read_disk_new();
    if (reader == nullptr)
        kofe_errc(1, 0, "Failed to allocate archive object");
    if (state.follow_symlinks)
        kofrel_read_disk_set_symlink_logical(reader);
    else
        kofrel_read_disk_set_symlink_physical(reader);
    kofrel_read_disk_set_standard_lookup(reader);
    return reader;
}

int set_compression(kofrel_handle *archive, char compression) {
    switch (compression) {
    case OPTION_LZMA: return kofrel_write_set_compression_lzma(archive);
    case 'J': return kofrel_write_set_compression_xz(archive);
    case 'j':
    case 'y': return kofrel_write_set_compression_bzip2(archive);
    case 'z': return kofrel_write_set_compression_gzip(archive);
    case 0: return kofrel_write_set_compression_none(archive);
    default: return KOFREL_FATAL; /* no compress (LZW) writer */
    }
}

/* ---- Modes -------------------------------------------------------------- */

void mode_out(cpio_state &state) {
    if (state.append)
        kofe_errc(1, 0, "Append mode not yet supported.");
    state.disk_reader = new_disk_reader(state);
    state.archive = kofrel_write_new();
    if (state.archive == nullptr)
        kofe_errc(1, 0, "Failed to allocate archive object");
    if (set_compression(state.archive, state.compression) < KOFREL_WARN)
        kofe_errc(1, 0, "Requested compression not available");
    if (kofrel_write_set_format_by_name(state.archive, state.output_format) != KOFREL_OK)
        fatal_with_error(state.archive, false);
    kofrel_write_set_bytes_per_block(state.archive, state.block_size);

    state.link_resolver = kofrel_entry_linkresolver_new();
    if (state.link_resolver == nullptr)
        kofe_errc(1, ENOMEM, "No more memory");
    kofrel_entry_linkresolver_set_strategy(state.link_resolver, kofrel_format(state.archive));

    if (kofrel_write_open_file(state.archive, state.file_name) != KOFREL_OK)
        fatal_with_error(state.archive, false);

    archive_names_from_stdin(state);

    /* Links whose group never completed: the held entry carries the data. */
    for (;;) {
        kofrel_entry *held = nullptr;
        kofrel_entry *spare = nullptr;
        kofrel_entry_linkify(state.link_resolver, &held, &spare);
        if (held == nullptr)
            break;
        entry_ptr owned(held);
        entry_to_archive(state, held);
    }

    if (kofrel_write_close(state.archive) != KOFREL_OK)
        fatal_with_error(state.archive, false);
    print_block_count(state, kofrel_position_uncompressed(state.archive));
    kofrel_write_finish(state.archive);
    state.archive = nullptr;
    kofrel_entry_linkresolver_free(state.link_resolver);
    state.link_resolver = nullptr;
    kofrel_read_finish(state.disk_reader);
    state.disk_reader = nullptr;
}

/* A read handle on the archive with every filter and format. */
kofrel_handle *open_archive(const cpio_state &state) {
    kofrel_handle *reader = kofrel_read_new();
    if (reader == nullptr)
        kofe_errc(1, 0, "Couldn't allocate archive object");
    kofrel_read_support_compression_all(reader);
    kofrel_read_support_format_all(reader);
    if (kofrel_read_open_file(reader, state.file_name, static_cast<size_t>(state.block_size)) !=
        KOFREL_OK)
        fatal_with_error(reader, true);
    return reader;
}

/* A seekable standard input is left after the archive's last block, as
 * GNU cpio leaves it, so that the next program reads what follows (the
 * next image of a concatenated initramfs). */
void leave_input_after_archive(const cpio_state &state, kofrel_handle *reader) {
    if (state.file_name == nullptr)
        kofe_leave_stdin_after_archive(reader, state.block_size);
}

/* The next member's header, or null at the end; warnings are fatal too,
 * since a damaged header may have cost members. */
kofrel_entry *next_member(kofrel_handle *reader) {
    kofrel_entry *entry = nullptr;
    const int r = kofrel_read_next_header(reader, &entry);
    if (r == KOFREL_EOF)
        return nullptr;
    if (r != KOFREL_OK)
        fatal_with_error(reader, true);
    return entry;
}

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

void report_member_problem(kofrel_handle *writer, const char *path);

/* Copies one member's data to the disk writer.  When the archive cannot
 * be read on, the member is finished first, so that it keeps the bytes
 * that arrived. */
int extract_data(kofrel_handle *reader, kofrel_handle *writer, const char *path) {
    int writer_failed = 0;
    const int r = kofrel_read_data_into_writer(reader, writer, &writer_failed);
    if (r == KOFREL_OK)
        return KOFREL_OK;
    if (writer_failed && r < KOFREL_WARN) {
        /* The header of a file whose creation had been put off failed as
         * the archive ended: told as a refused header is. */
        report_member_problem(writer, path);
        return r;
    }
    if (!writer_failed) {
        kofrel_write_finish_entry(writer);
        kofe_safe_warnc(system_error(reader), "%s: %s", path != nullptr ? path : "",
                        kofrel_error_string(reader));
        std::exit(1);
    }
    report_member_problem(writer, path);
    return r;
}

/* The disk writer of copy-in, while its finisher may hold reports of
 * earlier members: every message waits for them, so that the messages
 * keep the order of the members. */
kofrel_handle *finishing_writer = nullptr;

void deliver_late_reports() {
    if (finishing_writer != nullptr)
        kofrel_write_disk_wait(finishing_writer);
}

/* "name: message" on standard error, and ": reason" when the error number
 * is the system's. */
void print_member_problem(const char *path, const char *message, int error_number) {
    deliver_late_reports();
    kofe_before_stderr();
    print_escaped(stderr, path != nullptr ? path : "", ": ");
    print_escaped(stderr, message != nullptr ? message : "");
    if (error_number > 0 && error_number != KOFREL_ERRNO_FILE_FORMAT)
        std::fprintf(stderr, ": %s", std::strerror(error_number));
    std::fputc('\n', stderr);
}

/* The disk writer's failure for the member. */
void report_member_problem(kofrel_handle *writer, const char *path) {
    print_member_problem(path, kofrel_error_string(writer), kofrel_errno(writer));
}

/* A member the finisher wrote after its turn: the messages and the exit
 * status its data and finishing calls would have given right away. */
extern "C" void report_late_member(void *cookie, const kofrel_write_disk_report *report) {
    auto *state = static_cast<cpio_state *>(cookie);
    if (report->header_status != KOFREL_OK) {
        print_member_problem(report->pathname, report->header_message, report->header_errno);
        if (report->header_status == KOFREL_FATAL)
            std::exit(1);
        if (report->header_status < KOFREL_WARN) {
            state->exit_status = 1;
            state->refused_late = report->pathname;
        }
    }
    if (report->data_status != KOFREL_OK) {
        print_member_problem(report->pathname, report->data_message, report->data_errno);
        state->exit_status = 1;
    }
    if (report->finish_status < KOFREL_OK)
        print_member_problem(report->pathname, report->finish_message, report->finish_errno);
    if (report->finish_status == KOFREL_FATAL)
        std::exit(1);
    if (report->finish_status < KOFREL_WARN)
        state->exit_status = 1;
}

/* Small files are finished on a helper thread unless names are printed as
 * members go (-v) or asked for (-r), where a late report would stand
 * under the wrong name. */
void start_finisher(cpio_state &state, kofrel_handle *writer) {
    if (state.verbose || state.rename_interactive)
        return;
    if (kofrel_write_disk_set_finisher(writer, report_late_member, &state) != KOFREL_OK)
        return;
    finishing_writer = writer;
    kofe_set_diagnostic_hook(deliver_late_reports);
}

/* The input's device and inode, which no member may overwrite. */
void protect_input(const cpio_state &state, kofrel_handle *writer) {
    struct stat st;
    const int r = state.file_name != nullptr ? stat(state.file_name, &st) : fstat(0, &st);
    if (r == 0)
        kofrel_write_disk_set_skip_file(writer, st.st_dev, st.st_ino);
}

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
bool may_be_refused_late(kofrel_handle *writer, kofrel_entry *entry,
                         const std::string &link_target) {
    return finishing_writer == writer && (may_be_link_target(entry) || !link_target.empty());
}

/* Before such a member: the reports of the members before it are all in,
 * so that the only refusal noted from here on is its own (a report may
 * come as early as its own finishing, or as late as the wait after it). */
void await_earlier_refusals(cpio_state &state, kofrel_handle *writer) {
    kofrel_write_disk_wait(writer);
    state.refused_late.clear();
}

bool refused_late(cpio_state &state, kofrel_handle *writer, kofrel_entry *entry) {
    kofrel_write_disk_wait(writer);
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

/* Header, data and metadata of one member; false when the disk writer
 * refused the header. */
bool write_member(cpio_state &state, kofrel_handle *reader, kofrel_handle *writer,
                  kofrel_entry *entry) {
    const char *path = kofrel_entry_pathname(entry);
    const int r = kofrel_write_header(writer, entry);
    if (r < KOFREL_OK)
        report_member_problem(writer, path);
    if (r == KOFREL_FATAL)
        std::exit(1);
    if (r < KOFREL_WARN) {
        state.exit_status = 1;
        return false;
    }
    if (kofrel_entry_size(entry) > 0 && extract_data(reader, writer, path) != KOFREL_OK)
        state.exit_status = 1;
    /* Owner, mode and times are set here; a failure belongs to this
     * member, not to the next one. */
    const int finished = kofrel_write_finish_entry(writer);
    if (finished < KOFREL_OK)
        report_member_problem(writer, path);
    if (finished == KOFREL_FATAL)
        std::exit(1);
    if (finished < KOFREL_WARN)
        state.exit_status = 1;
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
        const char *answer = cpio_rename(name.c_str());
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
    const bool late = may_be_refused_late(writer, entry, link_target);
    if (late)
        await_earlier_refusals(state, writer);
    if (write_member(state, reader, writer, entry) &&
        !(late && refused_late(state, writer, entry)))
        record_written(links, entry, name, link_target);
}

[[noreturn]] void mode_in(cpio_state &state) {
    kofrel_handle *writer = kofrel_write_disk_new();
    if (writer == nullptr)
        kofe_errc(1, 0, "Couldn't allocate restore object");
    if (kofrel_write_disk_set_options(writer, state.extract_flags) != KOFREL_OK)
        fatal_with_error(writer, false);
    protect_input(state, writer);
    start_finisher(state, writer);
    kofrel_handle *reader = open_archive(state);

    written_links links;
    while (kofrel_entry *entry = next_member(reader)) {
        if (kofe_excluded(state.patterns, kofrel_entry_pathname(entry)))
            deliver_link_data(state, reader, writer, entry, links);
        else
            extract_member(state, reader, writer, entry, links);
    }

    if (kofrel_read_close(reader) != KOFREL_OK)
        fatal_with_error(reader, false);
    leave_input_after_archive(state, reader);
    if (kofrel_write_close(writer) != KOFREL_OK)
        fatal_with_error(writer, false);
    print_block_count(state, kofrel_position_uncompressed(reader));
    kofrel_read_finish(reader);
    finishing_writer = nullptr;
    kofrel_write_finish(writer);
    std::exit(state.exit_status);
}

[[noreturn]] void mode_list(cpio_state &state) {
    kofrel_handle *reader = open_archive(state);
    while (kofrel_entry *entry = next_member(reader)) {
        const char *path = kofrel_entry_pathname(entry);
        if (kofe_excluded(state.patterns, path))
            continue;
        /* -n asks for the long listing with numeric ids. */
        if (state.verbose || state.numeric_ids)
            list_item_verbose(state, entry);
        else
            print_escaped(stdout, path != nullptr ? path : "", "\n");
    }
    if (kofrel_read_close(reader) != KOFREL_OK)
        fatal_with_error(reader, false);
    leave_input_after_archive(state, reader);
    print_block_count(state, kofrel_position_uncompressed(reader));
    kofrel_read_finish(reader);
    std::exit(0);
}

void mode_pass(cpio_state &state, const char *target) {
    state.dest_dir = target;
    if (state.dest_dir.back() != '/')
        state.dest_dir += '/';

    state.archive = kofrel_write_disk_new();
    if (state.archive == nullptr)
        kofe_errc(1, 0, "Failed to allocate archive object");
    if (kofrel_write_disk_set_options(state.archive, state.extract_flags) != KOFREL_OK)
        fatal_with_error(state.archive, false);
    state.link_resolver = kofrel_entry_linkresolver_new();
    if (state.link_resolver == nullptr)
        kofe_errc(1, ENOMEM, "No more memory");
    kofrel_write_disk_set_standard_lookup(state.archive);
    state.disk_reader = new_disk_reader(state);

    archive_names_from_stdin(state);

    kofrel_entry_linkresolver_free(state.link_resolver);
    state.link_resolver = nullptr;
    if (kofrel_write_close(state.archive) != KOFREL_OK)
        fatal_with_error(state.archive, false);
    /* The disk writer's position is that of its last file; the count is of
     * all the data copied. */
    print_block_count(state, static_cast<int64_t>(state.bytes_copied));
    kofrel_write_finish(state.archive);
    state.archive = nullptr;
    kofrel_read_finish(state.disk_reader);
    state.disk_reader = nullptr;
}

int run(int argc, char **argv) {
    cpio_state state;
    cpio_parse_command_line(state, argc, argv);
    switch (state.mode) {
    case 'i':
        for (int i = 0; i < state.arg_count; ++i)
            kofe_include(&state.patterns, state.arg_vector[i]);
        if (state.list)
            mode_list(state);
        mode_in(state);
    case 'o':
        if (state.output_format == nullptr)
            state.output_format = "odc";
        mode_out(state);
        break;
    case 'p': {
        const char *target = state.arg_count > 0 ? state.arg_vector[0] : nullptr;
        if (target == nullptr || target[0] == '\0')
            kofe_errc(1, 0, "-p mode requires a target directory");
        mode_pass(state, target);
        break;
    }
    default: kofe_errc(1, 0, "Must specify at least one of -i, -o, or -p");
    }
    state.uname_cache.reset();
    state.gname_cache.reset();
    kofe_cleanup_exclusions(&state.patterns);
    return state.exit_status;
}

} // namespace

int main(int argc, char **argv) {
    kofe_buffer_stdout();
    /* A file over the size limit is a write error (EFBIG) reported with its
     * name, not the end of the run. */
    std::signal(SIGXFSZ, SIG_IGN);
    std::setlocale(LC_ALL, "");
    kofe_set_progname(argc > 0 ? argv[0] : nullptr, "mirrel");
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "No more memory");
    }
}
