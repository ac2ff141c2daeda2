/*
 * The pax writer, in two variants: full pax interchange, which precedes
 * every entry with an extended header, and restricted pax, which writes one
 * only when the ustar header alone cannot describe the entry.
 *
 * Each entry is a ustar header block (built by the ustar writer's builder
 * in lenient mode), preceded when needed by an extended header: a block
 * with typeflag "x" whose data is a list of keyword records
 * "LENGTH KEY=VALUE\n".  Names travel in UTF-8; times with nanoseconds,
 * large numbers, extended attributes and ACLs travel as records, which
 * readers that do not know a keyword skip (GNU tar with a warning).
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>

#include "kofrel_entry_private.h"
#include "kofrel_tar_layout.h"
#include "kofrel_write_private.h"

namespace {

/* ---- Limits of the ustar header that decide about records --------------- */

using kofrel::tar::block_size;
/* 11 octal digits hold sizes below 8 GiB. */
constexpr int64_t ustar_size_limit = int64_t{1} << 33;
/* 6 octal digits hold ids and device numbers below 2^18. */
constexpr uint64_t ustar_id_limit = uint64_t{1} << 18;
constexpr int64_t ustar_id_max = static_cast<int64_t>(ustar_id_limit) - 1;
/* Times from here on overflow a signed 32-bit time_t in older readers. */
constexpr int64_t classic_time_limit = 2147483647;
constexpr size_t ustar_name_width = kofrel::tar::name_field.width;
constexpr size_t ustar_link_width = kofrel::tar::linkname_field.width;
constexpr size_t ustar_owner_width = kofrel::tar::uname_field.width;
/* Owner names longer than this also go into a record: one that fills the
 * field has no terminating NUL, which some readers insist on. */
constexpr size_t ustar_owner_plain_length = ustar_owner_width - 1;
/* Room for a shortened name in the name field, with a NUL after it. */
constexpr size_t short_name_room = ustar_name_width - 1;
constexpr size_t ustar_prefix_width = kofrel::tar::prefix_field.width;
constexpr long nanoseconds_per_second = 1000000000L;

/* ---- Writer state -------------------------------------------------------- */

struct pax_state : kofrel_state {
    uint64_t entry_bytes_remaining = 0; /* data bytes of the entry still expected */
    uint64_t entry_padding = 0;         /* zeros owed after the data */
    std::string pax_header;             /* records of the entry being written */
    bool restricted = false;            /* extended headers only when needed */
    /* Reused from entry to entry, so that their storage is allocated once:
     * the entry that describes the "x" block, and scratch text for names. */
    kofrel_entry_ptr extended_entry;
    std::string name_scratch;
};

constexpr uint64_t padding_for(uint64_t size) {
    return (block_size - size % block_size) % block_size;
}

/* ---- Records (no I/O) ---------------------------------------------------- */

size_t decimal_digits(uint64_t n) {
    size_t digits = 1;
    for (; n >= 10; n /= 10)
        ++digits;
    return digits;
}

/* The record's length counts its own digits: one more digit when adding
 * them crosses a power of ten (98 bytes of text make a 101-byte record). */
void add_pax_attr(std::string &records, std::string_view key, std::string_view value) {
    const size_t text_length = key.size() + value.size() + 3; /* " ", "=", "\n" */
    size_t digits = decimal_digits(text_length);
    if (decimal_digits(text_length + digits) > digits)
        ++digits;
    char length_text[24];
    const char *length_end =
        std::to_chars(length_text, length_text + sizeof length_text, text_length + digits).ptr;
    const std::string_view length(length_text, static_cast<size_t>(length_end - length_text));

    /* One growth of the string, then the pieces in place. */
    const size_t start = records.size();
    records.resize(start + length.size() + text_length);
    char *p = records.data() + start;
    p = std::copy(length.begin(), length.end(), p);
    *p++ = ' ';
    p = std::copy(key.begin(), key.end(), p);
    *p++ = '=';
    p = std::copy(value.begin(), value.end(), p);
    *p = '\n';
}

