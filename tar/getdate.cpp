/*
 * The free-form date parser behind --newer and --newer-mtime.
 *
 * A hand-written tokenizer turns the text into at most 255 tokens (words
 * from a table, numbers, single characters); a set of phrase recognisers
 * then collects absolute fields (date, time, zone, weekday) and relative
 * offsets (seconds and months), from which the result is computed with the
 * C library's local time rules.
 *
 * Besides the phrases below, "@N" alone gives N seconds since the epoch,
 * and a "T" may join an ISO 8601 date to its time (2004-03-01T10:30:00).
 */
#include "strunk.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

/* Token kinds; a plain character stands for itself, 0 ends the list. */
enum token_kind : int {
    TOK_END = 0,
    // Named kinds start above 255, so they cannot collide with a single character, whose kind is
    // its unsigned byte value.
    TOK_AGO = 260,
    TOK_DAY,         /* weekday, 0 = Sunday */
    TOK_DAYZONE,     /* zone name implying daylight time, seconds west */
    TOK_AMPM,        /* 0 = am, 1 = pm */
    TOK_MONTH,       /* 1 .. 12 */
    TOK_MONTH_UNIT,  /* value in months */
    TOK_SEC_UNIT,    /* value in seconds */
    TOK_NUMBER,      /* unsigned decimal number or ordinal word */
    TOK_ZONE,        /* seconds west of UTC */
    // Follows a zone name to ask for daylight time: "est dst" means the same as "edt".
    TOK_DST,
};

// For table words value comes from the row and for digits it is the number; single characters and
// the end mark carry 0.
struct token {
    int kind;
    int64_t value;
};

// A row matches any prefix of its word from min_length letters up: "january" with 3 accepts "jan"
// and "janu" but not "ja". With 0 the whole word is needed.
struct time_word {
    unsigned min_length; /* shortest accepted abbreviation; 0: whole word */
    const char *word;
    int kind;
    int64_t value;
};

constexpr int64_t hour_seconds = 3600;
constexpr int64_t day_seconds = 86400;

/* Searched in order; the first row that the collected word abbreviates
 * wins. */
