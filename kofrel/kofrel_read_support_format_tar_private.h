/*
 * kofrel_read_support_format_tar_private.h: internal to the tar reader.
 *
 * The on-disk layout of a tar header block, the reader's state, and the
 * functions that the header core (kofrel_read_support_format_tar.cpp) and
 * the extension parsers (kofrel_read_support_format_tar_pax.cpp: pax
 * headers, ACL headers, GNU sparse maps) share.
 */
#ifndef KOFREL_READ_SUPPORT_FORMAT_TAR_PRIVATE_H_INCLUDED
#define KOFREL_READ_SUPPORT_FORMAT_TAR_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel_read_private.h"

namespace tar_reader {

/* ---- On-disk layout ----------------------------------------------------- */

/* Every header and every unit of data occupies blocks of this size. */
inline constexpr size_t block_size = 512;

struct field {
    size_t offset;
    size_t width;
    const char *name = nullptr; /* numeric fields: what a message calls them */
};

/* ustar header; the old (v7) header uses the fields up to `linkname`. */
inline constexpr field name_field{0, 100};
inline constexpr field mode_field{100, 8, "mode"};
inline constexpr field uid_field{108, 8, "uid"};
inline constexpr field gid_field{116, 8, "gid"};
inline constexpr field size_field{124, 12, "size"};
inline constexpr field mtime_field{136, 12, "mtime"};
inline constexpr field checksum_field{148, 8};
inline constexpr field typeflag_field{156, 1};
inline constexpr field linkname_field{157, 100};
inline constexpr field magic_field{257, 6};
inline constexpr field version_field{263, 2};
inline constexpr field uname_field{265, 32};
inline constexpr field gname_field{297, 32};
inline constexpr field rdevmajor_field{329, 8, "devmajor"};
inline constexpr field rdevminor_field{337, 8, "devminor"};
inline constexpr field prefix_field{345, 155};

/* GNU header: the same up to offset 345, then these. */
inline constexpr field gnu_atime_field{345, 12, "atime"};
inline constexpr field gnu_ctime_field{357, 12, "ctime"};
inline constexpr field gnu_sparse_field{386, 96};
inline constexpr field gnu_isextended_field{482, 1};
inline constexpr field gnu_realsize_field{483, 12, "realsize"};

/* Old GNU sparse slots: a 12-byte offset and a 12-byte length each; four
 * in the header, 21 in each extension block, whose flag byte says whether
 * another extension block follows. */
inline constexpr size_t sparse_slot_size = 24;
inline constexpr field sparse_slot_offset{0, 12, "sparse offset"};
inline constexpr field sparse_slot_numbytes{12, 12, "sparse numbytes"};
inline constexpr size_t header_sparse_slots = 4;
inline constexpr size_t extension_sparse_slots = 21;
inline constexpr field extension_isextended_field{504, 1};

/* Magic and version, compared together over magic_field and version_field. */
inline constexpr std::string_view ustar_magic_version{"ustar\0" "00", 8};
inline constexpr std::string_view gnu_magic_version{"ustar  \0", 8};
inline constexpr std::string_view ustar_magic{"ustar", 5};

/* Solaris ACL header body: an octal type number, then the text. */
inline constexpr uint32_t solaris_acl_type_posix = 01000000;
inline constexpr uint32_t solaris_acl_type_nfsv4 = 03000000;

/* ---- Limits on what an archive may ask for ------------------------------ */

/* GNU long name and long link bodies; exactly this much is accepted. */
inline constexpr int64_t max_long_name_size = int64_t{1} << 20;
/* pax extended and global headers and Solaris ACL bodies. */
inline constexpr int64_t max_extended_header_size = int64_t{64} << 20;
/* Special headers (long names, pax, ACL, volume labels) before one entry. */
inline constexpr int max_special_headers = 32;
/* Blocks in one sparse map (16 bytes each in memory). */
inline constexpr size_t max_sparse_blocks = size_t{1} << 22;
/* A data size is usable when it and its padding fit in a signed 64-bit
 * count. */
inline constexpr int64_t max_entry_size = INT64_MAX - static_cast<int64_t>(block_size - 1);

/* Zero bytes that complete `size` (not negative) to whole blocks. */
constexpr int64_t padding_for(int64_t size) {
    return static_cast<int64_t>((block_size - static_cast<uint64_t>(size) % block_size) %
                                block_size);
}

/* A read-only view of one 512-byte header block. */
class header_view {
public:
    explicit header_view(const void *bytes) : bytes_(static_cast<const char *>(bytes)) {}