void add_pax_attr_int(std::string &records, std::string_view key, int64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    add_pax_attr(records, key, std::string_view(text, static_cast<size_t>(end - text)));
}

/* Seconds and nanoseconds as a decimal number with at most 9 fraction
 * digits, trailing zeros dropped.  A time before the epoch is written as
 * its true value, as GNU tar and Python's tarfile read it: -2 s + 0.5 s is
 * "-1.5". */
struct pax_time_text {
    char text[32]; /* "-" 19 digits "." 9 digits */
    size_t length;
    std::string_view view() const { return {text, length}; }
};

pax_time_text format_pax_time(int64_t seconds, long nanoseconds) {
    seconds += nanoseconds / nanoseconds_per_second; /* keep the fraction below 1 s */
    nanoseconds %= nanoseconds_per_second;
    if (nanoseconds < 0) {
        nanoseconds += nanoseconds_per_second;
        --seconds;
    }
    pax_time_text out;
    char *p = out.text;
    char *const end = out.text + sizeof out.text;
    if (seconds < 0 && nanoseconds > 0) {
        *p++ = '-';
        p = std::to_chars(p, end, -(seconds + 1)).ptr;
        nanoseconds = nanoseconds_per_second - nanoseconds;
    } else {
        p = std::to_chars(p, end, seconds).ptr;
    }
    if (nanoseconds > 0) {
        *p++ = '.';
        for (int place = 8; place >= 0; --place, nanoseconds /= 10)
            p[place] = static_cast<char>('0' + nanoseconds % 10);
        p += 9;
        while (p[-1] == '0')
            --p;
    }
    out.length = static_cast<size_t>(p - out.text);
    return out;
}

void add_pax_attr_time(std::string &records, std::string_view key, int64_t seconds,
                       long nanoseconds) {
    add_pax_attr(records, key, format_pax_time(seconds, nanoseconds).view());
}

/* Wide text to UTF-8 in the original scheme of up to six bytes; surrogate
 * pairs are joined, values above 0x7FFFFFFF dropped. */
std::string utf8_encode(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<uint32_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c <= 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        size_t length;
        unsigned lead;
        if (c <= 0x7FF)
            length = 2, lead = 0xC0;
        else if (c <= 0xFFFF)
            length = 3, lead = 0xE0;
        else if (c <= 0x1FFFFF)
            length = 4, lead = 0xF0;
        else if (c <= 0x3FFFFFF)
            length = 5, lead = 0xF8;
        else if (c <= 0x7FFFFFFF)
            length = 6, lead = 0xFC;
        else
            continue;
        char bytes[6];
        for (size_t k = length; k-- > 1;) {
            bytes[k] = static_cast<char>(0x80 | (c & 0x3F));
            c >>= 6;
        }
        bytes[0] = static_cast<char>(lead | c);
        out.append(bytes, length);
    }
    return out;
}

bool has_non_ASCII(std::wstring_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](wchar_t c) { return static_cast<uint32_t>(c) > 0x7F; });
}

/* Attribute names: the printable bytes stay, except "%" and "=" (which
 * would end the key); every other byte becomes "%XX". */
std::string url_encode(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= '!' && c <= '~' && c != '%' && c != '=') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

/* Standard alphabet, no "=" padding. */
std::string base64_encode(std::string_view bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto byte = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[(v >> shift) & 0x3F];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        const uint32_t v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        if (rest == 2)
            out += alphabet[(v >> 6) & 0x3F];
    }
    return out;
}

/* ---- Shortened names (no I/O) -------------------------------------------- */

/* The length of `text` once trailing "/" and "/." are stripped. */
size_t stripped_length(std::string_view text) {
    size_t end = text.size();
    for (;;) {
        if (end > 0 && text[end - 1] == '/')
            --end;
        else if (end > 1 && text[end - 2] == '/' && text[end - 1] == '.')
            end -= 2;
        else
            return end;
    }
}

