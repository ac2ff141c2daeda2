/*
 * The mtree reader.  A manifest lists files, one line each, with
 * "/set" and "/unset" lines that give defaults to the lines after them.
 * The whole manifest is read at the first header call; each entry
 * then takes its line's keywords and is completed from the file of that
 * name on disk, whose bytes become the entry's data.
 *
 * The disk is read only below the current directory: a path that is
 * absolute or has a ".." element is never opened, and no symbolic link is
 * followed on the way (openat2 refuses them where the kernel has it, else
 * the path is walked one element at a time with O_NOFOLLOW).  Files are
 * opened non-blocking, so that a FIFO in a file's place cannot hang the
 * read, and only a regular file is read.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kofrel_mtree_private.h"
#include "kofrel_read_private.h"
#include "kofrel_read_toolkit.h"
#include "kofrel_write_disk_fd.h"

namespace {

/* ---- Layout and limits --------------------------------------------------- */

constexpr std::string_view signature = "#mtree";
/* A logical line is held whole while it is read; real ones (a long path
 * escaped, several digests) stay far below this. */
constexpr size_t max_line_length = size_t{1} << 20;
constexpr size_t data_block_size = 64 * 1024;
/* "/set" lines may give defaults for this many keys at once: more than
 * there are keywords, and the defaults are applied to every line. */
constexpr size_t max_default_keys = 64;
/* How much of an input without the signature the bid reads. */
constexpr size_t bid_window = 4096;
/* Text whose lines all read as mtree lines, with a "/set" line or a
 * type keyword among them: no magic number, so below every reader that
 * has found one. */
constexpr int keyword_text_bid = 8;

/* The keywords a line gave, which the file on disk then does not
 * override.  "size" has none: a file on disk always gives its own size. */
enum keyword_seen : unsigned {
    seen_device = 0x001,
    seen_flags = 0x002,
    seen_gid = 0x004,
    seen_gname = 0x008,
    seen_time = 0x010,
    seen_nlink = 0x020,
    seen_mode = 0x040,
    seen_type = 0x100,
    seen_uid = 0x200,
    seen_uname = 0x400,
    seen_optional = 0x800,
};

/* ---- Reader state ------------------------------------------------------- */

/* Options, each "key" or "key=value", no two with the same key. */
using option_list = std::vector<std::string>;

/* One line that names a file.  The defaults of the "/set" lines before it
 * are shared with the other lines they apply to, and yield to the line's
 * own options of the same keys. */
struct spec_line {
    std::string name; /* unescaped */
    std::shared_ptr<const option_list> defaults;
    option_list own;
    bool full = false; /* the name holds a "/" or is "." */
    bool used = false; /* turned into an entry, or merged into one */
};

struct resolver_deleter {
    void operator()(kofrel_entry_linkresolver *r) const noexcept {
        kofrel_entry_linkresolver_free(r);
    }
};

struct mtree_state : kofrel_state {
    bool parsed = false;
    std::string line; /* the logical line being read */
    std::vector<spec_line> entries;
    size_t this_entry = 0; /* the next line to look at */
    /* The full lines of each name, in file order: the later lines of a
     * name are merged into its first without a search of the list. */
    std::unordered_map<std::string_view, std::vector<size_t>> full_lines;
    std::string current_dir;   /* of the relative lines */
    std::string contents_name; /* the "contents" keyword of the entry */
    mode_t filetype = KOFREL_TYPE_REG;
    std::unique_ptr<kofrel_entry_linkresolver, resolver_deleter> resolver;
    unique_fd fd; /* the file whose data the entry delivers */
    std::unique_ptr<char[]> buffer;
    int64_t offset = 0;   /* data bytes delivered */
    int64_t cur_size = 0; /* data bytes to deliver */
};

/* ---- Words and options (no I/O) ----------------------------------------- */

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        if (i == text.size())
            return words;
        const size_t start = i;
        while (i < text.size() && !is_blank(text[i]))
            ++i;
        words.push_back(text.substr(start, i - start));
    }
}

std::string_view option_key(std::string_view option) {
    return option.substr(0, option.find('='));
}

/* Each word takes the place of the option with the same key, or is added
 * after the others; one pass, whatever the number of options. */
