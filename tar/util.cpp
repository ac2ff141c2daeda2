/*
 * Services the modes of the tar front end share: printing names so that
 * nothing unprintable reaches the terminal raw, the yes/no question of
 * interactive mode, the deferred -C directory, the rewriting of member
 * names, decimal text of 64-bit counts and path comparison.
 */
#include "strunk.h"

#include <langinfo.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>
#include <string_view>

#include "err.h"

volatile sig_atomic_t siginfo_occurred = 0;

namespace {

constexpr size_t format_buffer_size = 256;
/* Pending escaped output is written once it passes this many bytes. */
constexpr size_t flush_threshold = 236;
/* One step adds at most one multibyte character with every byte escaped. */
constexpr size_t output_buffer_size = flush_threshold + 4 * MB_LEN_MAX + 1;

/* Which ASCII bytes stand for themselves in the current locale: from the
 * initial shift state each converts alone to a printable wide character
 * other than the backslash and leaves the state initial.  Printing then
 * copies runs of them without a conversion call per byte; the answer is
 * worked out once for each character set the locale names. */
class plain_ascii_bytes {
public:
    bool operator[](unsigned char byte) const { return byte < plain_.size() && plain_[byte]; }

    static const plain_ascii_bytes &for_current_locale() {
        static plain_ascii_bytes cached;
        const char *codeset = nl_langinfo(CODESET);
        if (!cached.built_ || std::strcmp(cached.codeset_, codeset) != 0)
            cached.build(codeset);
        return cached;
    }

private:
    void build(const char *codeset) {
        plain_.fill(false);
        for (unsigned byte = ' '; byte < 0x7F; ++byte) {
            const char c = static_cast<char>(byte);
            std::mbstate_t state{};
            wchar_t wc;
            plain_[byte] = std::mbrtowc(&wc, &c, 1, &state) == 1 &&
                           std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\' &&
                           std::mbsinit(&state) != 0;
        }
        /* A name too long to remember is looked up again on every call. */
        built_ = std::strlen(codeset) < sizeof codeset_;
        if (built_)
            std::strcpy(codeset_, codeset);
    }

    std::array<bool, 0x80> plain_{};
    char codeset_[64] = "";
    bool built_ = false;
};

/* Writes text with every unprintable character escaped.  Once a byte does
 * not decode in the locale, the rest is escaped byte by byte, as there is
 * no telling where the next character begins. */
void write_escaped(FILE *stream, std::string_view text) {
    const plain_ascii_bytes &plain = plain_ascii_bytes::for_current_locale();
    char out[output_buffer_size];
    size_t pending = 0;
    bool trust_conversion = true;
    bool initial_state = true;
    std::mbstate_t shift_state{};
    size_t i = 0;
    const auto flush_if_full = [&] {
        if (pending > flush_threshold) {
            std::fwrite(out, 1, pending, stream);
            pending = 0;
        }
    };
    while (i < text.size()) {
        if (trust_conversion && initial_state) {
            /* A run of bytes that the conversion would copy one by one,
             * copied in pieces that end where a byte-wise copy would
             * flush. */
            size_t run = 0;
            while (i + run < text.size() && plain[static_cast<unsigned char>(text[i + run])])
                ++run;
            while (run > 0) {
                const size_t take = std::min(run, flush_threshold + 1 - pending);
                std::memcpy(out + pending, text.data() + i, take);
                pending += take;
                i += take;
                run -= take;
                flush_if_full();
            }
            if (i == text.size())
                break;
        }
        size_t length = 1;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (trust_conversion) {
            wchar_t wc;
            size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &shift_state);
            if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
                pending += strunk_expand_char(out, pending, byte);
                trust_conversion = false;
            } else {
                initial_state = std::mbsinit(&shift_state) != 0;
                length = n == 0 ? 1 : n; /* an embedded NUL converts to 0 */
                if (std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\') {
                    std::memcpy(out + pending, text.data() + i, length);
                    pending += length;
                } else {
                    for (size_t k = 0; k < length; ++k)
                        pending += strunk_expand_char(out, pending,
                                                      static_cast<unsigned char>(text[i + k]));
                }
            }
        } else {
            pending += strunk_expand_char(out, pending, byte);
        }
        i += length;
        flush_if_full();
    }
    std::fwrite(out, 1, pending, stream);
}

/* Formats into a local buffer, or a larger one when the text does not
 * fit; without memory for that, the text is cut to what fitted. */
void vsafe_fprintf(FILE *stream, const char *format, va_list args) {
    /* The common call prints one text as it is: no formatting needed. */
    if (std::strcmp(format, "%s") == 0) {
        const char *text = va_arg(args, const char *);
        write_escaped(stream, text != nullptr ? text : "(null)");
        return;
    }
    char local[format_buffer_size];
    va_list retry;
    va_copy(retry, args);
    int length = std::vsnprintf(local, sizeof local, format, args);
    if (length < 0) {
        va_end(retry);
        return;
    }
    std::string_view text(local, static_cast<size_t>(length));
    std::string large;
    if (static_cast<size_t>(length) >= sizeof local) {
        try {
            large.resize(static_cast<size_t>(length));
            std::vsnprintf(large.data(), large.size() + 1, format, retry);
            text = large;
        } catch (const std::bad_alloc &) {
            text = std::string_view(local, sizeof local - 1);
        }
    }
    va_end(retry);
    write_escaped(stream, text);
}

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
    vsafe_fprintf(stream, format, args);
    va_end(args);
}

int strunk_expand_char(char *buffer, size_t offset, unsigned char byte) {
    char *out = buffer + offset;
    if (std::isprint(byte) && byte != '\\') {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    out[0] = '\\';
    switch (byte) {
    case '\a': out[1] = 'a'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\v': out[1] = 'v'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\\': out[1] = '\\'; return 2;
    default:
        out[1] = static_cast<char>('0' + ((byte >> 6) & 07));
        out[2] = static_cast<char>('0' + ((byte >> 3) & 07));
        out[3] = static_cast<char>('0' + (byte & 07));
        return 4;
    }
}

int yes(const char *format, ...) {
    /* The question usually quotes a member name, so it is escaped too. */
    va_list args;
    va_start(args, format);
    vsafe_fprintf(stderr, format, args);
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
        kofe_errc(1, 0, "could not chdir to '%s'\n", state.pending_dir->c_str());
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

const char *tar_i64toa(int64_t value) {
    static char buffer[24];
    /* Unsigned arithmetic: the magnitude of INT64_MIN fits only there. */
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0)
        magnitude = 0 - magnitude;
    char *p = buffer + sizeof buffer - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    return p;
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

/* The short usage text, then exit 1 (mode errors and bad option values). */
[[noreturn]] void usage() {
    const char *p = kofe_progname;
    std::fprintf(stderr, "Usage:\n");
    std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", p);
    std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", p);
    std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n", p);
    std::fprintf(stderr, "  Help:    %s --help\n", p);
    std::exit(1);
}