/* Position of the last "/" in text[low, from], or npos. */
size_t last_slash_between(std::string_view text, size_t low, size_t from) {
    for (size_t i = from + 1; i-- > low;)
        if (text[i] == '/')
            return i;
    return std::string_view::npos;
}

/* A name for the ustar header that keeps as much of `source` as fits: the
 * leading directories that fit the prefix, the directories just before the
 * file name that fit beside it, an optional inserted component, and the
 * file name (cut if need be).  The result, in `result`, always fits the
 * ustar fields; `source` must not point into `result`. */
void build_ustar_entry_name(std::string &result, std::string_view source,
                            std::string_view insert) {
    if (insert.empty() && source.size() <= short_name_room) {
        result.assign(source);
        return;
    }

    const size_t end = stripped_length(source);
    const bool restore_slash = end < source.size();
    const std::string_view kept = source.substr(0, end);
    const size_t last = kept.empty() ? std::string_view::npos : kept.rfind('/');
    const size_t name_start = last == std::string_view::npos ? 0 : last + 1;

    size_t room = short_name_room - (restore_slash ? 1 : 0);
    if (!insert.empty())
        room -= insert.size() + 2;
    const std::string_view file_name = kept.substr(name_start, room);

    /* Prefix: the start through the last "/" at or before position 155. */
    size_t prefix_end = 0;
    if (!kept.empty()) {
        const size_t slash =
            last_slash_between(kept, 0, std::min({name_start, ustar_prefix_width, end - 1}));
        if (slash != std::string_view::npos)
            prefix_end = slash + 1;
    }
    /* Suffix: directories right after the prefix that fit the room left. */
    size_t suffix_end = prefix_end;
    const size_t left = room - file_name.size();
    if (prefix_end < end) {
        const size_t from = std::min({prefix_end + left, name_start, end - 1});
        if (from >= prefix_end) {
            const size_t slash = last_slash_between(kept, prefix_end, from);
            if (slash != std::string_view::npos)
                suffix_end = slash + 1;
        }
    }

    result.assign(kept.substr(0, suffix_end));
    if (!insert.empty()) {
        result += insert;
        result += '/';
    }
    result += file_name;
    if (restore_slash)
        result += '/';
}

/* The name of the extended header that describes the entry at `path`:
 * beside the entry, in a directory "PaxHeader", so that a reader that
 * knows no pax extracts the headers as files apart from the entries.  A
 * path without a directory gives a relative name. */
void build_pax_attribute_name(std::string &result, std::string_view path) {
    const size_t end = stripped_length(path);
    if (path.empty())
        result = "PaxHeader/blank";
    else if (end == 0)
        result = "/PaxHeader/rootdir";
    else if (path.substr(0, end) == ".")
        result = "PaxHeader/currentdir";
    else
        build_ustar_entry_name(result, path, "PaxHeader");
}

/* ---- Names of the entry --------------------------------------------------- */

/* One name of the entry: its multibyte text, borrowed from the entry, and
 * what its wide form says.  Both stay valid while the entry's field is
 * unchanged. */
struct name_forms {
    const char *text = nullptr; /* the multibyte form; null when there is none */
    std::string_view mbs;
    bool has_wcs = false;
    /* Null also when the wide form was not built: a non-empty ASCII text,
     * in an encoding that keeps ASCII, has one of the same characters. */
    const wchar_t *wcs = nullptr;

    bool has_mbs() const { return text != nullptr; }
    /* A multibyte text without a wide form (an empty text needs none). */
    bool untranslatable() const { return has_mbs() && !mbs.empty() && !has_wcs; }
    bool non_ascii() const { return wcs != nullptr && has_non_ASCII(wcs); }
    bool needs_record(size_t limit) const {
        return mbs.size() > limit || untranslatable() || non_ascii();
    }
    /* The record's value: UTF-8 from the wide form, or the bytes as they are
     * when there is none, when they are ASCII, or when names are declared
     * binary. */
    std::string record_value(bool binary) const {
        if ((binary && has_mbs()) || wcs == nullptr)
            return std::string(mbs);
        return utf8_encode(wcs);
    }
};

