/*
 * Extraction helpers of the read handle: an entry's data into a descriptor
 * (holes kept by seeking, or written as zeros where the descriptor cannot
 * seek), and an entry with its data onto disk through a disk writer, the
 * handle's own or the caller's.  Problems of the disk writer come back no
 * worse than KOFREL_WARN, so that one bad member does not end a run; read
 * errors from the archive come back as they are.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "kofrel_read_private.h"
#include "kofrel_write_disk_fd.h" /* write_fully */

namespace {

/* Finishing a disk writer also applies its pending directory fixups. */
struct disk_writer_finisher {
    void operator()(kofrel_handle *ad) const noexcept { kofrel_write_finish(ad); }
};
using disk_writer_ptr = std::unique_ptr<kofrel_handle, disk_writer_finisher>;

struct extraction_state : kofrel_state {
    disk_writer_ptr ad; /* the handle's own disk writer */
    void (*extract_progress)(void *) = nullptr;
    void *extract_progress_user_data = nullptr;
};

extraction_state *existing_state(kofrel_read *a) {
    return static_cast<extraction_state *>(a->extract.get());
}

/* Run by the read handle's close: the disk writer's close applies its
 * pending directory fixups. */
int cleanup_extract(kofrel_read *a) {
    extraction_state *state = existing_state(a);
    int status = KOFREL_OK;
    if (state != nullptr && state->ad)
        status = kofrel_write_finish(state->ad.release());
    a->extract.reset();
    return status;
}

extraction_state *get_state(kofrel_read *a) {
    if (extraction_state *state = existing_state(a); state != nullptr)
        return state;
    try {
        a->extract = std::make_unique<extraction_state>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    a->cleanup_extract = cleanup_extract;
    return existing_state(a);
}

int cap_at_warn(int status) { return status < KOFREL_WARN ? KOFREL_WARN : status; }

bool write_zeros(int fd, uint64_t count) {
    static const char zeros[65536] = {};
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        if (!kofrel::write_fully(fd, zeros, n))
            return false;
        count -= n;
    }
    return true;
}

/* ---- Copying data into the disk writer ---------------------------------- */

/* Below this, member data is cheaper to take through the read-ahead, which
 * fetches the members that follow in the same read. */
constexpr int64_t min_kernel_copy = 1 << 20;

/* Moves the entry's next stored bytes from the archive file into the disk
 * writer inside the kernel, when both ends allow it.  Returns true when
 * bytes moved (the caller then looks again), false when the ordinary data
 * calls must go on; `status` gets the outcome, and `writer_failed` tells
 * whose it is. */
bool copy_in_kernel(kofrel_read *a, kofrel_handle *ad, int *status, bool *writer_failed) {
    *status = KOFREL_OK;
    const kofrel::read_format_ops *format = a->format != nullptr ? a->format->ops : nullptr;
    if (a->client_file_fd < 0 || format == nullptr || format->stored_data == nullptr ||
        a->state != KOFREL_STATE_DATA || !kofrel::read_client_drained(a))
        return false;
    int64_t entry_offset = 0;
    const int64_t stored = format->stored_data(a, &entry_offset);
    if (stored < min_kernel_copy)
        return false;
    const off_t source_offset = ::lseek(a->client_file_fd, 0, SEEK_CUR);
    if (source_offset < 0)
        return false;
    const int64_t copied =
        kofrel::write_disk_copy_from_fd(ad, entry_offset, a->client_file_fd, source_offset, stored);
    if (copied < 0) {
        *writer_failed = true;
        *status = cap_at_warn(static_cast<int>(copied));
        return false;
    }
    if (copied == 0)
        return false;
    *status = format->stored_data_taken(a, copied);
    if (*status != KOFREL_OK)
        a->state = KOFREL_STATE_FATAL; /* the stream position is lost */
    return *status == KOFREL_OK;
}

/* A read that failed inside the entry's data leaves the file on disk
 * without the rest of it, which the message says after the reason
 * (kofrel_set_error adds to the text already recorded).  A file whose
 * creation the disk writer put off is made first: when its header fails
 * there is no file, the failure is the header's (KOFREL_FAILED or worse,
 * from the writer), and the read fails again at the next header, as it
 * does after a header refused at once. */
int data_cut_short(kofrel_read *a, kofrel_handle *ad, int status, bool *writer_failed) {
    const int header = kofrel::write_disk_settle_header(ad);
    if (header < KOFREL_WARN) {
        *writer_failed = true;
        return header;
    }
    if (a->error_text != nullptr)
        kofrel_set_error(a, a->error_number, "; file is incomplete");
    return status;
}

void report_progress(kofrel_read *a) {
    const extraction_state *state = existing_state(a);
    if (state != nullptr && state->extract_progress != nullptr)
        state->extract_progress(state->extract_progress_user_data);
}

/* The entry's data into the writer; a problem of the writer comes back no
 * worse than KOFREL_WARN, with `writer_failed` set and its message left
 * in the writer. */
int move_data(kofrel_read *a, kofrel_handle *ad, bool *writer_failed) {
    for (;;) {
        int status = KOFREL_OK;
        if (copy_in_kernel(a, ad, &status, writer_failed)) {
            report_progress(a);
            continue;
        }
        if (status != KOFREL_OK)
            return *writer_failed ? status : data_cut_short(a, ad, status, writer_failed);
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        int r = kofrel_read_data_block(a, &block, &size, &offset);
        if (r == KOFREL_EOF)
            return KOFREL_OK;
        if (r != KOFREL_OK)
            return data_cut_short(a, ad, r, writer_failed);
        r = cap_at_warn(static_cast<int>(kofrel_write_data_block(ad, block, size, offset)));
        if (r != KOFREL_OK) {
            *writer_failed = true;
            return r;
        }
        report_progress(a);
    }
}

int copy_data(kofrel_read *a, kofrel_handle *ad) {
    bool writer_failed = false;
    const int r = move_data(a, ad, &writer_failed);
    if (!writer_failed)
        return r;
    kofrel_copy_error(a, ad);
    return cap_at_warn(r); /* a header that failed late, as one that failed at once */
}

} // namespace

