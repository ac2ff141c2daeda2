/*
 * help.h: the usage and help texts of the front ends.
 *
 * A text names the program as "%p", which is printed as the name the
 * program was called by (kofe_progname), and the formats it writes as
 * "%F", which is printed as the list it is given.
 */
#ifndef KOFE_HELP_H_INCLUDED
#define KOFE_HELP_H_INCLUDED

#include <cstdio>
#include <string_view>

namespace kofe {

/* Writes text with every "%p" replaced by the program's name. */
void put_with_progname(FILE *stream, std::string_view text, std::string_view formats = {});

/* The short usage text on standard error, after what standard output
 * holds; then the run ends with status 1. */
[[noreturn]] void print_usage(std::string_view text);

/* The long help on standard output: "NAME: manipulate archive files",
 * with "(program)" after a name other than the program's own, then text.
 * The caller prints its version line after it. */
void print_long_help(const char *program, std::string_view text, std::string_view formats);

} // namespace kofe

#endif
