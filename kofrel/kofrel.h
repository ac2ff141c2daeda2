/*
 * kofrel.h: archive handles, status codes, errors and the calls shared by
 * every handle kind.
 *
 * Plain C interface; usable from C and C++.  Every handle the library hands
 * out (read, write, disk reader, disk writer) is a kofrel_handle.
 */
#ifndef KOFREL_H_INCLUDED
#define KOFREL_H_INCLUDED

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kofrel_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kofrel_handle kofrel_handle;

/* Version. */
#define KOFREL_VERSION_NUMBER 2008004
#define KOFREL_VERSION_STRING "kofrel 2.8.4"
#define KOFREL_API_VERSION 2
#define KOFREL_API_FEATURE 8

int kofrel_version_number(void);
const char *kofrel_version_string(void);
int kofrel_version_stamp(void);
const char *kofrel_version(void);
int kofrel_api_version(void);
int kofrel_api_feature(void);

/* Status codes; when several steps contribute, the lowest wins. */
#define KOFREL_OK 0
#define KOFREL_EOF 1
#define KOFREL_RETRY (-10)
#define KOFREL_WARN (-20)
#define KOFREL_FAILED (-25)
#define KOFREL_FATAL (-30)

/* Error numbers besides the system's own. */
#define KOFREL_ERRNO_FILE_FORMAT EILSEQ
#define KOFREL_ERRNO_PROGRAMMER EINVAL
#define KOFREL_ERRNO_MISC (-1)

/* Handle-kind tags. */
#define KOFREL_READ_MAGIC 0xDEB0C5U
#define KOFREL_WRITE_MAGIC 0xB0C5C0DEU
#define KOFREL_READ_DISK_MAGIC 0x0BADB0C5U
#define KOFREL_WRITE_DISK_MAGIC 0xC001B0C5U

/* Handle states; a handle is in exactly one. */
#define KOFREL_STATE_NEW 0x0001U
#define KOFREL_STATE_HEADER 0x0002U
#define KOFREL_STATE_DATA 0x0004U
#define KOFREL_STATE_EOF 0x0010U
#define KOFREL_STATE_CLOSED 0x0020U
#define KOFREL_STATE_FATAL 0x8000U
#define KOFREL_STATE_ANY 0xFFFFU

/* Compression codes. */
#define KOFREL_COMPRESSION_NONE 0
#define KOFREL_COMPRESSION_GZIP 1
#define KOFREL_COMPRESSION_BZIP2 2
#define KOFREL_COMPRESSION_COMPRESS 3
#define KOFREL_COMPRESSION_PROGRAM 4
#define KOFREL_COMPRESSION_LZMA 5
#define KOFREL_COMPRESSION_XZ 6
#define KOFREL_COMPRESSION_UU 7
#define KOFREL_COMPRESSION_RPM 8
#define KOFREL_COMPRESSION_ZSTD 9
#define KOFREL_COMPRESSION_LZ4 10

/* Format codes: bits 16 to 23 name the family, the low 16 bits the variant. */
#define KOFREL_FORMAT_BASE_MASK 0xff0000
#define KOFREL_FORMAT_CPIO 0x10000
#define KOFREL_FORMAT_CPIO_POSIX (KOFREL_FORMAT_CPIO | 1)
#define KOFREL_FORMAT_CPIO_BIN_LE (KOFREL_FORMAT_CPIO | 2)
#define KOFREL_FORMAT_CPIO_BIN_BE (KOFREL_FORMAT_CPIO | 3)
#define KOFREL_FORMAT_CPIO_SVR4_NOCRC (KOFREL_FORMAT_CPIO | 4)
#define KOFREL_FORMAT_CPIO_SVR4_CRC (KOFREL_FORMAT_CPIO | 5)
#define KOFREL_FORMAT_SHAR 0x20000
#define KOFREL_FORMAT_SHAR_BASE (KOFREL_FORMAT_SHAR | 1)
#define KOFREL_FORMAT_SHAR_DUMP (KOFREL_FORMAT_SHAR | 2)
#define KOFREL_FORMAT_TAR 0x30000
#define KOFREL_FORMAT_TAR_USTAR (KOFREL_FORMAT_TAR | 1)
#define KOFREL_FORMAT_TAR_PAX_INTERCHANGE (KOFREL_FORMAT_TAR | 2)
#define KOFREL_FORMAT_TAR_PAX_RESTRICTED (KOFREL_FORMAT_TAR | 3)
#define KOFREL_FORMAT_TAR_GNUTAR (KOFREL_FORMAT_TAR | 4)
#define KOFREL_FORMAT_ISO9660 0x40000
#define KOFREL_FORMAT_ISO9660_ROCKRIDGE (KOFREL_FORMAT_ISO9660 | 1)
#define KOFREL_FORMAT_ZIP 0x50000
#define KOFREL_FORMAT_EMPTY 0x60000
#define KOFREL_FORMAT_AR 0x70000
#define KOFREL_FORMAT_AR_GNU (KOFREL_FORMAT_AR | 1)
#define KOFREL_FORMAT_AR_BSD (KOFREL_FORMAT_AR | 2)
#define KOFREL_FORMAT_MTREE 0x80000
#define KOFREL_FORMAT_XAR 0xA0000