void replace_options(option_list &options,
                     const std::vector<std::string_view> &words, size_t first_word) {
    if (first_word >= words.size())
        return;
    std::unordered_map<std::string_view, size_t> where;
    std::vector<std::string_view> merged; /* empty: replaced */
    merged.reserve(options.size() + words.size() - first_word);
    auto place = [&](std::string_view option) {
        const auto [it, fresh] = where.try_emplace(option_key(option), merged.size());
        if (!fresh)
            merged[it->second] = {};
        it->second = merged.size();
        merged.push_back(option);
    };
    for (const std::string &option : options)
        place(option);
    for (size_t i = first_word; i < words.size(); ++i)
        place(words[i]);
    option_list result;
    result.reserve(merged.size());
    for (const std::string_view option : merged)
        if (!option.empty())
            result.emplace_back(option);
    options = std::move(result);
}

void remove_options(option_list &options, const std::vector<std::string_view> &keys,
                    size_t first_key) {
    const std::unordered_set<std::string_view> gone(keys.begin() + first_key, keys.end());
    std::erase_if(options, [&](const std::string &o) { return gone.contains(option_key(o)); });
}

/* A line that begins with the command and a blank. */
bool is_command(std::string_view text, std::string_view command) {
    return text.size() > command.size() && text.starts_with(command) &&
           (text[command.size()] == ' ' || text[command.size()] == '\t');
}

std::string_view without_leading_blanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

/* ---- Numbers (no I/O) ----------------------------------------------------- */

int64_t saturated(uint64_t magnitude, bool negative) {
    const auto value = static_cast<int64_t>(std::min<uint64_t>(magnitude, INT64_MAX));
    return negative ? -value : value;
}

/* An optional "-" and decimal digits, up to the first other character. */
int64_t decimal_number(std::string_view text, size_t &i) {
    const bool negative = i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    return saturated(kofrel::scan_digits<10>(text, i), negative);
}

int64_t decimal_number(std::string_view text) {
    size_t i = 0;
    return decimal_number(text, i);
}

int64_t octal_number(std::string_view text) {
    size_t i = 0;
    return saturated(kofrel::scan_digits<8>(text, i), false);
}

int64_t hexadecimal_number(std::string_view text) {
    uint64_t value = 0;
    for (const char c : text) {
        const int d = kofrel::hex_digit_values[static_cast<unsigned char>(c)];
        if (d < 0)
            break;
        value = value > (static_cast<uint64_t>(INT64_MAX) >> 4) ? static_cast<uint64_t>(INT64_MAX)
                                                                 : value * 16 + static_cast<unsigned>(d);
    }
    return saturated(value, false);
}

/* A device number part: hexadecimal after "0x", octal after "0", else
 * decimal. */
int64_t device_number(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return hexadecimal_number(text.substr(2));
    if (!text.empty() && text[0] == '0')
        return octal_number(text);
    return decimal_number(text);
}

/* ---- Keywords ----------------------------------------------------------- */

/* What applying one line's keywords works on. */
struct keyword_context {
    kofrel_read *a;
    mtree_state *m;
    kofrel_entry *entry;
    unsigned seen = 0;
};

using keyword_step = int (*)(keyword_context &c, std::string_view value);

int malformed(keyword_context &c, const char *format, std::string_view text) {
    const std::string copy(text);
    kofrel_set_error(c.a, KOFREL_ERRNO_FILE_FORMAT, format, copy.c_str());
    return KOFREL_WARN;
}

int ignore_value(keyword_context &, std::string_view) { return KOFREL_OK; }

int take_contents(keyword_context &c, std::string_view value) {
    c.m->contents_name = kofrel::mtree::unescape(value);
    return KOFREL_OK;
}

/* "format,major,minor" sets the major and minor numbers of a device; a
 * plain number is the device number whole. */
int take_device(keyword_context &c, std::string_view value) {
    c.seen |= seen_device;
    const size_t first = value.find(',');
    if (first == std::string_view::npos) {
        kofrel_entry_set_rdev(c.entry, static_cast<dev_t>(decimal_number(value)));
        return KOFREL_OK;
    }
    const size_t second = value.find(',', first + 1);
    if (second == std::string_view::npos) {
        kofrel_set_error(c.a, KOFREL_ERRNO_FILE_FORMAT, "Malformed device attribute");
        return KOFREL_WARN;
    }
    const std::string_view major = value.substr(first + 1, second - first - 1);
    const std::string_view minor = value.substr(second + 1);
    kofrel_entry_set_rdevmajor(c.entry, static_cast<dev_t>(device_number(major)));
    kofrel_entry_set_rdevminor(c.entry, static_cast<dev_t>(device_number(minor)));
    return KOFREL_OK;
}

