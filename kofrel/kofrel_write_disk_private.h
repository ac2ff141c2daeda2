/*
 * kofrel_write_disk_private.h: internal to the library.
 *
 * The disk-writer handle in its named parts: the settings, the state of
 * the current entry with its stage, what the writer keeps from entry to
 * entry, and its hold on the finisher.  The writer's modules depend on one
 * another one way only, each on those below it:
 *
 *   kofrel_write_disk.cpp           the handle and its operations: each
 *                                   object's creation or replacement, its
 *                                   data, finishing it here or handing it
 *                                   over to the finisher
 *   kofrel_write_disk_path.cpp      path clean-up, implicit directories,
 *                                   the walks to an object's directory
 *   kofrel_write_disk_metadata.cpp  an entry's metadata, the directory
 *                                   fixups at close, the look-ups
 *   kofrel_write_disk_finisher.cpp  the finisher's threads, which see the
 *                                   writer only through finisher_host
 *   kofrel_write_disk_fd.cpp        descriptors and the guarded opens
 */
#ifndef KOFREL_WRITE_DISK_PRIVATE_H_INCLUDED
#define KOFREL_WRITE_DISK_PRIVATE_H_INCLUDED

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kofrel.h"
#include "kofrel_private.h"
#include "kofrel_read_private.h" /* kofrel_entry_ptr */
#include "kofrel_write_disk_fd.h"
#include "kofrel_write_disk_finisher.h"

/* Task bits: what remains to do for an entry (`pending`), what moved to a
 * fixup record (`postponed`, and a record's `what`).  The low bits share
 * the values of the options that ask for them. */
enum : uint32_t {
    DO_OWNER = 0x1,
    DO_TIMES = 0x4,
    DO_ACLS = 0x20,
    DO_FFLAGS = 0x40,
    DO_XATTRS = 0x80,
    DO_SGID_CHECK = 0x2000000,  /* the object's group is not yet known to be restore_gid */
    DO_SGID = 0x4000000,        /* the set-group-id bit is wanted */
    DO_SUID_CHECK = 0x8000000,  /* the object's owner is not yet known to be restore_uid */
    DO_SUID = 0x10000000,       /* the set-user-id bit is wanted */
    DO_MODE_BASE = 0x20000000,  /* set the permissions */
    DO_MODE_FORCE = 0x40000000, /* the permissions are authoritative */
    DO_MODE = DO_MODE_BASE | DO_SUID | DO_SGID,
};

/* Work on one directory postponed to close: its permissions and times are
 * set only after everything inside it has been written. */
struct disk_fixup {
    std::string path; /* cleaned, relative to the directory extraction started in */
    uint32_t what = 0; /* DO_MODE_BASE and/or DO_TIMES */
    mode_t mode = 0;
    struct timespec times[2] = {}; /* access, modification */
    /* The directory made or kept; a different object at the path at close
     * (a directory replaced by a link, say) is left alone. */
    dev_t dev = 0;
    ino_t ino = 0;
    resolve_rules rules;
};

namespace kofrel {

/* The look-up that keeps the entry's id. */
inline int64_t disk_trivial_lookup(void *, const char *, int64_t id) { return id; }

/* A user or group look-up as the caller set it; its clean-up stays with
 * the handle that owns the data. */
struct id_lookup {
    kofrel_write_disk_id_lookup *lookup = kofrel::disk_trivial_lookup;
    void *data = nullptr;

    int64_t operator()(const char *name, int64_t id) const { return lookup(data, name, id); }
};

/* What the caller chose: copied whole into the writer that takes deferred
 * creations again. */
struct disk_settings {
    int options = 0; /* KOFREL_EXTRACT_* */
    /* The archive being read, which is never replaced (0 and 0: none). */
    dev_t protected_dev = 0;
    ino_t protected_ino = 0;
    /* When the writer was made: the time of entries that have none. */
    int64_t started_at = 0;
    id_lookup uid_lookup;
    id_lookup gid_lookup;
};

/* Where the current entry stands while its object is resolved and made:
 * at most one of these is due at a time, in this order. */
enum class entry_stage : uint8_t {
    nothing_due, /* none of the below, before the object or after it */
    /* The regular file is to be created by the finisher's threads when the
     * entry is handed over (its header answered as if the creation had
     * gone well). */
    deferred,
    /* A regular file's path is left to the kernel's resolution rules: the
     * symbolic-link checks run only if its creation fails. */
    kernel_resolves,
    /* The walk of the path reached its last element, which is looked at
     * only once something turns out to be there (a creation that fails
     * with EEXIST), or before the unlink option removes it. */
    last_element_due,
    /* A regular file made for the entry whose status has not been taken
     * yet: the finisher takes it, or finishing here does. */
    unexamined,
};

/* The state of the current entry: reset in one assignment at each header.
 * Its paths' texts live in the handle, so that their room is reused. */
struct disk_entry {
    static constexpr size_t no_fixup = static_cast<size_t>(-1);

