/*
 * --use-compress-program: the archive goes through an outside program in
 * every mode.  As with GNU tar, the command may carry arguments, split at
 * blanks (quotes are not interpreted), and the same command serves both
 * ways: reading runs it with "-d" added, which every common compressor
 * takes as "decompress".
 */
#include "strunk.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "err.h"
#include "kofrel_child.h"

namespace {

/* The command's words; a command of blanks only stays one (empty) word,
 * which the library then refuses to start. */
kofrel::command_line command_words(std::string_view command) {
    kofrel::command_line words;
    constexpr std::string_view blanks = " \t";
    for (size_t at = command.find_first_not_of(blanks); at != std::string_view::npos;) {
        const size_t end = std::min(command.find_first_of(blanks, at), command.size());
        words.emplace_back(command.substr(at, end - at));
        at = command.find_first_not_of(blanks, end);
    }
    if (words.empty())
        words.emplace_back(command);
    return words;
}

} // namespace

void read_through_compress_program(kofrel_handle *a, const char *command) {
    try {
        kofrel::command_line words = command_words(command);
        words.emplace_back("-d");
        if (kofrel::read_support_compression_program_command(a, std::move(words), {}) != KOFREL_OK)
            kofe_errc(1, ENOMEM, "Cannot allocate memory");
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    }
}

void write_through_compress_program(kofrel_handle *a, const char *command) {
    try {
        /* A failure to select shows again, with its reason, at open. */
        kofrel::write_set_compression_program_command(a, command_words(command));
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "Cannot allocate memory");
    }
}
