/*
 * strunk: creates, appends to, updates, lists and extracts tar archives.
 *
 * main sets up diagnostics, the progress signal, the locale and the
 * defaults, applies the command line to the run's state, checks the
 * options against the mode and runs the mode.
 */
#include "strunk.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "err.h"
#include "help.h"
#include "kofrel_registry.h"
#include "write.h"

namespace {

constexpr const char *program_version = "2.8.4";
// Both bounds count 512-byte blocks. The largest value, 8192 blocks, makes 4194304 bytes, so the
// product computed for -b fits an int.
constexpr int max_block_count = 8192;
constexpr int block_unit = 512;

/* Extraction bits that only the superuser gets by default. */
constexpr int superuser_extract_bits = KOFREL_EXTRACT_OWNER | KOFREL_EXTRACT_PERM |
                                       KOFREL_EXTRACT_ACL | KOFREL_EXTRACT_XATTR |
                                       KOFREL_EXTRACT_FFLAGS;
// The bits that -p sets and --no-same-permissions clears. KOFREL_EXTRACT_OWNER is not among them,
// so neither option changes whether owners are restored.
constexpr int permission_bits =
    KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_ACL | KOFREL_EXTRACT_XATTR | KOFREL_EXTRACT_FFLAGS;
/* The guards against hostile archives that -P turns off. */
constexpr int path_guard_bits = KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_SECURE_NODOTDOT |
                                KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS;

// This text goes to kofe::print_long_help together with the program name and the list of formats.
// It is not a printf format, although it holds marks such as %p.
const char long_help_msg[] =
    "First option must be a mode specifier:\n"
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
    "Common Options:\n"
    "  -b #  Use # 512-byte records per I/O block\n"
    "  -f <filename>  Location of archive (default /dev/tape)\n"
    "  -v    Verbose\n"
    "  -w    Interactive\n"
    "  -T <file> [--null]  Read names or patterns from <file> (NUL-separated)\n"
    "  --transform, --xform <s/regex/text/flags>  Rename members (flags g, i, x)\n"
    "  --numeric-owner  Write, list or restore ids, not user and group names\n"
    "  --wildcards  Accepted: patterns always match as shell wildcards\n"
    "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
    "  <file>, <dir>  add these items to archive\n"
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
    "  --zstd, --lz4  Compress archive with zstd/lz4\n"
    "  --use-compress-program <cmd>  Filter the archive through <cmd> (-d to read)\n"
    "  -a, --auto-compress  Compress as the archive's suffix says\n"
    "  --format {%F}  Select archive format\n"
    "  --exclude <pattern>  Skip files that match pattern\n"
    "  -C <dir>  Change to <dir> before processing remaining files\n"
    "  @<archive>  Add entries from <archive> to output\n"
    "  --owner, --group <name[:id]>  Give every member this owner or group\n"
    "  --mtime <date> [--clamp-mtime]  Give every (newer) member this time\n"
    "  --sort {none|name}  Order of the names in each directory\n"
    "List: %p -t [options] [<patterns>]\n"
    "  <patterns>  If specified, list only entries that match\n"
    "Extract: %p -x [options] [<patterns>]\n"
    "  <patterns>  If specified, extract only entries that match\n"
    "  -k    Keep (don't overwrite) existing files\n"
    "  -m    Don't restore modification times\n"
    "  -O    Write entries to stdout, don't restore to disk\n"
    "  -p    Restore permissions (including ACLs, owner, file flags)\n"
    "  --no-same-owner, --no-same-permissions  Don't restore owners, permissions\n"
    "  --strip-components <n>  Remove the first <n> elements of member names\n";

// The handler does nothing but set a flag, since stdio must not be called from a signal handler.
// need_report() reads and clears the flag at the next poll, so several signals between two polls
// give one report.
extern "C" void siginfo_handler(int) { siginfo_occurred = 1; }

// Ends the run with status 0. The option switch relies on this not returning, as its case has no
// break.
[[noreturn]] void version() {
    std::printf("strunk %s - %s\n", program_version, kofrel_version());
    kofe::end_run(0);
}

// The help text is followed by the version line, and the run ends inside version(), with status 0.
[[noreturn]] void long_help() {
    kofe::print_long_help("strunk", long_help_msg,
                            kofrel::format_help_list(kofrel::help_list::strunk));
    version();
}

// Mode 0 means none was given yet. Repeating a letter is accepted, while two different ones, as in
// -c -x, end the run.
void set_mode(strunk_state &state, char letter) {
    if (state.mode != 0 && state.mode != letter)
        kofe_errc(1, 0, "Can't specify both -%c and -%c", letter, state.mode);
    state.mode = letter;
}

// The modes string lists the letters the option may be used with: --nodump passes "cru", so -x
// --nodump ends the run. The mode must already be set, because strchr also finds the terminating
// NUL and a mode of 0 would pass any list.
void only_mode(const strunk_state &state, const char *option, const char *modes) {
    if (std::strchr(modes, state.mode) == nullptr)
        kofe_errc(1, 0, "Option %s is not permitted in mode -%c", option, state.mode);
}

// Unlike a mode letter, a compression may be given once at most: even -z -z ends the run. The code
// is stored as a char, so the option codes routed here have to fit one.
void set_compression(strunk_state &state, int code) {
    if (state.compression != 0)
        kofe_errc(1, 0, "Can't specify both %s and %s",
                  compression_option_text(static_cast<char>(code)).c_str(),
                  compression_option_text(state.compression).c_str());
    state.compression = static_cast<char>(code);
}

/* A decimal number as atoi reads it (text that is no number reads as 0),
 * kept within int so that a huge value cannot wrap around. */
int decimal_argument(const char *text) {
    // strtol stops at the first character that is no digit, so "12abc" gives 12. A number too big
    // for long comes back as LONG_MAX or LONG_MIN, which the two tests below bring into int range
    // where long is wider.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

/* --sort: "name" walks each directory's names in byte order, "none" in
 * the order the file system lists them. */
bool sort_by_name(const char *order) {
    // The match is exact, so "Name" ends the run. The caller assigns the result, so a later
    // --sort=none undoes an earlier --sort=name.
    if (std::strcmp(order, "name") == 0)
        return true;
    if (std::strcmp(order, "none") != 0)
        kofe_safe_errc(1, 0, "Invalid argument %s for --sort (none or name)", order);
    return false;
}

// Options that cannot be settled while parsing, because the mode letter they depend on may come
// later on the command line. check_options reads them once all options are in.
struct parse_result {
    bool owner_option = false; /* -o, whose meaning depends on the mode */
    // Set by -h, which also means "follow links"; it leads to the help text when no mode was
    // given.
    bool help_requested = false;
};

/* Applies one option; later options override earlier ones. */
void apply_option(strunk_state &state, int code, parse_result &parsed) {
    // Several cases keep this pointer itself, for example as the archive name or the names file,
    // so the argument text has to stay valid until the mode has run.
    const char *arg = state.option_arg;
    switch (code) {
    case 'a':
        state.auto_compress = true;
        break;
    // Accepted without any effect.
    case 'B':
        break;
    case 'b': {
        const int blocks = decimal_argument(arg);
        // Text that is no number arrives here as 0 and a huge value as INT_MAX, so this one range
        // test rejects both.
        if (blocks < 1 || blocks > max_block_count)
            kofe_errc(1, 0, "Argument to -b is out of range (1..8192)");
        // The library takes bytes: -b 20 gives 10240, the same size the read modes use when
        // block_bytes is 0.
        state.block_bytes = block_unit * blocks;
        break;
    }
    case 'C':
        set_chdir(state, arg);
        break;
    case 'c':
    case 'r':
    case 'u':
    case 'x':
        set_mode(state, static_cast<char>(code));
        break;
    case 't':
        // The extra verbosity step shifts the levels for listing: -t alone is 1 and prints names,
        // -tv is 2 and prints long lines, -tvv is 3 and adds the line on format and compression at
        // the end.
        set_mode(state, 't');
        ++state.verbosity;
        break;
    case 'f':
        // A null name stands for the standard streams. After reading, read_archive tests for it to
        // leave standard input just past the archive.
        state.tarfile = std::strcmp(arg, "-") == 0 ? nullptr : arg;
        break;
    case 'H':
        state.follow_mode = 'H';
        break;
    case 'h':
        state.follow_mode = 'L';
        parsed.help_requested = true;
        break;
    case 'L':
        state.follow_mode = 'L';
        break;
    case 'I':
    case 'T':
        // The last name given wins. The list and extract modes open the file after parsing, so
        // --null works before or after this option.
        state.names_file = arg;
        break;
    case 'J':
    case 'j':
    case 'y':
    case 'Z':
    case 'z':
    case OPTION_LZMA:
    case OPTION_ZSTD:
    case OPTION_LZ4:
        // The read modes accept these options but do not need them: open_archive enables all
        // compressions and lets the library recognise the one in use.
        set_compression(state, code);
        break;
    case 'k':
        state.extract_options |= KOFREL_EXTRACT_NO_OVERWRITE;
        break;
    case 'l':
    case OPTION_CHECK_LINKS:
        state.check_links = true;
        break;
    case 'm':
        state.extract_options &= ~KOFREL_EXTRACT_TIME;
        break;
    case 'n':
        state.no_recursion = true;
        break;
    case 'O':
        // In list mode this moves the listing to standard error; in extract mode no disk writer is
        // created and member data goes to standard output.
        state.to_stdout = true;
        break;
    case 'o':
        parsed.owner_option = true;
        break;
    case 'P':
        // Lifts the three guards that set_defaults turned on. No other option puts them back, so
        // the place of -P on the command line does not matter.
        state.extract_options &= ~path_guard_bits;
        state.absolute_paths = true;
        break;
    case 'p':
        state.extract_options |= permission_bits;
        break;
    case 'q':
        state.fast_read = true;
        break;
    case 'S':
        state.extract_options |= KOFREL_EXTRACT_SPARSE;
        break;
    case 's':
        add_substitution(state, arg);
        break;
    case 'U':
        state.extract_options |= KOFREL_EXTRACT_UNLINK;
        state.unlink_first = true;
        break;
    case 'v':
        ++state.verbosity;
        break;
    case 'w':
        state.interactive = true;
        break;
    case 'X':
        if (kofe_exclude_from_file(&state.matching, arg) != 0)
            kofe_safe_errc(1, 0, "failed to process exclusions from file %s", arg);
        break;
    case OPTION_CHROOT:
        state.chroot_first = true;
        break;
    case OPTION_CLAMP_MTIME:
        // May come before or after --mtime, since set_mtime_override leaves this field alone.
        // check_write_options tests the pair at the end.
        state.mtime_override.clamp = true;
        break;
    case OPTION_EXCLUDE:
        if (kofe_exclude(&state.matching, arg) != 0)
            kofe_safe_errc(1, 0, "Couldn't exclude %s\n", arg);
        break;
    case OPTION_FORMAT:
        state.format_name = arg;
        break;
    case OPTION_GROUP:
        state.group_override = parse_id_override(arg, id_kind::group);
        break;
    case OPTION_OPTIONS:
        state.format_options = arg;
        break;
    case OPTION_HELP:
        // No break is needed, as long_help does not return.
        long_help();
    case OPTION_INCLUDE:
        // These patterns join the same list as those given as operands, so one that matches
        // nothing is reported in the same way by -t and -x.
        if (kofe_include(&state.matching, arg) != 0)
            kofe_safe_errc(1, 0, "Failed to add %s to inclusion list", arg);
        break;
    case OPTION_KEEP_NEWER_FILES:
        state.extract_options |= KOFREL_EXTRACT_NO_OVERWRITE_NEWER;
        break;
    case OPTION_NEWER_CTIME:
        /* A date the parser does not understand gives -1, which leaves
         * the filter off. */
        state.ctime_threshold.seconds = get_date(state.start_time, arg);
        break;
    case OPTION_NEWER_CTIME_THAN:
        // The file must exist or the run ends here. The comparison is strict down to the
        // nanosecond: a member whose time equals the file's is left out.
        state.ctime_threshold = file_time(arg, true);
        break;
    case OPTION_NEWER_MTIME:
        state.mtime_threshold.seconds = get_date(state.start_time, arg);
        break;
    case OPTION_NEWER_MTIME_THAN:
        state.mtime_threshold = file_time(arg, false);
        break;
    case OPTION_MTIME:
        set_mtime_override(state, arg);
        break;
    case OPTION_NODUMP:
        state.honor_nodump = true;
        break;
    case OPTION_NO_SAME_OWNER:
        state.extract_options &= ~KOFREL_EXTRACT_OWNER;
        break;
    case OPTION_NO_SAME_PERMISSIONS:
        state.extract_options &= ~permission_bits;
        break;
    case OPTION_NULL:
        ++state.null_separated;
        break;
    case OPTION_NUMERIC_OWNER:
        // For members written, the names are dropped after --owner and --group are applied, so
        // this option wins over a name given there while the ids stay.
        ++state.numeric_owner;
        break;
    case OPTION_ONE_FILE_SYSTEM:
        state.one_filesystem = true;
        break;
    case OPTION_OWNER:
        state.owner_override = parse_id_override(arg, id_kind::user);
        break;
    case OPTION_POSIX:
        state.format_name = "pax";
        break;
    case OPTION_SAME_OWNER:
        state.extract_options |= KOFREL_EXTRACT_OWNER;
        break;
    case OPTION_SORT:
        state.sort_by_name = sort_by_name(arg);
        break;
    case OPTION_STRIP_COMPONENTS:
        // Text that is no number gives 0, which check_options treats as if the option had not been
        // given.
        state.strip_count = decimal_argument(arg);
        break;
    case OPTION_TOTALS:
        ++state.show_totals;
        break;
    case OPTION_TRANSFORM:
        add_transform(state, arg);
        break;
    case OPTION_USE_COMPRESS_PROGRAM:
        state.compress_command = arg;
        break;
    case OPTION_VERSION:
        version();
    case OPTION_WILDCARDS:
        /* Patterns always match as shell wildcards. */
        break;
    default:
        usage();
    }
}

/* The options that shape the members written, checked after the others. */
void check_write_options(const strunk_state &state) {
    if (state.auto_compress)
        only_mode(state, "-a", "cxt");
    if (state.owner_override)
        only_mode(state, "--owner", "cru");
    if (state.group_override)
        only_mode(state, "--group", "cru");
    // Without a date apply_mtime_override returns at once, so the clamp would be ignored without a
    // word. This test does not depend on the mode.
    if (state.mtime_override.clamp && !state.mtime_override.given)
        kofe_errc(1, 0, "Option --clamp-mtime needs a date given with --mtime");
    if (state.mtime_override.given)
        only_mode(state, "--mtime", "cru");
    // The flag is false for --sort=none, so -t --sort=none passes while -t --sort=name ends the
    // run.
    if (state.sort_by_name)
        only_mode(state, "--sort", "cru");
}

/* The checks of the options against the mode, in a fixed order: the
 * first that fails ends the run. */
void check_options(strunk_state &state, const parse_result &parsed) {
    // Has to come before the test for a missing mode, or -h alone would give that error instead of
    // the help text.
    if (state.mode == 0 && parsed.help_requested)
        long_help();
    // From here on the mode is one of the five letters, which only_mode and run_mode depend on.
    if (state.mode == 0)
        kofe_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");
    if (state.one_filesystem)
        only_mode(state, "--one-file-system", "cru");
    if (state.fast_read)
        only_mode(state, "--fast-read", "xt");
    if (state.honor_nodump)
        only_mode(state, "--nodump", "cru");
    // With -c this replaces any format named by --format or --posix. With -x it clears the owner
    // bit after all options were applied, so it beats --same-owner wherever that stood. The other
    // modes, t, r and u, end the run in the default case.
    if (parsed.owner_option) {
        switch (state.mode) {
        case 'c':
            state.format_name = "ustar";
            break;
        case 'x':
            state.no_owner = true;
            state.extract_options &= ~KOFREL_EXTRACT_OWNER;
            break;
        default:
            only_mode(state, "-o", "xc");
        }
    }
    if (state.no_recursion)
        only_mode(state, "-n", "cru");
    if (state.to_stdout)
        only_mode(state, "-O", "xt");
    if (state.unlink_first)
        only_mode(state, "-U", "x");
    if (state.check_links)
        only_mode(state, "--check-links", "cr");
    // The temporary string behind c_str() lives until the whole call has returned, so only_mode
    // may use the pointer but must not keep it.
    if (state.compression != 0)
        only_mode(state, compression_option_text(state.compression).c_str(), "cxt");
    // --posix sets the format name as well, so -x --posix is refused with a message that names
    // --format.
    if (state.format_name != nullptr)
        only_mode(state, "--format", "cru");
    // -h and -L both store 'L', so a misplaced -h is reported as -L.
    if (state.follow_mode != 0)
        only_mode(state, state.follow_mode == 'H' ? "-H" : "-L", "cru");
    if (state.strip_count != 0)
        only_mode(state, "--strip-components", "xt");
    check_write_options(state);
}

// Until this has run, SIGUSR1 has its default action, which kills the process, so main calls it
// early.
void install_progress_signal() {
    struct sigaction action {};
    action.sa_handler = siginfo_handler;
    sigemptyset(&action.sa_mask);
    /* A report request must not make a read or write fail with EINTR. */
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &action, nullptr) != 0)
        kofe_errc(1, errno, "sigaction(SIGUSR1) failed");
}