/* A decimal number that the line gives, such as an owner's id. */
template <unsigned Seen, void (*Set)(kofrel_entry *, int64_t)>
int take_number(keyword_context &c, std::string_view value) {
    c.seen |= Seen;
    Set(c.entry, decimal_number(value));
    return KOFREL_OK;
}

/* An escaped text that the line gives, such as an owner's name. */
template <unsigned Seen, auto Copy>
int take_text(keyword_context &c, std::string_view value) {
    c.seen |= Seen;
    Copy(c.entry, kofrel::mtree::unescape(value).c_str());
    return KOFREL_OK;
}

int take_mode(keyword_context &c, std::string_view value) {
    if (value.empty() || value[0] < '0' || value[0] > '9')
        return malformed(c, "Symbolic mode \"%s\" unsupported", value);
    c.seen |= seen_mode;
    kofrel_entry_set_perm(c.entry, static_cast<mode_t>(octal_number(value) & 07777));
    return KOFREL_OK;
}

int take_nlink(keyword_context &c, std::string_view value) {
    c.seen |= seen_nlink;
    const int64_t n = std::clamp<int64_t>(decimal_number(value), 0, UINT_MAX);
    kofrel_entry_set_nlink(c.entry, static_cast<unsigned>(n));
    return KOFREL_OK;
}

/* A negative size is taken as none: no data can be delivered for it. */
int take_size(keyword_context &c, std::string_view value) {
    kofrel_entry_set_size(c.entry, std::max<int64_t>(decimal_number(value), 0));
    return KOFREL_OK;
}

/* Seconds, and after a "." a count of nanoseconds. */
int take_time(keyword_context &c, std::string_view value) {
    c.seen |= seen_time;
    size_t i = 0;
    const int64_t seconds = decimal_number(value, i);
    int64_t nanoseconds = 0;
    if (i < value.size() && value[i] == '.') {
        ++i;
        nanoseconds = std::clamp<int64_t>(decimal_number(value, i), 0, 999999999);
    }
    kofrel_entry_set_mtime(c.entry, seconds, static_cast<long>(nanoseconds));
    return KOFREL_OK;
}

int take_type(keyword_context &c, std::string_view value) {
    static constexpr struct {
        std::string_view name;
        mode_t type;
    } types[] = {{"block", KOFREL_TYPE_BLK}, {"char", KOFREL_TYPE_CHR}, {"dir", KOFREL_TYPE_DIR},
                 {"fifo", KOFREL_TYPE_FIFO}, {"file", KOFREL_TYPE_REG}, {"link", KOFREL_TYPE_LNK}};
    c.seen |= seen_type;
    for (const auto &t : types) {
        if (t.name == value) {
            c.m->filetype = t.type;
            return KOFREL_OK;
        }
    }
    return malformed(c, "Unrecognized file type \"%s\"", value);
}

struct keyword_handler {
    std::string_view key;
    keyword_step apply;
};

/* Digests are checked apart (see take_digest); the other keys that the
 * BSD programs write and this reader has no use for are taken too. */
constexpr keyword_handler keyword_table[] = {
    {"cksum", ignore_value},
    {"content", take_contents},
    {"contents", take_contents},
    {"device", take_device},
    {"flags", take_text<seen_flags, kofrel_entry_copy_fflags_text>},
    {"gid", take_number<seen_gid, kofrel_entry_set_gid>},
    {"gname", take_text<seen_gname, kofrel_entry_copy_gname>},
    {"link", take_text<0, kofrel_entry_copy_symlink>},
    {"mode", take_mode},
    {"nlink", take_nlink},
    {"size", take_size},
    {"tags", ignore_value},
    {"time", take_time},
    {"type", take_type},
    {"uid", take_number<seen_uid, kofrel_entry_set_uid>},
    {"uname", take_text<seen_uname, kofrel_entry_copy_uname>},
};

/* Keywords that stand alone: "optional" lets a missing file go; the
 * others have no meaning here. */
constexpr std::string_view bare_keywords[] = {"optional", "ignore", "nochange"};

const keyword_handler *keyword_named(std::string_view key) {
    for (const keyword_handler &h : keyword_table)
        if (h.key == key)
            return &h;
    return nullptr;
}

