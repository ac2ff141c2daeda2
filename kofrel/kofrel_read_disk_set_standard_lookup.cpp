/*
 * The standard owner and group name look-ups of the disk reader: the
 * system's databases through the reentrant calls, behind a small cache
 * (one slot per id modulo 127, negative answers cached too).
 */
#include <array>
#include <cerrno>
#include <grp.h>
#include <memory>
#include <new>
#include <optional>
#include <pwd.h>
#include <string>
#include <vector>

#include "kofrel_read_disk_private.h"

namespace {

// Ids that differ by a multiple of 127, such as 0 and 127, share a slot, and the later look-up
// evicts the earlier one.
constexpr size_t cache_slots = 127;
// Doubling from 256 lands exactly on the upper limit after 16 steps (2^8 to 2^24).
constexpr size_t first_scratch_size = 256;
/* Far beyond any real record; a database that still answers ERANGE is
 * broken and the query is given up. */
constexpr size_t largest_scratch_size = size_t{1} << 24;

struct cache_slot {
    bool used = false;
    int64_t id = 0;
    std::optional<std::string> name; /* empty: the id is known to have no name */
};

// Users and groups each get an instance of their own, so equal numeric ids cannot collide. The
// scratch buffer keeps its grown size for later queries.
struct name_cache {
    kofrel_handle *owner_handle = nullptr; /* where look-up errors go */
    std::vector<char> scratch;
    int probes = 0;
    int hits = 0;
    std::array<cache_slot, cache_slots> slots;
    bool (*query)(name_cache *, int64_t, std::string *) = nullptr;
};

/* Runs a reentrant database query, doubling the scratch space on ERANGE. */
template <class Record, class Query>
bool query_database(name_cache *c, Query query, const char *what, int64_t id,
                    std::string *name) {
    if (c->scratch.empty()) {
        try {
            c->scratch.resize(first_scratch_size);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    Record record;
    Record *found = nullptr;
    int r;
    // The buffer's address and size are read afresh on each pass, because the resize below may
    // move it.
    while ((r = query(&record, c->scratch.data(), c->scratch.size(), &found)) == ERANGE) {
        if (c->scratch.size() >= largest_scratch_size)
            break;
        try {
            c->scratch.resize(c->scratch.size() * 2);
        } catch (const std::bad_alloc &) {
            // r still holds ERANGE here, so giving up is reported as a look-up error below.
            break;
        }
    }
    if (r != 0) {
        kofrel_set_error(c->owner_handle, r, "Can't lookup %s for id %d", what, static_cast<int>(id));
        return false;
    }
    // A zero result with no record means that the id is unknown, which is not an error and sets no
    // message.
    if (found == nullptr)
        return false;
    // The record's strings point into the scratch buffer, which the next query overwrites, so the
    // name is copied out.
    if constexpr (std::is_same_v<Record, passwd>)
        *name = found->pw_name;
    else
        *name = found->gr_name;
    return true;
}

bool query_user(name_cache *c, int64_t id, std::string *name) {
    return query_database<passwd>(
        c,
        [id](passwd *record, char *buffer, size_t size, passwd **found) {
            return getpwuid_r(static_cast<uid_t>(id), record, buffer, size, found);
        },
        "user", id, name);
}

bool query_group(name_cache *c, int64_t id, std::string *name) {
    return query_database<group>(
        c,
        [id](group *record, char *buffer, size_t size, group **found) {
            return getgrgid_r(static_cast<gid_t>(id), record, buffer, size, found);
        },
        "group", id, name);
}

const char *lookup_name(void *data, int64_t id) {
    auto *c = static_cast<name_cache *>(data);
    ++c->probes;
    // The unsigned cast keeps the index within 0 to 126 even for negative ids: -1 becomes 2^64 - 1
    // and lands in slot 1.
    cache_slot &slot = c->slots[static_cast<uint64_t>(id) % cache_slots];
    // The used flag is needed because an empty slot holds id 0, which is also a real id.
    if (slot.used && slot.id == id) {
        ++c->hits;
        // The pointer refers to the slot's own string and lasts only until another id takes the
        // slot or the cache is released.
        return slot.name ? slot.name->c_str() : nullptr;
    }
    slot = cache_slot{};
    std::string name;
    try {
        const bool known = c->query(c, id, &name);
        slot.used = true;
        slot.id = id;
        if (known)
            slot.name = std::move(name);
    } catch (const std::bad_alloc &) {
        // The slot is left empty, so the next look-up of this id queries again.
        slot = cache_slot{};
        return nullptr;
    }
    return slot.name ? slot.name->c_str() : nullptr;
}

void release_cache(void *data) { std::unique_ptr<name_cache> owned(static_cast<name_cache *>(data)); }

} // namespace

extern "C" int kofrel_read_disk_set_standard_lookup(kofrel_handle *h) {
    kofrel::check_magic(h, KOFREL_READ_DISK_MAGIC, KOFREL_STATE_ANY,
                        "kofrel_read_disk_set_standard_lookup");
    // Until they are released below, both caches are freed on an early return, as when the second
    // allocation fails.
    std::unique_ptr<name_cache> users, groups;
    try {
        users = std::make_unique<name_cache>();
        groups = std::make_unique<name_cache>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(h, ENOMEM, "Can't allocate uname/gname lookup cache");
        return KOFREL_FATAL;
    }
    users->owner_handle = groups->owner_handle = h;
    users->query = query_user;
    groups->query = query_group;
    // Ownership passes with release(), and release_cache goes along as the matching cleanup.
    kofrel_read_disk_set_gname_lookup(h, groups.release(), lookup_name, release_cache);
    kofrel_read_disk_set_uname_lookup(h, users.release(), lookup_name, release_cache);
    return KOFREL_OK;
}
