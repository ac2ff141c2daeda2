/*
 * kofrel_write_private.h: internal to the library.
 *
 * The write handle and the two records that a format writer and a
 * compressor fill in.  A format writer turns entries into bytes and hands
 * them to __kofrel_write_output; the compressor compresses them, blocks
 * the output and writes the client callbacks.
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

struct kofrel_write_compressor {
    std::unique_ptr<kofrel_state> data;   /* working state, made by init */
    std::unique_ptr<kofrel_state> config; /* made by the selection call */
    int (*init)(kofrel_write *a) = nullptr; /* opens the client, prepares the stream */
    int (*options)(kofrel_write *a, const char *key, const char *value) = nullptr;
    int (*finish)(kofrel_write *a) = nullptr; /* flushes, pads, releases data */
    int (*write)(kofrel_write *a, const void *bytes, size_t length) = nullptr; /* set by init */
};

struct kofrel_write_format {
    std::unique_ptr<kofrel_state> data;
    const char *name = nullptr; /* module name for options */
    int (*init)(kofrel_write *a) = nullptr;
    int (*options)(kofrel_write *a, const char *key, const char *value) = nullptr;
    int (*finish)(kofrel_write *a) = nullptr; /* end-of-archive data */
    int (*destroy)(kofrel_write *a) = nullptr;
    int (*finish_entry)(kofrel_write *a) = nullptr; /* pads or completes an entry */
    int (*write_header)(kofrel_write *a, kofrel_entry *entry) = nullptr;
    ssize_t (*write_data)(kofrel_write *a, const void *bytes, size_t length) = nullptr;
    /* Optional, for data copied into the output without passing through
     * write_data: the data bytes the current entry still takes, and the
     * step that counts n of them as written. */
    int64_t (*data_room)(kofrel_write *a) = nullptr;
    void (*data_taken)(kofrel_write *a, int64_t n) = nullptr;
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

/* The write handle behind a public pointer, after the state check. */
kofrel_write *__kofrel_write_cast(kofrel_handle *h, uint32_t allowed_states, const char *function);

template <class T>
T *__kofrel_write_format_state(kofrel_write *a) {
    return static_cast<T *>(a->format.data.get());
}
template <class T>
T *__kofrel_write_compressor_state(kofrel_write *a) {
    return static_cast<T *>(a->compressor.data.get());
}
template <class T>
T *__kofrel_write_compressor_config(kofrel_write *a) {
    return static_cast<T *>(a->compressor.config.get());
}

/* Format writers: pass archive bytes to the compressor. */
int __kofrel_write_output(kofrel_write *a, const void *bytes, size_t length);
/* Format writers: n zero bytes (padding), from the handle's null block. */
int __kofrel_write_nulls(kofrel_write *a, size_t n);

/* Compressors: write all of `length` bytes to the client, retrying partial
 * writes; a write of 0 bytes or an error is KOFREL_FATAL. */
int __kofrel_write_client(kofrel_write *a, const void *bytes, size_t length);
/* Compressors: call the client's opener, if any (the "none" compressor and
 * every other one open the client from their init). */
int __kofrel_write_open_client(kofrel_write *a);
/* Compressors: the size of the final block for `pending` bytes held, by the
 * last-block padding rule; never more than bytes_per_block. */
size_t __kofrel_write_last_block_size(const kofrel_write *a, size_t pending);

/* Compressors: the message and status for a handle without a client writer. */
int __kofrel_write_no_client_writer(kofrel_write *a);

/* The output buffer every compressor fills: one block of the handle's block
 * size (a fixed size when the output is not blocked), so that every full
 * buffer is one client write of one block. */
struct kofrel_compressor_output {
    static constexpr size_t unblocked_size = 65536;
    std::unique_ptr<unsigned char[]> buffer;
    size_t size = 0;

    /* KOFREL_OK, or KOFREL_FATAL with the error set when memory is short. */
    int allocate(kofrel_write *a);
    /* Writes the whole buffer to the client. */
    int flush(kofrel_write *a) const { return __kofrel_write_client(a, buffer.get(), size); }
    /* Writes the first `held` bytes, padded by the last-block rule. */
    int write_last_block(kofrel_write *a, size_t held);
};

/* Compressors: points a compression stream's output (zlib, libbz2 and
 * liblzma streams alike) at the whole output buffer. */
template <class Stream>
void __kofrel_compressor_point_output(const kofrel_compressor_output &out, Stream &stream) {
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.buffer.get());
    stream.avail_out = static_cast<decltype(stream.avail_out)>(out.size);
}

