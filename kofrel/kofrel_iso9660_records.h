/*
 * kofrel_iso9660_records.h: internal to the library.
 *
 * The on-disk layout of CD and DVD images and the parsing that needs no
 * I/O: the volume descriptors and the bid over them, directory records,
 * the two date forms, the name rules of plain and Joliet identifiers, and
 * the System Use entries with their Rock Ridge fields.  Everything here
 * works on bytes, so that tests can feed it buffers; the reader
 * (kofrel_read_support_format_iso9660.cpp) does the reading.
 */
#ifndef KOFREL_ISO9660_RECORDS_H_INCLUDED
#define KOFREL_ISO9660_RECORDS_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kofrel::iso9660 {

using bytes = std::span<const unsigned char>;

/* ---- Volume descriptors ------------------------------------------------- */

inline constexpr size_t descriptor_size = 2048;
/* Sixteen sectors of system area come before the first descriptor. */
inline constexpr size_t system_area_size = 16 * descriptor_size;
/* What the bid looks at: the system area and eight descriptors. */
inline constexpr size_t bid_window = system_area_size + 8 * descriptor_size;

namespace descriptor {
inline constexpr size_t type = 0;
inline constexpr size_t identifier = 1; /* "CD001" */
inline constexpr size_t version = 6;
inline constexpr size_t unused_7 = 7;
inline constexpr size_t reserved_72 = 72; /* 8 bytes; a partition's location */
inline constexpr size_t partition_le = 72;
inline constexpr size_t partition_be = 76;
inline constexpr size_t volume_blocks = 80;
inline constexpr size_t escapes = 88; /* 32 bytes */
inline constexpr size_t block_size = 128;
inline constexpr size_t path_table_l = 140;
inline constexpr size_t path_table_m = 148; /* big-endian */
inline constexpr size_t root_record = 156;
inline constexpr size_t structure_version = 881;
inline constexpr size_t reserved_882 = 882;
inline constexpr size_t reserved_1395 = 1395; /* to the end */

inline constexpr unsigned type_boot = 0, type_primary = 1, type_supplementary = 2,
                          type_partition = 3, type_terminator = 255;
inline constexpr std::string_view standard_identifier = "CD001";
} // namespace descriptor

struct root_extent {
    uint32_t location = 0; /* in logical blocks */
    uint32_t size = 0;
};

/* What the descriptors say of the volume. */
struct volume {
    uint32_t block_size = 0;
    uint32_t blocks = 0;
    uint64_t size = 0; /* bytes */
    bool has_primary = false;
    root_extent primary;
    int joliet_level = 0; /* 0: no Joliet volume */
    root_extent joliet;
};

/* An image's first sector is its system area: zeros, boot code or a
 * partition table.  True when `first` (first_sector_size bytes) holds the
 * magic of a tar, cpio, zip, ar or xar header instead. */
inline constexpr size_t first_sector_size = 512;
bool is_other_archive_header(bytes first);

/* Examines the descriptors in `window` (the image from its start, up to
 * bid_window bytes) and fills `v`; the bid: 48 when a primary descriptor
 * and the set terminator were found and the root lies past the
 * descriptors, 0 otherwise. */
int bid_descriptors(bytes window, volume &v);

/* ---- Directory records -------------------------------------------------- */

namespace record {
inline constexpr size_t length = 0;
inline constexpr size_t location = 2;
inline constexpr size_t data_length = 10;
inline constexpr size_t date = 18; /* 7 bytes */
inline constexpr size_t flags = 25;
inline constexpr size_t identifier_length = 32;
inline constexpr size_t identifier = 33;
inline constexpr size_t min_size = 34;

inline constexpr unsigned flag_directory = 0x02;
inline constexpr unsigned flag_multi_extent = 0x80;
} // namespace record

/* One directory record's fields, viewing its bytes. */
struct directory_record {
    uint32_t location = 0;
    uint32_t size = 0;
    unsigned flags = 0;
    std::optional<int64_t> recorded; /* recording time; none when not recorded */
    std::string_view identifier;
    bytes system_use;

    bool is_directory() const { return (flags & record::flag_directory) != 0; }
    bool continues() const { return (flags & record::flag_multi_extent) != 0; }
    /* The "." and ".." records of a directory. */
    bool is_self_or_parent() const {
        return identifier.size() == 1 && (identifier[0] == '\0' || identifier[0] == '\1');
    }
};

enum class record_error { none, bad_length, bad_identifier_length };

/* Parses the record at the start of `rec` (which holds at least its
 * length byte's worth of bytes, as the caller checked). */
record_error parse_directory_record(bytes rec, directory_record &out);

/* ---- Dates -------------------------------------------------------------- */

/* The 7-byte form of directory records: years since 1900, month, day,
 * hour, minute, second, offset from GMT in 15-minute units.  None when
 * all bytes are zero (not recorded). */
std::optional<int64_t> short_date(const unsigned char *p);
/* The 17-byte form of descriptors and Rock Ridge: 16 ASCII digits and the
 * offset byte.  None when not recorded (all digits "0", or all bytes 0)
 * or not digits. */
std::optional<int64_t> long_date(const unsigned char *p);

/* ---- Names -------------------------------------------------------------- */

/* A plain identifier as a name: ";1" and then a final "." dropped, cut at
 * the first NUL. */
std::string plain_name(std::string_view identifier);
/* A Joliet identifier (UCS-2 big-endian, at most 103 characters used) as
 * UTF-8; false when it holds a NUL or a character that has no UTF-8 form. */
bool joliet_name(std::string_view identifier, std::string &out);
/* A name that may stand as one component of an extracted path: not empty,
 * not "." or "..", and without "/" or NUL. */
bool is_safe_component(std::string_view name);

/* ---- System Use entries and Rock Ridge ---------------------------------- */

/* Longest name and link target taken from NM and SL entries; longer ones
 * (split over many entries) make the record unusable. */
inline constexpr size_t max_name_length = 4096;
inline constexpr size_t max_target_length = 16384;

struct continuation {
    uint32_t location = 0; /* logical block */
    uint32_t offset = 0;   /* within the block */
    uint32_t size = 0;
};

/* What the System Use entries of one file say, over its record's area
 * and any continuation areas. */
struct rock_ridge {
    bool seen = false; /* some Rock Ridge entry */
    std::optional<mode_t> mode;
    std::optional<uint32_t> nlink, uid, gid, serial;
    std::optional<uint64_t> rdev;
    std::optional<int64_t> birthtime, mtime, atime, ctime;
    bool has_name = false, name_continues = false;
    std::string name;
    bool has_target = false, target_continues = false;
    std::string target;
    bool target_slash_due = false; /* the next SL starts a new component */
    bool overlong = false; /* name or target past its limit */
    std::optional<uint32_t> child_link; /* CL: where the relocated directory lies */
    bool relocated = false;             /* RE: this directory was moved here */
    bool zisofs = false;
    unsigned zisofs_log2 = 0;
    uint32_t zisofs_size = 0;
    std::optional<continuation> next_area; /* CE */
};

/* The skip length of an "SP" entry at the start of the root's area, or
 * none when the area does not start with one (no SUSP on the volume). */
std::optional<unsigned> susp_in_use(bytes area);

/* Applies the entries of one System Use area (or continuation area) to
 * `rr`.  The walk stops at the first malformed entry and at "ST". */
void walk_system_use(bytes area, rock_ridge &rr);

} // namespace kofrel::iso9660

#endif /* KOFREL_ISO9660_RECORDS_H_INCLUDED */
