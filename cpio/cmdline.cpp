/*
 * The command line of mirrel: the option tables for the front ends' option
 * parser (short options, several of them in one word, long options by
 * unambiguous prefix, long options given as "-W name"), the owner parser
 * of -R, the effect of every option, the checks of their combinations, and
 * the usage, help and version texts.
 */
#include "cpio.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "err.h"
#include "getopt.h"
#include "help.h"
#include "kofrel_registry.h"

/* The search order matters: an ambiguous prefix is reported with the last
 * two rows it matched. */
const cpio_long_option cpio_longopts[] = {
    {"create", false, 'o'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"insecure", false, OPTION_INSECURE},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzma", false, OPTION_LZMA},
    {"make-directories", false, 'd'},
    {"no-preserve-owner", false, OPTION_NO_PRESERVE_OWNER},
    {"null", false, '0'},
    {"numeric-uid-gid", false, 'n'},
    {"owner", true, 'R'},
    {"pass-through", false, 'p'},
    {"preserve-modification-time", false, 'm'},
    {"preserve-owner", false, OPTION_PRESERVE_OWNER},
    {"quiet", false, OPTION_QUIET},
    {"unconditional", false, 'u'},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
    {nullptr, false, 0},
};

/* A letter followed by ":" takes an argument. */
const char cpio_short_options[] = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

namespace {

constexpr const char *program_version = "2.8.4";

constexpr kofe_getopt_syntax cpio_syntax{cpio_short_options, cpio_longopts, false};

/* ---- Owner parsing ---------------------------------------------------- */

/* Owner errors are cut to this size, their end included, as they
 * always have been. */
constexpr size_t owner_error_size = 128;

// The name goes through a fixed buffer, so snprintf drops the tail of a long text. The user
// message has 25 bytes of its own, which leaves 102 of the 127 for the name; a longer name loses
// the closing quotes and then its own end. The format must hold exactly one %s.
std::string owner_error(const char *format, const std::string &name) {
    char text[owner_error_size];
    std::snprintf(text, sizeof text, format, name.c_str());
    return text;
}

/* A whole decimal text that fits an id; negative ids are no ids. */
bool parse_decimal_id(const std::string &text, int *id) {
    // strtol turns an empty text into 0 with end on the terminator, so without this test "" would
    // pass as id 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like a failure here.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // "12x" stops at the x and is refused; 2147483647 is the largest id taken. A refused text
    // leaves *id as the caller set it.
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX)
        return false;
    *id = static_cast<int>(value);
    return true;
}

// Splits the spec into user and group, then looks each up by name first and reads it as a number
// only when no such name exists. "bob" sets the uid alone, "bob:" adds bob's login group, and
// ":staff" sets the gid alone. A part that isn't given leaves its id untouched, so the caller must
// preset both.
std::optional<std::string> parse_owner_parts(const char *spec, int *uid, int *gid) {
    std::string user;
    std::string group;
    bool separator = false;
    if (spec[0] == ':' || spec[0] == '.') {
        group = spec + 1;
    } else {
        // The first of either separator ends the user, so "a.b:c" is user "a" and group "b:c".
        const size_t cut = std::strcspn(spec, ":.");
        user.assign(spec, cut);
        if (spec[cut] != '\0') {
            separator = true;
            group = spec + cut + 1;
        }
    }

    if (!user.empty()) {
        if (const struct passwd *pw = getpwnam(user.c_str()); pw != nullptr) {
            *uid = static_cast<int>(pw->pw_uid);
            // This is the login group of "bob:". With "bob:staff" it is set too, and the group
            // look-up below then replaces it.
            if (separator)
                *gid = static_cast<int>(pw->pw_gid);
        } else if (!parse_decimal_id(user, uid)) {
            return owner_error("Couldn't lookup user ``%s''", user);
        }
    }
    if (!group.empty()) {
        if (const struct group *gr = getgrnam(group.c_str()); gr != nullptr) {
            *gid = static_cast<int>(gr->gr_gid);
        } else if (!parse_decimal_id(group, gid)) {
            // The uid may already be stored when the group fails, so the ids mean something only
            // when no error comes back.
            return owner_error("Couldn't lookup group ``%s''", group);
        }
    }
    // A lone ":" or "." also ends here, with neither id set.
    return std::nullopt;
}

