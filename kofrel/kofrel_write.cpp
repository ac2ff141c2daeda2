/*
 * The write handle: one format writer over one compressor over the client
 * callbacks, with the call sequence open, (header, data...)..., close.
 * Also the "none" compressor, which only blocks the output into records of
 * bytes_per_block bytes and pads the last one.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "kofrel_write_private.h"

static int write_close(kofrel_handle *h);
static int write_finish(kofrel_handle *h);
static int write_header_step(kofrel_handle *h, kofrel_entry *entry);
static int write_finish_entry_step(kofrel_handle *h);
static ssize_t write_data_step(kofrel_handle *h, const void *bytes, size_t length);

// The initializers are positional, so their order has to match the members of kofrel_handle_ops;
// the last slot has no step for a write handle.
static const kofrel_handle_ops write_ops = {write_close,           write_finish,
                                            write_header_step,     write_finish_entry_step,
                                            write_data_step,       nullptr};

kofrel_write::kofrel_write() : kofrel_handle(KOFREL_WRITE_MAGIC, &write_ops) {}

kofrel_write *kofrel::write_cast(kofrel_handle *h, uint32_t allowed_states, const char *function) {
    // The check comes first because the static_cast has none of its own: it is valid only when the
    // handle really is a kofrel_write.
    kofrel::check_magic(h, KOFREL_WRITE_MAGIC, allowed_states, function);
    return static_cast<kofrel_write *>(h);
}

// Failed allocations become a null result here, since an exception must not pass into C callers.
// The caller owns the handle from release() on, until write_finish takes it back and deletes it.
extern "C" kofrel_handle *kofrel_write_new(void) {
    try {
        auto a = std::make_unique<kofrel_write>();
        a->nulls = std::make_unique<char[]>(a->null_length); /* zeroed */
        kofrel_write_set_compression_none(a.get());
        return a.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* ---- Settings ---------------------------------------------------------- */

extern "C" int kofrel_write_set_bytes_per_block(kofrel_handle *h, int bytes_per_block) {
    // The size is fixed before the open because none_init sizes its buffer from it. Zero is
    // accepted and means no blocking: bytes then go to the client as they come and none_finish
    // pads nothing.
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_bytes_per_block");
    if (bytes_per_block < 0) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER, "Invalid block size %d", bytes_per_block);
        return KOFREL_FATAL;
    }
    a->bytes_per_block = bytes_per_block;
    return KOFREL_OK;
}

extern "C" int kofrel_write_get_bytes_per_block(kofrel_handle *h) {
    return kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_get_bytes_per_block")
        ->bytes_per_block;
}

extern "C" int kofrel_write_set_bytes_in_last_block(kofrel_handle *h, int bytes_in_last_block) {
    // Any state will do, even in the middle of an archive, because the value is read only when a
    // last block is sized in write_last_block_size. Zero or less asks for a full last block.
    kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_set_bytes_in_last_block")
        ->bytes_in_last_block = bytes_in_last_block;
    return KOFREL_OK;
}

extern "C" int kofrel_write_get_bytes_in_last_block(kofrel_handle *h) {
    return kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_get_bytes_in_last_block")
        ->bytes_in_last_block;
}

extern "C" int kofrel_write_set_skip_file(kofrel_handle *h, dev_t dev, int64_t ino) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_set_skip_file");
    // write_header_step compares both numbers with those of the entry and refuses a match. A zero
    // in either one turns the check off.
    a->skip_file_dev = dev;
    a->skip_file_ino = ino;
    return KOFREL_OK;
}

/* The operations of the selected format writer and compressor; without
 * one, a record whose every step is absent. */
static constexpr kofrel::write_format_ops no_format_ops{};
static constexpr kofrel::write_compressor_ops no_compressor_ops{};

// Callers test the single step for null but not the table, so a handle without a format needs no
// special case.
static const kofrel::write_format_ops &format_ops(const kofrel_write *a) {
    return a->format.ops != nullptr ? *a->format.ops : no_format_ops;
}

