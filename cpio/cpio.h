/*
 * cpio.h: the run-time state of one mirrel run and the routines of the
 * cpio front end that share it.
 *
 * main owns one cpio_state for the whole run and passes it to the mode it
 * runs: copy-out (create.cpp), copy-in (extract.cpp), the listing
 * (list.cpp) and pass mode (pass.cpp), which share the routines of
 * util.cpp.  Every mode returns the run's exit status to main; a fatal
 * error ends the run at once (kofe_errc, kofe::end_run).  Internal to
 * the program; not part of the library's interface.
 */
#ifndef MIRREL_CPIO_H_INCLUDED
#define MIRREL_CPIO_H_INCLUDED

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_entry.h"
#include "getopt.h"
#include "late_reports.h"
#include "listing.h"
#include "matching.h"
#include "owners.h"

/* Codes of the long options that have no letter. */
enum cpio_long_option_code {
    OPTION_INSECURE = 1,
    OPTION_LZMA,
    OPTION_NO_PRESERVE_OWNER,
    OPTION_PRESERVE_OWNER,
    OPTION_QUIET,
    OPTION_VERSION,
    OPTION_LZ4,
    OPTION_ZSTD,
};

/* One row of the long-option table; code is an option letter or a
 * cpio_long_option_code. */
using cpio_long_option = kofe_long_option;

extern const cpio_long_option cpio_longopts[];
extern const char cpio_short_options[];

/* Where cpio_getopt stands between calls. */
using cpio_getopt_state = kofe_getopt_position;

/* The disk-writer options of copy-in and pass mode before any option
 * changes them. */
inline constexpr int cpio_default_extract_flags =
    KOFREL_EXTRACT_NO_AUTODIR | KOFREL_EXTRACT_NO_OVERWRITE_NEWER |
    KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_SECURE_NODOTDOT |
    KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS | KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_FFLAGS |
    KOFREL_EXTRACT_ACL;

inline constexpr size_t cpio_copy_buffer_size = 16384;

/* Seconds within which a listing shows the time of day instead of the
 * year: half a year either side of the listing clock. */
inline constexpr int64_t cpio_recent_seconds = 15724800;

/* An id-to-name cache of the verbose listing: a fixed table of slots, one
 * id per slot, the newest id evicting an older one that shares its slot. */
struct cpio_name_cache {
    static constexpr size_t slot_count = 101;
    struct slot {
        uint32_t id = 0;
        std::optional<std::string> name;
    };
    std::array<slot, slot_count> slots;
    uint64_t probes = 0;
    uint64_t hits = 0;
};

/* Texts that are "none" when null point into argv and are not owned. */
struct cpio_state {
    const char *option_argument = nullptr; /* of the option just parsed */
    const char *file_name = nullptr;       /* -F, -I, -O; null: stdin/stdout */
    char mode = 0;                         /* 'i', 'o', 'p' */
    char compression = 0;                  /* option letter, or OPTION_LZMA, _ZSTD, _LZ4 */
    const char *output_format = nullptr;   /* -H, --format, -c */
    int block_size = 512;
    int verbose = 0;
    int quiet = 0;
    int extract_flags = cpio_default_extract_flags;
    int append = 0;
    int restore_atime = 0;
    int follow_symlinks = 0;
    int link_files = 0;
    int list = 0;
    char null_separated = 0;
    int numeric_ids = 0;
    int rename_interactive = 0;
    bool insecure = false;                 /* --insecure: absolute names kept */
    std::string dest_dir;                  /* pass mode; ends in "/" */
    std::string dest_path;                 /* dest_dir joined with a name */
    int64_t uid_override = -1;             /* -R; -1: none */
    int64_t gid_override = -1;
    /* The names that go with the overridden ids; none when the id has no
     * name, so that no name look-up brings the original owner back. */
    std::optional<std::string> uname_override;
    std::optional<std::string> gname_override;
    kofe::write_handle_ptr archive;      /* -o: write handle; -p: disk writer */
    kofe::read_handle_ptr disk_reader;   /* -o, -p */
    int arg_count = 0;                     /* words not consumed yet */
    char **arg_vector = nullptr;
    int exit_status = 0;
    /* -i: the disk writer's reports of members finished after their
     * turn, and the member whose header it reported as failed last. */
    kofe::late_reports late_reports;
    std::string refused_late;
    kofe::resolver_ptr link_resolver;    /* -o, -p */
    std::string rename_answer;             /* -r: the last new name given */
    kofe::long_listing listing{kofe::long_listing::layout::fixed, cpio_recent_seconds};
    std::unique_ptr<cpio_name_cache> uname_cache;
    std::unique_ptr<cpio_name_cache> gname_cache;
    kofe_matching *patterns = nullptr;
    std::vector<char> copy_buffer = std::vector<char>(cpio_copy_buffer_size);
    uint64_t bytes_copied = 0;             /* pass mode: data written */
    bool warned_leading_slash = false;
    cpio_getopt_state getopt;
};