/* Compressors: hands the full output buffer to the client and empties it. */
template <class Stream>
int __kofrel_compressor_flush(kofrel_write *a, const kofrel_compressor_output &out,
                              Stream &stream) {
    const int r = out.flush(a);
    if (r == KOFREL_OK)
        __kofrel_compressor_point_output(out, stream);
    return r;
}

/* Compressors: runs the library over the pending input, handing each full
 * buffer to the client.  `step()` calls the library once and answers
 * KOFREL_OK to go on, KOFREL_EOF when nothing is left to do (the input is
 * used up, or the stream's end is written), or a failure with its message
 * set.  Without `finishing` the run also ends when the input is used up. */
template <class Stream, class Step>
int __kofrel_compressor_run(kofrel_write *a, const kofrel_compressor_output &out, Stream &stream,
                            bool finishing, Step step) {
    for (;;) {
        if (stream.avail_out == 0) {
            const int r = __kofrel_compressor_flush(a, out, stream);
            if (r != KOFREL_OK)
                return r;
        }
        if (!finishing && stream.avail_in == 0)
            return KOFREL_OK;
        const int r = step();
        if (r == KOFREL_EOF)
            return KOFREL_OK;
        if (r != KOFREL_OK)
            return r;
    }
}

/* Compressors: feeds zero bytes through `compress(bytes, n)` up to a whole
 * block of uncompressed data, when the format asks for it (tar and cpio
 * readers expect the archive to fill its last block). */
template <class Compress>
int __kofrel_pad_uncompressed(kofrel_write *a, uint64_t total_in, Compress compress) {
    if (!a->pad_uncompressed || a->bytes_per_block <= 0)
        return KOFREL_OK;
    const uint64_t block = static_cast<uint64_t>(a->bytes_per_block);
    uint64_t missing = (block - total_in % block) % block;
    while (missing > 0) {
        const size_t piece = static_cast<size_t>(missing < a->null_length ? missing : a->null_length);
        const int r = compress(a->nulls.get(), piece);
        if (r != KOFREL_OK)
            return r;
        missing -= piece;
    }
    return KOFREL_OK;
}

/* Compressors: a "compression-level" option with exactly one digit. */
bool __kofrel_compression_level_digit(const char *key, const char *value, int *digit);

/* The ustar header builder, shared by the ustar and pax writers: fills the
 * 512-byte block for the entry (typeflag -1: from the entry's type; strict
 * 0: numbers too large for octal fields are written in base 256). */
int __kofrel_write_format_header_ustar(kofrel_write *a, char out[512], kofrel_entry *entry,
                                       int typeflag, int strict);
/* True when the ustar name and prefix fields can hold the path. */
bool __kofrel_ustar_path_fits(std::string_view path);

/* Releases the current format writer (its destroy) before another is chosen. */
void __kofrel_write_release_format(kofrel_write *a);
/* Releases the current compressor before another is chosen. */
void __kofrel_write_release_compressor(kofrel_write *a);

/* Compressors: the selection call's work -- a fresh configuration in place
 * of the previous compressor, the three callbacks, the code and the name;
 * init installs the write function. */
template <class Config>
int __kofrel_select_compressor(kofrel_write *a, int (*init)(kofrel_write *),
                               int (*options)(kofrel_write *, const char *, const char *),
                               int (*finish)(kofrel_write *), int code, const char *name) {
    std::unique_ptr<Config> config;
    try {
        config = std::make_unique<Config>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Out of memory");
        return KOFREL_FATAL;
    }
    __kofrel_write_release_compressor(a);
    a->compressor.config = std::move(config);
    a->compressor.init = init;
    a->compressor.options = options;
    a->compressor.finish = finish;
    a->compression_code = code;
    a->compression_name = name;
    return KOFREL_OK;
}

#endif /* KOFREL_WRITE_PRIVATE_H_INCLUDED */
