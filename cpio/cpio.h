/*
 * cpio.h: the run-time state of one mirrel run and the routines of the
 * cpio front end that share it.
 *
 * main owns one cpio_state for the whole run.  Internal to the program;
 * not part of the library's interface.
 */
#ifndef MIRREL_CPIO_H_INCLUDED
#define MIRREL_CPIO_H_INCLUDED

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kofrel.h"
#include "kofrel_entry.h"
#include "getopt.h"
#include "matching.h"

/* Codes of the long options that have no letter. */
enum cpio_long_option_code {
    OPTION_INSECURE = 1,
    OPTION_LZMA,
    OPTION_NO_PRESERVE_OWNER,
    OPTION_PRESERVE_OWNER,
    OPTION_QUIET,
    OPTION_VERSION,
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
    char compression = 0;                  /* option letter; OPTION_LZMA */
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
    kofrel_handle *archive = nullptr;      /* write handle or disk writer */
    kofrel_handle *disk_reader = nullptr;
    int arg_count = 0;                     /* words not consumed yet */
    char **arg_vector = nullptr;
    int exit_status = 0;
    /* The member whose header the disk writer reported as failed last. */
    std::string refused_late;
    kofrel_entry_linkresolver *link_resolver = nullptr;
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
 * null on success, else an error text in a static buffer.  An id not
 * given is set to -1. */
const char *owner_parse(const char *spec, int *uid, int *gid);

/* Sets up the state from the command line: the defaults, every option in
 * turn and the checks of their combinations.  Errors end the process
 * with status 1; --help and --version end it with status 0. */
void cpio_parse_command_line(cpio_state &state, int argc, char **argv);

[[noreturn]] void usage();
[[noreturn]] void long_help();
[[noreturn]] void version();

#endif
