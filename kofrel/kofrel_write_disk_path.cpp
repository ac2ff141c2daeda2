/*
 * Where the disk writer's objects go: the clean-up of an entry's path, the
 * directories made on the way to it, and the walks that reach the
 * directory an object goes into.  Under the link guard nothing is made or
 * changed by a path that the kernel resolves through directories: the
 * directory an object goes into (and a hard link's target's) is opened
 * first without following any link on the way, and the object is made,
 * replaced and finished relative to that descriptor, so that a directory
 * swapped for a link by someone else between two entries is not followed.
 * A path at or above the system's length limit is walked with openat, one
 * directory at a time, and the last directory stays open for the whole
 * entry.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "kofrel_write_disk_private.h"

size_t kofrel::disk_new_fixup(kofrel_write_disk *a, std::string path) {
    disk_fixup f;
    f.rules = kofrel::disk_rules(a, path.c_str());
    f.path = std::move(path);
    a->fixups.push_back(std::move(f));
    return a->fixups.size() - 1;
}

namespace kofrel {

/* ---- Path clean-up ------------------------------------------------------ */

int clean_path(kofrel_write_disk *a, std::string &path) {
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
        out.push_back('.');
    path = std::move(out);
    return KOFREL_OK;
}

/* ---- Implicit directories ----------------------------------------------- */

/* Records the final permissions of a directory just made with others. */
static void record_dir_mode_fixup(kofrel_write_disk *a, int dirfd, const char *name,
                                  const std::string &full_path, mode_t mode) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return;
    const size_t i = kofrel::disk_new_fixup(a, full_path);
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
void forget_removed(kofrel_write_disk *a, const struct stat &st) {
    a->parent_dir.known = false;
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
        a->current.archive_refused = true;
        return failed(a, 0, "Refusing to overwrite archive");
    }
    if (a->option(KOFREL_EXTRACT_NO_OVERWRITE))
        return failed_path(a, EEXIST, "Can't create directory '%s'", full.c_str());
    /* The file may be one the finisher still holds: its identity must be
     * settled before it is forgotten. */
    a->finisher.wait();
    if (::unlinkat(dirfd, name, 0) != 0)
        return failed_path(a, errno,
                           "Can't create directory '%s': Conflicting file cannot be removed",
                           full.c_str());
    forget_removed(a, st);
    a->current.disk_stat_valid = false;
    return KOFREL_OK;
}

int make_dir_implicit(kofrel_write_disk *a, int dirfd, std::string path, const std::string &full) {
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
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
        int fd = kofrel::disk_open(dirfd, name, O_PATH | O_DIRECTORY | (dotdot ? 0 : O_NOFOLLOW), 0,
                                   w.rules);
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
            a->parent_dir.known = false;
            a->current.disk_stat_valid = false;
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
            return a->current.archive_refused ? walk_result::refused : walk_failed(w, ENOTDIR);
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
            kofrel::disk_open_in_kernel(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY, 0, w.rules);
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
    if (!a->parent_dir.known || a->parent_dir.path != dir)
        return false;
    struct stat st;
    return ::fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_object(st, a->parent_dir.dev, a->parent_dir.ino);
}

/* Opens the directory the target goes into without following a link on
 * the way (making missing ones, each relative to its own parent), and
 * leaves `target` relative to it.  A short path's failure that is not a
 * refusal shows as the failure to create the object, as it would without
 * the walk. */
int open_parent(kofrel_write_disk *a) {
    const std::string &p = a->target_buf;
    const size_t slash = p.rfind('/');
    a->current.stage = entry_stage::last_element_due;
    if (slash == std::string::npos) {
        a->current.in_parent_dir = false; /* the working directory */
        return KOFREL_OK;
    }
    const std::string dir = slash == 0 ? std::string("/") : p.substr(0, slash);
    if (!parent_dir_still_there(a, dir)) {
        walk_plan w;
        w.rules = kofrel::disk_rules(a, p.c_str());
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
        a->parent_dir.fd = std::move(fd);
        a->parent_dir.path = dir;
        a->parent_dir.dev = st.st_dev;
        a->parent_dir.ino = st.st_ino;
        a->parent_dir.known = true;
    }
    a->current.in_parent_dir = true;
    a->current.target_offset = slash + 1;
    return KOFREL_OK;
}

/* The hard-link target's directory, opened the same way; nothing is made
 * or removed for a target.  A directory that cannot be reached is what
 * linkat would have said. */
int open_link_target_dir(kofrel_write_disk *a) {
    const std::string &p = a->link_target;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return KOFREL_OK;
    walk_plan w;
    w.make = false;
    w.rules = kofrel::disk_rules(a, p.c_str());
    const error_mark mark(a);
    unique_fd fd;
    switch (open_guarded_directory(a, p, slash, fd, w)) {
    case walk_result::entered: break;
    case walk_result::refused: return KOFREL_FAILED;
    case walk_result::failed:
        mark.restore(a);
        a->current.link_target_error = w.creation_error;
        return KOFREL_OK;
    }
    a->current.link_target_dir = std::move(fd);
    a->current.link_target_offset = slash + 1;
    return KOFREL_OK;
}

/* ---- Long paths without the link guard ---------------------------------- */

/* Walks the directories of a long path with openat, making missing ones,
 * and leaves `dir_fd` on the last of them and `target` on the final
 * element.  A path without a usable "/" is left whole (its creation then
 * fails with ENAMETOOLONG). */
int walk_long_path(kofrel_write_disk *a) {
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
    a->current.dir_fd = std::move(dir);
    a->current.target_offset = last_slash + 1;
    return KOFREL_OK;
}

} // namespace kofrel