// Must run before the options are applied: -f replaces the archive name, and -m, -P and the
// --no-same options clear bits that are set here.
void set_defaults(strunk_state &state) {
    state.euid = geteuid();
    const char *tape = std::getenv("TAPE");
    // The TAPE variable gives way to -f, which overwrites this value during parsing.
    state.tarfile = tape != nullptr ? tape : "/dev/tape";
    /* Absolute paths are refused too: a member name keeps its leading "/"
     * only with -P. */
    state.extract_options = KOFREL_EXTRACT_TIME | path_guard_bits;
    // Other users get these bits one by one through -p and --same-owner.
    if (state.euid == 0)
        state.extract_options |= superuser_extract_bits;
}

void run_mode(strunk_state &state) {
    // No default case is needed: set_mode is given no letter but these five, and check_options has
    // ended a run without a mode.
    switch (state.mode) {
    case 't':
        tar_mode_t(state);
        break;
    case 'x':
        tar_mode_x(state);
        break;
    case 'c':
        tar_mode_c(state);
        break;
    case 'r':
        tar_mode_r(state);
        break;
    case 'u':
        tar_mode_u(state);
        break;
    }
}

} // namespace

int main(int argc, char **argv) {
    kofe_buffer_stdout();
    /* A file over the size limit is a write error (EFBIG) reported with its
     * name, not the end of the run. */
    std::signal(SIGXFSZ, SIG_IGN);
    strunk_state state;
    // Zero is a valid descriptor, so "none open" has to be -1.
    state.tarfile_fd = -1;
    install_progress_signal();
    kofe_set_progname(argc > 0 ? argv[0] : nullptr, "strunk");
    // Needed before the option loop, since get_date is given this time for the dates in --newer
    // options and --mtime.
    state.start_time = std::time(nullptr);
    // A failed call leaves the "C" locale in force, so the run goes on with a warning.
    if (std::setlocale(LC_ALL, "") == nullptr)
        kofe_warnc(0, "Failed to set default locale");
    set_defaults(state);

    // What strunk_getopt leaves in remaining_args are the operands; the list and extract modes
    // take them as patterns.
    state.remaining_args = {argc, argv};
    parse_result parsed;
    for (int code; (code = strunk_getopt(state)) != -1;)
        apply_option(state, code, parsed);
    check_options(state, parsed);

    run_mode(state);

    // The patterns are needed until the mode has returned, because the report of unmatched ones is
    // its last step.
    kofe_cleanup_exclusions(&state.matching);
    cleanup_substitution(state);
    // Failures of single members set exit_status to 1 and let the run go on, so this line tells
    // that something went wrong earlier. Errors raised through kofe_errc with status 1 end the run
    // before this point.
    if (state.exit_status != 0)
        kofe_warnc(0, "Error exit delayed from previous errors.");
    return state.exit_status;
}