constexpr time_word time_words[] = {
    {0, "am", TOK_AMPM, 0},
    {0, "pm", TOK_AMPM, 1},

    {3, "january", TOK_MONTH, 1},
    {3, "february", TOK_MONTH, 2},
    {3, "march", TOK_MONTH, 3},
    {3, "april", TOK_MONTH, 4},
    {3, "may", TOK_MONTH, 5},
    {3, "june", TOK_MONTH, 6},
    {3, "july", TOK_MONTH, 7},
    {3, "august", TOK_MONTH, 8},
    {3, "september", TOK_MONTH, 9},
    {3, "october", TOK_MONTH, 10},
    {3, "november", TOK_MONTH, 11},
    {3, "december", TOK_MONTH, 12},

    {2, "sunday", TOK_DAY, 0},
    {3, "monday", TOK_DAY, 1},
    {2, "tuesday", TOK_DAY, 2},
    {3, "wednesday", TOK_DAY, 3},
    {2, "thursday", TOK_DAY, 4},
    {2, "friday", TOK_DAY, 5},
    {2, "saturday", TOK_DAY, 6},

    {0, "gmt", TOK_ZONE, 0},
    {0, "ut", TOK_ZONE, 0},
    {0, "utc", TOK_ZONE, 0},
    {0, "wet", TOK_ZONE, 0},
    {0, "bst", TOK_DAYZONE, 0},
    {0, "wat", TOK_ZONE, 1 * hour_seconds},
    {0, "at", TOK_ZONE, 2 * hour_seconds},
    {0, "nft", TOK_ZONE, 12600},
    {0, "nst", TOK_ZONE, 12600},
    {0, "ndt", TOK_DAYZONE, 12600},
    {0, "ast", TOK_ZONE, 4 * hour_seconds},
    {0, "adt", TOK_DAYZONE, 4 * hour_seconds},
    {0, "est", TOK_ZONE, 5 * hour_seconds},
    {0, "edt", TOK_DAYZONE, 5 * hour_seconds},
    {0, "cst", TOK_ZONE, 6 * hour_seconds},
    {0, "cdt", TOK_DAYZONE, 6 * hour_seconds},
    {0, "mst", TOK_ZONE, 7 * hour_seconds},
    {0, "mdt", TOK_DAYZONE, 7 * hour_seconds},
    {0, "pst", TOK_ZONE, 8 * hour_seconds},
    {0, "pdt", TOK_DAYZONE, 8 * hour_seconds},
    {0, "yst", TOK_ZONE, 9 * hour_seconds},
    {0, "ydt", TOK_DAYZONE, 9 * hour_seconds},
    {0, "hst", TOK_ZONE, 10 * hour_seconds},
    {0, "hdt", TOK_DAYZONE, 10 * hour_seconds},
    {0, "cat", TOK_ZONE, 10 * hour_seconds},
    {0, "ahst", TOK_ZONE, 10 * hour_seconds},
    {0, "nt", TOK_ZONE, 11 * hour_seconds},
    {0, "idlw", TOK_ZONE, 12 * hour_seconds},
    {0, "cet", TOK_ZONE, -1 * hour_seconds},
    {0, "met", TOK_ZONE, -1 * hour_seconds},
    {0, "mewt", TOK_ZONE, -1 * hour_seconds},
    {0, "mest", TOK_DAYZONE, -1 * hour_seconds},
    {0, "swt", TOK_ZONE, -1 * hour_seconds},
    {0, "sst", TOK_DAYZONE, -1 * hour_seconds},
    {0, "fwt", TOK_ZONE, -1 * hour_seconds},
    {0, "fst", TOK_DAYZONE, -1 * hour_seconds},
    {0, "eet", TOK_ZONE, -2 * hour_seconds},
    {0, "bt", TOK_ZONE, -3 * hour_seconds},
    {0, "it", TOK_ZONE, -12600},
    {0, "zp4", TOK_ZONE, -4 * hour_seconds},
    {0, "zp5", TOK_ZONE, -5 * hour_seconds},
    {0, "ist", TOK_ZONE, -19800},
    {0, "zp6", TOK_ZONE, -6 * hour_seconds},
    {0, "wast", TOK_ZONE, -7 * hour_seconds},
    {0, "wadt", TOK_DAYZONE, -7 * hour_seconds},
    {0, "jt", TOK_ZONE, -27000},
    {0, "cct", TOK_ZONE, -8 * hour_seconds},
    {0, "jst", TOK_ZONE, -9 * hour_seconds},
    {0, "cast", TOK_ZONE, -34200},
    {0, "cadt", TOK_DAYZONE, -34200},
    {0, "east", TOK_ZONE, -10 * hour_seconds},
    {0, "eadt", TOK_DAYZONE, -10 * hour_seconds},
    {0, "gst", TOK_ZONE, -10 * hour_seconds},
    {0, "nzt", TOK_ZONE, -12 * hour_seconds},
    {0, "nzst", TOK_ZONE, -12 * hour_seconds},
    {0, "nzdt", TOK_DAYZONE, -12 * hour_seconds},
    {0, "idle", TOK_ZONE, -12 * hour_seconds},

    {0, "dst", TOK_DST, 0},

    {4, "years", TOK_MONTH_UNIT, 12},
    {5, "months", TOK_MONTH_UNIT, 1},
    {9, "fortnights", TOK_SEC_UNIT, 14 * day_seconds},
    {4, "weeks", TOK_SEC_UNIT, 7 * day_seconds},
    {3, "days", TOK_SEC_UNIT, day_seconds},
    {4, "hours", TOK_SEC_UNIT, hour_seconds},
    {3, "minutes", TOK_SEC_UNIT, 60},
    {3, "seconds", TOK_SEC_UNIT, 1},

    {0, "tomorrow", TOK_SEC_UNIT, day_seconds},
    {0, "yesterday", TOK_SEC_UNIT, -day_seconds},
    {0, "today", TOK_SEC_UNIT, 0},
    {0, "now", TOK_SEC_UNIT, 0},
    {0, "last", TOK_NUMBER, -1},
    {0, "this", TOK_SEC_UNIT, 0},
    {0, "next", TOK_NUMBER, 2},
    {0, "first", TOK_NUMBER, 1},
    {0, "1st", TOK_NUMBER, 1},
    {0, "2nd", TOK_NUMBER, 2},
    {0, "third", TOK_NUMBER, 3},
    {0, "3rd", TOK_NUMBER, 3},
    {0, "fourth", TOK_NUMBER, 4},
    {0, "4th", TOK_NUMBER, 4},
    {0, "fifth", TOK_NUMBER, 5},
    {0, "5th", TOK_NUMBER, 5},
    {0, "sixth", TOK_NUMBER, 6},
    {0, "seventh", TOK_NUMBER, 7},
    {0, "eighth", TOK_NUMBER, 8},
    {0, "ninth", TOK_NUMBER, 9},
    {0, "tenth", TOK_NUMBER, 10},
    {0, "eleventh", TOK_NUMBER, 11},
    {0, "twelfth", TOK_NUMBER, 12},
    {0, "ago", TOK_AGO, 1},

    /* Military single-letter zones ("j" is local time and not listed). */
    {0, "a", TOK_ZONE, 1 * hour_seconds},
    {0, "b", TOK_ZONE, 2 * hour_seconds},
    {0, "c", TOK_ZONE, 3 * hour_seconds},
    {0, "d", TOK_ZONE, 4 * hour_seconds},
    {0, "e", TOK_ZONE, 5 * hour_seconds},
    {0, "f", TOK_ZONE, 6 * hour_seconds},
    {0, "g", TOK_ZONE, 7 * hour_seconds},
    {0, "h", TOK_ZONE, 8 * hour_seconds},
    {0, "i", TOK_ZONE, 9 * hour_seconds},
    {0, "k", TOK_ZONE, 10 * hour_seconds},
    {0, "l", TOK_ZONE, 11 * hour_seconds},
    {0, "m", TOK_ZONE, 12 * hour_seconds},
    {0, "n", TOK_ZONE, -1 * hour_seconds},
    {0, "o", TOK_ZONE, -2 * hour_seconds},
    {0, "p", TOK_ZONE, -3 * hour_seconds},
    {0, "q", TOK_ZONE, -4 * hour_seconds},
    {0, "r", TOK_ZONE, -5 * hour_seconds},
    {0, "s", TOK_ZONE, -6 * hour_seconds},
    {0, "t", TOK_ZONE, -7 * hour_seconds},
    {0, "u", TOK_ZONE, -8 * hour_seconds},
    {0, "v", TOK_ZONE, -9 * hour_seconds},
    {0, "w", TOK_ZONE, -10 * hour_seconds},
    {0, "x", TOK_ZONE, -11 * hour_seconds},
    {0, "y", TOK_ZONE, -12 * hour_seconds},
    {0, "z", TOK_ZONE, 0},
};

