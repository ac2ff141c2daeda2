/*
 * Client callbacks that read an archive from a named file, from standard
 * input or from a descriptor the caller opened.  Regular files are skipped
 * through by seeking; everything else is read and discarded.
 */
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kofrel_io_buffer.h"
#include "kofrel_read_private.h"

namespace {

/* Files, and pipes and sockets that are drained at close anyway, are read
 * in large pieces whatever the block size.  A device needs each read to be
 * one record, and a caller's pipe keeps what follows the archive. */
constexpr size_t large_read_size = 256 * 1024;

struct file_client {
    int fd = -1;
    size_t block_size = 0;  /* the unit of skips, and of reads from devices */
    size_t buffer_size = 0; /* the largest read */
    bool seeked = false;    /* the last call seeked: the next read is one block */
    bool reads_ahead = false; /* large reads: a caller loses nothing to them */
    kofrel::io_buffer<char> buffer; /* on a cache line, for the kernel's copies */
    mode_t st_mode = 0;
    off_t size_at_open = 0; /* regular files: seeks stop at the end */
    bool can_skip = false;
    bool owns_fd = false;  /* opened here by name, so closed here */
    bool named = false;    /* false: standard input or a caller's descriptor */
    bool by_fd = false;    /* opened with kofrel_read_open_fd */
    std::string filename;
};

void report_io_error(kofrel_read *a, const file_client &c, int error, const char *verb) {
    if (c.by_fd)
        kofrel_set_error(a, error, "%s fd %d", verb, c.fd);
    else if (c.named)
        kofrel_set_error(a, error, "%s '%s'", verb, c.filename.c_str());
    else
        kofrel_set_error(a, error, "%s stdin", verb);
}

ssize_t file_read(kofrel_handle *h, void *client_data, const void **block) {
    auto *c = static_cast<file_client *>(client_data);
    *block = c->buffer.get();
    /* Just after a seek the next header is near: reading a whole large
     * piece there would mostly fetch data the next skip passes over. */
    const size_t size = c->seeked ? c->block_size : c->buffer_size;
    c->seeked = false;
    for (;;) {
        const ssize_t n = ::read(c->fd, c->buffer.get(), size);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        report_io_error(static_cast<kofrel_read *>(h), *c, errno, "Error reading");
        return -1;
    }
}

/* Seeks forward by whole blocks, never past the end of a regular file, so
 * that a truncated archive shows up as short input rather than as a hole. */
int64_t file_skip(kofrel_handle *h, void *client_data, int64_t request) {
    auto *c = static_cast<file_client *>(client_data);
    if (!c->can_skip)
        return 0;
    const off_t here = ::lseek(c->fd, 0, SEEK_CUR);
    if (here >= 0) {
        const int64_t to_end = std::max<int64_t>(0, c->size_at_open - here);
        int64_t skip = std::min(request, to_end);
        skip -= skip % static_cast<int64_t>(c->block_size);
        if (skip == 0)
            return 0;
        const off_t there = ::lseek(c->fd, here + skip, SEEK_SET);
        if (there >= 0) {
            c->seeked = true;
            return there - here;
        }
    }
    c->can_skip = false;
    if (errno == ESPIPE)
        return 0;
    auto *a = static_cast<kofrel_read *>(h);
    if (c->by_fd)
        kofrel_set_error(a, errno, "Error seeking");
    else
        report_io_error(a, *c, errno, "Error seeking in");
    return -1;
}

/* Drains pipes and sockets so the writer at the other end is not cut off. */
int file_close(kofrel_handle *h, void *client_data) {
    std::unique_ptr<file_client> c(static_cast<file_client *>(client_data));
    static_cast<kofrel_read *>(h)->client_file_fd = -1;
    if (c->fd >= 0 && !c->by_fd) {
        if (!S_ISREG(c->st_mode) && !S_ISCHR(c->st_mode) && !S_ISBLK(c->st_mode)) {
            ssize_t n;
            do {
                n = ::read(c->fd, c->buffer.get(), c->buffer_size);
            } while (n > 0 || (n < 0 && errno == EINTR));
        }
        if (c->owns_fd)
            ::close(c->fd);
    }
    return KOFREL_OK;
}

std::unique_ptr<file_client> new_client(size_t block_size, const struct stat &st, bool by_fd) {
    try {
        auto c = std::make_unique<file_client>();
        c->block_size = block_size == 0 ? 10240 : block_size;
        const bool large = S_ISREG(st.st_mode) ||
                           (!by_fd && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode));
        c->buffer_size = large ? std::max(c->block_size, large_read_size) : c->block_size;
        c->reads_ahead = large;
        c->buffer = kofrel::make_io_buffer<char>(c->buffer_size);
        return c;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int open_client(kofrel_read *a, std::unique_ptr<file_client> c, const struct stat &st) {
    c->st_mode = st.st_mode;
    if (S_ISREG(st.st_mode)) {
        kofrel_read_extract_set_skip_file(a, st.st_dev, st.st_ino);
        c->can_skip = true;
        c->size_at_open = st.st_size;
    }
    const int fd = S_ISREG(st.st_mode) ? c->fd : -1;
    const int r = kofrel_read_open2(a, c.release(), nullptr, file_read, file_skip, file_close);
    if (r == KOFREL_OK)
        a->client_file_fd = fd;
    return r;
}

} // namespace

bool kofrel::read_file_client_reads_ahead(const kofrel_read_filter *bottom) {
    const kofrel_read *a = bottom->archive;
    return a != nullptr && a->client_reader == file_read && bottom->data != nullptr &&
           static_cast<const file_client *>(bottom->data)->reads_ahead;
}

extern "C" int kofrel_read_open_filename(kofrel_handle *h, const char *filename,
                                         size_t block_size) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_open_filename");
    kofrel_clear_error(a);
    const bool named = filename != nullptr && filename[0] != '\0';
    int fd = 0;
    if (named) {
        fd = ::open(filename, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            kofrel_set_error(a, errno, "Failed to open '%s'", filename);
            return KOFREL_FATAL;
        }
    }
    auto close_fd = [&] {
        if (named)
            ::close(fd);
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        kofrel_set_error(a, errno, "Can't stat '%s'", named ? filename : "");
        close_fd();
        return KOFREL_FATAL;
    }
    auto c = new_client(block_size, st, false);
    if (!c) {
        kofrel_set_error(a, ENOMEM, "No memory");
        close_fd();
        return KOFREL_FATAL;
    }
    c->fd = fd;
    c->named = named;
    c->owns_fd = named;
    if (named)
        c->filename = filename;
    return open_client(a, std::move(c), st);
}

extern "C" int kofrel_read_open_file(kofrel_handle *h, const char *filename, size_t block_size) {
    return kofrel_read_open_filename(h, filename, block_size);
}

extern "C" int kofrel_read_open_fd(kofrel_handle *h, int fd, size_t block_size) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_open_fd");
    kofrel_clear_error(a);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        kofrel_set_error(a, errno, "Can't stat fd %d", fd);
        return KOFREL_FATAL;
    }
    auto c = new_client(block_size, st, true);
    if (!c) {
        kofrel_set_error(a, ENOMEM, "No memory");
        return KOFREL_FATAL;
    }
    c->fd = fd;
    c->by_fd = true;
    return open_client(a, std::move(c), st);
}