static const kofrel::write_compressor_ops &compressor_ops(const kofrel_write *a) {
    return a->compressor.ops != nullptr ? *a->compressor.ops : no_compressor_ops;
}

void kofrel::write_release_format(kofrel_write *a) {
    if (format_ops(a).destroy != nullptr)
        format_ops(a).destroy(a);
    // Clearing the ops pointer with the rest of the record keeps a second release from calling
    // destroy again.
    a->format = kofrel_write_format{};
}

void kofrel::write_release_compressor(kofrel_write *a) {
    // Assigning a fresh record drops the old ops, config, state and write function together, so
    // that none of them is left for the next compressor.
    a->compressor = kofrel_write_compressor{};
}

/* ---- Output helpers ---------------------------------------------------- */

int kofrel::write_no_client_writer(kofrel_write *a) {
    kofrel_set_error(a, EINVAL,
                     "No write callback is registered?  This is probably an internal "
                     "programming error.");
    return KOFREL_FATAL;
}

// Loops because a callback may take only part of a piece: with 10240 bytes offered and 4096 taken,
// the next call offers the remaining 6144. A length of zero makes no call.
int kofrel::write_client(kofrel_write *a, const void *bytes, size_t length) {
    if (a->client_writer == nullptr)
        return kofrel::write_no_client_writer(a);
    const char *p = static_cast<const char *>(bytes);
    while (length > 0) {
        const ssize_t n = a->client_writer(a, a->client_data, p, length);
        // Zero counts as a failure, or the loop might never end, and a count above what was
        // offered would make length wrap round.
        if (n <= 0 || static_cast<size_t>(n) > length) {
            // A message that the callback has set itself is kept; the general one only fills the
            // gap.
            if (a->error_text == nullptr)
                kofrel_set_error(a, EIO, "Write error");
            return KOFREL_FATAL;
        }
        // The position follows the bytes accepted, so it stays right when a later piece fails.
        a->compressed_position += n;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return KOFREL_OK;
}

int kofrel::write_open_client(kofrel_write *a) {
    if (a->client_opener == nullptr)
        return KOFREL_OK;
    return a->client_opener(a, a->client_data);
}

// Gives the size to which a last block of `pending` bytes is filled, never less than `pending`.
// With blocks of 10240 and a last-block unit of 512, 1000 bytes become 1024; with no unit they
// become 10240. With a unit of 4096, 10000 bytes would round up to 12288 and are cut to 10240.
size_t kofrel::write_last_block_size(const kofrel_write *a, size_t pending) {
    const size_t block = static_cast<size_t>(a->bytes_per_block);
    if (block == 0)
        return pending;
    size_t target = block;
    if (a->bytes_in_last_block > 0) {
        const size_t unit = static_cast<size_t>(a->bytes_in_last_block);
        target = (pending + unit - 1) / unit * unit;
    }
    return std::max(pending, std::min(target, block));
}

int kofrel::write_output(kofrel_write *a, const void *bytes, size_t length) {
    // none_init sets the write function as its last step and write_close clears it, so a null one
    // means that there is no open stream.
    if (a->compressor.write == nullptr) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER, "The archive was not opened for writing");
        return KOFREL_FATAL;
    }
    return a->compressor.write(a, bytes, length);
}

// The zero block holds null_length bytes, so longer runs go through the compressor in several
// pieces.
int kofrel::write_nulls(kofrel_write *a, size_t n) {
    while (n > 0) {
        const size_t piece = std::min(n, a->null_length);
        const int r = kofrel::write_output(a, a->nulls.get(), piece);
        if (r != KOFREL_OK)
            return r;
        n -= piece;
    }
    return KOFREL_OK;
}

/* ---- The "none" compressor: blocking only ------------------------------ */

namespace {

// `used` stays at or below buffer_size, and a full buffer may be held between calls. `taken` is
// kept apart from it because bytes that bypass the buffer still decide where the last block ends.
struct blocking_state : kofrel_state {
    std::unique_ptr<char[]> buffer; /* absent without blocking */
    size_t buffer_size = 0;
    size_t used = 0;     /* bytes held */
    uint64_t taken = 0;  /* every byte of the output so far, held or gone */
    bool failed = false; /* a client write failed: the output is incomplete */
};

} // namespace

