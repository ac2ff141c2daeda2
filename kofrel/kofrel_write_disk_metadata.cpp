/*
 * The disk writer's metadata: what an entry's object gets once it is made
 * and its data written (its size, owner, permissions with the set-user-id
 * and set-group-id rules, extended attributes, file flags and times, in
 * that order), what the finisher's threads are given to set instead, the
 * directory fixups applied at close, deepest paths first, and the user and
 * group look-ups.
 *
 * Metadata goes through the open descriptor where there is one, else
 * through *at calls that do not follow a final symbolic link, relative to
 * the directory the entry's path was resolved in.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "kofrel_write_disk_private.h"

using kofrel::file_type;

namespace {

bool is_symlink_mode(mode_t mode) { return file_type(mode) == KOFREL_TYPE_LNK; }
bool is_directory_mode(mode_t mode) { return file_type(mode) == KOFREL_TYPE_DIR; }

disk_fixup *entry_fixup(kofrel_write_disk *a) {
    return a->current.fixup == kofrel::disk_entry::no_fixup ? nullptr
                                                            : &a->fixups[a->current.fixup];
}

/* "/proc/self/fd/N": reaches exactly the object an O_PATH descriptor holds. */
std::string proc_fd_path(int fd) {
    char text[40];
    std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
    return text;
}

/* The owner the current entry restores, through the look-ups. */
uid_t entry_uid(const kofrel_write_disk *a) {
    kofrel_entry *e = a->entry();
    return static_cast<uid_t>(a->settings.uid_lookup(kofrel_entry_uname(e), kofrel_entry_uid(e)));
}
gid_t entry_gid(const kofrel_write_disk *a) {
    kofrel_entry *e = a->entry();
    return static_cast<gid_t>(a->settings.gid_lookup(kofrel_entry_gname(e), kofrel_entry_gid(e)));
}

bool entry_has_times(const kofrel_write_disk *a) {
    return kofrel_entry_atime_is_set(a->entry()) || kofrel_entry_mtime_is_set(a->entry());
}

} // namespace

void kofrel::entry_times(const kofrel_write_disk *a, struct timespec times[2]) {
    kofrel_entry *e = a->entry();
    const bool has_atime = kofrel_entry_atime_is_set(e);
    const bool has_mtime = kofrel_entry_mtime_is_set(e);
    times[0].tv_sec = has_atime ? kofrel_entry_atime(e) : a->settings.started_at;
    times[0].tv_nsec = has_atime ? kofrel_entry_atime_nsec(e) : 0;
    times[1].tv_sec = has_mtime ? kofrel_entry_mtime(e) : a->settings.started_at;
    times[1].tv_nsec = has_mtime ? kofrel_entry_mtime_nsec(e) : 0;
}

/* ---- Lazy status ---------------------------------------------------------- */

int kofrel::disk_lazy_stat(kofrel_write_disk *a) {
    kofrel::disk_entry &cur = a->current;
    if (cur.disk_stat_valid)
        return KOFREL_OK;
    if (cur.out_fd && ::fstat(cur.out_fd.get(), &cur.disk_stat) == 0) {
        cur.disk_stat_valid = true;
        return KOFREL_OK;
    }
    if (::fstatat(a->at(), a->target(), &cur.disk_stat, AT_SYMLINK_NOFOLLOW) == 0) {
        cur.disk_stat_valid = true;
        return KOFREL_OK;
    }
    kofrel_set_error(a, errno, "Couldn't stat file");
    return KOFREL_WARN;
}

/* ---- Size ---------------------------------------------------------------- */

static int restore_size(kofrel_write_disk *a) {
    kofrel::disk_entry &cur = a->current;
    if (!cur.out_fd)
        return KOFREL_OK;
    step_outcome o;
    const bool done =
        kofrel::disk_restore_size(cur.out_fd.get(), cur.fd_position, cur.declared_size, o);
    cur.disk_stat_valid = false;
    if (done)
        return KOFREL_OK;
    kofrel_set_error(a, o.error_number, "%s", o.message.c_str());
    return o.status;
}

/* ---- Owner and group ------------------------------------------------------ */