    kofrel_entry_ptr entry; /* the writer's own clone */
    entry_stage stage = entry_stage::nothing_due;
    uint32_t pending = 0;   /* DO_* bits still to do */
    uint32_t postponed = 0; /* DO_* bits moved to the fixup record */
    size_t fixup = no_fixup; /* index of the entry's fixup record */
    mode_t restore_mode = 0;
    uid_t restore_uid = 0;
    gid_t restore_gid = 0;
    int64_t declared_size = -1;

    /* Where the cleaned path starts (past the walked part of a long path),
     * and the directory it is relative to: `dir_fd`, else the writer's
     * kept directory when `in_parent_dir` (under the link guard), else the
     * working directory.  Long paths without the guard are walked to their
     * parent, kept open in `dir_fd` for the whole entry, so that every call
     * reaches the object just made. */
    size_t target_offset = 0;
    bool in_parent_dir = false;
    unique_fd dir_fd{};
    /* Under the link guard, the hard-link target's directory, opened as
     * the kept directory is, and where its last element starts; empty
     * means the target is named from the working directory.
     * `link_target_error` says why its directory could not be reached
     * (what linkat would say). */
    unique_fd link_target_dir{};
    size_t link_target_offset = 0;
    int link_target_error = 0;

    unique_fd out_fd{};
    int64_t out_offset = 0;
    int64_t fd_position = 0;
    /* The lazy status of the object (see kofrel::disk_lazy_stat). */
    struct stat disk_stat {};
    bool disk_stat_valid = false;
    /* Device and inode of the object made or kept. */
    bool object_identity_known = false;
    dev_t object_dev = 0;
    ino_t object_ino = 0;
    /* Owner and group the kernel gave the object this entry has just made,
     * read from the very object the owner step works on (the descriptor,
     * or the path without following it). */
    bool object_owner_known = false;
    uid_t object_uid = 0;
    gid_t object_gid = 0;

    /* The entry was refused because it would replace the archive (a
     * refusal that is always reported). */
    bool archive_refused = false;
    /* Writing the data failed: the file keeps the bytes written, and gets
     * neither its full size nor its permissions and times, which would
     * make it look whole. */
    bool data_failed = false;
    /* The record that holds the data for the finisher, while it does. */
    std::unique_ptr<late_file> late{};
};

/* Under the link guard, the directory the last path's object went into,
 * opened without following any symbolic link, with its cleaned path and
 * identity.  It is taken again only while that path still names the same
 * directory, and forgotten when the writer removes anything. */
struct kept_directory {
    unique_fd fd;
    std::string path;
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

} // namespace kofrel

struct kofrel_write_disk : kofrel_handle {
    /* What the caller chose, and who writes. */
    kofrel::disk_settings settings;
    /* The look-ups' clean-ups, run when they are replaced or at finish. */
    kofrel_write_disk_lookup_cleanup *uid_lookup_cleanup = nullptr;
    kofrel_write_disk_lookup_cleanup *gid_lookup_cleanup = nullptr;
    uid_t writer_euid = 0; /* taken when the handle is made */
    gid_t writer_egid = 0;

    /* The current entry.  Its cleaned path and hard-link target are kept
     * apart, so that their room is reused from entry to entry. */
    kofrel::disk_entry current;
    std::string target_buf;
    std::string link_target;

    /* Kept from entry to entry: the caller's file-creation mask while the
     * process's is 0 (the guards that keep it so are counted), the fixups
     * in the order they were made, and the kept directory. */
    mode_t saved_umask = 0;
    int umask_zeroed = 0;
    std::vector<disk_fixup> fixups;
    kofrel::kept_directory parent_dir;
    /* Regular files this writer created: the only ones a hard-link entry
     * may write data into. */
    std::unordered_set<file_identity, file_identity_hash> extracted_files;
    /* A directory found to be there for files to be created in it by the
     * finisher's threads; emptied whenever this writer makes or removes
     * anything else. */
    std::string known_directory;
    /* The "cannot restore extended attributes" warning was given. */
    bool xattr_warning_given = false;

    /* The finisher, set by kofrel_write_disk_set_finisher, and the writer
     * of its own that takes a deferred creation again the ordinary way
     * when the finisher's attempt failed (so that the current entry's
     * state is left alone). */
    kofrel::finisher_link finisher;
    std::unique_ptr<kofrel_write_disk> retry_writer;

    kofrel_write_disk();

