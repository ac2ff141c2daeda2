/*
 * pathmatch.h: shell-style wildcard matching that knows about paths.
 *
 * "*" matches any run of bytes, "/" included; "?" one byte; "[...]" a class
 * ("!" negates, "a-z" ranges, backslash escapes); a backslash quotes the next
 * byte.  "a//b", "a/./b" and "./a" compare like "a/b" and "a", and "dir"
 * matches "dir/" and "dir/.".  A leading "^" anchors the pattern at the start
 * of the path; a final "$" anchors it at the end when the end is otherwise
 * unanchored.
 */
#ifndef KOFE_PATHMATCH_H_INCLUDED
#define KOFE_PATHMATCH_H_INCLUDED

/* The pattern may match from the start of any path element. */
inline constexpr int PATHMATCH_UNANCHORED_START = 1;
/* The pattern also matches when the path goes on with "/" after the matched
 * part, so a directory pattern matches everything beneath it. */
inline constexpr int PATHMATCH_UNANCHORED_END = 2;

/* 1 when path matches pattern, else 0.  A null pattern or path counts as
 * empty; an empty pattern matches only an empty path.  The time taken is
 * polynomial in the lengths, however many "*" the pattern holds. */
int kofe_pathmatch(const char *pattern, const char *path, int flags);

#endif
