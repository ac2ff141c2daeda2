// Runs one command for the benchmarks and reports its peak memory:
//   rusage_spawn RESULT_FILE PROGRAM [ARGUMENT...]
// The command keeps standard input, output and error.  When it ends,
// "<max RSS in KiB> <wait status>" goes to RESULT_FILE and the exit status
// is 0; 2 when the result cannot be written.
//
// The waiting is done here, in a small process, because a child started by
// a big one (the Python driver) takes over its parent's peak RSS at exec:
// the rusage the driver could read itself would show the driver's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rusage_spawn RESULT_FILE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "rusage_spawn: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "rusage_spawn: %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    // Let the pipes of a pipeline close when the command ends, not when we do.
    close(0);
    close(1);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "rusage_spawn: wait4: %s\n", std::strerror(errno));
            return 2;
        }
    }
    std::FILE *result = std::fopen(argv[1], "w");
    if (!result)
        return 2;
    std::fprintf(result, "%ld %d\n", usage.ru_maxrss, status);
    return std::fclose(result) == 0 ? 0 : 2;
}
