/*
 * kofrel_entry.h: the entry object, one archive member's metadata.
 *
 * Plain C interface; usable from C and C++.  Strings returned by getters
 * belong to the entry and stay valid until the same field changes or the
 * entry is cleared or freed.
 */
#ifndef KOFREL_ENTRY_H_INCLUDED
#define KOFREL_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The handle carries more than metadata: the ACL and extended-attribute walks keep their positions
   in it, and the last ACL text is cached in it. Each list therefore supports one walk at a time,
   and a nested walk over the same list would move the outer one's position. */
typedef struct kofrel_entry kofrel_entry;
typedef struct kofrel_entry_linkresolver kofrel_entry_linkresolver;

/* File types held in the mode's type bits. */
#define KOFREL_TYPE_MASK 0170000
/* These values are numbers within the masked field, not independent flags, so mask first and
   compare for equality. KOFREL_TYPE_LNK (0120000) contains the bit of KOFREL_TYPE_REG (0100000),
   so a plain bit test would take a symbolic link for a regular file. */
#define KOFREL_TYPE_FIFO 0010000
#define KOFREL_TYPE_CHR 0020000
#define KOFREL_TYPE_DIR 0040000
#define KOFREL_TYPE_BLK 0060000
#define KOFREL_TYPE_REG 0100000
#define KOFREL_TYPE_LNK 0120000
#define KOFREL_TYPE_SOCK 0140000

/* Life cycle. */
kofrel_entry *kofrel_entry_new(void);
kofrel_entry *kofrel_entry_clear(kofrel_entry *entry);
kofrel_entry *kofrel_entry_clone(kofrel_entry *entry);
void kofrel_entry_free(kofrel_entry *entry);

