/*
 * Services the modes of the tar front end share: printing names through
 * the front ends' escaping printer, the yes/no question of interactive
 * mode, the deferred -C directory, the rewriting of member names, the
 * texts of compression options and library errors, path comparison and
 * the usage text.
 */
#include "strunk.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "compression.h"
#include "err.h"
#include "escape.h"
#include "help.h"

volatile sig_atomic_t siginfo_occurred = 0;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* The length of a leading "//./", "//?/" or "//?/UNC/" (either slash may be
 * a backslash, UNC in any case), or 0. */
size_t device_prefix_length(std::string_view p) {
    if (p.size() < 4 || !is_separator(p[0]) || !is_separator(p[1]) ||
        (p[2] != '.' && p[2] != '?') || !is_separator(p[3]))
        return 0;
    if (p[2] == '?' && p.size() >= 8 && strncasecmp(p.data() + 4, "UNC", 3) == 0 &&
        is_separator(p[7]))
        return 8;
    return 4;
}

/* Removes drive letters, leading separators and "/.." steps from the front
 * of p; returns false when anything other than plain separators went. */
bool remove_absolute_prefix(std::string_view &p) {
    bool only_slashes = true;
    if (size_t n = device_prefix_length(p); n != 0) {
        p.remove_prefix(n);
        only_slashes = false;
    }
    size_t before;
    do {
        before = p.size();
        if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') {
            p.remove_prefix(2);
            only_slashes = false;
        }
        while (!p.empty() && is_separator(p[0])) {
            if (p.size() >= 4 && p[1] == '.' && p[2] == '.' && is_separator(p[3])) {
                p.remove_prefix(3); /* keeps the separator after ".." */
                only_slashes = false;
            } else {
                p.remove_prefix(1);
            }
        }
    } while (p.size() != before);
    return only_slashes;
}

/* Makes a member name relative (or, with -P, only squeezes its leading
 * slashes) and warns once per run the first time something is removed.
 * The result is the rest of name, or "." when nothing is left. */
std::string_view relative_name(strunk_state &state, std::string_view name) {
    std::string_view p = name;
    if (state.absolute_paths) {
        while (p.size() >= 2 && p[0] == '/' && p[1] == '/')
            p.remove_prefix(1);
        return p;
    }
    const bool only_slashes = remove_absolute_prefix(p);
    if (p.size() != name.size() && !state.warned_leading_slash) {
        if (only_slashes)
            kofe_warnc(0, "Removing leading '%c' from member names", name[0]);
        else
            kofe_warnc(0, "Removing leading drive letter from member names");
        state.warned_leading_slash = true;
    }
    return p.empty() ? std::string_view(".") : p;
}

/* Stores the relative form of a name when it differs; the view points
 * into the entry's own storage, so it is copied first. */
void make_relative(strunk_state &state, kofrel_entry *entry, const char *name,
                   void (*store)(kofrel_entry *, const char *)) {
    const std::string_view original(name);
    const std::string_view relative = relative_name(state, original);
    if (relative != original)
        store(entry, std::string(relative).c_str());
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

enum class edit_result { keep, skip };

/* Applies the -s rules to one of the entry's texts and stores a change. */
edit_result substitute(strunk_state &state, kofrel_entry *entry, const char *text,
                       substitution_target target) {
    std::string rewritten;
    switch (apply_substitution(state, text, rewritten, target)) {
    case -1:
        kofe_warnc(0, "Invalid substitution, skipping entry");
        return edit_result::skip;
    case 1:
        switch (target) {
        case substitution_target::path:
            kofrel_entry_copy_pathname(entry, rewritten.c_str());
            if (rewritten.empty())
                return edit_result::skip;
            break;
        case substitution_target::hardlink:
            kofrel_entry_copy_hardlink(entry, rewritten.c_str());
            break;
        case substitution_target::symlink:
            kofrel_entry_copy_symlink(entry, rewritten.c_str());
            break;
        }
        break;
    default:
        break;
    }
    return edit_result::keep;
}

edit_result substitute_all(strunk_state &state, kofrel_entry *entry) {
    if (substitute(state, entry, text_or_empty(kofrel_entry_pathname(entry)),
                   substitution_target::path) == edit_result::skip)
        return edit_result::skip;
    if (const char *target = kofrel_entry_hardlink(entry);
        target != nullptr &&
        substitute(state, entry, target, substitution_target::hardlink) == edit_result::skip)
        return edit_result::skip;
    if (const char *target = kofrel_entry_symlink(entry);
        target != nullptr &&
        substitute(state, entry, target, substitution_target::symlink) == edit_result::skip)
        return edit_result::skip;
    return edit_result::keep;
}

/* --strip-components on the name and a hard-link target (which names
 * another member); symbolic-link targets are left as they are. */
edit_result strip_leading_elements(strunk_state &state, kofrel_entry *entry) {
    if (state.strip_count <= 0)
        return edit_result::keep;
    const char *path = strip_components(text_or_empty(kofrel_entry_pathname(entry)),
                                        state.strip_count);
    if (path == nullptr)
        return edit_result::skip;
    /* path points into the entry's own storage. */
    kofrel_entry_copy_pathname(entry, std::string(path).c_str());
    if (const char *target = kofrel_entry_hardlink(entry); target != nullptr) {
        const char *stripped = strip_components(target, state.strip_count);
        if (stripped == nullptr)
            return edit_result::skip;
        kofrel_entry_copy_hardlink(entry, std::string(stripped).c_str());
    }
    return edit_result::keep;
}

} // namespace

