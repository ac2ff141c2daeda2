/*
 * The compression options of the front ends, taken from the library's table.
 */
#include "compression.h"

#include <vector>

#include "kofrel_registry.h"

namespace kofe {

namespace {

/* The options, from the library's table of compressions: each option
 * letter of a row, and --lzma; a row without a writer (compress) is read
 * but not written. */
std::vector<compression_option> collect_options() {
    std::vector<compression_option> options;
    for (const kofrel::compression_row &row : kofrel::compression_rows())
        for (const char *letter = row.letters; *letter != '\0'; ++letter)
            options.push_back({*letter, {'-', *letter, '\0'}, row.writer});
    if (const kofrel::compression_row *lzma = kofrel::compression_by_name("lzma"))
        options.push_back({0, "--lzma", lzma->writer});
    return options;
}

const std::vector<compression_option> &options() {
    static const std::vector<compression_option> table = collect_options();
    return table;
}

} // namespace

const compression_option *find_compression_option(int code, int lzma_code) {
    if (code == 0)
        return nullptr;
    const int letter = code == lzma_code ? 0 : code;
    for (const compression_option &option : options())
        if (option.letter == letter)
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

} // namespace kofe
