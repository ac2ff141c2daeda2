/*
 * Helpers for the format reader tests: a read handle with one format
 * reader over an in-memory archive, delivered in blocks of a chosen size,
 * seekable or not.  Each format's test helpers add its archive builder and
 * what its tests look at.
 */
#ifndef KOFREL_READ_FORMAT_TEST_UTIL_H_INCLUDED
#define KOFREL_READ_FORMAT_TEST_UTIL_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <string>

#include "kofrel.h"

namespace format_test {

struct memory_client {
    std::string data;
    size_t block = 512;
    size_t pos = 0;
    int64_t bytes_read = 0;
    int64_t bytes_skipped = 0;
};

inline ssize_t memory_read(kofrel_handle *, void *client, const void **block) {
    auto *c = static_cast<memory_client *>(client);
    const size_t n = std::min(c->block, c->data.size() - c->pos);
    *block = c->data.data() + c->pos;
    c->pos += n;
    c->bytes_read += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

inline int64_t memory_skip(kofrel_handle *, void *client, int64_t request) {
    auto *c = static_cast<memory_client *>(client);
    const auto n = std::min<int64_t>(request, static_cast<int64_t>(c->data.size() - c->pos));
    c->pos += static_cast<size_t>(n);
    c->bytes_skipped += n;
    return n;
}

/* A read handle with the format reader that `support` registers. */
class memory_reader {
public:
    memory_reader(int (*support)(kofrel_handle *), std::string archive, size_t block,
                  bool seekable)
        : handle_(kofrel_read_new()) {
        client_.data = std::move(archive);
        client_.block = block;
        support_status_ = support(handle_);
        open_status_ = kofrel_read_open2(handle_, &client_, nullptr, memory_read,
                                         seekable ? memory_skip : nullptr, nullptr);
    }
    ~memory_reader() { kofrel_read_finish(handle_); }
    memory_reader(const memory_reader &) = delete;
    memory_reader &operator=(const memory_reader &) = delete;

    int next() { return kofrel_read_next_header(handle_, &entry); }
    /* All of the entry's data, holes filled with zeros. */
    std::string data() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = kofrel_read_data(handle_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        last_data_status = n;
        return out;
    }
    std::string error() const {
        const char *e = kofrel_error_string(handle_);
        return e != nullptr ? e : "";
    }
    int error_number() const { return kofrel_errno(handle_); }
    kofrel_handle *handle() const { return handle_; }
    const memory_client &client() const { return client_; }
    int support_status() const { return support_status_; }
    int open_status() const { return open_status_; }

    kofrel_entry *entry = nullptr;
    ssize_t last_data_status = 0;

private:
    memory_client client_;
    kofrel_handle *handle_;
    int support_status_ = KOFREL_OK;
    int open_status_ = KOFREL_OK;
};

} // namespace format_test

#endif /* KOFREL_READ_FORMAT_TEST_UTIL_H_INCLUDED */
