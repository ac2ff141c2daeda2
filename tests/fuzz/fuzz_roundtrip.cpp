/*
 * Fuzz target: read, write back, read again (input layout:
 * fuzz_archive_input.h).
 *
 * Whatever the read handle makes of the input is written through each
 * format writer this build has (ustar, pax, restricted pax, cpio odc and
 * newc once they are selectable by name), uncompressed, into memory, and
 * read again.  The second read must give the entries the writer accepted,
 * in order, and agree with the first on every field that writer carries
 * and on the data; any disagreement ends in abort() with both sides on
 * standard error.  Entries a writer refuses are fine and not expected back.
 *
 * What each format carries, and how the readers present it, is spelled out
 * in expected_view and actual_view below: the writer's own changes to the
 * entry (a directory's trailing "/", the size of entries without data) are
 * read from the entry after kofrel_write_header, and a field is compared
 * only where the format stores it.
 */
#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_archive_input.h"
#include "kofrel.h"

namespace {

using fuzz_input::archive_input;

/* Entries larger than this are left out: a writer pads an entry to its
 * declared size, and sparse entries declare far more than they hold. */
constexpr int64_t max_entry_size = int64_t{1} << 18;
/* Each writer holds a copy of everything: a bound on the total keeps an
 * input well within the fuzzer's memory limit. */
constexpr size_t max_source_bytes = size_t{1} << 20;
constexpr int max_entries = 1 << 12;
constexpr int max_retries = 64;

struct entry_deleter {
    void operator()(kofrel_entry *e) const noexcept { kofrel_entry_free(e); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

struct write_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_write_finish(a); }
};
using write_handle_ptr = std::unique_ptr<kofrel_handle, write_handle_deleter>;

struct source_entry {
    entry_ptr entry;
    std::string data; /* as kofrel_read_data gives it: holes filled */
};

std::string text_of(const char *text) { return text != nullptr ? text : ""; }

/* All of an entry's data, or nothing when it does not end cleanly within
 * the size bound. */
std::optional<std::string> read_all_data(kofrel_handle *a) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = kofrel_read_data(a, buffer, sizeof buffer);
        if (n == 0)
            return data;
        if (n < 0 || data.size() + static_cast<size_t>(n) > static_cast<size_t>(max_entry_size))
            return std::nullopt;
        data.append(buffer, static_cast<size_t>(n));
    }
}

/* The entries of the input that read cleanly, with their data. */
std::vector<source_entry> read_source(const archive_input &in) {
    std::vector<source_entry> entries;
    fuzz_input::memory_client client{in.archive, in.archive_size, in.client_block, 0};
    fuzz_input::read_handle_ptr a = fuzz_input::open_reader(client, in.seekable);
    if (!a)
        return entries;
    int retries = 0;
    size_t total = 0;
    while (static_cast<int>(entries.size()) < max_entries && total < max_source_bytes) {
        kofrel_entry *entry = nullptr;
        const int r = kofrel_read_next_header(a.get(), &entry);
        if (r == KOFREL_RETRY && ++retries < max_retries)
            continue;
        if (r != KOFREL_OK && r != KOFREL_WARN && r != KOFREL_FAILED)
            break;
        retries = 0;
        if (r == KOFREL_FAILED)
            continue;
        std::optional<std::string> data = read_all_data(a.get());
        if (!data || kofrel_entry_size(entry) > max_entry_size || kofrel_entry_size(entry) < 0)
            continue;
        total += data->size();
        entries.push_back({entry_ptr(kofrel_entry_clone(entry)), std::move(*data)});
    }
    kofrel_read_close(a.get());
    return entries;
}

/* ---- The writers ----------------------------------------------------- */

enum class family { ustar, pax, pax_restricted, odc, newc };

struct writer_kind {
    const char *label;
    family kind;
    int (*select)(kofrel_handle *);
};

