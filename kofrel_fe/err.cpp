/*
 * Front-end diagnostics: the program-name prefix, warnings and fatal errors.
 */
#include "err.h"

#include "escape.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

/* Both programs set this first thing; the fallback only shows in a
 * diagnostic printed before that. */
const char *kofe_progname = "kofrel";

namespace {

/* Large enough that a listing of small members writes a few hundred names
 * at a time. */
constexpr size_t stdout_buffer_bytes = 64 * 1024;

void (*diagnostic_hook)(void) = nullptr;

enum class message_text { as_formatted, escaped };

void print_diagnostic(message_text how, int error_number, const char *format, va_list args) {
    kofe_before_stderr();
    if (diagnostic_hook != nullptr)
        diagnostic_hook();
    std::fputs(kofe_progname, stderr);
    std::fputs(": ", stderr);
    if (how == message_text::escaped)
        kofe_vsafe_fprintf(stderr, format, args);
    else
        std::vfprintf(stderr, format, args);
    if (error_number != 0) {
        std::fputs(": ", stderr);
        std::fputs(std::strerror(error_number), stderr);
    }
    std::fputc('\n', stderr);
}

} // namespace

void kofe_buffer_stdout() {
    if (isatty(STDOUT_FILENO) == 0)
        std::setvbuf(stdout, nullptr, _IOFBF, stdout_buffer_bytes);
}

void kofe_before_stderr() { std::fflush(stdout); }

void kofe_set_diagnostic_hook(void (*hook)(void)) { diagnostic_hook = hook; }

void kofe_set_progname(const char *argv0, const char *default_name) {
    if (argv0 == nullptr) {
        kofe_progname = default_name;
        return;
    }
    const char *slash = std::strrchr(argv0, '/');
    kofe_progname = slash != nullptr ? slash + 1 : argv0;
}

void kofe_warnc(int error_number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    print_diagnostic(message_text::as_formatted, error_number, format, args);
    va_end(args);
}

void kofe_errc(int exit_status, int error_number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    print_diagnostic(message_text::as_formatted, error_number, format, args);
    va_end(args);
    std::exit(exit_status);
}

void kofe_safe_warnc(int error_number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    print_diagnostic(message_text::escaped, error_number, format, args);
    va_end(args);
}

void kofe_safe_errc(int exit_status, int error_number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    print_diagnostic(message_text::escaped, error_number, format, args);
    va_end(args);
    std::exit(exit_status);
}
