/*
 * Helpers for the tar reader tests: a builder of 512-byte headers with a
 * correct checksum, pax records, and a read handle with the tar reader
 * over an in-memory archive delivered in blocks of a chosen size.
 */
#ifndef KOFREL_READ_SUPPORT_FORMAT_TAR_TEST_UTIL_H_INCLUDED
#define KOFREL_READ_SUPPORT_FORMAT_TAR_TEST_UTIL_H_INCLUDED

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_read_private.h"
#include "kofrel_read_support_format_tar_private.h"

namespace tar_test {

using namespace std::string_literals;
namespace layout = tar_reader;

enum class kind { ustar, gnu, old };

class header {
public:
    explicit header(std::string_view name = "file", char type = '0', kind k = kind::ustar) {
        put(layout::name_field, name);
        octal(layout::mode_field, 0644);
        octal(layout::uid_field, 1000);
        octal(layout::gid_field, 100);
        octal(layout::size_field, 0);
        octal(layout::mtime_field, 1234567890);
        bytes_[layout::typeflag_field.offset] = type;
        if (k == kind::ustar)
            put_raw(layout::magic_field.offset, layout::ustar_magic_version);
        else if (k == kind::gnu)
            put_raw(layout::magic_field.offset, layout::gnu_magic_version);
        if (k != kind::old) {
            put(layout::uname_field, "user");
            put(layout::gname_field, "group");
        }
    }

    /* Text, cut at the field's width; the rest of the field stays NUL. */
    header &put(layout::field f, std::string_view text) {
        std::fill_n(bytes_.begin() + f.offset, f.width, '\0');
        std::memcpy(bytes_.data() + f.offset, text.data(), std::min(text.size(), f.width));
        return *this;
    }
    header &put_raw(size_t offset, std::string_view bytes) {
        std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
        return *this;
    }
    /* Octal digits filling the field but for a closing NUL. */
    header &octal(layout::field f, uint64_t value) {
        std::string digits(f.width - 1, '0');
        for (size_t i = digits.size(); i-- > 0 && value != 0; value /= 8)
            digits[i] = static_cast<char>('0' + value % 8);
        return put(f, digits);
    }
    header &size(uint64_t v) { return octal(layout::size_field, v); }
    header &link(std::string_view target) { return put(layout::linkname_field, target); }

    /* The block with its checksum, from unsigned or from signed bytes. */
    std::string bytes(bool signed_sum = false) const {
        std::array<char, 512> b = bytes_;
        std::fill_n(b.begin() + layout::checksum_field.offset, 8, ' ');
        int sum = 0;
        for (const char c : b)
            sum += signed_sum ? static_cast<int>(static_cast<signed char>(c))
                              : static_cast<int>(static_cast<unsigned char>(c));
        char text[8];
        std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(sum) & 0777777);
        std::memcpy(b.data() + layout::checksum_field.offset, text, 7); /* digits, NUL */
        return std::string(b.data(), b.size());
    }
    operator std::string() const { return bytes(); }

private:
    std::array<char, 512> bytes_{};
};

inline std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

inline std::string end_marker() { return std::string(1024, '\0'); }

/* A file entry: header and padded data. */
inline std::string file(std::string_view name, const std::string &data, kind k = kind::ustar) {
    return header(name, '0', k).size(data.size()).bytes() + padded(data);
}

/* One pax record: "<length> <key>=<value>\n", the length counting itself. */
inline std::string pax_record(std::string_view key, std::string_view value) {
    const size_t rest = key.size() + value.size() + 3; /* space, "=", newline */
    size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length)
        ++length;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

/* A special header ('x', 'g', 'L', 'K', 'A', ...) with its padded body. */
inline std::string special(char type, const std::string &body, kind k = kind::ustar) {
    return header("././@Special", type, k).size(body.size()).bytes() + padded(body);
}

using format_test::memory_client;
using format_test::memory_read;

/* A read handle with the tar reader over an in-memory archive. */
class reader : public format_test::memory_reader {
public:
    explicit reader(std::string archive, size_t block = 512, bool seekable = true)
        : memory_reader(kofrel_read_support_format_tar, std::move(archive), block, seekable) {}

    /* The (offset, size) of every block up to the end of the entry. */
    std::vector<std::pair<int64_t, size_t>> blocks(int *status = nullptr, int64_t *end = nullptr) {
        std::vector<std::pair<int64_t, size_t>> out;
        const void *block;
        size_t size;
        int64_t offset;
        int r;
        while ((r = kofrel_read_data_block(handle(), &block, &size, &offset)) == KOFREL_OK)
            out.emplace_back(offset, size);
        if (status != nullptr)
            *status = r;
        if (end != nullptr)
            *end = offset;
        return out;
    }
};

inline std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

} // namespace tar_test

#endif /* KOFREL_READ_SUPPORT_FORMAT_TAR_TEST_UTIL_H_INCLUDED */
