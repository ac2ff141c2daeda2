/*
 * mirrel: copies file names from standard input into an archive (-o),
 * extracts or lists an archive (-i, -it) and copies file trees without an
 * archive (-p).
 *
 * main sets up diagnostics, the locale and the state, applies the command
 * line and runs the mode, whose exit status ends the run.  Every name that
 * reaches a terminal, and every message of the library (which may quote
 * one), is printed with control characters and unprintable bytes escaped.
 */
#include "cpio.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <new>
#include <optional>

#include "err.h"

namespace {

int run_mode(cpio_state &state) {
    switch (state.mode) {
    case 'i':
        for (int i = 0; i < state.arg_count; ++i)
            kofe_include(&state.patterns, state.arg_vector[i]);
        return state.list ? mode_list(state) : mode_in(state);
    case 'o':
        if (state.output_format == nullptr)
            state.output_format = "odc";
        return mode_out(state);
    case 'p': {
        const char *target = state.arg_count > 0 ? state.arg_vector[0] : nullptr;
        if (target == nullptr || target[0] == '\0')
            kofe_errc(1, 0, "-p mode requires a target directory");
        return mode_pass(state, target);
    }
    default: kofe_errc(1, 0, "Must specify at least one of -i, -o, or -p");
    }
}

} // namespace

int main(int argc, char **argv) {
    kofe_buffer_stdout();
    /* A file over the size limit is a write error (EFBIG) reported with its
     * name, not the end of the run. */
    std::signal(SIGXFSZ, SIG_IGN);
    std::setlocale(LC_ALL, "");
    kofe_set_progname(argc > 0 ? argv[0] : nullptr, "mirrel");
    /* Made inside the try, kept outside it: running out of memory ends the
     * run at once and leaves the state's handles as they are, so that no
     * archive is closed as if it were whole. */
    std::optional<cpio_state> state;
    try {
        state.emplace();
        cpio_parse_command_line(*state, argc, argv);
        const int exit_status = run_mode(*state);
        state->uname_cache.reset();
        state->gname_cache.reset();
        kofe_cleanup_exclusions(&state->patterns);
        return exit_status;
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "No more memory");
    }
}
