/*
 * kofrel_write_disk_private.h: internal to the library.
 *
 * The disk-writer handle, shared by the object-creation half
 * (kofrel_write_disk.cpp) and the metadata and deferred-fixup half
 * (kofrel_write_disk_metadata.cpp), and the guarded open that both use.
 */
#ifndef KOFREL_WRITE_DISK_PRIVATE_H_INCLUDED
#define KOFREL_WRITE_DISK_PRIVATE_H_INCLUDED

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <unordered_set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kofrel.h"
#include "kofrel_private.h"
#include "kofrel_read_private.h" /* kofrel_entry_ptr */

/* Owner of one file descriptor; -1 when empty. */
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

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

/* How a path may be resolved by __kofrel_disk_open. */
struct resolve_rules {
    bool no_symlinks = false; /* no symbolic link anywhere in the path */
    bool beneath = false;     /* the path must not leave the starting directory */
};

/* Work on one directory postponed to close: its permissions and times are
 * set only after everything inside it has been written. */
struct disk_fixup {
    std::string path; /* cleaned, relative to the directory extraction started in */
    uint32_t what = 0; /* DO_MODE_BASE and/or DO_TIMES */
    mode_t mode = 0;
    int64_t atime = 0, mtime = 0;
    long atime_nsec = 0, mtime_nsec = 0;
    /* The directory made or kept; a different object at the path at close
     * (a directory replaced by a link, say) is left alone. */
    dev_t dev = 0;
    ino_t ino = 0;
    resolve_rules rules;
};

/* A file by device and inode. */
using file_identity = std::pair<dev_t, ino_t>;
struct file_identity_hash {
    size_t operator()(const file_identity &id) const noexcept {
        return std::hash<uint64_t>{}(static_cast<uint64_t>(id.second) * 0x9E3779B97F4A7C15u ^
                                     static_cast<uint64_t>(id.first));
    }
};

/* How one step of finishing a file went, as its call would have said. */
struct step_outcome {
    int status = KOFREL_OK;
    int error_number = 0;
    std::string message;
};

/* A new regular file whose writing, owner, times and close were handed to
 * the finisher's threads: the data held for it and what is left to do, then
 * how the data and the finishing went. */
struct late_file {
    /* Set when the file is still to be created, by the finisher's threads,
     * at `target` relative to the working directory; a creation that fails
     * leaves the whole entry (kept in `entry`) to the caller's thread,
     * which takes it the ordinary way, replacement ladder and all. */
    bool create = false;
    mode_t create_mode = 0;
    resolve_rules rules;
    int create_error = 0;
    kofrel_entry_ptr entry;

    int fd = -1;
    std::vector<char> data;   /* written from `position` on */
    int64_t position = 0;     /* where the descriptor stands */
    int64_t declared_size = 0;
    bool examine = false;   /* the file's status is still to be taken */
    bool set_owner = false; /* when examining: unless it already has them */
    uid_t uid = 0;
    gid_t gid = 0;
    bool set_times = false;
    struct timespec times[2] = {};
    std::string pathname; /* the entry's, as the caller gave it */
    std::string target;   /* the cleaned path, for messages */

    step_outcome header_outcome; /* when the creation was taken again */
    step_outcome data_outcome;
    step_outcome finish_outcome;
    bool examined = false; /* dev and ino hold the file's identity */
    dev_t dev = 0;
    ino_t ino = 0;

    /* The finisher's bookkeeping: the place in the order of hand-over, and
     * whether a thread is done with the file. */
    uint64_t sequence = 0;
    std::atomic<bool> done{false};
};

/* How a new regular file is opened: made here, never through a link. */
constexpr int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;

/* Files the finisher's threads take below this size have their data held in
 * memory until the entry is finished. */
constexpr int64_t late_data_limit = 256 * 1024;

class disk_finisher; /* kofrel_write_disk_finisher.cpp */
struct disk_finisher_deleter {
    void operator()(disk_finisher *f) const noexcept;
};

struct kofrel_write_disk : kofrel_handle {
    /* The caller's file-creation mask, while the process's is 0 (the
     * guards that keep it so are counted). */
    mode_t saved_umask = 0;
    int umask_zeroed = 0;
    std::vector<disk_fixup> fixups; /* in the order they were made */
    static constexpr size_t no_fixup = static_cast<size_t>(-1);
    size_t entry_fixup = no_fixup; /* index of the current entry's record */
    uid_t writer_euid = 0;
    gid_t writer_egid = 0;
    dev_t protected_dev = 0;
    ino_t protected_ino = 0;
    int64_t started_at = 0;