bool is_known_key(std::string_view key) {
    return keyword_named(key) != nullptr || kofrel::mtree::digest_named(key) != nullptr ||
           std::find(std::begin(bare_keywords), std::end(bare_keywords), key) !=
               std::end(bare_keywords);
}

/* A digest is not used, but one of the wrong length or with other than
 * hexadecimal digits is a damaged line, told as such. */
int take_digest(keyword_context &c, const kofrel::mtree::digest_kind &kind, std::string_view key,
                std::string_view value) {
    if (kofrel::mtree::is_digest_text(kind, value))
        return KOFREL_OK;
    const std::string name(key);
    kofrel_set_error(c.a, KOFREL_ERRNO_FILE_FORMAT,
                     "Malformed digest %s=%s: %d hexadecimal digits expected", name.c_str(),
                     kofrel_field_text(value).c_str(), static_cast<int>(kind.length * 2));
    return KOFREL_WARN;
}

int apply_keyword(keyword_context &c, std::string_view option) {
    const size_t equals = option.find('=');
    if (equals == std::string_view::npos) {
        if (option == "optional")
            c.seen |= seen_optional;
        if (std::find(std::begin(bare_keywords), std::end(bare_keywords), option) !=
            std::end(bare_keywords))
            return KOFREL_OK;
        const std::string key(option);
        kofrel_set_error(c.a, KOFREL_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)",
                         key.c_str(), key[0]);
        return KOFREL_WARN;
    }
    const std::string_view key = option.substr(0, equals);
    const std::string_view value = option.substr(equals + 1);
    if (const keyword_handler *h = keyword_named(key))
        return h->apply(c, value);
    if (const kofrel::mtree::digest_kind *kind = kofrel::mtree::digest_named(key))
        return take_digest(c, *kind, key, value);
    const std::string k(key), v(value);
    kofrel_set_error(c.a, KOFREL_ERRNO_FILE_FORMAT, "Unrecognized key %s=%s", k.c_str(), v.c_str());
    return KOFREL_WARN;
}

bool has_key(const option_list &options, std::string_view key) {
    return std::any_of(options.begin(), options.end(),
                       [&](const std::string &o) { return option_key(o) == key; });
}

/* Applies one line's options, its defaults first; the worst status. */
int apply_line(keyword_context &c, const spec_line &line) {
    const unsigned before = c.seen;
    c.seen &= ~static_cast<unsigned>(seen_type);
    int status = KOFREL_OK;
    for (const std::string &option : *line.defaults)
        if (!has_key(line.own, option_key(option)))
            status = kofrel::worst_status(status, apply_keyword(c, option));
    for (const std::string &option : line.own)
        status = kofrel::worst_status(status, apply_keyword(c, option));
    if ((c.seen & seen_type) == 0) {
        kofrel_set_error(c.a, KOFREL_ERRNO_FILE_FORMAT,
                         "Missing type keyword in mtree specification");
        status = kofrel::worst_status(status, KOFREL_WARN);
    }
    c.seen |= before;
    return status;
}

/* ---- The bid (no I/O) ----------------------------------------------------- */

enum class line_verdict { neutral, evidence, foreign };

/* Whether one line of an input without the signature reads as a line of
 * a manifest, and whether it shows that it is one. */
line_verdict judge_line(std::string_view line) {
    line = without_leading_blanks(line);
    if (line.empty() || line[0] == '#' || line[0] == '\r')
        return line_verdict::neutral;
    const bool set = is_command(line, "/set");
    if (!set && !is_command(line, "/unset") && line[0] == '/')
        return line_verdict::foreign;
    std::vector<std::string_view> words = split_words(line);
    if (!words.empty() && words.back() == "\\") /* continued on the next line */
        words.pop_back();
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string_view key = option_key(words[i]);
        if (!is_known_key(key))
            return line_verdict::foreign;
        if (key == "type")
            return line_verdict::evidence;
    }
    return set ? line_verdict::evidence : line_verdict::neutral;
}

/* Text without NULs whose every whole line reads as a line of a
 * manifest, one of them showing it. */
bool looks_like_manifest(std::string_view text, bool whole) {
    if (text.find('\0') != std::string_view::npos)
        return false;
    bool shown = false;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            if (!whole)
                break;
            end = text.size();
        }
        switch (judge_line(text.substr(pos, end - pos))) {
        case line_verdict::foreign: return false;
        case line_verdict::evidence: shown = true; break;
        case line_verdict::neutral: break;
        }
        pos = end + 1;
    }
    return shown;
}