/* Accessors: any handle kind, any state. */
int kofrel_errno(kofrel_handle *h);
const char *kofrel_error_string(kofrel_handle *h);
int kofrel_file_count(kofrel_handle *h);
int kofrel_format(kofrel_handle *h);
const char *kofrel_format_name(kofrel_handle *h);
int kofrel_compression(kofrel_handle *h);
const char *kofrel_compression_name(kofrel_handle *h);
int64_t kofrel_position_compressed(kofrel_handle *h);
int64_t kofrel_position_uncompressed(kofrel_handle *h);

/* Error record. */
void kofrel_clear_error(kofrel_handle *h);
void kofrel_set_error(kofrel_handle *h, int error_number, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void kofrel_copy_error(kofrel_handle *dst, kofrel_handle *src);

/* ---- Reading ---------------------------------------------------------- */

/* Client callbacks: the reader returns the size of the next block (0 at the
 * end, negative on error); the skipper returns the bytes it skipped (0 when
 * it cannot); opener and closer return a status. */
typedef ssize_t kofrel_read_callback(kofrel_handle *, void *client_data, const void **block);
typedef int64_t kofrel_skip_callback(kofrel_handle *, void *client_data, int64_t request);
typedef int kofrel_open_callback(kofrel_handle *, void *client_data);
typedef int kofrel_close_callback(kofrel_handle *, void *client_data);

kofrel_handle *kofrel_read_new(void);

int kofrel_read_support_compression_all(kofrel_handle *a);
int kofrel_read_support_compression_bzip2(kofrel_handle *a);
int kofrel_read_support_compression_compress(kofrel_handle *a);
int kofrel_read_support_compression_gzip(kofrel_handle *a);
int kofrel_read_support_compression_lzma(kofrel_handle *a);
int kofrel_read_support_compression_rpm(kofrel_handle *a);
int kofrel_read_support_compression_uu(kofrel_handle *a);
int kofrel_read_support_compression_xz(kofrel_handle *a);
int kofrel_read_support_compression_zstd(kofrel_handle *a);
int kofrel_read_support_compression_lz4(kofrel_handle *a);
/* The bytes are piped through the program `command` (a program name found
 * in PATH, run without arguments).  Without a signature it takes the input
 * as it is; with one, only input that begins with those bytes. */
int kofrel_read_support_compression_program(kofrel_handle *a, const char *command);
int kofrel_read_support_compression_program_signature(kofrel_handle *a, const char *command,
                                                      const void *signature,
                                                      size_t signature_length);

int kofrel_read_support_format_all(kofrel_handle *a);
int kofrel_read_support_format_ar(kofrel_handle *a);
int kofrel_read_support_format_cpio(kofrel_handle *a);
int kofrel_read_support_format_empty(kofrel_handle *a);
int kofrel_read_support_format_tar(kofrel_handle *a);
int kofrel_read_support_format_gnutar(kofrel_handle *a);
int kofrel_read_support_format_iso9660(kofrel_handle *a);
int kofrel_read_support_format_mtree(kofrel_handle *a);
int kofrel_read_support_format_xar(kofrel_handle *a);
int kofrel_read_support_format_zip(kofrel_handle *a);

int kofrel_read_set_format_options(kofrel_handle *a, const char *options);
int kofrel_read_set_filter_options(kofrel_handle *a, const char *options);
int kofrel_read_set_options(kofrel_handle *a, const char *options);

int kofrel_read_open(kofrel_handle *a, void *client_data, kofrel_open_callback *opener,
                     kofrel_read_callback *reader, kofrel_close_callback *closer);
int kofrel_read_open2(kofrel_handle *a, void *client_data, kofrel_open_callback *opener,
                      kofrel_read_callback *reader, kofrel_skip_callback *skipper,
                      kofrel_close_callback *closer);
int kofrel_read_open_filename(kofrel_handle *a, const char *filename, size_t block_size);
int kofrel_read_open_file(kofrel_handle *a, const char *filename, size_t block_size);
int kofrel_read_open_fd(kofrel_handle *a, int fd, size_t block_size);

int kofrel_read_next_header(kofrel_handle *a, kofrel_entry **entry);
int kofrel_read_next_header2(kofrel_handle *a, kofrel_entry *entry);
int64_t kofrel_read_header_position(kofrel_handle *a);

ssize_t kofrel_read_data(kofrel_handle *a, void *buffer, size_t size);
int kofrel_read_data_block(kofrel_handle *a, const void **block, size_t *size, int64_t *offset);
int kofrel_read_data_skip(kofrel_handle *a);
int kofrel_read_data_into_buffer(kofrel_handle *a, void *buffer, ssize_t size);
int kofrel_read_data_into_fd(kofrel_handle *a, int fd);

void kofrel_read_extract_set_skip_file(kofrel_handle *a, dev_t dev, ino_t ino);

/* ---- Writing ---------------------------------------------------------- */

/* The writer returns the bytes it wrote (above 0) or fails. */
typedef ssize_t kofrel_write_callback(kofrel_handle *, void *client_data, const void *buffer,
                                      size_t length);

kofrel_handle *kofrel_write_new(void);
int kofrel_write_set_bytes_per_block(kofrel_handle *a, int bytes_per_block);
int kofrel_write_get_bytes_per_block(kofrel_handle *a);
int kofrel_write_set_bytes_in_last_block(kofrel_handle *a, int bytes_in_last_block);
int kofrel_write_get_bytes_in_last_block(kofrel_handle *a);
int kofrel_write_set_skip_file(kofrel_handle *a, dev_t dev, int64_t ino);

int kofrel_write_set_compression_none(kofrel_handle *a);
int kofrel_write_set_compression_gzip(kofrel_handle *a);
int kofrel_write_set_compression_bzip2(kofrel_handle *a);
int kofrel_write_set_compression_compress(kofrel_handle *a);
int kofrel_write_set_compression_xz(kofrel_handle *a);
int kofrel_write_set_compression_lzma(kofrel_handle *a);
int kofrel_write_set_compression_zstd(kofrel_handle *a);
int kofrel_write_set_compression_lz4(kofrel_handle *a);
/* The archive is piped through the program `command`, and what it prints
 * is the output, unpadded. */
int kofrel_write_set_compression_program(kofrel_handle *a, const char *command);

int kofrel_write_set_format(kofrel_handle *a, int format_code);
int kofrel_write_set_format_by_name(kofrel_handle *a, const char *name);
int kofrel_write_set_format_ar_bsd(kofrel_handle *a);
int kofrel_write_set_format_ar_svr4(kofrel_handle *a);
int kofrel_write_set_format_cpio(kofrel_handle *a);
int kofrel_write_set_format_cpio_newc(kofrel_handle *a);
int kofrel_write_set_format_mtree(kofrel_handle *a);
int kofrel_write_set_format_ustar(kofrel_handle *a);
int kofrel_write_set_format_pax(kofrel_handle *a);
int kofrel_write_set_format_pax_restricted(kofrel_handle *a);
int kofrel_write_set_format_shar(kofrel_handle *a);
int kofrel_write_set_format_shar_dump(kofrel_handle *a);
int kofrel_write_set_format_zip(kofrel_handle *a);

int kofrel_write_set_format_options(kofrel_handle *a, const char *options);
int kofrel_write_set_compressor_options(kofrel_handle *a, const char *options);
int kofrel_write_set_options(kofrel_handle *a, const char *options);

int kofrel_write_open(kofrel_handle *a, void *client_data, kofrel_open_callback *opener,
                      kofrel_write_callback *writer, kofrel_close_callback *closer);
int kofrel_write_open_fd(kofrel_handle *a, int fd);
int kofrel_write_open_filename(kofrel_handle *a, const char *filename);
int kofrel_write_open_file(kofrel_handle *a, const char *filename);

/* Calls dispatched through the handle kind's operation table. */
int kofrel_read_close(kofrel_handle *h);
int kofrel_read_finish(kofrel_handle *h);
int kofrel_write_close(kofrel_handle *h);
int kofrel_write_finish(kofrel_handle *h);
int kofrel_write_header(kofrel_handle *h, kofrel_entry *entry);
int kofrel_write_finish_entry(kofrel_handle *h);
ssize_t kofrel_write_data(kofrel_handle *h, const void *buffer, size_t size);
ssize_t kofrel_write_data_block(kofrel_handle *h, const void *buffer, size_t size,
                                int64_t offset);
/* Writes up to `length` bytes of the current entry's data from the file
 * `fd`, starting at `offset` in it, inside the kernel where the output
 * allows (an archive on a regular file without compression, or a disk
 * writer's regular file).  Returns the bytes written, 0 when this handle
 * cannot take data that way now (write it with kofrel_write_data), or a
 * negative status. */
int64_t kofrel_write_data_from_fd(kofrel_handle *h, int fd, int64_t offset, int64_t length);

/* ---- Disk writer -------------------------------------------------------- */

/* Extraction option bits of the disk writer (and of kofrel_read_extract). */
#define KOFREL_EXTRACT_OWNER 0x0001
#define KOFREL_EXTRACT_PERM 0x0002
#define KOFREL_EXTRACT_TIME 0x0004
#define KOFREL_EXTRACT_NO_OVERWRITE 0x0008
#define KOFREL_EXTRACT_UNLINK 0x0010
#define KOFREL_EXTRACT_ACL 0x0020
#define KOFREL_EXTRACT_FFLAGS 0x0040
#define KOFREL_EXTRACT_XATTR 0x0080
#define KOFREL_EXTRACT_SECURE_SYMLINKS 0x0100
#define KOFREL_EXTRACT_SECURE_NODOTDOT 0x0200
#define KOFREL_EXTRACT_NO_AUTODIR 0x0400
#define KOFREL_EXTRACT_NO_OVERWRITE_NEWER 0x0800
#define KOFREL_EXTRACT_SPARSE 0x1000
/* Refuse absolute paths and absolute hard-link targets. */
#define KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS 0x10000

/* An id look-up answers the id to use for a name (null or empty: none) and
 * the numeric id the entry carries; the cleanup releases its data. */
typedef int64_t kofrel_write_disk_id_lookup(void *private_data, const char *name, int64_t id);
typedef void kofrel_write_disk_lookup_cleanup(void *private_data);

kofrel_handle *kofrel_write_disk_new(void);
int kofrel_write_disk_set_options(kofrel_handle *a, int flags);
int kofrel_write_disk_set_skip_file(kofrel_handle *a, dev_t dev, ino_t ino);
int kofrel_write_disk_set_group_lookup(kofrel_handle *a, void *private_data,
                                       kofrel_write_disk_id_lookup *lookup,
                                       kofrel_write_disk_lookup_cleanup *cleanup);
int kofrel_write_disk_set_user_lookup(kofrel_handle *a, void *private_data,
                                      kofrel_write_disk_id_lookup *lookup,
                                      kofrel_write_disk_lookup_cleanup *cleanup);
int kofrel_write_disk_set_standard_lookup(kofrel_handle *a);
/* The ids the installed look-ups give for a name and an entry's id. */
int64_t kofrel_write_disk_gid(kofrel_handle *a, const char *name, int64_t id);
int64_t kofrel_write_disk_uid(kofrel_handle *a, const char *name, int64_t id);

/* Finishing on helper threads.  With a reporter set, a regular file of at
 * most 256 KiB has its data held in memory, and kofrel_write_finish_entry
 * hands the writing, the owner, the times and the close to threads of the
 * writer's own, returning KOFREL_OK; the caller meanwhile goes on with the
 * next entries.  Where the kernel can refuse symbolic links on the way
 * itself, the file's creation goes to the threads too: its header answers
 * KOFREL_OK at once, and a creation that fails is taken again the ordinary
 * way later on the caller's thread, whose outcome is reported as the
 * header's.  A file whose steps did not all go well is reported to
 * `reporter` on the caller's thread, in the order of the entries, during a
 * later call on this handle (a header, a finish, kofrel_write_disk_wait,
 * close); each step's status is KOFREL_OK or what its call would have
 * returned, with that call's error number and message (data and finish
 * are KOFREL_OK when the header failed).  An entry that meets a file still
 * to be created (the same path, or one inside the other), and whatever
 * looks at an existing file (a replacement, a hard link, the directory
 * fixups at close), first waits for the files handed over.  The working
 * directory must stay as it is while files are handed over.  A null
 * reporter waits for them and turns the threads off. */
struct kofrel_write_disk_report {
    const char *pathname; /* the entry's, as given to kofrel_write_header */
    int data_status;      /* of writing the data */
    int data_errno;
    const char *data_message;
    int finish_status;    /* of kofrel_write_finish_entry */
    int finish_errno;
    const char *finish_message;
    int header_status;    /* of kofrel_write_header, for a deferred creation */
    int header_errno;
    const char *header_message;
};
typedef void kofrel_write_disk_reporter(void *private_data,
                                        const struct kofrel_write_disk_report *report);
int kofrel_write_disk_set_finisher(kofrel_handle *a, kofrel_write_disk_reporter *reporter,
                                   void *private_data);
/* Waits until every file handed over is finished and its report delivered. */
int kofrel_write_disk_wait(kofrel_handle *a);

/* Extraction from a read handle: through its own disk writer configured
 * with `flags`, or through the caller's disk writer. */
int kofrel_read_extract(kofrel_handle *a, kofrel_entry *entry, int flags);
int kofrel_read_extract2(kofrel_handle *a, kofrel_entry *entry, kofrel_handle *disk_writer);
/* The rest of the current entry's data into `disk_writer` (after its header
 * call), as kofrel_read_extract2 moves it, inside the kernel where both
 * ends allow.  Returns KOFREL_OK; a failure of the read handle with its
 * status; or, when the writer failed, its status no worse than
 * KOFREL_WARN with *writer_failed set (may be null) and the message left
 * in the writer. */
int kofrel_read_data_into_writer(kofrel_handle *a, kofrel_handle *disk_writer, int *writer_failed);
void kofrel_read_extract_set_progress_callback(kofrel_handle *a, void (*progress)(void *),
                                               void *user_data);

/* ---- Disk reader -------------------------------------------------------- */

/* A name look-up answers a name owned by the look-up, or null. */
typedef const char *kofrel_name_lookup(void *private_data, int64_t id);
typedef void kofrel_lookup_cleanup(void *private_data);

kofrel_handle *kofrel_read_disk_new(void);
int kofrel_read_disk_set_symlink_logical(kofrel_handle *a);
int kofrel_read_disk_set_symlink_physical(kofrel_handle *a);
int kofrel_read_disk_set_symlink_hybrid(kofrel_handle *a);
int kofrel_read_disk_set_gname_lookup(kofrel_handle *a, void *private_data,
                                      kofrel_name_lookup *lookup,
                                      kofrel_lookup_cleanup *cleanup);
int kofrel_read_disk_set_uname_lookup(kofrel_handle *a, void *private_data,
                                      kofrel_name_lookup *lookup,
                                      kofrel_lookup_cleanup *cleanup);
const char *kofrel_read_disk_gname(kofrel_handle *a, int64_t gid);
const char *kofrel_read_disk_uname(kofrel_handle *a, int64_t uid);
int kofrel_read_disk_set_standard_lookup(kofrel_handle *a);
/* Fills the entry from the file at its source path (or path name), from the
 * descriptor fd when it is not -1, or from the given status record. */
int kofrel_read_disk_entry_from_file(kofrel_handle *a, kofrel_entry *entry, int fd,
                                     const struct stat *st);

#ifdef __cplusplus
}
#endif

#endif /* KOFREL_H_INCLUDED */
