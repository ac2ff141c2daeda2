/*
 * kofrel_write_private.h: internal to the library.
 *
 * The write handle, and the operations that a format writer and a
 * compressor each give it in one static const record.  A format writer
 * turns entries into bytes and hands them to kofrel::write_output; the
 * compressor compresses them, blocks the output and writes the client
 * callbacks (the compressors over a library share their steps in
 * kofrel_write_compressor.h).
 */
#ifndef KOFREL_WRITE_PRIVATE_H_INCLUDED
#define KOFREL_WRITE_PRIVATE_H_INCLUDED

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <sys/types.h>

#include "kofrel.h"
#include "kofrel_endian.h"
#include "kofrel_private.h"
#include "kofrel_read_private.h" /* kofrel_state, kofrel_entry_ptr */

struct kofrel_write;

namespace kofrel {

/* A compressor's operations: one static const record per compressor. */
struct write_compressor_ops {
    const char *name = nullptr; /* what the handle reports; module name for options */
    int code = 0;               /* KOFREL_COMPRESSION_* */
    int (*init)(kofrel_write *a) = nullptr; /* opens the client, prepares the stream, sets write */
    /* Optional: the options addressed to `name`. */
    int (*options)(kofrel_write *a, const char *key, const char *value) = nullptr;
    int (*finish)(kofrel_write *a) = nullptr; /* flushes, pads, releases data */
};

/* A format writer's operations: one static const record per format. */
struct write_format_ops {
    const char *name = nullptr; /* module name for options */
    int code = 0;               /* KOFREL_FORMAT_* that the handle reports */
    const char *format_name = nullptr; /* what the handle reports as its format */
    bool pad_uncompressed = false; /* the last block is filled before compression */
    int (*write_header)(kofrel_write *a, kofrel_entry *entry) = nullptr;
    ssize_t (*write_data)(kofrel_write *a, const void *bytes, size_t length) = nullptr;
    /* Optional steps. */
    int (*init)(kofrel_write *a) = nullptr; /* at open, after the compressor's */
    int (*options)(kofrel_write *a, const char *key, const char *value) = nullptr;
    int (*finish_entry)(kofrel_write *a) = nullptr; /* pads or completes an entry */
    int (*finish)(kofrel_write *a) = nullptr;       /* end-of-archive data */
    int (*destroy)(kofrel_write *a) = nullptr;      /* before the state goes */
    /* Optional, for data copied into the output without passing through
     * write_data: the data bytes the current entry still takes, and the
     * step that counts n of them as written.  Both or neither. */
    int64_t (*data_room)(kofrel_write *a) = nullptr;
    void (*data_taken)(kofrel_write *a, int64_t n) = nullptr;
};

} // namespace kofrel

/* The compressor selected on a handle. */
struct kofrel_write_compressor {
    const kofrel::write_compressor_ops *ops = nullptr;
    std::unique_ptr<kofrel_state> data;   /* working state, made by init */
    std::unique_ptr<kofrel_state> config; /* made by the selection call */
    int (*write)(kofrel_write *a, const void *bytes, size_t length) = nullptr; /* set by init */
};

/* The format writer selected on a handle. */
struct kofrel_write_format {
    const kofrel::write_format_ops *ops = nullptr;
    std::unique_ptr<kofrel_state> data;
};

struct kofrel_write : kofrel_handle {
    dev_t skip_file_dev = 0;  /* the archive file itself; 0: none */
    int64_t skip_file_ino = 0;
    std::unique_ptr<char[]> nulls; /* zero bytes for padding */
    size_t null_length = 1024;

    kofrel_open_callback *client_opener = nullptr;
    kofrel_write_callback *client_writer = nullptr;
    kofrel_close_callback *client_closer = nullptr;
    void *client_data = nullptr;
    bool client_stored = false; /* kofrel_write_open ran: the closer owes a call */
    /* The output file when the client is this library's opener on a regular
     * file, else -1, and the client's step that writes out what it holds:
     * bytes may then be copied into the file in the kernel. */
    int client_file_fd = -1;
    int (*client_flush)(kofrel_write *a) = nullptr;
    bool stream_open = false;   /* the compressor's init succeeded */

    int bytes_per_block = 10240;  /* 0: no blocking */
    int bytes_in_last_block = -1; /* -1: not decided yet */
    int pad_uncompressed = 0;     /* set by tar and cpio writers */
    int pad_uncompressed_byte = 0;

    kofrel_write_compressor compressor;
    kofrel_write_format format;

    kofrel_write();
};

namespace kofrel {

/* The write handle behind a public pointer, after the state check. */
kofrel_write *write_cast(kofrel_handle *h, uint32_t allowed_states, const char *function);

template <class T>
T *write_format_state(kofrel_write *a) {
    return static_cast<T *>(a->format.data.get());
}
template <class T>
T *write_compressor_state(kofrel_write *a) {
    return static_cast<T *>(a->compressor.data.get());
}
template <class T>
T *write_compressor_config(kofrel_write *a) {
    return static_cast<T *>(a->compressor.config.get());
}

/* Format writers: pass archive bytes to the compressor. */
int write_output(kofrel_write *a, const void *bytes, size_t length);
/* Format writers: n zero bytes (padding), from the handle's null block. */
int write_nulls(kofrel_write *a, size_t n);

/* Compressors: write all of `length` bytes to the client, retrying partial
 * writes; a write of 0 bytes or an error is KOFREL_FATAL. */
int write_client(kofrel_write *a, const void *bytes, size_t length);
/* Compressors: call the client's opener, if any (the "none" compressor and
 * every other one open the client from their init). */
int write_open_client(kofrel_write *a);
/* Compressors: the size of the final block for `pending` bytes held, by the
 * last-block padding rule; never more than bytes_per_block. */
size_t write_last_block_size(const kofrel_write *a, size_t pending);

/* Compressors: the message and status for a handle without a client writer. */
int write_no_client_writer(kofrel_write *a);

/* The ustar header builder, shared by the ustar and pax writers: fills the
 * 512-byte block for the entry (typeflag -1: from the entry's type; strict
 * 0: numbers too large for octal fields are written in base 256). */
int write_format_header_ustar(kofrel_write *a, char out[512], kofrel_entry *entry, int typeflag,
                              int strict);
/* True when the ustar name and prefix fields can hold the path. */
bool ustar_path_fits(std::string_view path);

/* Releases the current format writer (its destroy) before another is chosen. */
void write_release_format(kofrel_write *a);
/* Releases the current compressor before another is chosen. */
void write_release_compressor(kofrel_write *a);

/* Selects the format writer `ops` with a fresh State, in place of the
 * previous writer. */
template <class State>
int write_select_format(kofrel_write *a, const write_format_ops &ops) {
    kofrel::write_release_format(a);
    try {
        a->format.data = std::make_unique<State>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate %s data", ops.name);
        return KOFREL_FATAL;
    }
    a->format.ops = &ops;
    a->pad_uncompressed = ops.pad_uncompressed ? 1 : 0;
    a->format_code = ops.code;
    a->format_name = ops.format_name;
    return KOFREL_OK;
}

} // namespace kofrel

#endif /* KOFREL_WRITE_PRIVATE_H_INCLUDED */
