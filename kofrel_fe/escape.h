/*
 * escape.h: printing text that may come from an archive or the disk so
 * that nothing unprintable reaches a terminal raw.
 *
 * Names of members, link targets, owner names and the library's messages
 * (which quote such names) can hold any byte; an escape sequence among
 * them would otherwise rewrite the user's terminal.  Control characters,
 * backslashes and bytes that do not form a printable character in the
 * current locale are written as backslash escapes: \a \b \t \n \v \f \r
 * and \\ for their characters, three octal digits (\033) for any other
 * byte.  Printable text comes out unchanged.
 */
#ifndef KOFE_ESCAPE_H_INCLUDED
#define KOFE_ESCAPE_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>

/* Stores byte at buffer + offset, escaped when not printable; returns the
 * bytes stored (1, 2 or 4). */
int kofe_expand_char(char *buffer, size_t offset, unsigned char byte);

/* Writes text with every unprintable character escaped.  Once a byte does
 * not decode in the locale, the rest is escaped byte by byte. */
void kofe_write_escaped(FILE *stream, std::string_view text);

/* printf to stream with the formatted text escaped.  Newlines that end the
 * format are the caller's own layout and stay as they are. */
void kofe_safe_fprintf(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void kofe_vsafe_fprintf(FILE *stream, const char *format, va_list args);

#endif
