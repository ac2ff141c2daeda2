/*
 * The disk writer: turns entries and their data into files, directories,
 * links and special files relative to the working directory.  This file
 * holds the handle, the path clean-up and the guards, the creation or
 * replacement of each object and the writing of its data;
 * kofrel_write_disk_metadata.cpp finishes entries (owner, permissions,
 * times, extended attributes) and applies the directory fixups at close.
 *
 * Guards against hostile archives, each behind an option bit: ".."
 * elements, absolute paths and hard-link targets, symbolic links among
 * the directories of a path.  Always on: the archive being read is never
 * overwritten, a hard link never destroys the file it names, data goes
 * through a hard link only into a file this writer made, and a deferred
 * directory fix reaches only the directory it was recorded for.  Where
 * the kernel has openat2, opens also resolve with RESOLVE_NO_SYMLINKS and
 * RESOLVE_BENEATH.  Under the link guard nothing is made or changed by a
 * path that the kernel resolves through directories: the directory an
 * object goes into (and a hard link's target's) is opened first without
 * following any link on the way, and the object is made, replaced and
 * finished relative to that descriptor, so that a directory swapped for
 * a link by someone else between two entries is not followed.
 *
 * The writer never changes the working directory.  A path at or above the
 * system's length limit is walked with openat, one directory at a time,
 * and the last directory stays open for the whole entry.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include "kofrel_write_disk_private.h"

/* Directories made here start with at least these permissions (so that
 * their contents can be written) and at most these (so that nobody else
 * can write into them before their own permissions are set at close). */
constexpr mode_t dir_minimum_perms = 0700;
constexpr mode_t dir_maximum_perms = 0775;

static int disk_write_header(kofrel_handle *h, kofrel_entry *entry);
static ssize_t disk_write_data(kofrel_handle *h, const void *buffer, size_t size);
static ssize_t disk_write_data_block(kofrel_handle *h, const void *buffer, size_t size,
                                     int64_t offset);
int __kofrel_disk_close(kofrel_handle *h);
int __kofrel_disk_finish(kofrel_handle *h);
int __kofrel_disk_finish_entry_op(kofrel_handle *h);

static const kofrel_handle_ops write_disk_ops = {
    __kofrel_disk_close,           __kofrel_disk_finish, disk_write_header,
    __kofrel_disk_finish_entry_op, disk_write_data,      disk_write_data_block};

kofrel_write_disk::kofrel_write_disk() : kofrel_handle(KOFREL_WRITE_DISK_MAGIC, &write_disk_ops) {}

kofrel_write_disk *__kofrel_write_disk_cast(kofrel_handle *h, uint32_t allowed_states,
                                            const char *function) {
    __kofrel_check_magic(h, KOFREL_WRITE_DISK_MAGIC, allowed_states, function);
    return static_cast<kofrel_write_disk *>(h);
}

/* ---- Guarded open ------------------------------------------------------ */

namespace {

std::atomic<bool> openat2_missing{false};
std::atomic<bool> openat2_disabled{false};

int retry_openat(int dirfd, const char *path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dirfd, path, flags, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

} // namespace

void __kofrel_disk_disable_openat2(bool disable) { openat2_disabled = disable; }

bool __kofrel_disk_kernel_resolves() {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    return !openat2_missing && !openat2_disabled;
#else
    return false;
#endif
}

int __kofrel_disk_open_in_kernel(int dirfd, const char *path, int flags, mode_t mode,
                                 resolve_rules rules) {
    flags |= O_CLOEXEC;
    if (rules.no_symlinks)
        flags |= O_NOFOLLOW;
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    uint64_t resolve = 0;
    if (rules.no_symlinks)
        resolve |= RESOLVE_NO_SYMLINKS;
    if (rules.beneath)
        resolve |= RESOLVE_BENEATH;
    if (resolve != 0 && __kofrel_disk_kernel_resolves()) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = resolve;
        /* EAGAIN: a rename or mount raced with the resolution. */
        for (int attempt = 0; attempt < 16; ++attempt) {
            const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EAGAIN || errno == EINTR)
                continue;
            if (errno == ENOSYS)
                openat2_missing = true;
            /* A sandbox that filters the call answers EPERM; openat then
             * gives the real answer. */
            if (errno == ENOSYS || errno == EPERM)
                break;
            return -1;
        }
    }
#endif
    errno = ENOSYS;
    return -1;
}

int __kofrel_disk_open(int dirfd, const char *path, int flags, mode_t mode, resolve_rules rules) {
    const int fd = __kofrel_disk_open_in_kernel(dirfd, path, flags, mode, rules);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    flags |= O_CLOEXEC;
    if (rules.no_symlinks)
        flags |= O_NOFOLLOW; /* the fallback's share of the rule */
    return retry_openat(dirfd, path, flags, mode);
}