/* ---- Data into a descriptor ---------------------------------------------- */

/* Holes are skipped by seeking forward; a descriptor that cannot seek (a
 * pipe, a terminal) gets them as zero bytes.  Positions count from where
 * the descriptor stood when the entry started. */
namespace {

/* Where the output stands, counted from where the descriptor stood when the
 * entry started. */
struct fd_output {
    int fd;
    off_t start;
    bool can_seek;
    int64_t offset = 0;
};

/* Moves the output forward over a hole of `hole` bytes: by seeking where
 * the descriptor allows it, else by writing zero bytes.  At the end of the
 * entry a regular file is extended to its full size, so that a trailing
 * hole is not lost. */
int pass_hole(kofrel_read *a, fd_output *out, int64_t hole, bool at_end) {
    if (out->can_seek) {
        const off_t now = ::lseek(out->fd, hole, SEEK_CUR);
        if (now < 0 && errno != ESPIPE) {
            kofrel_set_error(a, errno, "Seek error");
            return KOFREL_FATAL;
        }
        if (now < 0) {
            out->can_seek = false;
        } else if (now != out->start + out->offset + hole) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "Seek error");
            return KOFREL_FATAL;
        } else {
            struct stat st;
            if (at_end && ::fstat(out->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < now &&
                ::ftruncate(out->fd, now) != 0) {
                kofrel_set_error(a, errno, "Write error");
                return KOFREL_FATAL;
            }
            out->offset += hole;
            return KOFREL_OK;
        }
    }
    if (!write_zeros(out->fd, static_cast<uint64_t>(hole))) {
        kofrel_set_error(a, errno, "Write error");
        return KOFREL_FATAL;
    }
    out->offset += hole;
    return KOFREL_OK;
}

} // namespace

extern "C" int kofrel_read_data_into_fd(kofrel_handle *h, int fd) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_DATA, "kofrel_read_data_into_fd");
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    fd_output out{fd, start, start >= 0};
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        const int r = kofrel_read_data_block(a, &block, &size, &offset);
        if (r != KOFREL_OK && r != KOFREL_EOF)
            return r;
        if (offset < out.offset && (r == KOFREL_OK || offset != 0)) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
            return KOFREL_FATAL;
        }
        /* The end of data may stand beyond the last block: a trailing hole. */
        if (offset > out.offset) {
            const int hole_status = pass_hole(a, &out, offset - out.offset, r == KOFREL_EOF);
            if (hole_status != KOFREL_OK)
                return hole_status;
        }
        if (r == KOFREL_EOF)
            return KOFREL_OK;
        if (!kofrel::write_fully(fd, static_cast<const char *>(block), size)) {
            kofrel_set_error(a, errno, "Write error");
            return KOFREL_FATAL;
        }
        out.offset = offset + static_cast<int64_t>(size);
    }
}

/* ---- Extraction ------------------------------------------------------------ */

extern "C" int kofrel_read_extract2(kofrel_handle *h, kofrel_entry *entry, kofrel_handle *ad) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_extract2");
    if (a->skip_file_set)
        kofrel_write_disk_set_skip_file(ad, a->skip_file_dev, a->skip_file_ino);
    else
        kofrel_write_disk_set_skip_file(ad, 0, 0);

    int r = cap_at_warn(kofrel_write_header(ad, entry));
    if (r != KOFREL_OK)
        kofrel_copy_error(a, ad);
    else
        r = copy_data(a, ad);

    const int r2 = cap_at_warn(kofrel_write_finish_entry(ad));
    if (r2 != KOFREL_OK && r == KOFREL_OK)
        kofrel_copy_error(a, ad);
    return kofrel::worst_status(r, r2);
}

extern "C" int kofrel_read_extract(kofrel_handle *h, kofrel_entry *entry, int flags) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_extract");
    extraction_state *state = get_state(a);
    if (state != nullptr && !state->ad) {
        disk_writer_ptr ad(kofrel_write_disk_new());
        if (ad && kofrel_write_disk_set_standard_lookup(ad.get()) == KOFREL_OK)
            state->ad = std::move(ad);
    }
    if (state == nullptr || !state->ad) {
        /* Nothing stays behind, so that a later call tries again. */
        if (state != nullptr && state->extract_progress == nullptr) {
            a->extract.reset();
            a->cleanup_extract = nullptr;
        }
        kofrel_set_error(a, ENOMEM, "Can't extract");
        return KOFREL_FATAL;
    }
    kofrel_write_disk_set_options(state->ad.get(), flags);
    return kofrel_read_extract2(a, entry, state->ad.get());
}

extern "C" void kofrel_read_extract_set_progress_callback(kofrel_handle *h,
                                                          void (*progress)(void *),
                                                          void *user_data) {
    kofrel_read *a =
        kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_extract_set_progress_callback");
    extraction_state *state = get_state(a);
    if (state == nullptr)
        return; /* out of memory: extraction will report it */
    state->extract_progress = progress;
    state->extract_progress_user_data = user_data;
}

extern "C" int kofrel_read_data_into_writer(kofrel_handle *h, kofrel_handle *ad,
                                            int *writer_failed) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_DATA, "kofrel_read_data_into_writer");
    bool failed = false;
    const int r = move_data(a, ad, &failed);
    if (writer_failed != nullptr)
        *writer_failed = failed;
    return r;
}
