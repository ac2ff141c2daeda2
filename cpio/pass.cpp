/*
 * mirrel's pass mode (-p): the names from standard input are copied into
 * the target directory through the disk writer, as copy-out would write
 * them to an archive; with -l a file becomes a hard link to its source
 * where the file system allows.
 */
#include "cpio.h"

#include <cerrno>
#include <new>
#include <string>

#include <sys/stat.h>

#include "err.h"

namespace {

/* Whether a directory on the way to path is a symbolic link, such as /bin
 * on systems where it points into /usr. */
bool path_goes_through_symlink(const char *path) {
    std::string prefix(path);
    for (size_t end = prefix.find('/', 1); end != std::string::npos;
         end = prefix.find('/', end + 1)) {
        const char saved = prefix[end];
        prefix[end] = '\0';
        struct stat st;
        const bool link = lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        prefix[end] = saved;
        if (link)
            return true;
    }
    return false;
}

} // namespace

bool link_to_source(cpio_state &state, kofrel_entry *entry, const char *source) {
    kofe::entry_ptr link(kofrel_entry_clone(entry));
    if (!link)
        kofe_errc(1, ENOMEM, "Can't create link");
    kofrel_entry_copy_hardlink(link.get(), source);
    kofrel_entry_set_size(link.get(), 0);
    kofrel_handle *writer = state.archive.get();
    const int r = kofrel_write_header(writer, link.get());
    if (r >= KOFREL_OK)
        return true;
    if (r == KOFREL_FATAL)
        kofe_safe_errc(1, kofe::system_error(writer), "%s", kofrel_error_string(writer));
    kofe_safe_warnc(kofe::system_error(writer), "%s", kofrel_error_string(writer));
    if (r == KOFREL_WARN)
        return true;
    /* Across file systems no link can be made; a source reached through a
     * symbolic link is refused by the link guards, though it is the
     * user's own file. */
    if (kofrel_errno(writer) == EXDEV || path_goes_through_symlink(source)) {
        kofe_warnc(0, "Copying file instead");
        return false;
    }
    state.exit_status = 1;
    return true;
}

const char *pass_destination(cpio_state &state, const char *name) {
    while (*name == '/')
        ++name;
    try {
        state.dest_path.assign(state.dest_dir);
        state.dest_path.append(name);
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "Can't allocate path buffer");
    }
    return state.dest_path.c_str();
}

int mode_pass(cpio_state &state, const char *target) {
    state.dest_dir = target;
    if (state.dest_dir.back() != '/')
        state.dest_dir += '/';

    state.archive.reset(kofrel_write_disk_new());
    if (!state.archive)
        kofe_errc(1, 0, "Failed to allocate archive object");
    if (kofrel_write_disk_set_options(state.archive.get(), state.extract_flags) != KOFREL_OK)
        fatal_with_error(state.archive.get(), false);
    state.link_resolver.reset(kofrel_entry_linkresolver_new());
    if (!state.link_resolver)
        kofe_errc(1, ENOMEM, "No more memory");
    kofrel_write_disk_set_standard_lookup(state.archive.get());
    state.disk_reader = new_disk_reader(state);

    archive_names_from_stdin(state);

    state.link_resolver.reset();
    if (kofrel_write_close(state.archive.get()) != KOFREL_OK)
        fatal_with_error(state.archive.get(), false);
    /* The disk writer's position is that of its last file; the count is of
     * all the data copied. */
    print_block_count(state, static_cast<int64_t>(state.bytes_copied));
    state.archive.reset();
    state.disk_reader.reset();
    return state.exit_status;
}
