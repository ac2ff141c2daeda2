/*
 * Client callbacks that write an archive to a descriptor, a named file or
 * standard output.  The opener decides the last-block padding when the
 * caller has not: devices, FIFOs and standard output get whole blocks,
 * regular files only what was written.
 */
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kofrel_write_private.h"

namespace {

/* Blocks bound for a regular file are gathered into pieces of this size,
 * so a run of small blocks costs few system calls.  Devices get each block
 * as one write, since there a write is one record, and pipes and sockets
 * too, so that a reader that went away shows on the very block. */
constexpr size_t gather_size = 256 * 1024;

struct fd_client {
    int fd = -1;
    bool owns_fd = false;
    std::string filename; /* empty: a descriptor the caller gave */
    std::vector<char> gathered; /* capacity gather_size when gathering */
    bool gathering = false;
};

bool wants_full_blocks(const struct stat &st) {
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
}

int flush_client(kofrel_write *a);

/* Sets up gathering; without memory for it, blocks simply go one by one.
 * A gathering client also takes bytes copied in by the kernel. */
void choose_gathering(kofrel_write *a, fd_client *c, const struct stat &st) {
    if (!S_ISREG(st.st_mode))
        return;
    try {
        c->gathered.reserve(gather_size);
        c->gathering = true;
    } catch (const std::bad_alloc &) {
        return;
    }
    a->client_file_fd = c->fd;
    a->client_flush = flush_client;
}

void note_stat(kofrel_write *a, fd_client *c, const struct stat &st, bool full_blocks) {
    choose_gathering(a, c, st);
    if (S_ISREG(st.st_mode))
        kofrel_write_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
    if (a->bytes_in_last_block < 0)
        a->bytes_in_last_block = full_blocks ? 0 : 1;
}

int fd_open(kofrel_handle *h, void *client_data) {
    auto *a = static_cast<kofrel_write *>(h);
    auto *c = static_cast<fd_client *>(client_data);
    struct stat st;
    if (::fstat(c->fd, &st) != 0) {
        kofrel_set_error(a, errno, "Couldn't stat fd %d", c->fd);
        return KOFREL_FATAL;
    }
    note_stat(a, c, st, wants_full_blocks(st) || c->fd == 1);
    return KOFREL_OK;
}

int file_open(kofrel_handle *h, void *client_data) {
    auto *a = static_cast<kofrel_write *>(h);
    auto *c = static_cast<fd_client *>(client_data);
    c->fd = ::open(c->filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (c->fd < 0) {
        kofrel_set_error(a, errno, "Failed to open '%s'", c->filename.c_str());
        return KOFREL_FATAL;
    }
    c->owns_fd = true;
    struct stat st;
    if (::fstat(c->fd, &st) != 0) {
        kofrel_set_error(a, errno, "Couldn't stat '%s'", c->filename.c_str());
        return KOFREL_FATAL;
    }
    note_stat(a, c, st, wants_full_blocks(st));
    return KOFREL_OK;
}

/* One write, retried when a signal interrupts it before anything is done. */
ssize_t write_once(kofrel_handle *h, int fd, const void *buffer, size_t length) {
    for (;;) {
        const ssize_t n = ::write(fd, buffer, length);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        kofrel_set_error(h, n < 0 ? errno : EIO, "Write error");
        return -1;
    }
}

/* Writes the whole range, however many calls it takes. */
bool write_all(kofrel_handle *h, int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write_once(h, fd, bytes, length);
        if (n < 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool flush_gathered(kofrel_handle *h, fd_client *c) {
    const bool ok = write_all(h, c->fd, c->gathered.data(), c->gathered.size());
    c->gathered.clear();
    return ok;
}

int flush_client(kofrel_write *a) {
    auto *c = static_cast<fd_client *>(a->client_data);
    return flush_gathered(a, c) ? KOFREL_OK : KOFREL_FATAL;
}

/* A gathered block counts as written; a failure shows on the write that
 * flushes it, or at close. */
ssize_t fd_write(kofrel_handle *h, void *client_data, const void *buffer, size_t length) {
    auto *c = static_cast<fd_client *>(client_data);
    if (!c->gathering)
        return write_once(h, c->fd, buffer, length);
    const auto *bytes = static_cast<const char *>(buffer);
    if (c->gathered.size() + length > gather_size && !flush_gathered(h, c))
        return -1;
    if (length >= gather_size)
        return write_all(h, c->fd, bytes, length) ? static_cast<ssize_t>(length) : -1;
    c->gathered.insert(c->gathered.end(), bytes, bytes + length);
    return static_cast<ssize_t>(length);
}

int fd_close(kofrel_handle *h, void *client_data) {
    std::unique_ptr<fd_client> c(static_cast<fd_client *>(client_data));
    auto *a = static_cast<kofrel_write *>(h);
    a->client_file_fd = -1;
    a->client_flush = nullptr;
    int status = KOFREL_OK;
    if (c->gathering && !c->gathered.empty() && !flush_gathered(h, c.get()))
        status = KOFREL_FATAL;
    if (c->owns_fd && ::close(c->fd) != 0 && status == KOFREL_OK) {
        kofrel_set_error(h, errno, "Error closing '%s'", c->filename.c_str());
        status = KOFREL_FATAL;
    }
    return status;
}

std::unique_ptr<fd_client> new_client(kofrel_write *a) {
    try {
        return std::make_unique<fd_client>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "No memory");
        return nullptr;
    }
}

} // namespace

extern "C" int kofrel_write_open_fd(kofrel_handle *h, int fd) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_open");
    auto c = new_client(a);
    if (!c)
        return KOFREL_FATAL;
    c->fd = fd;
    return kofrel_write_open(a, c.release(), fd_open, fd_write, fd_close);
}

extern "C" int kofrel_write_open_filename(kofrel_handle *h, const char *filename) {
    if (filename == nullptr || filename[0] == '\0')
        return kofrel_write_open_fd(h, 1);
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_open");
    auto c = new_client(a);
    if (!c)
        return KOFREL_FATAL;
    try {
        c->filename = filename;
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "No memory");
        return KOFREL_FATAL;
    }
    return kofrel_write_open(a, c.release(), file_open, fd_write, fd_close);
}

extern "C" int kofrel_write_open_file(kofrel_handle *h, const char *filename) {
    return kofrel_write_open_filename(h, filename);
}
