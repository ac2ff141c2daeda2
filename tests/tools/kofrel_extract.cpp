// kofrel_extract: extracts an archive through kofrel_read_extract, for the
// hostile-archive tests.
//
//   kofrel_extract [--flags NAME,NAME...] [-C DIR] [--progress] ARCHIVE
//
// Opens ARCHIVE by name with every filter and format registered (so the
// archive itself becomes the skip file), changes into DIR when given, and
// extracts every entry with the extraction option bits named in --flags:
// owner, perm, time, no-overwrite, unlink, acl, fflags, xattr,
// secure-symlinks, secure-nodotdot, no-autodir, no-overwrite-newer,
// sparse, secure-noabsolutepaths, and "secure" for the three secure bits.
//
// Prints one JSON object per line and per entry: the path, the status of
// kofrel_read_extract, its error number and message; a last line
// {"end": ...} carries the status of the header loop and of the close.
// Text outside printable ASCII is printed as \u00XX for control bytes and
// as the lone surrogates \udc80 to \udcff for bytes above 0x7f, so that
// Python's json.loads and encode("utf-8", "surrogateescape") give back the
// exact bytes.
//
// Exit status: 0 when every call returned KOFREL_OK, 2 when some entry
// gave a warning, 1 on a fatal status or a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "kofrel.h"

namespace {

struct flag_name {
    const char *name;
    int bits;
};

constexpr flag_name flag_names[] = {
    {"owner", KOFREL_EXTRACT_OWNER},
    {"perm", KOFREL_EXTRACT_PERM},
    {"time", KOFREL_EXTRACT_TIME},
    {"no-overwrite", KOFREL_EXTRACT_NO_OVERWRITE},
    {"unlink", KOFREL_EXTRACT_UNLINK},
    {"acl", KOFREL_EXTRACT_ACL},
    {"fflags", KOFREL_EXTRACT_FFLAGS},
    {"xattr", KOFREL_EXTRACT_XATTR},
    {"secure-symlinks", KOFREL_EXTRACT_SECURE_SYMLINKS},
    {"secure-nodotdot", KOFREL_EXTRACT_SECURE_NODOTDOT},
    {"no-autodir", KOFREL_EXTRACT_NO_AUTODIR},
    {"no-overwrite-newer", KOFREL_EXTRACT_NO_OVERWRITE_NEWER},
    {"sparse", KOFREL_EXTRACT_SPARSE},
    {"secure-noabsolutepaths", KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS},
    {"secure", KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_SECURE_NODOTDOT |
                   KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS},
};

bool parse_flags(std::string_view list, int *flags) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        bool known = false;
        for (const flag_name &f : flag_names) {
            if (name == f.name) {
                *flags |= f.bits;
                known = true;
            }
        }
        if (!known && !name.empty()) {
            std::fprintf(stderr, "kofrel_extract: unknown flag '%.*s'\n",
                         static_cast<int>(name.size()), name.data());
            return false;
        }
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

std::string json_text(const char *text) {
    if (text == nullptr)
        return "null";
    std::string out = "\"";
    for (const unsigned char c : std::string_view(text)) {
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escape, sizeof escape, c < 0x80 ? "\\u%04x" : "\\udc%02x", c);
            out += escape;
        }
    }
    return out + "\"";
}

const char *message_of(kofrel_handle *a) {
    const char *text = kofrel_error_string(a);
    return std::strcmp(text, "(Empty error message)") == 0 ? "" : text;
}

int usage() {
    std::fprintf(stderr, "usage: kofrel_extract [--flags LIST] [-C DIR] [--progress] ARCHIVE\n");
    return 1;
}

int progress_calls = 0;
void count_progress(void *) { ++progress_calls; }

} // namespace

int main(int argc, char **argv) {
    int flags = 0;
    const char *directory = nullptr;
    const char *archive = nullptr;
    bool progress = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--flags" && i + 1 < argc) {
            if (!parse_flags(argv[++i], &flags))
                return 1;
        } else if (arg == "-C" && i + 1 < argc) {
            directory = argv[++i];
        } else if (arg == "--progress") {
            progress = true;
        } else if (archive == nullptr && !arg.starts_with("-")) {
            archive = argv[i];
        } else {
            return usage();
        }
    }
    if (archive == nullptr)
        return usage();

    kofrel_handle *a = kofrel_read_new();
    kofrel_read_support_compression_all(a);
    kofrel_read_support_format_all(a);
    if (progress)
        kofrel_read_extract_set_progress_callback(a, count_progress, nullptr);
    int status = kofrel_read_open_filename(a, archive, 10240);
    if (status != KOFREL_OK) {
        std::printf("{\"end\": true, \"status\": %d, \"errno\": %d, \"error\": %s}\n", status,
                    kofrel_errno(a), json_text(message_of(a)).c_str());
        kofrel_read_finish(a);
        return 1;
    }
    if (directory != nullptr && ::chdir(directory) != 0) {
        std::perror(directory);
        kofrel_read_finish(a);
        return 1;
    }

    bool warned = false;
    int header_status = KOFREL_OK;
    for (;;) {
        kofrel_entry *entry = nullptr;
        header_status = kofrel_read_next_header(a, &entry);
        if (header_status == KOFREL_EOF || header_status < KOFREL_WARN)
            break;
        const int r = kofrel_read_extract(a, entry, flags);
        std::printf("{\"path\": %s, \"status\": %d, \"errno\": %d, \"message\": %s}\n",
                    json_text(kofrel_entry_pathname(entry)).c_str(), r, kofrel_errno(a),
                    json_text(r == KOFREL_OK ? "" : message_of(a)).c_str());
        if (r < KOFREL_WARN) {
            header_status = r;
            break;
        }
        if (r != KOFREL_OK)
            warned = true;
    }
    const int header_errno = kofrel_errno(a);
    const std::string header_error = json_text(header_status == KOFREL_EOF ? "" : message_of(a));
    const int close_status = kofrel_read_close(a);
    std::printf("{\"end\": true, \"status\": %d, \"errno\": %d, \"error\": %s, "
                "\"close\": %d, \"progress\": %d}\n",
                header_status, header_errno, header_error.c_str(), close_status, progress_calls);
    kofrel_read_finish(a);
    if (header_status < KOFREL_WARN || close_status < KOFREL_WARN)
        return 1;
    return warned || header_status == KOFREL_WARN || close_status != KOFREL_OK ? 2 : 0;
}