/* Once a client write has failed, the archive is incomplete: every later
 * write and the final flush report it, so a close cannot look successful. */
static int output_failed(kofrel_write *a) {
    // A call made since the failure may have cleared the error text, so a message is put back when
    // there is none.
    if (a->error_text == nullptr)
        kofrel_set_error(a, EIO, "Write error");
    return KOFREL_FATAL;
}

/* Whole blocks to the client, the rest into the buffer. */
static int none_write_blocks(kofrel_write *a, blocking_state *s, const char *p, size_t rest) {
    // Without a buffer this has to return early: the block loop below would advance by zero bytes
    // and never end.
    if (s->buffer_size == 0)
        return kofrel::write_client(a, p, rest);
    /* Top up a partly filled buffer and write it once it is full. */
    if (s->used > 0) {
        // With a buffer of 10240 holding 10000, a write of 500 takes 240 here, sends the full
        // buffer and leaves 260 for the steps below. A write of exactly 240 leaves the buffer full
        // but held, until more bytes follow or the output is flushed or finished.
        const size_t take = std::min(rest, s->buffer_size - s->used);
        std::memcpy(s->buffer.get() + s->used, p, take);
        s->used += take;
        p += take;
        rest -= take;
        if (s->used == s->buffer_size && rest > 0) {
            const int r = kofrel::write_client(a, s->buffer.get(), s->buffer_size);
            if (r != KOFREL_OK)
                return r;
            s->used = 0;
        }
    }
    /* Whole blocks go straight from the caller's memory. */
    while (s->used == 0 && rest > s->buffer_size) {
        // The loop's comparison is strict, so an exact multiple leaves its last piece for the
        // buffer: 30720 bytes with a buffer of 10240 send two pieces and hold the third.
        const int r = kofrel::write_client(a, p, s->buffer_size);
        if (r != KOFREL_OK)
            return r;
        p += s->buffer_size;
        rest -= s->buffer_size;
    }
    if (rest > 0) {
        if (s->used == s->buffer_size) {
            const int r = kofrel::write_client(a, s->buffer.get(), s->buffer_size);
            if (r != KOFREL_OK)
                return r;
            s->used = 0;
        }
        std::memcpy(s->buffer.get() + s->used, p, rest);
        s->used += rest;
    }
    return KOFREL_OK;
}

static int none_write(kofrel_write *a, const void *bytes, size_t length) {
    auto *s = kofrel::write_compressor_state<blocking_state>(a);
    if (a->client_writer == nullptr)
        return kofrel::write_no_client_writer(a);
    // Tested before any byte is taken: going on after a lost piece would leave a gap in the
    // archive.
    if (s->failed)
        return output_failed(a);
    const int r = none_write_blocks(a, s, static_cast<const char *>(bytes), length);
    if (r != KOFREL_OK) {
        // The mark outlasts this call, so none_finish also sees it and sends neither held bytes
        // nor padding.
        s->failed = true;
        return r;
    }
    // Both counts include bytes that are still in the buffer; compressed_position moves later,
    // when write_client hands them over.
    s->taken += length;
    a->uncompressed_position += static_cast<int64_t>(length);
    return KOFREL_OK;
}

/* Writes what is held, padded by the last-block rule.  The last block is
 * whatever follows the last whole block of the output: bytes copied in
 * the kernel may have taken the held ones out before it was complete. */