int __kofrel_disk_open_long(int dirfd, const char *path, int flags, resolve_rules rules) {
    std::string_view rest(path);
    unique_fd current;
    auto here = [&] { return current ? current.get() : dirfd; };
    while (rest.size() >= PATH_MAX) {
        /* The longest leading piece that ends at a "/" and fits. */
        const size_t cut = rest.substr(0, PATH_MAX - 1).rfind('/');
        if (cut == std::string_view::npos || cut == 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string piece(rest.substr(0, cut));
        const int fd = __kofrel_disk_open(here(), piece.c_str(), O_PATH | O_DIRECTORY, 0, rules);
        if (fd < 0)
            return -1;
        current.reset(fd);
        rest.remove_prefix(cut + 1);
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
    }
    std::string last(rest.empty() ? "." : rest);
    return __kofrel_disk_open(here(), last.c_str(), flags, 0, rules);
}

resolve_rules __kofrel_disk_rules(const kofrel_write_disk *a, const char *path) {
    resolve_rules rules;
    rules.no_symlinks = a->option(KOFREL_EXTRACT_SECURE_SYMLINKS);
    rules.beneath = rules.no_symlinks && a->option(KOFREL_EXTRACT_SECURE_NODOTDOT) &&
                    path[0] != '/';
    return rules;
}

/* ---- Creating the handle ------------------------------------------------ */

int64_t __kofrel_disk_trivial_lookup(void *, const char *, int64_t id) { return id; }

extern "C" kofrel_handle *kofrel_write_disk_new(void) {
    try {
        auto a = std::make_unique<kofrel_write_disk>();
        a->state = KOFREL_STATE_HEADER;
        a->uid_lookup = __kofrel_disk_trivial_lookup;
        a->gid_lookup = __kofrel_disk_trivial_lookup;
        a->started_at = static_cast<int64_t>(std::time(nullptr));
        a->writer_euid = ::geteuid();
        a->writer_egid = ::getegid();
        return a.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" int kofrel_write_disk_set_options(kofrel_handle *h, int flags) {
    __kofrel_write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_set_options")->options =
        flags;
    return KOFREL_OK;
}

extern "C" int kofrel_write_disk_set_skip_file(kofrel_handle *h, dev_t dev, ino_t ino) {
    kofrel_write_disk *a =
        __kofrel_write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_set_skip_file");
    a->protected_dev = dev;
    a->protected_ino = ino;
    return KOFREL_OK;
}

/* ---- Small helpers ------------------------------------------------------ */

namespace {

mode_t file_type(mode_t mode) { return mode & KOFREL_TYPE_MASK; }

bool entry_is_symlink(kofrel_write_disk *a) {
    return kofrel_entry_symlink(a->entry.get()) != nullptr ||
           (file_type(a->restore_mode) == KOFREL_TYPE_LNK &&
            kofrel_entry_hardlink(a->entry.get()) == nullptr);
}

/* A directory entry: neither a link nor any other type. */
bool entry_is_directory(kofrel_write_disk *a) {
    return file_type(a->restore_mode) == KOFREL_TYPE_DIR &&
           kofrel_entry_hardlink(a->entry.get()) == nullptr &&
           kofrel_entry_symlink(a->entry.get()) == nullptr;
}

bool same_object(const struct stat &st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

bool is_protected(const kofrel_write_disk *a, const struct stat &st) {
    return a->protected_dev != 0 && a->protected_ino != 0 &&
           same_object(st, a->protected_dev, a->protected_ino);
}

int failed(kofrel_write_disk *a, int error_number, const char *message) {
    kofrel_set_error(a, error_number, "%s", message);
    return KOFREL_FAILED;
}

int failed_path(kofrel_write_disk *a, int error_number, const char *format, const char *path) {
    kofrel_set_error(a, error_number, format, path);
    return KOFREL_FAILED;
}

/* The error record as it was, to take back a message that is not to be
 * reported (messages accumulate within one call). */
class error_mark {
public:
    explicit error_mark(const kofrel_write_disk *a)
        : number_(a->error_number), length_(a->error_string.length),
          had_text_(a->error_text != nullptr) {}
    void restore(kofrel_write_disk *a) const {
        a->error_number = number_;
        if (a->error_string.data != nullptr && a->error_string.length > length_) {
            a->error_string.length = length_;
            a->error_string.data[length_] = '\0';
        }
        a->error_text = had_text_ ? a->error_string.c_str() : nullptr;
    }

private:
    int number_;
    uint64_t length_;
    bool had_text_;
};

/* Removes a non-directory, or an empty directory. */
int remove_object(int dirfd, const char *path) {
    if (::unlinkat(dirfd, path, 0) == 0)
        return 0;
    const int unlink_error = errno;
    if (::unlinkat(dirfd, path, AT_REMOVEDIR) == 0)
        return 0;
    return unlink_error == EISDIR || unlink_error == EPERM ? errno : unlink_error;
}

} // namespace

/* ---- Path clean-up ------------------------------------------------------ */

/* Runs of "/" count as one, "." elements and a trailing "/" go, ".." stays
 * where it is (or is refused); a leading "/" stays. */
static int clean_path(kofrel_write_disk *a, std::string &path) {
    if (path.empty())
        return failed(a, KOFREL_ERRNO_MISC, "Invalid empty pathname");
    std::string out;
    out.reserve(path.size());
    if (path[0] == '/')
        out += '/';
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        if (i == path.size())
            break;
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view element(path.data() + i, end - i);
        i = end;
        if (element == ".")
            continue;
        if (element == ".." && a->option(KOFREL_EXTRACT_SECURE_NODOTDOT))
            return failed(a, KOFREL_ERRNO_MISC, "Path contains '..'");
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += element;
    }
    if (out.empty())
        out = ".";
    path = std::move(out);
    return KOFREL_OK;
}

/* ---- Symbolic-link checks ----------------------------------------------- */

enum class last_element { absent, present, link_removed };

/* The last element of a path whose directory was opened by open_parent: a
 * symbolic link there is removed so that the entry replaces it.  What was
 * found is left in `st` when it is `present`. */
static int check_last_element(kofrel_write_disk *a, struct stat *st, last_element *found) {
    a->last_element_unchecked = false;
    *found = last_element::absent;
    if (::fstatat(a->at(), a->target(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return KOFREL_OK;
    if (!S_ISLNK(st->st_mode)) {
        *found = last_element::present;
        return KOFREL_OK;
    }
    if (::unlinkat(a->at(), a->target(), 0) != 0)
        return failed_path(a, errno, "Could not remove symlink %s", a->target_buf.c_str());
    a->disk_stat_valid = false;
    *found = last_element::link_removed;
    if (!entry_is_symlink(a))
        kofrel_set_error(a, 0, "Removing symlink %s", a->target_buf.c_str());
    return KOFREL_OK;
}

/* ---- Implicit directories ----------------------------------------------- */

size_t __kofrel_disk_new_fixup(kofrel_write_disk *a, std::string path) {
    disk_fixup f;
    f.rules = __kofrel_disk_rules(a, path.c_str());
    f.path = std::move(path);
    a->fixups.push_back(std::move(f));
    return a->fixups.size() - 1;
}

/* Records the final permissions of a directory just made with others. */
static void record_dir_mode_fixup(kofrel_write_disk *a, int dirfd, const char *name,
                                  const std::string &full_path, mode_t mode) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return;
    const size_t i = __kofrel_disk_new_fixup(a, full_path);
    disk_fixup &f = a->fixups[i];
    f.what |= DO_MODE_BASE;
    f.mode = mode;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
}

/* An object this writer removes: its inode number may come back for
 * another object.  A file of ours that loses its last name is no longer
 * ours, and a directory's fixups must not reach whatever is made next with
 * its number (whether it is reused depends on timing: on whether another
 * file still holds the number open). */
static void forget_removed(kofrel_write_disk *a, const struct stat &st) {
    a->parent_dir_known = false;
    if (S_ISREG(st.st_mode) && st.st_nlink <= 1)
        a->extracted_files.erase({st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode))
        return;
    for (disk_fixup &f : a->fixups)
        if (f.dev == st.st_dev && f.ino == st.st_ino)
            f.what = 0;
}

/* Makes the directory `name` in dirfd, as directories made here start;
 * its final permissions are recorded for close.  Returns 0 or errno. */
static int make_directory_here(kofrel_write_disk *a, int dirfd, const char *name,
                               const std::string &full) {
    const mode_t final_mode = 0777 & ~a->saved_umask;
    const mode_t made_mode = (final_mode | dir_minimum_perms) & dir_maximum_perms;
    if (::mkdirat(dirfd, name, made_mode) != 0)
        return errno;
    if (made_mode != final_mode)
        record_dir_mode_fixup(a, dirfd, name, full, final_mode);
    return 0;
}

/* Something other than a directory (`st`) stands at `name` in dirfd where
 * a directory is wanted: it goes, unless it is the archive or the options
 * keep what is there. */
static int clear_way_for_directory(kofrel_write_disk *a, int dirfd, const char *name,
                                   const struct stat &st, const std::string &full) {
    if (is_protected(a, st)) {
        a->archive_refused = true;
        return failed(a, 0, "Refusing to overwrite archive");
    }
    if (a->option(KOFREL_EXTRACT_NO_OVERWRITE))
        return failed_path(a, EEXIST, "Can't create directory '%s'", full.c_str());
    /* The file may be one the finisher still holds: its identity must be
     * settled before it is forgotten. */
    __kofrel_disk_wait_for_finisher(a);
    if (::unlinkat(dirfd, name, 0) != 0)
        return failed_path(a, errno,
                           "Can't create directory '%s': Conflicting file cannot be removed",
                           full.c_str());
    forget_removed(a, st);
    a->disk_stat_valid = false;
    return KOFREL_OK;
}

/* Makes the directory `path` (relative to dirfd; `full` names it from the
 * starting directory) and, unless it is one element, its parents. */
static int make_dir_implicit(kofrel_write_disk *a, int dirfd, std::string path,
                             const std::string &full) {
    const size_t slash = path.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        if (slash == std::string::npos || slash == 0)
            return KOFREL_OK;
        const size_t cut = full.size() - (path.size() - slash);
        return make_dir_implicit(a, dirfd, path.substr(0, slash), full.substr(0, cut));
    }

    struct stat st;
    if (::fstatat(dirfd, path.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode))
            return KOFREL_OK;
        const int r = clear_way_for_directory(a, dirfd, path.c_str(), st, full);
        if (r != KOFREL_OK)
            return r;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return failed_path(a, errno, "Can't test directory '%s'", full.c_str());
    } else if (slash != std::string::npos && slash > 0) {
        const size_t cut = full.size() - (path.size() - slash);
        const int r = make_dir_implicit(a, dirfd, path.substr(0, slash), full.substr(0, cut));
        if (r != KOFREL_OK)
            return r;
    }

    const int error = make_directory_here(a, dirfd, path.c_str(), full);
    if (error == 0)
        return KOFREL_OK;
    if (::fstatat(dirfd, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        return KOFREL_OK;
    return failed_path(a, error, "Failed to create dir '%s'", full.c_str());
}

/* ---- Walking to a directory --------------------------------------------- */

/* How a walk to a directory came out: entered, refused with a message of
 * its own (a symbolic link on the way, the archive in the way), or failed
 * for a reason the object's creation would have given. */
enum class walk_result { entered, refused, failed };

struct walk_plan {
    bool make = true; /* missing directories are made, non-directories in the way replaced */
    resolve_rules rules;
    int creation_error = 0; /* when failed: what creating below it would have said */
};

static walk_result walk_failed(walk_plan &w, int error) {
    w.creation_error = error;
    return walk_result::failed;
}

/* Enters the directory `name` below `current` (empty: the working
 * directory), opened without following a symbolic link.  Under the link
 * guard a link there refuses the walk unless the unlink option removes it;
 * without the guard a link to a directory is followed.  `full` names the
 * element from the starting directory, for messages. */
static walk_result enter_directory(kofrel_write_disk *a, unique_fd &current, const char *name,
                                   const std::string &full, walk_plan &w) {
    const int dirfd = current ? current.get() : AT_FDCWD;
    const bool secure = a->option(KOFREL_EXTRACT_SECURE_SYMLINKS);
    /* ".." is only reached without the ".." guard, and is never a link. */
    const bool dotdot = std::strcmp(name, "..") == 0;
    /* A few rounds: something made or removed here may be changed again
     * by someone else before the open. */
    for (int round = 0; round < 4; ++round) {
        int fd = __kofrel_disk_open(dirfd, name, O_PATH | O_DIRECTORY | (dotdot ? 0 : O_NOFOLLOW),
                                    0, w.rules);
        if (fd >= 0) {
            current.reset(fd);
            return walk_result::entered;
        }
        const int open_error = errno;
        struct stat st;
        if (dotdot || ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = dotdot ? open_error : errno;
            if (error != ENOENT || !w.make) {
                failed_path(a, error, "Can't test directory '%s'", full.c_str());
                return walk_failed(w, error);
            }
            if (a->option(KOFREL_EXTRACT_NO_AUTODIR)) {
                failed_path(a, ENOENT, "Can't create '%s'", full.c_str());
                return walk_failed(w, ENOENT);
            }
            const int made = make_directory_here(a, dirfd, name, full);
            if (made != 0 && made != EEXIST) {
                failed_path(a, made, "Failed to create dir '%s'", full.c_str());
                return walk_failed(w, ENOENT);
            }
            continue;
        }
        if (S_ISLNK(st.st_mode) && secure) {
            if (!w.make || !a->option(KOFREL_EXTRACT_UNLINK)) {
                failed_path(a, 0, "Cannot extract through symlink %s", full.c_str());
                return walk_result::refused;
            }
            if (::unlinkat(dirfd, name, 0) != 0) {
                failed_path(a, 0, "Cannot remove intervening symlink %s", full.c_str());
                return walk_result::refused;
            }
            a->parent_dir_known = false;
            a->disk_stat_valid = false;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            /* Followed to a directory; anything else is in the way. */
            struct stat followed;
            if (::fstatat(dirfd, name, &followed, 0) == 0 && S_ISDIR(followed.st_mode)) {
                fd = retry_openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
                if (fd >= 0) {
                    current.reset(fd);
                    return walk_result::entered;
                }
                failed_path(a, errno, "Failed to create dir '%s'", full.c_str());
                return walk_failed(w, errno);
            }
        } else if (S_ISDIR(st.st_mode)) {
            failed_path(a, open_error, "Failed to create dir '%s'", full.c_str());
            return walk_failed(w, open_error);
        }
        if (!w.make) {
            failed_path(a, ENOTDIR, "Can't test directory '%s'", full.c_str());
            return walk_failed(w, ENOTDIR);
        }
        if (clear_way_for_directory(a, dirfd, name, st, full) != KOFREL_OK)
            return a->archive_refused ? walk_result::refused : walk_failed(w, ENOTDIR);
    }
    failed_path(a, ELOOP, "Failed to create dir '%s'", full.c_str());
    return walk_failed(w, ENOENT);
}

/* Walks from the working directory (the root, for an absolute path) to the
 * directory p[0, end), one element at a time, and leaves `out` on it. */
static walk_result walk_to_directory(kofrel_write_disk *a, const std::string &p, size_t end,
                                     unique_fd &out, walk_plan &w) {
    unique_fd current;
    size_t start = 0;
    if (p[0] == '/') {
        const int root = retry_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (root < 0) {
            failed_path(a, errno, "Can't create '%s'", p.c_str());
            return walk_failed(w, errno);
        }
        current.reset(root);
        start = 1;
    }
    while (start < end) {
        size_t next = p.find('/', start);
        if (next == std::string::npos || next > end)
            next = end;
        const std::string name = p.substr(start, next - start);
        const walk_result r = enter_directory(a, current, name.c_str(), p.substr(0, next), w);
        if (r != walk_result::entered)
            return r;
        start = next + 1;
    }
    out = std::move(current);
    return walk_result::entered;
}

/* The directory p[0, end) under the link guard: resolved by the kernel in
 * one call when it can refuse every link on the way; else, or when that
 * fails (to tell why, and to make what is missing), walked. */
static walk_result open_guarded_directory(kofrel_write_disk *a, const std::string &p,
                                          size_t end, unique_fd &out, walk_plan &w) {
    if (end < PATH_MAX) {
        const std::string dir = end == 0 ? std::string("/") : p.substr(0, end);
        const int fd =
            __kofrel_disk_open_in_kernel(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY, 0, w.rules);
        if (fd >= 0) {
            out.reset(fd);
            return walk_result::entered;
        }
    }
    return walk_to_directory(a, p, end, out, w);
}

/* Whether the directory kept from an earlier entry may serve for `dir`:
 * the path still names that very directory. */
static bool parent_dir_still_there(const kofrel_write_disk *a, const std::string &dir) {
    if (!a->parent_dir_known || a->parent_dir_path != dir)
        return false;
    struct stat st;
    return ::fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_object(st, a->parent_dir_dev, a->parent_dir_ino);
}

/* Under the link guard: opens the directory the target goes into without
 * following a link on the way (making missing ones, each relative to its
 * own parent), and leaves `target` relative to it.  A short path's
 * failure that is not a refusal shows as the failure to create the
 * object, as it would without the walk. */
static int open_parent(kofrel_write_disk *a) {
    const std::string &p = a->target_buf;
    const size_t slash = p.rfind('/');
    a->last_element_unchecked = true;
    if (slash == std::string::npos) {
        a->parent_fd = -1; /* the working directory */
        return KOFREL_OK;
    }
    const std::string dir = slash == 0 ? std::string("/") : p.substr(0, slash);
    if (!parent_dir_still_there(a, dir)) {
        walk_plan w;
        w.rules = __kofrel_disk_rules(a, p.c_str());
        const error_mark mark(a);
        unique_fd fd;
        switch (open_guarded_directory(a, p, slash, fd, w)) {
        case walk_result::entered: break;
        case walk_result::refused: return KOFREL_FAILED;
        case walk_result::failed:
            if (p.size() >= PATH_MAX)
                return KOFREL_FAILED; /* the directory that failed is named */
            mark.restore(a);
            return failed_path(a, w.creation_error, "Can't create '%s'", p.c_str());
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            return failed_path(a, errno, "Can't create '%s'", p.c_str());
        a->parent_dir = std::move(fd);
        a->parent_dir_path = dir;
        a->parent_dir_dev = st.st_dev;
        a->parent_dir_ino = st.st_ino;
        a->parent_dir_known = true;
    }
    a->parent_fd = a->parent_dir.get();
    a->target_offset = slash + 1;
    return KOFREL_OK;
}

/* Under the link guard: the hard-link target's directory, opened the same
 * way; nothing is made or removed for a target.  A directory that cannot
 * be reached is what linkat would have said. */
static int open_link_target_dir(kofrel_write_disk *a) {
    const std::string &p = a->link_target;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return KOFREL_OK;
    walk_plan w;
    w.make = false;
    w.rules = __kofrel_disk_rules(a, p.c_str());
    const error_mark mark(a);
    unique_fd fd;
    switch (open_guarded_directory(a, p, slash, fd, w)) {
    case walk_result::entered: break;
    case walk_result::refused: return KOFREL_FAILED;
    case walk_result::failed:
        mark.restore(a);
        a->link_target_error = w.creation_error;
        return KOFREL_OK;
    }
    a->link_target_dir = std::move(fd);
    a->link_target_offset = slash + 1;
    return KOFREL_OK;
}

/* ---- Long paths without the link guard ---------------------------------- */

/* For a path at or above the system's limit: walks its directories with
 * openat, making missing ones, and leaves `dir_fd` on the last of them
 * and `target` on the final element.  A path without a usable "/" is left
 * whole (its creation then fails with ENAMETOOLONG). */
static int walk_long_path(kofrel_write_disk *a) {
    const std::string &p = a->target_buf;
    if (p.size() < PATH_MAX)
        return KOFREL_OK;
    const size_t last_slash = p.rfind('/');
    if (last_slash == std::string::npos || last_slash == 0)
        return KOFREL_OK;
    walk_plan w;
    unique_fd dir;
    if (walk_to_directory(a, p, last_slash, dir, w) != walk_result::entered)
        return KOFREL_FAILED;
    a->dir_fd = std::move(dir);
    a->target_offset = last_slash + 1;
    return KOFREL_OK;
}

/* ---- Hard links --------------------------------------------------------- */

/* The target of a hard link is held to the same guards as the path, and
 * data may go through the link only into a regular file made by this
 * writer: a file that was already there may have other names outside. */
static int prepare_hard_link(kofrel_write_disk *a, const char *link) {
    /* The target may be a file the finisher has not written yet. */
    __kofrel_disk_wait_for_finisher(a);
    a->link_target = link;
    int r = clean_path(a, a->link_target);
    if (r != KOFREL_OK)
        return r;
    if (a->link_target[0] == '/' && a->option(KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS))
        return failed(a, KOFREL_ERRNO_MISC, "Hard-link target is absolute");
    if (a->option(KOFREL_EXTRACT_SECURE_SYMLINKS)) {
        r = open_link_target_dir(a);
        if (r != KOFREL_OK)
            return r;
    }
    if (a->declared_size > 0) {
        struct stat st;
        if (a->link_target_error != 0 ||
            ::fstatat(a->link_at(), a->link_name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || !a->extracted_files.contains({st.st_dev, st.st_ino}))
            return failed_path(a, KOFREL_ERRNO_MISC,
                               "Refusing to write data through hard link to '%s'",
                               a->link_target.c_str());
    }
    return KOFREL_OK;
}

/* True when the object at the path already is the file the link names. */
static bool link_already_in_place(kofrel_write_disk *a, const struct stat &existing) {
    if (kofrel_entry_hardlink(a->entry.get()) == nullptr)
        return false;
    struct stat st;
    return a->link_target_error == 0 &&
           ::fstatat(a->link_at(), a->link_name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_object(st, existing.st_dev, existing.st_ino);
}

/* Opens the linked file for the entry's data, checking it again on the
 * descriptor: a regular file this writer made, never the archive. */
static int open_hard_link_data(kofrel_write_disk *a) {
    const int fd = __kofrel_disk_open(a->at(), a->target(),
                                      O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0,
                                      __kofrel_disk_rules(a, a->target_buf.c_str()));
    if (fd < 0)
        return errno;
    unique_fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    if (is_protected(a, st))
        return failed(a, 0, "Refusing to overwrite archive");
    if (!S_ISREG(st.st_mode) || !a->extracted_files.contains({st.st_dev, st.st_ino}))
        return failed_path(a, KOFREL_ERRNO_MISC,
                           "Refusing to write data through hard link to '%s'",
                           a->link_target.c_str());
    if (::ftruncate(fd, 0) != 0)
        return errno;
    a->out_fd = std::move(owned);
    return 0;
}

/* The link exists (made now, or found in place): its own metadata is not
 * applied unless data follows. */
static int finish_hard_link(kofrel_write_disk *a) {
    if (a->declared_size <= 0) {
        a->pending = 0;
        a->postponed = 0;
        return 0;
    }
    return open_hard_link_data(a);
}

/* ---- Creating the object ------------------------------------------------ */

static void remember_identity(kofrel_write_disk *a, const struct stat &st) {
    a->object_identity_known = true;
    a->object_dev = st.st_dev;
    a->object_ino = st.st_ino;
}

/* For an object just made: its status also tells whose it is, so that the
 * owner step need not change what is already right. */
static void remember_new_object(kofrel_write_disk *a, const struct stat &st) {
    remember_identity(a, st);
    a->object_owner_known = true;
    a->object_uid = st.st_uid;
    a->object_gid = st.st_gid;
}

static int create_directory(kofrel_write_disk *a, mode_t final_mode, mode_t perms) {
    const mode_t made = (perms | dir_minimum_perms) & dir_maximum_perms;
    if (::mkdirat(a->at(), a->target(), made) != 0)
        return errno;
    struct stat st;
    if (::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        remember_new_object(a, st);
    a->postponed |= a->pending & DO_TIMES;
    a->pending &= ~DO_TIMES;
    if (made != final_mode || a->option(KOFREL_EXTRACT_PERM))
        a->postponed |= a->pending & DO_MODE;
    a->pending &= ~DO_MODE;
    return 0;
}

/* With the checks left to the kernel, a creation that fails for any
 * reason is taken again the ordinary way: the checks (which refuse a
 * symbolic link among the directories with their own message), then the
 * creation whose answer the replacement ladder reads. */
static int create_regular_file(kofrel_write_disk *a, mode_t perms) {
    const resolve_rules rules = __kofrel_disk_rules(a, a->target_buf.c_str());
    int fd = -1;
    if (a->symlinks_unchecked) {
        a->symlinks_unchecked = false;
        fd = __kofrel_disk_open_in_kernel(a->at(), a->target(), new_file_flags, perms, rules);
        if (fd < 0) {
            const int r = open_parent(a);
            if (r != KOFREL_OK)
                return r;
        }
    }
    if (fd < 0)
        fd = __kofrel_disk_open(a->at(), a->target(), new_file_flags, perms, rules);
    if (fd < 0)
        return errno;
    a->out_fd.reset(fd);
    /* The finisher's threads take the status of the files they finish. */
    a->new_file_unexamined = true;
    if (!a->finisher)
        __kofrel_disk_examine_new_file(a);
    return 0;
}

void __kofrel_disk_examine_new_file(kofrel_write_disk *a) {
    if (!a->new_file_unexamined || !a->out_fd)
        return;
    a->new_file_unexamined = false;
    struct stat st;
    if (::fstat(a->out_fd.get(), &st) == 0) {
        remember_new_object(a, st);
        a->extracted_files.insert({st.st_dev, st.st_ino});
    }
}

/* Returns 0, a system error number, or a negative status whose message is
 * already recorded. */
static int create_object(kofrel_write_disk *a) {
    kofrel_entry *e = a->entry.get();
    if (kofrel_entry_hardlink(e) != nullptr) {
        if (a->link_target_error != 0)
            return a->link_target_error;
        if (::linkat(a->link_at(), a->link_name(), a->at(), a->target(), 0) != 0)
            return errno;
        return finish_hard_link(a);
    }
    if (const char *text = kofrel_entry_symlink(e); text != nullptr) {
        if (::symlinkat(text, a->at(), a->target()) != 0)
            return errno;
        return 0;
    }

    const mode_t final_mode = a->restore_mode & 07777;
    const mode_t perms = a->restore_mode & 0777;
    int r = 0;
    switch (file_type(a->restore_mode)) {
    case KOFREL_TYPE_FIFO:
        if (::mkfifoat(a->at(), a->target(), perms) != 0)
            r = errno;
        break;
    case KOFREL_TYPE_CHR:
    case KOFREL_TYPE_BLK:
        if (::mknodat(a->at(), a->target(), file_type(a->restore_mode) | perms,
                      kofrel_entry_rdev(e)) != 0)
            r = errno;
        break;
    case KOFREL_TYPE_DIR:
        return create_directory(a, final_mode, perms);
    default:
        r = create_regular_file(a, perms);
        break;
    }
    if (r != 0)
        return r;
    if (perms == final_mode)
        a->pending &= ~DO_MODE;
    return 0;
}

/* ---- Restoring the entry ------------------------------------------------ */

enum class existing_verdict { replace, keep_link, refuse };

/* The checks made before anything already at the path is removed, whether
 * by the unlink option or by the replacement ladder. */
static existing_verdict judge_existing(kofrel_write_disk *a, const struct stat &st, int *status) {
    if (link_already_in_place(a, st))
        return existing_verdict::keep_link;
    if (a->option(KOFREL_EXTRACT_NO_OVERWRITE_NEWER) && !S_ISDIR(st.st_mode)) {
        kofrel_entry *e = a->entry.get();
        const int64_t mtime = kofrel_entry_mtime(e);
        const long mtime_nsec = kofrel_entry_mtime_nsec(e);
        const bool older = st.st_mtim.tv_sec < mtime ||
                           (st.st_mtim.tv_sec == mtime && st.st_mtim.tv_nsec < mtime_nsec);
        if (!older) {
            *status = failed(a, 0, "File on disk is not older; skipping.");
            return existing_verdict::refuse;
        }
    }
    if (is_protected(a, st)) {
        *status = failed(a, 0, "Refusing to overwrite archive");
        return existing_verdict::refuse;
    }
    return existing_verdict::replace;
}

/* With the unlink option: clear the path for a non-directory entry, given
 * what is there (null: nothing, or nothing we could remove either). */
static int unlink_first(kofrel_write_disk *a, const struct stat *existing, bool *link_kept) {
    if (existing == nullptr)
        return KOFREL_OK;
    const struct stat &st = *existing;
    if (a->option(KOFREL_EXTRACT_NO_OVERWRITE))
        return failed(a, EEXIST, "Already exists");
    int status = KOFREL_OK;
    switch (judge_existing(a, st, &status)) {
    case existing_verdict::refuse: return status;
    case existing_verdict::keep_link: *link_kept = true; return KOFREL_OK;
    case existing_verdict::replace: break;
    }
    const int error = remove_object(a->at(), a->target());
    if (error != 0 && error != ENOENT)
        return failed(a, error, "Could not unlink");
    forget_removed(a, st);
    a->disk_stat_valid = false;
    return KOFREL_OK;
}

/* An existing directory kept for a directory entry: its permissions are
 * corrected (when authoritative) and its times set at close, after the
 * members inside it have changed it. */
static void keep_existing_directory(kofrel_write_disk *a) {
    remember_identity(a, a->disk_stat);
    if ((a->disk_stat.st_mode & 07777) != (a->restore_mode & 07777) &&
        (a->pending & DO_MODE_FORCE) != 0) {
        a->postponed |= a->pending & DO_MODE;
        a->pending &= ~DO_MODE;
    } else {
        a->pending &= ~DO_MODE; /* directory permissions are set by fixups only */
    }
    a->postponed |= a->pending & DO_TIMES;
    a->pending &= ~DO_TIMES;
}

static int stat_existing(kofrel_write_disk *a) {
    __kofrel_disk_wait_for_finisher(a); /* its times and size are final */
    a->disk_stat_valid = false;
    int r = -1;
    if (entry_is_directory(a))
        r = ::fstatat(a->at(), a->target(), &a->disk_stat, 0);
    if (r != 0)
        r = ::fstatat(a->at(), a->target(), &a->disk_stat, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
        return failed(a, errno, "Can't stat existing object");
    a->disk_stat_valid = true;
    return KOFREL_OK;
}

/* The unlink option's look at the path, which is also the symbolic-link
 * check of its last element when that is still due. */
static int clear_path_first(kofrel_write_disk *a, bool *link_kept) {
    struct stat st;
    bool there;
    if (a->last_element_unchecked) {
        last_element found;
        const int r = check_last_element(a, &st, &found);
        if (r != KOFREL_OK)
            return r;
        there = found == last_element::present;
    } else {
        there = ::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    /* A file the finisher may still be writing is judged once it is done. */
    if (there && __kofrel_disk_wait_for_finisher(a))
        there = ::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return unlink_first(a, there ? &st : nullptr, link_kept);
}

/* The first creation found something at the path: if the last element is
 * still to be checked, a symbolic link there goes and the creation is
 * tried again, as if the link had been removed before it. */
static int retry_after_last_element_check(kofrel_write_disk *a, int *e) {
    if (*e != EEXIST || !a->last_element_unchecked)
        return KOFREL_OK;
    struct stat st;
    last_element found;
    const int r = check_last_element(a, &st, &found);
    if (r != KOFREL_OK)
        return r;
    if (found == last_element::link_removed)
        *e = create_object(a);
    return KOFREL_OK;
}

static int restore_entry(kofrel_write_disk *a) {
    const bool directory = entry_is_directory(a);
    bool link_kept = false;
    if (a->option(KOFREL_EXTRACT_UNLINK) && !directory) {
        const int r = clear_path_first(a, &link_kept);
        if (r != KOFREL_OK)
            return r;
    }

    int e = link_kept ? finish_hard_link(a) : create_object(a);
    if (const int r = retry_after_last_element_check(a, &e); r != KOFREL_OK)
        return r;
    if ((e == ENOTDIR || e == ENOENT) && !a->option(KOFREL_EXTRACT_NO_AUTODIR)) {
        /* A failure here shows as the failure to create the object. */
        const std::string target(a->target());
        const size_t slash = target.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const error_mark mark(a);
            const int r = make_dir_implicit(a, a->at(), target.substr(0, slash),
                                            a->target_buf.substr(0, a->target_offset + slash));
            if (r != KOFREL_OK && a->archive_refused)
                return r;
            if (r != KOFREL_OK)
                mark.restore(a);
        }
        e = create_object(a);
    }
    if (e < 0)
        return e;
    if ((e == EISDIR || e == EEXIST) && a->option(KOFREL_EXTRACT_NO_OVERWRITE))
        return failed(a, e, "Already exists");
    if (e == EISDIR) {
        struct stat st;
        const bool seen = ::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (::unlinkat(a->at(), a->target(), AT_REMOVEDIR) != 0)
            return failed(a, errno, "Can't remove already-existing dir");
        if (seen)
            forget_removed(a, st);
        a->disk_stat_valid = false;
        e = create_object(a);
    } else if (e == EEXIST) {
        int r = stat_existing(a);
        if (r != KOFREL_OK)
            return r;
        const bool existing_dir = S_ISDIR(a->disk_stat.st_mode);
        switch (judge_existing(a, a->disk_stat, &r)) {
        case existing_verdict::refuse: return r;
        case existing_verdict::keep_link:
            e = finish_hard_link(a);
            break;
        case existing_verdict::replace:
            if (!existing_dir) {
                if (::unlinkat(a->at(), a->target(), 0) != 0)
                    return failed(a, errno, "Can't unlink already-existing object");
                forget_removed(a, a->disk_stat);
                a->disk_stat_valid = false;
                e = create_object(a);
            } else if (!directory) {
                if (::unlinkat(a->at(), a->target(), AT_REMOVEDIR) != 0)
                    return failed(a, errno, "Can't remove already-existing dir");
                forget_removed(a, a->disk_stat);
                a->disk_stat_valid = false;
                e = create_object(a);
            } else {
                keep_existing_directory(a);
                e = 0;
            }
            break;
        }
    }
    if (e < 0)
        return e;
    if (e != 0)
        return failed_path(a, e, "Can't create '%s'", a->target_buf.c_str());
    a->disk_stat_valid = false;
    return KOFREL_OK;
}

/* ---- The header --------------------------------------------------------- */

namespace {

/* The process file-creation mask is 0 while a header is restored, so that
 * permissions come out as computed; it is put back on every return.  Only
 * the outermost guard takes the caller's mask: a guard inside one (a
 * creation taken again while a later header runs) must not mistake the 0
 * for it. */
class umask_zero {
public:
    explicit umask_zero(kofrel_write_disk *a) : a_(a) {
        if (a_->umask_zeroed++ == 0)
            a_->saved_umask = ::umask(0);
    }
    ~umask_zero() {
        if (--a_->umask_zeroed == 0)
            ::umask(a_->saved_umask);
    }
    umask_zero(const umask_zero &) = delete;
    umask_zero &operator=(const umask_zero &) = delete;

private:
    kofrel_write_disk *a_;
};

} // namespace

static void reset_for_entry(kofrel_write_disk *a, kofrel_entry *entry) {
    a->disk_stat_valid = false;
    a->entry_fixup = kofrel_write_disk::no_fixup;
    a->postponed = 0;
    a->entry.reset(kofrel_entry_clone(entry));
    a->out_fd.reset();
    a->dir_fd.reset();
    a->parent_fd = -1;
    a->out_offset = 0;
    a->fd_position = 0;
    a->restore_uid = a->writer_euid;
    a->restore_gid = a->writer_egid;
    a->restore_mode = kofrel_entry_mode(entry);
    a->declared_size = kofrel_entry_size_is_set(entry) ? kofrel_entry_size(entry) : -1;
    const char *path = kofrel_entry_pathname(entry);
    a->target_buf = path != nullptr ? path : "";
    a->target_offset = 0;
    a->link_target.clear();
    a->link_target_dir.reset();
    a->link_target_offset = 0;
    a->link_target_error = 0;
    a->object_identity_known = false;
    a->object_owner_known = false;
    a->new_file_unexamined = false;
    a->last_element_unchecked = false;
    a->symlinks_unchecked = false;
    a->creation_deferred = false;
    a->archive_refused = false;
    a->data_failed = false;
    kofrel_clear_error(a);
}

static uint32_t tasks_for_entry(kofrel_write_disk *a) {
    uint32_t tasks = DO_MODE_BASE;
    if (a->option(KOFREL_EXTRACT_PERM)) {
        tasks |= DO_MODE_FORCE;
        if (a->restore_mode & S_ISGID)
            tasks |= DO_SGID | DO_SGID_CHECK;
        if (a->restore_mode & S_ISUID)
            tasks |= DO_SUID | DO_SUID_CHECK;
    } else {
        a->restore_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
        a->restore_mode &= ~a->saved_umask;
    }
    if (a->option(KOFREL_EXTRACT_OWNER))
        tasks |= DO_OWNER;
    if (a->option(KOFREL_EXTRACT_TIME))
        tasks |= DO_TIMES;
    if (a->option(KOFREL_EXTRACT_ACL))
        tasks |= DO_ACLS;
    if (a->option(KOFREL_EXTRACT_XATTR))
        tasks |= DO_XATTRS;
    if (a->option(KOFREL_EXTRACT_FFLAGS))
        tasks |= DO_FFLAGS;
    return tasks;
}

/* Moves what the entry postponed into its fixup record, named by the
 * cleaned path and bound to the directory that was made or kept. */
static void record_postponed(kofrel_write_disk *a) {
    kofrel_entry *e = a->entry.get();
    const bool mode = (a->postponed & DO_MODE) != 0;
    const bool times = (a->postponed & DO_TIMES) != 0 &&
                       (kofrel_entry_atime_is_set(e) || kofrel_entry_mtime_is_set(e));
    if (!mode && !times)
        return;
    if (!a->object_identity_known) {
        struct stat st;
        if (::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return; /* nothing verifiable to fix later */
        remember_identity(a, st);
    }
    if (a->entry_fixup == kofrel_write_disk::no_fixup)
        a->entry_fixup = __kofrel_disk_new_fixup(a, a->target_buf);
    disk_fixup &f = a->fixups[a->entry_fixup];
    f.dev = a->object_dev;
    f.ino = a->object_ino;
    if (mode) {
        f.what |= DO_MODE_BASE;
        f.mode = a->restore_mode;
    }
    if (times) {
        f.what |= DO_TIMES;
        const bool has_atime = kofrel_entry_atime_is_set(e);
        const bool has_mtime = kofrel_entry_mtime_is_set(e);
        f.atime = has_atime ? kofrel_entry_atime(e) : a->started_at;
        f.atime_nsec = has_atime ? kofrel_entry_atime_nsec(e) : 0;
        f.mtime = has_mtime ? kofrel_entry_mtime(e) : a->started_at;
        f.mtime_nsec = has_mtime ? kofrel_entry_mtime_nsec(e) : 0;
    }
}

/* A new regular file (the common case) is created by openat2 under rules
 * that refuse every symbolic link on the way, with no need for its
 * directory's descriptor; other objects are made relative to it. */
static bool kernel_checks_path(const kofrel_write_disk *a) {
    kofrel_entry *e = a->entry.get();
    if (kofrel_entry_hardlink(e) != nullptr || kofrel_entry_symlink(e) != nullptr ||
        a->option(KOFREL_EXTRACT_UNLINK) || !__kofrel_disk_kernel_resolves())
        return false;
    switch (file_type(a->restore_mode)) {
    case KOFREL_TYPE_FIFO:
    case KOFREL_TYPE_CHR:
    case KOFREL_TYPE_BLK:
    case KOFREL_TYPE_DIR: return false;
    default: return __kofrel_disk_rules(a, a->target_buf.c_str()).no_symlinks;
    }
}

/* The record that holds the current entry's data for the finisher, with
 * room for all of it; false when the finisher has none to give. */
static bool take_late_record(kofrel_write_disk *a) {
    a->late = __kofrel_disk_late_record(a);
    if (!a->late)
        return false;
    try {
        a->late->data.reserve(static_cast<size_t>(a->declared_size));
    } catch (const std::bad_alloc &) {
        /* hold_data reports it */
    }
    return true;
}

/* Whether the directory a file to be deferred goes into is there.  A
 * creation that fails for want of its directory is taken again later, and
 * the directories it then makes on its way (replacing a file in the way)
 * could meet later entries where comparing their paths cannot tell.  The
 * directory found last stays known until this writer makes or removes
 * anything else. */
static bool parent_is_directory(kofrel_write_disk *a) {
    const std::string &path = a->target_buf;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return true; /* the working directory */
    if (a->known_directory.size() == slash && path.compare(0, slash, a->known_directory) == 0)
        return true;
    a->known_directory.assign(path, 0, slash);
    struct stat st;
    if (::fstatat(AT_FDCWD, a->known_directory.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return true;
    a->known_directory.clear();
    return false;
}

/* A small new regular file whose every step, the creation included, the
 * finisher's threads can take: nothing of it is done here until it is
 * handed over.  Its path is relative and free of "..", so that another
 * entry's path tells by comparison whether it may meet it. */
static bool defer_creation(kofrel_write_disk *a) {
    if (!a->finisher || file_type(a->restore_mode) != KOFREL_TYPE_REG ||
        a->declared_size < 0 || a->declared_size > late_data_limit ||
        a->option(KOFREL_EXTRACT_SPARSE) || !a->option(KOFREL_EXTRACT_SECURE_NODOTDOT) ||
        a->target_buf[0] == '/' || (a->restore_mode & 07000) != 0)
        return false;
    /* The thread creates under the caller's mask, which must then leave
     * the permissions as they are (the mask is 0 here only meanwhile). */
    if ((a->restore_mode & 0777 & a->saved_umask) != 0)
        return false;
    a->pending &= ~DO_MODE; /* the permissions come with the creation */
    if (!__kofrel_disk_late_steps_only(a) || !parent_is_directory(a))
        return false;
    if (!take_late_record(a))
        return false;
    a->creation_deferred = true;
    a->state = KOFREL_STATE_DATA;
    return true;
}

int __kofrel_disk_create_deferred_now(kofrel_write_disk *a) {
    if (!a->creation_deferred)
        return KOFREL_OK;
    a->creation_deferred = false;
    a->known_directory.clear();
    umask_zero mask(a);
    a->symlinks_unchecked = true;
    const int r = restore_entry(a);
    if (r < KOFREL_WARN) {
        /* As after a failed header: nothing is left to finish. */
        a->late.reset();
        a->pending = 0;
        a->postponed = 0;
    }
    return r;
}

/* Clean-up, guards, then the object itself; the mask is 0 throughout. */
static int restore_header(kofrel_write_disk *a, kofrel_entry *entry) {
    int r = clean_path(a, a->target_buf);
    if (r != KOFREL_OK)
        return r;
    if (a->target_buf[0] == '/' && a->option(KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS))
        return failed(a, KOFREL_ERRNO_MISC, "Path is absolute");
    /* A file still to be created that this entry may meet comes first;
     * without the link guards a path may lead anywhere. */
    if (a->option(KOFREL_EXTRACT_SECURE_SYMLINKS))
        __kofrel_disk_wait_for_path(a, a->target_buf);
    else
        __kofrel_disk_wait_for_creations(a);
    if (const char *link = kofrel_entry_hardlink(a->entry.get()); link != nullptr) {
        r = prepare_hard_link(a, link);
        if (r != KOFREL_OK)
            return r;
    }

    umask_zero mask(a);
    a->pending = tasks_for_entry(a);
    const bool long_path = a->target_buf.size() >= PATH_MAX;
    if (a->option(KOFREL_EXTRACT_SECURE_SYMLINKS) && !long_path) {
        if (kernel_checks_path(a)) {
            if (defer_creation(a))
                return KOFREL_OK;
            a->known_directory.clear();
            a->symlinks_unchecked = true;
        } else {
            a->known_directory.clear();
            r = open_parent(a);
            if (r != KOFREL_OK)
                return r;
        }
    } else {
        a->known_directory.clear();
        r = walk_long_path(a);
        if (r != KOFREL_OK)
            return r;
    }
    r = restore_entry(a);
    if (r >= KOFREL_WARN) {
        record_postponed(a);
        a->state = KOFREL_STATE_DATA;
    }
    if (!a->out_fd) {
        kofrel_entry_set_size(entry, 0);
        a->declared_size = 0;
    }
    return r;
}

static int disk_write_header(kofrel_handle *h, kofrel_entry *entry) {
    kofrel_write_disk *a = __kofrel_write_disk_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA,
                                                    "kofrel_write_disk_header");
    kofrel_clear_error(a);
    if (a->state == KOFREL_STATE_DATA) {
        const int r = __kofrel_disk_finish_entry(a);
        if (r == KOFREL_FATAL)
            return r;
    }
    __kofrel_disk_deliver_reports(a);
    try {
        reset_for_entry(a, entry);
        if (!a->entry) {
            kofrel_set_error(a, ENOMEM, "Can't allocate data for entry");
            return KOFREL_FATAL;
        }
        return restore_header(a, entry);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for entry");
        return KOFREL_FATAL;
    }
}

/* ---- Lazy status -------------------------------------------------------- */

int __kofrel_disk_lazy_stat(kofrel_write_disk *a) {
    if (a->disk_stat_valid)
        return KOFREL_OK;
    if (a->out_fd && ::fstat(a->out_fd.get(), &a->disk_stat) == 0) {
        a->disk_stat_valid = true;
        return KOFREL_OK;
    }
    if (::fstatat(a->at(), a->target(), &a->disk_stat, AT_SYMLINK_NOFOLLOW) == 0) {
        a->disk_stat_valid = true;
        return KOFREL_OK;
    }
    kofrel_set_error(a, errno, "Couldn't stat file");
    return KOFREL_WARN;
}

/* ---- Data --------------------------------------------------------------- */

static void set_positions(kofrel_write_disk *a, int64_t position) {
    a->fd_position = position;
    a->compressed_position = position;
    a->uncompressed_position = position;
}

/* Writes [p, end) at out_offset, leaving out runs of zero bytes when
 * block_size is set; KOFREL_OK or a negative status. */
static int write_span(kofrel_write_disk *a, const char *p, const char *const end,
                      int64_t block_size) {
    while (p < end) {
        size_t chunk = static_cast<size_t>(end - p);
        if (block_size > 0) {
            const char *data = std::find_if(p, end, [](char c) { return c != '\0'; });
            a->out_offset += data - p;
            p = data;
            if (p == end)
                break;
            const int64_t next_boundary = (a->out_offset / block_size + 1) * block_size;
            chunk = std::min<size_t>(static_cast<size_t>(end - p),
                                     static_cast<size_t>(next_boundary - a->out_offset));
        }
        if (a->out_offset != a->fd_position) {
            if (::lseek(a->out_fd.get(), a->out_offset, SEEK_SET) < 0) {
                kofrel_set_error(a, errno, "Seek failed");
                return KOFREL_FATAL;
            }
            set_positions(a, a->out_offset);
        }
        const ssize_t n = ::write(a->out_fd.get(), p, chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            kofrel_set_error(a, n < 0 ? errno : EIO, "Write failed");
            a->data_failed = true;
            return KOFREL_WARN;
        }
        p += n;
        a->out_offset += n;
        set_positions(a, a->fd_position + n);
    }
    return KOFREL_OK;
}

/* ---- Data held for the finisher ----------------------------------------- */

/* A small new file that the finisher will finish keeps its data in memory
 * from the first byte on, so that the finisher's threads do the writing. */
static bool start_holding_data(kofrel_write_disk *a) {
    if (a->out_offset != 0 || a->fd_position != 0 || a->declared_size <= 0 ||
        a->declared_size > late_data_limit || a->option(KOFREL_EXTRACT_SPARSE) ||
        !__kofrel_disk_can_finish_late(a))
        return false;
    return take_late_record(a);
}

static ssize_t hold_data(kofrel_write_disk *a, const char *buffer, size_t size) {
    try {
        a->late->data.insert(a->late->data.end(), buffer, buffer + size);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate memory");
        return KOFREL_FATAL;
    }
    a->out_offset += static_cast<int64_t>(size);
    a->compressed_position = a->uncompressed_position = a->out_offset;
    return static_cast<ssize_t>(size);
}

int __kofrel_disk_write_held_data(kofrel_write_disk *a) {
    if (!a->late)
        return KOFREL_OK;
    const std::unique_ptr<late_file> f = std::move(a->late);
    const int64_t offset = a->out_offset;
    a->out_offset = 0;
    const int r = write_span(a, f->data.data(), f->data.data() + f->data.size(), 0);
    if (r == KOFREL_OK)
        a->out_offset = offset;
    return r;
}

/* Writes the request at out_offset; returns the bytes consumed (skipped
 * zero bytes included) or a negative status. */
static ssize_t write_at_offset(kofrel_write_disk *a, const char *buffer, size_t size) {
    if (size == 0)
        return 0;
    if (a->declared_size == 0 || (!a->out_fd && !a->creation_deferred)) {
        kofrel_set_error(a, 0, "Attempt to write to an empty file");
        return KOFREL_WARN;
    }
    int64_t block_size = 0;
    if (a->option(KOFREL_EXTRACT_SPARSE)) {
        const int r = __kofrel_disk_lazy_stat(a);
        if (r != KOFREL_OK)
            return r;
        block_size = a->disk_stat.st_blksize > 0 ? a->disk_stat.st_blksize : 4096;
    }
    if (a->out_offset < 0) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER, "Invalid data offset");
        return KOFREL_WARN;
    }
    size = std::min<size_t>(size, SSIZE_MAX);
    const uint64_t limit =
        a->declared_size >= 0 ? static_cast<uint64_t>(a->declared_size) : uint64_t{INT64_MAX};
    const uint64_t start = static_cast<uint64_t>(a->out_offset);
    if (start >= limit)
        return 0;
    if (!__kofrel_fits(start, size, limit))
        size = static_cast<size_t>(limit - start);

    if (a->late || (start == 0 && start_holding_data(a))) {
        if (start == a->late->data.size())
            return hold_data(a, buffer, size);
        /* Out of order (a sparse member): what is held is written now and
         * the rest goes the ordinary way. */
        int r = __kofrel_disk_create_deferred_now(a);
        if (r < KOFREL_WARN)
            return r;
        r = __kofrel_disk_write_held_data(a);
        if (r != KOFREL_OK)
            return r;
        a->out_offset = static_cast<int64_t>(start);
    }
    const int r = write_span(a, buffer, buffer + size, block_size);
    return r == KOFREL_OK ? static_cast<ssize_t>(size) : r;
}

static ssize_t disk_write_data(kofrel_handle *h, const void *buffer, size_t size) {
    kofrel_write_disk *a = __kofrel_write_disk_cast(h, KOFREL_STATE_DATA, "kofrel_write_data");
    kofrel_clear_error(a);
    return write_at_offset(a, static_cast<const char *>(buffer), size);
}

static ssize_t disk_write_data_block(kofrel_handle *h, const void *buffer, size_t size,
                                     int64_t offset) {
    kofrel_write_disk *a =
        __kofrel_write_disk_cast(h, KOFREL_STATE_DATA, "kofrel_write_disk_block");
    kofrel_clear_error(a);
    a->out_offset = offset;
    const ssize_t r = write_at_offset(a, static_cast<const char *>(buffer), size);
    if (r < 0)
        return r;
    if (static_cast<size_t>(r) < size) {
        kofrel_set_error(a, 0, "Write request too large");
        return KOFREL_WARN;
    }
    return KOFREL_OK;
}

int64_t __kofrel_write_disk_copy_from_fd(kofrel_handle *h, int64_t offset,
                                         int source, int64_t source_offset,
                                         int64_t length) {
    if (h == nullptr || h->magic != KOFREL_WRITE_DISK_MAGIC || h->state != KOFREL_STATE_DATA)
        return 0;
    auto *a = static_cast<kofrel_write_disk *>(h);
    if (offset < 0)
        offset = a->out_offset; /* where kofrel_write_data would go on */
    if (!a->out_fd || a->declared_size <= 0 || a->option(KOFREL_EXTRACT_SPARSE) || offset < 0 ||
        source_offset < 0 || length <= 0)
        return 0;
    if (offset >= a->declared_size)
        return 0;
    length = std::min(length, a->declared_size - offset);
    if (const int r = __kofrel_disk_write_held_data(a); r != KOFREL_OK)
        return r;

    /* A short count means the source ended: the caller's reader reports it. */
    int error = 0;
    const int64_t copied =
        __kofrel_kernel_copy(source, source_offset, a->out_fd.get(), offset, length, &error);
    if (error != 0) {
        if (copied == 0 && __kofrel_kernel_copy_unsupported(error))
            return 0;
        kofrel_set_error(a, error, "Write failed");
        a->data_failed = true;
        return KOFREL_WARN;
    }
    a->out_offset = offset + copied;
    return copied;
}

int __kofrel_write_disk_settle_header(kofrel_handle *h) {
    if (h == nullptr || h->magic != KOFREL_WRITE_DISK_MAGIC || h->state != KOFREL_STATE_DATA)
        return KOFREL_OK;
    auto *a = static_cast<kofrel_write_disk *>(h);
    if (!a->creation_deferred)
        return KOFREL_OK;
    kofrel_clear_error(a);
    const int r = __kofrel_disk_create_deferred_now(a);
    if (r < KOFREL_WARN)
        a->state = KOFREL_STATE_HEADER; /* as after a refused header: nothing to finish */
    return r;
}

/* ---- A deferred creation taken again ------------------------------------ */

namespace {

void take_outcome(step_outcome &o, int status, const kofrel_write_disk *b) {
    o.status = status;
    o.error_number = b->error_number;
    const char *text = kofrel_error_string(const_cast<kofrel_write_disk *>(b));
    o.message.assign(text != nullptr ? text : "");
}

/* The writer that takes the entries again, with the settings of `a`. */
kofrel_write_disk *retry_writer(kofrel_write_disk *a) {
    if (!a->retry_writer) {
        kofrel_handle *h = kofrel_write_disk_new();
        if (h == nullptr)
            return nullptr;
        a->retry_writer.reset(static_cast<kofrel_write_disk *>(h));
    }
    kofrel_write_disk *b = a->retry_writer.get();
    b->options = a->options;
    b->protected_dev = a->protected_dev;
    b->protected_ino = a->protected_ino;
    b->started_at = a->started_at;
    b->uid_lookup = a->uid_lookup;
    b->uid_lookup_data = a->uid_lookup_data;
    b->gid_lookup = a->gid_lookup;
    b->gid_lookup_data = a->gid_lookup_data;
    /* What the first writer removed since is not known to it. */
    b->parent_dir_known = false;
    return b;
}

/* What the two writers share while one entry is taken again: the files
 * made (the hard-link guard) and the directories to fix at close, lent to
 * the second for as long as this lives; and the caller's mask, when the
 * first holds the process's at 0 (the retry runs inside one of its calls). */
class shared_state_loan {
public:
    shared_state_loan(kofrel_write_disk *a, kofrel_write_disk *b) noexcept : a_(a), b_(b) {
        exchange();
        b_->saved_umask = a_->saved_umask;
        b_->umask_zeroed = a_->umask_zeroed;
    }
    ~shared_state_loan() {
        b_->umask_zeroed = 0;
        exchange();
    }
    shared_state_loan(const shared_state_loan &) = delete;
    shared_state_loan &operator=(const shared_state_loan &) = delete;

private:
    void exchange() noexcept {
        std::swap(a_->extracted_files, b_->extracted_files);
        std::swap(a_->fixups, b_->fixups);
    }
    kofrel_write_disk *a_, *b_;
};

} // namespace

void __kofrel_disk_retry_creation(kofrel_write_disk *a, late_file &f) {
    f.create_error = 0;
    a->known_directory.clear();
    kofrel_write_disk *b = retry_writer(a);
    if (b == nullptr) {
        f.header_outcome = {KOFREL_FATAL, ENOMEM, "Can't allocate data for entry"};
        return;
    }
    const shared_state_loan loan(a, b);
    const int h = disk_write_header(b, f.entry.get());
    if (h != KOFREL_OK)
        take_outcome(f.header_outcome, h, b);
    if (h >= KOFREL_WARN) {
        if (!f.data.empty()) {
            const ssize_t n = write_at_offset(b, f.data.data(), f.data.size());
            if (n < 0)
                take_outcome(f.data_outcome, static_cast<int>(n), b);
        }
        const int finished = __kofrel_disk_finish_entry(b);
        if (finished != KOFREL_OK)
            take_outcome(f.finish_outcome, finished, b);
    }
}
