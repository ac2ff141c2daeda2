/*
 * matching.h: the include and exclude pattern lists of the front ends.
 *
 * A caller keeps a kofe_matching pointer that starts null; the adding
 * functions take its address and create the record on first use.  A null
 * record means that there are no patterns and nothing is excluded.
 *
 * Exclusions are matched with both PATHMATCH_UNANCHORED_START and
 * PATHMATCH_UNANCHORED_END ("foo" excludes "x/foo/bar"), inclusions with
 * PATHMATCH_UNANCHORED_END only ("dir" selects "dir/a" but not "x/dir").
 * A pattern's one trailing "/" is dropped, so "dir/" acts like "dir".
 *
 * Running out of memory is fatal (exit status 1).
 */
#ifndef KOFE_MATCHING_H_INCLUDED
#define KOFE_MATCHING_H_INCLUDED

struct kofe_matching;

/* Adds an exclusion pattern; returns 0. */
int kofe_exclude(kofe_matching **matching, const char *pattern);
/* Adds an inclusion pattern, not yet matched; returns 0. */
int kofe_include(kofe_matching **matching, const char *pattern);
/* Adds every line of the file ("-" is standard input) as an exclusion;
 * returns 0, or -1 if adding any of them failed. */
int kofe_exclude_from_file(kofe_matching **matching, const char *path);
/* The same for inclusions, NUL-separated when nul_separated is non-zero. */
int kofe_include_from_file(kofe_matching **matching, const char *path, int nul_separated);

/* 1 to skip the path, 0 to keep it.  A kept path ticks off at most one
 * inclusion pattern that had not matched before (the newest such one). */
int kofe_excluded(kofe_matching *matching, const char *path);

/* The number of inclusion patterns that have matched no path yet. */
int kofe_unmatched_inclusions(kofe_matching *matching);
/* The same, after warning "<pattern>: <message>" for each of them, newest
 * first. */
int kofe_unmatched_inclusions_warn(kofe_matching *matching, const char *message);

/* Frees both lists and the record and sets *matching to null. */
void kofe_cleanup_exclusions(kofe_matching **matching);

#endif