    kofrel_write_disk_id_lookup *gid_lookup = nullptr;
    kofrel_write_disk_lookup_cleanup *gid_lookup_cleanup = nullptr;
    void *gid_lookup_data = nullptr;
    kofrel_write_disk_id_lookup *uid_lookup = nullptr;
    kofrel_write_disk_lookup_cleanup *uid_lookup_cleanup = nullptr;
    void *uid_lookup_data = nullptr;

    /* Under the link guard, the directory the last path's object went into,
     * opened without following any symbolic link, with its cleaned path and
     * identity.  It is taken again only while that path still names the
     * same directory, and forgotten when this writer removes anything. */
    unique_fd parent_dir;
    std::string parent_dir_path;
    bool parent_dir_known = false;
    dev_t parent_dir_dev = 0;
    ino_t parent_dir_ino = 0;
    /* The current entry's `parent_dir`, when `target` is relative to it
     * (not owned). */
    int parent_fd = -1;
    /* The walk of the current path reached its last element, which is
     * looked at only once something turns out to be there (a creation
     * that fails with EEXIST), or before the unlink option removes it. */
    bool last_element_unchecked = false;
    /* A regular file's path is left to the kernel's resolution rules: the
     * symbolic-link checks run only if its creation fails. */
    bool symlinks_unchecked = false;

    struct stat disk_stat {};
    bool disk_stat_valid = false;

    kofrel_entry_ptr entry; /* the writer's own clone of the current entry */
    std::string target_buf; /* the cleaned path */
    size_t target_offset = 0; /* where `target` starts: past the walked part of a long path */
    std::string link_target; /* the cleaned hard-link target, when there is one */
    /* Under the link guard, the hard-link target's directory, opened as
     * `parent_dir` is, and where its last element starts; empty means the
     * target is named from the working directory.  `link_target_error`
     * says why its directory could not be reached (what linkat would say). */
    unique_fd link_target_dir;
    size_t link_target_offset = 0;
    int link_target_error = 0;
    /* The directory `target` is relative to when it is not `parent_fd`:
     * empty means the working directory; long paths without the link guard
     * are walked to their parent and keep it open for the whole entry, so
     * every call reaches the object just made. */
    unique_fd dir_fd;

    uint32_t pending = 0;
    uint32_t postponed = 0;
    int options = 0;
    unique_fd out_fd;
    int64_t out_offset = 0;
    int64_t fd_position = 0;
    int64_t declared_size = -1;
    mode_t restore_mode = 0;
    uid_t restore_uid = 0;
    gid_t restore_gid = 0;

    /* Device and inode of the object made or kept for the current entry. */
    bool object_identity_known = false;
    dev_t object_dev = 0;
    ino_t object_ino = 0;
    /* Owner and group the kernel gave the object this entry has just made,
     * read from the very object the owner step works on (the descriptor,
     * or the path without following it). */
    bool object_owner_known = false;
    uid_t object_uid = 0;
    gid_t object_gid = 0;

    /* The current entry was refused because it would replace the archive
     * (a refusal that is always reported). */
    bool archive_refused = false;
    /* Writing the current entry's data failed: the file keeps the bytes
     * written, and gets neither its full size nor its permissions and
     * times, which would make it look whole. */
    bool data_failed = false;

    /* Regular files this writer created: the only ones a hard-link entry
     * may write data into. */
    std::unordered_set<file_identity, file_identity_hash> extracted_files;

    /* Set by kofrel_write_disk_set_finisher; `late` is the record of the
     * current entry while its data is held in memory. */
    std::unique_ptr<disk_finisher, disk_finisher_deleter> finisher;
    std::unique_ptr<late_file> late;
    /* A regular file made for the current entry whose status has not been
     * taken yet: the finisher takes it, or finishing here does. */
    bool new_file_unexamined = false;
    /* The current entry's regular file is to be created by the finisher's
     * threads when the entry is handed over (its header answered as if
     * the creation had gone well). */
    bool creation_deferred = false;
    /* A directory found to be there for files to be created in it by the
     * finisher's threads; emptied whenever this writer makes or removes
     * anything else. */
    std::string known_directory;
    /* Takes a deferred creation again the ordinary way when the finisher's
     * attempt failed: a writer of its own, so that the current entry's
     * state is left alone. */
    std::unique_ptr<kofrel_write_disk> retry_writer;

    kofrel_write_disk();

    const char *target() const noexcept { return target_buf.c_str() + target_offset; }
    int at() const noexcept { return dir_fd ? dir_fd.get() : parent_fd >= 0 ? parent_fd : AT_FDCWD; }
    const char *link_name() const noexcept { return link_target.c_str() + link_target_offset; }
    int link_at() const noexcept { return link_target_dir ? link_target_dir.get() : AT_FDCWD; }
    bool option(int bit) const noexcept { return (options & bit) != 0; }
};

