/*
 * kofrel_read_private.h: internal to the library.
 *
 * The read handle, the operations that decompression filters and format
 * readers register on it (one static const record each, with their state
 * per handle), the stages of the filter chain, and the read-ahead
 * primitives through which they read.
 */
#ifndef KOFREL_READ_PRIVATE_H_INCLUDED
#define KOFREL_READ_PRIVATE_H_INCLUDED

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <sys/types.h>

#include "kofrel.h"
#include "kofrel_endian.h"
#include "kofrel_private.h"

/* Private state of a filter, bidder or format reader; the owner releases it
 * by destroying it, so destructors do the cleanup. */
struct kofrel_state {
    virtual ~kofrel_state() = default;
};

struct kofrel_read;
struct kofrel_read_filter;
struct kofrel_read_filter_bidder;

struct kofrel_entry_deleter {
    void operator()(kofrel_entry *e) const noexcept { kofrel_entry_free(e); }
};
using kofrel_entry_ptr = std::unique_ptr<kofrel_entry, kofrel_entry_deleter>;

namespace kofrel {

/* A decompression filter's operations: one static const record per
 * filter, registered on a handle together with the bidder's own state. */
struct read_filter_ops {
    const char *name = nullptr; /* what its stage reports; its module name for options */
    int code = 0;               /* KOFREL_COMPRESSION_* that its stage reports */
    /* Looks ahead on `below` without consuming; returns the bid (> 0 wins). */
    int (*bid)(kofrel_read_filter_bidder *self, kofrel_read_filter *below) = nullptr;
    /* Makes a fresh stage a working filter: read, and optionally skip,
     * close and state (its name and code come from this record). */
    int (*init)(kofrel_read_filter *stage) = nullptr;
    /* Optional: the options addressed to `name`. */
    int (*options)(kofrel_read_filter_bidder *self, const char *key, const char *value) = nullptr;
    /* Optional: releases what the bidder holds besides `data`. */
    int (*free)(kofrel_read_filter_bidder *self) = nullptr;
};

} // namespace kofrel

/* One registered filter on a handle. */
struct kofrel_read_filter_bidder {
    const kofrel::read_filter_ops *ops = nullptr;
    std::unique_ptr<kofrel_state> data; /* the bidder's configuration */
};

/* One stage of the filter chain.  The bottom stage wraps the client
 * callbacks; every other stage reads from `upstream`, which it owns. */
struct kofrel_read_filter {
    kofrel_read_filter_bidder *bidder = nullptr; /* null for the bottom stage */
    std::unique_ptr<kofrel_read_filter> upstream;
    kofrel_read *archive = nullptr;

    /* Next block of this stage's output: its size, 0 at the end, < 0 on error.
     * The block stays valid until the next read or skip on the stage. */
    ssize_t (*read)(kofrel_read_filter *self, const void **block) = nullptr;
    /* Optional: the same bytes as read, decoded straight into the caller's
     * buffer (at most `capacity`; 0 at the end, < 0 on error, a failure
     * after some bytes held for the next call, as read does). */
    ssize_t (*read_into)(kofrel_read_filter *self, void *buffer, size_t capacity) = nullptr;
    /* Optional cheap skip: bytes skipped (0 = cannot), < 0 on error. */
    int64_t (*skip)(kofrel_read_filter *self, int64_t request) = nullptr;
    /* Optional: last words before the stage is destroyed. */
    int (*close)(kofrel_read_filter *self) = nullptr;

    void *data = nullptr;               /* bottom stage: the client's data */
    std::unique_ptr<kofrel_state> state; /* a filter's private state */
    const char *name = nullptr;
    int code = 0;

    /* Copy buffer: only for requests that span the blocks `read` returns. */
    std::unique_ptr<char[]> buffer;
    size_t buffer_size = 0;
    const char *next = nullptr; /* first unconsumed byte in the copy buffer */
    size_t avail = 0;           /* unconsumed bytes in the copy buffer */

