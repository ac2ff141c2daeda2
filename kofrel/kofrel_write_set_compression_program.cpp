/*
 * The external-program compressor: the archive's bytes go through a child
 * process, and everything the child prints goes to the client as it comes,
 * neither blocked nor padded.
 *
 * A write that the child cannot take now turns into reading its output
 * (which is what it is waiting to get rid of), or into a wait for either
 * pipe, so the two never wait for each other.  The child taking nothing
 * or going away before the archive is through is an error, never a loss
 * of data that nobody hears of; so is its ending with a failure.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/wait.h>

#include "kofrel_child.h"
#include "kofrel_write_compressor.h"

namespace {

/* The configuration of the selection call.  The description stays with
 * it, since the handle goes on naming its compression after the child is
 * gone. */
struct program_config final : kofrel_state {
    kofrel::command_line command;
    std::string text;        /* the command as messages name it */
    std::string description; /* "Program: " and the command */
};

struct program_compressor final : kofrel_state {
    const program_config *config = nullptr;
    kofrel::child_process child;
    std::unique_ptr<char[]> buffer; /* the child's output, one block at a time */
    size_t buffer_size = 0;
    /* A write failed: the archive is incomplete, which every later write
     * and the close report. */
    bool failed = false;

    /* A handle given up without its finish still leaves no zombie. */
    ~program_compressor() override {
        kofrel::close_pipe(child.to_child);
        kofrel::close_pipe(child.from_child);
        int ignored;
        if (child.pid > 0)
            kofrel::wait_child(child.pid, &ignored);
    }
};

program_compressor *state_of(kofrel_write *a) {
    return kofrel::write_compressor_state<program_compressor>(a);
}

/* A program that could not be run is why its pipe broke. */
int pipe_failed(kofrel_write *a, const program_compressor *s, const char *what, int error_number) {
    if (s->child.exec_errno != 0)
        error_number = s->child.exec_errno;
    if (error_number == EPIPE)
        kofrel_set_error(a, error_number, "%s (command \"%s\" stopped reading its input)", what,
                         s->config->text.c_str());
    else
        kofrel_set_error(a, error_number, "%s (command \"%s\": %s)", what, s->config->text.c_str(),
                         std::strerror(error_number));
    return KOFREL_FATAL;
}

/* One read of the child's output, handed to the client: 1 when bytes went
 * out, 0 when the output has ended, KOFREL_RETRY when the child has none
 * now, KOFREL_FATAL with the message set on failure. */
int pass_child_output(kofrel_write *a, program_compressor *s) {
    const ssize_t got = kofrel::child_read(s->child.from_child, s->buffer.get(), s->buffer_size);
    if (got > 0)
        return kofrel::write_client(a, s->buffer.get(), static_cast<size_t>(got)) == KOFREL_OK
                   ? 1
                   : KOFREL_FATAL;
    const int error_number = errno;
    if (got == 0 || error_number == EPIPE)
        return 0;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK)
        return KOFREL_RETRY;
    kofrel_set_error(a, error_number, "Read from filter failed unexpectedly.");
    return KOFREL_FATAL;
}

/* One attempt to pass `length` (> 0) bytes to the child: the count it
 * took, or KOFREL_FATAL with the message set. */
ssize_t write_to_child(kofrel_write *a, program_compressor *s, const char *bytes, size_t length) {
    for (;;) {
        if (s->child.to_child < 0)
            return pipe_failed(a, s, "Can't write to filter", EPIPE);
        const ssize_t written = kofrel::child_write(s->child.to_child, bytes, length);
        if (written > 0)
            return written;
        const int error_number = errno;
        if (written == 0) {
            /* Taking nothing is no progress that can ever end. */
            kofrel::close_pipe(s->child.to_child);
            kofrel::set_blocking(s->child.from_child);
            return pipe_failed(a, s, "Can't write to filter", EIO);
        }
        if (error_number != EAGAIN && error_number != EWOULDBLOCK)
            return pipe_failed(a, s, "Can't write to filter", error_number);
        if (s->child.from_child < 0) {
            kofrel::set_blocking(s->child.to_child);
            kofrel::check_child(s->child.to_child, -1);
            continue;
        }
        const int passed = pass_child_output(a, s);
        if (passed == KOFREL_FATAL)
            return KOFREL_FATAL;
        if (passed == 0) {
            kofrel::close_pipe(s->child.from_child);
            kofrel::set_blocking(s->child.to_child);
        } else if (passed == KOFREL_RETRY) {
            kofrel::check_child(s->child.to_child, s->child.from_child);
        }
    }
}

int earlier_failure(kofrel_write *a) {
    if (a->error_text == nullptr)
        kofrel_set_error(a, EIO, "Can't write to filter");
    return KOFREL_FATAL;
}

