/*
 * The shar writers: entries become a /bin/sh script that recreates them
 * when run.  The plain variant carries file contents as text through sed,
 * each line behind an "X"; the dump variant carries them uuencoded and
 * also restores owners, modes and file flags.
 *
 * A script is run by people who did not write it, in directories that
 * hold other files, so it is written defensively:
 *   - every name is one shell word that the shell neither splits nor
 *     expands, and a name that begins with "-" is written as "./-name", so
 *     that no command takes it for an option;
 *   - nothing is written through a symbolic link the script did not make:
 *     an old file is removed before its new one is written, owners are set
 *     with chown -h, and links get no chmod (which follows them);
 *   - owners are set before modes, since chown clears set-id bits;
 *   - the dump variant decodes to standard output with "-o /dev/stdout":
 *     many systems' uudecode has no -p.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel_write_private.h"

namespace {

/* The script is written out whenever this much of it has accumulated. */
constexpr size_t flush_threshold = 65536;
/* Input bytes per uuencoded line. */
constexpr size_t uu_line_bytes = 45;

constexpr std::string_view preamble = "#!/bin/sh\n# This is a shell archive\n";
constexpr std::string_view data_terminator = "SHAR_END";

/* ---- Shell text (no I/O) ------------------------------------------------ */

/* Characters the shell gives a meaning to, in some position of a word. */
constexpr std::string_view shell_specials = " \t`'\";&<>()|*?{}[]\\$!#^~";

enum class quoting {
    shell, /* a shell word: a newline goes inside double quotes */
    text,  /* one line of text: a newline becomes backslash and "n" */
};

void append_quoted(std::string &out, std::string_view text, quoting mode) {
    for (const char c : text) {
        if (c == '\n') {
            out += mode == quoting::shell ? "\"\n\"" : "\\n";
        } else {
            if (shell_specials.find(c) != std::string_view::npos)
                out += '\\';
            out += c;
        }
    }
}

/* A path as one shell word that no command takes for an option. */
void append_path_word(std::string &out, std::string_view path) {
    if (path.starts_with('-'))
        out += "./";
    append_quoted(out, path, quoting::shell);
}

/* An operand that is not a path (a link's text, an owner, flags): one that
 * begins with "-" follows "--", the end of the options. */
void append_operand_word(std::string &out, std::string_view text) {
    if (text.starts_with('-'))
        out += "-- ";
    append_quoted(out, text, quoting::shell);
}

void append_number(std::string &out, const char *format, unsigned long value) {
    char digits[32];
    const int n = std::snprintf(digits, sizeof digits, format, value);
    out.append(digits, static_cast<size_t>(n));
}

/* ---- uuencoding (no I/O) ------------------------------------------------ */

char uu_char(unsigned value) {
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

/* One line of up to 45 bytes: its length, 4 characters for each 3 bytes
 * (the last group completed with zeros), a newline. */
void append_uu_line(std::string &out, const unsigned char *bytes, size_t length) {
    out += uu_char(static_cast<unsigned>(length));
    for (size_t i = 0; i < length; i += 3) {
        const unsigned b0 = bytes[i];
        const unsigned b1 = i + 1 < length ? bytes[i + 1] : 0;
        const unsigned b2 = i + 2 < length ? bytes[i + 2] : 0;
        out += uu_char(b0 >> 2);
        out += uu_char((b0 << 4) | (b1 >> 4));
        out += uu_char((b1 << 2) | (b2 >> 6));
        out += uu_char(b2);
    }
    out += '\n';
}

/* ---- Writer state ------------------------------------------------------- */

struct shar_state : kofrel_state {
    bool dump = false;
    bool preamble_written = false;
    kofrel_entry_ptr entry;   /* the current entry, until its end */
    bool has_data = false;    /* its contents follow, in a here-document */
    bool end_of_line = false; /* the last data byte was a newline */
    std::optional<std::string> last_directory; /* the last one made */
    std::array<unsigned char, uu_line_bytes> line{}; /* dump: a line's bytes */
    size_t line_fill = 0;
    std::string work;        /* the script not yet written out */
    std::string quoted_name; /* the current entry's path as a shell word */
    /* dump: the chmod lines of directories, run at the end of the script */
    std::vector<std::string> directory_modes;
};

shar_state *state_of(kofrel_write *a) {
    return kofrel::write_format_state<shar_state>(a);
}

int out_of_memory(kofrel_write *a) {
    kofrel_set_error(a, ENOMEM, "Out of memory");
    return KOFREL_FATAL;
}

int write_work(kofrel_write *a, shar_state *shar) {
    const int r = kofrel::write_output(a, shar->work.data(), shar->work.size());
    shar->work.clear();
    return r == KOFREL_OK ? KOFREL_OK : KOFREL_FATAL;
}

int write_work_if_large(kofrel_write *a, shar_state *shar) {
    return shar->work.size() >= flush_threshold ? write_work(a, shar) : KOFREL_OK;
}

/* ---- Headers ------------------------------------------------------------ */

/* The path up to its last "/"; none for a name without one. */
std::optional<std::string_view> parent_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    return path.substr(0, slash);
}

