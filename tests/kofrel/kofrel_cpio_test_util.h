/*
 * Helpers for the cpio tests: members built byte by byte in each of the
 * five layouts (binary in either byte order, odc, newc and crc) from the
 * layouts' field tables, fields overwritten to damage a header, and a read
 * handle over an in-memory archive delivered in blocks of a chosen size.
 */
#ifndef KOFREL_CPIO_TEST_UTIL_H_INCLUDED
#define KOFREL_CPIO_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_cpio_layout.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_read_private.h"

namespace cpio_test {

using namespace std::string_literals;
namespace bin = kofrel::cpio::bin;
namespace odc = kofrel::cpio::odc;
namespace newc = kofrel::cpio::newc;

/* ---- Building archives --------------------------------------------------- */

enum class layout { bin_le, bin_be, odc, newc, crc };

inline constexpr layout all_layouts[] = {layout::bin_le, layout::bin_be, layout::odc,
                                         layout::newc, layout::crc};

inline const char *layout_name(layout l) {
    switch (l) {
    case layout::bin_le: return "bin_le";
    case layout::bin_be: return "bin_be";
    case layout::odc: return "odc";
    case layout::newc: return "newc";
    case layout::crc: return "crc";
    }
    return "?";
}

struct member {
    std::string name = "file";
    std::string data;
    uint64_t mode = 0100644;
    uint64_t uid = 1000, gid = 100, nlink = 1;
    uint64_t dev = 0x0803, ino = 42; /* newc: major 8, minor 3 */
    uint64_t rdev = 0;
    uint64_t mtime = 1234567890;
    /* Raw header values, for damaged headers. */
    std::optional<uint64_t> namesize, filesize;
    bool upper_case_hex = false; /* as GNU cpio writes newc */
};

inline std::string digits(uint64_t value, size_t width, unsigned base, bool upper = false) {
    std::string s(width, '0');
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = width; i-- > 0 && value != 0; value /= base)
        s[i] = set[value % base];
    return s;
}

inline uint64_t name_size(const member &m) { return m.namesize.value_or(m.name.size() + 1); }
inline uint64_t file_size(const member &m) { return m.filesize.value_or(m.data.size()); }

inline void pad_to(std::string &s, size_t alignment) {
    s.resize((s.size() + alignment - 1) / alignment * alignment, '\0');
}

/* The bytes of `text` put over the field `f` of a member's bytes. */
inline std::string with_field(std::string bytes, kofrel::field f, std::string_view text) {
    return bytes.replace(f.offset, text.size(), text);
}

/* An ASCII header: the magic, then every field of the layout's table in
 * digits of its base. */
inline std::string ascii_header(const member &m, std::string_view magic,
                                std::span<const kofrel::cpio::numeric_field> fields,
                                size_t header_size, unsigned base) {
    kofrel::cpio::ascii_numbers n;
    n.dev = static_cast<int64_t>(m.dev);
    n.devmajor = static_cast<int64_t>(m.dev >> 8);
    n.devminor = static_cast<int64_t>(m.dev & 0xff);
    n.ino = static_cast<int64_t>(m.ino);
    n.mode = static_cast<int64_t>(m.mode);
    n.uid = static_cast<int64_t>(m.uid);
    n.gid = static_cast<int64_t>(m.gid);
    n.nlink = static_cast<int64_t>(m.nlink);
    n.rdev = static_cast<int64_t>(m.rdev);
    n.rdevmajor = static_cast<int64_t>(m.rdev >> 8);
    n.rdevminor = static_cast<int64_t>(m.rdev & 0xff);
    n.mtime = static_cast<int64_t>(m.mtime);
    n.name_size = static_cast<int64_t>(name_size(m));
    n.file_size = static_cast<int64_t>(file_size(m));
    std::string h(header_size, '\0');
    h.replace(0, magic.size(), magic);
    for (const auto &[where, number] : fields)
        h.replace(where.offset, where.width,
                  digits(static_cast<uint64_t>(n.*number), where.width, base, m.upper_case_hex));
    return h;
}

