/*
 * kofrel_private.h: internal to the library.
 *
 * The common record that begins every handle, the per-kind operation table,
 * the state check, the fatal-error exit and the option-string scanner.
 */
#ifndef KOFREL_PRIVATE_H_INCLUDED
#define KOFREL_PRIVATE_H_INCLUDED

#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "kofrel.h"
#include "kofrel_string.h"

struct kofrel_handle_ops {
    int (*close)(kofrel_handle *);
    int (*finish)(kofrel_handle *); /* also releases the handle */
    int (*write_header)(kofrel_handle *, kofrel_entry *);
    int (*finish_entry)(kofrel_handle *);
    ssize_t (*write_data)(kofrel_handle *, const void *, size_t);
    ssize_t (*write_data_block)(kofrel_handle *, const void *, size_t, int64_t);
};

/* Every handle kind derives from this record, so a pointer to any handle is
 * a pointer to its common part. */
struct kofrel_handle {
    uint32_t magic = 0;
    uint32_t state = KOFREL_STATE_NEW;
    const kofrel_handle_ops *ops = nullptr;
    int format_code = 0;
    const char *format_name = nullptr;
    int compression_code = 0;
    const char *compression_name = nullptr;
    int64_t uncompressed_position = 0;
    int64_t compressed_position = 0;
    int file_count = 0;
    int error_number = 0;
    const char *error_text = nullptr;
    kofrel_string error_string;

    kofrel_handle() = default;
    kofrel_handle(uint32_t kind_magic, const kofrel_handle_ops *kind_ops)
        : magic(kind_magic), ops(kind_ops) {}
    kofrel_handle(const kofrel_handle &) = delete;
    kofrel_handle &operator=(const kofrel_handle &) = delete;
    ~kofrel_handle() = default; /* each kind's finish releases its own type */
};

namespace kofrel {

/* Aborts the process with an "INTERNAL ERROR" message on a wrong handle
 * kind or a state outside allowed_states. */
void check_magic(kofrel_handle *h, uint32_t expected_magic, uint32_t allowed_states,
                 const char *function);

/* Writes the whole text to descriptor 2 with plain writes. */
void write_stderr(const char *text);

/* Writes "Fatal Internal Error in kofrel: " and the message, then exits. */
[[noreturn]] void fatal_exit(int status, const char *message);

/* Scans the next option addressed to module; see kofrel_util.cpp. */
int parse_options(const char *text, const char *module, int key_capacity, char *key,
                  int value_capacity, char *value);

} // namespace kofrel

/* The bytes of a header field as text that may stand in a message: cut
 * after the last byte that is not a NUL, with every other byte outside
 * printable ASCII shown as '?'.  Held in place, so that a reader can keep
 * it for a later message without allocating; longer fields are cut. */
class kofrel_field_text {
public:
    explicit kofrel_field_text(std::string_view bytes) noexcept;
    const char *c_str() const noexcept { return text_; }

private:
    char text_[33];
};

namespace kofrel {

/* The worst (lowest) of two status codes. */
constexpr int worst_status(int a, int b) { return a < b ? a : b; }

/* One check for every length or offset taken from an archive: true when
 * `offset + length` lies within `limit` without overflow.  Readers use it
 * before any arithmetic on sizes that came from the input. */
constexpr bool fits(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

/* Copies up to `length` bytes from the file `in` at `in_offset` to `out` at
 * `out_offset` (negative: at out's own position, which then advances),
 * inside the kernel; neither descriptor's position is used otherwise.
 * Returns the count, short when `in` ends first.  `*error` is 0, or the
 * errno of the call that stopped the copy; 0 copied with an error that
 * `kernel_copy_unsupported` accepts means that the kernel cannot
 * copy between these files and the caller must move the bytes itself. */
int64_t kernel_copy(int in, int64_t in_offset, int out, int64_t out_offset, int64_t length,
                    int *error);
bool kernel_copy_unsupported(int error);

/* In-kernel copies of file data, for the helpers that move a member
 * between a file and an archive.  Each copies at most `length` bytes with
 * kernel_copy and returns the count, which is 0 when the kernel cannot
 * copy between these files (the caller then moves the bytes itself), or a
 * negative status with the error recorded on the handle.
 *
 * The disk writer `ad` (any other handle gets 0) writes the entry's data
 * at `offset` (negative: where the last data call ended) from `source` at
 * `source_offset`; sparse extraction is left to the ordinary data calls. */
int64_t write_disk_copy_from_fd(kofrel_handle *ad, int64_t offset, int source,
                                int64_t source_offset, int64_t length);

/* When the archive cannot be read on inside an entry: the disk writer `ad`
 * makes the entry's file now if it had put the creation off, so that a
 * header that would have failed fails before the read's failure is told.
 * Returns the header's status (KOFREL_OK for any other handle or entry). */
int write_disk_settle_header(kofrel_handle *ad);

/* Lowers the cpio reader's caps on the hard-link groups it holds (which
 * lie near a million groups otherwise) for tests; a read handle with the
 * cpio reader registered. */
void read_cpio_set_link_limits(kofrel_handle *h, size_t groups, uint64_t name_bytes);

} // namespace kofrel

#endif /* KOFREL_PRIVATE_H_INCLUDED */
