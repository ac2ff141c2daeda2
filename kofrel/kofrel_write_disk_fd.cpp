/*
 * The guarded opens of the disk writer and of its finisher's threads, and
 * the restoring of a file's size, which both take the same way.
 *
 * Where the kernel has openat2, opens resolve with RESOLVE_NO_SYMLINKS and
 * RESOLVE_BENEATH; elsewhere openat guards the last element only, and the
 * callers keep their own checks of the directories on the way.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include "kofrel_private.h"
#include "kofrel_write_disk_fd.h"

namespace {

/* Set by the tests only (see kofrel::disk_disable_openat2). */
std::atomic<bool> openat2_disabled{false};

/* Whether this kernel has openat2, asked once for the process (what the
 * kernel offers does not change while it runs): a call that its size makes
 * fail answers EINVAL without opening anything, or ENOSYS without the
 * call.  A sandbox's EPERM counts as present, as a refusal of each open
 * then sends it to openat. */
bool kernel_has_openat2() {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    static const bool present = [] {
        const int saved_errno = errno;
        const bool answered = ::syscall(SYS_openat2, AT_FDCWD, "", nullptr, 0) == 0 ||
                              errno != ENOSYS;
        errno = saved_errno;
        return answered;
    }();
    return present;
#else
    return false;
#endif
}

} // namespace

int kofrel::retry_openat(int dirfd, const char *path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dirfd, path, flags, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

void kofrel::disk_disable_openat2(bool disable) { openat2_disabled = disable; }

bool kofrel::disk_kernel_resolves() { return kernel_has_openat2() && !openat2_disabled; }

int kofrel::disk_open_in_kernel(int dirfd, const char *path, int flags, mode_t mode,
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
    if (resolve != 0 && kofrel::disk_kernel_resolves()) {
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

int kofrel::disk_open(int dirfd, const char *path, int flags, mode_t mode, resolve_rules rules) {
    const int fd = kofrel::disk_open_in_kernel(dirfd, path, flags, mode, rules);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    flags |= O_CLOEXEC;
    if (rules.no_symlinks)
        flags |= O_NOFOLLOW; /* the fallback's share of the rule */
    return kofrel::retry_openat(dirfd, path, flags, mode);
}

int kofrel::disk_open_long(int dirfd, const char *path, int flags, resolve_rules rules) {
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
        const int fd = kofrel::disk_open(here(), piece.c_str(), O_PATH | O_DIRECTORY, 0, rules);
        if (fd < 0)
            return -1;
        current.reset(fd);
        rest.remove_prefix(cut + 1);
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
    }
    std::string last(rest.empty() ? "." : rest);
    return kofrel::disk_open(here(), last.c_str(), flags, 0, rules);
}

bool kofrel::disk_restore_size(int fd, int64_t position, int64_t declared_size, step_outcome &o) {
    if (declared_size < 0 || position == declared_size)
        return true;
    const auto fail = [&o](int status, const char *message) {
        o.status = kofrel::worst_status(o.status, status);
        o.error_number = errno;
        o.message = message;
        return false;
    };
    if (::ftruncate(fd, declared_size) != 0 && declared_size == 0)
        return fail(KOFREL_FAILED, "File size could not be restored");
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(KOFREL_WARN, "Couldn't stat file");
    if (st.st_size < declared_size) {
        if (::lseek(fd, declared_size - 1, SEEK_SET) < 0)
            return fail(KOFREL_FATAL, "Seek failed");
        if (::write(fd, "", 1) != 1)
            return fail(KOFREL_FATAL, "Write to restore size failed");
    }
    return true;
}

bool kofrel::write_fully(int fd, const void *bytes, size_t size) {
    constexpr size_t max_piece = 1048576;
    const auto *p = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, std::min(size, max_piece));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
