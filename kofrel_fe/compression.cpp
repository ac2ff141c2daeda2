/*
 * The compression options of the front ends, taken from the library's table.
 */
#include "compression.h"

#include <cstring>
#include <vector>

#include "kofrel_registry.h"

namespace kofe {

namespace {

/* The compressions with a long option and no letter, and where a program
 * keeps its code for each. */
struct long_option {
    const char *name;
    int long_option_codes::*code;
};
constexpr long_option long_options[] = {{"lzma", &long_option_codes::lzma},
                                        {"zstd", &long_option_codes::zstd},
                                        {"lz4", &long_option_codes::lz4}};

/* The options, from the library's table of compressions: each option
 * letter of a row, and the long options; a row without a writer is read
 * but not written. */
std::vector<compression_option> collect_options() {
    std::vector<compression_option> options;
    for (const kofrel::compression_row &row : kofrel::compression_rows())
        for (const char *letter = row.letters; *letter != '\0'; ++letter)
            options.push_back({*letter, {'-', *letter, '\0'}, row.writer});
    for (const long_option &long_one : long_options) {
        if (const kofrel::compression_row *row = kofrel::compression_by_name(long_one.name)) {
            compression_option option{0, "--", row->writer, long_one.name};
            std::strncat(option.text, long_one.name, sizeof option.text - 3);
            options.push_back(option);
        }
    }
    return options;
}

/* The compression that a program's code for a long option stands for. */
const char *long_option_name(int code, const long_option_codes &codes) {
    for (const long_option &long_one : long_options)
        if (code == codes.*long_one.code)
            return long_one.name;
    return nullptr;
}

const std::vector<compression_option> &options() {
    static const std::vector<compression_option> table = collect_options();
    return table;
}

} // namespace

const compression_option *find_compression_option(int code, const long_option_codes &codes) {
    if (code == 0)
        return nullptr;
    const char *name = long_option_name(code, codes);
    for (const compression_option &option : options())
        if (name != nullptr ? option.name != nullptr && std::strcmp(option.name, name) == 0
                            : option.letter == code)
            return &option;
    return nullptr;
}

int set_write_compression(kofrel_handle *a, int code, const long_option_codes &codes) {
    if (code == 0)
        return kofrel_write_set_compression_none(a);
    const compression_option *option = find_compression_option(code, codes);
    if (option == nullptr || option->set_writer == nullptr)
        return KOFREL_FATAL;
    return option->set_writer(a);
}

} // namespace kofe