/* ---- Option effects --------------------------------------------------- */

/* The name of an id imposed by -R, or none when the system has none. */
std::optional<std::string> user_name_of(int64_t uid) {
    const struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
    if (pw == nullptr || pw->pw_name == nullptr)
        return std::nullopt;
    // The passwd record belongs to the C library and a later look-up may overwrite it, so the name
    // is copied out.
    return std::string(pw->pw_name);
}

std::optional<std::string> group_name_of(int64_t gid) {
    const struct group *gr = getgrgid(static_cast<gid_t>(gid));
    if (gr == nullptr || gr->gr_name == nullptr)
        return std::nullopt;
    return std::string(gr->gr_name);
}

// Zero means no mode yet. A second mode option ends the run even when it repeats the first, as in
// "-i -i".
void set_mode(cpio_state &state, char mode) {
    if (state.mode != 0)
        kofe_errc(1, 0, "Cannot use both -%c and -%c", mode, state.mode);
    state.mode = mode;
}

/* -C: a positive decimal number of bytes. */
int parse_block_size(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // end == text catches a text without digits, which strtol would otherwise report as 0 without
    // an error.
    if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > INT_MAX)
        kofe_safe_errc(1, 0, "Invalid blocksize %s", text);
    return static_cast<int>(value);
}

// Each -R changes just the parts it names: "-R bob -R :staff" keeps bob's uid and adds the group.
// usage() does not return, so ids from a failed parse never reach the state.
void set_owner_override(cpio_state &state, const char *spec) {
    int uid = -1;
    int gid = -1;
    if (const std::optional<std::string> error = owner_parse(spec, &uid, &gid)) {
        kofe_safe_warnc(0, "%s", error->c_str());
        usage();
    }
    if (uid != -1) {
        state.uid_override = uid;
        state.uname_override = user_name_of(uid);
    }
    if (gid != -1) {
        state.gid_override = gid;
        state.gname_override = group_name_of(gid);
    }
}

// Options take effect in command-line order, so for settings that share a field, such as -B and -C
// or -c and -H, the last one wins.
void apply_option(cpio_state &state, int option) {
    const char *argument = state.option_argument;
    switch (option) {
    case '0': state.null_separated = 1; break;
    case 'A': state.append = 1; break;
    case 'a': state.restore_atime = 1; break;
    case 'B': state.block_size = 5120; break;
    case 'C': state.block_size = parse_block_size(argument); break;
    case 'c': state.output_format = "odc"; break;
    case 'd': state.extract_flags &= ~KOFREL_EXTRACT_NO_AUTODIR; break;
    // The separator is read at this moment, so -0 affects the pattern file only when it comes
    // before -E.
    case 'E': kofe_include_from_file(&state.patterns, argument, state.null_separated); break;
    case 'F':
    case 'I':
    case 'O': state.file_name = argument; break;
    case 'f': kofe_exclude(&state.patterns, argument); break;
    case 'H': state.output_format = argument; break;
    // long_help() does not return, so control cannot fall into the next case.
    case 'h': long_help();
    case 'i': set_mode(state, 'i'); break;
    case 'J':
    case 'j':
    case 'y':
    case 'Z':
    case 'z':
    case OPTION_LZMA:
    case OPTION_LZ4:
    // The long codes here are 2, 7 and 8, so they fit a char and cannot be mistaken for an option
    // letter.
    case OPTION_ZSTD: state.compression = static_cast<char>(option); break;
    case 'L': state.follow_symlinks = 1; break;
    case 'l': state.link_files = 1; break;
    case 'm': state.extract_flags |= KOFREL_EXTRACT_TIME; break;
    case 'n': state.numeric_ids = 1; break;
    case 'o': set_mode(state, 'o'); break;
    case 'p':
        // The symbolic-link check stays on in pass mode; only --insecure lifts that one.
        set_mode(state, 'p');
        /* The names come from the user, not from an archive; the target
         * may be given as an absolute path. */
        state.extract_flags &=
            ~(KOFREL_EXTRACT_SECURE_NODOTDOT | KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS);
        break;
    case 'R': set_owner_override(state, argument); break;
    case 'r': state.rename_interactive = 1; break;
    case 't': state.list = 1; break;
    case 'u': state.extract_flags &= ~KOFREL_EXTRACT_NO_OVERWRITE_NEWER; break;
    case 'v': ++state.verbose; break;
    case OPTION_INSECURE:
        state.insecure = true;
        state.extract_flags &= ~(KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_SECURE_NODOTDOT |
                                 KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS);
        break;
    case OPTION_NO_PRESERVE_OWNER: state.extract_flags &= ~KOFREL_EXTRACT_OWNER; break;
    case OPTION_PRESERVE_OWNER: state.extract_flags |= KOFREL_EXTRACT_OWNER; break;
    case OPTION_QUIET: state.quiet = 1; break;
    case OPTION_VERSION: version();
    // The parser's '?' lands here, so a bad option ends the run.
    default: usage();
    }
}

