/*
 * Helpers for the ar tests: member headers spelt out field by field (any
 * text in any field, for damaged headers), whole archives of such members,
 * and the entries the library's reader finds in an archive in memory.
 */
#ifndef KOFREL_AR_TEST_UTIL_H_INCLUDED
#define KOFREL_AR_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_read_format_test_util.h"

namespace ar_test {

using namespace std::string_literals;

inline constexpr std::string_view magic = "!<arch>\n";

/* Text left-aligned in a field of `width`, padded with spaces. */
inline std::string field(std::string_view text, size_t width) {
    std::string s(text.substr(0, width));
    s.resize(width, ' ');
    return s;
}

/* The fields of one member header, set by name: with().size("2x").  The
 * size field is the data's length unless given. */
struct header_fields {
    std::string name_, size_;
    std::string mtime_ = "1234567890", uid_ = "1000", gid_ = "100", mode_ = "100644";
    std::string end_ = "`\n";

    header_fields &name(std::string v) { return name_ = std::move(v), *this; }
    header_fields &size(std::string v) { return size_ = std::move(v), *this; }
    header_fields &mtime(std::string v) { return mtime_ = std::move(v), *this; }
    header_fields &uid(std::string v) { return uid_ = std::move(v), *this; }
    header_fields &gid(std::string v) { return gid_ = std::move(v), *this; }
    header_fields &mode(std::string v) { return mode_ = std::move(v), *this; }
    header_fields &end(std::string v) { return end_ = std::move(v), *this; }
    /* GNU ar's filename table: nothing but the size. */
    header_fields &blank() { return mtime_ = uid_ = gid_ = mode_ = "", *this; }
};

inline header_fields with() { return {}; }

inline std::string header(const header_fields &h) {
    return field(h.name_, 16) + field(h.mtime_, 12) + field(h.uid_, 6) + field(h.gid_, 6) +
           field(h.mode_, 8) + field(h.size_, 10) + h.end_;
}

/* A member: header, data, and the "\n" after data of odd length. */
inline std::string member(std::string_view name_field, std::string_view data,
                          header_fields h = {}) {
    h.name(std::string(name_field));
    if (h.size_.empty())
        h.size(std::to_string(data.size()));
    std::string out = header(h);
    out += data;
    if (data.size() % 2 != 0)
        out += '\n';
    return out;
}

inline std::string archive(const std::vector<std::string> &members) {
    std::string out(magic);
    for (const std::string &m : members)
        out += m;
    return out;
}

/* What the reader made of one member. */
struct read_entry {
    int status;
    std::string path;
    int64_t size;
    std::string data;
    mode_t mode;
    std::string error;
};

/* A reader with only the ar format over `bytes`. */
inline format_test::memory_reader reader(std::string bytes, size_t block = 512,
                                         bool seekable = true) {
    return format_test::memory_reader(kofrel_read_support_format_ar, std::move(bytes), block,
                                      seekable);
}

/* Every entry up to the end of the archive or the first fatal status,
 * with its data read; the last status is in `end`. */
inline std::vector<read_entry> read_all(format_test::memory_reader &rd, int *end = nullptr) {
    std::vector<read_entry> entries;
    int r;
    while ((r = rd.next()) == KOFREL_OK || r == KOFREL_WARN) {
        read_entry e{r, kofrel_entry_pathname(rd.entry) ? kofrel_entry_pathname(rd.entry) : "",
                     kofrel_entry_size(rd.entry), "", kofrel_entry_mode(rd.entry), rd.error()};
        e.data = rd.data();
        entries.push_back(e);
        if (rd.last_data_status < 0) {
            r = static_cast<int>(rd.last_data_status);
            break;
        }
    }
    if (end != nullptr)
        *end = r;
    return entries;
}

} // namespace ar_test

#endif /* KOFREL_AR_TEST_UTIL_H_INCLUDED */