/* The parent of a new object, unless it is "." or was made already: it
 * is the last directory made, or one of its ancestors. */
void make_parent(shar_state *shar, std::string_view path) {
    const std::optional<std::string_view> parent = parent_of(path);
    if (!parent || *parent == ".")
        return;
    if (shar->last_directory) {
        const std::string_view last = *shar->last_directory;
        if (last == *parent ||
            (last.size() > parent->size() && last.starts_with(*parent) &&
             last[parent->size()] == '/'))
            return;
    }
    std::string &w = shar->work;
    w += "mkdir -p ";
    append_path_word(w, *parent);
    w += " > /dev/null 2>&1\n";
    shar->last_directory.emplace(*parent);
}

/* The old file goes first, so that what is written never lands behind a
 * symbolic link that happens to stand at the name. */
void remove_old(shar_state *shar) {
    shar->work.append("rm -f ").append(shar->quoted_name).append("\n");
}

void open_data_section(shar_state *shar, std::string_view path, mode_t mode) {
    std::string &w = shar->work;
    const std::string &name = shar->quoted_name;
    remove_old(shar);
    if (shar->dump) {
        w.append("uudecode -o /dev/stdout > ").append(name).append(" << '");
        w.append(data_terminator).append("'\n");
        append_number(w, "begin %lo ", static_cast<unsigned long>(mode & 0777));
        append_quoted(w, path, quoting::text);
        w += '\n';
    } else {
        w.append("sed 's/^X//' > ").append(name).append(" << '");
        w.append(data_terminator).append("'\n");
    }
    shar->has_data = true;
    shar->end_of_line = true;
    shar->line_fill = 0;
}

/* A link's text; null when the entry has none (or an empty one). */
const char *link_text(const char *text) {
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

bool has_link(kofrel_entry *entry) {
    return link_text(kofrel_entry_hardlink(entry)) != nullptr ||
           link_text(kofrel_entry_symlink(entry)) != nullptr;
}

/* The commands that create the entry's object. */
void write_body(shar_state *shar, kofrel_entry *entry, std::string_view path) {
    std::string &w = shar->work;
    const std::string &name = shar->quoted_name;
    const char *hardlink = link_text(kofrel_entry_hardlink(entry));
    const char *symlink = link_text(kofrel_entry_symlink(entry));
    const mode_t type = kofrel_entry_filetype(entry);
    if (hardlink != nullptr) {
        remove_old(shar);
        w += "ln -f ";
        append_path_word(w, hardlink);
        w.append(" ").append(name).append("\n");
    } else if (symlink != nullptr) {
        remove_old(shar);
        w += "ln -fs ";
        append_operand_word(w, symlink);
        w.append(" ").append(name).append("\n");
    } else if (type == KOFREL_TYPE_REG && kofrel_entry_size(entry) == 0) {
        /* An existing file is left as it is; a link there is not one. */
        w.append("test -h ").append(name).append(" && rm -f ").append(name).append("; ");
        w.append("test -e ").append(name).append(" || :> ").append(name).append("\n");
    } else if (type == KOFREL_TYPE_REG) {
        open_data_section(shar, path, kofrel_entry_mode(entry));
    } else if (type == KOFREL_TYPE_DIR) {
        w.append("mkdir -p ").append(name).append(" > /dev/null 2>&1\n");
        std::string_view made = path;
        if (made.ends_with('/'))
            made.remove_suffix(1);
        shar->last_directory.emplace(made);
    } else if (type == KOFREL_TYPE_FIFO) {
        remove_old(shar);
        w.append("mkfifo ").append(name).append("\n");
    } else if (type == KOFREL_TYPE_CHR || type == KOFREL_TYPE_BLK) {
        remove_old(shar);
        w.append("mknod ").append(name).append(type == KOFREL_TYPE_CHR ? " c " : " b ");
        append_number(w, "%lu ", static_cast<unsigned long>(kofrel_entry_rdevmajor(entry)));
        append_number(w, "%lu\n", static_cast<unsigned long>(kofrel_entry_rdevminor(entry)));
    }
}

int shar_write_header(kofrel_write *a, kofrel_entry *entry) {
    shar_state *shar = state_of(a);
    shar->has_data = false;
    shar->entry.reset();
    if (!shar->preamble_written) {
        try {
            shar->work += preamble;
        } catch (const std::bad_alloc &) {
            return out_of_memory(a);
        }
        shar->preamble_written = true;
    }
    const std::string_view path = kofrel_entry_pathname(entry) != nullptr
                                      ? kofrel_entry_pathname(entry)
                                      : "";
    const mode_t type = kofrel_entry_filetype(entry);
    if (type != KOFREL_TYPE_REG)
        kofrel_entry_set_size(entry, 0);
    if (type == KOFREL_TYPE_DIR && (path == "." || path == "./"))
        return KOFREL_OK; /* the directory the script runs in */
    if (type != KOFREL_TYPE_REG && type != KOFREL_TYPE_DIR && type != KOFREL_TYPE_FIFO &&
        type != KOFREL_TYPE_CHR && type != KOFREL_TYPE_BLK && !has_link(entry)) {
        /* Nothing is written for it: this entry failed, the script goes on. */
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "shar format cannot archive this");
        return KOFREL_FAILED;
    }
    shar->entry.reset(kofrel_entry_clone(entry));
    if (!shar->entry)
        return out_of_memory(a);
    try {
        shar->quoted_name.clear();
        append_path_word(shar->quoted_name, path);
        shar->work.append("echo x ").append(shar->quoted_name).append("\n");
        if (type != KOFREL_TYPE_DIR)
            make_parent(shar, path);
        write_body(shar, shar->entry.get(), path);
    } catch (const std::bad_alloc &) {
        return out_of_memory(a);
    }
    return KOFREL_OK;
}