int program_write(kofrel_write *a, const void *bytes, size_t length) {
    if (a->client_writer == nullptr)
        return kofrel::write_no_client_writer(a);
    program_compressor *s = state_of(a);
    if (s->failed)
        return earlier_failure(a);
    auto p = static_cast<const char *>(bytes);
    for (size_t rest = length; rest > 0;) {
        const ssize_t taken = write_to_child(a, s, p, rest);
        if (taken < 0) {
            s->failed = true;
            return KOFREL_FATAL;
        }
        p += taken;
        rest -= static_cast<size_t>(taken);
    }
    a->uncompressed_position += static_cast<int64_t>(length);
    return KOFREL_OK;
}

/* Everything the child still prints once its input is closed. */
int drain_child(kofrel_write *a, program_compressor *s) {
    kofrel::close_pipe(s->child.to_child);
    kofrel::set_blocking(s->child.from_child);
    while (s->child.from_child >= 0) {
        const int passed = pass_child_output(a, s);
        if (passed == KOFREL_FATAL)
            return KOFREL_FATAL;
        if (passed == 0)
            kofrel::close_pipe(s->child.from_child);
        else if (passed == KOFREL_RETRY)
            kofrel::check_child(-1, s->child.from_child);
    }
    return KOFREL_OK;
}

int end_child(kofrel_write *a, program_compressor *s) {
    kofrel::close_pipe(s->child.to_child);
    kofrel::close_pipe(s->child.from_child);
    int wait_status = 0;
    const bool waited = kofrel::wait_child(s->child.pid, &wait_status);
    s->child.pid = 0;
    if (waited && wait_status == 0)
        return KOFREL_OK;
    char outcome[1024];
    if (waited)
        kofrel::child_outcome(s->child, wait_status, s->config->text.c_str(), outcome,
                              sizeof outcome);
    else
        std::snprintf(outcome, sizeof outcome, "Child process exited badly (command \"%s\")",
                      s->config->text.c_str());
    kofrel_set_error(a, EIO, "Filter exited with failure. %s", outcome);
    return KOFREL_FATAL;
}

int program_finish(kofrel_write *a) {
    program_compressor *s = state_of(a);
    if (s == nullptr)
        return KOFREL_OK;
    int r = a->client_writer == nullptr ? kofrel::write_no_client_writer(a)
            : s->failed                 ? earlier_failure(a)
                                        : drain_child(a, s);
    /* A failure reported already stays the one reported. */
    const int ended = end_child(a, s);
    if (r == KOFREL_OK)
        r = ended;
    a->compressor.data.reset();
    return r;
}

int program_init(kofrel_write *a) {
    int r = kofrel::write_open_client(a);
    if (r != KOFREL_OK)
        return r;
    const auto *config = kofrel::write_compressor_config<program_config>(a);
    std::unique_ptr<program_compressor> s;
    try {
        s = std::make_unique<program_compressor>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for compression");
        return KOFREL_FATAL;
    }
    s->config = config;
    a->compression_code = KOFREL_COMPRESSION_PROGRAM;
    a->compression_name = config->description.c_str();
    s->buffer_size = a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block)
                                            : kofrel_compressor_output::unblocked_size;
    try {
        s->buffer = std::make_unique_for_overwrite<char[]>(s->buffer_size);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
        return KOFREL_FATAL;
    }
    if (!kofrel::create_child(config->command, &s->child)) {
        kofrel_set_error(a, EINVAL, "Can't initialise filter");
        return KOFREL_FATAL;
    }
    a->compressor.data = std::move(s);
    a->compressor.write = program_write;
    return KOFREL_OK;
}

constexpr kofrel::write_compressor_ops program_ops = {
    .name = "program",
    .code = KOFREL_COMPRESSION_PROGRAM,
    .init = program_init,
    .finish = program_finish,
};

} // namespace

int kofrel::write_set_compression_program_command(kofrel_handle *h, command_line command) {
    kofrel_write *a =
        kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_program");
    std::unique_ptr<program_config> config;
    try {
        config = std::make_unique<program_config>();
        config->text = kofrel::command_text(command);
        config->description = "Program: " + config->text;
        config->command = std::move(command);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Out of memory");
        return KOFREL_FATAL;
    }
    kofrel::install_compressor(a, program_ops, std::move(config));
    return KOFREL_OK;
}

extern "C" int kofrel_write_set_compression_program(kofrel_handle *h, const char *command) {
    try {
        return kofrel::write_set_compression_program_command(
            h, kofrel::command_line{command != nullptr ? command : ""});
    } catch (const std::bad_alloc &) {
        kofrel_set_error(h, ENOMEM, "Out of memory");
        return KOFREL_FATAL;
    }
}
