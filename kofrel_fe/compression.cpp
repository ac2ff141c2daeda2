/*
 * The compression options of the front ends, one row each.
 */
#include "compression.h"

namespace kofrel {

namespace {

constexpr compression_option lzma_option{0, "--lzma", kofrel_write_set_compression_lzma};

/* compress (-Z) is read but not written. */
constexpr compression_option letter_options[] = {
    {'z', "-z", kofrel_write_set_compression_gzip},
    {'j', "-j", kofrel_write_set_compression_bzip2},
    {'y', "-y", kofrel_write_set_compression_bzip2},
    {'J', "-J", kofrel_write_set_compression_xz},
    {'Z', "-Z", nullptr},
};

} // namespace

const compression_option *find_compression_option(int code, int lzma_code) {
    if (code == 0)
        return nullptr;
    if (code == lzma_code)
        return &lzma_option;
    for (const compression_option &option : letter_options)
        if (option.letter == code)
            return &option;
    return nullptr;
}

int set_write_compression(kofrel_handle *a, int code, int lzma_code) {
    if (code == 0)
        return kofrel_write_set_compression_none(a);
    const compression_option *option = find_compression_option(code, lzma_code);
    if (option == nullptr || option->set_writer == nullptr)
        return KOFREL_FATAL;
    return option->set_writer(a);
}

} // namespace kofrel