/* ---- Data --------------------------------------------------------------- */

/* Each line behind an "X", so that no line of the file can end the
 * here-document.  The "X" after a newline that ends this call waits for
 * the next byte: were it the last, the file would gain an empty line. */
ssize_t shar_write_data_sed(kofrel_write *a, const void *bytes, size_t length) {
    shar_state *shar = state_of(a);
    if (!shar->has_data || length == 0)
        return 0;
    const auto *p = static_cast<const char *>(bytes);
    try {
        std::string &w = shar->work;
        for (size_t i = 0; i < length; ++i) {
            if (shar->end_of_line) {
                w += 'X';
                shar->end_of_line = false;
            }
            w += p[i];
            if (p[i] == '\n')
                shar->end_of_line = true;
            if (w.size() >= flush_threshold && write_work(a, shar) != KOFREL_OK)
                return KOFREL_FATAL;
        }
    } catch (const std::bad_alloc &) {
        return out_of_memory(a);
    }
    return static_cast<ssize_t>(length);
}

ssize_t shar_write_data_uuencode(kofrel_write *a, const void *bytes, size_t length) {
    shar_state *shar = state_of(a);
    if (!shar->has_data)
        return 0;
    const auto *p = static_cast<const unsigned char *>(bytes);
    size_t used = 0;
    try {
        if (shar->line_fill > 0) {
            const size_t n = std::min(length, uu_line_bytes - shar->line_fill);
            std::copy(p, p + n, shar->line.begin() + static_cast<ptrdiff_t>(shar->line_fill));
            shar->line_fill += n;
            used = n;
            if (shar->line_fill < uu_line_bytes)
                return static_cast<ssize_t>(length);
            append_uu_line(shar->work, shar->line.data(), uu_line_bytes);
            shar->line_fill = 0;
        }
        for (; length - used >= uu_line_bytes; used += uu_line_bytes) {
            append_uu_line(shar->work, p + used, uu_line_bytes);
            if (write_work_if_large(a, shar) != KOFREL_OK)
                return KOFREL_FATAL;
        }
    } catch (const std::bad_alloc &) {
        return out_of_memory(a);
    }
    std::copy(p + used, p + length, shar->line.begin());
    shar->line_fill = length - used;
    return static_cast<ssize_t>(length);
}

/* ---- Ends --------------------------------------------------------------- */

