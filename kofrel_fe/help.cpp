/*
 * Usage and help texts with the program's name put in.
 */
#include "help.h"

#include <cstring>

#include "err.h"

namespace kofe {

namespace {

// Copies a text to a stream in runs, putting the program name for each %p and the formats list for
// each %F; any other percent sign, even one at the very end, is ordinary text. Both the usage text
// and the long help go through it.
bool is_placeholder(std::string_view text, size_t at) {
    return at + 1 < text.size() && (text[at + 1] == 'p' || text[at + 1] == 'F');
}

} // namespace

void put_with_progname(FILE *stream, std::string_view text, std::string_view formats) {
    for (size_t at = 0; at < text.size();) {
        size_t mark = at;
        // With "50% off %p" the search passes the sign at 2 and stops at 8, so "50% off " goes out
        // as one run and copying resumes at 10.
        while ((mark = text.find('%', mark)) != std::string_view::npos && !is_placeholder(text, mark))
            ++mark;
        const size_t end = mark == std::string_view::npos ? text.size() : mark;
        std::fwrite(text.data() + at, 1, end - at, stream);
        if (mark == std::string_view::npos)
            break;
        if (text[mark + 1] == 'p')
            std::fputs(kofe_progname, stream);
        else
            std::fwrite(formats.data(), 1, formats.size(), stream);
        at = mark + 2;
    }
}

void print_usage(std::string_view text) {
    kofe_before_stderr();
    put_with_progname(stderr, text);
    end_run(1);
}

void print_long_help(const char *program, std::string_view text, std::string_view formats) {
    std::fflush(stderr);
    std::fputs(kofe_progname, stdout);
    if (std::strcmp(kofe_progname, program) != 0)
        std::printf("(%s)", program);
    std::fputs(": manipulate archive files\n", stdout);
    put_with_progname(stdout, text, formats);
}

} // namespace kofe
