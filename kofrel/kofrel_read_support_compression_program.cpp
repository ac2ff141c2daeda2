/*
 * The external-program read filter: the bytes of the stage below go
 * through a child process, and what the child prints is this stage's
 * output.
 *
 * The parent never blocks on one pipe while the child is blocked on the
 * other: the child's output is read while there is any; only when it has
 * none is more input written, and a write that would block waits for
 * either pipe.  Once the input below ends, the child's input is closed and
 * its output read until it ends; then the child is reaped, and how it
 * ended decides whether that end is a success.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/wait.h>

#include "kofrel_child.h"
#include "kofrel_read_private.h"

namespace {

constexpr size_t OUTPUT_BUFFER_SIZE = 65536;

/* A bidder's configuration: the command and the bytes its input must
 * begin with (none: any input, once). */
struct program_bidder final : kofrel_state {
    kofrel::command_line command;
    std::string signature;
    bool inhibit = false; /* a bidder without signature has had its one win */
};

/* How the child ended, once it is reaped: the same outcome for every
 * later call, with its message (made without allocating). */
struct reaped_child {
    bool done = false;
    int status = KOFREL_OK;
    char message[1024] = "";
};

struct program_reader final : kofrel_state {
    std::string command;     /* as messages name it */
    std::string description; /* "Program: " and the command: the stage's name */
    kofrel::child_process child;
    /* The child stopped taking its input while some was left. */
    bool input_refused = false;
    reaped_child reaped;
    kofrel_held_failure failure;
    std::unique_ptr<char[]> buffer;

    /* A stage given up without its close still leaves no zombie. */
    ~program_reader() override {
        kofrel::close_pipe(child.to_child);
        kofrel::close_pipe(child.from_child);
        int ignored;
        if (child.pid > 0)
            kofrel::wait_child(child.pid, &ignored);
    }
};

int program_bid(kofrel_read_filter_bidder *self, kofrel_read_filter *below) {
    auto *config = static_cast<program_bidder *>(self->data.get());
    if (config->signature.empty()) {
        /* It takes the input as it comes, once: on its own output it would
         * stack itself without end. */
        if (config->inhibit)
            return 0;
        config->inhibit = true;
        return INT_MAX;
    }
    ssize_t avail = 0;
    const void *p = kofrel::read_filter_ahead(below, config->signature.size(), &avail);
    if (p == nullptr || std::memcmp(p, config->signature.data(), config->signature.size()) != 0)
        return 0;
    /* Eight per byte, the bits the signature tested. */
    const size_t bits = config->signature.size() * 8;
    return bits > INT_MAX ? INT_MAX : static_cast<int>(bits);
}

/* The child is done writing, or must stop reading: its input is closed and
 * its output read to the end without spinning. */
void stop_feeding(program_reader *state) {
    kofrel::close_pipe(state->child.to_child);
    kofrel::set_blocking(state->child.from_child);
}

/* The outcome again; its message is added to what the handle says unless
 * it says it already (a failed open closes the stage it opened). */
int report_reaped(kofrel_read *a, const reaped_child &r) {
    if (r.status != KOFREL_OK &&
        (a->error_text == nullptr || std::strstr(a->error_text, r.message) == nullptr))
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "%s", r.message);
    return r.status;
}

/* True when nothing but zero bytes (a writer's block padding, which some
 * decoders leave unread) remains below; reads it all to tell. */
bool only_padding_left(kofrel_read_filter *below) {
    for (;;) {
        ssize_t avail = 0;
        auto p = static_cast<const char *>(kofrel::read_filter_ahead(below, 1, &avail));
        if (p == nullptr)
            return avail == 0;
        if (std::any_of(p, p + avail, [](char c) { return c != '\0'; }))
            return false;
        kofrel::read_filter_consume(below, avail);
    }
}

/* Closes the pipes and waits for the child: KOFREL_OK when it ended well
 * or of a broken pipe (the reader stopped before it had finished), else
 * KOFREL_WARN with a message naming the command.  A child that ended well
 * without taking all of its input has dropped what it did not take, which
 * is an error too, unless that was only padding.  A second call reports
 * the same outcome. */
int reap_child(kofrel_read_filter *self, program_reader *state) {
    kofrel::close_pipe(state->child.to_child);
    kofrel::close_pipe(state->child.from_child);
    reaped_child &r = state->reaped;
    if (!r.done) {
        r.done = true;
        int wait_status = 0;
        const bool waited = kofrel::wait_child(state->child.pid, &wait_status);
        state->child.pid = 0;
        const char *command = state->command.c_str();
        if (!waited) {
            r.status = KOFREL_WARN;
            std::snprintf(r.message, sizeof r.message,
                          "Child process exited badly (command \"%s\")", command);
        } else if ((WIFSIGNALED(wait_status) && WTERMSIG(wait_status) != SIGPIPE) ||
                   (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) ||
                   (!WIFSIGNALED(wait_status) && !WIFEXITED(wait_status))) {
            r.status = KOFREL_WARN;
            kofrel::child_outcome(state->child, wait_status, command, r.message, sizeof r.message);
        } else if (state->input_refused && !only_padding_left(self->below())) {
            r.status = KOFREL_WARN;
            std::snprintf(r.message, sizeof r.message,
                          "Child process stopped reading its input (command \"%s\")", command);
        }
    }
    return report_reaped(self->archive, r);
}

int pipe_failed(kofrel_read *a, int error_number, const char *what) {
    kofrel_set_error(a, error_number, "%s", what);
    return -1;
}

