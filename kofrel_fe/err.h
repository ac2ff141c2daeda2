/*
 * err.h: diagnostics of the front ends.
 *
 * Every warning and fatal error of the programs is one line on standard
 * error: the program name, ": ", the message and, when an error number is
 * given, ": " and the system's text for it.
 */
#ifndef KOFE_ERR_H_INCLUDED
#define KOFE_ERR_H_INCLUDED

#include <cstdio>

#include "kofrel.h"

/* The name that prefixes every diagnostic; set by kofe_set_progname. */
extern const char *kofe_progname;

/* Sets kofe_progname to the part of argv0 after its last "/" (all of it
 * when it has none), or to default_name when argv0 is null.  The name
 * points into argv0 or at default_name, which must outlive the process. */
void kofe_set_progname(const char *argv0, const char *default_name);

/* Makes standard output fully buffered in large pieces when it is not a
 * terminal, so that a long listing costs few writes.  Call first thing in
 * main, before anything is printed there. */
void kofe_buffer_stdout(void);

/* Puts out what standard output holds.  Everything that writes to standard
 * error calls it first, so that names and messages keep their order when
 * both streams go to the same pipe or file; a terminal sees no change. */
void kofe_before_stderr(void);

/* Runs hook(cookie) before every diagnostic is printed (a null hook:
 * nothing), so that a program can first put out the messages it holds for
 * earlier work. */
void kofe_set_diagnostic_hook(void (*hook)(void *cookie), void *cookie);

/* Prints one diagnostic; error_number 0 adds no system text. */
void kofe_warnc(int error_number, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Prints what kofe_warnc prints, then ends the run with exit_status
 * (kofe::end_run). */
[[noreturn]] void kofe_errc(int exit_status, int error_number, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* As kofe_warnc and kofe_errc, with the message escaped as
 * kofe_safe_fprintf escapes it (the system's text is the system's own).
 * For every message that quotes a name from an archive, the disk or the
 * command line, and for the library's messages, which quote such names. */
void kofe_safe_warnc(int error_number, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void kofe_safe_errc(int exit_status, int error_number, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

namespace kofe {

/* Ends the run at once with exit_status, its message already printed.
 * Buffered standard output is put out; the library's handles are left as
 * they are, so that nothing more is written, closed or fixed up.  Besides
 * returning from main, the one way the programs end a run: kofe_errc, the
 * usage and version texts and the stops after a fatal status all end here.
 * Never called from inside a library callback. */
[[noreturn]] void end_run(int exit_status);

/* Whether a message adds the system's text for the library's error number
 * of a damaged or unrecognised archive (KOFREL_ERRNO_FILE_FORMAT, which is
 * EILSEQ): mirrel and strunk's extraction messages leave it out, strunk's
 * create modes show it like any other. */
enum class format_errno { omitted, shown };

/* The error number when it has a system text to add to a message: a
 * positive number other than the format one (unless `format` shows that
 * too); else 0, as for the library's own negative numbers. */
int system_errno(int error_number, format_errno format = format_errno::omitted);

/* system_errno of the handle's error number. */
int system_error(kofrel_handle *a, format_errno format = format_errno::omitted);

/* ": " and the system's text when system_errno keeps the number; nothing
 * otherwise.  For messages of the form "name: message: reason". */
void print_system_reason(FILE *stream, int error_number);

} // namespace kofe

#endif