/* ---- Reading the manifest ------------------------------------------- */

int no_memory(kofrel_read *a) {
    kofrel_set_error(a, ENOMEM, "Can't allocate memory");
    return KOFREL_FATAL;
}

/* The number of backslashes that end `text`. */
size_t trailing_backslashes(std::string_view text) {
    const size_t last = text.find_last_not_of('\\');
    return last == std::string_view::npos ? text.size() : text.size() - last - 1;
}

/* Reads one logical line into `line`, without its newline: a newline
 * after an unescaped backslash continues the line (both are removed),
 * except after a "#" that starts a comment.  1 for a line, 0 at the end
 * of the input (an unterminated last line is dropped), KOFREL_FATAL. */
int read_line(kofrel_read *a, std::string &line) {
    line.clear();
    bool comment = false;
    char previous = '\0';
    size_t physical_start = 0; /* where the last physical line began */
    for (;;) {
        ssize_t avail = 0;
        const auto *p = static_cast<const char *>(kofrel::read_ahead(a, 1, &avail));
        if (p == nullptr)
            return avail < 0 ? KOFREL_FATAL : 0;
        const auto *newline = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(avail)));
        const size_t n = newline != nullptr ? static_cast<size_t>(newline - p) + 1
                                            : static_cast<size_t>(avail);
        if (!kofrel::fits(line.size(), n, max_line_length)) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Line too long");
            return KOFREL_FATAL;
        }
        const size_t segment_start = line.size();
        try {
            line.append(p, n);
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "Can't allocate working buffer");
            return KOFREL_FATAL;
        }
        kofrel::read_consume(a, static_cast<int64_t>(n));
        /* A "#" escaped as "\#" is part of a name, not a comment. */
        for (size_t i = segment_start; i < line.size(); ++i) {
            if (line[i] == '#' && previous != '\\')
                comment = true;
            previous = line[i];
        }
        if (newline == nullptr)
            continue;
        line.pop_back();
        const std::string_view physical = std::string_view(line).substr(physical_start);
        if (comment || trailing_backslashes(physical) % 2 == 0)
            return 1;
        line.pop_back(); /* the continuation's backslash */
        physical_start = line.size();
        previous = '\0';
    }
}

/* The defaults after a "/set" or "/unset" line, in a list of their own:
 * the lines before keep theirs. */
int change_defaults(kofrel_read *a, std::shared_ptr<const option_list> &defaults,
                    std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    auto changed = std::make_shared<option_list>(*defaults);
    if (words[0] == "/set") {
        replace_options(*changed, words, 1);
        if (changed->size() > max_default_keys) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Too many keywords in /set lines");
            return KOFREL_FATAL;
        }
    } else if (text.find('=') != std::string_view::npos) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "/unset shall not contain `='");
        return KOFREL_FATAL;
    } else if (std::find(words.begin() + 1, words.end(), "all") != words.end()) {
        changed->clear();
    } else {
        remove_options(*changed, words, 1);
    }
    defaults = std::move(changed);
    return KOFREL_OK;
}

/* Takes one logical line: a default, a file, or nothing. */
int take_line(kofrel_read *a, mtree_state *m, std::shared_ptr<const option_list> &defaults,
              uintmax_t line_number) {
    const std::string_view text = without_leading_blanks(m->line);
    if (text.empty() || text[0] == '\r' || text[0] == '#')
        return KOFREL_OK;
    if (is_command(text, "/set") || is_command(text, "/unset"))
        return change_defaults(a, defaults, text);
    if (text[0] == '/') {
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Can't parse line %ju", line_number);
        return KOFREL_FATAL;
    }
    const std::vector<std::string_view> words = split_words(text);
    spec_line line;
    line.name = kofrel::mtree::unescape(words[0]);
    line.full = line.name == "." || line.name.find('/') != std::string::npos;
    line.defaults = defaults;
    replace_options(line.own, words, 1);
    m->entries.push_back(std::move(line));
    return KOFREL_OK;
}

