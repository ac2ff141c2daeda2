/*
 * Version queries, the error record, the fatal-error exit, the option-string
 * scanner and the calls dispatched through a handle's operation table.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

#include "kofrel_private.h"

/* ---- Version ---------------------------------------------------------- */

extern "C" int kofrel_version_number(void) { return KOFREL_VERSION_NUMBER; }
extern "C" const char *kofrel_version_string(void) { return KOFREL_VERSION_STRING; }
extern "C" int kofrel_version_stamp(void) { return KOFREL_VERSION_NUMBER; }
extern "C" const char *kofrel_version(void) { return KOFREL_VERSION_STRING; }
extern "C" int kofrel_api_version(void) { return KOFREL_API_VERSION; }
extern "C" int kofrel_api_feature(void) { return KOFREL_API_FEATURE; }

/* ---- Fatal exit -------------------------------------------------------- */

/* Plain writes to descriptor 2: this also runs when memory is gone. */
void kofrel::write_stderr(const char *text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(2, text, left);
        if (n < 1) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void kofrel::fatal_exit(int status, const char *message) {
    kofrel::write_stderr("Fatal Internal Error in kofrel: ");
    kofrel::write_stderr(message);
    kofrel::write_stderr("\n");
    std::exit(status);
}

/* ---- Accessors --------------------------------------------------------- */

extern "C" int kofrel_errno(kofrel_handle *h) { return h->error_number; }

extern "C" const char *kofrel_error_string(kofrel_handle *h) {
    if (h->error_text != nullptr && h->error_text[0] != '\0')
        return h->error_text;
    return "(Empty error message)";
}

extern "C" int kofrel_file_count(kofrel_handle *h) { return h->file_count; }
extern "C" int kofrel_format(kofrel_handle *h) { return h->format_code; }
extern "C" const char *kofrel_format_name(kofrel_handle *h) { return h->format_name; }
extern "C" int kofrel_compression(kofrel_handle *h) { return h->compression_code; }
extern "C" const char *kofrel_compression_name(kofrel_handle *h) { return h->compression_name; }
extern "C" int64_t kofrel_position_compressed(kofrel_handle *h) { return h->compressed_position; }
extern "C" int64_t kofrel_position_uncompressed(kofrel_handle *h) {
    return h->uncompressed_position;
}

/* ---- Error record ------------------------------------------------------ */

extern "C" void kofrel_clear_error(kofrel_handle *h) {
    kofrel::string_empty(&h->error_string);
    h->error_text = nullptr;
}

namespace {

/* Text that begins with a separator of its own (": ...", "; ...",
 * ", ...") carries on the message before it rather than starting one. */
bool continues_message(std::string_view text) {
    return !text.empty() && (text[0] == ':' || text[0] == ';' || text[0] == ',');
}

} // namespace

/* Messages accumulate until the next clear, so that one operation may add
 * what it was doing to what an inner step reported; each new message is
 * set off from the one before by ": ". */
extern "C" void kofrel_set_error(kofrel_handle *h, int error_number, const char *format, ...) {
    h->error_number = error_number;
    if (format == nullptr) {
        h->error_text = nullptr;
        return;
    }
    kofrel_string added;
    va_list ap;
    va_start(ap, format);
    kofrel::string_vsprintf(&added, format, ap);
    va_end(ap);
    /* A record without a message (cleared, or set without one) starts
     * afresh: what its storage still holds was never reported with it. */
    if (h->error_text == nullptr)
        kofrel::string_empty(&h->error_string);
    else if (!h->error_string.empty() && !added.empty() && !continues_message(added.view()))
        kofrel::string_cat(&h->error_string, ": ");
    kofrel::string_concat(&h->error_string, &added);
    h->error_text = h->error_string.c_str();
}

kofrel_field_text::kofrel_field_text(std::string_view bytes) noexcept {
    while (!bytes.empty() && bytes.back() == '\0')
        bytes.remove_suffix(1);
    const size_t n = std::min(bytes.size(), sizeof text_ - 1);
    for (size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        text_[i] = c >= ' ' && c <= '~' ? c : '?';
    }
    text_[n] = '\0';
}

/* A source without a message leaves the destination without one, rather
 * than with whatever text it held before. */
extern "C" void kofrel_copy_error(kofrel_handle *dst, kofrel_handle *src) {
    dst->error_number = src->error_number;
    if (src->error_text == nullptr) {
        kofrel_clear_error(dst);
        return;
    }
    kofrel::string_copy(&dst->error_string, &src->error_string);
    dst->error_text = dst->error_string.c_str();
}

/* ---- Dispatch through the operation table ------------------------------ */

/* A call whose slot the handle kind leaves empty is refused, not followed. */
static int refuse_unsupported(kofrel_handle *h, const char *function) {
    if (h == nullptr)
        return KOFREL_FATAL;
    kofrel_clear_error(h);
    kofrel_set_error(h, KOFREL_ERRNO_PROGRAMMER, "%s is not supported by this kind of handle",
                     function);
    return KOFREL_FATAL;
}

static bool has_ops(const kofrel_handle *h) { return h != nullptr && h->ops != nullptr; }

extern "C" int kofrel_read_close(kofrel_handle *h) {
    if (!has_ops(h) || h->ops->close == nullptr)
        return refuse_unsupported(h, "kofrel_read_close");
    return h->ops->close(h);
}

extern "C" int kofrel_read_finish(kofrel_handle *h) {
    if (h == nullptr)
        return KOFREL_OK;
    if (!has_ops(h) || h->ops->finish == nullptr)
        return refuse_unsupported(h, "kofrel_read_finish");
    return h->ops->finish(h);
}

extern "C" int kofrel_write_close(kofrel_handle *h) {
    if (!has_ops(h) || h->ops->close == nullptr)
        return refuse_unsupported(h, "kofrel_write_close");
    return h->ops->close(h);
}

extern "C" int kofrel_write_finish(kofrel_handle *h) {
    if (h == nullptr)
        return KOFREL_OK;
    if (!has_ops(h) || h->ops->finish == nullptr)
        return refuse_unsupported(h, "kofrel_write_finish");
    return h->ops->finish(h);
}

/* The count includes entries that the format writer goes on to refuse. */
extern "C" int kofrel_write_header(kofrel_handle *h, kofrel_entry *entry) {
    if (!has_ops(h) || h->ops->write_header == nullptr)
        return refuse_unsupported(h, "kofrel_write_header");
    ++h->file_count;
    return h->ops->write_header(h, entry);
}

extern "C" int kofrel_write_finish_entry(kofrel_handle *h) {
    if (!has_ops(h) || h->ops->finish_entry == nullptr)
        return refuse_unsupported(h, "kofrel_write_finish_entry");
    return h->ops->finish_entry(h);
}

extern "C" ssize_t kofrel_write_data(kofrel_handle *h, const void *buffer, size_t size) {
    if (!has_ops(h) || h->ops->write_data == nullptr)
        return refuse_unsupported(h, "kofrel_write_data");
    return h->ops->write_data(h, buffer, size);
}

extern "C" ssize_t kofrel_write_data_block(kofrel_handle *h, const void *buffer, size_t size,
                                           int64_t offset) {
    if (!has_ops(h) || h->ops->write_data_block == nullptr)
        return refuse_unsupported(h, "kofrel_write_data_block");
    return h->ops->write_data_block(h, buffer, size, offset);
}

/* ---- Option strings ---------------------------------------------------- */

/*
 * A comma-separated list of items "[!][module:]key[=value]".  Each call
 * returns the next item addressed to `module` (or to no module): the count
 * of characters consumed through it, 0 when none is left, -1 on a syntax
 * error anywhere on the way.
 */
namespace {

enum class option_scan {
    start,             /* before an item */
    name,              /* reading a key or a module name */
    name_after_module, /* reading the key after "module:" */
    value,             /* reading the text after "=" */
};

struct option_item {
    char *key;
    char *value;
    int key_capacity;
    int value_capacity;
    int key_length = 0;
    int value_length = 0;
    bool negated = false;
    bool matches = true;

    void reset() {
        key_length = value_length = 0;
        negated = false;
        matches = true;
    }
    /* A bare key means "1"; a negated one has an empty value. */
    void default_value() {
        value_length = 0;
        if (!negated)
            value[value_length++] = '1';
    }
    void terminate() {
        key[key_length] = '\0';
        value[value_length] = '\0';
    }
};

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

} // namespace

int kofrel::parse_options(const char *text, const char *module, int key_capacity, char *key,
                          int value_capacity, char *value) {
    if (key_capacity < 2 || value_capacity < 2)
        return -1;
    option_item item{key, value, key_capacity, value_capacity};
    option_scan state = option_scan::start;
    int consumed = 0;
    for (;; ++consumed) {
        if (state == option_scan::start) {
            item.reset();
            state = option_scan::name;
        }
        const char c = text[consumed];
        if (c == '\0')
            break;
        if (c == ' ')
            continue;
        if (state == option_scan::value) {
            if (c == ',') {
                if (item.value_length == 0)
                    return -1;
                if (item.matches) {
                    item.terminate();
                    return consumed + 1;
                }
                state = option_scan::start;
            } else {
                if (item.value_length >= item.value_capacity - 1)
                    return -1;
                item.value[item.value_length++] = c;
            }
            continue;
        }
        /* name or name_after_module */
        if (is_key_char(c)) {
            if (item.key_length == 0 && !(c >= 'a' && c <= 'z'))
                return -1;
            if (item.key_length >= item.key_capacity - 1)
                return -1;
            item.key[item.key_length++] = c;
        } else if (c == '!') {
            if (item.key_length != 0)
                return -1;
            item.negated = true;
        } else if (c == ',') {
            if (item.key_length == 0)
                return -1;
            item.default_value();
            if (item.matches) {
                item.terminate();
                return consumed + 1;
            }
            state = option_scan::start;
        } else if (c == ':') {
            if (state == option_scan::name_after_module || item.key_length == 0 || item.negated)
                return -1;
            const std::string_view named(item.key, static_cast<size_t>(item.key_length));
            if (module == nullptr || named != module)
                item.matches = false;
            item.key_length = 0;
            state = option_scan::name_after_module;
        } else if (c == '=') {
            if (item.key_length == 0 || item.negated)
                return -1;
            state = option_scan::value;
        } else {
            return -1;
        }
    }
    switch (state) {
    case option_scan::start:
        return 0;
    case option_scan::name:
    case option_scan::name_after_module:
        if (item.key_length == 0)
            return 0;
        item.default_value();
        break;
    case option_scan::value:
        if (item.value_length == 0)
            return -1;
        break;
    }
    if (!item.matches)
        return 0;
    item.terminate();
    return consumed;
}

/* ---- Copies inside the kernel ------------------------------------------ */

namespace {

constexpr int64_t page_size = 4096;
constexpr int large_pipe = 1 << 20;
constexpr int64_t largest_call = 1 << 30;

/* Both ends of a pipe, closed on every return. */
struct pipe_pair {
    int fds[2] = {-1, -1};
    ~pipe_pair() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

int64_t copy_by_copy_file_range(int in, loff_t from, int out, int64_t out_offset,
                                int64_t length, int *error) {
    loff_t to = out_offset;
    loff_t *to_pointer = out_offset >= 0 ? &to : nullptr;
    int64_t copied = 0;
    while (copied < length) {
        const auto piece = static_cast<size_t>(std::min(length - copied, largest_call));
        const ssize_t n = ::copy_file_range(in, &from, out, to_pointer, piece, 0);
        if (n > 0)
            copied += n;
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            *error = errno;
            break;
        }
    }
    return copied;
}

/* Moves the pipe's `held` bytes into `out`; false with *error set when a
 * write fails. */
bool drain_pipe(int pipe_out, int out, loff_t *to, size_t held, int64_t *copied, int *error) {
    while (held > 0) {
        const ssize_t n = ::splice(pipe_out, nullptr, out, to, held, SPLICE_F_MOVE);
        if (n > 0) {
            held -= static_cast<size_t>(n);
            *copied += n;
        } else if (n == 0 || errno != EINTR) {
            *error = n == 0 ? EIO : errno;
            return false;
        }
    }
    return true;
}

/* Through a large pipe of our own: `splice` moves page references into
 * it and writes them out in one pass, which copy_file_range does in small
 * steps that cost twice as much when the two offsets sit at different
 * places within a page.  Returns -1, with nothing done, when no pipe can
 * be made. */
int64_t copy_by_splice(int in, loff_t from, int out, int64_t out_offset, int64_t length,
                       int *error) {
    pipe_pair p;
    if (::pipe2(p.fds, O_CLOEXEC) != 0)
        return -1;
    int capacity = ::fcntl(p.fds[1], F_SETPIPE_SZ, large_pipe);
    if (capacity <= 0)
        capacity = ::fcntl(p.fds[1], F_GETPIPE_SZ);
    if (capacity <= 0)
        return -1;
    loff_t to = out_offset;
    loff_t *to_pointer = out_offset >= 0 ? &to : nullptr;
    int64_t copied = 0;
    while (copied < length) {
        const auto piece = static_cast<size_t>(std::min<int64_t>(length - copied, capacity));
        const ssize_t n = ::splice(in, &from, p.fds[1], nullptr, piece, SPLICE_F_MOVE);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            break;
        }
        if (!drain_pipe(p.fds[0], out, to_pointer, static_cast<size_t>(n), &copied, error))
            break;
    }
    return copied;
}

} // namespace

bool kofrel::kernel_copy_unsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF || error == ETXTBSY;
}

int64_t kofrel::kernel_copy(int in, int64_t in_offset, int out, int64_t out_offset, int64_t length,
                            int *error) {
    *error = 0;
    if (length <= 0 || in_offset < 0)
        return 0;
    const int64_t out_position = out_offset >= 0 ? out_offset : ::lseek(out, 0, SEEK_CUR);
    if (out_position >= 0 && (out_position - in_offset) % page_size != 0) {
        const int64_t copied = copy_by_splice(in, in_offset, out, out_offset, length, error);
        if (copied > 0 || (copied == 0 && !kofrel::kernel_copy_unsupported(*error)))
            return copied;
        *error = 0; /* no pipe, or no splice between these files: try the other way */
    }
    return copy_by_copy_file_range(in, in_offset, out, out_offset, length, error);
}
