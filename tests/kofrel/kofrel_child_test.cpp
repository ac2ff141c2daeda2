// Starting a child for the external-program filters: the parent's pipe ends
// are non-blocking and close-on-exec, so that no other child started by the
// caller inherits them; the child gets its pipes as standard input and
// output even when the parent has those closed; a parent that ignores
// SIGPIPE still gives the child the default action.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kofrel_child.h"

namespace {

// Writes `input` to the child, closes its input and reads all it prints.
std::string exchange(kofrel::child_process &child, const std::string &input) {
    kofrel::set_blocking(child.to_child);
    kofrel::set_blocking(child.from_child);
    EXPECT_EQ(kofrel::child_write(child.to_child, input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    kofrel::close_pipe(child.to_child);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = kofrel::child_read(child.from_child, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    kofrel::close_pipe(child.from_child);
    return output;
}

int wait_status(kofrel::child_process &child) {
    int status = -1;
    EXPECT_TRUE(kofrel::wait_child(child.pid, &status));
    return status;
}

TEST(Child, ParentEndsAreNonBlockingAndCloseOnExec) {
    kofrel::child_process child;
    ASSERT_TRUE(kofrel::create_child({"cat"}, &child));
    for (int fd : {child.to_child, child.from_child}) {
        EXPECT_GT(fd, 2);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    }
    EXPECT_EQ(exchange(child, "hello"), "hello");
    EXPECT_EQ(wait_status(child), 0);
}

// With standard input and output closed, new pipes would land on 0 and 1;
// the child must still read and write its pipes there.
TEST(Child, WorksWithStandardDescriptorsClosed) {
    const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
    ASSERT_GE(saved_in, 0);
    ASSERT_GE(saved_out, 0);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    kofrel::child_process child;
    const bool started = kofrel::create_child({"cat"}, &child);
    const std::string output = started ? exchange(child, "through") : "";
    const int status = started ? wait_status(child) : -1;
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    ASSERT_TRUE(started);
    EXPECT_EQ(output, "through");
    EXPECT_EQ(status, 0);
}

// An ignored SIGPIPE stays ignored across exec; the child gets it back at
// its default, so that a reader who stops ends it as it would elsewhere.
TEST(Child, BrokenPipeEndsTheChildEvenIfTheParentIgnoresIt) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
    kofrel::child_process child;
    const bool started = kofrel::create_child({"yes"}, &child);
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(started);
    kofrel::close_pipe(child.to_child);
    kofrel::close_pipe(child.from_child);
    const int status = wait_status(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

TEST(Child, ProgramThatCannotRunExitsWith254AndSaysWhy) {
    kofrel::child_process child;
    ASSERT_TRUE(kofrel::create_child({"no-such-program-here", "-d"}, &child));
    EXPECT_EQ(exchange(child, ""), "");
    const int status = wait_status(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kofrel::child_exec_failed);
    EXPECT_EQ(child.exec_errno, ENOENT);
    char text[200];
    kofrel::child_outcome(child, status, "no-such-program-here -d", text, sizeof text);
    EXPECT_STREQ(text, "Child process exited with status 254 (command \"no-such-program-here -d\": "
                       "No such file or directory)");
    kofrel::child_process empty;
    EXPECT_FALSE(kofrel::create_child({}, &empty));
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
