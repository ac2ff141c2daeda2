/*
 * compression.h: the compression options of strunk and mirrel and the
 * write-side compression each selects.
 *
 * Both programs take -z (gzip), -j and -y (bzip2), -J (xz), -Z (compress),
 * --lzma, --zstd and --lz4.  Each program keeps the option as it parsed it,
 * a letter or its own code for a long option, and passes that code here
 * with the table of its codes.
 */
#ifndef KOFE_COMPRESSION_H_INCLUDED
#define KOFE_COMPRESSION_H_INCLUDED

#include "kofrel.h"

namespace kofe {

/* One compression option. */
struct compression_option {
    char letter;                        /* 0 for the long options, which have none */
    char text[7];                       /* as messages name it: "-z", "--lzma" */
    int (*set_writer)(kofrel_handle *); /* null: no writer in this build */
    const char *name = nullptr;         /* the compression of a long option */
};

/* A program's own codes for the options without a letter (0: it has no
 * such option). */
struct long_option_codes {
    int lzma = 0;
    int zstd = 0;
    int lz4 = 0;
};

/* The option a code stands for: an option letter, or one of the program's
 * codes for a long option; null for 0 and any other code. */
const compression_option *find_compression_option(int code, const long_option_codes &codes);

/* Sets the write handle's compression for the code, none for 0: the
 * setter's status, or KOFREL_FATAL when the code names no option or the
 * option has no writer. */
int set_write_compression(kofrel_handle *a, int code, const long_option_codes &codes);

} // namespace kofe

#endif