// Runs after the last option, so "-t -i" and "-i -t" are judged alike. A bare -t selects -i.
void check_combinations(cpio_state &state) {
    if (state.list) {
        if (state.mode == 0)
            state.mode = 'i';
        else if (state.mode != 'i')
            kofe_errc(1, 0, "Option -t requires -i");
    }
    // The block above has settled the mode, so testing the list flag alone is enough to mean -it.
    if (state.numeric_ids && !state.list)
        kofe_errc(1, 0, "Option -n requires -it");
    // -c sets the same field and is held to the same rule. The default format for -o is filled in
    // later, when the mode runs, so a non-null value here came from an option.
    if (state.output_format != nullptr && state.mode != 'o')
        kofe_errc(1, 0, "Option --format requires -o");
    if (state.link_files && state.mode != 'p')
        kofe_errc(1, 0, "Option -l requires -p");
}

} // namespace

// The parser works on a local copy of the word list, which is written back so that the next call
// continues from there and the operands are what remains at the end. state.getopt carries the
// position between calls.
int cpio_getopt(cpio_state &state) {
    kofe_getopt_words words{state.arg_count, state.arg_vector};
    const int code = kofe_getopt(cpio_syntax, state.getopt, words, state.option_argument);
    state.arg_count = words.count;
    state.arg_vector = words.words;
    return code;
}

std::optional<std::string> owner_parse(const char *spec, int *uid, int *gid) {
    *uid = -1;
    *gid = -1;
    if (spec == nullptr || spec[0] == '\0')
        return "Invalid empty user/group spec";
    // Running out of memory while the parts are built becomes an error text like any other,
    // instead of an exception passing through the caller.
    try {
        return parse_owner_parts(spec, uid, gid);
    } catch (const std::bad_alloc &) {
        return "Couldn't allocate memory";
    }
}

void cpio_parse_command_line(cpio_state &state, int argc, char **argv) {
    state.arg_count = argc;
    state.arg_vector = argv;
    state.uid_override = -1;
    state.gid_override = -1;
    state.extract_flags = cpio_default_extract_flags;
    // Root restores owners by default. This has to precede the option loop so that
    // --no-preserve-owner can still clear the bit.
    if (geteuid() == 0)
        state.extract_flags |= KOFREL_EXTRACT_OWNER;
    state.block_size = 512;
    state.file_name = nullptr;

    for (int option; (option = cpio_getopt(state)) != -1;)
        apply_option(state, option);
    check_combinations(state);
}

void usage() {
    kofe::print_usage("Brief Usage:\n"
                        "  List:    %p -it < archive\n"
                        "  Extract: %p -i < archive\n"
                        "  Create:  %p -o < filenames > archive\n"
                        "  Help:    %p --help\n");
}

void long_help() {
    kofe::print_long_help("mirrel",
                            "First option must be a mode specifier:\n"
                            "  -i Input  -o Output  -p Pass\n"
                            "Common Options:\n"
                            "  -v    Verbose\n"
                            "Create: %p -o [options]  < [list of files] > [archive]\n"
                            "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
                            "  --zstd,--lz4  Compress archive with zstd/lz4\n"
                            "  --format {%F}  Select archive format\n"
                            "List: %p -it < [archive]\n"
                            "Extract: %p -i [options] < [archive]\n",
                            kofrel::format_help_list(kofrel::help_list::mirrel));
    // Ends the run with status 0, which is how long_help() keeps its promise not to return.
    version();
}

void version() {
    std::printf("mirrel %s -- %s\n", program_version, kofrel_version());
    kofe::end_run(0);
}
