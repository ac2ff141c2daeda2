/*
 * The mtree writer: a manifest of the entries handed to it, one line
 * each, after a "#mtree" signature line.  Each line is the escaped path
 * and the selected keywords; regular files can carry the POSIX cksum CRC
 * and digests of the data that passes through.  Options select the
 * keywords, describe directories only ("dironly"), lay lines out indented
 * and wrapped ("indent"), and state common values once in "/set" lines
 * ("use-set").
 *
 * Nothing is padded: the output ends with the last line.
 */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel_mtree_private.h"
#include "kofrel_write_private.h"

namespace {

namespace mt = kofrel::mtree;

/* ---- Keywords ------------------------------------------------------------ */

constexpr unsigned key_device = 0x2;
constexpr unsigned key_flags = 0x8;
constexpr unsigned key_gid = 0x10;
constexpr unsigned key_gname = 0x20;
constexpr unsigned key_mode = 0x200;
constexpr unsigned key_nlink = 0x400;
constexpr unsigned key_size = 0x8000;
constexpr unsigned key_link = 0x10000;
constexpr unsigned key_time = 0x40000;
constexpr unsigned key_type = 0x80000;
constexpr unsigned key_uid = 0x100000;
constexpr unsigned key_uname = 0x200000;

constexpr unsigned default_keys = key_device | key_flags | key_gid | key_gname | key_mode |
                                  key_nlink | key_size | key_link | key_time | key_type |
                                  key_uid | key_uname;
static_assert(default_keys == 0x3D863A);

constexpr unsigned sum_keys = mt::key_cksum | mt::key_md5 | mt::key_rmd160 | mt::key_sha1 |
                              mt::key_sha256 | mt::key_sha384 | mt::key_sha512;
constexpr unsigned all_keys = default_keys | sum_keys;

/* The keywords that "/set" lines may carry. */
constexpr unsigned set_candidate_keys =
    key_flags | key_gid | key_gname | key_mode | key_nlink | key_type | key_uid | key_uname;

/* The option names of the keywords that are not sums (those are in the
 * digest table, and "cksum"). */
constexpr struct {
    std::string_view name;
    unsigned key;
} keyword_options[] = {
    {"cksum", mt::key_cksum}, {"device", key_device}, {"flags", key_flags},
    {"gid", key_gid},         {"gname", key_gname},   {"mode", key_mode},
    {"nlink", key_nlink},     {"size", key_size},     {"link", key_link},
    {"time", key_time},       {"type", key_type},     {"uid", key_uid},
    {"uname", key_uname},
};

/* The keyword bit an option name selects; 0 for none. */
unsigned keyword_bit(std::string_view name) {
    for (const auto &k : keyword_options)
        if (k.name == name)
            return k.key;
    const mt::digest_kind *kind = mt::digest_named(name);
    return kind != nullptr ? kind->key : 0;
}

/* ---- Layout -------------------------------------------------------------- */

/* With "indent": the keywords start at this column (from 0)... */
constexpr size_t keyword_column = 16;
/* ...and a line is broken before a keyword that would take the keywords
 * on it past this many bytes. */
constexpr size_t keyword_width = 62;
/* Output is held until there is this much of it. */
constexpr size_t flush_threshold = 32768;

void append_plain(std::string &out, std::string_view path, const std::vector<std::string> &words) {
    out += path;
    for (const std::string &w : words) {
        out += ' ';
        out += w;
    }
    out += '\n';
}

void break_line(std::string &out) {
    out += " \\\n";
    out.append(keyword_column, ' ');
}

void append_indented(std::string &out, std::string_view path,
                     const std::vector<std::string> &words) {
    out += path;
    if (path.size() >= keyword_column)
        break_line(out);
    else
        out.append(keyword_column - path.size(), ' ');
    size_t width = 0;
    for (const std::string &w : words) {
        if (width > 0 && width + 1 + w.size() > keyword_width) {
            break_line(out);
            width = 0;
        }
        if (width > 0) {
            out += ' ';
            ++width;
        }
        out += w;
        width += w.size();
    }
    out += '\n';
}

/* ---- Writer state ------------------------------------------------------- */

/* What the last "/set" lines stated. */
struct set_state {
    bool processed = false; /* a "/set" has been considered */
    std::string parent;     /* the directory prefix of the entry that made it */
    mode_t type = 0;
    unsigned keys = 0; /* the keywords it stated */
    int64_t uid = 0;
    int64_t gid = 0;
    mode_t mode = 0;
    unsigned long fflags_set = 0;
    unsigned long fflags_clear = 0;
};

struct mtree_writer : kofrel_state {
    kofrel_entry_ptr entry; /* the open entry */
    std::string buf;        /* output not yet written */
    bool first = true;      /* the signature line is still due */
    int64_t entry_bytes_remaining = 0;
    bool set_output = false; /* "use-set" */
    set_state set;
    /* A line of a directory named without a "/" was written: readers take
     * the relative names after it as inside it until a ".." line. */
    bool relative_dir_open = false;
    mt::running_sums sums;
    unsigned keys = default_keys;
    bool dironly = false;
    bool indent = false;
};

std::string escaped(const char *text) {
    std::string out;
    if (text != nullptr)
        mt::append_escaped(out, text);
    return out;
}

bool has_text(const char *text) { return text != nullptr && text[0] != '\0'; }

template <class... Args>
std::string formatted(const char *format, Args... args) {
    char text[64];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

mode_t permissions(kofrel_entry *entry) { return kofrel_entry_mode(entry) & 07777; }

bool same_fflags(kofrel_entry *entry, const set_state &set) {
    unsigned long on = 0, off = 0;
    kofrel_entry_fflags(entry, &on, &off);
    return on == set.fflags_set && off == set.fflags_clear;
}

/* The path up to and including its last "/"; empty when it has none. */
std::string_view directory_prefix(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

/* ---- "/set" and "/unset" lines ------------------------------------------ */

/* A value that the "/set" state gives or takes away, in the lists of a
 * pair of lines. */
void state_text(std::string &set_list, std::string &unset_list, const char *keyword,
                const char *text, unsigned key, unsigned previous_keys) {
    if (has_text(text)) {
        set_list += ' ';
        set_list += keyword;
        set_list += '=';
        set_list += escaped(text);
    } else if ((previous_keys & key) != 0) {
        unset_list += ' ';
        unset_list += keyword;
    }
}

/* The "/set" keywords this entry would change: after the first time only
 * those whose values differ. */
unsigned changed_set_keys(const mtree_writer *w, kofrel_entry *entry) {
    unsigned keys = w->keys & set_candidate_keys;
    const set_state &set = w->set;
    if (!set.processed)
        return keys;
    keys &= ~key_type;
    if (kofrel_entry_uid(entry) == set.uid)
        keys &= ~(key_uid | key_uname);
    if (kofrel_entry_gid(entry) == set.gid)
        keys &= ~(key_gid | key_gname);
    if (permissions(entry) == set.mode)
        keys &= ~key_mode;
    if (same_fflags(entry, set))
        keys &= ~key_flags;
    return keys;
}

/* Regular files (directories with "dironly") state their common values in
 * "/set" lines, whenever their directory changes. */
void write_set_lines(mtree_writer *w, kofrel_entry *entry) {
    const mode_t type = kofrel_entry_filetype(entry);
    if (type != KOFREL_TYPE_REG && !(w->dironly && type == KOFREL_TYPE_DIR))
        return;
    const char *name = kofrel_entry_pathname(entry);
    const std::string_view prefix = directory_prefix(name != nullptr ? name : "");
    set_state &set = w->set;
    if (set.processed && set.parent.compare(0, prefix.size(), prefix) == 0 &&
        set.parent.size() >= prefix.size())
        return;
    const unsigned keys = changed_set_keys(w, entry);
    std::string set_list, unset_list;
    unsigned stated = set.keys;
    if ((keys & key_type) != 0)
        set_list += type == KOFREL_TYPE_DIR ? " type=dir" : " type=file";
    if ((keys & key_uname) != 0)
        state_text(set_list, unset_list, "uname", kofrel_entry_uname(entry), key_uname, set.keys);
    if ((keys & key_uid) != 0)
        set_list += formatted(" uid=%jd", static_cast<intmax_t>(kofrel_entry_uid(entry)));
    if ((keys & key_gname) != 0)
        state_text(set_list, unset_list, "gname", kofrel_entry_gname(entry), key_gname, set.keys);
    if ((keys & key_gid) != 0)
        set_list += formatted(" gid=%jd", static_cast<intmax_t>(kofrel_entry_gid(entry)));
    if ((keys & key_mode) != 0)
        set_list += formatted(" mode=%o", static_cast<unsigned>(permissions(entry)));
    if ((keys & key_flags) != 0)
        state_text(set_list, unset_list, "flags", kofrel_entry_fflags_text(entry), key_flags,
                   set.keys);
    /* What the lines state from now on. */
    const unsigned texts[][2] = {{key_uname, has_text(kofrel_entry_uname(entry))},
                                 {key_gname, has_text(kofrel_entry_gname(entry))},
                                 {key_flags, has_text(kofrel_entry_fflags_text(entry))}};
    stated |= keys & (key_type | key_uid | key_gid | key_mode);
    for (const auto &[key, present] : texts)
        if ((keys & key) != 0)
            stated = present ? stated | key : stated & ~key;
    if (!unset_list.empty())
        w->buf += "/unset" + unset_list + "\n";
    if (!set_list.empty())
        w->buf += "/set" + set_list + "\n";
    set.processed = true;
    set.parent.assign(prefix);
    if ((keys & key_type) != 0)
        set.type = type;
    set.keys = stated;
    set.uid = kofrel_entry_uid(entry);
    set.gid = kofrel_entry_gid(entry);
    set.mode = permissions(entry);
    kofrel_entry_fflags(entry, &set.fflags_set, &set.fflags_clear);
    if (w->dironly)
        w->set_output = false;
}

/* ---- The entry's line ------------------------------------------------------ */

/* The keywords to write: the selected ones, less what the "/set" lines
 * already state with the same value. */
unsigned line_keys(const mtree_writer *w, kofrel_entry *entry) {
    unsigned keys = w->keys;
    const set_state &set = w->set;
    if (!set.processed)
        return keys;
    if ((set.keys & key_gid) != 0 && kofrel_entry_gid(entry) == set.gid)
        keys &= ~(key_gid | key_gname);
    if ((set.keys & key_uid) != 0 && kofrel_entry_uid(entry) == set.uid)
        keys &= ~(key_uid | key_uname);
    if ((set.keys & key_flags) != 0 && same_fflags(entry, set))
        keys &= ~key_flags;
    if ((set.keys & key_mode) != 0 && permissions(entry) == set.mode)
        keys &= ~key_mode;
    const mode_t type = kofrel_entry_filetype(entry);
    if ((set.keys & key_type) != 0 && set.type == type &&
        (type == KOFREL_TYPE_DIR || type == KOFREL_TYPE_REG))
        keys &= ~key_type;
    return keys;
}

void add_text_word(std::vector<std::string> &words, const char *keyword, const char *text) {
    if (has_text(text))
        words.push_back(std::string(keyword) + "=" + escaped(text));
}

std::string device_word(kofrel_entry *entry) {
    return formatted("device=native,%ju,%ju", static_cast<uintmax_t>(kofrel_entry_rdevmajor(entry)),
                     static_cast<uintmax_t>(kofrel_entry_rdevminor(entry)));
}

/* The type keyword and what goes with it. */
void add_type_words(std::vector<std::string> &words, kofrel_entry *entry, unsigned keys) {
    const bool typed = (keys & key_type) != 0;
    auto type_word = [&](const char *word) {
        if (typed)
            words.emplace_back(word);
    };
    switch (kofrel_entry_filetype(entry)) {
    case KOFREL_TYPE_FIFO: type_word("type=fifo"); break;
    case KOFREL_TYPE_CHR:
    case KOFREL_TYPE_BLK:
        type_word(kofrel_entry_filetype(entry) == KOFREL_TYPE_CHR ? "type=char" : "type=block");
        if ((keys & key_device) != 0)
            words.push_back(device_word(entry));
        break;
    case KOFREL_TYPE_DIR: type_word("type=dir"); break;
    case KOFREL_TYPE_LNK:
        type_word("type=link");
        if ((keys & key_link) != 0)
            words.push_back("link=" + escaped(kofrel_entry_symlink(entry)));
        break;
    case KOFREL_TYPE_SOCK: type_word("type=socket"); break;
    default:
        type_word("type=file");
        if ((keys & key_size) != 0)
            words.push_back(formatted("size=%jd", static_cast<intmax_t>(kofrel_entry_size(entry))));
        break;
    }
}

void add_sum_words(std::vector<std::string> &words, mt::running_sums &sums) {
    const unsigned running = sums.keys();
    if ((running & mt::key_cksum) != 0)
        words.push_back(formatted("cksum=%ju", static_cast<uintmax_t>(sums.cksum())));
    for (const mt::digest_kind &kind : mt::digest_kinds())
        if ((running & kind.key) != 0)
            words.push_back(std::string(kind.keyword) + "=" + sums.hex_digest(kind));
}

std::vector<std::string> entry_words(mtree_writer *w, kofrel_entry *entry) {
    const unsigned keys = line_keys(w, entry);
    std::vector<std::string> words;
    const unsigned nlink = kofrel_entry_nlink(entry);
    if ((keys & key_nlink) != 0 && nlink != 1 && kofrel_entry_filetype(entry) != KOFREL_TYPE_DIR)
        words.push_back(formatted("nlink=%u", nlink));
    if ((keys & key_gname) != 0)
        add_text_word(words, "gname", kofrel_entry_gname(entry));
    if ((keys & key_uname) != 0)
        add_text_word(words, "uname", kofrel_entry_uname(entry));
    if ((keys & key_flags) != 0)
        add_text_word(words, "flags", kofrel_entry_fflags_text(entry));
    if ((keys & key_time) != 0)
        words.push_back(formatted("time=%jd.%jd", static_cast<intmax_t>(kofrel_entry_mtime(entry)),
                                  static_cast<intmax_t>(kofrel_entry_mtime_nsec(entry))));
    if ((keys & key_mode) != 0)
        words.push_back(formatted("mode=%o", static_cast<unsigned>(permissions(entry))));
    if ((keys & key_gid) != 0)
        words.push_back(formatted("gid=%jd", static_cast<intmax_t>(kofrel_entry_gid(entry))));
    if ((keys & key_uid) != 0)
        words.push_back(formatted("uid=%jd", static_cast<intmax_t>(kofrel_entry_uid(entry))));
    add_type_words(words, entry, keys);
    if (kofrel_entry_filetype(entry) == KOFREL_TYPE_REG)
        add_sum_words(words, w->sums);
    return words;
}

int no_memory(kofrel_write *a) {
    kofrel_set_error(a, ENOMEM, "Can't allocate mtree data");
    return KOFREL_FATAL;
}

int flush_output(kofrel_write *a, mtree_writer *w) {
    const int r = kofrel::write_output(a, w->buf.data(), w->buf.size());
    w->buf.clear();
    return r == KOFREL_OK ? KOFREL_OK : KOFREL_FATAL;
}

/* Starts the sums the keywords select for a regular file; a digest that
 * libcrypto cannot compute is left out, with a warning. */
int start_sums(kofrel_write *a, mtree_writer *w, kofrel_entry *entry) {
    unsigned keys = kofrel_entry_filetype(entry) == KOFREL_TYPE_REG ? w->keys & sum_keys : 0;
    int status = KOFREL_OK;
    const mt::digest_kind *missing = nullptr;
    while (!w->sums.start(keys, &missing)) {
        if (missing == nullptr)
            return no_memory(a);
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "The %s digest is not available", missing->keyword);
        status = KOFREL_WARN;
        keys &= ~missing->key;
    }
    return status;
}

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int mtree_options(kofrel_write *a, const char *key, const char *value) {
    mtree_writer *w = kofrel::write_format_state<mtree_writer>(a);
    const bool on = value != nullptr;
    const std::string_view name(key);
    if (name == "all") {
        w->keys = on ? all_keys : 0;
    } else if (name == "dironly") {
        w->dironly = on;
    } else if (name == "indent") {
        w->indent = on;
    } else if (name == "use-set") {
        w->set_output = on;
    } else if (const unsigned bit = keyword_bit(name); bit != 0) {
        w->keys = on ? w->keys | bit : w->keys & ~bit;
    } else {
        return KOFREL_WARN;
    }
    return KOFREL_OK;
}

static int mtree_write_header(kofrel_write *a, kofrel_entry *entry) {
    mtree_writer *w = kofrel::write_format_state<mtree_writer>(a);
    try {
        w->entry.reset(kofrel_entry_clone(entry));
        if (!w->entry)
            return no_memory(a);
        if (w->first) {
            w->buf += "#mtree\n";
            w->first = false;
        }
        if (w->set_output)
            write_set_lines(w, entry);
    } catch (const std::bad_alloc &) {
        return no_memory(a);
    }
    w->entry_bytes_remaining = std::max<int64_t>(kofrel_entry_size(entry), 0);
    return start_sums(a, w, entry);
}

/* The sums cover the entry's size and no more, so that they describe the
 * file the line names whatever the caller passes beyond it. */
static ssize_t mtree_write_data(kofrel_write *a, const void *bytes, size_t length) {
    mtree_writer *w = kofrel::write_format_state<mtree_writer>(a);
    const auto n = static_cast<size_t>(
        std::min<uint64_t>(length, static_cast<uint64_t>(w->entry_bytes_remaining)));
    w->entry_bytes_remaining -= static_cast<int64_t>(n);
    if (!w->dironly)
        w->sums.update(bytes, n);
    return static_cast<ssize_t>(n);
}

static int mtree_finish_entry(kofrel_write *a) {
    mtree_writer *w = kofrel::write_format_state<mtree_writer>(a);
    if (!w->entry) {
        kofrel_set_error(a, EINVAL, "Finished entry without being open first.");
        return KOFREL_FATAL;
    }
    const kofrel_entry_ptr entry = std::move(w->entry);
    if (w->dironly && kofrel_entry_filetype(entry.get()) != KOFREL_TYPE_DIR)
        return KOFREL_OK;
    try {
        const std::string path = escaped(kofrel_entry_pathname(entry.get()));
        const std::vector<std::string> words = entry_words(w, entry.get());
        const bool relative = path.find('/') == std::string::npos && path != ".";
        if (relative && w->relative_dir_open)
            w->buf += "..\n";
        w->relative_dir_open =
            relative ? kofrel_entry_filetype(entry.get()) == KOFREL_TYPE_DIR : w->relative_dir_open;
        if (w->indent)
            append_indented(w->buf, path, words);
        else
            append_plain(w->buf, path, words);
    } catch (const std::bad_alloc &) {
        return no_memory(a);
    }
    return w->buf.size() > flush_threshold ? flush_output(a, w) : KOFREL_OK;
}

/* The output is never padded: the last block ends with the last line. */
static int mtree_finish(kofrel_write *a) {
    if (a->compressor.write == nullptr)
        return KOFREL_OK;
    a->bytes_in_last_block = 1;
    return flush_output(a, kofrel::write_format_state<mtree_writer>(a));
}

static int mtree_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

static const kofrel::write_format_ops mtree_write_ops = {
    .name = "mtree",
    .code = KOFREL_FORMAT_MTREE,
    .format_name = "mtree",
    .pad_uncompressed = false,
    .write_header = mtree_write_header,
    .write_data = mtree_write_data,
    .options = mtree_options,
    .finish_entry = mtree_finish_entry,
    .finish = mtree_finish,
    .destroy = mtree_destroy,
};

extern "C" int kofrel_write_set_format_mtree(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_mtree");
    return kofrel::write_select_format<mtree_writer>(a, mtree_write_ops);
}
