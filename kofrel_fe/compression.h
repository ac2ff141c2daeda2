/*
 * compression.h: the compression options of strunk and mirrel and the
 * write-side compression each selects.
 *
 * Both programs take -z (gzip), -j and -y (bzip2), -J (xz), -Z (compress)
 * and --lzma.  Each program keeps the option as it parsed it, a letter or
 * its own code for --lzma, and passes that code here.
 */
#ifndef KOFE_COMPRESSION_H_INCLUDED
#define KOFE_COMPRESSION_H_INCLUDED

#include "kofrel.h"

namespace kofe {

/* One compression option. */
struct compression_option {
    char letter;                        /* 0 for --lzma, which has none */
    char text[7];                       /* as messages name it: "-z", "--lzma" */
    int (*set_writer)(kofrel_handle *); /* null: no writer in this build */
};

/* The option a code stands for: an option letter, or lzma_code (the
 * program's own code for --lzma); null for 0 and any other code. */
const compression_option *find_compression_option(int code, int lzma_code);

/* Sets the write handle's compression for the code, none for 0: the
 * setter's status, or KOFREL_FATAL when the code names no option or the
 * option has no writer. */
int set_write_compression(kofrel_handle *a, int code, int lzma_code);

} // namespace kofe

#endif
