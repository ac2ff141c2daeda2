// kofrel_dump: prints what the library reads from an archive, for the
// interoperability tests.
//
//   kofrel_dump [--fd | --stdin | --blocks N] [--list | --by-block]
//               [--buffer N] ARCHIVE
//
// Opens ARCHIVE with every filter and format registered: by name (the
// default), through an open descriptor (--fd), from standard input
// (--stdin; ARCHIVE may then be omitted or "-"), or through client
// callbacks that deliver N-byte blocks and cannot skip (--blocks N).
//
// Prints one JSON object per line and per entry with every field, and the
// SHA-256 of its data: by default of the bytes kofrel_read_data returns
// (holes filled with zeros) into a buffer of --buffer bytes; with --by-block
// of the bytes of the kofrel_read_data_block blocks, with the extents they
// cover and the end offset reported with the end of the entry; with --list
// the data is skipped.  A last line {"end": ...} carries the final status,
// the error, the format and the compression.
//
// Text is printed as ASCII JSON: characters outside ASCII as \uXXXX, and
// bytes that are not valid UTF-8 as the lone surrogates \udc80 to \udcff,
// so that Python's json.loads followed by encode("utf-8", "surrogateescape")
// gives back the exact bytes.
//
// Exit status: 0 on a clean end, 1 on FATAL or FAILED, 2 on warnings or
// retried errors.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "kofrel.h"

namespace {

// ---- JSON text -----------------------------------------------------------

void append_hex4(std::string &out, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", value & 0xFFFFu);
    out += text;
}

void append_code_point(std::string &out, uint32_t cp) {
    if (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\') {
        out += static_cast<char>(cp);
    } else if (cp == '"' || cp == '\\') {
        out += '\\';
        out += static_cast<char>(cp);
    } else if (cp == '\n') {
        out += "\\n";
    } else if (cp == '\t') {
        out += "\\t";
    } else if (cp < 0x10000) {
        append_hex4(out, cp);
    } else {
        cp -= 0x10000;
        append_hex4(out, 0xD800 + (cp >> 10));
        append_hex4(out, 0xDC00 + (cp & 0x3FF));
    }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (its code
// point in `cp`), or 0 when the first byte does not start one.  Overlong
// forms, surrogates and values above U+10FFFF are not well formed.
size_t utf8_sequence(std::string_view s, uint32_t &cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    size_t length;
    uint32_t low, high; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, low = 0x80, high = 0xBF;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned b = byte(i);
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return length;
}

void append_json_string(std::string &out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        uint32_t cp = 0;
        size_t used = utf8_sequence(s, cp);
        if (used == 0) {
            append_hex4(out, 0xDC00 + static_cast<unsigned char>(s[0]));
            used = 1;
        } else {
            append_code_point(out, cp);
        }
        s.remove_prefix(used);
    }
    out += '"';
}

std::string hex(const unsigned char *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Builds one JSON object, member by member.
class json_object {
  public:
    json_object() : text_("{") {}

    json_object &str(const char *key, std::string_view value) {
        append_json_string(open(key), value);
        return *this;
    }
    // A text that may be absent: null then.
    json_object &opt_str(const char *key, const char *value) {
        if (value == nullptr)
            open(key) += "null";
        else
            append_json_string(open(key), value);
        return *this;
    }
    json_object &num(const char *key, int64_t value) {
        open(key) += std::to_string(value);
        return *this;
    }
    json_object &unsigned_num(const char *key, uint64_t value) {
        open(key) += std::to_string(value);
        return *this;
    }
    json_object &null(const char *key) {
        open(key) += "null";
        return *this;
    }
    json_object &boolean(const char *key, bool value) {
        open(key) += value ? "true" : "false";
        return *this;
    }
    // A member whose value is already JSON text.
    json_object &raw(const char *key, std::string_view json) {
        open(key) += json;
        return *this;
    }
    std::string line() const { return text_ + "}\n"; }

  private:
    std::string &open(const char *key) {
        if (text_.size() > 1)
            text_ += ", ";
        append_json_string(text_, key);
        text_ += ": ";
        return text_;
    }
    std::string text_;
};

void print_line(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// ---- SHA-256 -------------------------------------------------------------

struct md_ctx_deleter {
    void operator()(EVP_MD_CTX *ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

class sha256 {
  public:
    sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            std::fprintf(stderr, "kofrel_dump: cannot start a SHA-256 digest\n");
            std::exit(1);
        }
    }
    void update(const void *data, size_t size) {
        if (size > 0)
            EVP_DigestUpdate(ctx_.get(), data, size);
    }
    std::string hex_digest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return hex(digest, length);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx_;
};

// ---- Options -------------------------------------------------------------

enum class source_kind { filename, fd, standard_input, blocks };
enum class data_mode { read_data, by_block, skip };

struct options {
    source_kind source = source_kind::filename;
    data_mode data = data_mode::read_data;
    size_t client_block_size = 0; // --blocks
    size_t buffer_size = 65536;   // --buffer
    const char *archive = nullptr;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: kofrel_dump [--fd | --stdin | --blocks N] [--list | --by-block]\n"
                         "                   [--buffer N] ARCHIVE\n");
    std::exit(1);
}

size_t parse_size(const char *text) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > (1ULL << 30))
        usage();
    return static_cast<size_t>(value);
}

options parse_options(int argc, char **argv) {
    options opts;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--fd") {
            opts.source = source_kind::fd;
        } else if (arg == "--stdin") {
            opts.source = source_kind::standard_input;
        } else if (arg == "--blocks" && i + 1 < argc) {
            opts.source = source_kind::blocks;
            opts.client_block_size = parse_size(argv[++i]);
        } else if (arg == "--list") {
            opts.data = data_mode::skip;
        } else if (arg == "--by-block") {
            opts.data = data_mode::by_block;
        } else if (arg == "--buffer" && i + 1 < argc) {
            opts.buffer_size = parse_size(argv[++i]);
        } else {
            usage();
        }
    }
    if (i < argc)
        opts.archive = argv[i++];
    if (i != argc)
        usage();
    if (opts.archive != nullptr && std::strcmp(opts.archive, "-") == 0) {
        opts.source = source_kind::standard_input;
        opts.archive = nullptr;
    }
    if (opts.archive == nullptr && opts.source != source_kind::standard_input)
        usage();
    return opts;
}