    const char *target() const noexcept { return target_buf.c_str() + current.target_offset; }
    int at() const noexcept {
        if (current.dir_fd)
            return current.dir_fd.get();
        return current.in_parent_dir ? parent_dir.fd.get() : AT_FDCWD;
    }
    const char *link_name() const noexcept {
        return link_target.c_str() + current.link_target_offset;
    }
    int link_at() const noexcept {
        return current.link_target_dir ? current.link_target_dir.get() : AT_FDCWD;
    }
    bool option(int bit) const noexcept { return (settings.options & bit) != 0; }
    kofrel_entry *entry() const noexcept { return current.entry.get(); }
};

namespace kofrel {

/* The disk writer behind a public pointer, after the state check. */
inline kofrel_write_disk *write_disk_cast(kofrel_handle *h, uint32_t allowed_states,
                                          const char *function) {
    check_magic(h, KOFREL_WRITE_DISK_MAGIC, allowed_states, function);
    return static_cast<kofrel_write_disk *>(h);
}

/* Resolve rules for a path the archive names, from the current options. */
inline resolve_rules disk_rules(const kofrel_write_disk *a, const char *path) {
    resolve_rules rules;
    rules.no_symlinks = a->option(KOFREL_EXTRACT_SECURE_SYMLINKS);
    rules.beneath = rules.no_symlinks && a->option(KOFREL_EXTRACT_SECURE_NODOTDOT) &&
                    path[0] != '/';
    return rules;
}

/* Messages of the writer: each sets the error and returns KOFREL_FAILED. */
inline int failed(kofrel_write_disk *a, int error_number, const char *message) {
    kofrel_set_error(a, error_number, "%s", message);
    return KOFREL_FAILED;
}
inline int failed_path(kofrel_write_disk *a, int error_number, const char *format,
                       const char *path) {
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

/* Directories made here start with at least these permissions (so that
 * their contents can be written) and at most these (so that nobody else
 * can write into them before their own permissions are set at close). */
constexpr mode_t dir_minimum_perms = 0700;
constexpr mode_t dir_maximum_perms = 0775;

inline mode_t file_type(mode_t mode) { return mode & KOFREL_TYPE_MASK; }

inline bool same_object(const struct stat &st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

/* The object is the archive being read. */
inline bool is_protected(const kofrel_write_disk *a, const struct stat &st) {
    return a->settings.protected_dev != 0 && a->settings.protected_ino != 0 &&
           same_object(st, a->settings.protected_dev, a->settings.protected_ino);
}

/* ---- Paths (kofrel_write_disk_path.cpp) ---- */

/* Runs of "/" count as one, "." elements and a trailing "/" go, ".." stays
 * where it is (or is refused); a leading "/" stays. */
int clean_path(kofrel_write_disk *a, std::string &path);
/* An object this writer removed (`st`): what it knew of it is forgotten. */
void forget_removed(kofrel_write_disk *a, const struct stat &st);
/* Makes the directory `path` (relative to dirfd; `full` names it from the
 * starting directory) and, unless it is one element, its parents. */
int make_dir_implicit(kofrel_write_disk *a, int dirfd, std::string path, const std::string &full);
/* Under the link guard: opens the directory the current entry's object
 * goes into and leaves `target` relative to it (the stage is then
 * last_element_due). */
int open_parent(kofrel_write_disk *a);
/* Under the link guard: opens the hard-link target's directory. */
int open_link_target_dir(kofrel_write_disk *a);
/* For a path at or above the system's limit, without the link guard:
 * walks to its directory and leaves `target` relative to it. */
int walk_long_path(kofrel_write_disk *a);

/* ---- Metadata (kofrel_write_disk_metadata.cpp) ---- */

/* The access and modification times an entry restores: its own, else the
 * time the writer was made. */
void entry_times(const kofrel_write_disk *a, struct timespec times[2]);
/* The size, owner, permissions, ACLs, attributes, flags and times of the
 * current entry's object, as far as they are still pending. */
int restore_metadata(kofrel_write_disk *a);
/* The owner and times of the current entry, for the finisher to set. */
void plan_late_metadata(kofrel_write_disk *a, late_file &f);
/* Runs the look-ups' clean-ups, when the writer is finished. */
void release_lookups(kofrel_write_disk *a);

/* Adds a fixup record for `path` (cleaned, full) and returns its index. */
size_t disk_new_fixup(kofrel_write_disk *a, std::string path);
/* The lazy status of the current object: out_fd, else `target` unfollowed. */
int disk_lazy_stat(kofrel_write_disk *a);
/* True when the finisher can take a regular file whose steps after its
 * creation all go through its descriptor (whether made yet or not). */
bool disk_late_steps_only(const kofrel_write_disk *a);
/* Applies the directory fixups, deepest paths first. */
int disk_apply_fixups(kofrel_write_disk *a);

} // namespace kofrel

#endif /* KOFREL_WRITE_DISK_PRIVATE_H_INCLUDED */
