/*
 * stdin_offset.h: where an archive read from standard input leaves the
 * file offset.
 *
 * The library reads ahead in large pieces, so when the archive ends its
 * reads have usually gone past the end.  When standard input is a regular
 * file, the offset is set back to just after the last block of the
 * archive, so that the next program given the same input finds what
 * follows, as in `(mirrel -i; gzip -dc | mirrel -i) < image`.
 */
#ifndef KOFE_STDIN_OFFSET_H_INCLUDED
#define KOFE_STDIN_OFFSET_H_INCLUDED

#include <cstdint>

#include "kofrel.h"

/* Sets the offset of standard input to the end of the archive that the
 * read handle took from it (its uncompressed position, counted from where
 * the reads began), rounded up to whole blocks of block_bytes and kept
 * within the file: where a reader taking the input block by block would
 * have stopped.  Call once the archive is done (after kofrel_read_close
 * is fine), and only when the handle read standard input.  Nothing is
 * done for pipes and devices, nor for a compressed archive, whose end in
 * the input the handle does not know. */
void kofe_leave_stdin_after_archive(kofrel_handle *a, int64_t block_bytes);

#endif