static int restore_owner(kofrel_write_disk *a) {
    kofrel::disk_entry &cur = a->current;
    if (a->writer_euid != 0 && a->writer_euid != cur.restore_uid) {
        kofrel_set_error(a, errno, "Can't set UID=%d", static_cast<int>(cur.restore_uid));
        return KOFREL_WARN;
    }
    /* An object this entry has just made may already be right: the kernel
     * gave it the writer's ids (or the group of a set-group-id parent). */
    bool done = cur.object_owner_known && cur.object_uid == cur.restore_uid &&
                cur.object_gid == cur.restore_gid;
    if (!done)
        done = cur.out_fd && ::fchown(cur.out_fd.get(), cur.restore_uid, cur.restore_gid) == 0;
    if (!done)
        done = ::fchownat(a->at(), a->target(), cur.restore_uid, cur.restore_gid,
                          AT_SYMLINK_NOFOLLOW) == 0;
    cur.disk_stat_valid = false;
    if (done) {
        cur.pending &= ~(DO_OWNER | DO_SUID_CHECK | DO_SGID_CHECK);
        return KOFREL_OK;
    }
    kofrel_set_error(a, errno, "Can't set user=%d/group=%d for %s",
                     static_cast<int>(cur.restore_uid), static_cast<int>(cur.restore_gid),
                     a->target_buf.c_str());
    return KOFREL_WARN;
}

/* ---- Permissions ---------------------------------------------------------- */

/* Drops the set-group-id bit unless the object's group is the one to
 * restore, and the set-user-id bit unless its owner is known to be right;
 * silently unless owner restoration was asked for. */
static int drop_unearned_setid_bits(kofrel_write_disk *a, mode_t *mode) {
    kofrel::disk_entry &cur = a->current;
    const bool report = a->option(KOFREL_EXTRACT_OWNER);
    const uint32_t wanted = cur.pending | cur.postponed;
    int status = KOFREL_OK;
    if (cur.pending & DO_SGID_CHECK) {
        if (cur.disk_stat.st_gid != cur.restore_gid) {
            *mode &= ~static_cast<mode_t>(S_ISGID);
            if (report) {
                kofrel_set_error(a, KOFREL_ERRNO_MISC, "Can't restore SGID bit");
                status = KOFREL_WARN;
            }
        }
        if (cur.disk_stat.st_uid != cur.restore_uid && (wanted & DO_SUID)) {
            *mode &= ~static_cast<mode_t>(S_ISUID);
            if (report) {
                kofrel_set_error(a, KOFREL_ERRNO_MISC, "Can't restore SUID bit");
                status = KOFREL_WARN;
            }
        }
        cur.pending &= ~(DO_SGID_CHECK | DO_SUID_CHECK);
    } else if (cur.pending & DO_SUID_CHECK) {
        if (a->writer_euid != cur.restore_uid) {
            *mode &= ~static_cast<mode_t>(S_ISUID);
            if (report) {
                kofrel_set_error(a, KOFREL_ERRNO_MISC, "Can't make file SUID");
                status = KOFREL_WARN;
            }
        }
        cur.pending &= ~DO_SUID_CHECK;
    }
    return status;
}

