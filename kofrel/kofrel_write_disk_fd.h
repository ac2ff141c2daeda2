/*
 * kofrel_write_disk_fd.h: internal to the library.
 *
 * The disk writer's lowest layer, shared by the writer and the finisher's
 * threads: the owner of a descriptor, the guarded opens, and restoring the
 * size of a file whose data ended early or in a hole.  Nothing here knows
 * the writer's handle.
 */
#ifndef KOFREL_WRITE_DISK_FD_H_INCLUDED
#define KOFREL_WRITE_DISK_FD_H_INCLUDED

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "kofrel.h"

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

/* How a path may be resolved by kofrel::disk_open. */
struct resolve_rules {
    bool no_symlinks = false; /* no symbolic link anywhere in the path */
    bool beneath = false;     /* the path must not leave the starting directory */
};

/* How a new regular file is opened: made here, never through a link. */
constexpr int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;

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

namespace kofrel {

/* Opens `path` relative to `dirfd` under `rules`: through openat2 where the
 * kernel has it, else through openat (O_NOFOLLOW guards only the last
 * element there, so callers keep their own checks).  Returns the
 * descriptor or -1 with errno set; ELOOP or EXDEV mean the rules refused. */
int disk_open(int dirfd, const char *path, int flags, mode_t mode, resolve_rules rules);
/* The same through openat2 only: -1 with errno ENOSYS when the kernel's
 * resolution cannot be had (no openat2, or a sandbox that refuses it). */
int disk_open_in_kernel(int dirfd, const char *path, int flags, mode_t mode, resolve_rules rules);
/* False when the kernel has no openat2, or while it is disabled. */
bool disk_kernel_resolves();
/* The same for paths of any length: a path at or above the system's limit
 * is opened piece by piece, each piece relative to the one before. */
int disk_open_long(int dirfd, const char *path, int flags, resolve_rules rules);
/* Tells disk_open to behave as if the kernel had no openat2, so
 * that the tests reach the fallback on kernels that have it; the switch is
 * the tests' alone and holds for the whole process. */
void disk_disable_openat2(bool disable);

/* Writes all `size` bytes, in pieces of at most 1 MiB (so a huge block
 * never ties up one system call), going on after partial writes and
 * signals; false with errno set (EIO for a write that took nothing). */
bool write_fully(int fd, const void *bytes, size_t size);

/* openat, taken again when a signal interrupts it. */
int retry_openat(int dirfd, const char *path, int flags, mode_t mode);

/* Gives a file that ends in a hole, or whose data ran short (the descriptor
 * stands at `position`), its declared length; false with `o` telling why
 * when it could not.  Used by both the writer's finishing and the
 * finisher's threads. */
bool disk_restore_size(int fd, int64_t position, int64_t declared_size, step_outcome &o);

} // namespace kofrel

#endif /* KOFREL_WRITE_DISK_FD_H_INCLUDED */