using wide_getter = const wchar_t *(*)(kofrel_entry *);

name_forms take_names(kofrel_entry *entry, const char *mbs, wide_getter wide_form,
                      bool ascii_kept) {
    name_forms n;
    if (mbs != nullptr) {
        n.text = mbs;
        n.mbs = mbs;
        if (ascii_kept && !n.mbs.empty() && kofrel::is_ascii(n.mbs)) {
            n.has_wcs = true;
            return n;
        }
    }
    n.wcs = wide_form(entry);
    n.has_wcs = n.wcs != nullptr;
    return n;
}

bool is_accepted_type(mode_t type) {
    return type == KOFREL_TYPE_REG || type == KOFREL_TYPE_LNK || type == KOFREL_TYPE_FIFO ||
           type == KOFREL_TYPE_CHR || type == KOFREL_TYPE_BLK || type == KOFREL_TYPE_DIR;
}

/* A directory's path ends in "/"; the wide form is extended when there is
 * one, so that a name the locale cannot spell keeps its characters.  An
 * ASCII path that the encoding keeps is the same in both forms. */
void append_directory_slash(kofrel_entry *entry, std::string &scratch) {
    const char *path = kofrel_entry_pathname(entry);
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length > 0 && path[length - 1] == '/')
        return;
    if (length > 0 && kofrel::is_ascii({path, length}) && kofrel::locale_keeps_ascii()) {
        scratch.assign(path, length);
        scratch += '/';
        kofrel_entry_copy_pathname(entry, scratch.c_str());
        return;
    }
    if (const wchar_t *wide = kofrel_entry_pathname_w(entry)) {
        kofrel_entry_copy_pathname_w(entry, (std::wstring(wide) + L'/').c_str());
        return;
    }
    kofrel_entry_copy_pathname(entry, (std::string(path != nullptr ? path : "") + '/').c_str());
}

bool time_before(int64_t s1, long ns1, int64_t s2, long ns2) {
    return s1 < s2 || (s1 == s2 && ns1 < ns2);
}

/* Extended attributes in the order they were added, so that a reader that
 * adds them in record order rebuilds the same list.  Restricted pax uses
 * the raw form GNU tar reads (SCHILY.xattr.name=value), except for a name
 * that form cannot hold. */
void kofrel_write_pax_header_xattrs(std::string &records, const kofrel_entry *entry,
                                    bool gnu_tar_keywords) {
    for (const kofrel_xattr &attribute : entry->xattr_list) {
        if (!attribute.has_value)
            continue;
        const std::string_view name = attribute.name;
        if (gnu_tar_keywords && !name.empty() && name.find('=') == std::string_view::npos)
            add_pax_attr(records, "SCHILY.xattr." + std::string(name), attribute.value);
        else
            add_pax_attr(records, "KOFREL.xattr." + url_encode(attribute.name),
                         base64_encode(attribute.value));
    }
}

void add_acl_record(std::string &records, std::string_view key, kofrel_entry *entry, int type) {
    const wchar_t *text = kofrel_entry_acl_text_w(entry, type | KOFREL_ACL_STYLE_EXTRA_ID);
    if (text != nullptr && text[0] != L'\0')
        add_pax_attr(records, key, utf8_encode(text));
}

/* ---- Writing one entry ------------------------------------------------------ */

/* Everything the header step learns about the entry's names. */
struct entry_names {
    name_forms path, uname, gname, link;
    bool binary = false;
};

int warn_untranslatable(kofrel_write *a, const name_forms &n, const char *what) {
    if (!n.untranslatable())
        return KOFREL_OK;
    kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Can't translate %s '%s' to UTF-8", what,
                     n.text);
    return KOFREL_WARN;
}

