/*
 * Fuzz target: the read handle with every filter and format, over an
 * archive in memory (layout of the input: fuzz_archive_input.h).
 *
 * The archive is read three times: with kofrel_read_data, with
 * kofrel_read_data_block, and with the data left to the header loop's
 * skip.  Besides the sanitizers, two agreements are checked, each a
 * disagreement ending in abort():
 *   - every pass sees the same headers, as far as all passes got;
 *   - kofrel_read_data returns exactly the bytes of the blocks that
 *     kofrel_read_data_block hands out, with the holes between them filled
 *     with zeros.
 * A reader that answers KOFREL_RETRY again and again without moving on
 * would hang its caller; that aborts too.
 */
#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_archive_input.h"
#include "kofrel.h"

namespace {

using fuzz_input::archive_input;

/* Bounds that keep one input within the fuzzer's time limit; an entry that
 * reaches one is left out of the data comparison. */
constexpr int max_entries = 1 << 14;
constexpr int max_retries_in_place = 64;
constexpr uint64_t max_entry_bytes = uint64_t{1} << 24;
constexpr uint64_t max_pass_bytes = uint64_t{1} << 25;
constexpr uint64_t max_read_calls = uint64_t{1} << 18;

/* FNV-1a over a byte stream: the same for any split into pieces. */
struct stream_digest {
    uint64_t hash = 0xcbf29ce484222325ULL;
    uint64_t length = 0;

    void add(const void *bytes, size_t size) {
        const auto *p = static_cast<const unsigned char *>(bytes);
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ p[i]) * 0x100000001b3ULL;
        length += size;
    }
    void add_zeros(uint64_t count) {
        static const unsigned char zeros[4096] = {};
        while (count > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
            add(zeros, n);
            count -= n;
        }
    }
    bool operator==(const stream_digest &) const = default;
};

void append_text(std::string &out, const char *label, const char *text) {
    out += label;
    if (text == nullptr) {
        out += "(null)";
    } else {
        out += '"';
        out += text;
        out += '"';
    }
    out += '\n';
}

void append_number(std::string &out, const char *label, int64_t value) {
    out += label;
    out += std::to_string(value);
    out += '\n';
}

/* Length of a wide text, or -1 when there is none; calling the wide getters
 * runs the entry's text conversions on whatever the archive held. */
int64_t wide_length(const wchar_t *text) {
    return text != nullptr ? static_cast<int64_t>(std::wcslen(text)) : -1;
}

/* Everything the entry says except the device and inode numbers, which the
 * tar reader takes from process-wide counters when the archive has none. */
