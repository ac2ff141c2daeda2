/*
 * The option parser of strunk.  Besides the usual short and long options
 * it takes the traditional form in which the first word holds option
 * letters without a dash ("strunk xvf a.tar"); long options may be
 * abbreviated to any unique prefix and may also be given as "-W name".
 * Options end at the first operand.
 */
#include "strunk.h"

#include <cstring>
#include <string_view>

#include "err.h"

/* The search order matters: an ambiguous prefix is reported with the last
 * two rows it matched. */
const strunk_long_option tar_longopts[] = {
    {"absolute-paths", false, 'P'},
    {"append", false, 'r'},
    {"block-size", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"cd", true, 'C'},
    {"check-links", false, OPTION_CHECK_LINKS},
    {"chroot", false, OPTION_CHROOT},
    {"compress", false, 'Z'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"dereference", false, 'L'},
    {"directory", true, 'C'},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-from", true, 'X'},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
    {"options", true, OPTION_OPTIONS},
    {"gunzip", false, 'z'},
    {"gzip", false, 'z'},
    {"help", false, OPTION_HELP},
    {"include", true, OPTION_INCLUDE},
    {"interactive", false, 'w'},
    {"insecure", false, 'P'},
    {"keep-newer-files", false, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", false, 'k'},
    {"list", false, 't'},
    {"lzma", false, OPTION_LZMA},
    {"modification-time", false, 'm'},
    {"newer", true, OPTION_NEWER_CTIME},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"nodump", false, OPTION_NODUMP},
    {"norecurse", false, 'n'},
    {"no-recursion", false, 'n'},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"read-full-blocks", false, 'B'},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"to-stdout", false, 'O'},
    {"totals", false, OPTION_TOTALS},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
    {nullptr, false, 0},
};

/* A letter followed by ":" takes an argument. */
const char short_options[] = "Bb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

namespace {

constexpr int parse_error = '?';
constexpr int end_of_options = -1;

/* The letter's place in short_options, or null when it is no option. */
const char *find_short_option(char letter) {
    if (letter == '\0' || letter == ':')
        return nullptr;
    return std::strchr(short_options, letter);
}

bool takes_argument(const char *option) { return option[1] == ':'; }

/* Consumes and returns the next word, or null when none is left. */
const char *take_word(strunk_state &state) {
    strunk_args &args = state.remaining_args;
    if (args.count <= 0)
        return nullptr;
    const char *word = args.words[0];
    ++args.words;
    --args.count;
    return word;
}

const char *peek_word(const strunk_state &state) {
    return state.remaining_args.count > 0 ? state.remaining_args.words[0] : nullptr;
}

/* Looks word (what follows the prefix "--" or "-W ") up in tar_longopts. */
int parse_long_option(strunk_state &state, const char *prefix, const char *word) {
    const char *equals = std::strchr(word, '=');
    const std::string_view name =
        equals != nullptr ? std::string_view(word, static_cast<size_t>(equals - word)) : word;
    if (equals != nullptr)
        state.option_arg = equals + 1;

    const strunk_long_option *match = nullptr;
    const strunk_long_option *previous_match = nullptr;
    int match_count = 0;
    for (const strunk_long_option *row = tar_longopts; row->name != nullptr; ++row) {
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
        kofe_warnc(0, "Option %s%s is not supported", prefix, word);
        return parse_error;
    }
    if (match_count > 1) {
        kofe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, word, match->name,
                   previous_match->name);
        return parse_error;
    }
    if (match->takes_argument && equals == nullptr) {
        state.option_arg = take_word(state);
        if (state.option_arg == nullptr) {
            kofe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
            return parse_error;
        }
    } else if (!match->takes_argument && equals != nullptr) {
        kofe_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
        return parse_error;
    }
    return match->code;
}

/* The next letter of a first word written without a dash.  Arguments are
 * the words that follow, in the order of their letters. */
int next_dashless_letter(strunk_state &state) {
    const char letter = *state.getopt.letters++;
    const char *option = find_short_option(letter);
    if (option == nullptr)
        return parse_error;
    if (takes_argument(option)) {
        state.option_arg = take_word(state);
        if (state.option_arg == nullptr) {
            kofe_warnc(0, "Option %c requires an argument", letter);
            return parse_error;
        }
    }
    return letter;
}

/* The next letter of a "-xyz" group; an argument is the rest of the word
 * or, when that is empty, the next word. */
int next_group_letter(strunk_state &state) {
    const char letter = *state.getopt.letters++;
    const char *option = find_short_option(letter);
    if (option == nullptr)
        return parse_error;
    if (!takes_argument(option))
        return letter;
    const char *argument = state.getopt.letters;
    state.getopt.phase = strunk_getopt_phase::next_word;
    if (*argument == '\0') {
        argument = take_word(state);
        if (argument == nullptr) {
            kofe_warnc(0, "Option -%c requires an argument", letter);
            return parse_error;
        }
    }
    if (letter == 'W')
        return parse_long_option(state, "-W ", argument);
    state.option_arg = argument;
    return letter;
}

} // namespace

int strunk_getopt(strunk_state &state) {
    strunk_getopt_state &parser = state.getopt;
    state.option_arg = nullptr;

    if (parser.phase == strunk_getopt_phase::start) {
        take_word(state); /* the program name */
        const char *first = peek_word(state);
        if (first == nullptr)
            return end_of_options;
        if (first[0] != '-') {
            parser.letters = take_word(state);
            parser.phase = strunk_getopt_phase::dashless_word;
        } else {
            parser.phase = strunk_getopt_phase::next_word;
        }
    }

    for (;;) {
        switch (parser.phase) {
        case strunk_getopt_phase::start:
            break; /* left above */
        case strunk_getopt_phase::dashless_word:
            if (*parser.letters != '\0')
                return next_dashless_letter(state);
            parser.phase = strunk_getopt_phase::next_word;
            break;
        case strunk_getopt_phase::short_group:
            if (*parser.letters != '\0')
                return next_group_letter(state);
            parser.phase = strunk_getopt_phase::next_word;
            break;
        case strunk_getopt_phase::next_word: {
            const char *word = peek_word(state);
            if (word == nullptr || word[0] != '-')
                return end_of_options;
            take_word(state);
            if (std::strcmp(word, "--") == 0)
                return end_of_options;
            if (word[1] == '-')
                return parse_long_option(state, "--", word + 2);
            parser.letters = word + 1; /* a lone "-" is an empty group */
            parser.phase = strunk_getopt_phase::short_group;
            break;
        }
        }
    }
}
