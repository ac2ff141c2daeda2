/*
 * line_reader.h: reads a list of names from a file or standard input, one
 * at a time, separated by line ends (LF or CR; blank lines are skipped) or
 * by NUL bytes.
 *
 * Every failure is fatal: it is reported through kofe_errc and the process
 * exits with status 1.
 */
#ifndef KOFE_LINE_READER_H_INCLUDED
#define KOFE_LINE_READER_H_INCLUDED

#include <memory>

struct kofe_line_reader_record;

/* Opens path ("-" is standard input) for reading names; NUL-separated when
 * nul_separated is non-zero.  Never returns null. */
kofe_line_reader_record *kofe_line_reader(const char *path, int nul_separated);

/* The next name, NUL-terminated, inside the reader's buffer and valid until
 * the next call or kofe_line_reader_free; null at the end of the input. */
const char *kofe_line_reader_next(kofe_line_reader_record *reader);

/* Releases the reader; a null reader is ignored. */
void kofe_line_reader_free(kofe_line_reader_record *reader);

struct kofe_line_reader_deleter {
    void operator()(kofe_line_reader_record *reader) const { kofe_line_reader_free(reader); }
};
using kofe_line_reader_ptr = std::unique_ptr<kofe_line_reader_record, kofe_line_reader_deleter>;

#endif
