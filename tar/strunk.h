/*
 * strunk.h: the run-time state of one strunk run and the routines of the
 * tar front end that share it.
 *
 * main owns one strunk_state for the whole run and passes it to every
 * routine here.  Internal to the program; not part of the library's
 * interface.
 */
#ifndef STRUNK_H_INCLUDED
#define STRUNK_H_INCLUDED

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "kofrel.h"
#include "kofrel_entry.h"
#include "compression.h"
#include "getopt.h"
#include "late_reports.h"
#include "listing.h"
#include "matching.h"

/* An instant given on the command line: entries must be strictly newer.
 * Inactive while seconds is 0 or below. */
struct strunk_time_threshold {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

/* The command-line words not consumed yet; after option parsing, the
 * operands. */
struct strunk_args {
    int count = 0;
    char **words = nullptr;
};

/* Update mode: a member already in the archive and its modification time. */
struct strunk_archived_name {
    std::string name;
    int64_t mtime_seconds = 0;
    int64_t mtime_nanoseconds = 0;
};

/* What --owner or --group puts in every member written: the name, and the
 * id unless the name is unknown to the system, when the member keeps its
 * own. */
struct strunk_id_override {
    std::string name;
    std::optional<int64_t> id;
};

/* --mtime: the modification time every member written gets, or with
 * --clamp-mtime only the members newer than it. */
struct strunk_mtime_override {
    bool given = false;
    bool clamp = false;
    int64_t seconds = 0;
    long nanoseconds = 0;
};

/* The -s rules, in the order given; defined in subst.cpp.  Held through a
 * shared_ptr, which needs no complete type where the state is destroyed;
 * the state is its only owner. */
struct substitution_list;

/* Where strunk_getopt stands between calls. */
using strunk_getopt_state = kofe_getopt_position;

/* Within this many seconds of the listing clock (half a year) the long
 * listing shows the hour and minute of a member's time, else its year. */
inline constexpr int64_t strunk_recent_seconds = 365 * 86400 / 2;

/* Texts that are "none" when null point into argv or the environment and
 * are not owned; pending_dir is owned. */
struct strunk_state {
    const char *tarfile = nullptr;        /* null: standard input or output */
    const char *format_name = nullptr;    /* output format for create, append */
    std::optional<std::string> pending_dir; /* -C not yet applied */
    const char *names_file = nullptr;     /* -T, -I */
    strunk_time_threshold ctime_threshold;
    strunk_time_threshold mtime_threshold;
    int block_bytes = 0;                  /* 512 x -b; 0 = not given */
    int verbosity = 0;
    int extract_options = 0;              /* KOFREL_EXTRACT_* bits */
    int strip_count = 0;                  /* --strip-components */
    char mode = 0;                        /* 'c', 'r', 't', 'u', 'x' */
    char follow_mode = 0;                 /* 0, 'H' or 'L' */
    char compression = 0;                 /* option letter, or OPTION_LZMA, _ZSTD, _LZ4 */
    const char *compress_command = nullptr;
    bool absolute_paths = false;          /* -P */
    bool chroot_first = false;
    bool one_filesystem = false;
    bool fast_read = false;               /* -q */
    const char *format_options = nullptr; /* --options */
    bool honor_nodump = false;
    bool interactive = false;             /* -w */
    bool no_owner = false;
    bool no_recursion = false;
    int null_separated = 0;               /* counter */
    int numeric_owner = 0;                /* counter */
    std::optional<strunk_id_override> owner_override; /* --owner */
    std::optional<strunk_id_override> group_override; /* --group */
    strunk_mtime_override mtime_override;
    bool sort_by_name = false;            /* --sort=name */
    bool auto_compress = false;           /* -a: compression from the archive's suffix */
    bool to_stdout = false;               /* -O */
    int show_totals = 0;                  /* counter */
    bool unlink_first = false;
    bool check_links = false;
    int tarfile_fd = -1;                  /* archive open for read-write */
    strunk_args remaining_args;
    const char *option_arg = nullptr;
    time_t start_time = 0;                /* dates on the command line are relative to it */
    kofe::long_listing listing{kofe::long_listing::layout::widening, strunk_recent_seconds};
    uid_t euid = 0;
    int exit_status = 0;                  /* 1 after any non-fatal error */
    /* The extraction's disk writer finishing files late; a member taken
     * again late that failed fatally is noted there. */
    kofe::late_reports late_reports;
    bool warned_leading_slash = false;
    bool next_name_is_dir = false;        /* a names file held "-C" */
    kofrel_handle *disk_reader = nullptr;
    kofrel_entry_linkresolver *link_resolver = nullptr;
    std::vector<strunk_archived_name> archived_names;
    std::vector<char> copy_buffer;        /* 65536 bytes in the create modes */
    kofe_matching *matching = nullptr;
    std::shared_ptr<substitution_list> substitutions;
    strunk_getopt_state getopt;           /* the option parser's position */
};

/* Set to 1 by the SIGUSR1 handler; the loops read and clear it to print a
 * progress report.  The front ends' one mutable variable outside the
 * state: a signal handler can reach nothing else. */
extern volatile sig_atomic_t siginfo_occurred;

/* ---- Command line (cmdline.cpp) -------------------------------------- */

/* Codes of the options that have no letter; strunk_getopt returns them
 * like letters. */
enum strunk_long_option_code {
    OPTION_CHECK_LINKS = 1,
    OPTION_CHROOT,
    OPTION_EXCLUDE,
    OPTION_FORMAT,
    OPTION_OPTIONS,
    OPTION_HELP,
    OPTION_INCLUDE,
    OPTION_KEEP_NEWER_FILES,
    OPTION_LZMA,
    OPTION_NEWER_CTIME,
    OPTION_NEWER_CTIME_THAN,
    OPTION_NEWER_MTIME,
    OPTION_NEWER_MTIME_THAN,
    OPTION_NODUMP,
    OPTION_NO_SAME_OWNER,
    OPTION_NO_SAME_PERMISSIONS,
    OPTION_NULL,
    OPTION_NUMERIC_OWNER,
    OPTION_ONE_FILE_SYSTEM,
    OPTION_POSIX,
    OPTION_SAME_OWNER,
    OPTION_STRIP_COMPONENTS,
    OPTION_TOTALS,
    OPTION_USE_COMPRESS_PROGRAM,
    OPTION_VERSION,
    OPTION_CLAMP_MTIME,
    OPTION_GROUP,
    OPTION_MTIME,
    OPTION_OWNER,
    OPTION_SORT,
    OPTION_TRANSFORM,
    OPTION_WILDCARDS,
    OPTION_ZSTD,
    OPTION_LZ4,
};

/* One row of the long-option table; code is an option letter or a
 * strunk_long_option_code. */
using strunk_long_option = kofe_long_option;

extern const strunk_long_option tar_longopts[];
extern const char short_options[];

/* The next option: its letter or long-option code, -1 when the options
 * end (remaining_args then holds the operands), or '?' after an error,
 * which has been reported unless it was an unknown letter.  Sets
 * option_arg for options that take an argument. */
int strunk_getopt(strunk_state &state);

/* ---- Modes (read.cpp) ------------------------------------------------- */

/* List and extract: read the archive, then report every include pattern
 * that matched nothing. */
void tar_mode_t(strunk_state &state);
void tar_mode_x(strunk_state &state);

/* One long listing line, without its newline. */
void list_item_verbose(strunk_state &state, FILE *stream, kofrel_entry *entry);

/* Whether a progress report was requested since the last call. */
int need_report();

/* ---- Path substitution (subst.cpp) ----------------------------------- */

/* What apply_substitution rewrites: a member's own name or one of its link
 * targets.  A rule applies to a name unless it has R; to a symbolic-link
 * target when it has s or S; to a hard-link target when it has h, or, with
 * neither h nor H, when it has s or S. */
enum class substitution_target { path, hardlink, symlink };

/* Parses one -s rule, /regex/replacement/flags with any delimiter, and
 * appends it.  Every error is fatal (exit status 1). */
void add_substitution(strunk_state &state, const char *rule_text);

/* Parses the text of --transform: one or more expressions
 * s/regex/replacement/flags, any character as the delimiter, separated
 * by ";".  They are applied after the -s rules, each to the whole name
 * the one before left.  Every error is fatal (exit status 1). */
void add_transform(strunk_state &state, const char *expressions);

/* Rewrites name with the rules: 1 with the new text in result, 0 when no
 * rule matched (result untouched), -1 when a replacement refers to a
 * subexpression its expression does not have. */
int apply_substitution(strunk_state &state, const char *name, std::string &result,
                       substitution_target target);

/* Releases every rule. */
void cleanup_substitution(strunk_state &state);

/* ---- What every member written gets (override.cpp) ------------------ */

enum class id_kind { user, group };

/* Parses the text of --owner (user ids) or --group: NAME:ID, :ID, an ID
 * alone (decimal digits only) or a NAME alone.  A NAME alone gets its id
 * from the system's database when it is there; an ID without a name gets
 * the database's name for it, or none.  An ID that is no decimal number
 * from 0 to 4294967294 is fatal (exit status 1). */
strunk_id_override parse_id_override(const char *text, id_kind kind);

/* Sets the time of --mtime from "@SECONDS", a date the date parser
 * understands, or the modification time of a file: text starting with
 * "/" or "." always names a file, other text only when it is no date.
 * Neither a date nor a file is fatal. */
void set_mtime_override(strunk_state &state, const char *text);

/* The status-change or modification time of a file, following links;
 * a file that cannot be stat'ed is fatal ("Can't open file"). */
strunk_time_threshold file_time(const char *path, bool change_time);

/* Gives an entry about to be written the owner, group and time the
 * options ask for; with --numeric-owner it loses its user and group
 * names, with --mtime its access, change and creation times. */
void apply_member_overrides(const strunk_state &state, kofrel_entry *entry);

/* ---- Path editing and output (util.cpp) ------------------------------ */

/* printf to stream through the front ends' escaping printer (escape.h):
 * control characters, backslashes and bytes that do not form a printable
 * character in the current locale come out escaped. */
void safe_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* strunk's codes for the compression options without a letter. */
inline constexpr kofe::long_option_codes strunk_long_compressions{OPTION_LZMA, OPTION_ZSTD,
                                                                  OPTION_LZ4};

/* How a compression option is named in messages: "-z", or "--lzma", which
 * has no letter. */
std::string compression_option_text(char code);

/* --use-compress-program: the handle gets the command as its filter (the
 * read side runs it with "-d"); see compress_program.cpp. */
void read_through_compress_program(kofrel_handle *a, const char *command);
void write_through_compress_program(kofrel_handle *a, const char *command);

/* What -a makes of an archive's name: the compression option its suffix
 * stands for (0: none), or the name of a compressor strunk has no option
 * for. */
struct suffix_compression {
    int code = 0;
    const char *unsupported = nullptr;
};
suffix_compression compression_for_suffix(const char *archive_name);

/* The handle's error message, or "(Empty error message)" when it has
 * none. */
const char *error_text(kofrel_handle *a);

/* Prints the short usage text and ends the run with status 1. */
[[noreturn]] void usage();

/* Asks the question on standard error and reads the answer from the same
 * descriptor: 1 for an answer starting with y or Y, else 0. */
int yes(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Records a -C directory, relative to any still pending; do_chdir changes
 * to it. */
void set_chdir(strunk_state &state, const char *directory);
void do_chdir(strunk_state &state);

/* The part of path after count elements, or null when nothing is left. */
const char *strip_components(const char *path, int count);

/* Rewrites the entry's names in place (substitution, --strip-components,
 * removal of absolute-path prefixes); 0 to keep the entry, 1 to skip it. */
int edit_pathname(strunk_state &state, kofrel_entry *entry);

/* 0 when a and b name the same path, "./x" and "x" or "dir/" and "dir"
 * alike; else the difference of the first differing bytes. */
int pathcmp(const char *a, const char *b);

/* ---- Date parser (getdate.cpp) --------------------------------------- */

/* Seconds since the epoch for a free-form date text read relative to now,
 * or -1 when the text is not understood. */
time_t get_date(time_t now, const char *text);

#endif
