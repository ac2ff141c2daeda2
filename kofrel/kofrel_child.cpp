/*
 * Child processes for the external-program filter and compressor (see
 * kofrel_child.h).
 *
 * The child is started with vfork: it borrows the parent's memory until it
 * runs its program, so it touches only what was prepared before the fork
 * and calls nothing but system calls.  All signals stay blocked in the
 * forking thread meanwhile, so that no handler of the parent runs on the
 * borrowed memory; the child puts caught signals back to their default
 * action before it unblocks them.
 */
#include "kofrel_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace kofrel {

namespace {

constexpr int first_free_descriptor = 3; /* above standard input, output and error */

/* Moves a new descriptor above the standard ones, so that making the
 * child's pipes its descriptors 0 and 1 can never close one of them, and
 * a parent without standard error cannot hand a pipe to the child's. */
bool move_above_standard(int &fd) {
    if (fd >= first_free_descriptor)
        return true;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free_descriptor);
    if (moved < 0)
        return false;
    close(fd);
    fd = moved;
    return true;
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

/* A pipe, both ends close-on-exec and above the standard descriptors. */
bool make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    if (move_above_standard(ends[0]) && move_above_standard(ends[1]))
        return true;
    const int saved = errno;
    close(ends[0]);
    close(ends[1]);
    errno = saved;
    return false;
}

/* What the child needs, prepared before the fork: it may not allocate. */
struct child_setup {
    char *const *argv;
    int stdin_fd;  /* the read end of the input pipe */
    int stdout_fd; /* the write end of the output pipe */
    sigset_t mask; /* the signal mask to run the program with */
    volatile int *exec_errno;
};

/* Descriptors from 3 on are closed in the child: close-on-exec covers
 * what this library opens, and this covers what the caller forgot to
 * mark, so the program holds no descriptor but its three. */
void close_from_three() {
#if defined(__linux__) && defined(SYS_close_range)
    syscall(SYS_close_range, first_free_descriptor, ~0U, 0);
#endif
}

/* The child's side of the fork, on the parent's memory: system calls only. */
[[noreturn]] void run_child(const child_setup &setup) {
    /* Caught signals would run the parent's handlers here; the broken pipe
     * must end the program as it would anywhere else, even if the parent
     * ignores it. */
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0)
            continue;
        if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigemptyset(&reset.sa_mask);
            sigaction(sig, &reset, nullptr);
        }
    }
    if (dup2(setup.stdin_fd, STDIN_FILENO) < 0 || dup2(setup.stdout_fd, STDOUT_FILENO) < 0)
        _exit(child_exec_failed);
    close_from_three();
    sigprocmask(SIG_SETMASK, &setup.mask, nullptr);
    execvp(setup.argv[0], setup.argv);
    *setup.exec_errno = errno;
    _exit(child_exec_failed);
}

} // namespace

bool create_child(const command_line &command, child_process *child) {
    if (command.empty() || command[0].empty()) {
        errno = EINVAL;
        return false;
    }
    std::vector<char *> argv;
    try {
        argv.reserve(command.size() + 1);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);

    int input[2], output[2];
    if (!make_pipe(input))
        return false;
    if (!make_pipe(output)) {
        const int saved = errno;
        close(input[0]);
        close(input[1]);
        errno = saved;
        return false;
    }
    const auto close_all = [&] {
        const int saved = errno;
        for (int fd : {input[0], input[1], output[0], output[1]})
            close(fd);
        errno = saved;
    };
    if (!set_nonblocking(input[1]) || !set_nonblocking(output[0])) {
        close_all();
        return false;
    }

    volatile int exec_errno = 0;
    child_setup setup{argv.data(), input[0], output[1], {}, &exec_errno};
    sigset_t all, caller_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
    /* The program runs with the caller's mask, but never with the broken
     * pipe blocked: a guard of ours may be holding it. */
    setup.mask = caller_mask;
    sigdelset(&setup.mask, SIGPIPE);
    const pid_t pid = vfork();
    if (pid == 0)
        run_child(setup);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        close_all();
        return false;
    }
    close(input[0]);
    close(output[1]);
    child->pid = pid;
    child->to_child = input[1];
    child->from_child = output[0];
    child->exec_errno = exec_errno;
    return true;
}

void check_child(int to_child, int from_child) {
    struct pollfd fds[2] = {{to_child, POLLOUT, 0}, {from_child, POLLIN, 0}};
    if (to_child < 0 && from_child < 0)
        return;
    /* A descriptor of -1 is left out by poll itself. */
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
}

ssize_t child_read(int fd, void *buffer, size_t size) {
    ssize_t n;
    do
        n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

namespace {

/* Holds SIGPIPE back in this thread while it writes to a child, and takes
 * away the one that a write to a vanished reader raised, so that the
 * process neither dies of it nor sees it later: the write fails with EPIPE
 * instead.  Only this thread's mask changes, so other threads and the
 * caller's own disposition of SIGPIPE are left alone.  A SIGPIPE that was
 * pending before is left pending. */
class sigpipe_guard {
  public:
    sigpipe_guard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_mask_);
    }
    ~sigpipe_guard() {
        const int saved = errno;
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec no_wait {};
            while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        errno = saved;
    }
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_mask_;
    bool was_pending_ = false;
};

} // namespace

ssize_t child_write(int fd, const void *bytes, size_t size) {
    sigpipe_guard guard;
    ssize_t n;
    do
        n = write(fd, bytes, size);
    while (n < 0 && errno == EINTR);
    return n;
}

void set_blocking(int fd) {
    if (fd < 0)
        return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void close_pipe(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool wait_child(pid_t pid, int *status) {
    pid_t r;
    do
        r = waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
    return r == pid;
}

std::string command_text(const command_line &command) {
    std::string text;
    for (const std::string &word : command) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

void child_outcome(const child_process &child, int wait_status, const char *command, char *text,
                   size_t size) {
    const char *why = child.exec_errno != 0 ? std::strerror(child.exec_errno) : nullptr;
    const char *how = WIFSIGNALED(wait_status) ? "with signal "
                      : WIFEXITED(wait_status) ? "with status "
                                               : "badly";
    const int number = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status)
                       : WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                                : -1;
    char number_text[16] = "";
    if (number >= 0)
        std::snprintf(number_text, sizeof number_text, "%d", number);
    std::snprintf(text, size, "Child process exited %s%s (command \"%s\"%s%s)", how, number_text,
                  command, why != nullptr ? ": " : "", why != nullptr ? why : "");
}

} // namespace kofrel