static int write_held_and_padding(kofrel_write *a, blocking_state *s) {
    // The block cannot be zero here, which the remainder below relies on: none_finish comes this
    // way only with a buffer, and none_init makes one only for a size above zero.
    const auto block = static_cast<size_t>(a->bytes_per_block);
    // The position comes from `taken` and not from `used`. With blocks of 10240 and 25000 bytes
    // taken, the last block has 4520 bytes and a full one needs 5720 more, even if the buffer
    // holds only 100 of them.
    const size_t in_last_block = static_cast<size_t>(s->taken % block);
    const size_t padding =
        in_last_block == 0 ? 0 : kofrel::write_last_block_size(a, in_last_block) - in_last_block;
    if (s->used + padding <= s->buffer_size) {
        std::memset(s->buffer.get() + s->used, 0, padding);
        return s->used + padding == 0 ? KOFREL_OK
                                      : kofrel::write_client(a, s->buffer.get(), s->used + padding);
    }
    // The two together can exceed the buffer once a kernel copy has shifted its contents off the
    // block boundaries. The padding alone is shorter than one block, so it fits after the held
    // bytes are gone.
    const int r = kofrel::write_client(a, s->buffer.get(), s->used);
    if (r != KOFREL_OK)
        return r;
    std::memset(s->buffer.get(), 0, padding);
    return kofrel::write_client(a, s->buffer.get(), padding);
}

static int none_finish(kofrel_write *a) {
    auto *s = kofrel::write_compressor_state<blocking_state>(a);
    if (a->client_writer == nullptr)
        return kofrel::write_no_client_writer(a);
    int r = KOFREL_OK;
    if (s != nullptr && s->failed)
        r = output_failed(a);
    else if (s != nullptr && s->buffer_size > 0)
        r = write_held_and_padding(a, s);
    // The state is dropped whether or not the last write succeeded, as no output can follow it.
    a->compressor.data.reset();
    return r;
}

/* A regular file holds the same bytes whatever the sizes of the writes:
 * there the buffer spans many blocks, so that the client writes large
 * pieces without gathering them again. */
static size_t blocking_buffer_size(const kofrel_write *a) {
    constexpr size_t large_piece = 256 * 1024;
    const auto block = static_cast<size_t>(a->bytes_per_block);
    // The result stays a multiple of the block: blocks of 10240 give 26 of them, 266240 bytes, and
    // blocks of 512 give exactly 262144. The caller has to rule out a block of zero, which would
    // be a divisor here.
    if (a->client_file_fd < 0 || block >= large_piece)
        return block;
    return (large_piece + block - 1) / block * block;
}

static int none_init(kofrel_write *a) {
    a->compression_code = KOFREL_COMPRESSION_NONE;
    a->compression_name = "none";
    // The opener runs before the buffer is sized, so that a descriptor it puts into client_file_fd
    // is taken into account by blocking_buffer_size.
    const int r = kofrel::write_open_client(a);
    if (r != KOFREL_OK)
        return r;
    std::unique_ptr<blocking_state> s;
    try {
        s = std::make_unique<blocking_state>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for output buffering");
        return KOFREL_FATAL;
    }
    if (a->bytes_per_block > 0) {
        const size_t size = blocking_buffer_size(a);
        try {
            // The memory may stay uninitialized because bytes are sent from it only after they
            // were copied in or zeroed as padding.
            s->buffer = std::make_unique_for_overwrite<char[]>(size);
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Can't allocate output buffer");
            return KOFREL_FATAL;
        }
        s->buffer_size = size;
    }
    // State and write function are installed last, so an init that fails leaves the write function
    // null and write_output refuses the call.
    a->compressor.data = std::move(s);
    a->compressor.write = none_write;
    return KOFREL_OK;
}

/* The handle reports "none" from the open on, as its init says so. */
static const kofrel::write_compressor_ops none_ops = {
    .name = "none",
    .code = KOFREL_COMPRESSION_NONE,
    .init = none_init,
    .finish = none_finish,
};

extern "C" int kofrel_write_set_compression_none(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_none");
    kofrel::write_release_compressor(a);
    a->compressor.ops = &none_ops;
    return KOFREL_OK;
}

/* ---- Options ----------------------------------------------------------- */

enum { OPTION_TEXT_CAPACITY = 64 };

/* Feeds every item addressed to `module` to `apply`.  Items it refuses are
 * reported by name; the result is KOFREL_WARN then. */