// ---- Client of --blocks: fixed-size reads, no skipping ---------------------

struct block_client {
    int fd = -1;
    std::vector<char> buffer;
};

ssize_t block_client_read(kofrel_handle *a, void *data, const void **block) {
    auto *client = static_cast<block_client *>(data);
    ssize_t got;
    do {
        got = ::read(client->fd, client->buffer.data(), client->buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        kofrel_set_error(a, errno, "Error reading the archive");
    *block = client->buffer.data();
    return got;
}

// ---- One entry -----------------------------------------------------------

const char *type_name(mode_t type) {
    switch (type) {
    case KOFREL_TYPE_REG: return "file";
    case KOFREL_TYPE_DIR: return "dir";
    case KOFREL_TYPE_LNK: return "symlink";
    case KOFREL_TYPE_CHR: return "chr";
    case KOFREL_TYPE_BLK: return "blk";
    case KOFREL_TYPE_FIFO: return "fifo";
    case KOFREL_TYPE_SOCK: return "sock";
    case 0: return "none";
    default: return "unknown";
    }
}

std::string octal(unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lo", value);
    return text;
}

std::string time_pair(int64_t seconds, long nanoseconds) {
    return "[" + std::to_string(seconds) + ", " + std::to_string(nanoseconds) + "]";
}

// Wide text as UTF-8 (wchar_t holds code points here); unencodable values
// become U+FFFD so that the test sees them as wrong.
std::string wide_to_utf8(const wchar_t *text) {
    std::string out;
    for (; *text != L'\0'; ++text) {
        uint32_t cp = static_cast<uint32_t>(*text);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

void add_time(json_object &json, const char *key, bool is_set, int64_t seconds, long nsec) {
    if (is_set)
        json.raw(key, time_pair(seconds, nsec));
}

// Extended attributes as {"name": "hex of value", ...}, in the entry's order.
std::string xattrs_json(kofrel_entry *entry) {
    std::string text = "{";
    kofrel_entry_xattr_reset(entry);
    const char *name;
    const void *value;
    size_t size;
    while (kofrel_entry_xattr_next(entry, &name, &value, &size) == KOFREL_OK) {
        if (text.size() > 1)
            text += ", ";
        append_json_string(text, name != nullptr ? name : "");
        text += ": \"" + hex(static_cast<const unsigned char *>(value), value ? size : 0) + "\"";
    }
    return text + "}";
}

void add_acl(json_object &json, const char *key, kofrel_entry *entry, int type) {
    const wchar_t *text = kofrel_entry_acl_text_w(entry, type | KOFREL_ACL_STYLE_EXTRA_ID);
    if (text != nullptr)
        json.str(key, wide_to_utf8(text));
}

json_object describe_entry(kofrel_entry *entry) {
    json_object json;
    json.opt_str("path", kofrel_entry_pathname(entry));
    json.str("type", type_name(kofrel_entry_filetype(entry)));
    json.str("mode", octal(kofrel_entry_mode(entry)));
    json.num("uid", kofrel_entry_uid(entry));
    json.num("gid", kofrel_entry_gid(entry));
    json.opt_str("uname", kofrel_entry_uname(entry));
    json.opt_str("gname", kofrel_entry_gname(entry));
    if (kofrel_entry_size_is_set(entry))
        json.num("size", kofrel_entry_size(entry));
    else
        json.null("size");
    if (kofrel_entry_mtime_is_set(entry))
        json.raw("mtime", time_pair(kofrel_entry_mtime(entry), kofrel_entry_mtime_nsec(entry)));
    else
        json.null("mtime");
    add_time(json, "atime", kofrel_entry_atime_is_set(entry), kofrel_entry_atime(entry),
             kofrel_entry_atime_nsec(entry));
    add_time(json, "ctime", kofrel_entry_ctime_is_set(entry), kofrel_entry_ctime(entry),
             kofrel_entry_ctime_nsec(entry));
    add_time(json, "birthtime", kofrel_entry_birthtime_is_set(entry),
             kofrel_entry_birthtime(entry), kofrel_entry_birthtime_nsec(entry));
    json.opt_str("hardlink", kofrel_entry_hardlink(entry));
    json.opt_str("symlink", kofrel_entry_symlink(entry));
    json.unsigned_num("rdevmajor", kofrel_entry_rdevmajor(entry));
    json.unsigned_num("rdevminor", kofrel_entry_rdevminor(entry));
    json.unsigned_num("dev", kofrel_entry_dev(entry));
    json.num("ino", kofrel_entry_ino64(entry));
    json.unsigned_num("nlink", kofrel_entry_nlink(entry));
    json.raw("xattrs", xattrs_json(entry));
    add_acl(json, "acl_access", entry, KOFREL_ACL_TYPE_ACCESS);
    add_acl(json, "acl_default", entry, KOFREL_ACL_TYPE_DEFAULT);
    if (const char *fflags = kofrel_entry_fflags_text(entry))
        json.str("fflags", fflags);
    return json;
}

// ---- Data ----------------------------------------------------------------

// Adds the outcome of a failed data call; returns that status.
int note_data_error(kofrel_handle *a, json_object &json, int status) {
    json.num("data_status", status);
    json.opt_str("data_error", kofrel_error_string(a));
    return status;
}

// Digest of what kofrel_read_data returns.  Returns the worst status.
int read_with_read_data(kofrel_handle *a, json_object &json, std::vector<char> &buffer) {
    sha256 digest;
    int64_t total = 0;
    int status = KOFREL_OK;
    for (;;) {
        const ssize_t got = kofrel_read_data(a, buffer.data(), buffer.size());
        if (got < 0) {
            status = note_data_error(a, json, static_cast<int>(got));
            break;
        }
        if (got == 0)
            break;
        digest.update(buffer.data(), static_cast<size_t>(got));
        total += got;
    }
    json.str("sha256", digest.hex_digest());
    json.num("data_bytes", total);
    return status;
}

// Digest of the blocks' bytes, the extents they cover (adjacent blocks
// merged) and the end offset.  Returns the worst status.
int read_by_block(kofrel_handle *a, json_object &json) {
    sha256 digest;
    std::vector<std::pair<int64_t, int64_t>> extents;
    int64_t total = 0;
    bool out_of_order = false;
    int status = KOFREL_OK;
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        const int r = kofrel_read_data_block(a, &block, &size, &offset);
        if (r == KOFREL_EOF) {
            json.num("eof_offset", offset);
            break;
        }
        if (r != KOFREL_OK) {
            status = note_data_error(a, json, r);
            break;
        }
        if (size == 0)
            continue;
        digest.update(block, size);
        total += static_cast<int64_t>(size);
        const int64_t length = static_cast<int64_t>(size);
        if (!extents.empty() && offset < extents.back().first + extents.back().second)
            out_of_order = true;
        if (!extents.empty() && offset == extents.back().first + extents.back().second)
            extents.back().second += length;
        else
            extents.emplace_back(offset, length);
    }
    std::string list = "[";
    for (const auto &[offset, length] : extents) {
        if (list.size() > 1)
            list += ", ";
        list += "[" + std::to_string(offset) + ", " + std::to_string(length) + "]";
    }
    json.str("sha256", digest.hex_digest());
    json.num("data_bytes", total);
    json.raw("extents", list + "]");
    if (out_of_order)
        json.boolean("out_of_order", true);
    return status;
}

// ---- The run -------------------------------------------------------------

int open_archive(kofrel_handle *a, const options &opts, block_client &client) {
    constexpr size_t opener_block_size = 10240;
    switch (opts.source) {
    case source_kind::filename:
        return kofrel_read_open_filename(a, opts.archive, opener_block_size);
    case source_kind::standard_input:
        return kofrel_read_open_filename(a, nullptr, opener_block_size);
    case source_kind::fd:
    case source_kind::blocks:
        break;
    }
    client.fd = ::open(opts.archive, O_RDONLY);
    if (client.fd < 0) {
        kofrel_set_error(a, errno, "Cannot open %s", opts.archive);
        return KOFREL_FATAL;
    }
    if (opts.source == source_kind::fd)
        return kofrel_read_open_fd(a, client.fd, opener_block_size);
    client.buffer.resize(opts.client_block_size);
    return kofrel_read_open2(a, &client, nullptr, block_client_read, nullptr, nullptr);
}

int exit_code(int worst) {
    if (worst == KOFREL_FATAL || worst == KOFREL_FAILED)
        return 1;
    if (worst < KOFREL_OK)
        return 2;
    return 0;
}

void print_end(kofrel_handle *a, int status, int64_t entries) {
    json_object json;
    json.boolean("end", true);
    json.num("status", status);
    json.num("errno", kofrel_errno(a));
    json.opt_str("error", kofrel_error_string(a));
    json.opt_str("format", kofrel_format_name(a));
    json.num("format_code", kofrel_format(a));
    json.opt_str("compression", kofrel_compression_name(a));
    json.num("compression_code", kofrel_compression(a));
    json.num("entries", entries);
    json.num("file_count", kofrel_file_count(a));
    print_line(json.line());
}

// Reads every entry; returns the worst status seen.
int dump(kofrel_handle *a, const options &opts) {
    std::vector<char> buffer(opts.data == data_mode::read_data ? opts.buffer_size : 0);
    constexpr int max_consecutive_retries = 1 << 20;
    int64_t entries = 0;
    int retries = 0;
    int worst = KOFREL_OK;
    for (;;) {
        kofrel_entry *entry = nullptr;
        const int r = kofrel_read_next_header(a, &entry);
        if (r == KOFREL_EOF) {
            print_end(a, r, entries);
            return worst;
        }
        if (r == KOFREL_RETRY && ++retries <= max_consecutive_retries) {
            // The reader dropped a damaged header; go on with what follows.
            json_object json;
            json.num("retry", r);
            json.opt_str("error", kofrel_error_string(a));
            print_line(json.line());
            worst = std::min(worst, r);
            continue;
        }
        if (r == KOFREL_RETRY) {
            // Each retry should consume a block; a reader that does not must
            // not keep the tool spinning.
            print_end(a, r, entries);
            return KOFREL_FATAL;
        }
        retries = 0;
        if (r != KOFREL_OK && r != KOFREL_WARN) {
            print_end(a, r, entries);
            return std::min(worst, r);
        }
        ++entries;
        worst = std::min(worst, r);
        json_object json = describe_entry(entry);
        json.num("header_status", r);
        if (r == KOFREL_WARN)
            json.opt_str("header_error", kofrel_error_string(a));
        int data_status = KOFREL_OK;
        if (opts.data == data_mode::read_data)
            data_status = read_with_read_data(a, json, buffer);
        else if (opts.data == data_mode::by_block)
            data_status = read_by_block(a, json);
        print_line(json.line());
        worst = std::min(worst, data_status);
        if (data_status == KOFREL_FATAL) {
            print_end(a, data_status, entries);
            return worst;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // Names are converted to and from the caller's locale.
    std::setlocale(LC_ALL, "");
    const options opts = parse_options(argc, argv);

    kofrel_handle *a = kofrel_read_new();
    if (a == nullptr) {
        std::fprintf(stderr, "kofrel_dump: no memory for a read handle\n");
        return 1;
    }
    kofrel_read_support_compression_all(a);
    kofrel_read_support_format_all(a);

    block_client client;
    int worst;
    const int opened = open_archive(a, opts, client);
    if (opened != KOFREL_OK) {
        print_end(a, opened, 0);
        worst = std::min(opened, KOFREL_FATAL);
    } else {
        worst = dump(a, opts);
    }
    const int closed = kofrel_read_close(a);
    if (closed != KOFREL_OK) {
        std::fprintf(stderr, "kofrel_dump: close: %s\n",
                     kofrel_error_string(a) ? kofrel_error_string(a) : "(no message)");
        worst = std::min(worst, closed);
    }
    kofrel_read_finish(a);
    if (client.fd >= 0)
        ::close(client.fd);
    const int code = exit_code(worst);
    if (code != 0)
        std::fprintf(stderr, "kofrel_dump: finished with status %d\n", worst);
    return code;
}
