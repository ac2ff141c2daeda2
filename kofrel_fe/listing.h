/*
 * listing.h: the long listing of both front ends (-tv), one line per entry
 * in the style of `ls -l`: mode, link count, owner, group, size (device
 * numbers for a device), modification time, name and link target.
 *
 * A time within the recent window of the listing clock shows the month,
 * day and time of day, any other the month, day and year.  The clock is
 * read at the first line, so that every line of a run compares with the
 * same instant.  Names, owners and link targets are escaped as escape.h
 * escapes them.
 */
#ifndef KOFE_LISTING_H_INCLUDED
#define KOFE_LISTING_H_INCLUDED

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "kofrel_entry.h"

namespace kofe {

class long_listing {
  public:
    enum class layout {
        /* strunk's: the owner column, and the group and size columns
         * together, widen to the widest text seen so far; each name is
         * escaped on its own. */
        widening,
        /* mirrel's: the fixed columns GNU cpio prints; the line is escaped
         * as a whole. */
        fixed,
    };

    long_listing(layout style, int64_t recent_seconds)
        : style_(style), recent_seconds_(recent_seconds) {}

    /* Prints the entry's line, without its newline, with the owner and
     * group texts the program chose for it. */
    void print(FILE *stream, kofrel_entry *entry, std::string_view owner, std::string_view group);

    /* The instant that times are compared with, instead of the clock. */
    void set_clock(int64_t now) { clock_ = now; }

  private:
    void print_widening(FILE *stream, kofrel_entry *entry, std::string_view owner,
                        std::string_view group);
    void print_fixed(FILE *stream, kofrel_entry *entry, std::string_view owner,
                     std::string_view group);
    std::string date_column(int64_t mtime);

    layout style_;
    int64_t recent_seconds_;
    std::optional<int64_t> clock_;
    size_t owner_width_ = 6;       /* widening: owner column */
    size_t group_size_width_ = 13; /* widening: group and size columns */
};

/* The size column: "major,minor" for a device, else the size. */
std::string size_column(kofrel_entry *entry);

/* " link to TARGET" for a hard link, " -> TARGET" for a symbolic link,
 * else nothing: what follows the name. */
std::string link_column(kofrel_entry *entry);

} // namespace kofe

#endif