    const char *client_buff = nullptr; /* last block returned by read */
    size_t client_total = 0;
    const char *client_next = nullptr;
    size_t client_avail = 0;

    int64_t position = 0; /* bytes delivered by read */
    bool end_of_file = false;
    bool fatal = false;
    /* Why the stage's read failed, told again to every later request: a
     * failure the caller got past (an entry given up) is still the reason
     * the archive cannot be read on. */
    int failure_errno = 0;
    std::string failure_message;

    kofrel_read_filter *below() const { return upstream.get(); }
};

namespace kofrel {

/* A format reader's operations: one static const record per format,
 * registered on a handle together with the reader's state for it. */
struct read_format_ops {
    const char *name = nullptr; /* module name for options; null: takes none */
    int (*bid)(kofrel_read *a) = nullptr;
    int (*read_header)(kofrel_read *a, kofrel_entry *entry) = nullptr;
    int (*read_data)(kofrel_read *a, const void **block, size_t *size, int64_t *offset) = nullptr;
    /* Optional: the options addressed to `name`. */
    int (*options)(kofrel_read *a, const char *key, const char *value) = nullptr;
    /* Optional: skips the rest of the entry's data (else it is read). */
    int (*read_data_skip)(kofrel_read *a) = nullptr;
    /* Optional, for copies that bypass the read-ahead: how many of the
     * entry's next data bytes lie stored as they are, one after another,
     * from the top stage's position on (0: none or unknown), with the entry
     * offset of the first; and the step that accounts for n of them having
     * been taken elsewhere (they are skipped in the stream).  Both or
     * neither. */
    int64_t (*stored_data)(kofrel_read *a, int64_t *entry_offset) = nullptr;
    int (*stored_data_taken)(kofrel_read *a, int64_t n) = nullptr;
    /* Optional: last words when the handle is finished. */
    int (*cleanup)(kofrel_read *a) = nullptr;
};

} // namespace kofrel

/* One registered format on a handle. */
struct kofrel_format_descriptor {
    const kofrel::read_format_ops *ops = nullptr;
    std::unique_ptr<kofrel_state> data; /* the reader's state on this handle */
};

/* Stacked filters beyond this depth are refused: real archives need a few,
 * and a stream that decodes to itself must not grow the chain forever. */
inline constexpr int KOFREL_READ_MAX_FILTER_DEPTH = 32;

struct kofrel_read : kofrel_handle {
    kofrel_entry_ptr entry;

    bool skip_file_set = false;
    dev_t skip_file_dev = 0;
    ino_t skip_file_ino = 0;

    /* kofrel_read_data's view of the current data block. */
    const char *read_data_block = nullptr;
    int64_t read_data_offset = 0;
    int64_t read_data_output_offset = 0;
    size_t read_data_remaining = 0;

    /* The archive file when the client is this library's file opener on a
     * regular file, else -1: its bytes may be copied in the kernel. */
    int client_file_fd = -1;

    kofrel_read_callback *client_reader = nullptr;
    kofrel_skip_callback *client_skipper = nullptr;
    kofrel_close_callback *client_closer = nullptr;

    /* Registered filters and formats in the order of registration, which
     * decides ties in bidding.  Deques: a slot stays where it is while
     * more are added, since stages and the chosen format point at theirs. */
    std::deque<kofrel_read_filter_bidder> bidders;
    std::unique_ptr<kofrel_read_filter> filter; /* top of the chain */
    int64_t header_position = 0;

    std::deque<kofrel_format_descriptor> formats;
    kofrel_format_descriptor *format = nullptr; /* chosen, or being called */

    std::unique_ptr<kofrel_state> extract;
    int (*cleanup_extract)(kofrel_read *a) = nullptr;

    kofrel_read();
};