/* The entry whose ustar block is written: the caller's entry itself while
 * the block can show it as it is, else a copy made on the first change. */
class main_entry_view {
  public:
    explicit main_entry_view(kofrel_entry *entry) : entry_(entry) {}
    kofrel_entry *get() const { return copy_ ? copy_.get() : entry_; }
    kofrel_entry *editable() {
        if (!copy_) {
            copy_.reset(kofrel_entry_clone(entry_));
            if (!copy_)
                throw std::bad_alloc();
        }
        return copy_.get();
    }

  private:
    kofrel_entry *entry_;
    kofrel_entry_ptr copy_;
};

/* An owner name cut to the ustar field when longer; the whole name went
 * into a record. */
void fit_owner(main_entry_view &main, const name_forms &name,
               void (*copy_name)(kofrel_entry *, const char *)) {
    if (name.has_mbs() && name.mbs.size() > ustar_owner_width)
        copy_name(main.editable(), std::string(name.mbs.substr(0, ustar_owner_width)).c_str());
}

/* The "x" block for `records`, described by an entry that the state keeps
 * and refills. */
int write_extended_header(kofrel_write *a, pax_state *pax, kofrel_entry *main_entry,
                          kofrel_entry *original) {
    if (!pax->extended_entry) {
        pax->extended_entry.reset(kofrel_entry_new());
        if (!pax->extended_entry)
            throw std::bad_alloc();
    }
    kofrel_entry *x = kofrel_entry_clear(pax->extended_entry.get());
    const char *main_path = kofrel_entry_pathname(main_entry);
    build_pax_attribute_name(pax->name_scratch, main_path != nullptr ? main_path : "");
    kofrel_entry_copy_pathname(x, pax->name_scratch.c_str());
    const std::string &records = pax->pax_header;
    kofrel_entry_set_size(x, static_cast<int64_t>(records.size()));
    kofrel_entry_set_uid(x, std::clamp<int64_t>(kofrel_entry_uid(original), 0, ustar_id_max));
    kofrel_entry_set_gid(x, std::clamp<int64_t>(kofrel_entry_gid(original), 0, ustar_id_max));
    kofrel_entry_set_mode(x, KOFREL_TYPE_REG | (kofrel_entry_mode(original) & 0777));
    /* The main entry's names already fit the ustar fields. */
    kofrel_entry_copy_uname(x, kofrel_entry_uname(main_entry));
    kofrel_entry_copy_gname(x, kofrel_entry_gname(main_entry));
    const int64_t mtime = std::clamp<int64_t>(kofrel_entry_mtime(original), 0, classic_time_limit);
    kofrel_entry_set_mtime(x, mtime, 0);
    kofrel_entry_set_atime(x, 0, 0);
    kofrel_entry_set_ctime(x, 0, 0);

    char block[block_size];
    if (kofrel::write_format_header_ustar(a, block, x, 'x', 1) != KOFREL_OK) {
        kofrel::write_stderr("kofrel_write_pax_header: 'x' header failed?!  This can't happen.\n");
        std::exit(1);
    }
    if (kofrel::write_output(a, block, block_size) != KOFREL_OK ||
        kofrel::write_output(a, records.data(), records.size()) != KOFREL_OK ||
        kofrel::write_nulls(a, static_cast<size_t>(padding_for(records.size()))) != KOFREL_OK)
        return KOFREL_FATAL;
    return KOFREL_OK;
}

