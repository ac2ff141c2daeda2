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
