/*
 * mirrel's listing (-it): member names, or with -v or -n the long lines
 * of kofe::long_listing in the fixed columns GNU cpio prints.  Owners
 * without a name in the archive are looked up in the system, through a
 * small cache per id kind.
 */
#include "cpio.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include <grp.h>
#include <pwd.h>

#include "err.h"
#include "number.h"

namespace {

/* ---- Name caches of the verbose listing -------------------------------- */

using name_lookup_helper = int (*)(int64_t id, const char **name);

int lookup_uname_helper(int64_t id, const char **name) {
    errno = 0;
    const struct passwd *pw = getpwuid(static_cast<uid_t>(id));
    if (pw == nullptr) {
        *name = nullptr;
        if (errno != 0 && errno != ENOENT)
            kofe_warnc(errno, "getpwuid(%d) failed", static_cast<int>(id));
        return errno;
    }
    *name = pw->pw_name;
    return 0;
}

int lookup_gname_helper(int64_t id, const char **name) {
    errno = 0;
    const struct group *gr = getgrgid(static_cast<gid_t>(id));
    if (gr == nullptr) {
        *name = nullptr;
        if (errno != 0)
            kofe_warnc(errno, "getgrgid(%d) failed", static_cast<int>(id));
        return errno;
    }
    *name = gr->gr_name;
    return 0;
}

const char *lookup_name(std::unique_ptr<cpio_name_cache> &cache, name_lookup_helper helper,
                        int64_t id) {
    if (!cache) {
        try {
            cache = std::make_unique<cpio_name_cache>();
        } catch (const std::bad_alloc &) {
            kofe_errc(1, ENOMEM, "No more memory");
        }
    }
    ++cache->probes;
    const uint32_t key = static_cast<uint32_t>(id);
    cpio_name_cache::slot &slot = cache->slots[key % cpio_name_cache::slot_count];
    if (slot.name) {
        if (slot.id == key) {
            ++cache->hits;
            return slot.name->c_str();
        }
        slot.name.reset();
    }
    const char *name = nullptr;
    if (helper(id, &name) != 0)
        return nullptr;
    try {
        slot.name = (name == nullptr || name[0] == '\0')
                        ? std::string(kofe::decimal(key).view())
                        : std::string(name);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    slot.id = key;
    return slot.name->c_str();
}

const char *lookup_uname(cpio_state &state, int64_t uid) {
    return lookup_name(state.uname_cache, lookup_uname_helper, uid);
}

const char *lookup_gname(cpio_state &state, int64_t gid) {
    return lookup_name(state.gname_cache, lookup_gname_helper, gid);
}

/* An owner or group column: the numeric id, the entry's name, or the name
 * the system has for the id. */
std::string owner_column(cpio_state &state, kofrel_entry *entry, bool group) {
    const int64_t id = group ? kofrel_entry_gid(entry) : kofrel_entry_uid(entry);
    if (state.numeric_ids)
        return std::string(kofe::decimal(static_cast<int32_t>(id)).view());
    const char *name = group ? kofrel_entry_gname(entry) : kofrel_entry_uname(entry);
    if (name == nullptr || name[0] == '\0')
        name = group ? lookup_gname(state, id) : lookup_uname(state, id);
    return name != nullptr ? std::string(name) : std::string(kofe::decimal(id).view());
}

/* One long line with its newline. */
void list_item_verbose(cpio_state &state, kofrel_entry *entry) {
    const std::string owner = owner_column(state, entry, false);
    const std::string group = owner_column(state, entry, true);
    state.listing.print(stdout, entry, owner, group);
    std::fputc('\n', stdout);
}

} // namespace

int mode_list(cpio_state &state) {
    const kofe::read_handle_ptr reader = open_archive(state);
    while (kofrel_entry *entry = next_member(reader.get())) {
        const char *path = kofrel_entry_pathname(entry);
        if (kofe_excluded(state.patterns, path))
            continue;
        /* -n asks for the long listing with numeric ids. */
        if (state.verbose || state.numeric_ids)
            list_item_verbose(state, entry);
        else
            print_escaped(stdout, path != nullptr ? path : "", "\n");
    }
    if (kofrel_read_close(reader.get()) != KOFREL_OK)
        fatal_with_error(reader.get(), false);
    leave_input_after_archive(state, reader.get());
    print_block_count(state, kofrel_position_uncompressed(reader.get()));
    return 0;
}