int pax_write_header_unguarded(kofrel_write *a, kofrel_entry *entry) {
    auto *pax = kofrel::write_format_state<pax_state>(a);
    pax->entry_bytes_remaining = pax->entry_padding = 0;

    const char *hardlink = kofrel_entry_hardlink(entry);
    const bool has_hardlink = hardlink != nullptr && hardlink[0] != '\0';
    const mode_t type = kofrel_entry_filetype(entry);
    if (!has_hardlink) {
        if (type == KOFREL_TYPE_SOCK) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
            return KOFREL_WARN;
        }
        if (!is_accepted_type(type)) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT,
                             "tar format cannot archive this (type=0%lo)",
                             static_cast<unsigned long>(type));
            return KOFREL_WARN;
        }
        if (type == KOFREL_TYPE_DIR)
            append_directory_slash(entry, pax->name_scratch);
    }

    /* Hard links and everything but regular files carry no data. */
    const int64_t size = type == KOFREL_TYPE_REG && !has_hardlink ? kofrel_entry_size(entry) : 0;
    if (size < 0) {
        kofrel_set_error(a, ERANGE, "File size out of range");
        return KOFREL_FAILED;
    }

    std::string &records = pax->pax_header;
    records.clear();

    /* The names stay borrowed from the entry, which is not changed from
     * here until its size at the end. */
    const bool ascii_kept = kofrel::locale_keeps_ascii();
    entry_names names;
    names.path =
        take_names(entry, kofrel_entry_pathname(entry), kofrel_entry_pathname_w, ascii_kept);
    names.uname = take_names(entry, kofrel_entry_uname(entry), kofrel_entry_uname_w, ascii_kept);
    names.gname = take_names(entry, kofrel_entry_gname(entry), kofrel_entry_gname_w, ascii_kept);
    names.link = has_hardlink ? take_names(entry, hardlink, kofrel_entry_hardlink_w, ascii_kept)
                              : take_names(entry, kofrel_entry_symlink(entry),
                                           kofrel_entry_symlink_w, ascii_kept);
    int status = KOFREL_OK;
    status = kofrel::worst_status(status, warn_untranslatable(a, names.path, "pathname"));
    status = kofrel::worst_status(status, warn_untranslatable(a, names.uname, "uname"));
    status = kofrel::worst_status(status, warn_untranslatable(a, names.gname, "gname"));
    status = kofrel::worst_status(status, warn_untranslatable(a, names.link, "linkpath"));
    names.binary = status != KOFREL_OK;
    if (names.binary)
        add_pax_attr(records, "hdrcharset", "BINARY");

    main_entry_view main(entry);

    /* Path. */
    const name_forms &path = names.path;
    if (!path.has_mbs()) {
        if (path.has_wcs) {
            add_pax_attr(records, "path", utf8_encode(path.wcs));
            kofrel_entry_copy_pathname(main.editable(), "@WidePath");
        }
    } else if (path.untranslatable() || path.non_ascii() || !kofrel::ustar_path_fits(path.mbs)) {
        add_pax_attr(records, "path", path.record_value(names.binary));
        std::string shortened;
        build_ustar_entry_name(shortened, path.mbs, "");
        kofrel_entry_copy_pathname(main.editable(), shortened.c_str());
    }

    /* Link target. */
    if (names.link.has_mbs() && names.link.needs_record(ustar_link_width)) {
        add_pax_attr(records, "linkpath", names.link.record_value(names.binary));
        if (names.link.mbs.size() > ustar_link_width) {
            if (has_hardlink)
                kofrel_entry_copy_hardlink(main.editable(), "././@LongHardLink");
            else
                kofrel_entry_copy_symlink(main.editable(), "././@LongSymLink");
        }
    }

    if (size >= ustar_size_limit)
        add_pax_attr_int(records, "size", size);

    if (static_cast<uint64_t>(kofrel_entry_gid(entry)) >= ustar_id_limit)
        add_pax_attr_int(records, "gid", kofrel_entry_gid(entry));
    if (names.gname.needs_record(ustar_owner_plain_length))
        add_pax_attr(records, "gname", names.gname.record_value(names.binary));
    if (static_cast<uint64_t>(kofrel_entry_uid(entry)) >= ustar_id_limit)
        add_pax_attr_int(records, "uid", kofrel_entry_uid(entry));
    if (names.uname.needs_record(ustar_owner_plain_length))
        add_pax_attr(records, "uname", names.uname.record_value(names.binary));

    if (type == KOFREL_TYPE_BLK || type == KOFREL_TYPE_CHR) {
        const auto major = static_cast<uint64_t>(kofrel_entry_rdevmajor(entry));
        const auto minor = static_cast<uint64_t>(kofrel_entry_rdevminor(entry));
        if (major >= ustar_id_limit)
            add_pax_attr_int(records, "SCHILY.devmajor", static_cast<int64_t>(major));
        if (minor >= ustar_id_limit)
            add_pax_attr_int(records, "SCHILY.devminor", static_cast<int64_t>(minor));
    }

    const int64_t mtime = kofrel_entry_mtime(entry);
    const long mtime_nsec = kofrel_entry_mtime_nsec(entry);
    /* Restricted pax writes only keywords GNU tar knows, so that GNU tar
     * extracts its archives without a warning. */
    const bool gnu_tar_keywords = pax->restricted;
    const char *fflags = kofrel_entry_fflags_text(entry);
    const bool has_fflags = !gnu_tar_keywords && fflags != nullptr && fflags[0] != '\0';
    const bool needs_extension = !records.empty() || mtime < 0 || mtime >= classic_time_limit ||
                                 has_fflags ||
                                 kofrel_entry_acl_count(entry, KOFREL_ACL_TYPE_ACCESS) > 0 ||
                                 kofrel_entry_acl_count(entry, KOFREL_ACL_TYPE_DEFAULT) > 0 ||
                                 kofrel_entry_xattr_count(entry) > 0;

    if (!pax->restricted || needs_extension) {
        if (mtime < 0 || mtime >= classic_time_limit || mtime_nsec != 0)
            add_pax_attr_time(records, "mtime", mtime, mtime_nsec);
        if (kofrel_entry_ctime(entry) != 0 || kofrel_entry_ctime_nsec(entry) != 0)
            add_pax_attr_time(records, "ctime", kofrel_entry_ctime(entry),
                              kofrel_entry_ctime_nsec(entry));
        if (kofrel_entry_atime(entry) != 0 || kofrel_entry_atime_nsec(entry) != 0)
            add_pax_attr_time(records, "atime", kofrel_entry_atime(entry),
                              kofrel_entry_atime_nsec(entry));
        if (!gnu_tar_keywords && kofrel_entry_birthtime_is_set(entry) &&
            time_before(kofrel_entry_birthtime(entry), kofrel_entry_birthtime_nsec(entry), mtime,
                        mtime_nsec))
            add_pax_attr_time(records, "KOFREL.creationtime", kofrel_entry_birthtime(entry),
                              kofrel_entry_birthtime_nsec(entry));
        if (has_fflags)
            add_pax_attr(records, "SCHILY.fflags", fflags);
        add_acl_record(records, "SCHILY.acl.access", entry, KOFREL_ACL_TYPE_ACCESS);
        add_acl_record(records, "SCHILY.acl.default", entry, KOFREL_ACL_TYPE_DEFAULT);
        if (!gnu_tar_keywords) {
            add_pax_attr_int(records, "SCHILY.dev", static_cast<int64_t>(kofrel_entry_dev(entry)));
            add_pax_attr_int(records, "SCHILY.ino", kofrel_entry_ino64(entry));
            add_pax_attr_int(records, "SCHILY.nlink", kofrel_entry_nlink(entry));
        }
        kofrel_write_pax_header_xattrs(records, entry, gnu_tar_keywords);
    }

    /* The main block: names whose whole text went into records are cut to
     * the fields, so the block never fails on them. */
    if (kofrel_entry_size(main.get()) != size)
        kofrel_entry_set_size(main.editable(), size);
    fit_owner(main, names.uname, kofrel_entry_copy_uname);
    fit_owner(main, names.gname, kofrel_entry_copy_gname);
    char block[block_size];
    kofrel::write_format_header_ustar(a, block, main.get(), -1, 0);

    if (!records.empty()) {
        const int r = write_extended_header(a, pax, main.get(), entry);
        if (r != KOFREL_OK)
            return r;
    }
    const int r = kofrel::write_output(a, block, block_size);
    if (r != KOFREL_OK)
        return r;

    kofrel_entry_set_size(entry, size);
    pax->entry_bytes_remaining = static_cast<uint64_t>(size);
    pax->entry_padding = padding_for(static_cast<uint64_t>(size));
    return status;
}

} // namespace