// Checked before each token is added, so the closing TOK_END may make a 256th entry.
constexpr size_t max_tokens = 255;
// Longer than any word in the table, so a word cut off here cannot match a row by accident.
constexpr size_t max_word_length = 63;

// Written out instead of using isalnum, whose answer depends on the locale.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects the word in lower case without dots, as tokenize prepares it. "sept" has 4 letters, at
// least the 3 that "september" needs and no more than its 9, so it gives month 9.
const time_word *find_time_word(const std::string &word) {
    if (word.empty())
        return nullptr;
    for (const time_word &row : time_words) {
        const size_t row_length = std::strlen(row.word);
        const size_t needed = row.min_length != 0 ? row.min_length : row_length;
        if (word.size() >= needed && word.size() <= row_length &&
            std::strncmp(row.word, word.c_str(), word.size()) == 0)
            return &row;
    }
    return nullptr;
}

/* Skips white space and parenthesised comments; false when the text ends
 * inside a comment. */
bool skip_blanks(const char *&p) {
    // Loops because blanks and comments may alternate, as in "(a) (b) 10:30".
    for (;;) {
        while (std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p != '(')
            return true;
        // Comments nest: in "(a (b) c)" the depth goes 1, 2, 1, 0, and the skip ends at the last
        // parenthesis. The first pass counts the opening one, so the loop cannot end early.
        int depth = 0;
        do {
            if (*p == '\0')
                return false;
            if (*p == '(')
                ++depth;
            else if (*p == ')')
                --depth;
            ++p;
        } while (depth > 0);
    }
}

/* The token list with a terminating TOK_END, or none for a text with too
 * many tokens or a number beyond 64 bits. */
std::optional<std::vector<token>> tokenize(const char *text) {
    std::vector<token> tokens;
    const char *p = text;
    // A text that ends inside a comment stops the loop just as a normal end does, and the tokens
    // found so far are kept.
    while (skip_blanks(p) && *p != '\0') {
        if (tokens.size() == max_tokens)
            return std::nullopt;
        std::string word;
        // A trial scan: p moves to scan only when the table knows the word. Otherwise the same
        // characters are read again as a number or as a single character.
        const char *scan = p;
        while ((is_ascii_alnum(*scan) || *scan == '.') && word.size() < max_word_length) {
            // Dots are dropped and letters lowered, so "A.M." is looked up as "am".
            if (*scan != '.')
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(*scan)));
            ++scan;
        }
        // The table goes before the digit test because "1st" and "2nd" begin with digits. "10am"
        // is no table word, so its digits become the number 10 and "am" is found on the next turn.
        if (const time_word *row = find_time_word(word)) {
            tokens.push_back({row->kind, row->value});
            p = scan;
        } else if (is_digit(*p)) {
            int64_t value = 0;
            for (; is_digit(*p); ++p) {
                // Both steps are checked, since a long run of digits could otherwise overflow the
                // signed value.
                if (__builtin_mul_overflow(value, 10, &value) ||
                    __builtin_add_overflow(value, *p - '0', &value))
                    return std::nullopt;
            }
            tokens.push_back({TOK_NUMBER, value});
        } else {
            // The cast keeps bytes above 127 from becoming negative kinds. The letter keeps its
            // case, which is why datephrase tests for both "T" and "t". In "01T10" the word "t10"
            // is unknown, so the "T" arrives there as a single character.
            tokens.push_back({static_cast<unsigned char>(*p), 0});
            ++p;
        }
    }
    // Even an empty text yields this one entry, so compute_date may look at the first token
    // without a size check.
    tokens.push_back({TOK_END, 0});
    return tokens;
}

// Says how the hour of daylight time is handled once the fields are known: DST_ON takes it as in
// force, DST_OFF as not, and DST_LOCAL asks the C library about the instant itself.
enum dst_setting : int { DST_ON = 0, DST_OFF = 1, DST_LOCAL = 2 };

