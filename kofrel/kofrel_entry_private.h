/*
 * kofrel_entry_private.h: internal to the library.
 *
 * The entry record behind kofrel_entry.h: multi-form strings, the numeric
 * fields, the ACL and extended-attribute lists.
 */
#ifndef KOFREL_ENTRY_PRIVATE_H_INCLUDED
#define KOFREL_ENTRY_PRIVATE_H_INCLUDED

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kofrel_entry.h"
#include "kofrel_string.h"

/* Which forms of a multi-form string are valid. */
enum : int { AES_MBS = 1, AES_UTF8 = 2, AES_WCS = 4 };

/* One text held as locale multibyte, UTF-8 and/or wide text; the form set
 * last is authoritative, the others are derived on demand and cached. */
struct aes {
    kofrel_string mbs;
    kofrel_string utf8;
    kofrel_wide_ptr wcs;
    int valid = 0; /* 0: the field is absent */
};

void aes_clean(aes *a);
void aes_copy(aes *dst, const aes *src);
void aes_copy_mbs(aes *a, const char *text);
void aes_copy_wcs(aes *a, const wchar_t *text);
void aes_copy_wcs_len(aes *a, const wchar_t *text, size_t length);
int aes_update_utf8(aes *a, const char *text);
const char *aes_get_mbs(aes *a);
const char *aes_get_utf8(aes *a);
const wchar_t *aes_get_wcs(aes *a);

/* One row of a file-flag name table: the name in its negative form
 * ("no..."; the positive form drops those two characters), the same name
 * as wide text, and the bits the positive form sets and clears. */
struct kofrel_fflag_name {
    const char *name;
    const wchar_t *wname;
    uint64_t set;
    uint64_t clear;
};

/* Text for the flag bits, names joined by ","; null when no row applies
 * (or memory is short). */
kofrel_malloc_ptr<char[]> ae_fflagstostr(std::span<const kofrel_fflag_name> table, uint64_t set,
                                         uint64_t clear);
/* Parses names separated by blanks, tabs or commas into the two bit sets
 * (each output may be null); returns the first unrecognised name or null. */
const char *ae_strtofflags(std::span<const kofrel_fflag_name> table, const char *text,
                           uint64_t *set, uint64_t *clear);
const wchar_t *ae_wcstofflags(std::span<const kofrel_fflag_name> table, const wchar_t *text,
                              uint64_t *set, uint64_t *clear);

/* Optional fields that are set. */
enum : int {
    ENTRY_HAS_HARDLINK = 0x01,
    ENTRY_HAS_SYMLINK = 0x02,
    ENTRY_HAS_ATIME = 0x04,
    ENTRY_HAS_CTIME = 0x08,
    ENTRY_HAS_MTIME = 0x10,
    ENTRY_HAS_BIRTHTIME = 0x20,
    ENTRY_HAS_SIZE = 0x40,
};

struct kofrel_acl_record {
    int type = 0;
    int tag = 0;
    int permset = 0;
    int id = -1;
    aes name;
};

struct kofrel_xattr {
    std::string name;
    std::string value;
    bool has_value = false; /* false: the value could not be stored */
};

/* The fields a file-status record carries; cloned as one block. */
struct kofrel_entry_stat_fields {
    int64_t atime = 0;
    uint32_t atime_nsec = 0;
    int64_t ctime = 0;
    uint32_t ctime_nsec = 0;
    int64_t mtime = 0;
    uint32_t mtime_nsec = 0;
    int64_t birthtime = 0;
    uint32_t birthtime_nsec = 0;
    int32_t gid = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint32_t nlink = 0;
    int64_t size = 0;
    int32_t uid = 0;
    int dev_is_split = 0;
    uint64_t dev = 0, devmajor = 0, devminor = 0;
    int rdev_is_split = 0;
    uint64_t rdev = 0, rdevmajor = 0, rdevminor = 0;
};

struct kofrel_entry {
    std::unique_ptr<struct stat> stat_cache;
    int stat_valid = 0;
    kofrel_entry_stat_fields st;
    int present = 0;

    aes fflags_text;
    uint64_t fflags_set = 0;
    uint64_t fflags_clear = 0;

    aes gname, hardlink, pathname, symlink, uname, sourcepath;

    /* ACLs: records in insertion order, iteration state, cached text. */
    std::vector<kofrel_acl_record> acl_list;
    size_t acl_cursor = 0;
    int acl_state = 0; /* 0: nothing; a base tag: next base entry; -1: walking the list */
    kofrel_wide_ptr acl_text;

    /* Extended attributes: stored oldest first, iterated newest first. */
    std::vector<kofrel_xattr> xattr_list;
    size_t xattr_cursor = 0; /* how many have been reported since the reset */

    char strmode[12] = {};
};

namespace kofrel {

/* Parses the ACL text form (pax "SCHILY.acl.*" keys, Solaris ACL headers). */
int entry_acl_parse_w(kofrel_entry *entry, const wchar_t *text, int default_type);

} // namespace kofrel

#endif /* KOFREL_ENTRY_PRIVATE_H_INCLUDED */