namespace kofrel {

/* The read handle behind a public pointer, after the state check. */
kofrel_read *read_cast(kofrel_handle *h, uint32_t allowed_states, const char *function);

/* The private state of the format being called, or of a filter stage. */
template <class T>
T *format_state(kofrel_read *a) {
    return static_cast<T *>(a->format->data.get());
}
template <class T>
T *filter_state(kofrel_read_filter *f) {
    return static_cast<T *>(f->state.get());
}

/* Registration.  A format or filter already registered on the handle is
 * left as it is (the new state is dropped) and KOFREL_OK returned; only a
 * lack of memory fails, with KOFREL_FATAL and a message. */
int read_register_format(kofrel_read *a, const kofrel::read_format_ops &ops,
                         std::unique_ptr<kofrel_state> data);

int read_register_filter(kofrel_read *a, const read_filter_ops &ops,
                         std::unique_ptr<kofrel_state> data = nullptr);

/* Registers the format with a fresh State as its state on the handle. */
template <class State>
int read_register_format(kofrel_read *a, const read_format_ops &ops) {
    std::unique_ptr<kofrel_state> state;
    try {
        state = std::make_unique<State>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate %s data", ops.name);
        return KOFREL_FATAL;
    }
    return kofrel::read_register_format(a, ops, std::move(state));
}

/* True when the client delivers the top stage's bytes directly (no filter)
 * and none of them is buffered: the next byte is at the client's current
 * file position. */
bool read_client_drained(const kofrel_read *a);
/* True when `bottom` is this library's file client on a file, or on a pipe
 * or socket that it drains at close anyway: reading ahead of what the
 * formats ask for costs the caller nothing. */
bool read_file_client_reads_ahead(const kofrel_read_filter *bottom);
/* Moves the work of the decompression stage `f`, which must sit right on
 * such a client, to a thread that decodes ahead (see
 * kofrel_read_filter_worker.cpp), into slots of `slot_size` bytes (0: the
 * worker's default).  False, with nothing changed, when it cannot. */
bool read_filter_run_ahead(kofrel_read_filter *f, size_t slot_size = 0);
/* The message for a liblzma decoder that could not be set up, from its
 * lzma_ret status (the xz and lzma filters, xar data); KOFREL_FATAL. */
int lzma_decoder_setup_failed(kofrel_read *a, int status);

} // namespace kofrel

/* A decoder's failure found after one read had produced bytes: the bytes
 * go out first, and the failure on the next read.  Its reason is taken off
 * the handle meanwhile, so that it appears once, when reported, whatever
 * clears the handle in between. */
struct kofrel_held_failure {
    int error_number = 0;
    std::string message; /* empty when nobody gave one */
    bool held = false;

    /* Takes the handle's current error; returns KOFREL_FATAL. */
    int hold(kofrel_read *a);
    /* Puts the reason back on the handle; returns KOFREL_FATAL. */
    int report(kofrel_read *a) const;
};

namespace kofrel {

/*
 * Read-ahead: a pointer to at least `min` contiguous unconsumed bytes, or
 * null.  `avail` (may be null) receives the contiguous bytes available (>=
 * min) on success; at the end of data the bytes still buffered (< min) on
 * the call that finds it and 0 later; KOFREL_FATAL on failure.
 */
const void *read_ahead(kofrel_read *a, size_t min, ssize_t *avail);
const void *read_filter_ahead(kofrel_read_filter *f, size_t min, ssize_t *avail);
/* Marks n bytes consumed; n must not exceed what the last read-ahead gave. */
int64_t read_consume(kofrel_read *a, int64_t n);
int64_t read_filter_consume(kofrel_read_filter *f, int64_t n);
/* Skips exactly n bytes or fails with "Truncated input file ...". */
int64_t read_skip(kofrel_read *a, int64_t n);
/* Skips up to n bytes; fewer at the end of data. */
int64_t read_skip_lenient(kofrel_read *a, int64_t n);
int64_t read_filter_skip(kofrel_read_filter *f, int64_t n);

} // namespace kofrel

#endif /* KOFREL_READ_PRIVATE_H_INCLUDED */