/* ---- Format callbacks ---------------------------------------------------- */

static int pax_write_header(kofrel_write *a, kofrel_entry *entry) {
    try {
        return pax_write_header_unguarded(a, entry);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate pax data");
        return KOFREL_FATAL;
    }
}

/* Bytes beyond the declared size are dropped: the header already promised
 * the size. */
static ssize_t pax_write_data(kofrel_write *a, const void *bytes, size_t length) {
    auto *pax = kofrel::write_format_state<pax_state>(a);
    if (length > pax->entry_bytes_remaining)
        length = static_cast<size_t>(pax->entry_bytes_remaining);
    if (length == 0)
        return 0;
    const int r = kofrel::write_output(a, bytes, length);
    pax->entry_bytes_remaining -= length;
    if (r != KOFREL_OK)
        return r;
    return static_cast<ssize_t>(length);
}

static int64_t pax_data_room(kofrel_write *a) {
    return static_cast<int64_t>(kofrel::write_format_state<pax_state>(a)->entry_bytes_remaining);
}

static void pax_data_taken(kofrel_write *a, int64_t n) {
    kofrel::write_format_state<pax_state>(a)->entry_bytes_remaining -= static_cast<uint64_t>(n);
}

static int pax_finish_entry(kofrel_write *a) {
    auto *pax = kofrel::write_format_state<pax_state>(a);
    const uint64_t owed = pax->entry_bytes_remaining + pax->entry_padding;
    pax->entry_bytes_remaining = pax->entry_padding = 0;
    return kofrel::write_nulls(a, static_cast<size_t>(owed));
}