/* odc: header, name and data, never padded. */
inline std::string odc_member(const member &m) {
    return ascii_header(m, odc::magic, odc::fields, odc::header_size, 8) + m.name + '\0' + m.data;
}

/* newc and crc: header and name, then the data, each padded to four. */
inline std::string newc_member(const member &m, bool crc = false) {
    std::string s = ascii_header(m, crc ? newc::crc_magic : newc::magic, newc::fields,
                                 newc::header_size, 16) +
                    m.name + '\0';
    pad_to(s, 4);
    s += m.data;
    pad_to(s, 4);
    return s;
}

/* Binary: 16-bit words in the chosen byte order, 32-bit values as two
 * words, high first; header and name, then the data, each padded to two. */
inline std::string bin_member(const member &m, bool big_endian) {
    std::string s(bin::header_size, '\0');
    const auto word = [&](size_t offset, uint64_t v) {
        const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>((v >> 8) & 0xff);
        s[offset] = big_endian ? hi : lo;
        s[offset + 1] = big_endian ? lo : hi;
    };
    const auto dword = [&](size_t offset, uint64_t v) {
        word(offset, v >> 16);
        word(offset + 2, v & 0xffff);
    };
    word(0, bin::magic);
    word(bin::dev, m.dev);
    word(bin::ino, m.ino);
    word(bin::mode, m.mode);
    word(bin::uid, m.uid);
    word(bin::gid, m.gid);
    word(bin::nlink, m.nlink);
    word(bin::rdev, m.rdev);
    dword(bin::mtime, m.mtime);
    word(bin::namesize, name_size(m));
    dword(bin::filesize, file_size(m));
    s += m.name + '\0';
    pad_to(s, 2);
    s += m.data;
    pad_to(s, 2);
    return s;
}

inline std::string encode(layout l, const member &m) {
    switch (l) {
    case layout::bin_le: return bin_member(m, false);
    case layout::bin_be: return bin_member(m, true);
    case layout::odc: return odc_member(m);
    case layout::newc: return newc_member(m);
    case layout::crc: return newc_member(m, true);
    }
    return {};
}

inline member trailer() {
    member m;
    m.name = std::string(kofrel::cpio::trailer_name);
    m.mode = 0;
    m.ino = 0;
    m.dev = 0;
    m.uid = m.gid = m.mtime = 0;
    return m;
}

inline std::string archive(layout l, const std::vector<member> &members,
                           bool with_trailer = true) {
    std::string s;
    for (const member &m : members)
        s += encode(l, m);
    if (with_trailer)
        s += encode(l, trailer());
    return s;
}

inline member file(std::string name, std::string data, uint64_t ino = 42) {
    member m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.ino = ino;
    return m;
}

inline member symbolic_link(std::string name, std::string target) {
    member m = file(std::move(name), std::move(target), 7);
    m.mode = 0120777;
    return m;
}

/* ---- Reading --------------------------------------------------------------- */

/* A read handle with the cpio reader over an in-memory archive, which it
 * cannot seek. */
class reader : public format_test::memory_reader {
public:
    explicit reader(std::string bytes, size_t block = 10240)
        : memory_reader(kofrel_read_support_format_cpio, std::move(bytes), block, false) {
        EXPECT_EQ(support_status(), KOFREL_OK);
        EXPECT_EQ(open_status(), KOFREL_OK);
    }

    /* The bytes of every block, up to an error too: kofrel_read_data would
     * drop what it copied in a call that fails. */
    std::string blocks() {
        std::string out;
        const void *block;
        size_t size;
        int64_t offset;
        int r;
        while ((r = kofrel_read_data_block(handle(), &block, &size, &offset)) == KOFREL_OK)
            out.append(static_cast<const char *>(block), size);
        last_data_status = r;
        return out;
    }
    std::string path() const { return text(kofrel_entry_pathname(entry)); }
    std::string hardlink() const { return text(kofrel_entry_hardlink(entry)); }
    std::string symlink() const { return text(kofrel_entry_symlink(entry)); }

private:
    static std::string text(const char *s) { return s != nullptr ? s : "(null)"; }
};

} // namespace cpio_test

#endif /* KOFREL_CPIO_TEST_UTIL_H_INCLUDED */