/* Writes what the stage below has to the child's input, if it has any;
 * 1 when something was written or the input needs no more writing, a
 * negative status on failure. */
int feed_child(kofrel_read_filter *self, program_reader *state) {
    ssize_t avail = 0;
    const void *p = kofrel::read_filter_ahead(self->below(), 1, &avail);
    if (p == nullptr) {
        /* The input ended (or failed, and the stage below said why). */
        stop_feeding(state);
        return avail < 0 ? static_cast<int>(avail) : 1;
    }
    const ssize_t written =
        kofrel::child_write(state->child.to_child, p, static_cast<size_t>(avail));
    if (written > 0) {
        kofrel::read_filter_consume(self->below(), written);
        return 1;
    }
    const int error_number = errno;
    if (written < 0 && (error_number == EAGAIN || error_number == EWOULDBLOCK)) {
        kofrel::check_child(state->child.to_child, state->child.from_child);
        return 1;
    }
    /* A child that stops reading may still have output for us. */
    stop_feeding(state);
    if (written == 0 || error_number == EPIPE) {
        state->input_refused = true;
        return 1;
    }
    return pipe_failed(self->archive, error_number, "Can't write to filter");
}

/* One read of the child's output into up to `size` bytes: the count, 0 at
 * its end (the child reaped and well), negative on failure. */
ssize_t read_from_child(kofrel_read_filter *self, program_reader *state, char *into, size_t size) {
    for (;;) {
        const ssize_t got = kofrel::child_read(state->child.from_child, into, size);
        if (got > 0)
            return got;
        const int error_number = errno;
        if (got == 0 || error_number == EPIPE) {
            /* Its output ended before its input did. */
            if (state->child.to_child >= 0)
                state->input_refused = true;
            return reap_child(self, state);
        }
        if (error_number != EAGAIN && error_number != EWOULDBLOCK)
            return pipe_failed(self->archive, error_number,
                               "Read from filter failed unexpectedly.");
        if (state->child.to_child < 0) {
            kofrel::check_child(-1, state->child.from_child);
            continue;
        }
        const int fed = feed_child(self, state);
        if (fed < 0)
            return fed;
    }
}

/* Fills the buffer from the child, or returns what it printed before its
 * output ended.  A failure after some bytes waits for the next read. */
ssize_t program_filter_read(kofrel_read_filter *self, const void **block) {
    auto *state = kofrel::filter_state<program_reader>(self);
    *block = nullptr;
    if (state->failure.held)
        return state->failure.report(self->archive);
    size_t total = 0;
    while (state->child.from_child >= 0 && total < OUTPUT_BUFFER_SIZE) {
        const ssize_t n =
            read_from_child(self, state, state->buffer.get() + total, OUTPUT_BUFFER_SIZE - total);
        if (n < 0) {
            if (total == 0)
                return KOFREL_FATAL;
            state->failure.hold(self->archive);
            break;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    if (total > 0)
        *block = state->buffer.get();
    return static_cast<ssize_t>(total);
}

int program_filter_close(kofrel_read_filter *self) {
    auto *state = kofrel::filter_state<program_reader>(self);
    const int status = state != nullptr ? reap_child(self, state) : KOFREL_OK;
    self->state.reset();
    return status;
}

int program_filter_init(kofrel_read_filter *self) {
    auto *config = static_cast<program_bidder *>(self->bidder->data.get());
    std::unique_ptr<program_reader> state;
    try {
        state = std::make_unique<program_reader>();
        state->command = kofrel::command_text(config->command);
        state->description = "Program: " + state->command;
        state->buffer = std::make_unique_for_overwrite<char[]>(OUTPUT_BUFFER_SIZE);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(self->archive, ENOMEM, "Can't allocate input data");
        return KOFREL_FATAL;
    }
    self->code = KOFREL_COMPRESSION_PROGRAM;
    self->name = state->description.c_str();
    if (!kofrel::create_child(config->command, &state->child)) {
        kofrel_set_error(self->archive, EINVAL, "Can't initialise filter");
        return KOFREL_FATAL;
    }
    self->state = std::move(state);
    self->read = program_filter_read;
    self->close = program_filter_close;
    return KOFREL_OK;
}

const kofrel::read_filter_ops program_filter_ops = {
    .name = "program",
    .code = KOFREL_COMPRESSION_PROGRAM,
    .bid = program_bid,
    .init = program_filter_init,
};

} // namespace

/* Every call takes a bidder slot of its own: two programs with different
 * signatures are both registered. */
int kofrel::read_support_compression_program_command(kofrel_handle *h, command_line command,
                                                     std::string_view signature) {
    kofrel_read *a =
        kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_program");
    try {
        auto config = std::make_unique<program_bidder>();
        config->command = std::move(command);
        config->signature = signature;
        a->bidders.push_back(kofrel_read_filter_bidder{&program_filter_ops, std::move(config)});
    } catch (const std::bad_alloc &) {
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

extern "C" int kofrel_read_support_compression_program(kofrel_handle *h, const char *command) {
    return kofrel_read_support_compression_program_signature(h, command, nullptr, 0);
}

extern "C" int kofrel_read_support_compression_program_signature(kofrel_handle *h,
                                                                 const char *command,
                                                                 const void *signature,
                                                                 size_t signature_length) {
    const std::string_view bytes =
        signature != nullptr
            ? std::string_view(static_cast<const char *>(signature), signature_length)
            : std::string_view();
    try {
        return kofrel::read_support_compression_program_command(
            h, kofrel::command_line{command != nullptr ? command : ""}, bytes);
    } catch (const std::bad_alloc &) {
        return KOFREL_FATAL;
    }
}
