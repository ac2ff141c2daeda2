/*
 * getopt.h: the option parser of both front ends.
 *
 * Short options are letters of a short-option string, several of them in
 * one word ("-cvf"); a letter followed by ":" takes an argument, the rest
 * of its word or, when that is empty, the next word.  Long options come
 * after "--" or as the argument of "-W", and may be abbreviated to any
 * prefix that names one row of the long-option table; "--name=value" gives
 * the argument in the same word.  Options end at the first word that does
 * not begin with "-", or after "--".  On request the first word may hold
 * option letters without a dash ("xvf a.tar"), whose arguments are the
 * words that follow, in the order of their letters.
 *
 * Problems are reported through kofe_warnc, an unknown letter as
 * "Option -N is not supported" (without the dash in a dashless first
 * word), as an unknown long option is; the caller then usually prints its
 * usage text.
 */
#ifndef KOFE_GETOPT_H_INCLUDED
#define KOFE_GETOPT_H_INCLUDED

/* One row of a long-option table; the table ends with a row whose name is
 * null.  The order of the rows matters: an ambiguous prefix is reported
 * with the last two rows it matched. */
struct kofe_long_option {
    const char *name;
    bool takes_argument;
    int code; /* an option letter or a code of the program's own */
};

/* What one program accepts. */
struct kofe_getopt_syntax {
    const char *short_options;
    const kofe_long_option *long_options;
    bool dashless_first_word; /* "xvf" as the first word means -x -v -f */
};

/* Where a parse stands between calls. */
enum class kofe_getopt_phase {
    start,         /* nothing read yet; the program name comes first */
    dashless_word, /* letters of a first word given without "-" */
    next_word,     /* between words */
    short_group,   /* letters of a "-xyz" word */
};

struct kofe_getopt_position {
    kofe_getopt_phase phase = kofe_getopt_phase::start;
    const char *letters = nullptr; /* next letter of the word being parsed */
};

/* The command-line words not consumed yet; after the last option, the
 * operands. */
struct kofe_getopt_words {
    int count = 0;
    char **words = nullptr;
};

inline constexpr int kofe_getopt_end = -1;
inline constexpr int kofe_getopt_error = '?';

/* The next option: its letter or long-option code, kofe_getopt_end when
 * the options end, or kofe_getopt_error after an error, which has been
 * reported.  argument is set for options that take one and is null
 * otherwise (after an error it may hold the text of a refused
 * "--name=value").  Consumes words from the front of words; the first
 * call takes the program name. */
int kofe_getopt(const kofe_getopt_syntax &syntax, kofe_getopt_position &position,
                kofe_getopt_words &words, const char *&argument);

#endif
