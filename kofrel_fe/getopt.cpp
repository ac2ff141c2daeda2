/*
 * The option parser of both front ends: short-option groups, long options
 * by unique prefix (after "--" or "-W"), and the optional first word of
 * option letters without a dash.
 */
#include "getopt.h"

#include <cstring>
#include <string_view>

#include "err.h"

namespace {

/* One call's view of the parse. */
struct parser {
    const kofe_getopt_syntax &syntax;
    kofe_getopt_position &position;
    kofe_getopt_words &words;
    const char *&argument;

    /* The letter's place in the short options, or null when it is no
     * option. */
    const char *find_short_option(char letter) const {
        if (letter == '\0' || letter == ':')
            return nullptr;
        return std::strchr(syntax.short_options, letter);
    }

    /* Consumes and returns the next word, or null when none is left. */
    const char *take_word() {
        if (words.count <= 0)
            return nullptr;
        const char *word = words.words[0];
        ++words.words;
        --words.count;
        return word;
    }

    const char *peek_word() const { return words.count > 0 ? words.words[0] : nullptr; }

    int parse_long_option(const char *prefix, const char *word);
    int next_dashless_letter();
    int next_group_letter();
    int next_option();
};

bool takes_argument(const char *option) { return option[1] == ':'; }

/* Looks word (what follows the prefix "--" or "-W ") up in the long
 * options. */
int parser::parse_long_option(const char *prefix, const char *word) {
    const char *equals = std::strchr(word, '=');
    const std::string_view name =
        equals != nullptr ? std::string_view(word, static_cast<size_t>(equals - word)) : word;
    if (equals != nullptr)
        argument = equals + 1;

    const kofe_long_option *match = nullptr;
    const kofe_long_option *previous_match = nullptr;
    int match_count = 0;
    for (const kofe_long_option *row = syntax.long_options; row->name != nullptr; ++row) {
        const std::string_view row_name = row->name;
        if (!row_name.starts_with(name))
            continue;
        if (row_name.size() == name.size()) {
            match = row;
            match_count = 1;
            break;
        }
        previous_match = match;
        match = row;
        ++match_count;
    }
    if (match_count == 0) {
        kofe_safe_warnc(0, "Option %s%s is not supported", prefix, word);
        return kofe_getopt_error;
    }
    if (match_count > 1) {
        kofe_safe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, word,
                        match->name, previous_match->name);
        return kofe_getopt_error;
    }
    if (match->takes_argument && equals == nullptr) {
        argument = take_word();
        if (argument == nullptr) {
            kofe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
            return kofe_getopt_error;
        }
    } else if (!match->takes_argument && equals != nullptr) {
        kofe_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
        return kofe_getopt_error;
    }
    return match->code;
}

/* The next letter of a first word written without a dash.  Arguments are
 * the words that follow, in the order of their letters. */
int parser::next_dashless_letter() {
    const char letter = *position.letters++;
    const char *option = find_short_option(letter);
    if (option == nullptr) {
        kofe_safe_warnc(0, "Option %c is not supported", letter);
        return kofe_getopt_error;
    }
    if (takes_argument(option)) {
        argument = take_word();
        if (argument == nullptr) {
            kofe_warnc(0, "Option %c requires an argument", letter);
            return kofe_getopt_error;
        }
    }
    return letter;
}

/* The next letter of a "-xyz" group; an argument is the rest of the word
 * or, when that is empty, the next word.  The argument of -W is a long
 * option. */
int parser::next_group_letter() {
    const char letter = *position.letters++;
    const char *option = find_short_option(letter);
    if (option == nullptr) {
        kofe_safe_warnc(0, "Option -%c is not supported", letter);
        return kofe_getopt_error;
    }
    if (!takes_argument(option))
        return letter;
    const char *word = position.letters;
    position.phase = kofe_getopt_phase::next_word;
    if (*word == '\0') {
        word = take_word();
        if (word == nullptr) {
            kofe_warnc(0, "Option -%c requires an argument", letter);
            return kofe_getopt_error;
        }
    }
    if (letter == 'W')
        return parse_long_option("-W ", word);
    argument = word;
    return letter;
}

int parser::next_option() {
    if (position.phase == kofe_getopt_phase::start) {
        take_word(); /* the program name */
        const char *first = peek_word();
        if (syntax.dashless_first_word && first != nullptr && first[0] != '-') {
            position.letters = take_word();
            position.phase = kofe_getopt_phase::dashless_word;
        } else {
            position.phase = kofe_getopt_phase::next_word;
        }
    }

    for (;;) {
        switch (position.phase) {
        case kofe_getopt_phase::start:
            break; /* left above */
        case kofe_getopt_phase::dashless_word:
            if (*position.letters != '\0')
                return next_dashless_letter();
            position.phase = kofe_getopt_phase::next_word;
            break;
        case kofe_getopt_phase::short_group:
            if (*position.letters != '\0')
                return next_group_letter();
            position.phase = kofe_getopt_phase::next_word;
            break;
        case kofe_getopt_phase::next_word: {
            const char *word = peek_word();
            if (word == nullptr || word[0] != '-')
                return kofe_getopt_end;
            take_word();
            if (std::strcmp(word, "--") == 0)
                return kofe_getopt_end;
            if (word[1] == '-')
                return parse_long_option("--", word + 2);
            position.letters = word + 1; /* a lone "-" is an empty group */
            position.phase = kofe_getopt_phase::short_group;
            break;
        }
        }
    }
}

} // namespace

int kofe_getopt(const kofe_getopt_syntax &syntax, kofe_getopt_position &position,
                kofe_getopt_words &words, const char *&argument) {
    argument = nullptr;
    parser p{syntax, position, words, argument};
    return p.next_option();
}