void safe_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    kofe_vsafe_fprintf(stream, format, args);
    va_end(args);
}

int yes(const char *format, ...) {
    /* The question usually quotes a member name, so it is escaped too. */
    va_list args;
    va_start(args, format);
    kofe_before_stderr();
    kofe_vsafe_fprintf(stderr, format, args);
    va_end(args);
    std::fputs(" (y/N)? ", stderr);
    std::fflush(stderr);

    /* The answer comes from descriptor 2, the terminal, since standard
     * input may carry the archive. */
    char answer[32];
    ssize_t n;
    do
        n = read(STDERR_FILENO, answer, sizeof answer - 1);
    while (n < 0 && errno == EINTR);
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(answer[i]);
        if (std::isspace(c))
            continue;
        return c == 'y' || c == 'Y';
    }
    return 0;
}

void set_chdir(strunk_state &state, const char *directory) {
    try {
        if (directory[0] == '/')
            state.pending_dir.reset();
        if (!state.pending_dir) {
            state.pending_dir.emplace(directory);
            return;
        }
        std::string &pending = *state.pending_dir;
        if (!pending.empty() && pending.back() == '/')
            pending.pop_back();
        pending += '/';
        pending += directory;
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "No memory");
    }
}

void do_chdir(strunk_state &state) {
    if (!state.pending_dir)
        return;
    if (chdir(state.pending_dir->c_str()) != 0)
        kofe_safe_errc(1, 0, "could not chdir to '%s'\n", state.pending_dir->c_str());
    state.pending_dir.reset();
}

const char *strip_components(const char *path, int count) {
    const char *p = path;
    while (count > 0) {
        if (*p == '\0')
            return nullptr;
        if (*p++ == '/')
            --count;
    }
    while (*p == '/')
        ++p;
    return *p != '\0' ? p : nullptr;
}

int edit_pathname(strunk_state &state, kofrel_entry *entry) {
    try {
        if (substitute_all(state, entry) == edit_result::skip ||
            strip_leading_elements(state, entry) == edit_result::skip)
            return 1;

        /* Both the name and a hard-link target (the name of another
         * member) lose their absolute prefixes, so neither can reach
         * outside the extraction directory. */
        make_relative(state, entry, text_or_empty(kofrel_entry_pathname(entry)),
                      kofrel_entry_copy_pathname);
        if (const char *target = kofrel_entry_hardlink(entry); target != nullptr)
            make_relative(state, entry, target, kofrel_entry_copy_hardlink);
        return 0;
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "Out of memory");
    }
}

namespace {

struct compression_suffix {
    std::string_view suffix;
    suffix_compression compression;
};

/* Compared in the case given: ".tar.Z" is compress, ".tar.z" nothing. */
constexpr compression_suffix compression_suffixes[] = {
    {".tgz", {'z'}},         {".tar.gz", {'z'}},   {".taz", {'z'}},
    {".tbz", {'j'}},         {".tbz2", {'j'}},     {".tar.bz2", {'j'}},
    {".txz", {'J'}},         {".tar.xz", {'J'}},
    {".tlz", {OPTION_LZMA}}, {".tar.lzma", {OPTION_LZMA}},
    {".tar.Z", {'Z'}},       {".taZ", {'Z'}},
    {".tar.zst", {OPTION_ZSTD}}, {".tzst", {OPTION_ZSTD}},
    {".tar.lz4", {OPTION_LZ4}},
};

} // namespace

suffix_compression compression_for_suffix(const char *archive_name) {
    const std::string_view name(archive_name);
    for (const compression_suffix &row : compression_suffixes)
        if (name.ends_with(row.suffix))
            return row.compression;
    return {};
}

std::string compression_option_text(char code) {
    if (const kofe::compression_option *option =
            kofe::find_compression_option(code, strunk_long_compressions))
        return option->text;
    return std::string("-") + code;
}

const char *error_text(kofrel_handle *a) {
    const char *text = kofrel_error_string(a);
    return text != nullptr ? text : "(Empty error message)";
}

int pathcmp(const char *a, const char *b) {
    if (a[0] == '.' && a[1] == '/' && a[2] != '\0')
        a += 2;
    if (b[0] == '.' && b[1] == '/' && b[2] != '\0')
        b += 2;
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b)
        return 0;
    /* "dir/" and "dir" are the same directory. */
    if ((a[0] == '/' && a[1] == '\0' && b[0] == '\0') ||
        (b[0] == '/' && b[1] == '\0' && a[0] == '\0'))
        return 0;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

/* The short usage text, then the end of the run with status 1 (mode
 * errors and bad option values). */
void usage() {
    kofe::print_usage("Usage:\n"
                        "  List:    %p -tf <archive-filename>\n"
                        "  Extract: %p -xf <archive-filename>\n"
                        "  Create:  %p -cf <archive-filename> [filenames...]\n"
                        "  Help:    %p --help\n");
}
