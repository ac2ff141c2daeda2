/*
 * kofrel_child.h: internal to the library.
 *
 * A child process that filters a stream: the program runs with its
 * standard input and output on two pipes, whose other ends the parent
 * holds in non-blocking mode, and with the parent's standard error.  The
 * read filter and the compressor for external programs both start theirs
 * here, and every call on the pipes that they make goes through these
 * helpers, which retry interrupted calls and keep a child that went away
 * from killing the parent with SIGPIPE.
 */
#ifndef KOFREL_CHILD_H_INCLUDED
#define KOFREL_CHILD_H_INCLUDED

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "kofrel.h"

namespace kofrel {

/* A program and its arguments, the program first; the program is looked
 * up in PATH, and no shell sees any of it. */
using command_line = std::vector<std::string>;

/* The exit status of a child whose program could not be run. */
inline constexpr int child_exec_failed = 254;

/* A running child and the parent's ends of its pipes (-1 once closed). */
struct child_process {
    pid_t pid = 0;       /* 0: not started, or reaped */
    int to_child = -1;   /* the child's standard input */
    int from_child = -1; /* the child's standard output */
    /* Why the program could not be run (0: it was, or it is not known);
     * its child then exits with child_exec_failed. */
    int exec_errno = 0;
};

/* Starts `command` on two new pipes.  The child keeps no descriptor but
 * its standard input, output and error, runs with SIGPIPE at its default
 * action, and exits with child_exec_failed when its program cannot be run.
 * The parent's ends are non-blocking and close-on-exec.  False, with errno
 * set and nothing left open, when no child could be started. */
bool create_child(const command_line &command, child_process *child);

/* Waits without a time limit until `to_child` (unless -1) can be written
 * or `from_child` (unless -1) can be read. */
void check_child(int to_child, int from_child);

/* read(2) and write(2) on a pipe, retried when a signal interrupts them.
 * A write to a pipe whose reader has gone fails with EPIPE; the SIGPIPE
 * it raises never reaches the process. */
ssize_t child_read(int fd, void *buffer, size_t size);
ssize_t child_write(int fd, const void *bytes, size_t size);

/* Switches a descriptor to blocking mode. */
void set_blocking(int fd);
/* Closes the descriptor if it is open and marks it closed. */
void close_pipe(int &fd);

/* Waits for the child to end (retried when interrupted): true with its
 * wait status, false with errno when the wait failed. */
bool wait_child(pid_t pid, int *status);

/* The command as one text, its words joined by spaces. */
std::string command_text(const command_line &command);

/* What ended the child, as a message naming the command, into `text` (cut
 * to `size` bytes; nothing is allocated):
 * "Child process exited with status 1 (command \"false\")"; for a program
 * that could not be run, why: "... (command \"nope\": No such file or
 * directory)". */
void child_outcome(const child_process &child, int wait_status, const char *command, char *text,
                   size_t size);

/* The external-program filter and compressor for a command with
 * arguments; the public calls take a program name alone.  For the read
 * filter, a signature (empty: none) as for
 * kofrel_read_support_compression_program_signature. */
int read_support_compression_program_command(kofrel_handle *h, command_line command,
                                             std::string_view signature);
int write_set_compression_program_command(kofrel_handle *h, command_line command);

} // namespace kofrel

#endif /* KOFREL_CHILD_H_INCLUDED */
