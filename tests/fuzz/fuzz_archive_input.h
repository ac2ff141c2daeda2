/*
 * The input layout shared by the archive fuzz targets (fuzz_read and
 * fuzz_roundtrip), so that their corpora are interchangeable: the first
 * byte chooses how the client delivers the archive, the rest is the
 * archive itself.
 *
 *   bits 0-2  client block size: 1, 3, 64, 511, 512, 4096, 10240 or all
 *   bit 3     the client can skip (seek) as well as read
 *   bits 4-5  kofrel_read_data buffer size: 1, 100, 4096 or 65536
 *   bit 6     fuzz_read: the archive is read from a file (a memory file opened with
 *             kofrel_read_open_fd, block size from bits 0-2): large reads,
 *             seeking, and decompression on a worker thread
 *   bit 7     unused
 */
#ifndef KOFREL_FUZZ_ARCHIVE_INPUT_H_INCLUDED
#define KOFREL_FUZZ_ARCHIVE_INPUT_H_INCLUDED

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "kofrel.h"

namespace fuzz_input {

struct archive_input {
    const uint8_t *archive = nullptr;
    size_t archive_size = 0;
    size_t client_block = 0; /* bytes per client read */
    bool seekable = false;
    size_t read_buffer = 0; /* bytes per kofrel_read_data call */
    bool from_file = false;
};

inline archive_input parse(const uint8_t *data, size_t size) {
    static constexpr size_t blocks[] = {1, 3, 64, 511, 512, 4096, 10240, SIZE_MAX};
    static constexpr size_t buffers[] = {1, 100, 4096, 65536};
    archive_input in;
    const uint8_t control = size > 0 ? data[0] : 0;
    in.archive = size > 0 ? data + 1 : data;
    in.archive_size = size > 0 ? size - 1 : 0;
    in.client_block = blocks[control & 7];
    in.seekable = (control & 8) != 0;
    in.read_buffer = buffers[(control >> 4) & 3];
    in.from_file = (control & 0x40) != 0;
    return in;
}

/* A read client over bytes in memory: fixed-size blocks, optional skip. */
struct memory_client {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t block = 0;
    size_t pos = 0;
};

inline ssize_t memory_read(kofrel_handle *, void *client_data, const void **block) {
    auto *c = static_cast<memory_client *>(client_data);
    const size_t n = std::min(c->block, c->size - c->pos);
    *block = c->data + c->pos;
    c->pos += n;
    return static_cast<ssize_t>(n);
}

inline int64_t memory_skip(kofrel_handle *, void *client_data, int64_t request) {
    auto *c = static_cast<memory_client *>(client_data);
    if (request <= 0)
        return 0;
    const uint64_t left = c->size - c->pos;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(request), left));
    c->pos += n;
    return static_cast<int64_t>(n);
}

struct read_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_read_finish(a); }
};
using read_handle_ptr = std::unique_ptr<kofrel_handle, read_handle_deleter>;

/* A read handle with every format and, unless told otherwise, every
 * filter, opened on the client; the client must outlive the handle.  Null
 * when the open failed. */
inline read_handle_ptr open_reader(memory_client &client, bool seekable, bool filters = true) {
    read_handle_ptr a(kofrel_read_new());
    if (!a)
        return a;
    if (filters)
        kofrel_read_support_compression_all(a.get());
    kofrel_read_support_format_all(a.get());
    if (kofrel_read_open2(a.get(), &client, nullptr, memory_read, seekable ? memory_skip : nullptr,
                          nullptr) != KOFREL_OK)
        a.reset();
    return a;
}

/* A read handle on the archive copied into a memory file; the descriptor
 * is closed after the handle is released. */
class file_reader {
public:
    explicit file_reader(const archive_input &in) {
        fd_ = memfd_create("fuzz_archive", 0);
        if (fd_ < 0 || !write_all(in.archive, in.archive_size) || lseek(fd_, 0, SEEK_SET) != 0)
            return;
        const size_t block = in.client_block > (1 << 20) ? 10240 : in.client_block;
        handle_.reset(kofrel_read_new());
        if (!handle_)
            return;
        kofrel_read_support_compression_all(handle_.get());
        kofrel_read_support_format_all(handle_.get());
        if (kofrel_read_open_fd(handle_.get(), fd_, block) != KOFREL_OK)
            handle_.reset();
    }
    ~file_reader() {
        handle_.reset();
        if (fd_ >= 0)
            close(fd_);
    }
    file_reader(const file_reader &) = delete;
    file_reader &operator=(const file_reader &) = delete;
    kofrel_handle *get() const { return handle_.get(); }

private:
    bool write_all(const uint8_t *p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd_, p, n);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    int fd_ = -1;
    read_handle_ptr handle_;
};

} // namespace fuzz_input

#endif