// The parser's position and all it has gathered. Each recogniser looks at the tokens from
// token_pos on; on a match it stores the values, raises the counters and advances token_pos, and
// otherwise it returns false and changes nothing. The token list is borrowed and must outlive this
// object.
struct date_state {
    const std::vector<token> *tokens = nullptr;
    size_t token_pos = 0;
    // Counters and not flags, so that compute_date can refuse a text that gives the same thing
    // twice.
    int have_year = 0, have_month = 0, have_day = 0, have_weekday = 0;
    int have_time = 0, have_zone = 0, have_rel = 0;
    // Set by add and multiply, which then return 0. It is never cleared, and parse_phrases tests
    // it after each phrase, so the 0 does not reach a result.
    bool overflow = false;     /* some arithmetic left 64 bits */
    int64_t timezone = 0;      /* seconds west of UTC */
    // A time of day that the text leaves out stays at 0, so a date alone means its midnight; a
    // missing year, month or day is filled in by compute_date.
    int64_t day = 0, hour = 0, minutes = 0, month = 0, seconds = 0, year = 0;
    dst_setting dst_mode = DST_ON;
    // Which weekday is wanted and which occurrence of it: 1 is the first on or after the start, 2
    // the one a week later, -1 the one a week earlier.
    int64_t day_ordinal = 0, day_number = 0;
    // Months are kept apart from seconds because their length varies; relative_month applies them
    // to a calendar date.
    int64_t rel_month = 0;
    int64_t rel_seconds = 0;

    /* The kind of the token offset places ahead; TOK_END past the end. */
    int kind(size_t offset = 0) const {
        const size_t i = token_pos + offset;
        return i < tokens->size() ? (*tokens)[i].kind : TOK_END;
    }
    // Unlike kind, this does not check the position, so call it for tokens whose kind has been
    // tested.
    int64_t value(size_t offset = 0) const { return (*tokens)[token_pos + offset].value; }

    // Compares from the current position without consuming anything, so a caller can try one form
    // after another.
    bool kinds_are(std::initializer_list<int> wanted) const {
        size_t offset = 0;
        for (int k : wanted)
            if (kind(offset++) != k)
                return false;
        return true;
    }

    int64_t add(int64_t a, int64_t b) {
        int64_t sum;
        if (__builtin_add_overflow(a, b, &sum)) {
            overflow = true;
            return 0;
        }
        return sum;
    }
    int64_t multiply(int64_t a, int64_t b) {
        int64_t product;
        if (__builtin_mul_overflow(a, b, &product)) {
            overflow = true;
            return 0;
        }
        return product;
    }
};

/* Seconds of a numeric zone written hhmm. */
int64_t numeric_zone_seconds(date_state &s, int64_t hhmm) {
    // "0530" arrives as 530: 5 hours and 30 minutes, 18000 + 1800 = 19800 seconds.
    return s.add(s.multiply(hhmm / 100, hour_seconds), (hhmm % 100) * 60);
}

bool timephrase(date_state &s) {
    // The longest form comes first; otherwise "10:30:15" would be taken as 10:30 and ":15" would
    // be left over. Ranges are not checked here but in convert.
    if (s.kinds_are({TOK_NUMBER, ':', TOK_NUMBER, ':', TOK_NUMBER})) {
        s.hour = s.value(0);
        s.minutes = s.value(2);
        s.seconds = s.value(4);
        s.token_pos += 5;
    } else if (s.kinds_are({TOK_NUMBER, ':', TOK_NUMBER})) {
        s.hour = s.value(0);
        s.minutes = s.value(2);
        s.seconds = 0;
        s.token_pos += 3;
    } else if (s.kinds_are({TOK_NUMBER, TOK_AMPM})) {
        s.hour = s.value(0);
        s.minutes = s.seconds = 0;
        // Only the number is consumed, so that the step below handles am and pm for all three
        // forms.
        s.token_pos += 1;
    } else {
        return false;
    }
    ++s.have_time;

    if (s.kind() == TOK_AMPM) {
        // "12 am" becomes 0 and "12 pm" becomes 0 + 12 = 12, while "3 pm" becomes 15. An hour such
        // as "13 pm" becomes 25, which convert refuses.
        if (s.hour == 12)
            s.hour = 0;
        if (s.value() == 1)
            s.hour = s.add(s.hour, 12);
        ++s.token_pos;
    }
    /* Numeric zones east ("+hhmm") and west ("-hhmm") of UTC. */
    if (s.kinds_are({'+', TOK_NUMBER})) {
        // timezone counts seconds west, so a zone east of UTC is negative: "+0100" gives -3600.
        s.timezone = -numeric_zone_seconds(s, s.value(1));
        // A numeric offset is complete in itself, so no daylight hour is applied on top.
        s.dst_mode = DST_OFF;
        ++s.have_zone;
        s.token_pos += 2;
    }
    if (s.kinds_are({'-', TOK_NUMBER})) {
        s.timezone = numeric_zone_seconds(s, s.value(1));
        s.dst_mode = DST_OFF;
        ++s.have_zone;
        s.token_pos += 2;
    }
    return true;
}

bool zonephrase(date_state &s) {
    // Tested before the plain zone, which would leave the "dst" behind as a token that no phrase
    // accepts.
    if (s.kinds_are({TOK_ZONE, TOK_DST})) {
        s.timezone = s.value();
        s.dst_mode = DST_ON;
        s.token_pos += 2;
    } else if (s.kind() == TOK_ZONE) {
        s.timezone = s.value();
        s.dst_mode = DST_OFF;
        s.token_pos += 1;
    } else if (s.kind() == TOK_DAYZONE) {
        s.timezone = s.value();
        // "edt" has the same 18000 seconds as "est"; its daylight hour is not in the table but is
        // taken off in convert.
        s.dst_mode = DST_ON;
        s.token_pos += 1;
    } else {
        return false;
    }
    ++s.have_zone;
    return true;
}