const writer_kind writers[] = {
    {"ustar", family::ustar, [](kofrel_handle *a) { return kofrel_write_set_format_by_name(a, "ustar"); }},
    {"pax", family::pax, [](kofrel_handle *a) { return kofrel_write_set_format_by_name(a, "pax"); }},
    {"restricted pax", family::pax_restricted,
     [](kofrel_handle *a) { return kofrel_write_set_format(a, KOFREL_FORMAT_TAR_PAX_RESTRICTED); }},
    {"cpio odc", family::odc, [](kofrel_handle *a) { return kofrel_write_set_format_by_name(a, "odc"); }},
    {"cpio newc", family::newc, [](kofrel_handle *a) { return kofrel_write_set_format_by_name(a, "newc"); }},
};

bool is_tar(family f) { return f == family::ustar || f == family::pax || f == family::pax_restricted; }
bool is_pax(family f) { return f == family::pax || f == family::pax_restricted; }

bool has_hardlink(kofrel_entry *e) {
    const char *link = kofrel_entry_hardlink(e);
    return link != nullptr && link[0] != '\0';
}

/* Entries a writer cannot be asked to store faithfully, left out before
 * writing: cpio ends the archive at a member named like its trailer, and
 * its writers store a value too large for its fixed-width field as the
 * field's largest value, which for the mode, the name size and the data
 * size misplaces everything after it. */
bool writable(family f, kofrel_entry *e) {
    if (f != family::odc && f != family::newc)
        return true;
    const std::string path = text_of(kofrel_entry_pathname(e));
    if (path == "TRAILER!!!")
        return false;
    const bool odc = f == family::odc;
    const uint64_t small = odc ? 0777777 : 0xFFFFFFFFULL;
    const uint64_t large = odc ? 077777777777ULL : 0xFFFFFFFFULL;
    const uint64_t size = kofrel_entry_filetype(e) == KOFREL_TYPE_LNK
                              ? text_of(kofrel_entry_symlink(e)).size()
                              : static_cast<uint64_t>(kofrel_entry_size(e));
    return kofrel_entry_mode(e) <= small && path.size() + 1 <= small && size <= large;
}

/* The pax writer refuses sockets and entries of no known type with only a
 * warning; nothing of them is written. */
bool refused_with_warning(family f, kofrel_entry *e) {
    if (!is_pax(f) || has_hardlink(e))
        return false;
    switch (kofrel_entry_filetype(e)) {
    case KOFREL_TYPE_REG:
    case KOFREL_TYPE_LNK:
    case KOFREL_TYPE_FIFO:
    case KOFREL_TYPE_CHR:
    case KOFREL_TYPE_BLK:
    case KOFREL_TYPE_DIR:
        return false;
    default:
        return true;
    }
}

