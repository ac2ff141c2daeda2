/*
 * The disk reader: an entry from one file's status, its owner and group
 * names (through replaceable look-ups) and its link target.  It neither
 * walks directories nor reads file data; the front ends do both.
 */
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kofrel_read_disk_private.h"

static int read_disk_close(kofrel_handle *) { return KOFREL_OK; }
static int read_disk_finish(kofrel_handle *h);

// The constructor hands this table to the base handle, so closing and finishing a disk reader
// through the generic handle reaches the two functions above; the remaining slots are null.
static const kofrel_handle_ops read_disk_ops = {read_disk_close, read_disk_finish, nullptr,
                                                nullptr,         nullptr,          nullptr};

kofrel_read_disk::kofrel_read_disk() : kofrel_handle(KOFREL_READ_DISK_MAGIC, &read_disk_ops) {
    state = KOFREL_STATE_HEADER;
}

static kofrel_read_disk *as_read_disk(kofrel_handle *h, const char *function) {
    // The magic is checked before the downcast because static_cast verifies nothing at run time.
    // The function name is passed along to identify the public call being made.
    kofrel::check_magic(h, KOFREL_READ_DISK_MAGIC, KOFREL_STATE_ANY, function);
    return static_cast<kofrel_read_disk *>(h);
}

extern "C" kofrel_handle *kofrel_read_disk_new(void) {
    try {
        // Ownership passes to the caller as a raw handle, and read_disk_finish takes it back.
        // Catching bad_alloc keeps the exception from crossing the C interface; the caller sees
        // null instead.
        return std::make_unique<kofrel_read_disk>().release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

static int read_disk_finish(kofrel_handle *h) {
    kofrel_read_disk *a = as_read_disk(h, "kofrel_read_finish");
    // Both look-up slots are released while the object is still alive, then the magic is zeroed,
    // and the unique_ptr deletes the reader on return. The handle must not be used afterwards.
    a->gname.release();
    a->uname.release();
    a->magic = 0;
    std::unique_ptr<kofrel_read_disk> owned(a);
    return KOFREL_OK;
}

/* ---- Symbolic-link policy ---------------------------------------------- */

static int set_symlink_mode(kofrel_handle *h, char mode, bool follow) {
    auto *a = static_cast<kofrel_read_disk *>(h);
    // The two fields are set together. Only follow_symlinks picks between stat and lstat in
    // kofrel_read_disk_entry_from_file, so 'L' and 'H' act alike there.
    a->symlink_mode = mode;
    a->follow_symlinks = follow;
    return KOFREL_OK;
}

extern "C" int kofrel_read_disk_set_symlink_logical(kofrel_handle *h) {
    return set_symlink_mode(h, 'L', true);
}
extern "C" int kofrel_read_disk_set_symlink_physical(kofrel_handle *h) {
    return set_symlink_mode(h, 'P', false);
}
extern "C" int kofrel_read_disk_set_symlink_hybrid(kofrel_handle *h) {
    return set_symlink_mode(h, 'H', true);
}

/* ---- Name look-ups ----------------------------------------------------- */

static void install_lookup(kofrel_disk_name_lookup *slot, void *data, kofrel_name_lookup *lookup,
                           kofrel_lookup_cleanup *cleanup) {
    // The release must come first, while the slot still holds the previous data and cleanup; the
    // assignments below overwrite both.
    slot->release();
    slot->lookup = lookup;
    slot->cleanup = cleanup;
    slot->data = data;
}

extern "C" int kofrel_read_disk_set_gname_lookup(kofrel_handle *h, void *data,
                                                 kofrel_name_lookup *lookup,
                                                 kofrel_lookup_cleanup *cleanup) {
    install_lookup(&as_read_disk(h, "kofrel_read_disk_set_gname_lookup")->gname, data, lookup,
                   cleanup);
    return KOFREL_OK;
}

extern "C" int kofrel_read_disk_set_uname_lookup(kofrel_handle *h, void *data,
                                                 kofrel_name_lookup *lookup,
                                                 kofrel_lookup_cleanup *cleanup) {
    install_lookup(&as_read_disk(h, "kofrel_read_disk_set_uname_lookup")->uname, data, lookup,
                   cleanup);
    return KOFREL_OK;
}

static const char *ask(const kofrel_disk_name_lookup &slot, int64_t id) {
    // A slot with no look-up installed yields null, which the entry code takes as "no name known".
    return slot.lookup != nullptr ? slot.lookup(slot.data, id) : nullptr;
}

extern "C" const char *kofrel_read_disk_gname(kofrel_handle *h, int64_t gid) {
    return ask(as_read_disk(h, "kofrel_read_disk_gname")->gname, gid);
}

extern "C" const char *kofrel_read_disk_uname(kofrel_handle *h, int64_t uid) {
    return ask(as_read_disk(h, "kofrel_read_disk_uname")->uname, uid);
}

/* ---- Entries from files ------------------------------------------------ */

/* A link's status may come from the caller; its size only hints at the
 * buffer to start with. */
constexpr off_t largest_link_size_hint = 65536;

/* The whole target of a symbolic link, however long: the buffer is sized
 * from the link's status and grown if the link changed meanwhile. */
static bool read_link_target(const char *path, const struct stat &st, std::string *target) {
    // The extra byte lets a full read be told from a cut-off one: a size of 10 gives an 11-byte
    // buffer, and a result of 10 proves the target fitted. Zero, negative or too large sizes start
    // at 256.
    size_t size = st.st_size > 0 && st.st_size < largest_link_size_hint
                      ? static_cast<size_t>(st.st_size) + 1
                      : 256;
    for (;;) {
        std::vector<char> buffer(size);
        const ssize_t n = ::readlink(path, buffer.data(), buffer.size());
        if (n < 0)
            return false;
        // readlink truncates silently and adds no terminator, so a completely filled buffer counts
        // as incomplete. A 300-byte target with a reported size of 0 fills 256 bytes, then fits on
        // the second pass with 512.
        if (static_cast<size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        size *= 2;
    }
}

// Status comes from the caller's st if given, else from fd if it is non-negative, else from the
// path. Failures return KOFREL_FAILED with the error set on the handle.
extern "C" int kofrel_read_disk_entry_from_file(kofrel_handle *h, kofrel_entry *entry, int fd,
                                                const struct stat *st) {
    kofrel_read_disk *a = as_read_disk(h, "kofrel_read_disk_entry_from_file");
    kofrel_clear_error(a);
    const char *path = kofrel_entry_sourcepath(entry);
    if (path == nullptr)
        path = kofrel_entry_pathname(entry);

    // Declared outside the block because st may point to it until the function returns.
    struct stat own;
    if (st == nullptr) {
        if (fd >= 0) {
            if (::fstat(fd, &own) != 0) {
                kofrel_set_error(a, errno, "Can't fstat");
                return KOFREL_FAILED;
            }
        } else {
            // When links are followed, the status describes the link's target, so the symlink
            // branch below is normally reached only through lstat or a caller's own status.
            const int r = a->follow_symlinks ? ::stat(path != nullptr ? path : "", &own)
                                             : ::lstat(path != nullptr ? path : "", &own);
            if (r != 0) {
                kofrel_set_error(a, errno, "Can't lstat %s", path != nullptr ? path : "");
                return KOFREL_FAILED;
            }
        }
        st = &own;
    }
    kofrel_entry_copy_stat(entry, st);

    // A null name skips the copy, leaving the entry's user name untouched; the group name works
    // the same way.
    if (const char *name = kofrel_read_disk_uname(a, st->st_uid))
        kofrel_entry_copy_uname(entry, name);
    if (const char *name = kofrel_read_disk_gname(a, st->st_gid))
        kofrel_entry_copy_gname(entry, name);

    if (S_ISLNK(st->st_mode)) {
        std::string target;
        bool ok;
        try {
            ok = read_link_target(path != nullptr ? path : "", *st, &target);
        } catch (const std::bad_alloc &) {
            // Running out of memory is turned into an errno value so that it shares the error path
            // of a failed readlink and no exception leaves this C function.
            errno = ENOMEM;
            ok = false;
        }
        // By now the status and any names found are already in the entry, so a failure here leaves
        // it partly filled.
        if (!ok) {
            kofrel_set_error(a, errno, "Couldn't read link data");
            return KOFREL_FAILED;
        }
        kofrel_entry_copy_symlink(entry, target.c_str());
    }
    /* ACLs and extended attributes are not read from disk yet. */
    return KOFREL_OK;
}