static int pax_finish(kofrel_write *a) {
    if (a->compressor.write == nullptr)
        return KOFREL_OK;
    return kofrel::write_nulls(a, 2 * block_size);
}

static int pax_destroy(kofrel_write *a) {
    a->format.data.reset();
    return KOFREL_OK;
}

/* The full and the restricted writer differ in what they report and in
 * the state's `restricted`. */
static constexpr kofrel::write_format_ops pax_write_ops(int code, const char *format_name) {
    return {
        .name = "pax",
        .code = code,
        .format_name = format_name,
        .pad_uncompressed = true,
        .write_header = pax_write_header,
        .write_data = pax_write_data,
        .finish_entry = pax_finish_entry,
        .finish = pax_finish,
        .destroy = pax_destroy,
        .data_room = pax_data_room,
        .data_taken = pax_data_taken,
    };
}

static constexpr kofrel::write_format_ops pax_interchange_ops =
    pax_write_ops(KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange");
static constexpr kofrel::write_format_ops pax_restricted_ops =
    pax_write_ops(KOFREL_FORMAT_TAR_PAX_RESTRICTED, "restricted POSIX pax interchange");

static int select_pax(kofrel_write *a, const kofrel::write_format_ops &ops, bool restricted) {
    const int r = kofrel::write_select_format<pax_state>(a, ops);
    if (r == KOFREL_OK)
        kofrel::write_format_state<pax_state>(a)->restricted = restricted;
    return r;
}

extern "C" int kofrel_write_set_format_pax(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_pax");
    return select_pax(a, pax_interchange_ops, false);
}

extern "C" int kofrel_write_set_format_pax_restricted(kofrel_handle *h) {
    kofrel_write *a =
        kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_format_pax_restricted");
    return select_pax(a, pax_restricted_ops, true);
}