ssize_t append_output(kofrel_handle *, void *client_data, const void *buffer, size_t length) {
    try {
        static_cast<std::string *>(client_data)->append(static_cast<const char *>(buffer), length);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return static_cast<ssize_t>(length);
}

/* Writing into memory has no reason to fail: a fatal status is a fault. */
[[noreturn]] void write_failed(const writer_kind &w, kofrel_handle *a, const char *step) {
    std::fprintf(stderr, "fuzz_roundtrip: %s: %s failed: %s\n", w.label, step,
                 text_of(kofrel_error_string(a)).c_str());
    abort();
}

/* An entry as the writer got it (after kofrel_write_header changed what it
 * changes) and the data the archive holds for it. */
struct written_entry {
    entry_ptr entry;
    std::string data;
};

struct written_archive {
    std::string bytes;
    std::vector<written_entry> entries;
};

/* Writes the source entries; nullopt when this build has no such writer. */
std::optional<written_archive> write_archive(const writer_kind &w,
                                             const std::vector<source_entry> &source) {
    written_archive out;
    write_handle_ptr a(kofrel_write_new());
    if (!a || w.select(a.get()) != KOFREL_OK)
        return std::nullopt;
    kofrel_write_set_compression_none(a.get());
    if (kofrel_write_open(a.get(), &out.bytes, nullptr, append_output, nullptr) != KOFREL_OK)
        write_failed(w, a.get(), "open");
    for (const source_entry &src : source) {
        if (!writable(w.kind, src.entry.get()))
            continue;
        entry_ptr copy(kofrel_entry_clone(src.entry.get()));
        const int r = kofrel_write_header(a.get(), copy.get());
        if (r == KOFREL_FATAL)
            write_failed(w, a.get(), "kofrel_write_header");
        if (r != KOFREL_OK && r != KOFREL_WARN)
            continue; /* refused: the caller goes on with the next entry */
        const bool written = r == KOFREL_OK || !refused_with_warning(w.kind, copy.get());
        /* Data goes to a refused entry too: the writer must drop it. */
        if (!src.data.empty() && kofrel_write_data(a.get(), src.data.data(), src.data.size()) < 0)
            write_failed(w, a.get(), "kofrel_write_data");
        if (kofrel_write_finish_entry(a.get()) < KOFREL_WARN)
            write_failed(w, a.get(), "kofrel_write_finish_entry");
        if (!written)
            continue;
        std::string data = src.data;
        data.resize(static_cast<size_t>(std::max<int64_t>(0, kofrel_entry_size(copy.get()))), '\0');
        out.entries.push_back({std::move(copy), std::move(data)});
    }
    if (kofrel_write_close(a.get()) < KOFREL_WARN)
        write_failed(w, a.get(), "close");
    return out;
}

/* ---- What must come back ---------------------------------------------- */

/* A time the format may carry or drop: compared when both sides have it. */
struct time_value {
    bool set = false;
    int64_t seconds = 0;
    long nanoseconds = 0;
    bool operator==(const time_value &) const = default;
};

/* The fields a format carries, as text and numbers to compare.  Fields a
 * format does not carry stay at their defaults on both sides. */
struct entry_view {
    std::string path, hardlink, symlink, uname, gname, fflags, acl_access, acl_default;
    std::vector<std::pair<std::string, std::string>> xattrs; /* sorted */
    std::optional<unsigned> filetype;
    unsigned perm = 0;
    std::optional<int64_t> uid, gid, size, nlink, dev, ino, rdev, rdevmajor, rdevminor;
    std::optional<int64_t> mtime;
    long mtime_nsec = 0;
    time_value atime, ctime, birthtime;
    std::string data;
};

std::string wide_to_utf8(const wchar_t *text) {
    std::string out;
    if (text == nullptr)
        return out;
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    for (; *text != L'\0'; ++text) {
        const size_t n = std::wcrtomb(buffer, *text, &state);
        if (n == static_cast<size_t>(-1))
            out += "\\?";
        else
            out.append(buffer, n);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> xattrs_of(kofrel_entry *e) {
    std::vector<std::pair<std::string, std::string>> list;
    kofrel_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (kofrel_entry_xattr_next(e, &name, &value, &size) == KOFREL_OK)
        list.emplace_back(text_of(name),
                          std::string(static_cast<const char *>(value ? value : ""), value ? size : 0));
    std::sort(list.begin(), list.end());
    return list;
}

time_value time_of(bool set, int64_t seconds, long nanoseconds) {
    return {set, seconds, nanoseconds};
}

bool fits(int64_t value, int64_t largest) { return value >= 0 && value <= largest; }

/* The view both sides share: what the entry says, limited to the fields
 * of the format. */
entry_view view_of(family f, kofrel_entry *e) {
    entry_view v;
    const bool hardlink = has_hardlink(e);
    const unsigned type = kofrel_entry_filetype(e);
    /* cpio stores a device's numbers in every member, also in one that the
     * reader makes a hard link because it shares a (dev, ino) pair. */
    const bool cpio = f == family::odc || f == family::newc;
    const bool device =
        (!hardlink || cpio) && (type == KOFREL_TYPE_CHR || type == KOFREL_TYPE_BLK);
    v.path = text_of(kofrel_entry_pathname(e));
    v.perm = kofrel_entry_mode(e) & 07777;
    v.size = kofrel_entry_size(e);
    if (is_tar(f)) {
        v.hardlink = text_of(kofrel_entry_hardlink(e));
        /* A hard link's type is not stored: readers make it a regular file
         * when it has data and give it no type otherwise. */
        if (!hardlink)
            v.filetype = type;
        if (!hardlink && type == KOFREL_TYPE_LNK)
            v.symlink = text_of(kofrel_entry_symlink(e));
        v.uname = text_of(kofrel_entry_uname(e));
        v.gname = text_of(kofrel_entry_gname(e));
        v.uid = kofrel_entry_uid(e);
        v.gid = kofrel_entry_gid(e);
        v.mtime = kofrel_entry_mtime(e);
        if (device) {
            v.rdevmajor = static_cast<int64_t>(kofrel_entry_rdevmajor(e));
            v.rdevminor = static_cast<int64_t>(kofrel_entry_rdevminor(e));
        }
    }
    if (is_pax(f)) {
        v.mtime_nsec = kofrel_entry_mtime_nsec(e);
        v.atime = time_of(kofrel_entry_atime_is_set(e), kofrel_entry_atime(e), kofrel_entry_atime_nsec(e));
        v.ctime = time_of(kofrel_entry_ctime_is_set(e), kofrel_entry_ctime(e), kofrel_entry_ctime_nsec(e));
        v.birthtime = time_of(kofrel_entry_birthtime_is_set(e), kofrel_entry_birthtime(e),
                              kofrel_entry_birthtime_nsec(e));
        v.fflags = text_of(kofrel_entry_fflags_text(e));
        v.acl_access = wide_to_utf8(
            kofrel_entry_acl_text_w(e, KOFREL_ACL_TYPE_ACCESS | KOFREL_ACL_STYLE_EXTRA_ID));
        v.acl_default = wide_to_utf8(
            kofrel_entry_acl_text_w(e, KOFREL_ACL_TYPE_DEFAULT | KOFREL_ACL_STYLE_EXTRA_ID));
        v.xattrs = xattrs_of(e);
    }
    if (f == family::pax) {
        v.dev = static_cast<int64_t>(kofrel_entry_dev(e));
        v.ino = kofrel_entry_ino64(e);
        v.nlink = kofrel_entry_nlink(e);
    }
    if (f == family::odc || f == family::newc) {
        const bool odc = f == family::odc;
        const int64_t six_digits = (int64_t{1} << 18) - 1, eight_hex = 0xFFFFFFFFLL;
        const int64_t small = odc ? six_digits : eight_hex;
        v.filetype = type;
        v.perm = kofrel_entry_mode(e) & 07777;
        if (type == KOFREL_TYPE_LNK)
            v.symlink = text_of(kofrel_entry_symlink(e));
        if (fits(kofrel_entry_uid(e), small))
            v.uid = kofrel_entry_uid(e);
        if (fits(kofrel_entry_gid(e), small))
            v.gid = kofrel_entry_gid(e);
        if (fits(kofrel_entry_nlink(e), small))
            v.nlink = kofrel_entry_nlink(e);
        if (fits(kofrel_entry_mtime(e), odc ? (int64_t{1} << 33) - 1 : eight_hex))
            v.mtime = kofrel_entry_mtime(e);
        if (device && odc && fits(static_cast<int64_t>(kofrel_entry_rdev(e)), six_digits))
            v.rdev = static_cast<int64_t>(kofrel_entry_rdev(e));
        if (device && !odc && fits(static_cast<int64_t>(kofrel_entry_rdevmajor(e)), eight_hex) &&
            fits(static_cast<int64_t>(kofrel_entry_rdevminor(e)), eight_hex)) {
            v.rdevmajor = static_cast<int64_t>(kofrel_entry_rdevmajor(e));
            v.rdevminor = static_cast<int64_t>(kofrel_entry_rdevminor(e));
        }
    }
    return v;
}

/* What the second read must show for an entry as written. */
entry_view expected_view(family f, kofrel_entry *written, const std::string &data) {
    entry_view v = view_of(f, written);
    v.data = data;
    if (is_tar(f) && v.filetype == KOFREL_TYPE_REG && !v.path.empty() && v.path.back() == '/')
        v.filetype = KOFREL_TYPE_DIR; /* tar readers take such a name for a directory */
    if ((f == family::odc || f == family::newc) && v.filetype == KOFREL_TYPE_LNK) {
        /* cpio stores the target as the member's data. */
        v.size = static_cast<int64_t>(v.symlink.size());
        v.data.clear();
    }
    return v;
}

/* Fields the format may leave out: the second read keeps them only when
 * the writer stored them (restricted pax stores times and ids only when
 * the entry needs an extended header anyway). */
void forgive_optional(family f, entry_view &expected, entry_view &actual) {
    /* A number the entry's value did not fit is not compared, nor is the
     * lowest 64-bit number: the pax readers' decimal numbers stop one short
     * of it. */
    constexpr int64_t lowest = INT64_MIN;
    for (auto field : {&entry_view::uid, &entry_view::gid, &entry_view::size, &entry_view::nlink,
                       &entry_view::dev, &entry_view::ino, &entry_view::rdev,
                       &entry_view::rdevmajor, &entry_view::rdevminor, &entry_view::mtime})
        if (!(expected.*field) || (is_pax(f) && *(expected.*field) == lowest))
            expected.*field = actual.*field = std::nullopt;
    for (auto field : {&entry_view::atime, &entry_view::ctime, &entry_view::birthtime})
        if (is_pax(f) && (expected.*field).seconds == lowest)
            actual.*field = expected.*field;
    const auto absent_or_same = [](const time_value &want, time_value &got) {
        const bool zero = got.seconds == 0 && got.nanoseconds == 0;
        if (!got.set || (zero && want.seconds == 0 && want.nanoseconds == 0))
            got = want;
    };
    if (is_pax(f)) {
        absent_or_same(expected.atime, actual.atime);
        absent_or_same(expected.ctime, actual.ctime);
        if (!actual.birthtime.set)
            actual.birthtime = expected.birthtime;
    }
    if (f == family::pax_restricted && actual.mtime_nsec == 0)
        actual.mtime_nsec = expected.mtime_nsec;
    /* Restricted pax writes only keywords GNU tar knows: no file flags. */
    if (f == family::pax_restricted && actual.fflags.empty())
        actual.fflags = expected.fflags;
}

std::string describe(const entry_view &v) {
    std::string out;
    const auto number = [&](const char *label, const std::optional<int64_t> &value) {
        out += label;
        out += value ? std::to_string(*value) : std::string("-");
        out += '\n';
    };
    const auto time = [&](const char *label, const time_value &t) {
        out += label;
        out += t.set ? std::to_string(t.seconds) + "." + std::to_string(t.nanoseconds) : "unset";
        out += '\n';
    };
    out += "path \"" + v.path + "\"\nhardlink \"" + v.hardlink + "\"\nsymlink \"" + v.symlink +
           "\"\nuname \"" + v.uname + "\"\ngname \"" + v.gname + "\"\nfflags \"" + v.fflags +
           "\"\nacl \"" + v.acl_access + "\"\ndefault acl \"" + v.acl_default + "\"\n";
    for (const auto &[name, value] : v.xattrs)
        out += "xattr \"" + name + "\" " + std::to_string(value.size()) + " bytes\n";
    number("filetype ", v.filetype ? std::optional<int64_t>(*v.filetype) : std::nullopt);
    number("perm ", v.perm);
    number("uid ", v.uid);
    number("gid ", v.gid);
    number("size ", v.size);
    number("nlink ", v.nlink);
    number("dev ", v.dev);
    number("ino ", v.ino);
    number("rdev ", v.rdev);
    number("rdevmajor ", v.rdevmajor);
    number("rdevminor ", v.rdevminor);
    number("mtime ", v.mtime);
    number("mtime ns ", v.mtime_nsec);
    time("atime ", v.atime);
    time("ctime ", v.ctime);
    time("birthtime ", v.birthtime);
    out += "data " + std::to_string(v.data.size()) + " bytes\n";
    return out;
}

bool same(const entry_view &a, const entry_view &b) {
    return a.path == b.path && a.hardlink == b.hardlink && a.symlink == b.symlink &&
           a.uname == b.uname && a.gname == b.gname && a.fflags == b.fflags &&
           a.acl_access == b.acl_access && a.acl_default == b.acl_default && a.xattrs == b.xattrs &&
           a.filetype == b.filetype && a.perm == b.perm && a.uid == b.uid && a.gid == b.gid &&
           a.size == b.size && a.nlink == b.nlink && a.dev == b.dev && a.ino == b.ino &&
           a.rdev == b.rdev && a.rdevmajor == b.rdevmajor && a.rdevminor == b.rdevminor &&
           a.mtime == b.mtime && a.mtime_nsec == b.mtime_nsec && a.atime == b.atime &&
           a.ctime == b.ctime && a.birthtime == b.birthtime && a.data == b.data;
}

[[noreturn]] void disagree(const writer_kind &w, size_t index, const std::string &what,
                           const std::string &detail) {
    std::fprintf(stderr, "fuzz_roundtrip: %s, entry %zu: %s\n%s", w.label, index, what.c_str(),
                 detail.c_str());
    abort();
}

/* Reads the written archive back and compares it with what was written. */
void check_archive(const writer_kind &w, const written_archive &archive) {
    fuzz_input::memory_client client{reinterpret_cast<const uint8_t *>(archive.bytes.data()),
                                     archive.bytes.size(), SIZE_MAX, 0};
    /* The archive was written uncompressed; with the filters registered,
     * a first member named like a compressor's magic number would be taken
     * for compressed data. */
    fuzz_input::read_handle_ptr a = fuzz_input::open_reader(client, true, false);
    if (!a)
        disagree(w, 0, "the written archive does not open", "");
    for (size_t i = 0;; ++i) {
        kofrel_entry *entry = nullptr;
        const int r = kofrel_read_next_header(a.get(), &entry);
        if (r == KOFREL_EOF) {
            if (i != archive.entries.size())
                disagree(w, i, "the archive ends early",
                         std::to_string(archive.entries.size()) + " entries were written\n");
            return;
        }
        if (r != KOFREL_OK && r != KOFREL_WARN)
            disagree(w, i, "status " + std::to_string(r),
                     text_of(kofrel_error_string(a.get())) + "\n");
        if (i >= archive.entries.size())
            disagree(w, i, "more entries than were written", text_of(kofrel_entry_pathname(entry)) + "\n");
        const written_entry &want = archive.entries[i];
        entry_view expected = expected_view(w.kind, want.entry.get(), want.data);
        entry_view actual = view_of(w.kind, entry);
        const std::optional<std::string> data = read_all_data(a.get());
        if (!data)
            disagree(w, i, "the data does not read back", text_of(kofrel_error_string(a.get())) + "\n");
        actual.data = *data;
        forgive_optional(w.kind, expected, actual);
        if (!same(expected, actual))
            disagree(w, i, "the entry differs",
                     "-- written:\n" + describe(expected) + "-- read back:\n" + describe(actual));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    /* Names are converted to and from the locale, as in the programs. */
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const archive_input in = fuzz_input::parse(data, size);
    const std::vector<source_entry> source = read_source(in);
    for (const writer_kind &w : writers) {
        const std::optional<written_archive> archive = write_archive(w, source);
        if (archive)
            check_archive(w, *archive);
    }
    return 0;
}