std::string describe(kofrel_entry *e, int status) {
    std::string out;
    append_number(out, "status ", status);
    append_text(out, "path ", kofrel_entry_pathname(e));
    append_text(out, "hardlink ", kofrel_entry_hardlink(e));
    append_text(out, "symlink ", kofrel_entry_symlink(e));
    append_text(out, "uname ", kofrel_entry_uname(e));
    append_text(out, "gname ", kofrel_entry_gname(e));
    append_number(out, "wide path ", wide_length(kofrel_entry_pathname_w(e)));
    append_number(out, "wide hardlink ", wide_length(kofrel_entry_hardlink_w(e)));
    append_number(out, "wide symlink ", wide_length(kofrel_entry_symlink_w(e)));
    append_number(out, "wide uname ", wide_length(kofrel_entry_uname_w(e)));
    append_number(out, "wide gname ", wide_length(kofrel_entry_gname_w(e)));
    append_number(out, "mode ", kofrel_entry_mode(e));
    append_number(out, "uid ", kofrel_entry_uid(e));
    append_number(out, "gid ", kofrel_entry_gid(e));
    append_number(out, "size set ", kofrel_entry_size_is_set(e));
    append_number(out, "size ", kofrel_entry_size(e));
    append_number(out, "mtime ", kofrel_entry_mtime(e));
    append_number(out, "mtime ns ", kofrel_entry_mtime_nsec(e));
    append_number(out, "atime set ", kofrel_entry_atime_is_set(e));
    append_number(out, "atime ", kofrel_entry_atime(e));
    append_number(out, "atime ns ", kofrel_entry_atime_nsec(e));
    append_number(out, "ctime set ", kofrel_entry_ctime_is_set(e));
    append_number(out, "ctime ", kofrel_entry_ctime(e));
    append_number(out, "ctime ns ", kofrel_entry_ctime_nsec(e));
    append_number(out, "birthtime set ", kofrel_entry_birthtime_is_set(e));
    append_number(out, "birthtime ", kofrel_entry_birthtime(e));
    append_number(out, "birthtime ns ", kofrel_entry_birthtime_nsec(e));
    append_number(out, "rdevmajor ", static_cast<int64_t>(kofrel_entry_rdevmajor(e)));
    append_number(out, "rdevminor ", static_cast<int64_t>(kofrel_entry_rdevminor(e)));
    append_number(out, "nlink ", kofrel_entry_nlink(e));
    append_text(out, "fflags ", kofrel_entry_fflags_text(e));
    append_text(out, "strmode ", kofrel_entry_strmode(e));
    append_number(out, "acl entries ", kofrel_entry_acl_count(e, KOFREL_ACL_TYPE_ACCESS));
    append_number(out, "default acl entries ",
                  kofrel_entry_acl_count(e, KOFREL_ACL_TYPE_DEFAULT));
    for (const int type : {KOFREL_ACL_TYPE_ACCESS, KOFREL_ACL_TYPE_DEFAULT})
        append_number(out, "acl text ",
                      wide_length(kofrel_entry_acl_text_w(e, type | KOFREL_ACL_STYLE_EXTRA_ID)));
    kofrel_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (kofrel_entry_xattr_next(e, &name, &value, &size) == KOFREL_OK) {
        append_text(out, "xattr ", name);
        out.append(static_cast<const char *>(value != nullptr ? value : ""), value ? size : 0);
        out += '\n';
    }
    (void)kofrel_entry_stat(e);
    return out;
}

enum class data_method { read_data, read_data_block, skip };

/* What one pass learnt about one entry. */
struct entry_record {
    std::string header;
    stream_digest data;
    bool data_complete = false; /* the data ended with KOFREL_EOF, within the bounds */
};

/* A pass stops at the first fatal status; entries up to there are kept. */
struct pass_record {
    std::vector<entry_record> entries;
};

struct pass_budget {
    uint64_t bytes = 0;
    uint64_t calls = 0;
    bool exhausted() const { return bytes >= max_pass_bytes || calls >= max_read_calls; }
};

/* kofrel_read_data until the end of the entry; false on a fatal status. */
bool read_with_read_data(kofrel_handle *a, const archive_input &in, entry_record &rec,
                         pass_budget &budget, std::vector<char> &buffer) {
    uint64_t entry_bytes = 0;
    for (;;) {
        if (entry_bytes >= max_entry_bytes || budget.exhausted())
            return true; /* incomplete: the header loop skips the rest */
        ++budget.calls;
        const ssize_t n = kofrel_read_data(a, buffer.data(), in.read_buffer);
        if (n == 0) {
            rec.data_complete = true;
            return true;
        }
        if (n < 0)
            return n != KOFREL_FATAL;
        if (static_cast<size_t>(n) > in.read_buffer)
            abort(); /* more than the buffer holds */
        rec.data.add(buffer.data(), static_cast<size_t>(n));
        entry_bytes += static_cast<uint64_t>(n);
        budget.bytes += static_cast<uint64_t>(n);
    }
}

/* kofrel_read_data_block until the end of the entry, the blocks laid out
 * with zero-filled holes as kofrel_read_data delivers them; false on a
 * fatal status. */
bool read_with_blocks(kofrel_handle *a, entry_record &rec, pass_budget &budget) {
    bool in_order = true;
    for (;;) {
        if (rec.data.length >= max_entry_bytes || budget.exhausted())
            return true;
        ++budget.calls;
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        const int r = kofrel_read_data_block(a, &block, &size, &offset);
        if (r == KOFREL_EOF) {
            rec.data_complete = in_order;
            return true;
        }
        if (r != KOFREL_OK)
            return r != KOFREL_FATAL;
        if (size > 0 && block == nullptr)
            abort(); /* a block of bytes with no bytes */
        budget.bytes += size;
        if (!in_order || size == 0)
            continue;
        /* kofrel_read_data refuses blocks that go back, and fills holes. */
        if (offset < 0 || static_cast<uint64_t>(offset) < rec.data.length ||
            static_cast<uint64_t>(offset) - rec.data.length > max_entry_bytes) {
            in_order = false;
            continue;
        }
        rec.data.add_zeros(static_cast<uint64_t>(offset) - rec.data.length);
        rec.data.add(block, size);
    }
}

