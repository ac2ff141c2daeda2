/*
 * err.h: diagnostics of the front ends.
 *
 * Every warning and fatal error of the programs is one line on standard
 * error: the program name, ": ", the message and, when an error number is
 * given, ": " and the system's text for it.
 */
#ifndef KOFE_ERR_H_INCLUDED
#define KOFE_ERR_H_INCLUDED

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

/* Runs before every diagnostic is printed (null: nothing), so that a
 * program can first put out the messages it holds for earlier work. */
void kofe_set_diagnostic_hook(void (*hook)(void));

/* Prints one diagnostic; error_number 0 adds no system text. */
void kofe_warnc(int error_number, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Prints what kofe_warnc prints, then exits with exit_status. */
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

#endif