void set_date(date_state &s, int64_t year, int64_t month, int64_t day) {
    s.year = year;
    s.month = month;
    s.day = day;
    // All three counters rise together, so a second date in any form makes them 2 and the text is
    // refused.
    ++s.have_year;
    ++s.have_month;
    ++s.have_day;
}

void set_month_day(date_state &s, int64_t month, int64_t day) {
    s.month = month;
    s.day = day;
    // have_year stays as it is, so the year comes from the current date or from a later number.
    ++s.have_month;
    ++s.have_day;
}

bool datephrase(date_state &s) {
    // The three-part forms precede their two-part beginnings, or "3/1/2004" would be taken as
    // "3/1" with "/2004" left over. Month and day ranges are left to convert.
    if (s.kinds_are({TOK_NUMBER, '/', TOK_NUMBER, '/', TOK_NUMBER})) {
        // No month is above 12, so "2004/3/1" must start with the year, while "3/1/2004" starts
        // with the month.
        if (s.value(0) >= 13)
            set_date(s, s.value(0), s.value(2), s.value(4)); /* y/m/d */
        else
            set_date(s, s.value(4), s.value(0), s.value(2)); /* m/d/y */
        s.token_pos += 5;
    } else if (s.kinds_are({TOK_NUMBER, '/', TOK_NUMBER})) {
        set_month_day(s, s.value(0), s.value(2));
        s.token_pos += 3;
    } else if (s.kinds_are({TOK_NUMBER, '-', TOK_NUMBER, '-', TOK_NUMBER})) {
        set_date(s, s.value(0), s.value(2), s.value(4));
        s.token_pos += 5;
        /* ISO 8601 joins date and time with a "T". */
        if ((s.kind() == 'T' || s.kind() == 't') && s.kind(1) == TOK_NUMBER)
            ++s.token_pos;
    } else if (s.kinds_are({TOK_NUMBER, '-', TOK_MONTH, '-', TOK_NUMBER})) {
        // A day cannot exceed 31, so "2004-mar-1" is read year first and "1-mar-2004" day first.
        if (s.value(0) > 31)
            set_date(s, s.value(0), s.value(2), s.value(4));
        else
            set_date(s, s.value(4), s.value(2), s.value(0));
        s.token_pos += 5;
    } else if (s.kinds_are({TOK_MONTH, TOK_NUMBER, ',', TOK_NUMBER})) {
        set_date(s, s.value(3), s.value(0), s.value(1));
        s.token_pos += 4;
    } else if (s.kinds_are({TOK_MONTH, TOK_NUMBER})) {
        set_month_day(s, s.value(0), s.value(1));
        s.token_pos += 2;
    } else if (s.kinds_are({TOK_NUMBER, TOK_MONTH, TOK_NUMBER})) {
        set_date(s, s.value(2), s.value(1), s.value(0));
        s.token_pos += 3;
    } else if (s.kinds_are({TOK_NUMBER, TOK_MONTH})) {
        set_month_day(s, s.value(1), s.value(0));
        s.token_pos += 2;
    } else {
        return false;
    }
    return true;
}

bool dayphrase(date_state &s) {
    if (s.kind() == TOK_DAY) {
        // A weekday without a number means its first occurrence, today included.
        s.day_ordinal = 1;
        s.day_number = s.value();
        s.token_pos += 1;
        if (s.kind() == ',')
            s.token_pos += 1;
    } else if (s.kinds_are({TOK_NUMBER, TOK_DAY})) {
        // The number may come from a word: "last monday" gives -1 and "third monday" gives 3.
        s.day_ordinal = s.value(0);
        s.day_number = s.value(1);
        s.token_pos += 2;
    } else {
        return false;
    }
    ++s.have_weekday;
    return true;
}

bool is_unit(int kind) { return kind == TOK_SEC_UNIT || kind == TOK_MONTH_UNIT; }

void add_relative(date_state &s, int unit_kind, int64_t amount) {
    // Amounts add up over the whole text: "1 year 2 months" leaves rel_month at 14.
    int64_t &offset = unit_kind == TOK_MONTH_UNIT ? s.rel_month : s.rel_seconds;
    offset = s.add(offset, amount);
}