pass_record run_pass(const archive_input &in, data_method method) {
    pass_record pass;
    fuzz_input::memory_client client{in.archive, in.archive_size, in.client_block, 0};
    std::unique_ptr<fuzz_input::file_reader> file;
    fuzz_input::read_handle_ptr memory;
    if (in.from_file)
        file = std::make_unique<fuzz_input::file_reader>(in);
    else
        memory = fuzz_input::open_reader(client, in.seekable);
    kofrel_handle *const a = file ? file->get() : memory.get(); /* released by its owner */
    if (a == nullptr)
        return pass;
    std::vector<char> buffer(method == data_method::read_data ? in.read_buffer : 0);
    pass_budget budget;
    int retries_in_place = 0;
    int64_t last_retry_position = -1;
    while (static_cast<int>(pass.entries.size()) < max_entries) {
        kofrel_entry *entry = nullptr;
        const int r = kofrel_read_next_header(a, &entry);
        (void)kofrel_format_name(a);
        (void)kofrel_compression_name(a);
        (void)kofrel_read_header_position(a);
        if (r == KOFREL_EOF || r == KOFREL_FATAL)
            break;
        if (r == KOFREL_RETRY) {
            const int64_t position = kofrel_position_uncompressed(a);
            retries_in_place = position == last_retry_position ? retries_in_place + 1 : 0;
            last_retry_position = position;
            if (retries_in_place >= max_retries_in_place) {
                std::fprintf(stderr, "fuzz_read: KOFREL_RETRY without progress at %lld\n",
                             static_cast<long long>(position));
                abort();
            }
            continue;
        }
        if (r != KOFREL_OK && r != KOFREL_WARN && r != KOFREL_FAILED)
            abort(); /* not a status code */
        entry_record rec;
        rec.header = describe(entry, r);
        /* A failed header leaves no data to read. */
        bool go_on = true;
        if (r != KOFREL_FAILED) {
            if (method == data_method::read_data)
                go_on = read_with_read_data(a, in, rec, budget, buffer);
            else if (method == data_method::read_data_block)
                go_on = read_with_blocks(a, rec, budget);
        }
        pass.entries.push_back(std::move(rec));
        if (!go_on)
            break;
    }
    kofrel_read_close(a);
    return pass;
}

void check_agreement(const pass_record &by_data, const pass_record &by_block,
                     const pass_record &skipped) {
    const size_t common =
        std::min({by_data.entries.size(), by_block.entries.size(), skipped.entries.size()});
    for (size_t i = 0; i < common; ++i) {
        const entry_record &d = by_data.entries[i];
        const entry_record &b = by_block.entries[i];
        const entry_record &s = skipped.entries[i];
        if (d.header != b.header || d.header != s.header) {
            std::fprintf(stderr,
                         "fuzz_read: entry %zu differs between passes\n"
                         "-- read_data:\n%s-- read_data_block:\n%s-- skipped:\n%s",
                         i, d.header.c_str(), b.header.c_str(), s.header.c_str());
            abort();
        }
        if (d.data_complete && b.data_complete && !(d.data == b.data)) {
            std::fprintf(stderr,
                         "fuzz_read: entry %zu: kofrel_read_data gave %llu bytes, the blocks "
                         "%llu bytes (or other bytes)\n%s",
                         i, static_cast<unsigned long long>(d.data.length),
                         static_cast<unsigned long long>(b.data.length), d.header.c_str());
            abort();
        }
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
    const pass_record by_data = run_pass(in, data_method::read_data);
    const pass_record by_block = run_pass(in, data_method::read_data_block);
    const pass_record skipped = run_pass(in, data_method::skip);
    check_agreement(by_data, by_block, skipped);
    return 0;
}
