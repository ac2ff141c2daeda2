/*
 * kofrel_registry.h: internal to the library.
 *
 * The archive formats and the compression filters that the library knows,
 * one table row each, built or not yet.  Reading everything, choosing a
 * writer or a compressor by code or by name, and the front ends' lists of
 * format names all come from these tables, so that a new format or filter
 * is its own source file and one row here.
 *
 * A row names its reader and its writer by the public calls that register
 * or select them; those calls hand the format's static const operations to
 * the handle (kofrel_read_private.h, kofrel_write_private.h).
 */
#ifndef KOFREL_REGISTRY_H_INCLUDED
#define KOFREL_REGISTRY_H_INCLUDED

#include <span>
#include <string>
#include <string_view>

#include "kofrel.h"

namespace kofrel {

/* A public call that registers a reader on, or selects a writer for, a
 * handle. */
using handle_step = int (*)(kofrel_handle *);

/* The front ends' help texts that list format names. */
enum class help_list { strunk, mirrel };

/* A name that selects a format's writer, with its place in each front
 * end's list of formats (from 1; 0: not listed there). */
struct row_name {
    const char *text = nullptr;
    int strunk_place = 0;
    int mirrel_place = 0;
};

struct format_row {
    const char *description; /* in "Writing the %s format is not supported yet" */
    int code;                /* the KOFREL_FORMAT_* its reader or writer reports */
    int write_codes[2];      /* the codes that select its writer (0: none) */
    row_name names[2];    /* the names that select its writer (text null: none) */
    handle_step reader;      /* registers its reader; null: none */
    handle_step writer;      /* selects its writer; null: not built yet */
    /* Readers of a lower rank win ties in bidding; rows that share a
     * reader share its rank. */
    int bid_rank;
};

struct compression_row {
    const char *name;    /* selects it by name */
    int code;            /* KOFREL_COMPRESSION_* */
    const char *letters; /* the option letters strunk and mirrel take for it */
    handle_step reader;  /* registers its read filter; null: none */
    handle_step writer;  /* selects its compressor; null: not built yet */
    int bid_rank;        /* filters of a lower rank win ties in bidding */
};

std::span<const format_row> format_rows();
std::span<const compression_row> compression_rows();

/* The row whose writer `code` or `name` selects; null when none does. */
const format_row *format_by_code(int code);
const format_row *format_by_name(std::string_view name);

/* The row of a compression by code, by name or by a front end's option
 * letter; null when none has it. */
const compression_row *compression_by_code(int code);
const compression_row *compression_by_name(std::string_view name);
const compression_row *compression_by_letter(int letter);

/* Registers the reader of every row that has one, each once, lowest rank
 * first; KOFREL_FATAL (with the message) when memory is short. */
int read_support_all_formats(kofrel_handle *h);
int read_support_all_compressions(kofrel_handle *h);

/* Selects the compressor of the row with `code` or `name` for a write
 * handle; unknown or not built yet is KOFREL_FATAL with a message. */
int write_set_compression_by_code(kofrel_handle *h, int code);
int write_set_compression_by_name(kofrel_handle *h, const char *name);

/* The format names a front end's help offers, in its order, joined by
 * '|': "ustar|pax|cpio|shar" for strunk. */
std::string format_help_list(help_list which);

} // namespace kofrel

#endif /* KOFREL_REGISTRY_H_INCLUDED */
