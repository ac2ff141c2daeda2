/*
 * The disk writer: turns entries and their data into files, directories,
 * links and special files relative to the working directory.  This file
 * holds the handle and its operations: the creation or replacement of each
 * object, the writing of its data, and finishing the entry, here or by
 * handing it over to the finisher.  Below it, kofrel_write_disk_path.cpp
 * cleans paths and walks to an object's directory,
 * kofrel_write_disk_metadata.cpp restores an entry's metadata and applies
 * the directory fixups at close, and kofrel_write_disk_finisher.cpp runs
 * the finisher's threads.
 *
 * Guards against hostile archives, each behind an option bit: ".."
 * elements, absolute paths and hard-link targets, symbolic links among
 * the directories of a path.  Always on: the archive being read is never
 * overwritten, a hard link never destroys the file it names, data goes
 * through a hard link only into a file this writer made, and a deferred
 * directory fix reaches only the directory it was recorded for.
 *
 * The writer never changes the working directory.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "kofrel_write_disk_private.h"

using namespace kofrel;

static int disk_write_header(kofrel_handle *h, kofrel_entry *entry);
static ssize_t disk_write_data(kofrel_handle *h, const void *buffer, size_t size);
static ssize_t disk_write_data_block(kofrel_handle *h, const void *buffer, size_t size,
                                     int64_t offset);
static int disk_close(kofrel_handle *h);
static int disk_finish(kofrel_handle *h);
static int disk_finish_entry_op(kofrel_handle *h);
static int disk_finish_entry(kofrel_write_disk *a);

static const kofrel_handle_ops write_disk_ops = {disk_close,        disk_finish,
                                                 disk_write_header, disk_finish_entry_op,
                                                 disk_write_data,   disk_write_data_block};

kofrel_write_disk::kofrel_write_disk() : kofrel_handle(KOFREL_WRITE_DISK_MAGIC, &write_disk_ops) {}

/* ---- Creating the handle ------------------------------------------------ */