template <class Apply>
static int feed_write_options(kofrel_write *a, const char *text, const char *module,
                              const char *syntax_message, Apply apply) {
    char key[OPTION_TEXT_CAPACITY], value[OPTION_TEXT_CAPACITY];
    int result = KOFREL_OK;
    for (;;) {
        // Each round takes one item and moves `text` past it; zero consumed ends the list and a
        // negative count is bad syntax. Items applied before a syntax error stay applied.
        const int consumed = kofrel::parse_options(text, module, OPTION_TEXT_CAPACITY, key,
                                                   OPTION_TEXT_CAPACITY, value);
        if (consumed == 0)
            return result;
        if (consumed < 0) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "%s", syntax_message);
            return KOFREL_WARN;
        }
        // An empty value is handed on as null, so that the option steps see one form for an item
        // without a value.
        const int r = apply(key, value[0] != '\0' ? value : nullptr);
        // Only a fatal result stops the loop; after another refusal the remaining items still get
        // their turn.
        if (r == KOFREL_FATAL)
            return r;
        if (r < KOFREL_OK) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "Unsupported option ``%s''", key);
            result = KOFREL_WARN;
        }
        text += consumed;
    }
}

extern "C" int kofrel_write_set_format_options(kofrel_handle *h, const char *text) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_options");
    kofrel_clear_error(a);
    const kofrel::write_format_ops &ops = format_ops(a);
    if (text == nullptr || text[0] == '\0' || ops.options == nullptr)
        return KOFREL_OK;
    return feed_write_options(a, text, ops.name, "Malformed options string.",
                              [&](const char *key, const char *value) {
                                  return ops.options(a, key, value);
                              });
}

extern "C" int kofrel_write_set_compressor_options(kofrel_handle *h, const char *text) {
    kofrel_write *a =
        kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compressor_options");
    // Under kofrel_write_set_options this also wipes the text about an item the format refused,
    // which the compressor may yet accept.
    kofrel_clear_error(a);
    if (text == nullptr || text[0] == '\0')
        return KOFREL_OK;
    const kofrel::write_compressor_ops &ops = compressor_ops(a);
    if (ops.options == nullptr) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Unsupported option ``%s''", text);
        return KOFREL_WARN;
    }
    return feed_write_options(a, text, a->compression_name, "Illegal format options.",
                              [&](const char *key, const char *value) {
                                  return ops.options(a, key, value);
                              });
}

/* An option is only refused when neither the format nor the compressor
 * took it. */
extern "C" int kofrel_write_set_options(kofrel_handle *h, const char *text) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_options");
    const int r = kofrel_write_set_format_options(a, text);
    if (r < KOFREL_WARN)
        return r;
    const int r2 = kofrel_write_set_compressor_options(a, text);
    if (r2 < KOFREL_WARN)
        return r2;
    // A warning from one side alone is dropped: KOFREL_WARN from the format and KOFREL_OK from the
    // compressor give KOFREL_OK.
    return r == KOFREL_WARN && r2 == KOFREL_WARN ? KOFREL_WARN : KOFREL_OK;
}

/* ---- Opening ----------------------------------------------------------- */

extern "C" int kofrel_write_open(kofrel_handle *h, void *client_data, kofrel_open_callback *opener,
                                 kofrel_write_callback *writer, kofrel_close_callback *closer) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_open");
    kofrel_clear_error(a);
    // The state leaves NEW before anything can fail, so a handle whose open failed does not pass
    // as new again.
    a->state = KOFREL_STATE_HEADER;
    a->client_data = client_data;
    a->client_opener = opener;
    a->client_writer = writer;
    a->client_closer = closer;
    a->client_stored = true;
    // Both are reset before the compressor's init calls the opener, so values set by the opener
    // survive. With these defaults copy_into_archive copies nothing and returns 0.
    a->client_file_fd = -1;
    a->client_flush = nullptr;
    if (compressor_ops(a).init == nullptr) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER, "No compression is selected");
        return KOFREL_FATAL;
    }
    int r = compressor_ops(a).init(a);
    if (r != KOFREL_OK)
        return r;
    // Set once the compressor is ready but before the format's init, so that write_close still
    // finishes both when that init fails.
    a->stream_open = true;
    if (format_ops(a).init != nullptr)
        r = format_ops(a).init(a);
    return r;
}

