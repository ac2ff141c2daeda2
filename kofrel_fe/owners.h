/*
 * owners.h: owners of the library's objects and of descriptors for the
 * front ends.
 *
 * Each owner releases what it holds when it goes out of scope: a read
 * handle or disk reader with kofrel_read_finish, a write handle or disk
 * writer with kofrel_write_finish (which closes it first when it is still
 * open), an entry and a link resolver with their free functions, a
 * descriptor with close.  A run that ends at once after a fatal error
 * (kofe::end_run) leaves them as they are.
 */
#ifndef KOFE_OWNERS_H_INCLUDED
#define KOFE_OWNERS_H_INCLUDED

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <unistd.h>

#include "kofrel.h"
#include "kofrel_entry.h"

namespace kofe {

struct read_handle_deleter {
    void operator()(kofrel_handle *a) const { kofrel_read_finish(a); }
};
/* A read handle or a disk reader. */
using read_handle_ptr = std::unique_ptr<kofrel_handle, read_handle_deleter>;

struct write_handle_deleter {
    void operator()(kofrel_handle *a) const { kofrel_write_finish(a); }
};
/* A write handle. */
using write_handle_ptr = std::unique_ptr<kofrel_handle, write_handle_deleter>;

struct entry_deleter {
    void operator()(kofrel_entry *entry) const { kofrel_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

struct resolver_deleter {
    void operator()(kofrel_entry_linkresolver *r) const { kofrel_entry_linkresolver_free(r); }
};
using resolver_ptr = std::unique_ptr<kofrel_entry_linkresolver, resolver_deleter>;

/* Memory the system handed out with malloc (realpath, getcwd). */
struct malloc_deleter {
    void operator()(char *p) const { std::free(p); }
};
using malloc_ptr = std::unique_ptr<char, malloc_deleter>;

/* An open descriptor, or none (-1); closing it leaves errno alone, so
 * that a failure can still be told after the descriptor is gone. */
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    /* Closes the descriptor held, if any, and holds fd instead. */
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved_errno = errno;
            ::close(fd_);
            errno = saved_errno;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace kofe

#endif
