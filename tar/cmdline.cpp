/*
 * The options of strunk and its entry to the front ends' option parser.
 * Besides the usual short and long options strunk takes the traditional
 * form in which the first word holds option letters without a dash
 * ("strunk xvf a.tar"); long options may be abbreviated to any unique
 * prefix and may also be given as "-W name".  Options end at the first
 * operand.
 */
#include "strunk.h"

#include "getopt.h"

/* The search order matters: an ambiguous prefix is reported with the last
 * two rows it matched.  The spellings taken over from GNU tar come first,
 * so that a prefix that was ambiguous before they came is reported as it
 * was. */
const strunk_long_option tar_longopts[] = {
    {"auto-compress", false, 'a'},
    {"clamp-mtime", false, OPTION_CLAMP_MTIME},
    {"group", true, OPTION_GROUP},
    {"mtime", true, OPTION_MTIME},
    {"owner", true, OPTION_OWNER},
    {"sort", true, OPTION_SORT},
    {"transform", true, OPTION_TRANSFORM},
    {"wildcards", false, OPTION_WILDCARDS},
    {"xform", true, OPTION_TRANSFORM},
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
    {"zstd", false, OPTION_ZSTD},
    {"lz4", false, OPTION_LZ4},
    {nullptr, false, 0},
};

/* A letter followed by ":" takes an argument. */
const char short_options[] = "aBb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

namespace {

constexpr kofe_getopt_syntax strunk_syntax{short_options, tar_longopts, true};

} // namespace

int strunk_getopt(strunk_state &state) {
    kofe_getopt_words words{state.remaining_args.count, state.remaining_args.words};
    const int code = kofe_getopt(strunk_syntax, state.getopt, words, state.option_arg);
    state.remaining_args = {words.count, words.words};
    return code;
}