extern "C" kofrel_handle *kofrel_write_disk_new(void) {
    try {
        auto a = std::make_unique<kofrel_write_disk>();
        a->state = KOFREL_STATE_HEADER;
        a->settings.started_at = static_cast<int64_t>(std::time(nullptr));
        a->writer_euid = ::geteuid();
        a->writer_egid = ::getegid();
        return a.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" int kofrel_write_disk_set_options(kofrel_handle *h, int flags) {
    kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_set_options")
        ->settings.options = flags;
    return KOFREL_OK;
}

extern "C" int kofrel_write_disk_set_skip_file(kofrel_handle *h, dev_t dev, ino_t ino) {
    kofrel_write_disk *a =
        kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_set_skip_file");
    a->settings.protected_dev = dev;
    a->settings.protected_ino = ino;
    return KOFREL_OK;
}

/* ---- Small helpers ------------------------------------------------------ */

namespace {

bool entry_is_symlink(const kofrel_write_disk *a) {
    return kofrel_entry_symlink(a->entry()) != nullptr ||
           (file_type(a->current.restore_mode) == KOFREL_TYPE_LNK &&
            kofrel_entry_hardlink(a->entry()) == nullptr);
}

/* A directory entry: neither a link nor any other type. */
bool entry_is_directory(const kofrel_write_disk *a) {
    return file_type(a->current.restore_mode) == KOFREL_TYPE_DIR &&
           kofrel_entry_hardlink(a->entry()) == nullptr &&
           kofrel_entry_symlink(a->entry()) == nullptr;
}

/* Removes a non-directory, or an empty directory. */
int remove_object(int dirfd, const char *path) {
    if (::unlinkat(dirfd, path, 0) == 0)
        return 0;
    const int unlink_error = errno;
    if (::unlinkat(dirfd, path, AT_REMOVEDIR) == 0)
        return 0;
    return unlink_error == EISDIR || unlink_error == EPERM ? errno : unlink_error;
}

/* How an attempt to make the entry's object went: made; refused by the
 * system with an errno, which the replacement ladder reads to decide what
 * to try next; or stopped with a status whose message is recorded. */
class creation_result {
public:
    static creation_result made() noexcept { return {kind::made, 0}; }
    static creation_result system_error(int error) noexcept { return {kind::system_error, error}; }
    static creation_result status(int code) noexcept { return {kind::status, code}; }

    bool is_made() const noexcept { return kind_ == kind::made; }
    bool holds_errno() const noexcept { return kind_ == kind::system_error; }
    bool holds_status() const noexcept { return kind_ == kind::status; }
    bool is_error(int error) const noexcept { return holds_errno() && value_ == error; }
    int error_number() const noexcept { return holds_errno() ? value_ : 0; }
    int status_code() const noexcept { return holds_status() ? value_ : KOFREL_OK; }

private:
    enum class kind : uint8_t { made, system_error, status };
    creation_result(kind k, int value) noexcept : kind_(k), value_(value) {}

    kind kind_;
    int value_;
};

} // namespace

/* ---- Symbolic-link checks ----------------------------------------------- */

enum class last_element { absent, present, link_removed };

/* The last element of a path whose directory was opened by open_parent: a
 * symbolic link there is removed so that the entry replaces it.  What was
 * found is left in `st` when it is `present`. */
static int check_last_element(kofrel_write_disk *a, struct stat *st, last_element *found) {
    a->current.stage = entry_stage::nothing_due;
    *found = last_element::absent;
    if (::fstatat(a->at(), a->target(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return KOFREL_OK;
    if (!S_ISLNK(st->st_mode)) {
        *found = last_element::present;
        return KOFREL_OK;
    }
    if (::unlinkat(a->at(), a->target(), 0) != 0)
        return failed_path(a, errno, "Could not remove symlink %s", a->target_buf.c_str());
    a->current.disk_stat_valid = false;
    *found = last_element::link_removed;
    if (!entry_is_symlink(a))
        kofrel_set_error(a, 0, "Removing symlink %s", a->target_buf.c_str());
    return KOFREL_OK;
}

/* ---- Hard links --------------------------------------------------------- */

/* The target of a hard link is held to the same guards as the path, and
 * data may go through the link only into a regular file made by this
 * writer: a file that was already there may have other names outside. */
static int prepare_hard_link(kofrel_write_disk *a, const char *link) {
    /* The target may be a file the finisher has not written yet. */
    a->finisher.wait();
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
    if (a->current.declared_size > 0) {
        struct stat st;
        if (a->current.link_target_error != 0 ||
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
    if (kofrel_entry_hardlink(a->entry()) == nullptr)
        return false;
    struct stat st;
    return a->current.link_target_error == 0 &&
           ::fstatat(a->link_at(), a->link_name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_object(st, existing.st_dev, existing.st_ino);
}

/* Opens the linked file for the entry's data, checking it again on the
 * descriptor: a regular file this writer made, never the archive. */
static creation_result open_hard_link_data(kofrel_write_disk *a) {
    unique_fd fd(kofrel::disk_open(a->at(), a->target(),
                                   O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0,
                                   kofrel::disk_rules(a, a->target_buf.c_str())));
    if (!fd)
        return creation_result::system_error(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return creation_result::system_error(errno);
    if (is_protected(a, st))
        return creation_result::status(failed(a, 0, "Refusing to overwrite archive"));
    if (!S_ISREG(st.st_mode) || !a->extracted_files.contains({st.st_dev, st.st_ino}))
        return creation_result::status(
            failed_path(a, KOFREL_ERRNO_MISC, "Refusing to write data through hard link to '%s'",
                        a->link_target.c_str()));
    if (::ftruncate(fd.get(), 0) != 0)
        return creation_result::system_error(errno);
    a->current.out_fd = std::move(fd);
    return creation_result::made();
}

/* The link exists (made now, or found in place): its own metadata is not
 * applied unless data follows. */
static creation_result finish_hard_link(kofrel_write_disk *a) {
    if (a->current.declared_size <= 0) {
        a->current.pending = 0;
        a->current.postponed = 0;
        return creation_result::made();
    }
    return open_hard_link_data(a);
}

/* ---- Creating the object ------------------------------------------------ */

static void remember_identity(kofrel_write_disk *a, const struct stat &st) {
    a->current.object_identity_known = true;
    a->current.object_dev = st.st_dev;
    a->current.object_ino = st.st_ino;
}

/* For an object just made: its status also tells whose it is, so that the
 * owner step need not change what is already right. */
static void remember_new_object(kofrel_write_disk *a, const struct stat &st) {
    remember_identity(a, st);
    a->current.object_owner_known = true;
    a->current.object_uid = st.st_uid;
    a->current.object_gid = st.st_gid;
}

static creation_result create_directory(kofrel_write_disk *a, mode_t final_mode, mode_t perms) {
    disk_entry &cur = a->current;
    const mode_t made = (perms | dir_minimum_perms) & dir_maximum_perms;
    if (::mkdirat(a->at(), a->target(), made) != 0)
        return creation_result::system_error(errno);
    struct stat st;
    if (::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        remember_new_object(a, st);
    cur.postponed |= cur.pending & DO_TIMES;
    cur.pending &= ~DO_TIMES;
    if (made != final_mode || a->option(KOFREL_EXTRACT_PERM))
        cur.postponed |= cur.pending & DO_MODE;
    cur.pending &= ~DO_MODE;
    return creation_result::made();
}

/* Takes the status of the current entry's new file, when it is still due. */
static void disk_examine_new_file(kofrel_write_disk *a) {
    if (a->current.stage != entry_stage::unexamined || !a->current.out_fd)
        return;
    a->current.stage = entry_stage::nothing_due;
    struct stat st;
    if (::fstat(a->current.out_fd.get(), &st) == 0) {
        remember_new_object(a, st);
        a->extracted_files.insert({st.st_dev, st.st_ino});
    }
}

/* With the checks left to the kernel, a creation that fails for any
 * reason is taken again the ordinary way: the checks (which refuse a
 * symbolic link among the directories with their own message), then the
 * creation whose answer the replacement ladder reads. */
static creation_result create_regular_file(kofrel_write_disk *a, mode_t perms) {
    const resolve_rules rules = kofrel::disk_rules(a, a->target_buf.c_str());
    unique_fd fd;
    if (a->current.stage == entry_stage::kernel_resolves) {
        a->current.stage = entry_stage::nothing_due;
        fd.reset(kofrel::disk_open_in_kernel(a->at(), a->target(), new_file_flags, perms, rules));
        if (!fd) {
            const int r = open_parent(a);
            if (r != KOFREL_OK)
                return creation_result::status(r);
        }
    }
    if (!fd)
        fd.reset(kofrel::disk_open(a->at(), a->target(), new_file_flags, perms, rules));
    if (!fd)
        return creation_result::system_error(errno);
    a->current.out_fd = std::move(fd);
    /* The finisher's threads take the status of the files they finish. */
    a->current.stage = entry_stage::unexamined;
    if (!a->finisher)
        disk_examine_new_file(a);
    return creation_result::made();
}

static creation_result create_object(kofrel_write_disk *a) {
    kofrel_entry *e = a->entry();
    if (kofrel_entry_hardlink(e) != nullptr) {
        if (a->current.link_target_error != 0)
            return creation_result::system_error(a->current.link_target_error);
        if (::linkat(a->link_at(), a->link_name(), a->at(), a->target(), 0) != 0)
            return creation_result::system_error(errno);
        return finish_hard_link(a);
    }
    if (const char *text = kofrel_entry_symlink(e); text != nullptr) {
        if (::symlinkat(text, a->at(), a->target()) != 0)
            return creation_result::system_error(errno);
        return creation_result::made();
    }

    const mode_t type = file_type(a->current.restore_mode);
    const mode_t final_mode = a->current.restore_mode & 07777;
    const mode_t perms = a->current.restore_mode & 0777;
    creation_result r = creation_result::made();
    switch (type) {
    case KOFREL_TYPE_FIFO:
        if (::mkfifoat(a->at(), a->target(), perms) != 0)
            r = creation_result::system_error(errno);
        break;
    case KOFREL_TYPE_CHR:
    case KOFREL_TYPE_BLK:
        if (::mknodat(a->at(), a->target(), type | perms, kofrel_entry_rdev(e)) != 0)
            r = creation_result::system_error(errno);
        break;
    case KOFREL_TYPE_DIR:
        return create_directory(a, final_mode, perms);
    default:
        r = create_regular_file(a, perms);
        break;
    }
    if (!r.is_made())
        return r;
    if (perms == final_mode)
        a->current.pending &= ~DO_MODE;
    return r;
}

/* ---- Restoring the entry ------------------------------------------------ */

enum class existing_verdict { replace, keep_link, refuse };

/* The checks made before anything already at the path is removed, whether
 * by the unlink option or by the replacement ladder. */
static existing_verdict judge_existing(kofrel_write_disk *a, const struct stat &st, int *status) {
    if (link_already_in_place(a, st))
        return existing_verdict::keep_link;
    if (a->option(KOFREL_EXTRACT_NO_OVERWRITE_NEWER) && !S_ISDIR(st.st_mode)) {
        kofrel_entry *e = a->entry();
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
    a->current.disk_stat_valid = false;
    return KOFREL_OK;
}

/* An existing directory kept for a directory entry: its permissions are
 * corrected (when authoritative) and its times set at close, after the
 * members inside it have changed it. */
static void keep_existing_directory(kofrel_write_disk *a) {
    disk_entry &cur = a->current;
    remember_identity(a, cur.disk_stat);
    if ((cur.disk_stat.st_mode & 07777) != (cur.restore_mode & 07777) &&
        (cur.pending & DO_MODE_FORCE) != 0) {
        cur.postponed |= cur.pending & DO_MODE;
        cur.pending &= ~DO_MODE;
    } else {
        cur.pending &= ~DO_MODE; /* directory permissions are set by fixups only */
    }
    cur.postponed |= cur.pending & DO_TIMES;
    cur.pending &= ~DO_TIMES;
}

static int stat_existing(kofrel_write_disk *a) {
    disk_entry &cur = a->current;
    a->finisher.wait(); /* its times and size are final */
    cur.disk_stat_valid = false;
    int r = -1;
    if (entry_is_directory(a))
        r = ::fstatat(a->at(), a->target(), &cur.disk_stat, 0);
    if (r != 0)
        r = ::fstatat(a->at(), a->target(), &cur.disk_stat, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
        return failed(a, errno, "Can't stat existing object");
    cur.disk_stat_valid = true;
    return KOFREL_OK;
}

/* The unlink option's look at the path, which is also the symbolic-link
 * check of its last element when that is still due. */
static int clear_path_first(kofrel_write_disk *a, bool *link_kept) {
    struct stat st;
    bool there;
    if (a->current.stage == entry_stage::last_element_due) {
        last_element found;
        const int r = check_last_element(a, &st, &found);
        if (r != KOFREL_OK)
            return r;
        there = found == last_element::present;
    } else {
        there = ::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    /* A file the finisher may still be writing is judged once it is done. */
    if (there && a->finisher.wait())
        there = ::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return unlink_first(a, there ? &st : nullptr, link_kept);
}

/* The first creation found something at the path: if the last element is
 * still to be checked, a symbolic link there goes and the creation is
 * tried again, as if the link had been removed before it. */
static int retry_after_last_element_check(kofrel_write_disk *a, creation_result *e) {
    if (!e->is_error(EEXIST) || a->current.stage != entry_stage::last_element_due)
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

/* Makes the missing directories on the way to the object; a failure here
 * shows as the failure to create the object, unless the archive was in
 * the way. */
static int make_missing_directories(kofrel_write_disk *a) {
    const std::string target(a->target());
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return KOFREL_OK;
    const error_mark mark(a);
    const int r = make_dir_implicit(a, a->at(), target.substr(0, slash),
                                    a->target_buf.substr(0, a->current.target_offset + slash));
    if (r != KOFREL_OK && a->current.archive_refused)
        return r;
    if (r != KOFREL_OK)
        mark.restore(a);
    return KOFREL_OK;
}

/* Something is at the path (EEXIST): it is judged, then replaced or kept. */
static creation_result replace_existing(kofrel_write_disk *a, bool directory) {
    disk_entry &cur = a->current;
    int r = stat_existing(a);
    if (r != KOFREL_OK)
        return creation_result::status(r);
    const bool existing_dir = S_ISDIR(cur.disk_stat.st_mode);
    switch (judge_existing(a, cur.disk_stat, &r)) {
    case existing_verdict::refuse: return creation_result::status(r);
    case existing_verdict::keep_link: return finish_hard_link(a);
    case existing_verdict::replace: break;
    }
    if (existing_dir && directory) {
        keep_existing_directory(a);
        return creation_result::made();
    }
    if (!existing_dir) {
        if (::unlinkat(a->at(), a->target(), 0) != 0)
            return creation_result::status(
                failed(a, errno, "Can't unlink already-existing object"));
    } else if (::unlinkat(a->at(), a->target(), AT_REMOVEDIR) != 0) {
        return creation_result::status(failed(a, errno, "Can't remove already-existing dir"));
    }
    forget_removed(a, cur.disk_stat);
    cur.disk_stat_valid = false;
    return create_object(a);
}

static int restore_entry(kofrel_write_disk *a) {
    const bool directory = entry_is_directory(a);
    bool link_kept = false;
    if (a->option(KOFREL_EXTRACT_UNLINK) && !directory) {
        const int r = clear_path_first(a, &link_kept);
        if (r != KOFREL_OK)
            return r;
    }

    creation_result e = link_kept ? finish_hard_link(a) : create_object(a);
    if (const int r = retry_after_last_element_check(a, &e); r != KOFREL_OK)
        return r;
    if ((e.is_error(ENOTDIR) || e.is_error(ENOENT)) && !a->option(KOFREL_EXTRACT_NO_AUTODIR)) {
        if (const int r = make_missing_directories(a); r != KOFREL_OK)
            return r;
        e = create_object(a);
    }
    if (e.holds_status())
        return e.status_code();
    if ((e.is_error(EISDIR) || e.is_error(EEXIST)) && a->option(KOFREL_EXTRACT_NO_OVERWRITE))
        return failed(a, e.error_number(), "Already exists");
    if (e.is_error(EISDIR)) {
        struct stat st;
        const bool seen = ::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (::unlinkat(a->at(), a->target(), AT_REMOVEDIR) != 0)
            return failed(a, errno, "Can't remove already-existing dir");
        if (seen)
            forget_removed(a, st);
        a->current.disk_stat_valid = false;
        e = create_object(a);
    } else if (e.is_error(EEXIST)) {
        e = replace_existing(a, directory);
    }
    if (e.holds_status())
        return e.status_code();
    if (e.holds_errno())
        return failed_path(a, e.error_number(), "Can't create '%s'", a->target_buf.c_str());
    a->current.disk_stat_valid = false;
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

/* A fresh state for the entry, in one assignment (the descriptors of the
 * one before are closed); the path buffers keep their room. */
static void reset_for_entry(kofrel_write_disk *a, kofrel_entry *entry) {
    a->current = disk_entry{
        .entry = kofrel_entry_ptr(kofrel_entry_clone(entry)),
        .restore_mode = kofrel_entry_mode(entry),
        .restore_uid = a->writer_euid,
        .restore_gid = a->writer_egid,
        .declared_size = kofrel_entry_size_is_set(entry) ? kofrel_entry_size(entry) : -1,
    };
    const char *path = kofrel_entry_pathname(entry);
    a->target_buf = path != nullptr ? path : "";
    a->link_target.clear();
    kofrel_clear_error(a);
}

static uint32_t tasks_for_entry(kofrel_write_disk *a) {
    uint32_t tasks = DO_MODE_BASE;
    mode_t &mode = a->current.restore_mode;
    if (a->option(KOFREL_EXTRACT_PERM)) {
        tasks |= DO_MODE_FORCE;
        if (mode & S_ISGID)
            tasks |= DO_SGID | DO_SGID_CHECK;
        if (mode & S_ISUID)
            tasks |= DO_SUID | DO_SUID_CHECK;
    } else {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
        mode &= ~a->saved_umask;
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
    disk_entry &cur = a->current;
    kofrel_entry *e = a->entry();
    const bool mode = (cur.postponed & DO_MODE) != 0;
    const bool times = (cur.postponed & DO_TIMES) != 0 &&
                       (kofrel_entry_atime_is_set(e) || kofrel_entry_mtime_is_set(e));
    if (!mode && !times)
        return;
    if (!cur.object_identity_known) {
        struct stat st;
        if (::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return; /* nothing verifiable to fix later */
        remember_identity(a, st);
    }
    if (cur.fixup == disk_entry::no_fixup)
        cur.fixup = kofrel::disk_new_fixup(a, a->target_buf);
    disk_fixup &f = a->fixups[cur.fixup];
    f.dev = cur.object_dev;
    f.ino = cur.object_ino;
    if (mode) {
        f.what |= DO_MODE_BASE;
        f.mode = cur.restore_mode;
    }
    if (times) {
        f.what |= DO_TIMES;
        entry_times(a, f.times);
    }
}

/* A new regular file (the common case) is created by openat2 under rules
 * that refuse every symbolic link on the way, with no need for its
 * directory's descriptor; other objects are made relative to it. */
static bool kernel_checks_path(const kofrel_write_disk *a) {
    kofrel_entry *e = a->entry();
    if (kofrel_entry_hardlink(e) != nullptr || kofrel_entry_symlink(e) != nullptr ||
        a->option(KOFREL_EXTRACT_UNLINK) || !kofrel::disk_kernel_resolves())
        return false;
    switch (file_type(a->current.restore_mode)) {
    case KOFREL_TYPE_FIFO:
    case KOFREL_TYPE_CHR:
    case KOFREL_TYPE_BLK:
    case KOFREL_TYPE_DIR: return false;
    default:
        return kofrel::disk_rules(a, a->target_buf.c_str()).no_symlinks;
    }
}

/* ---- What the finisher takes -------------------------------------------- */

/* True when the finisher can finish the current entry: a new regular file
 * whose remaining steps all go through its descriptor. */
static bool disk_can_finish_late(const kofrel_write_disk *a) {
    const disk_entry &cur = a->current;
    return (cur.out_fd || cur.stage == entry_stage::deferred) && !cur.data_failed &&
           kofrel::disk_late_steps_only(a);
}

/* The record that holds the current entry's data for the finisher, with
 * room for all of it; false when the finisher has none to give. */
static bool take_late_record(kofrel_write_disk *a) {
    disk_entry &cur = a->current;
    cur.late = a->finisher.take_record();
    if (!cur.late)
        return false;
    try {
        cur.late->data.reserve(static_cast<size_t>(cur.declared_size));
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
    disk_entry &cur = a->current;
    if (!a->finisher || file_type(cur.restore_mode) != KOFREL_TYPE_REG ||
        cur.declared_size < 0 || cur.declared_size > late_data_limit ||
        a->option(KOFREL_EXTRACT_SPARSE) || !a->option(KOFREL_EXTRACT_SECURE_NODOTDOT) ||
        a->target_buf[0] == '/' || (cur.restore_mode & 07000) != 0)
        return false;
    /* The thread creates under the caller's mask, which must then leave
     * the permissions as they are (the mask is 0 here only meanwhile). */
    if ((cur.restore_mode & 0777 & a->saved_umask) != 0)
        return false;
    cur.pending &= ~DO_MODE; /* the permissions come with the creation */
    if (!kofrel::disk_late_steps_only(a) || !parent_is_directory(a))
        return false;
    if (!take_late_record(a))
        return false;
    cur.stage = entry_stage::deferred;
    a->state = KOFREL_STATE_DATA;
    return true;
}

/* Makes the current entry's deferred file now, the ordinary way. */
static int disk_create_deferred_now(kofrel_write_disk *a) {
    disk_entry &cur = a->current;
    if (cur.stage != entry_stage::deferred)
        return KOFREL_OK;
    a->known_directory.clear();
    umask_zero mask(a);
    cur.stage = entry_stage::kernel_resolves;
    const int r = restore_entry(a);
    if (r < KOFREL_WARN) {
        /* As after a failed header: nothing is left to finish. */
        cur.late.reset();
        cur.pending = 0;
        cur.postponed = 0;
    }
    return r;
}

/* ---- The header, restored ----------------------------------------------- */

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
        a->finisher.wait_for_path(a->target_buf);
    else
        a->finisher.wait_for_creations();
    if (const char *link = kofrel_entry_hardlink(a->entry()); link != nullptr) {
        r = prepare_hard_link(a, link);
        if (r != KOFREL_OK)
            return r;
    }

    umask_zero mask(a);
    a->current.pending = tasks_for_entry(a);
    const bool long_path = a->target_buf.size() >= PATH_MAX;
    if (a->option(KOFREL_EXTRACT_SECURE_SYMLINKS) && !long_path) {
        if (kernel_checks_path(a)) {
            if (defer_creation(a))
                return KOFREL_OK;
            a->known_directory.clear();
            a->current.stage = entry_stage::kernel_resolves;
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
    if (!a->current.out_fd) {
        kofrel_entry_set_size(entry, 0);
        a->current.declared_size = 0;
    }
    return r;
}

static int disk_write_header(kofrel_handle *h, kofrel_entry *entry) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA,
                                                   "kofrel_write_disk_header");
    kofrel_clear_error(a);
    if (a->state == KOFREL_STATE_DATA) {
        const int r = disk_finish_entry(a);
        if (r == KOFREL_FATAL)
            return r;
    }
    a->finisher.deliver();
    try {
        reset_for_entry(a, entry);
        if (!a->current.entry) {
            kofrel_set_error(a, ENOMEM, "Can't allocate data for entry");
            return KOFREL_FATAL;
        }
        return restore_header(a, entry);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for entry");
        return KOFREL_FATAL;
    }
}

/* ---- Data --------------------------------------------------------------- */

static void set_positions(kofrel_write_disk *a, int64_t position) {
    a->current.fd_position = position;
    a->compressed_position = position;
    a->uncompressed_position = position;
}

/* Writes [p, end) at out_offset, leaving out runs of zero bytes when
 * block_size is set; KOFREL_OK or a negative status. */
static int write_span(kofrel_write_disk *a, const char *p, const char *const end,
                      int64_t block_size) {
    disk_entry &cur = a->current;
    while (p < end) {
        size_t chunk = static_cast<size_t>(end - p);
        if (block_size > 0) {
            const char *data = std::find_if(p, end, [](char c) { return c != '\0'; });
            cur.out_offset += data - p;
            p = data;
            if (p == end)
                break;
            const int64_t next_boundary = (cur.out_offset / block_size + 1) * block_size;
            chunk = std::min<size_t>(static_cast<size_t>(end - p),
                                     static_cast<size_t>(next_boundary - cur.out_offset));
        }
        if (cur.out_offset != cur.fd_position) {
            if (::lseek(cur.out_fd.get(), cur.out_offset, SEEK_SET) < 0) {
                kofrel_set_error(a, errno, "Seek failed");
                return KOFREL_FATAL;
            }
            set_positions(a, cur.out_offset);
        }
        const ssize_t n = ::write(cur.out_fd.get(), p, chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            kofrel_set_error(a, n < 0 ? errno : EIO, "Write failed");
            cur.data_failed = true;
            return KOFREL_WARN;
        }
        p += n;
        cur.out_offset += n;
        set_positions(a, cur.fd_position + n);
    }
    return KOFREL_OK;
}

/* ---- Data held for the finisher ----------------------------------------- */

/* A small new file that the finisher will finish keeps its data in memory
 * from the first byte on, so that the finisher's threads do the writing. */
static bool start_holding_data(kofrel_write_disk *a) {
    const disk_entry &cur = a->current;
    if (cur.out_offset != 0 || cur.fd_position != 0 || cur.declared_size <= 0 ||
        cur.declared_size > late_data_limit || a->option(KOFREL_EXTRACT_SPARSE) ||
        !disk_can_finish_late(a))
        return false;
    return take_late_record(a);
}

static ssize_t hold_data(kofrel_write_disk *a, const char *buffer, size_t size) {
    disk_entry &cur = a->current;
    try {
        cur.late->data.insert(cur.late->data.end(), buffer, buffer + size);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate memory");
        return KOFREL_FATAL;
    }
    cur.out_offset += static_cast<int64_t>(size);
    a->compressed_position = a->uncompressed_position = cur.out_offset;
    return static_cast<ssize_t>(size);
}

/* Writes the data held for the finisher the ordinary way, now. */
static int disk_write_held_data(kofrel_write_disk *a) {
    disk_entry &cur = a->current;
    if (!cur.late)
        return KOFREL_OK;
    const std::unique_ptr<late_file> f = std::move(cur.late);
    const int64_t offset = cur.out_offset;
    cur.out_offset = 0;
    const int r = write_span(a, f->data.data(), f->data.data() + f->data.size(), 0);
    if (r == KOFREL_OK)
        cur.out_offset = offset;
    return r;
}

/* Writes the request at out_offset; returns the bytes consumed (skipped
 * zero bytes included) or a negative status. */
static ssize_t write_at_offset(kofrel_write_disk *a, const char *buffer, size_t size) {
    disk_entry &cur = a->current;
    if (size == 0)
        return 0;
    if (cur.declared_size == 0 || (!cur.out_fd && cur.stage != entry_stage::deferred)) {
        kofrel_set_error(a, 0, "Attempt to write to an empty file");
        return KOFREL_WARN;
    }
    int64_t block_size = 0;
    if (a->option(KOFREL_EXTRACT_SPARSE)) {
        const int r = kofrel::disk_lazy_stat(a);
        if (r != KOFREL_OK)
            return r;
        block_size = cur.disk_stat.st_blksize > 0 ? cur.disk_stat.st_blksize : 4096;
    }
    if (cur.out_offset < 0) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER, "Invalid data offset");
        return KOFREL_WARN;
    }
    size = std::min<size_t>(size, SSIZE_MAX);
    const uint64_t limit =
        cur.declared_size >= 0 ? static_cast<uint64_t>(cur.declared_size) : uint64_t{INT64_MAX};
    const uint64_t start = static_cast<uint64_t>(cur.out_offset);
    if (start >= limit)
        return 0;
    if (!kofrel::fits(start, size, limit))
        size = static_cast<size_t>(limit - start);

    if (cur.late || (start == 0 && start_holding_data(a))) {
        if (start == cur.late->data.size())
            return hold_data(a, buffer, size);
        /* Out of order (a sparse member): what is held is written now and
         * the rest goes the ordinary way. */
        int r = disk_create_deferred_now(a);
        if (r < KOFREL_WARN)
            return r;
        r = disk_write_held_data(a);
        if (r != KOFREL_OK)
            return r;
        cur.out_offset = static_cast<int64_t>(start);
    }
    const int r = write_span(a, buffer, buffer + size, block_size);
    return r == KOFREL_OK ? static_cast<ssize_t>(size) : r;
}

static ssize_t disk_write_data(kofrel_handle *h, const void *buffer, size_t size) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_DATA, "kofrel_write_data");
    kofrel_clear_error(a);
    return write_at_offset(a, static_cast<const char *>(buffer), size);
}

static ssize_t disk_write_data_block(kofrel_handle *h, const void *buffer, size_t size,
                                     int64_t offset) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_DATA, "kofrel_write_disk_block");
    kofrel_clear_error(a);
    a->current.out_offset = offset;
    const ssize_t r = write_at_offset(a, static_cast<const char *>(buffer), size);
    if (r < 0)
        return r;
    if (static_cast<size_t>(r) < size) {
        kofrel_set_error(a, 0, "Write request too large");
        return KOFREL_WARN;
    }
    return KOFREL_OK;
}

int64_t kofrel::write_disk_copy_from_fd(kofrel_handle *h, int64_t offset, int source,
                                        int64_t source_offset, int64_t length) {
    if (h == nullptr || h->magic != KOFREL_WRITE_DISK_MAGIC || h->state != KOFREL_STATE_DATA)
        return 0;
    auto *a = static_cast<kofrel_write_disk *>(h);
    disk_entry &cur = a->current;
    if (offset < 0)
        offset = cur.out_offset; /* where kofrel_write_data would go on */
    if (!cur.out_fd || cur.declared_size <= 0 || a->option(KOFREL_EXTRACT_SPARSE) || offset < 0 ||
        source_offset < 0 || length <= 0)
        return 0;
    if (offset >= cur.declared_size)
        return 0;
    length = std::min(length, cur.declared_size - offset);
    if (const int r = disk_write_held_data(a); r != KOFREL_OK)
        return r;

    /* A short count means the source ended: the caller's reader reports it. */
    int error = 0;
    const int64_t copied =
        kofrel::kernel_copy(source, source_offset, cur.out_fd.get(), offset, length, &error);
    if (error != 0) {
        if (copied == 0 && kofrel::kernel_copy_unsupported(error))
            return 0;
        kofrel_set_error(a, error, "Write failed");
        cur.data_failed = true;
        return KOFREL_WARN;
    }
    cur.out_offset = offset + copied;
    return copied;
}

int kofrel::write_disk_settle_header(kofrel_handle *h) {
    if (h == nullptr || h->magic != KOFREL_WRITE_DISK_MAGIC || h->state != KOFREL_STATE_DATA)
        return KOFREL_OK;
    auto *a = static_cast<kofrel_write_disk *>(h);
    if (a->current.stage != entry_stage::deferred)
        return KOFREL_OK;
    kofrel_clear_error(a);
    const int r = disk_create_deferred_now(a);
    if (r < KOFREL_WARN)
        a->state = KOFREL_STATE_HEADER; /* as after a refused header: nothing to finish */
    return r;
}

/* ---- Finishing an entry ------------------------------------------------- */

static void release_entry(kofrel_write_disk *a) {
    a->current.out_fd.reset();
    a->current.dir_fd.reset();
    a->current.entry.reset();
    a->state = KOFREL_STATE_HEADER;
}

/* Gives the current entry to the finisher; false when it stays here. */
static bool hand_over_entry(kofrel_write_disk *a) {
    disk_entry &cur = a->current;
    if (!disk_can_finish_late(a))
        return false;
    std::unique_ptr<late_file> f = cur.late ? std::move(cur.late) : a->finisher.take_record();
    if (!f)
        return false;
    plan_late_metadata(a, *f);
    const char *pathname = kofrel_entry_pathname(a->entry());
    f->pathname.assign(pathname != nullptr ? pathname : "");
    f->target.assign(a->target_buf);
    f->examine = cur.stage == entry_stage::unexamined;
    f->position = cur.fd_position; /* held data starts at 0, where the file stands */
    f->declared_size = cur.declared_size;
    f->fd = std::move(cur.out_fd);
    if (cur.stage == entry_stage::deferred) {
        f->create = true;
        f->create_mode = cur.restore_mode & 0777;
        f->rules = kofrel::disk_rules(a, a->target_buf.c_str());
        f->entry = std::move(cur.entry); /* for taking the entry again */
    }
    cur.stage = entry_stage::nothing_due;
    a->finisher.hand_over(std::move(f));
    return true;
}

static int disk_finish_entry(kofrel_write_disk *a) {
    if (a->state == KOFREL_STATE_HEADER)
        return KOFREL_OK;
    kofrel_clear_error(a);
    int status;
    try {
        if (hand_over_entry(a)) {
            release_entry(a);
            a->finisher.deliver();
            return KOFREL_OK;
        }
        status = disk_create_deferred_now(a);
        if (status >= KOFREL_WARN) {
            disk_examine_new_file(a);
            const int held = disk_write_held_data(a);
            status = kofrel::worst_status(held, restore_metadata(a));
        }
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate memory");
        status = KOFREL_FATAL;
    }
    release_entry(a);
    return status;
}

static int disk_finish_entry_op(kofrel_handle *h) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA,
                                                   "kofrel_write_finish_entry");
    return disk_finish_entry(a);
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
    b->settings = a->settings;
    /* What the first writer removed since is not known to it. */
    b->parent_dir.known = false;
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

/* Takes a deferred creation that the finisher's threads could not make,
 * with its data and finishing, the ordinary way; fills the outcomes. */
static void disk_retry_creation(kofrel_write_disk *a, late_file &f) {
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
        const int finished = disk_finish_entry(b);
        if (finished != KOFREL_OK)
            take_outcome(f.finish_outcome, finished, b);
    }
}

/* ---- The finisher ------------------------------------------------------- */

namespace {

/* The writer as its finisher sees it. */
class writer_host final : public finisher_host {
public:
    explicit writer_host(kofrel_write_disk *a) noexcept : a_(a) {}

    void file_made(file_identity id) noexcept override {
        try {
            a_->extracted_files.insert(id);
        } catch (const std::bad_alloc &) {
            /* the file cannot take data through a hard link then */
        }
    }
    void retry_creation(late_file &f) override { disk_retry_creation(a_, f); }

  private:
    kofrel_write_disk *a_;
};

} // namespace

extern "C" int kofrel_write_disk_set_finisher(kofrel_handle *h,
                                              kofrel_write_disk_reporter *reporter,
                                              void *private_data) {
    kofrel_write_disk *a =
        kofrel::write_disk_cast(h, KOFREL_STATE_HEADER, "kofrel_write_disk_set_finisher");
    a->finisher.stop();
    if (reporter == nullptr)
        return KOFREL_OK;
    try {
        a->finisher.start(std::make_unique<writer_host>(a), reporter, private_data);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate the finisher");
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

extern "C" int kofrel_write_disk_wait(kofrel_handle *h) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_wait");
    a->finisher.wait();
    return KOFREL_OK;
}

/* ---- Close and finish --------------------------------------------------- */

static int disk_close(kofrel_handle *h) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA,
                                                   "kofrel_write_disk_close");
    const int status = disk_finish_entry(a);
    a->finisher.wait();
    kofrel::disk_apply_fixups(a);
    return status;
}

static int disk_finish(kofrel_handle *h) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_finish");
    const int status = disk_close(a);
    release_lookups(a);
    a->magic = 0;
    std::unique_ptr<kofrel_write_disk> owned(a);
    return status;
}
