/*
 * The routines mirrel's modes share: escaped names, the block count, fatal
 * library errors, the owner of -R, the question of -r, the archive's read
 * handle and the disk reader.
 */
#include "cpio.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "err.h"
#include "escape.h"
#include "stdin_offset.h"

// Only text is escaped; end goes out as it is, so it must be a fixed separator such as a newline
// and never a name from an archive.
void print_escaped(FILE *stream, std::string_view text, const char *end) {
    kofe_write_escaped(stream, text);
    std::fputs(end, stream);
}

void print_block_count(const cpio_state &state, int64_t bytes) {
    if (state.quiet)
        return;
    // Rounds up to whole 512-byte blocks: 0 bytes give 0, 1 and 512 give 1, 513 gives 2.
    const unsigned long blocks = static_cast<unsigned long>((bytes + 511) / 512);
    kofe_before_stderr();
    std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

// Callers go on as if the call had succeeded, so this must not return. Without with_number the
// error number passed is 0, and only the library's message is told.
void fatal_with_error(kofrel_handle *handle, bool with_number) {
    kofe_safe_errc(1, with_number ? kofe::system_error(handle) : 0, "%s",
                   kofrel_error_string(handle));
}

// A negative override leaves that id and its name alone. Otherwise the name is replaced or cleared
// along with the id, since an archived name left behind would contradict the new number.
void impose_owner(const cpio_state &state, kofrel_entry *entry) {
    if (state.uid_override >= 0) {
        kofrel_entry_set_uid(entry, state.uid_override);
        kofrel_entry_copy_uname(entry,
                                state.uname_override ? state.uname_override->c_str() : nullptr);
    }
    if (state.gid_override >= 0) {
        kofrel_entry_set_gid(entry, state.gid_override);
        kofrel_entry_copy_gname(entry,
                                state.gname_override ? state.gname_override->c_str() : nullptr);
    }
}

/* The answer is read whole, however long. */
const char *cpio_rename(cpio_state &state, const char *name) {
    // The terminal is opened by itself because standard input may be carrying the archive. Without
    // one, the member keeps its name.
    FILE *tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        return name;
    /* The names listed so far come before the question. */
    kofe_before_stderr();
    print_escaped(tty, name, " (Enter/./(new name))? ");
    std::fflush(tty);
    char *line = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&line, &capacity, tty);
    std::fclose(tty);
    // getline may allocate even when it fails, so the buffer is owned before the length is tested.
    const kofe::malloc_ptr owned_line(line);
    if (length < 0)
        return nullptr;
    std::string_view text(line, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    // Only leading blanks go; trailing ones stay part of the new name. A line of blanks alone
    // becomes empty and, like end of input, gives null, on which copy-in skips the member.
    const size_t start = text.find_first_not_of(" \t");
    text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    if (text == ".")
        return name;
    if (text.empty())
        return nullptr;
    // The line buffer is freed on return, so the answer is kept in the state; the pointer holds
    // until the next answer replaces it.
    state.rename_answer.assign(text);
    return state.rename_answer.c_str();
}

kofe::read_handle_ptr open_archive(const cpio_state &state) {
    kofe::read_handle_ptr reader(kofrel_read_new());
    if (!reader)
        kofe_errc(1, 0, "Couldn't allocate archive object");
    kofrel_read_support_compression_all(reader.get());
    kofrel_read_support_format_all(reader.get());
    if (kofrel_read_open_file(reader.get(), state.file_name,
                              static_cast<size_t>(state.block_size)) != KOFREL_OK)
        fatal_with_error(reader.get(), true);
    return reader;
}

/* As GNU cpio leaves it, so that the next program reads what follows (the
 * next image of a concatenated initramfs). */
void leave_input_after_archive(const cpio_state &state, kofrel_handle *reader) {
    // A null file name means the archive came from standard input, whose offset other programs may
    // share.
    if (state.file_name == nullptr)
        kofe_leave_stdin_after_archive(reader, state.block_size);
}

/* Warnings are fatal too. */
kofrel_entry *next_member(kofrel_handle *reader) {
    kofrel_entry *entry = nullptr;
    const int r = kofrel_read_next_header(reader, &entry);
    // The end of the archive is a status of its own, not KOFREL_OK, so it must be tested before
    // the failure check below.
    if (r == KOFREL_EOF)
        return nullptr;
    if (r != KOFREL_OK)
        fatal_with_error(reader, true);
    return entry;
}

kofe::read_handle_ptr new_disk_reader(const cpio_state &state) {
    kofe::read_handle_ptr reader(kofrel_read_disk_new());
    if (!reader)
        kofe_errc(1, 0, "Failed to allocate archive object");
    if (state.follow_symlinks)
        kofrel_read_disk_set_symlink_logical(reader.get());
    else
        kofrel_read_disk_set_symlink_physical(reader.get());
    kofrel_read_disk_set_standard_lookup(reader.get());
    return reader;
}
