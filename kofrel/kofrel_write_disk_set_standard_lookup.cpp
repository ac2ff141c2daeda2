/*
 * The disk writer's standard user and group look-ups: a name from the
 * entry is looked up once in the system database and the answer is kept in
 * a small cache, so that an archive full of one owner costs one query.  A
 * name the database does not know is cached as unknown, and each entry
 * then keeps its own id.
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

#include "kofrel_write_disk_private.h"

namespace {

constexpr size_t id_cache_slots = 127;
constexpr size_t first_buffer_size = 128;

struct id_cache_slot {
    bool used = false;
    std::string name;
    uint32_t hash = 0;
    bool known = false; /* the database has the name */
    int64_t id = 0;
};

struct id_cache {
    std::array<id_cache_slot, id_cache_slots> slots;
};

/* The classic shift-and-fold string hash; bytes count as signed. */
uint32_t name_hash(const char *name) {
    uint32_t h = 0;
    for (const char *p = name; *p != '\0'; ++p) {
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        const uint32_t top = h & 0xF0000000u;
        if (top != 0) {
            h ^= top >> 24;
            h &= ~top;
        }
    }
    return h;
}

/* Runs a reentrant database query with a buffer that doubles for as long
 * as the query says it is too small. */
template <class Record, class Query>
bool query_database(const char *name, Record *record, Query query) {
    for (size_t size = first_buffer_size;; size *= 2) {
        std::vector<char> buffer;
        try {
            buffer.resize(size);
        } catch (const std::bad_alloc &) {
            return false;
        }
        Record *found = nullptr;
        const int r = query(name, record, buffer.data(), size, &found);
        if (r == ERANGE && size < (size_t{1} << 30))
            continue;
        return r == 0 && found != nullptr;
    }
}

/* The id the database gives the name, or nothing. */
std::optional<int64_t> lookup_gid_in_database(const char *name) {
    struct group record;
    gid_t gid = 0;
    const bool found = query_database(
        name, &record, [&](const char *n, struct group *g, char *b, size_t s, struct group **out) {
            const int r = ::getgrnam_r(n, g, b, s, out);
            if (r == 0 && *out != nullptr)
                gid = (*out)->gr_gid;
            return r;
        });
    return found ? std::optional<int64_t>(gid) : std::nullopt;
}

std::optional<int64_t> lookup_uid_in_database(const char *name) {
    struct passwd record;
    uid_t uid = 0;
    const bool found = query_database(
        name, &record,
        [&](const char *n, struct passwd *p, char *b, size_t s, struct passwd **out) {
            const int r = ::getpwnam_r(n, p, b, s, out);
            if (r == 0 && *out != nullptr)
                uid = (*out)->pw_uid;
            return r;
        });
    return found ? std::optional<int64_t>(uid) : std::nullopt;
}

/* A collision replaces the older name: no chaining.  An unknown name is
 * remembered as unknown, not with the id of the entry that asked first,
 * so that every entry with that name keeps its own id. */
int64_t cached_lookup(void *data, const char *name, int64_t id,
                      std::optional<int64_t> (*database)(const char *)) {
    if (name == nullptr || name[0] == '\0')
        return id;
    auto *cache = static_cast<id_cache *>(data);
    const uint32_t h = name_hash(name);
    id_cache_slot &slot = cache->slots[h % id_cache_slots];
    if (!(slot.used && slot.hash == h && slot.name == name)) {
        const std::optional<int64_t> found = database(name);
        try {
            slot.name = name;
        } catch (const std::bad_alloc &) {
            slot.used = false;
            return found.value_or(id);
        }
        slot.used = true;
        slot.hash = h;
        slot.known = found.has_value();
        slot.id = found.value_or(0);
    }
    return slot.known ? slot.id : id;
}

int64_t lookup_gid(void *data, const char *name, int64_t id) {
    return cached_lookup(data, name, id, lookup_gid_in_database);
}

int64_t lookup_uid(void *data, const char *name, int64_t id) {
    return cached_lookup(data, name, id, lookup_uid_in_database);
}

void release_cache(void *data) { std::unique_ptr<id_cache> owned(static_cast<id_cache *>(data)); }

} // namespace

extern "C" int kofrel_write_disk_set_standard_lookup(kofrel_handle *h) {
    kofrel_write_disk *a =
        kofrel::write_disk_cast(h, KOFREL_STATE_ANY, "kofrel_write_disk_set_standard_lookup");
    std::unique_ptr<id_cache> groups, users;
    try {
        groups = std::make_unique<id_cache>();
        users = std::make_unique<id_cache>();
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate uid/gid lookup cache");
        return KOFREL_FATAL;
    }
    kofrel_write_disk_set_group_lookup(a, groups.release(), lookup_gid, release_cache);
    kofrel_write_disk_set_user_lookup(a, users.release(), lookup_uid, release_cache);
    return KOFREL_OK;
}
