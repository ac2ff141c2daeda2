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

/* The one standard-error channel of the process, set up once by the
 * program: the hook is a program's own (its finisher's reports), kept
 * here because every diagnostic of every module goes through it. */
void (*diagnostic_hook)(void *) = nullptr;
void *diagnostic_hook_cookie = nullptr;

enum class message_text { as_formatted, escaped };

void print_diagnostic(message_text how, int error_number, const char *format, va_list args) {
    kofe_before_stderr();
    if (diagnostic_hook != nullptr)
        diagnostic_hook(diagnostic_hook_cookie);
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

void kofe_set_diagnostic_hook(void (*hook)(void *), void *cookie) {
    diagnostic_hook = hook;
    diagnostic_hook_cookie = cookie;
}

void kofe_set_progname(const char *argv0, const char *default_name) {
    if (argv0 == nullptr) {
        kofe_progname = default_name;
        return;
    }
    const char *slash = std::strrchr(argv0, '/');
    // "/usr/bin/kofrel" gives "kofrel"; a path ending in "/" gives an empty name.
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
    kofe::end_run(exit_status);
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
    kofe::end_run(exit_status);
}

namespace kofe {

void end_run(int exit_status) { std::exit(exit_status); }

int system_errno(int error_number, format_errno format) {
    if (error_number <= 0)
        return 0;
    if (error_number == KOFREL_ERRNO_FILE_FORMAT && format == format_errno::omitted)
        return 0;
    return error_number;
}

int system_error(kofrel_handle *a, format_errno format) {
    return system_errno(kofrel_errno(a), format);
}

void print_system_reason(FILE *stream, int error_number) {
    if (const int system_number = system_errno(error_number); system_number != 0)
        std::fprintf(stream, ": %s", std::strerror(system_number));
}

} // namespace kofe