static bool change_mode(kofrel_write_disk *a, mode_t mode) {
    if (a->current.out_fd)
        return ::fchmod(a->current.out_fd.get(), mode) == 0;
    if (::fchmodat(a->at(), a->target(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    /* Older C libraries have no way to honour the flag; the object is not
     * a link here, as the caller checked its type. */
    if (errno != EOPNOTSUPP && errno != ENOTSUP)
        return false;
    struct stat st;
    if (::fstatat(a->at(), a->target(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return false;
    return ::fchmodat(a->at(), a->target(), mode, 0) == 0;
}

/* The mode that survives the set-id rules is also the one a directory's
 * fixup will set at close. */
static int restore_permissions(kofrel_write_disk *a) {
    kofrel::disk_entry &cur = a->current;
    disk_fixup *f = entry_fixup(a);
    if (f != nullptr && !(f->what & DO_MODE_BASE))
        f = nullptr;
    if (cur.pending & DO_SGID_CHECK) {
        const int r = kofrel::disk_lazy_stat(a);
        if (r != KOFREL_OK) {
            if (f != nullptr) /* unverified set-id bits never reach the fixup */
                f->mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
            return r;
        }
    }
    mode_t mode = cur.restore_mode & 07777;
    const int status = drop_unearned_setid_bits(a, &mode);
    if (f != nullptr)
        f->mode = mode;
    if ((cur.pending & DO_MODE) == 0)
        return status;
    if (is_symlink_mode(cur.restore_mode) || is_directory_mode(cur.restore_mode))
        return status; /* links have none; directories are fixed at close */
    if (!change_mode(a, mode)) {
        kofrel_set_error(a, errno, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
        return KOFREL_WARN;
    }
    cur.disk_stat_valid = false;
    return status;
}

/* ---- Extended attributes -------------------------------------------------- */

namespace {

/* Where an object's attributes are set: its descriptor (the entry's own,
 * or one opened here and owned), or a path. */
struct xattr_target {
    unique_fd owned;
    int fd = -1;
    std::string path;   /* used when fd < 0 */
    bool follow = false; /* the path is a /proc descriptor link */
};

bool open_xattr_target(kofrel_write_disk *a, xattr_target *t) {
    if (a->current.out_fd) {
        t->fd = a->current.out_fd.get();
        return true;
    }
    const mode_t type = file_type(a->current.restore_mode);
    if (type == KOFREL_TYPE_DIR && kofrel_entry_hardlink(a->entry()) == nullptr) {
        const int fd = ::openat(a->at(), a->target(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            t->owned.reset(fd);
            t->fd = fd;
            return true;
        }
    }
    if (a->at() == AT_FDCWD) {
        t->path = a->target_buf; /* relative to the working directory */
        return true;
    }
    if (is_symlink_mode(a->current.restore_mode)) {
        /* The link itself, named in its directory's descriptor. */
        t->path = proc_fd_path(a->at()) + "/" + a->target();
        return true;
    }
    /* Relative to a directory's descriptor: through the object's own O_PATH
     * descriptor (which would follow a symbolic link). */
    const int fd = ::openat(a->at(), a->target(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    t->owned.reset(fd);
    t->path = proc_fd_path(fd);
    t->follow = true;
    return true;
}

int set_one_xattr(const xattr_target &t, const char *name, const void *value, size_t size) {
    int r;
    if (t.fd >= 0)
        r = ::fsetxattr(t.fd, name, value, size, 0);
    else if (t.follow)
        r = ::setxattr(t.path.c_str(), name, value, size, 0);
    else
        r = ::lsetxattr(t.path.c_str(), name, value, size, 0);
    return r == 0 ? 0 : errno;
}

} // namespace

static int restore_xattrs(kofrel_write_disk *a) {
    kofrel_entry *e = a->entry();
    if (kofrel_entry_xattr_count(e) == 0)
        return KOFREL_OK;
    xattr_target target;
    if (!open_xattr_target(a, &target)) {
        kofrel_set_error(a, errno, "Can't restore extended attributes for %s",
                         a->target_buf.c_str());
        return KOFREL_WARN;
    }
    int status = KOFREL_OK;
    kofrel_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (kofrel_entry_xattr_next(e, &name, &value, &size) == KOFREL_OK) {
        if (name == nullptr || name[0] == '\0')
            continue;
        const int error = set_one_xattr(target, name, value, size);
        if (error == 0)
            continue;
        if (error == ENOTSUP || error == EOPNOTSUPP) {
            /* The file system has none: one warning from this writer. */
            if (!a->xattr_warning_given) {
                a->xattr_warning_given = true;
                kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT,
                                 "Cannot restore extended attributes on this system");
                return KOFREL_WARN;
            }
            return status;
        }
        kofrel_set_error(a, error, "Can't restore extended attribute %s", name);
        status = KOFREL_WARN;
    }
    return status;
}

/* ---- File flags and ACLs -------------------------------------------------- */

/* This platform has no file flags to set; the hook exists for one that has. */
static int set_fflags_hook(int, const char *, mode_t, unsigned long, unsigned long) {
    return KOFREL_OK;
}

static int restore_fflags(kofrel_write_disk *a) {
    unsigned long set = 0, clear = 0;
    kofrel_entry_fflags(a->entry(), &set, &clear);
    if (set == 0 && clear == 0)
        return KOFREL_OK;
    return set_fflags_hook(a->current.out_fd.get(), a->target(), kofrel_entry_mode(a->entry()),
                           set, clear);
}

/* ACLs are not applied to objects on disk by this system. */
static int restore_acls(kofrel_write_disk *) { return KOFREL_OK; }

/* ---- Times ------------------------------------------------------------------ */

static int restore_times(kofrel_write_disk *a) {
    if (!entry_has_times(a))
        return KOFREL_OK;
    struct timespec times[2];
    kofrel::entry_times(a, times);
    /* A symbolic link gets its own times, as GNU tar gives them; where the
     * file system cannot set a link's times, it keeps the time it was made. */
    const kofrel::disk_entry &cur = a->current;
    const bool done = cur.out_fd ? ::futimens(cur.out_fd.get(), times) == 0
                                 : ::utimensat(a->at(), a->target(), times,
                                               AT_SYMLINK_NOFOLLOW) == 0;
    if (!done && is_symlink_mode(cur.restore_mode) &&
        (errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS))
        return KOFREL_OK;
    if (!done) {
        kofrel_set_error(a, errno, "Can't update time for %s", a->target_buf.c_str());
        return KOFREL_WARN;
    }
    return KOFREL_OK;
}

/* ---- Finishing an entry ----------------------------------------------------- */

int kofrel::restore_metadata(kofrel_write_disk *a) {
    disk_entry &cur = a->current;
    /* A file whose data failed stays as the failure left it: its full size,
     * owner, permissions and times would make it look whole.  The data
     * call has said why. */
    if (cur.data_failed)
        return KOFREL_OK;
    int status = restore_size(a);
    if (status != KOFREL_OK)
        return status;

    const uint32_t wanted = cur.pending | cur.postponed;
    if (wanted & (DO_OWNER | DO_SUID | DO_SGID)) {
        cur.restore_uid = entry_uid(a);
        cur.restore_gid = entry_gid(a);
    }

    if (cur.pending & DO_OWNER)
        status = restore_owner(a);
    const disk_fixup *f = entry_fixup(a);
    if ((cur.pending & DO_MODE) || (f != nullptr && (f->what & DO_MODE_BASE)))
        status = kofrel::worst_status(status, restore_permissions(a));
    if (cur.pending & DO_ACLS)
        status = kofrel::worst_status(status, restore_acls(a));
    if (cur.pending & DO_XATTRS)
        status = kofrel::worst_status(status, restore_xattrs(a));
    if (cur.pending & DO_FFLAGS)
        status = kofrel::worst_status(status, restore_fflags(a));
    if (cur.pending & DO_TIMES)
        status = kofrel::worst_status(status, restore_times(a));
    return status;
}

/* ---- Finishing on the finisher's threads ----------------------------------- */

bool kofrel::disk_late_steps_only(const kofrel_write_disk *a) {
    const kofrel::disk_entry &cur = a->current;
    if (!a->finisher || cur.fixup != kofrel::disk_entry::no_fixup)
        return false;
    kofrel_entry *e = a->entry();
    if (file_type(cur.restore_mode) != KOFREL_TYPE_REG || kofrel_entry_hardlink(e) != nullptr)
        return false;
    /* Set-id bits and their checks need the object's status first. */
    if (cur.pending & (DO_MODE | DO_SUID_CHECK | DO_SGID_CHECK))
        return false;
    if ((cur.pending & DO_OWNER) && a->writer_euid != 0)
        return false; /* warned about, or checked, by the ordinary steps */
    if ((cur.pending & DO_XATTRS) && kofrel_entry_xattr_count(e) != 0)
        return false;
    if (cur.pending & DO_FFLAGS) {
        unsigned long set = 0, clear = 0;
        kofrel_entry_fflags(e, &set, &clear);
        if (set != 0 || clear != 0)
            return false;
    }
    return true;
}

void kofrel::plan_late_metadata(kofrel_write_disk *a, late_file &f) {
    const disk_entry &cur = a->current;
    if (cur.pending & DO_OWNER) {
        f.uid = entry_uid(a);
        f.gid = entry_gid(a);
        /* A file still to be examined is not known yet: the finisher compares. */
        f.set_owner =
            !(cur.object_owner_known && cur.object_uid == f.uid && cur.object_gid == f.gid);
    }
    if ((cur.pending & DO_TIMES) && entry_has_times(a)) {
        f.set_times = true;
        entry_times(a, f.times);
    }
}

/* ---- Fixups ------------------------------------------------------------------ */

namespace {

/* The directory a record was made for, or nothing: a symbolic link, or any
 * other object now at the path, is left alone. */
bool open_fixup_directory(const disk_fixup &f, unique_fd *fd, bool *by_path) {
    *by_path = false;
    int d = kofrel::disk_open_long(AT_FDCWD, f.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                   f.rules);
    if (d < 0 && errno == EACCES) {
        /* Not readable by us: hold it by an O_PATH descriptor instead. */
        d = kofrel::disk_open_long(AT_FDCWD, f.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW,
                                   f.rules);
        *by_path = true;
    }
    if (d < 0)
        return false;
    fd->reset(d);
    struct stat st;
    return ::fstat(d, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == f.dev &&
           st.st_ino == f.ino;
}

void apply_fixup(const disk_fixup &f) {
    unique_fd fd;
    bool by_path = false;
    if (!open_fixup_directory(f, &fd, &by_path))
        return;
    const std::string proc = by_path ? proc_fd_path(fd.get()) : std::string();
    if (f.what & DO_TIMES) {
        if (by_path)
            ::utimensat(AT_FDCWD, proc.c_str(), f.times, 0);
        else
            ::futimens(fd.get(), f.times);
    }
    if (f.what & DO_MODE_BASE) {
        if (by_path)
            ::chmod(proc.c_str(), f.mode & 07777);
        else
            ::fchmod(fd.get(), f.mode & 07777);
    }
}

} // namespace

/* Deepest paths first, so that fixing a directory's contents cannot disturb
 * the directory's own times; records for the same path keep the order they
 * were made in.  Failures here are not reported. */
int kofrel::disk_apply_fixups(kofrel_write_disk *a) {
    std::stable_sort(a->fixups.begin(), a->fixups.end(),
                     [](const disk_fixup &x, const disk_fixup &y) { return x.path > y.path; });
    for (const disk_fixup &f : a->fixups) {
        a->current.disk_stat_valid = false;
        apply_fixup(f);
    }
    a->fixups.clear();
    a->current.fixup = kofrel::disk_entry::no_fixup;
    return KOFREL_OK;
}

/* ---- Look-ups ------------------------------------------------------------------ */

namespace {

/* Puts `lookup` in place of the look-up `current`, whose data the replaced
 * look-up's clean-up releases now, not never. */
void replace_lookup(kofrel::id_lookup &current, kofrel_write_disk_lookup_cleanup *&cleanup,
                    void *private_data, kofrel_write_disk_id_lookup *lookup,
                    kofrel_write_disk_lookup_cleanup *new_cleanup) {
    if (cleanup != nullptr && current.data != nullptr)
        cleanup(current.data);
    current.lookup = lookup != nullptr ? lookup : kofrel::disk_trivial_lookup;
    current.data = private_data;
    cleanup = new_cleanup;
}

} // namespace

extern "C" int kofrel_write_disk_set_group_lookup(kofrel_handle *h, void *private_data,
                                                  kofrel_write_disk_id_lookup *lookup,
                                                  kofrel_write_disk_lookup_cleanup *cleanup) {
    kofrel_write_disk *a =
        kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_set_group_lookup");
    replace_lookup(a->settings.gid_lookup, a->gid_lookup_cleanup, private_data, lookup, cleanup);
    return KOFREL_OK;
}

extern "C" int kofrel_write_disk_set_user_lookup(kofrel_handle *h, void *private_data,
                                                 kofrel_write_disk_id_lookup *lookup,
                                                 kofrel_write_disk_lookup_cleanup *cleanup) {
    kofrel_write_disk *a =
        kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_set_user_lookup");
    replace_lookup(a->settings.uid_lookup, a->uid_lookup_cleanup, private_data, lookup, cleanup);
    return KOFREL_OK;
}

void kofrel::release_lookups(kofrel_write_disk *a) {
    if (a->gid_lookup_cleanup != nullptr && a->settings.gid_lookup.data != nullptr)
        a->gid_lookup_cleanup(a->settings.gid_lookup.data);
    if (a->uid_lookup_cleanup != nullptr && a->settings.uid_lookup.data != nullptr)
        a->uid_lookup_cleanup(a->settings.uid_lookup.data);
}

extern "C" int64_t kofrel_write_disk_gid(kofrel_handle *h, const char *name, int64_t id) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_gid");
    return a->settings.gid_lookup(name, id);
}

extern "C" int64_t kofrel_write_disk_uid(kofrel_handle *h, const char *name, int64_t id) {
    kofrel_write_disk *a = kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_uid");
    return a->settings.uid_lookup(name, id);
}