/* Owners first: chown clears the set-id bits that chmod then sets.  A
 * directory gets its mode at the end of the script, deepest first, so
 * that one made read-only still takes the files that go into it. */
void restore_attributes(shar_state *shar, kofrel_entry *entry) {
    std::string &w = shar->work;
    const std::string &name = shar->quoted_name;
    const char *user = kofrel_entry_uname(entry);
    const char *group = kofrel_entry_gname(entry);
    if (user != nullptr || group != nullptr) {
        std::string owner;
        if (user != nullptr)
            append_quoted(owner, user, quoting::shell);
        if (group != nullptr) {
            owner += ':';
            append_quoted(owner, group, quoting::shell);
        }
        w += "chown -h ";
        if (owner.starts_with('-'))
            w += "-- ";
        w.append(owner).append(" ").append(name).append("\n");
    }
    const mode_t type = kofrel_entry_filetype(entry);
    if (type != KOFREL_TYPE_LNK) {
        std::string chmod;
        append_number(chmod, "chmod %lo ",
                      static_cast<unsigned long>(kofrel_entry_mode(entry) & 07777));
        chmod.append(name).append("\n");
        if (type == KOFREL_TYPE_DIR)
            shar->directory_modes.push_back(std::move(chmod));
        else
            w += chmod;
    }
    if (const char *flags = kofrel_entry_fflags_text(entry)) {
        w += "chflags ";
        append_operand_word(w, flags);
        w.append(" ").append(name).append("\n");
    }
}

int shar_finish_entry(kofrel_write *a) {
    shar_state *shar = state_of(a);
    if (!shar->entry)
        return KOFREL_OK;
    try {
        std::string &w = shar->work;
        if (shar->dump) {
            if (shar->has_data) {
                if (shar->line_fill > 0)
                    append_uu_line(w, shar->line.data(), shar->line_fill);
                shar->line_fill = 0;
                w.append("`\nend\n").append(data_terminator).append("\n");
            }
            restore_attributes(shar, shar->entry.get());
        } else if (shar->has_data) {
            if (!shar->end_of_line)
                w += '\n';
            w.append(data_terminator).append("\n");
        }
    } catch (const std::bad_alloc &) {
        return out_of_memory(a);
    }
    shar->has_data = false;
    shar->entry.reset();
    return write_work_if_large(a, shar);
}

/* An archive without entries is no script at all. */
int shar_finish(kofrel_write *a) {
    shar_state *shar = state_of(a);
    if (!shar->preamble_written)
        return KOFREL_OK;
    try {
        for (auto m = shar->directory_modes.rbegin(); m != shar->directory_modes.rend(); ++m)
            shar->work += *m;
        shar->work += "exit\n";
    } catch (const std::bad_alloc &) {
        return out_of_memory(a);
    }
    const int r = write_work(a, shar);
    kofrel_write_set_bytes_in_last_block(a, 1); /* a script ends where its text does */
    return r;
}

int shar_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

constexpr kofrel::write_format_ops shar_write_ops(int code, const char *format_name,
                                                  ssize_t (*write_data)(kofrel_write *,
                                                                        const void *, size_t)) {
    return {
        .name = "shar",
        .code = code,
        .format_name = format_name,
        .pad_uncompressed = false,
        .write_header = shar_write_header,
        .write_data = write_data,
        .finish_entry = shar_finish_entry,
        .finish = shar_finish,
        .destroy = shar_destroy,
    };
}

constexpr kofrel::write_format_ops plain_write_ops =
    shar_write_ops(KOFREL_FORMAT_SHAR_BASE, "shar", shar_write_data_sed);
constexpr kofrel::write_format_ops dump_write_ops =
    shar_write_ops(KOFREL_FORMAT_SHAR_DUMP, "shar dump", shar_write_data_uuencode);

int select_shar(kofrel_handle *h, const kofrel::write_format_ops &ops, bool dump,
                const char *function) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, function);
    const int r = kofrel::write_select_format<shar_state>(a, ops);
    if (r == KOFREL_OK)
        state_of(a)->dump = dump;
    return r;
}

} // namespace

extern "C" int kofrel_write_set_format_shar(kofrel_handle *h) {
    return select_shar(h, plain_write_ops, false, "kofrel_write_set_format_shar");
}

extern "C" int kofrel_write_set_format_shar_dump(kofrel_handle *h) {
    return select_shar(h, dump_write_ops, true, "kofrel_write_set_format_shar_dump");
}