/* ---- Command line (cmdline.cpp) -------------------------------------- */

/* The next option: its letter or long-option code, -1 when the options
 * end (arg_count and arg_vector then hold the operands), or '?' after an
 * error, which has been reported unless it was an unknown letter.  Sets
 * option_argument for options that take an argument. */
int cpio_getopt(cpio_state &state);

/* Parses "user", "user:", "user:group" or ":group" (":" may be "."):
 * nothing on success, else an error text (cut to 127 bytes).  An id not
 * given is set to -1. */
std::optional<std::string> owner_parse(const char *spec, int *uid, int *gid);

/* Sets up the state from the command line: the defaults, every option in
 * turn and the checks of their combinations.  Errors end the run with
 * status 1; --help and --version end it with status 0. */
void cpio_parse_command_line(cpio_state &state, int argc, char **argv);

[[noreturn]] void usage();
[[noreturn]] void long_help();
[[noreturn]] void version();

/* ---- Shared routines (util.cpp) --------------------------------------- */

/* Writes the text escaped, then `end` as it is. */
void print_escaped(FILE *stream, std::string_view text, const char *end = "");

/* "N blocks" on standard error for the bytes a mode moved, in 512-byte
 * blocks rounded up; nothing with --quiet. */
void print_block_count(const cpio_state &state, int64_t bytes);

/* Ends the run with the handle's message (and the system's text for its
 * error number when with_number is true). */
[[noreturn]] void fatal_with_error(kofrel_handle *handle, bool with_number);

/* The ids of -R and the names that go with them, so that a later name
 * look-up of the disk writer cannot bring the original owner back. */
void impose_owner(const cpio_state &state, kofrel_entry *entry);

/* Asks on the terminal what to call the entry (-r): the name to use, or
 * null to skip it.  Without a terminal the name stays.  A new name lives
 * in the state until the next question. */
const char *cpio_rename(cpio_state &state, const char *name);

/* A read handle on the archive with every filter and format; failing to
 * open it ends the run. */
kofe::read_handle_ptr open_archive(const cpio_state &state);

/* A seekable standard input is left after the archive's last block. */
void leave_input_after_archive(const cpio_state &state, kofrel_handle *reader);

/* The next member's header, or null at the end; any other status ends the
 * run, since a damaged header may have cost members. */
kofrel_entry *next_member(kofrel_handle *reader);

/* The disk reader of copy-out and pass mode, following symbolic links
 * with -L. */
kofe::read_handle_ptr new_disk_reader(const cpio_state &state);

/* ---- Modes ------------------------------------------------------------ */

/* Copy-out (create.cpp): names from standard input into an archive. */
int mode_out(cpio_state &state);

/* Writes the file of every name on standard input (one a line, or
 * NUL-separated with -0; in pass mode under the target directory) to
 * state.archive, with its data and its hard links (create.cpp). */
void archive_names_from_stdin(cpio_state &state);

/* Copy-in (extract.cpp): the archive's members onto the disk. */
int mode_in(cpio_state &state);

/* The disk writer's late report of a member it finished after its turn:
 * the messages and exit status its calls would have given in turn.  A
 * fatal failure is noted in state.late_reports; the run ends after the
 * writer's call, never inside this callback. */
extern "C" void report_late_member(void *cookie, const kofrel_write_disk_report *report);

/* The listing (list.cpp): -it, with -v or -n the long lines. */
int mode_list(cpio_state &state);

/* Pass mode (pass.cpp): names from standard input copied under target. */
int mode_pass(cpio_state &state, const char *target);

/* The destination of a source name in pass mode: the target directory
 * followed by the name without its leading "/". */
const char *pass_destination(cpio_state &state, const char *name);

/* Pass mode with -l: the file becomes a hard link to its source.  True
 * when that is done (or failed for good); false when the file is to be
 * copied instead. */
bool link_to_source(cpio_state &state, kofrel_entry *entry, const char *source);

#endif
