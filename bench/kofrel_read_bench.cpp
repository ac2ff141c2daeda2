// Reads an archive through the library for the benchmarks:
//   kofrel_read_bench list ARCHIVE   headers only (data skipped)
//   kofrel_read_bench read ARCHIVE   every data block read and dropped
// "-" reads standard input.  Prints the entry count and the data bytes seen.
#include <cstdio>
#include <cstring>

#include "kofrel.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: kofrel_read_bench list|read ARCHIVE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3)
        return usage();
    const bool read_data = std::strcmp(argv[1], "read") == 0;
    if (!read_data && std::strcmp(argv[1], "list") != 0)
        return usage();
    kofrel_handle *a = kofrel_read_new();
    kofrel_read_support_compression_all(a);
    kofrel_read_support_format_all(a);
    const char *name = std::strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
    if (kofrel_read_open_filename(a, name, 65536) != KOFREL_OK) {
        std::fprintf(stderr, "%s\n", kofrel_error_string(a));
        return 1;
    }
    long long entries = 0, bytes = 0;
    kofrel_entry *entry;
    int r;
    while ((r = kofrel_read_next_header(a, &entry)) == KOFREL_OK || r == KOFREL_WARN) {
        ++entries;
        if (!read_data)
            continue;
        const void *block;
        size_t size;
        int64_t offset;
        while ((r = kofrel_read_data_block(a, &block, &size, &offset)) == KOFREL_OK)
            bytes += static_cast<long long>(size);
        if (r != KOFREL_EOF)
            break;
    }
    const bool ok = r == KOFREL_EOF;
    if (!ok)
        std::fprintf(stderr, "%s\n", kofrel_error_string(a));
    std::printf("%lld entries, %lld bytes\n", entries, bytes);
    kofrel_read_finish(a);
    return ok ? 0 : 1;
}