/* The disk writer behind a public pointer, after the state check. */
kofrel_write_disk *__kofrel_write_disk_cast(kofrel_handle *h, uint32_t allowed_states,
                                            const char *function);

/* Opens `path` relative to `dirfd` under `rules`: through openat2 where the
 * kernel has it, else through openat (O_NOFOLLOW guards only the last
 * element there, so callers keep their own checks).  Returns the
 * descriptor or -1 with errno set; ELOOP or EXDEV mean the rules refused. */
int __kofrel_disk_open(int dirfd, const char *path, int flags, mode_t mode, resolve_rules rules);
/* The same through openat2 only: -1 with errno ENOSYS when the kernel's
 * resolution cannot be had (no openat2, or a sandbox that refuses it). */
int __kofrel_disk_open_in_kernel(int dirfd, const char *path, int flags, mode_t mode,
                                 resolve_rules rules);
/* False once openat2 turned out to be missing, or while it is disabled. */
bool __kofrel_disk_kernel_resolves();
/* The same for paths of any length: a path at or above the system's limit
 * is opened piece by piece, each piece relative to the one before. */
int __kofrel_disk_open_long(int dirfd, const char *path, int flags, resolve_rules rules);
/* Tells __kofrel_disk_open to behave as if the kernel had no openat2 (the
 * fallback is tested on kernels that have it). */
void __kofrel_disk_disable_openat2(bool disable);

/* The lazy status of the current object: out_fd, else `target` unfollowed. */
int __kofrel_disk_lazy_stat(kofrel_write_disk *a);
/* Adds a fixup record for `path` (cleaned, full) and returns its index. */
size_t __kofrel_disk_new_fixup(kofrel_write_disk *a, std::string path);
/* Resolve rules for a path the archive names, from the current options. */
resolve_rules __kofrel_disk_rules(const kofrel_write_disk *a, const char *path);

/* The finisher (kofrel_write_disk_finisher.cpp).  A record for holding the
 * current entry's data, or null when the finisher cannot take it. */
std::unique_ptr<late_file> __kofrel_disk_late_record(kofrel_write_disk *a);
/* Hands the finished entry's record over (finishing it right here when no
 * thread could be started; its report comes the same way). */
void __kofrel_disk_hand_over(kofrel_write_disk *a, std::unique_ptr<late_file> f);
/* Waits for every file handed over, when there are any, and delivers the
 * reports; true when it had to wait (what the disk shows may have changed). */
bool __kofrel_disk_wait_for_finisher(kofrel_write_disk *a);
/* Delivers the reports of the files finished so far. */
void __kofrel_disk_deliver_reports(kofrel_write_disk *a);
/* Takes the status of the current entry's new file, when it is still due. */
void __kofrel_disk_examine_new_file(kofrel_write_disk *a);
/* Writes the data held for the finisher the ordinary way, now. */
int __kofrel_disk_write_held_data(kofrel_write_disk *a);
/* True when the finisher can finish the current entry: a new regular file
 * whose remaining steps all go through its descriptor. */
bool __kofrel_disk_can_finish_late(const kofrel_write_disk *a);
/* True when the finisher can take a regular file whose steps after its
 * creation all go through its descriptor (whether made yet or not). */
bool __kofrel_disk_late_steps_only(const kofrel_write_disk *a);
/* Waits for the files handed over when the cleaned `path` may meet one
 * still to be created there: the same path, or one inside the other. */
void __kofrel_disk_wait_for_path(kofrel_write_disk *a, const std::string &path);
/* Waits for the files handed over when any is still to be created. */
void __kofrel_disk_wait_for_creations(kofrel_write_disk *a);
/* Makes the current entry's deferred file now, the ordinary way. */
int __kofrel_disk_create_deferred_now(kofrel_write_disk *a);
/* Takes a deferred creation that the finisher's threads could not make,
 * with its data and finishing, the ordinary way; fills the outcomes. */
void __kofrel_disk_retry_creation(kofrel_write_disk *a, late_file &f);

/* The metadata half (kofrel_write_disk_metadata.cpp). */
/* Gives a file that ends in a hole, or whose data ran short (the descriptor
 * stands at `position`), its declared length; false with `o` telling why
 * when it could not.  Used by both the writer's finishing and the
 * finisher's threads. */
bool __kofrel_disk_restore_size(int fd, int64_t position, int64_t declared_size,
                                step_outcome &o);
int __kofrel_disk_finish_entry(kofrel_write_disk *a);
int __kofrel_disk_apply_fixups(kofrel_write_disk *a);
int64_t __kofrel_disk_trivial_lookup(void *private_data, const char *name, int64_t id);

#endif /* KOFREL_WRITE_DISK_PRIVATE_H_INCLUDED */