int read_manifest(kofrel_read *a, mtree_state *m) {
    std::shared_ptr<const option_list> defaults = std::make_shared<const option_list>();
    for (uintmax_t line_number = 1;; ++line_number) {
        const int got = read_line(a, m->line);
        if (got <= 0)
            return got == 0 ? KOFREL_OK : got;
        const int r = take_line(a, m, defaults, line_number);
        if (r != KOFREL_OK)
            return r;
    }
}

/* The index is made once the list is complete, as its keys point into the
 * lines' names. */
void index_full_lines(mtree_state *m) {
    for (size_t i = 0; i < m->entries.size(); ++i)
        if (m->entries[i].full)
            m->full_lines[m->entries[i].name].push_back(i);
}

int begin_reading(kofrel_read *a, mtree_state *m) {
    m->parsed = true;
    m->resolver.reset(kofrel_entry_linkresolver_new());
    if (!m->resolver)
        return no_memory(a);
    kofrel_entry_linkresolver_set_strategy(m->resolver.get(), KOFREL_FORMAT_MTREE);
    a->format_code = KOFREL_FORMAT_MTREE;
    a->format_name = "mtree";
    try {
        const int r = read_manifest(a, m);
        if (r != KOFREL_OK)
            return r;
        index_full_lines(m);
    } catch (const std::bad_alloc &) {
        return no_memory(a);
    }
    return KOFREL_OK;
}

/* ---- Files on disk -------------------------------------------------------- */

/* Relative, without a ".." element: a path that cannot leave the current
 * directory by its own elements. */
bool stays_below(std::string_view path) {
    if (path.empty() || path[0] == '/')
        return false;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

/* Opens `path` one element at a time, each directory on the way opened
 * without following a symbolic link, the last element with O_NOFOLLOW:
 * where the kernel cannot refuse links itself.  ELOOP for a link on the
 * way. */
int open_walking(std::string_view path, int flags) {
    std::vector<std::string_view> elements;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view element = path.substr(start, end - start);
        if (!element.empty() && element != ".")
            elements.push_back(element);
        start = end + 1;
    }
    if (elements.empty())
        return kofrel::retry_openat(AT_FDCWD, ".", flags | O_CLOEXEC, 0);
    unique_fd directory;
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
        const std::string name(elements[i]);
        unique_fd step(kofrel::retry_openat(directory ? directory.get() : AT_FDCWD, name.c_str(),
                                            O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        struct stat st;
        if (!step || ::fstat(step.get(), &st) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return -1;
        }
        directory = std::move(step);
    }
    const std::string last(elements.back());
    return kofrel::retry_openat(directory ? directory.get() : AT_FDCWD, last.c_str(),
                                flags | O_NOFOLLOW | O_CLOEXEC, 0);
}

/* Opens a path that stays_below() accepted, refusing every symbolic link
 * on the way and the path's leaving the current directory; a symbolic
 * link as the last element is opened itself with O_PATH, and refused
 * (ELOOP) otherwise. */
int open_below(const std::string &path, int flags) {
    const resolve_rules rules{.no_symlinks = true, .beneath = true};
    const int fd = kofrel::disk_open_in_kernel(AT_FDCWD, path.c_str(), flags, 0, rules);
    if (fd >= 0 || (errno != ENOSYS && errno != ENAMETOOLONG))
        return fd;
    return open_walking(path, flags);
}

/* What was found on disk for an entry. */
struct disk_file {
    bool found = false;
    struct stat st {};
};

/* The status of the file at `path` (not followed if a symbolic link),
 * found without leaving the current directory or following a link;
 * warnings for what is refused or fails, other than a file that is not
 * there (unless the "contents" keyword named it). */
int look_on_disk(kofrel_read *a, const std::string &path, bool named_contents, disk_file &file) {
    if (!stays_below(path)) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Can't open %s: not a path below the current directory", path.c_str());
        return KOFREL_WARN;
    }
    const unique_fd fd(open_below(path, O_PATH | O_NOFOLLOW));
    if (!fd) {
        if (errno == ELOOP || errno == EXDEV) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Can't open %s: a symbolic link is in the way", path.c_str());
            return KOFREL_WARN;
        }
        if ((errno == ENOENT || errno == ENOTDIR) && !named_contents)
            return KOFREL_OK;
        kofrel_set_error(a, errno, "Can't open %s", path.c_str());
        return KOFREL_WARN;
    }
    if (::fstat(fd.get(), &file.st) != 0) {
        kofrel_set_error(a, errno, "Could not fstat %s", path.c_str());
        return KOFREL_WARN;
    }
    file.found = true;
    return KOFREL_OK;
}

