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

#ifdef __cplusplus
}
#endif

#endif /* KOFREL_H_INCLUDED */