bool relunitphrase(date_state &s) {
    if ((s.kind() == '-' || s.kind() == '+') && s.kind(1) == TOK_NUMBER && is_unit(s.kind(2))) {
        // A unit's value is its size, so "2 weeks" is 2 * 604800 = 1209600 seconds.
        const int64_t amount = s.multiply(s.value(1), s.value(2));
        add_relative(s, s.kind(2), s.kind() == '-' ? s.multiply(amount, -1) : amount);
        s.token_pos += 3;
    } else if (s.kind() == TOK_NUMBER && is_unit(s.kind(1))) {
        add_relative(s, s.kind(1), s.multiply(s.value(0), s.value(1)));
        s.token_pos += 2;
    } else if (is_unit(s.kind())) {
        // A bare unit counts once, with the sign the table gives it: "tomorrow" adds 86400 and
        // "yesterday" takes as much away.
        add_relative(s, s.kind(), s.value());
        s.token_pos += 1;
    } else {
        return false;
    }
    ++s.have_rel;
    if (s.kind() == TOK_AGO) {
        // Turns round everything collected so far and not just the last unit: "1 day 2 hours ago"
        // gives -(86400 + 7200) = -93600.
        s.rel_seconds = s.multiply(s.rel_seconds, -1);
        s.rel_month = s.multiply(s.rel_month, -1);
        s.token_pos += 1;
    }
    return true;
}

bool numberphrase(date_state &s) {
    if (s.kind() != TOK_NUMBER)
        return false;
    const int64_t n = s.value();
    // With a time already read, a lone number is the year, as in "mar 1 10:30 2004". This has to
    // precede the tests below, which would read 2004 as 20:04.
    if (s.have_time != 0 && s.have_year == 0 && s.have_rel == 0) {
        s.year = n;
        ++s.have_year;
    } else if (n > 10000) {
        // 20040301 splits into 2004, 200403 % 100 = 3 and 1.
        set_date(s, n / 10000, n / 100 % 100, n % 100); /* yyyymmdd */
    } else if (n < 24) {
        s.hour = n;
        s.minutes = s.seconds = 0;
        // A second time raises the count to 2, and compute_date refuses the text.
        ++s.have_time;
    } else if (n / 100 < 24 && n % 100 < 60) {
        // 1030 means 10:30. A number that fits no reading, such as 2460, makes the whole parse
        // fail.
        s.hour = n / 100; /* hhmm */
        s.minutes = n % 100;
        s.seconds = 0;
        ++s.have_time;
    } else {
        return false;
    }
    s.token_pos += 1;
    return true;
}

bool parse_phrases(date_state &s) {
    while (s.kind() != TOK_END) {
        // The order decides between readings. numberphrase comes last because it accepts many lone
        // numbers: put earlier, it would take the 3 of "3 days" for an hour. Each phrase that
        // succeeds consumes at least one token, so the loop ends.
        if (!timephrase(s) && !zonephrase(s) && !datephrase(s) && !dayphrase(s) &&
            !relunitphrase(s) && !numberphrase(s))
            return false;
        if (s.overflow)
            return false;
    }
    return true;
}

/* ---- Turning fields into seconds ------------------------------------- */

bool is_gregorian_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t days_in_month(int64_t year, int64_t month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs a month from 1 to 12, as it indexes the table; both callers make sure of that first.
    return month == 2 && is_gregorian_leap(year) ? 29 : lengths[month - 1];
}

/* Days from 1970-01-01 to the given civil date, proleptic Gregorian. */
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so that a leap day falls at the end of its year and does not
    // shift the months after it.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 from a negative year makes the division
    // round down.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0, 31, 61 and so on.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 makes 1970-01-01 day 0: there the era is 4 (584388 days) and the day of the era
    // 135080, which add up to 719468.
    return era * 146097 + day_of_era - 719468;
}

int64_t tm_seconds(const struct tm &t) {
    // Ignores the zone and tm_isdst, so it treats the fields as plain clock readings. That is what
    // difftm needs to compare two clocks at one instant.
    return days_from_civil(t.tm_year + 1900LL, t.tm_mon + 1, t.tm_mday) * day_seconds +
           t.tm_hour * hour_seconds + t.tm_min * 60LL + t.tm_sec;
}

/* Seconds by which the clock fields a run ahead of b. */
int64_t difftm(const struct tm &a, const struct tm &b) { return tm_seconds(a) - tm_seconds(b); }

std::optional<struct tm> local_fields(int64_t when) {
    struct tm fields;
    const time_t t = static_cast<time_t>(when);
    // Fails when the C library cannot express the instant as fields, for instance when the year
    // does not fit an int.
    if (localtime_r(&t, &fields) == nullptr)
        return std::nullopt;
    return fields;
}

std::optional<struct tm> utc_fields(int64_t when) {
    struct tm fields;
    const time_t t = static_cast<time_t>(when);
    if (gmtime_r(&t, &fields) == nullptr)
        return std::nullopt;
    return fields;
}

/* The clock fields of an instant in the zone the text named (local time
 * when it named none). */
std::optional<struct tm> zone_fields(const date_state &s, int64_t when) {
    if (s.dst_mode == DST_LOCAL)
        return local_fields(when);
    // Shifts the instant by the zone and then reads it as UTC. For "edt" that is 18000 seconds
    // back and 3600 forward, four hours behind UTC.
    return utc_fields(when - s.timezone + (s.dst_mode == DST_ON ? hour_seconds : 0));
}

// Both limits are inclusive. convert and relative_month refuse any year outside them.
constexpr int64_t earliest_year = 1970;
constexpr int64_t latest_year = 2038;

/* Seconds since the epoch of the fields read in zone timezone, or none
 * when a field is out of range. */
