// Helpers of the external-program filter and compressor tests: small shell
// scripts to run as the program, descriptors the test process leaves open
// without close-on-exec (as a careless caller would), the reading of a
// child's descriptor list, and a timer that interrupts system calls.
#ifndef KOFREL_PROGRAM_TEST_UTIL_H_INCLUDED
#define KOFREL_PROGRAM_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace program_test {

// A directory of executable scripts, removed at the end.
class scripts {
  public:
    scripts() {
        char pattern[] = "/tmp/kofrel_program_test_XXXXXX";
        const char *p = mkdtemp(pattern);
        EXPECT_NE(p, nullptr);
        dir_ = p != nullptr ? p : "/tmp";
    }
    ~scripts() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    scripts(const scripts &) = delete;
    scripts &operator=(const scripts &) = delete;

    // Writes a /bin/sh script with `body` and returns its path.
    std::string add(const std::string &name, const std::string &body) const {
        const std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr) << path;
        if (f != nullptr) {
            std::fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
            std::fclose(f);
        }
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// The script body that lists the shell's open descriptors ("ls -l" lines
// ending "N -> target"), after reading its input to the end.  The shell
// itself opens nothing for it: no pipe, no command substitution.
inline const char *list_descriptors_body() { return "cat >/dev/null\nls -l /proc/$$/fd"; }

// The descriptors of the listing besides 0, 1 and 2 and the script itself
// (which the shell keeps open to read it).
inline std::vector<std::string> unexpected_descriptors(const std::string &listing,
                                                       const std::string &script) {
    std::vector<std::string> found;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue; /* "total 0" */
        const size_t number = line.rfind(' ', arrow - 1) + 1;
        const int fd = std::atoi(line.substr(number, arrow - number).c_str());
        if (fd > 2 && line.substr(arrow + 4) != script)
            found.push_back(line);
    }
    return found;
}

// Whether the listing shows descriptor `fd` on a pipe.
inline bool on_pipe(const std::string &listing, int fd) {
    return listing.find(" " + std::to_string(fd) + " -> pipe:") != std::string::npos;
}

// A file and a pipe open in this process without close-on-exec, which a
// child must not inherit anyway.
class leaky_descriptors {
  public:
    leaky_descriptors() {
        file_ = open("/dev/null", O_RDONLY);
        EXPECT_GE(file_, 0);
        EXPECT_EQ(pipe(pipe_), 0);
    }
    ~leaky_descriptors() {
        close(file_);
        close(pipe_[0]);
        close(pipe_[1]);
    }
    leaky_descriptors(const leaky_descriptors &) = delete;
    leaky_descriptors &operator=(const leaky_descriptors &) = delete;

  private:
    int file_ = -1;
    int pipe_[2] = {-1, -1};
};

// SIGALRM every half millisecond, with a handler that does nothing and
// without SA_RESTART: blocking calls fail with EINTR unless retried.
class interrupting_timer {
  public:
    interrupting_timer() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &old_);
        const itimerval every{{0, 500}, {0, 500}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~interrupting_timer() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    interrupting_timer(const interrupting_timer &) = delete;
    interrupting_timer &operator=(const interrupting_timer &) = delete;

  private:
    struct sigaction old_ {};
};

// The broken-pipe signal at its default action, which ends the process:
// a parent that lets it through dies in the test.
class sigpipe_default {
  public:
    sigpipe_default() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &old_);
    }
    ~sigpipe_default() { sigaction(SIGPIPE, &old_, nullptr); }
    sigpipe_default(const sigpipe_default &) = delete;
    sigpipe_default &operator=(const sigpipe_default &) = delete;

  private:
    struct sigaction old_ {};
};

} // namespace program_test

#endif // KOFREL_PROGRAM_TEST_UTIL_H_INCLUDED
