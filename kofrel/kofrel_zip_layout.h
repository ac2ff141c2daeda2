/*
 * kofrel_zip_layout.h: internal to the library.
 *
 * The zip layout as this library reads it (and its writer will write it):
 * signatures, the fields of the local file header, the data descriptor,
 * the extra-field records understood, the general-purpose flags and the
 * compression methods with their names.  All numbers are little-endian.
 */
#ifndef KOFREL_ZIP_LAYOUT_H_INCLUDED
#define KOFREL_ZIP_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace kofrel::zip {

/* Every signature is "PK" and two small numbers. */
inline constexpr std::string_view local_signature{"PK\x03\x04", 4};
inline constexpr std::string_view central_signature{"PK\x01\x02", 4};
inline constexpr std::string_view end_signature{"PK\x05\x06", 4};
inline constexpr std::string_view descriptor_signature{"PK\x07\x08", 4};
/* The marker at the start of a single-segment split archive. */
inline constexpr std::string_view split_marker{"PK00", 4};
/* The start of an executable, possibly a self-extracting archive. */
inline constexpr std::string_view executable_magic{"MZ", 2};

/* Local file header: 30 bytes, then the name and the extra field. */
namespace local {
inline constexpr size_t size = 30;
inline constexpr size_t version = 4;   /* 1 byte: major * 10 + minor */
inline constexpr size_t system = 5;    /* 1 byte: host system */
inline constexpr size_t flags = 6;     /* 2 bytes */
inline constexpr size_t method = 8;    /* 2 bytes */
inline constexpr size_t dos_time = 10; /* 2 bytes */
inline constexpr size_t dos_date = 12; /* 2 bytes */
inline constexpr size_t crc32 = 14;
inline constexpr size_t compressed_size = 18;
inline constexpr size_t uncompressed_size = 22;
inline constexpr size_t name_length = 26;  /* 2 bytes */
inline constexpr size_t extra_length = 28; /* 2 bytes */
} // namespace local

/* Data descriptor after a member's data: an optional signature, the
 * CRC-32, then both sizes, 4 bytes each, or 8 each after a ZIP64 header. */
namespace descriptor {
inline constexpr size_t size = 16;       /* with signature, 32-bit sizes */
inline constexpr size_t zip64_size = 24; /* with signature, 64-bit sizes */
} // namespace descriptor

/* Central directory file header: 46 bytes, then the name, the extra field
 * and the comment. */
namespace central {
inline constexpr size_t size = 46;
inline constexpr size_t version_made_by = 4; /* 2 bytes: host system (high), version (low) */
inline constexpr size_t version_needed = 6;  /* 2 bytes */
inline constexpr size_t flags = 8;           /* 2 bytes */
inline constexpr size_t method = 10;         /* 2 bytes */
inline constexpr size_t dos_time = 12;       /* 2 bytes */
inline constexpr size_t dos_date = 14;       /* 2 bytes */
inline constexpr size_t crc32 = 16;
inline constexpr size_t compressed_size = 20;
inline constexpr size_t uncompressed_size = 24;
inline constexpr size_t name_length = 28;         /* 2 bytes */
inline constexpr size_t extra_length = 30;        /* 2 bytes */
inline constexpr size_t comment_length = 32;      /* 2 bytes */
inline constexpr size_t disk_number = 34;         /* 2 bytes */
inline constexpr size_t internal_attributes = 36; /* 2 bytes */
inline constexpr size_t external_attributes = 38; /* Unix mode in the high half */
inline constexpr size_t local_header_offset = 42;
} // namespace central

/* End of central directory record: 22 bytes, then the archive comment. */
namespace end {
inline constexpr size_t size = 22;
inline constexpr size_t disk_number = 4;    /* 2 bytes */
inline constexpr size_t directory_disk = 6; /* 2 bytes */
inline constexpr size_t disk_entries = 8;   /* 2 bytes */
inline constexpr size_t total_entries = 10; /* 2 bytes */
inline constexpr size_t directory_size = 12;
inline constexpr size_t directory_offset = 16;
inline constexpr size_t comment_length = 20; /* 2 bytes */
} // namespace end

/* ZIP64 end of central directory record (56 bytes here, without the
 * extensible data), and the locator (20 bytes) that points at it from just
 * before the end record. */
inline constexpr std::string_view zip64_end_signature{"PK\x06\x06", 4};
inline constexpr std::string_view zip64_locator_signature{"PK\x06\x07", 4};
/* A digital signature record may end the central directory: its
 * signature, a 2-byte data size, then the data. */
inline constexpr std::string_view signature_record_signature{"PK\x05\x05", 4};
inline constexpr size_t signature_record_head = 6;
namespace zip64_end {
inline constexpr size_t size = 56;
inline constexpr size_t record_size = 4; /* 8 bytes: the size of what follows it */
inline constexpr size_t version_made_by = 12; /* 2 bytes */
inline constexpr size_t version_needed = 14;  /* 2 bytes */
inline constexpr size_t disk_number = 16;
inline constexpr size_t directory_disk = 20;
inline constexpr size_t disk_entries = 24;     /* 8 bytes */
inline constexpr size_t total_entries = 32;    /* 8 bytes */
inline constexpr size_t directory_size = 40;   /* 8 bytes */
inline constexpr size_t directory_offset = 48; /* 8 bytes */
} // namespace zip64_end
namespace zip64_locator {
inline constexpr size_t size = 20;
inline constexpr size_t end_disk = 4;
inline constexpr size_t end_offset = 8; /* 8 bytes */
inline constexpr size_t disk_count = 16;
} // namespace zip64_locator

/* Versions, as major * 10 + minor, and the host system of Unix. */
inline constexpr unsigned version_deflate = 20;
inline constexpr unsigned version_zip64 = 45;
inline constexpr unsigned system_unix = 3;
inline constexpr unsigned system_darwin = 19; /* records Unix modes too */

/* A 16-bit entry count of 0xFFFF says the real one is in the ZIP64 end
 * record. */
inline constexpr uint16_t count_in_zip64 = 0xFFFF;

/* General-purpose flags. */
inline constexpr unsigned flag_encrypted = 0x0001;
inline constexpr unsigned flag_descriptor = 0x0008; /* sizes and CRC follow the data */
inline constexpr unsigned flag_utf8_name = 0x0800;

/* Compression methods handled. */
inline constexpr unsigned method_stored = 0;
inline constexpr unsigned method_deflated = 8;

/* Extra-field records: a 2-byte id, a 2-byte data size, then the data. */
inline constexpr size_t extra_head_size = 4;
inline constexpr uint16_t extra_zip64 = 0x0001;     /* uncompressed (8), compressed (8) */
inline constexpr uint16_t extra_timestamp = 0x5455; /* "UT": flags, then 32-bit times */
inline constexpr uint16_t extra_unix_owner = 0x7855; /* "Ux": uid (2), gid (2) */
inline constexpr unsigned timestamp_mtime = 1, timestamp_atime = 2, timestamp_ctime = 4;

/* A 32-bit size of 0xFFFFFFFF says the real one is in the ZIP64 record. */
inline constexpr uint32_t size_in_zip64 = 0xFFFFFFFF;

/* What a format name calls a compression method. */
constexpr const char *method_name(unsigned method) {
    constexpr const char *names[] = {"uncompressed", "shrinking", "reduced-1",
                                     "reduced-2",    "reduced-3", "reduced-4",
                                     "imploded",     "reserved",  "deflation"};
    return method < std::size(names) ? names[method] : "??";
}

} // namespace kofrel::zip

#endif /* KOFREL_ZIP_LAYOUT_H_INCLUDED */