/* ---- Entries ----------------------------------------------------------- */

static int write_header_step(kofrel_handle *h, kofrel_entry *entry) {
    kofrel_write *a =
        kofrel::write_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA, "kofrel_write_header");
    kofrel_clear_error(a);
    if (!a->stream_open || format_ops(a).write_header == nullptr) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER,
                         a->stream_open ? "No format is selected"
                                        : "The archive was not opened for writing");
        return KOFREL_FATAL;
    }
    // The entry before is finished first, so callers need not do it between headers. A warning
    // from it does not stop the new header and is merged into the result below; anything worse
    // ends the call.
    const int r = kofrel_write_finish_entry(a);
    if (r < KOFREL_OK && r != KOFREL_WARN)
        return r;
    // The refusal comes before the format sees the entry, so no header is written for it and the
    // state is not moved on to DATA.
    if (a->skip_file_dev != 0 && a->skip_file_dev == kofrel_entry_dev(entry) &&
        a->skip_file_ino != 0 && a->skip_file_ino == kofrel_entry_ino64(entry)) {
        kofrel_set_error(a, 0, "Can't add archive to itself");
        return KOFREL_FAILED;
    }
    const int r2 = format_ops(a).write_header(a, entry);
    // The state changes even when the format reports a problem, so its finish_entry still runs for
    // this entry.
    a->state = KOFREL_STATE_DATA;
    return kofrel::worst_status(r, r2);
}

// The state returns to HEADER even on failure, so a second call finds nothing to do and the format
// is asked to finish an entry only once.
static int write_finish_entry_step(kofrel_handle *h) {
    kofrel_write *a =
        kofrel::write_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA, "kofrel_write_finish_entry");
    int r = KOFREL_OK;
    if (a->state == KOFREL_STATE_DATA && format_ops(a).finish_entry != nullptr)
        r = format_ops(a).finish_entry(a);
    a->state = KOFREL_STATE_HEADER;
    return r;
}

static ssize_t write_data_step(kofrel_handle *h, const void *bytes, size_t length) {
    // Only DATA is allowed, so data needs a header before it. The format's result is returned as
    // it is; a short count is not retried here.
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_DATA, "kofrel_write_data");
    kofrel_clear_error(a);
    if (format_ops(a).write_data == nullptr) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER, "No format is selected");
        return KOFREL_FATAL;
    }
    return format_ops(a).write_data(a, bytes, length);
}

/* ---- Data copied in the kernel ------------------------------------------ */

/* Blocking on a regular file: the bytes in the file are the same whatever
 * the sizes of the writes, so held bytes may go out early and data may be
 * copied between them (the last block's padding counts every byte). */
static bool takes_kernel_copies(const kofrel_write *a) {
    // The compressor is recognised by its write function, which is null before the open and after
    // the close, so those states fail the test too.
    return a->compressor.write == none_write && a->client_file_fd >= 0 &&
           a->client_flush != nullptr && format_ops(a).data_room != nullptr &&
           format_ops(a).data_taken != nullptr;
}

/* Writes out everything held before the copied bytes. */
static int flush_held_output(kofrel_write *a) {
    auto *s = kofrel::write_compressor_state<blocking_state>(a);
    if (s->failed)
        return output_failed(a);
    if (s->used > 0) {
        const int r = kofrel::write_client(a, s->buffer.get(), s->used);
        // The buffer counts as empty even when the write failed: part of it may have reached the
        // client and must not be sent twice.
        s->used = 0;
        if (r != KOFREL_OK) {
            s->failed = true;
            return r;
        }
    }
    // Comes after the held bytes, so that anything the client itself still keeps is in the file
    // before the copied data.
    const int r = a->client_flush(a);
    if (r != KOFREL_OK)
        s->failed = true;
    return r;
}