/* Text fields. */
const char *kofrel_entry_pathname(kofrel_entry *entry);
const wchar_t *kofrel_entry_pathname_w(kofrel_entry *entry);
void kofrel_entry_set_pathname(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_pathname(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_pathname_w(kofrel_entry *entry, const wchar_t *text);
int kofrel_entry_update_pathname_utf8(kofrel_entry *entry, const char *text);

const char *kofrel_entry_uname(kofrel_entry *entry);
const wchar_t *kofrel_entry_uname_w(kofrel_entry *entry);
void kofrel_entry_set_uname(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_uname(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_uname_w(kofrel_entry *entry, const wchar_t *text);
int kofrel_entry_update_uname_utf8(kofrel_entry *entry, const char *text);

const char *kofrel_entry_gname(kofrel_entry *entry);
const wchar_t *kofrel_entry_gname_w(kofrel_entry *entry);
void kofrel_entry_set_gname(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_gname(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_gname_w(kofrel_entry *entry, const wchar_t *text);
int kofrel_entry_update_gname_utf8(kofrel_entry *entry, const char *text);

const char *kofrel_entry_hardlink(kofrel_entry *entry);
const wchar_t *kofrel_entry_hardlink_w(kofrel_entry *entry);
void kofrel_entry_set_hardlink(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_hardlink(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_hardlink_w(kofrel_entry *entry, const wchar_t *text);
int kofrel_entry_update_hardlink_utf8(kofrel_entry *entry, const char *text);

const char *kofrel_entry_symlink(kofrel_entry *entry);
const wchar_t *kofrel_entry_symlink_w(kofrel_entry *entry);
void kofrel_entry_set_symlink(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_symlink(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_symlink_w(kofrel_entry *entry, const wchar_t *text);
int kofrel_entry_update_symlink_utf8(kofrel_entry *entry, const char *text);

/* A link target whose kind (hard or symbolic) an earlier header decided. */
void kofrel_entry_set_link(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_link(kofrel_entry *entry, const char *text);
void kofrel_entry_copy_link_w(kofrel_entry *entry, const wchar_t *text);
int kofrel_entry_update_link_utf8(kofrel_entry *entry, const char *text);

const char *kofrel_entry_sourcepath(kofrel_entry *entry);
void kofrel_entry_copy_sourcepath(kofrel_entry *entry, const char *text);

/* Times. */
int64_t kofrel_entry_atime(kofrel_entry *entry);
long kofrel_entry_atime_nsec(kofrel_entry *entry);
int kofrel_entry_atime_is_set(kofrel_entry *entry);
void kofrel_entry_set_atime(kofrel_entry *entry, int64_t seconds, long nanoseconds);
void kofrel_entry_unset_atime(kofrel_entry *entry);

int64_t kofrel_entry_ctime(kofrel_entry *entry);
long kofrel_entry_ctime_nsec(kofrel_entry *entry);
int kofrel_entry_ctime_is_set(kofrel_entry *entry);
void kofrel_entry_set_ctime(kofrel_entry *entry, int64_t seconds, long nanoseconds);
void kofrel_entry_unset_ctime(kofrel_entry *entry);

int64_t kofrel_entry_mtime(kofrel_entry *entry);
long kofrel_entry_mtime_nsec(kofrel_entry *entry);
int kofrel_entry_mtime_is_set(kofrel_entry *entry);
void kofrel_entry_set_mtime(kofrel_entry *entry, int64_t seconds, long nanoseconds);
void kofrel_entry_unset_mtime(kofrel_entry *entry);

int64_t kofrel_entry_birthtime(kofrel_entry *entry);
long kofrel_entry_birthtime_nsec(kofrel_entry *entry);
int kofrel_entry_birthtime_is_set(kofrel_entry *entry);
void kofrel_entry_set_birthtime(kofrel_entry *entry, int64_t seconds, long nanoseconds);
void kofrel_entry_unset_birthtime(kofrel_entry *entry);

/* Size, ownership, inode, link count. */
int64_t kofrel_entry_size(kofrel_entry *entry);
int kofrel_entry_size_is_set(kofrel_entry *entry);
void kofrel_entry_set_size(kofrel_entry *entry, int64_t size);
void kofrel_entry_unset_size(kofrel_entry *entry);

int64_t kofrel_entry_uid(kofrel_entry *entry);
int64_t kofrel_entry_gid(kofrel_entry *entry);
void kofrel_entry_set_uid(kofrel_entry *entry, int64_t uid);
void kofrel_entry_set_gid(kofrel_entry *entry, int64_t gid);

int64_t kofrel_entry_ino(kofrel_entry *entry);
int64_t kofrel_entry_ino64(kofrel_entry *entry);
void kofrel_entry_set_ino(kofrel_entry *entry, int64_t ino);
void kofrel_entry_set_ino64(kofrel_entry *entry, int64_t ino);

unsigned int kofrel_entry_nlink(kofrel_entry *entry);
void kofrel_entry_set_nlink(kofrel_entry *entry, unsigned int nlink);

/* Mode: file type and permissions. */
mode_t kofrel_entry_mode(kofrel_entry *entry);
mode_t kofrel_entry_filetype(kofrel_entry *entry);
/* The permission bits double as the owner, owning-group and other entries of the access ACL: 0750
   reads there as permsets 7, 5 and 0. */
void kofrel_entry_set_mode(kofrel_entry *entry, mode_t mode);
void kofrel_entry_set_filetype(kofrel_entry *entry, unsigned int type);
void kofrel_entry_set_perm(kofrel_entry *entry, mode_t perm);

/* Device numbers, combined or split into major and minor. */
dev_t kofrel_entry_dev(kofrel_entry *entry);
dev_t kofrel_entry_devmajor(kofrel_entry *entry);
dev_t kofrel_entry_devminor(kofrel_entry *entry);
void kofrel_entry_set_dev(kofrel_entry *entry, dev_t dev);
void kofrel_entry_set_devmajor(kofrel_entry *entry, dev_t major);
void kofrel_entry_set_devminor(kofrel_entry *entry, dev_t minor);

dev_t kofrel_entry_rdev(kofrel_entry *entry);
dev_t kofrel_entry_rdevmajor(kofrel_entry *entry);
dev_t kofrel_entry_rdevminor(kofrel_entry *entry);
void kofrel_entry_set_rdev(kofrel_entry *entry, dev_t rdev);
void kofrel_entry_set_rdevmajor(kofrel_entry *entry, dev_t major);
void kofrel_entry_set_rdevminor(kofrel_entry *entry, dev_t minor);

/* File flags. */
void kofrel_entry_fflags(kofrel_entry *entry, unsigned long *set, unsigned long *clear);
void kofrel_entry_set_fflags(kofrel_entry *entry, unsigned long set, unsigned long clear);
const char *kofrel_entry_copy_fflags_text(kofrel_entry *entry, const char *text);
const wchar_t *kofrel_entry_copy_fflags_text_w(kofrel_entry *entry, const wchar_t *text);
const char *kofrel_entry_fflags_text(kofrel_entry *entry);

/* Conversion to and from the platform's file-status record. */
const struct stat *kofrel_entry_stat(kofrel_entry *entry);
void kofrel_entry_copy_stat(kofrel_entry *entry, const struct stat *st);

/* Access control lists. */
#define KOFREL_ACL_EXECUTE 0x00000001
/* The three permission values line up with one octal digit of a mode, so a base entry moves
   between permset and mode by a shift of 6, 3 or 0 bits alone. */
#define KOFREL_ACL_WRITE 0x00000002
#define KOFREL_ACL_READ 0x00000004

/* The type values are bits, so count, reset, next and the text call accept both together. An add
   call needs exactly one of them and ignores any other value. */
#define KOFREL_ACL_TYPE_ACCESS 0x00000100
#define KOFREL_ACL_TYPE_DEFAULT 0x00000200

/* Tags are plain numbers to compare for equality, not bits to combine. USER and GROUP entries are
   qualified by a name or id. */
#define KOFREL_ACL_USER 10001
/* With the access type, USER_OBJ, GROUP_OBJ and OTHER live in the mode. With the default type, the
   same tags are stored as ordinary records. */
#define KOFREL_ACL_USER_OBJ 10002
#define KOFREL_ACL_GROUP 10003
#define KOFREL_ACL_GROUP_OBJ 10004
/* A mask is a stored record even in the access ACL, so adding one to an entry with no records
   raises its access count from 0 to 4. */
#define KOFREL_ACL_MASK 10005
#define KOFREL_ACL_OTHER 10006

/* Appends the numeric id to named entries, as in "user:alice:rwx:1001". Without a name the id
   already fills the name field, giving "user:1001:rwx", and is not repeated. */
#define KOFREL_ACL_STYLE_EXTRA_ID 0x00000400
/* Prefixes default entries with "default:". Without it, text holding both types does not show
   which entries are defaults. */
#define KOFREL_ACL_STYLE_MARK_DEFAULT 0x00000800

/* Also ends a running walk and drops the cached text. The mode is untouched, so the base access
   permissions survive. */
void kofrel_entry_acl_clear(kofrel_entry *entry);
/* A base access entry overwrites its three mode bits, and its id and name are ignored. Otherwise a
   record with equal type, tag and id is updated: adding user 1001 with permset 7 and then 5 leaves
   one record holding 5. The name takes no part in the match, and the later one replaces the
   earlier. If memory runs out for a new record, nothing is added and no error is reported. */
void kofrel_entry_acl_add_entry(kofrel_entry *entry, int type, int permset, int tag, int id,
                                const char *name);
void kofrel_entry_acl_add_entry_w(kofrel_entry *entry, int type, int permset, int tag, int id,
                                  const wchar_t *name);
/* The explicit length lets the name be a slice of longer text without a terminator, which is how
   the ACL text parser passes it. A null, zero-length or NUL-led name stores no name. */
void kofrel_entry_acl_add_entry_w_len(kofrel_entry *entry, int type, int permset, int tag,
                                      int id, const wchar_t *name, size_t length);
/* One stored access record gives 4 when access entries are wanted, because the three base entries
   are added; with no matching record the result is 0. */
int kofrel_entry_acl_count(kofrel_entry *entry, int want_type);
/* Call this before the first next call, with the same wanted types. It returns the count and
   starts at the owner entry, or leaves the walk idle when there is nothing to list. */
int kofrel_entry_acl_reset(kofrel_entry *entry, int want_type);
/* For access entries the walk yields owner, owning group and other from the current mode, then the
   matching records in the order they were added. The end gives KOFREL_EOF once with type, permset
   and tag zeroed; after that, or without a successful reset, the result is KOFREL_WARN and only
   name and id are written. */
int kofrel_entry_acl_next(kofrel_entry *entry, int want_type, int *type, int *permset, int *tag,
                          int *id, const char **name);
/* Flags join type bits with style bits. Mode 0750 plus user alice with permset 7 gives
   "user::rwx,group::r-x,other::---,user:alice:rwx" for the access type. Returns null when no
   stored record matches. The entry owns the string, and the next text call, accepted add or clear
   releases it. Running out of memory here ends in a fatal error, not a null result. */
const wchar_t *kofrel_entry_acl_text_w(kofrel_entry *entry, int flags);

/* Extended attributes. */
void kofrel_entry_xattr_clear(kofrel_entry *entry);
/* Appends without looking for duplicates, so adding a name twice keeps both. A null name is
   ignored, and a null value keeps the attribute without a value. The bytes are copied by size, so
   they may include zeros. */
void kofrel_entry_xattr_add_entry(kofrel_entry *entry, const char *name, const void *value,
                                  size_t size);
int kofrel_entry_xattr_count(kofrel_entry *entry);
/* Returns the total number of attributes, not the number left in the walk. */
int kofrel_entry_xattr_reset(kofrel_entry *entry);
/* Walks from newest to oldest: a, b, c come back as c, b, a. The position counts back from the end
   of the list, so an addition in mid-walk shifts it: after c, adding d makes the next call return
   c again. The end gives KOFREL_WARN, not KOFREL_EOF as in the ACL walk, with null pointers and
   size 0. */
int kofrel_entry_xattr_next(kofrel_entry *entry, const char **name, const void **value,
                            size_t *size);

/* The ten characters of a long listing plus one that marks an extended ACL. */
const char *kofrel_entry_strmode(kofrel_entry *entry);

/* Hard-link resolver: rewrites, holds back and releases linked entries. */
kofrel_entry_linkresolver *kofrel_entry_linkresolver_new(void);
void kofrel_entry_linkresolver_set_strategy(kofrel_entry_linkresolver *resolver, int format_code);
void kofrel_entry_linkresolver_free(kofrel_entry_linkresolver *resolver);
void kofrel_entry_linkify(kofrel_entry_linkresolver *resolver, kofrel_entry **entry,
                          kofrel_entry **spare);

#ifdef __cplusplus
}
#endif

#endif /* KOFREL_ENTRY_H_INCLUDED */