std::optional<int64_t> convert(int64_t month, int64_t day, int64_t year, int64_t hour,
                               int64_t minutes, int64_t seconds, int64_t timezone,
                               dst_setting dst_mode) {
    // 4 becomes 2004 and 99 becomes 1999. Some short years still miss the range below: 68 becomes
    // 2068 and is refused.
    if (year < 69)
        year += 2000;
    else if (year < 100)
        year += 1900;
    // The month is tested before days_in_month uses it as an index, so keep this order.
    if (year < earliest_year || year > latest_year || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour < 0 || hour > 23 || minutes < 0 ||
        minutes > 59 || seconds < 0 || seconds > 59)
        return std::nullopt;
    int64_t result;
    // The checked ranges keep this sum small; the zone, which may come from any number in the
    // text, is added with an overflow check.
    const int64_t clock = days_from_civil(year, month, day) * day_seconds + hour * hour_seconds +
                          minutes * 60 + seconds;
    if (__builtin_add_overflow(clock, timezone, &result))
        return std::nullopt;
    if (dst_mode == DST_ON) {
        // A daylight clock runs an hour ahead, so its reading belongs to an instant an hour
        // earlier: 12:00 "edt" is 12:00 + 5 hours - 1 hour = 16:00 UTC.
        result -= hour_seconds;
    } else if (dst_mode == DST_LOCAL) {
        // The standard offset gives a first estimate, and the C library tells whether daylight
        // time holds at that instant. If the lookup fails, the estimate stands.
        std::optional<struct tm> fields = local_fields(result);
        if (fields && fields->tm_isdst > 0)
            result -= hour_seconds;
    }
    return result;
}

/* future - start, corrected so that a move by whole days or months keeps
 * the local clock time across a change into or out of daylight time. */
std::optional<int64_t> dst_correct(int64_t start, int64_t future) {
    std::optional<struct tm> start_fields = local_fields(start);
    std::optional<struct tm> future_fields = local_fields(future);
    if (!start_fields || !future_fields)
        return std::nullopt;
    // If 12:00 plus whole days lands on 13:00 after the clocks went forward, the difference 13 -
    // 14 takes the extra hour off. The + 1 before % 24 serves changes across midnight: from 23 to
    // 0 it gives 0 - 1 = -1 where plain hours would give 23.
    return (future - start) +
           hour_seconds * ((start_fields->tm_hour + 1) % 24 - (future_fields->tm_hour + 1) % 24);
}

/* The offset that moves start by rel_month months, keeping the day of the
 * month where the target month has it and else taking its last day. */
std::optional<int64_t> relative_month(const date_state &s, int64_t start) {
    std::optional<struct tm> fields = local_fields(start);
    if (!fields)
        return std::nullopt;
    int64_t months;
    // Counts months since January 1900. January 31, 2004 is 104 * 12 + 0 = 1248; one month on is
    // 1249, which the lines below turn into year 2004 and month 2, with the day cut to 29.
    if (__builtin_add_overflow(fields->tm_year * 12LL + fields->tm_mon, s.rel_month, &months))
        return std::nullopt;
    // Subtracting 11 makes the division round down for months before 1900, so the month below
    // stays within 1 to 12.
    const int64_t year = (months >= 0 ? months : months - 11) / 12 + 1900;
    const int64_t month = months - (year - 1900) * 12 + 1;
    // Must come before convert, which would read a year such as 99 as 1999.
    if (year < earliest_year || year > latest_year)
        return std::nullopt;
    const int64_t day = std::min<int64_t>(fields->tm_mday, days_in_month(year, month));
    std::optional<int64_t> future = convert(month, day, year, fields->tm_hour, fields->tm_min,
                                            fields->tm_sec, s.timezone, DST_LOCAL);
    if (!future)
        return std::nullopt;
    return dst_correct(start, *future);
}

/* The offset that moves start forward to the requested weekday. */
std::optional<int64_t> relative_date(const date_state &s, int64_t start) {
    std::optional<struct tm> fields = zone_fields(s, start);
    if (!fields)
        return std::nullopt;
    // Adding 7 keeps the difference from going negative: from Wednesday (3) to Monday (1) it is (1
    // - 3 + 7) % 7 = 5 days. It is 0 when the start already falls on that day.
    int64_t days = (s.day_number - fields->tm_wday + 7) % 7;
    // Ordinal 1 adds no week and 2 adds one. "last monday" has -1, so from a Wednesday it gives 5
    // - 7 = -2 days, the Monday just past.
    int64_t extra_weeks = s.day_ordinal > 0 ? s.day_ordinal - 1 : s.day_ordinal;
    int64_t offset;
    if (__builtin_mul_overflow(extra_weeks, 7, &extra_weeks) ||
        __builtin_add_overflow(days, extra_weeks, &days) ||
        __builtin_mul_overflow(days, day_seconds, &offset))
        return std::nullopt;
    int64_t future;
    if (__builtin_add_overflow(start, offset, &future))
        return std::nullopt;
    // In a named zone the offset from UTC is fixed and each day has 86400 seconds; only local time
    // needs the correction.
    if (s.dst_mode != DST_LOCAL)
        return offset;
    return dst_correct(start, future);
}