// Returns the bytes copied, or a status on failure. Zero means that nothing was copied and the
// data can still be written the ordinary way; held bytes may have gone out early by then, but
// `taken` had already counted them.
static int64_t copy_into_archive(kofrel_write *a, int fd, int64_t offset, int64_t length) {
    if (!takes_kernel_copies(a) || offset < 0 || length <= 0)
        return 0;
    // The format limits the copy: a request for 5000 bytes with room for 3000 copies 3000 at most.
    length = std::min(length, format_ops(a).data_room(a));
    if (length <= 0)
        return 0;
    const int r = flush_held_output(a);
    if (r != KOFREL_OK)
        return r;
    /* A short count means the source is shorter: the caller sees it. */
    int error = 0;
    const int64_t copied = kofrel::kernel_copy(fd, offset, a->client_file_fd, -1, length, &error);
    if (error != 0) {
        // Falling back is possible only while nothing has been copied. After a partial copy the
        // file holds bytes that no counter includes, so the output is marked as failed.
        if (copied == 0 && kofrel::kernel_copy_unsupported(error))
            return 0;
        kofrel_set_error(a, error, "Write error");
        kofrel::write_compressor_state<blocking_state>(a)->failed = true;
        return KOFREL_FATAL;
    }
    // The copied bytes went round none_write and write_client, so the counts kept there are
    // advanced here. Without the one in `taken`, the last block would be padded for the wrong
    // length.
    format_ops(a).data_taken(a, copied);
    kofrel::write_compressor_state<blocking_state>(a)->taken += static_cast<uint64_t>(copied);
    a->uncompressed_position += copied;
    a->compressed_position += copied;
    return copied;
}

extern "C" int64_t kofrel_write_data_from_fd(kofrel_handle *h, int fd, int64_t offset,
                                             int64_t length) {
    // A disk handle carries another magic than the one write_cast asks for, so it has to be sent
    // off before the cast.
    if (h != nullptr && h->magic == KOFREL_WRITE_DISK_MAGIC)
        return kofrel::write_disk_copy_from_fd(h, -1, fd, offset, length);
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_DATA, "kofrel_write_data_from_fd");
    kofrel_clear_error(a);
    return copy_into_archive(a, fd, offset, length);
}

/* ---- Closing ----------------------------------------------------------- */

/* Steps that need an opened stream are skipped when the open never
 * happened or failed: there is nothing to finish and nowhere to write. */
static int write_close(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_close");
    int status = KOFREL_OK;
    // A repeated close returns KOFREL_OK, whatever the first one reported, and does not call the
    // closer again.
    if (a->state == KOFREL_STATE_CLOSED)
        return status;
    const kofrel::write_format_ops &format = format_ops(a);
    if (a->stream_open) {
        // The last entry may still be open, since a header for a next one never came to finish it.
        if (a->state == KOFREL_STATE_DATA && format.finish_entry != nullptr)
            status = kofrel::worst_status(status, format.finish_entry(a));
        if (format.finish != nullptr)
            status = kofrel::worst_status(status, format.finish(a));
    }
    if (format.destroy != nullptr)
        status = kofrel::worst_status(status, format.destroy(a));
    a->format = kofrel_write_format{}; /* destroyed: finish has none to release */
    // The compressor finishes after the format, whose last bytes pass through it, and before the
    // closer, because held output still has to go to the client.
    if (a->stream_open && compressor_ops(a).finish != nullptr)
        status = kofrel::worst_status(status, compressor_ops(a).finish(a));
    a->stream_open = false;
    a->compressor.write = nullptr;
    // This depends on client_stored and not on stream_open, so the closer also runs after a failed
    // open. Clearing the flag keeps it to one call.
    if (a->client_stored && a->client_closer != nullptr)
        status = kofrel::worst_status(status, a->client_closer(a, a->client_data));
    a->client_stored = false;
    a->state = KOFREL_STATE_CLOSED;
    return status;
}

static int write_finish(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_finish");
    int status = KOFREL_OK;
    if (a->state != KOFREL_STATE_CLOSED)
        status = write_close(a);
    kofrel::write_release_format(a);
    // The magic is cleared while the memory is still valid; the handle itself is deleted when
    // `owned` goes out of scope at the return.
    a->magic = 0;
    std::unique_ptr<kofrel_write> owned(a);
    return status;
}