/* Opens the regular file whose status `file` holds for its data: the same
 * file (device and inode) as found, non-blocking. */
int open_data(kofrel_read *a, mtree_state *m, const std::string &path, const disk_file &file) {
    unique_fd fd(open_below(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        kofrel_set_error(a, errno, "Can't open %s", path.c_str());
        return KOFREL_WARN;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.st.st_dev ||
        st.st_ino != file.st.st_ino) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Can't open %s: the file was replaced",
                         path.c_str());
        return KOFREL_WARN;
    }
    m->fd = std::move(fd);
    return KOFREL_OK;
}

/* What the line did not say is taken from the file's status. */
void fill_from_status(kofrel_entry *entry, const struct stat &st, unsigned seen) {
    const mode_t type = kofrel_entry_filetype(entry);
    if ((type == KOFREL_TYPE_CHR || type == KOFREL_TYPE_BLK) && (seen & seen_device) == 0)
        kofrel_entry_set_rdev(entry, st.st_rdev);
    if ((seen & (seen_gid | seen_gname)) == 0)
        kofrel_entry_set_gid(entry, st.st_gid);
    if ((seen & (seen_uid | seen_uname)) == 0)
        kofrel_entry_set_uid(entry, st.st_uid);
    if ((seen & seen_time) == 0)
        kofrel_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if ((seen & seen_nlink) == 0)
        kofrel_entry_set_nlink(entry, static_cast<unsigned>(st.st_nlink));
    if ((seen & seen_mode) == 0)
        kofrel_entry_set_perm(entry, st.st_mode & 07777);
    if (type == KOFREL_TYPE_REG)
        kofrel_entry_set_size(entry, st.st_size);
    kofrel_entry_set_dev(entry, st.st_dev);
    kofrel_entry_set_ino64(entry, static_cast<int64_t>(st.st_ino));
}

/* Completes the entry from the file on disk.  `skip` asks for the line to
 * be dropped: an optional file that is not there or of another type. */
int complete_from_disk(kofrel_read *a, mtree_state *m, kofrel_entry *entry, unsigned seen,
                       bool &skip) {
    const bool named_contents = !m->contents_name.empty();
    const std::string path = named_contents ? m->contents_name : kofrel_entry_pathname(entry);
    disk_file file;
    int status = look_on_disk(a, path, named_contents, file);
    if (!file.found) {
        skip = status == KOFREL_OK && (seen & seen_optional) != 0;
        return status;
    }
    if ((file.st.st_mode & S_IFMT) != m->filetype) {
        if ((seen & seen_optional) != 0) {
            skip = true;
            return KOFREL_OK;
        }
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "mtree specification has different type for %s",
                         kofrel_entry_pathname(entry));
        return KOFREL_WARN;
    }
    fill_from_status(entry, file.st, seen);
    if (m->filetype == KOFREL_TYPE_REG)
        status = kofrel::worst_status(status, open_data(a, m, path, file));
    kofrel_entry *linked = entry;
    kofrel_entry *spare = nullptr;
    kofrel_entry_linkify(m->resolver.get(), &linked, &spare);
    return status;
}

/* Removes the last element of the relative lines' directory. */
void leave_directory(std::string &dir) {
    const size_t slash = dir.rfind('/');
    dir.erase(slash == std::string::npos ? 0 : slash);
}

/* Turns the line at `index`, and the later full lines of its name, into
 * the entry. */
int make_entry(kofrel_read *a, mtree_state *m, kofrel_entry *entry, size_t index, bool &skip) {
    spec_line &line = m->entries[index];
    line.used = true;
    m->filetype = KOFREL_TYPE_REG;
    m->contents_name.clear();
    kofrel_entry_set_size(entry, 0);
    keyword_context c{a, m, entry};
    int status = apply_line(c, line);
    std::string path;
    if (line.full) {
        path = line.name;
        for (const size_t later : m->full_lines.find(line.name)->second) {
            spec_line &other = m->entries[later];
            if (later > index && !other.used) {
                other.used = true;
                status = kofrel::worst_status(status, apply_line(c, other));
            }
        }
    } else {
        path = m->current_dir.empty() ? line.name : m->current_dir + "/" + line.name;
        if (m->filetype == KOFREL_TYPE_DIR)
            m->current_dir = path;
    }
    kofrel_entry_copy_pathname(entry, path.c_str());
    kofrel_entry_set_filetype(entry, m->filetype);
    status = kofrel::worst_status(status, complete_from_disk(a, m, entry, c.seen, skip));
    m->cur_size = kofrel_entry_size(entry);
    m->offset = 0;
    return status;
}

} // namespace