    const char *bytes() const { return bytes_; }
    std::string_view raw(field f) const { return {bytes_ + f.offset, f.width}; }
    /* A text field up to its first NUL, or its full width. */
    std::string_view text(field f) const;
    bool is_empty(field f) const { return bytes_[f.offset] == '\0'; }
    char typeflag() const { return bytes_[typeflag_field.offset]; }

private:
    const char *bytes_;
};

/* ---- Numbers and checksums (no I/O) ------------------------------------- */

constexpr bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

/* A numeric header field's value, and whether the field holds a number:
 * base-256 when the first byte has bit 7 set, else octal digits, with an
 * optional "-", between blanks and NULs.  A field of nothing but blanks
 * and NULs is a well-formed 0, which old writers leave in unused fields. */
struct field_number {
    int64_t value;
    bool well_formed;
};
field_number parse_numeric_field(std::string_view field);
/* The value alone, for fields whose form is checked otherwise. */
int64_t tar_atol(std::string_view field);
int64_t tar_atol8(std::string_view field);
int64_t tar_atol256(std::string_view field);

/* Parses the numeric fields of one header block (or of one block of
 * sparse slots), remembering the first field that does not hold a number:
 * the block is checked once, after all its fields are parsed, so that no
 * field is used cut short or read as 0 without notice. */
class number_parser {
public:
    int64_t parse(std::string_view bytes, const char *name);
    int64_t parse(const header_view &h, field f) { return parse(h.raw(f), f.name); }
    bool ok() const { return bad_name_ == nullptr; }
    /* The first bad field as a damaged header: KOFREL_ERRNO_FILE_FORMAT,
     * KOFREL_FATAL. */
    int report(kofrel_read *a) const;

private:
    const char *bad_name_ = nullptr;
    kofrel_field_text bad_text_{""};
};
/* A decimal pax value: leading blanks, an optional "-", digits. */
int64_t tar_atol10(std::string_view text);
/* The digits of the given base (8 or 10) from text[i] on, saturating at
 * INT64_MAX; i ends at the first other character. */
uint64_t parse_digits(std::string_view text, size_t &i, unsigned base);

/* The stored checksum matches the unsigned or the signed byte sum. */
bool checksum(const header_view &h);
bool kofrel_block_is_null(const void *block);
/* What the bidder makes of one block: 0 for none, 50 for an old header,
 * 106 for ustar and GNU, 10 for an end-of-archive block. */
int tar_bid_block(const void *block);

/* ---- Reader state ------------------------------------------------------- */

struct sparse_block {
    int64_t offset;
    int64_t remaining;
};

/* Process-wide numbering of the synthesised device and inode numbers. */
struct synthetic_ids {
    int64_t default_dev = 0;
    int64_t default_inode = 0;
};
struct entry_ids {
    int64_t dev;
    int64_t ino;
};
/* Device default_dev + 1 and the next inode, wrapping to a new device
 * after 65535 inodes. */
entry_ids next_synthetic_ids(synthetic_ids &counters);

struct tar_state : kofrel_state {
    std::string acl_text;
    std::string entry_pathname;
    std::string entry_pathname_override;
    std::string entry_linkpath;
    std::string entry_uname, entry_gname;
    std::string longlink;
    std::string longname;
    std::string pax_header;
    std::string pax_global;
    std::string line;
    bool pax_hdrcharset_binary = false;
    /* A pax header declared a sparse file's full size; its "size" then
     * describes only the stored bytes. */
    bool pax_sparse_realsize = false;
    std::vector<wchar_t> pax_entry;

    int32_t header_recursion_depth = 0;
    int64_t entry_bytes_remaining = 0;
    int64_t entry_padding = 0;
    int64_t realsize = -1;
    std::deque<sparse_block> sparse_list;
    int64_t sparse_offset = -1, sparse_numbytes = -1;
    int32_t sparse_gnu_major = 0, sparse_gnu_minor = 0;
    bool sparse_gnu_pending = false;
};

/* ---- Shared between the core and the extension parsers ------------------ */

/* Reads one header and, for special headers, the header they apply to. */
int tar_read_header(kofrel_read *a, tar_state *tar, kofrel_entry *entry);
/* Reads the body of a special header, `size` bytes (at most limit), into
 * out. */
int read_body_to_string(kofrel_read *a, std::string &out, int64_t size, int64_t limit);
/* Rejects a negative size or one whose padding would overflow. */
bool entry_size_ok(int64_t size);
/* Reports a size out of range: KOFREL_ERRNO_FILE_FORMAT, KOFREL_FATAL. */
int invalid_size(kofrel_read *a, const char *what, int64_t size);

/* Special headers whose body, of body_size bytes, follows. */
int header_pax_extensions(kofrel_read *a, tar_state *tar, kofrel_entry *entry,
                          int64_t body_size);
int header_pax_global(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size);
int header_Solaris_ACL(kofrel_read *a, tar_state *tar, kofrel_entry *entry, int64_t body_size);
/* Applies one pax body to the entry. */
int pax_header(kofrel_read *a, tar_state *tar, kofrel_entry *entry, std::string &body);

/* Sparse maps. */
void gnu_clear_sparse_list(tar_state *tar);
/* Appends a block after checking it: not negative, not before the end of
 * the previous block, and not beyond the cap on the number of blocks. */
int gnu_add_sparse_entry(kofrel_read *a, tar_state *tar, int64_t offset, int64_t length);
/* Every block lies within the file's full size. */
int gnu_sparse_check_realsize(kofrel_read *a, tar_state *tar);
int gnu_sparse_old_read(kofrel_read *a, tar_state *tar, const header_view &h);
int gnu_sparse_10_read(kofrel_read *a, tar_state *tar);

/* ---- Text decoders (no I/O) --------------------------------------------- */

/* pax time: optional "-", seconds, optional fraction of up to 9 digits.
 * The fraction counts towards the past for negative times, as the writers
 * mean it ("-1.5" is 1.5 seconds before the epoch). */
struct pax_time_value {
    int64_t seconds;
    long nanoseconds;
};
pax_time_value pax_time(std::string_view text);
/* UTF-8 to wide text in out (NUL-terminated); null on a malformed lead
 * byte or a truncated sequence. */
const wchar_t *utf8_decode(std::vector<wchar_t> &out, std::string_view text);
std::string base64_decode(std::string_view text);
std::string url_decode(std::string_view text);

} // namespace tar_reader

#endif /* KOFREL_READ_SUPPORT_FORMAT_TAR_PRIVATE_H_INCLUDED */