/* "@N": N seconds since the epoch, the whole text. */
std::optional<int64_t> epoch_seconds(const std::vector<token> &tokens) {
    if (tokens[0].kind != '@')
        return std::nullopt;
    const bool negative = tokens[1].kind == '-';
    const size_t number = negative ? 2 : 1;
    // "@", the number and TOK_END make 3 tokens, or 4 with a minus sign. Anything more is refused,
    // and testing the size first keeps the index within the list.
    if (tokens.size() != number + 2 || tokens[number].kind != TOK_NUMBER)
        return std::nullopt;
    return negative ? -tokens[number].value : tokens[number].value;
}

/* The local midnight that begins the day of now. */
int64_t local_midnight(int64_t now, struct tm fields) {
    // Serves as the fallback when mktime fails; it assumes that the clock was not changed since
    // midnight.
    const int64_t since_midnight =
        fields.tm_hour * hour_seconds + fields.tm_min * 60 + fields.tm_sec;
    fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
    // Lets mktime find out whether daylight time held at midnight, which may differ from now on
    // the day of a change.
    fields.tm_isdst = -1;
    const time_t midnight = mktime(&fields);
    return midnight != static_cast<time_t>(-1) ? static_cast<int64_t>(midnight)
                                               : now - since_midnight;
}

std::optional<int64_t> compute_date(int64_t now, const char *text) {
    std::optional<struct tm> now_local = local_fields(now);
    if (!now_local)
        return std::nullopt;
    /* Seconds west of UTC in standard time. */
    int64_t local_offset = 0;
    if (std::optional<struct tm> now_utc = utc_fields(now)) {
        // How far the UTC clock is ahead of the local one, which is the seconds west. Daylight
        // time makes this an hour too small: 14400 in summer becomes 18000 with the hour added
        // back.
        local_offset = difftm(*now_utc, *now_local);
        if (now_local->tm_isdst > 0)
            local_offset += hour_seconds;
    }

    std::optional<std::vector<token>> tokens = tokenize(text);
    if (!tokens)
        return std::nullopt;
    // Handled apart because no phrase accepts an "@".
    if (tokens->front().kind == '@')
        return epoch_seconds(*tokens);

    date_state s;
    s.tokens = &*tokens;
    if (!parse_phrases(s))
        return std::nullopt;

    std::optional<struct tm> defaults;
    // Has to wait until parsing is done, since a zone may stand anywhere in the text. With a named
    // zone the missing fields come from the current date there, which can differ from the local
    // one.
    if (s.have_zone == 0) {
        s.timezone = local_offset;
        s.dst_mode = DST_LOCAL;
        defaults = now_local;
    } else {
        defaults = zone_fields(s, now);
    }
    if (!defaults)
        return std::nullopt;
    if (s.have_year == 0)
        s.year = defaults->tm_year + 1900;
    if (s.have_month == 0)
        s.month = defaults->tm_mon + 1;
    if (s.have_day == 0)
        s.day = defaults->tm_mday;

    // Refuses repeated fields, as in "10:30 11:30". Relative phrases are not limited, because they
    // add up. The defaults above do not raise the counters, so these still tell what the text
    // itself gave.
    if (s.have_time > 1 || s.have_zone > 1 || s.have_weekday > 1 || s.have_year > 1 ||
        s.have_month > 1 || s.have_day > 1)
        return std::nullopt;

    int64_t result;
    // Any absolute field, even a lone weekday, starts from a date at the given time or at
    // midnight. Purely relative texts such as "2 hours ago" start from now, and a text with
    // neither gives local midnight.
    if (s.have_year || s.have_month || s.have_day || s.have_time || s.have_weekday) {
        std::optional<int64_t> converted =
            convert(s.month, s.day, s.year, s.hour, s.minutes, s.seconds, s.timezone, s.dst_mode);
        if (!converted)
            return std::nullopt;
        result = *converted;
    } else {
        result = s.have_rel ? now : local_midnight(now, *now_local);
    }

    // Seconds go first, then months, then the weekday. Each step works on the result of the one
    // before, so another order could end on a different day.
    if (__builtin_add_overflow(result, s.rel_seconds, &result))
        return std::nullopt;
    if (s.rel_month != 0) {
        std::optional<int64_t> offset = relative_month(s, result);
        if (!offset || __builtin_add_overflow(result, *offset, &result))
            return std::nullopt;
    }
    // Beside a date the weekday is accepted but neither checked nor used, as in "mon, 1 mar 2004".
    if (s.have_weekday && !s.have_year && !s.have_month && !s.have_day) {
        std::optional<int64_t> offset = relative_date(s, result);
        if (!offset || __builtin_add_overflow(result, *offset, &result))
            return std::nullopt;
    }
    return result;
}

} // namespace

time_t get_date(time_t now, const char *text) {
    try {
        std::optional<int64_t> result = compute_date(now, text);
        if (!result)
            return -1;
        /* -1 means failure; a genuine -1 is reported as 0. */
        return *result == -1 ? 0 : static_cast<time_t>(*result);
    } catch (const std::bad_alloc &) {
        // Running out of memory is reported like an unreadable date, so no exception leaves this
        // function for that reason.
        return -1;
    }
}