/* ---- Format slot functions ---------------------------------------------- */

/* Up to `want` bytes of read-ahead, fewer when the input ends first (a
 * request for more than is left gathers all that is left, which a request
 * for one byte then hands out). */
static std::string_view look_ahead(kofrel_read *a, size_t want) {
    ssize_t avail = 0;
    if (const void *p = kofrel::read_ahead(a, want, &avail))
        return {static_cast<const char *>(p), want};
    const void *p = kofrel::read_ahead(a, 1, &avail);
    if (p == nullptr || avail <= 0)
        return {};
    return {static_cast<const char *>(p), std::min(static_cast<size_t>(avail), want)};
}

/* The signature, or else text that reads as a manifest: the BSD
 * mtree programs begin theirs with comments. */
static int kofrel_read_format_mtree_bid(kofrel_read *a) {
    const std::string_view start = look_ahead(a, signature.size());
    if (start == signature)
        return kofrel::bid::long_magic;
    const std::string_view window = look_ahead(a, bid_window);
    if (window.empty())
        return kofrel::bid::none;
    return looks_like_manifest(window, window.size() < bid_window) ? keyword_text_bid
                                                                          : kofrel::bid::none;
}

static int kofrel_read_format_mtree_read_header(kofrel_read *a, kofrel_entry *entry) {
    mtree_state *m = kofrel::format_state<mtree_state>(a);
    if (!m->parsed) {
        const int r = begin_reading(a, m);
        if (r != KOFREL_OK)
            return r;
    }
    m->fd.reset();
    m->offset = m->cur_size = 0;
    try {
        while (m->this_entry < m->entries.size()) {
            const size_t index = m->this_entry++;
            spec_line &line = m->entries[index];
            if (line.name == "..") {
                line.used = true;
                leave_directory(m->current_dir);
                continue;
            }
            if (line.used)
                continue;
            bool skip = false;
            const int r = make_entry(a, m, entry, index, skip);
            if (!skip)
                return r;
            m->fd.reset();
            kofrel_entry_clear(entry);
            kofrel_clear_error(a);
        }
    } catch (const std::bad_alloc &) {
        return no_memory(a);
    }
    return KOFREL_EOF;
}

static int kofrel_read_format_mtree_read_data(kofrel_read *a, const void **block, size_t *size,
                                              int64_t *offset) {
    mtree_state *m = kofrel::format_state<mtree_state>(a);
    *block = nullptr;
    *size = 0;
    *offset = m->offset;
    if (!m->fd)
        return KOFREL_EOF;
    if (!m->buffer) {
        m->buffer.reset(new (std::nothrow) char[data_block_size]);
        if (!m->buffer)
            return no_memory(a);
    }
    const int64_t want = std::min<int64_t>(data_block_size, m->cur_size - m->offset);
    if (want <= 0)
        return KOFREL_EOF;
    ssize_t n;
    do
        n = ::read(m->fd.get(), m->buffer.get(), static_cast<size_t>(want));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        kofrel_set_error(a, errno, "Can't read");
        return KOFREL_WARN;
    }
    if (n == 0)
        return KOFREL_EOF;
    *block = m->buffer.get();
    *size = static_cast<size_t>(n);
    m->offset += n;
    return KOFREL_OK;
}

static int kofrel_read_format_mtree_skip(kofrel_read *a) {
    kofrel::format_state<mtree_state>(a)->fd.reset();
    return KOFREL_OK;
}

static int kofrel_read_format_mtree_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

static const kofrel::read_format_ops mtree_read_ops = {
    .name = "mtree",
    .bid = kofrel_read_format_mtree_bid,
    .read_header = kofrel_read_format_mtree_read_header,
    .read_data = kofrel_read_format_mtree_read_data,
    .read_data_skip = kofrel_read_format_mtree_skip,
    .cleanup = kofrel_read_format_mtree_cleanup,
};

extern "C" int kofrel_read_support_format_mtree(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_mtree");
    return kofrel::read_register_format<mtree_state>(a, mtree_read_ops);
}
