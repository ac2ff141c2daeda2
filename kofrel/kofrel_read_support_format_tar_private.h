/*
 * kofrel_read_support_format_tar_private.h: internal to the tar reader.
 *
 * The reader's limits, its state, and the functions that the header core
 * (kofrel_read_support_format_tar.cpp) and the extension parsers
 * (kofrel_read_support_format_tar_pax.cpp: pax headers, ACL headers, GNU
 * sparse maps) share.  The layout of a header is in kofrel_tar_layout.h.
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
#include "kofrel_read_toolkit.h"
#include "kofrel_tar_layout.h"

namespace tar_reader {

using kofrel::field;
using kofrel::field_number;
using kofrel::number_parser;
using namespace kofrel::tar; /* the layout */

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

/* What messages call a damaged or a truncated archive. */
inline constexpr const char *damaged_archive = "Damaged tar archive";
inline constexpr const char *truncated_archive = "Truncated tar archive";

/* Zero bytes that complete `size` (not negative) to whole blocks. */
constexpr int64_t padding_for(int64_t size) {
    return static_cast<int64_t>((block_size - static_cast<uint64_t>(size) % block_size) %
                                block_size);
}

/* A read-only view of one 512-byte header block. */
class header_view : public kofrel::header_view {
public:
    using kofrel::header_view::header_view;
    char typeflag() const { return at(typeflag_field.offset); }
};

/* ---- Numbers and checksums (no I/O) ------------------------------------- */

constexpr bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

/* A numeric header field's value, and whether the field holds a number:
 * base-256 when the first byte has bit 7 set, else octal digits, with an
 * optional "-", between blanks and NULs.  A field of nothing but blanks
 * and NULs is a well-formed 0, which old writers leave in unused fields.
 * The syntax in which the reader's number_parser reads every header field. */
field_number parse_numeric_field(std::string_view field);
/* The value alone, for fields whose form is checked otherwise. */
int64_t tar_atol(std::string_view field);
/* A decimal pax value: leading blanks, an optional "-", then the digits up
 * to the first other character, saturated: what follows them is ignored. */
int64_t tar_atol10(std::string_view text);

/* The stored checksum matches the unsigned or the signed byte sum. */
bool checksum(const header_view &h);
bool kofrel_block_is_null(const void *block);
/* What the bidder makes of one block: 0 for none, 50 for an old header,
 * 106 for ustar and GNU, 10 for an end-of-archive block. */
int tar_bid_block(const void *block);
/* The bid of an old header: a matching checksum and plausible fields. */
inline constexpr int old_header_bid = kofrel::bid::checksum + kofrel::bid::plausible_fields;

/* ---- Reader state ------------------------------------------------------- */

struct sparse_block {
    int64_t offset;
    int64_t remaining;
};

/* The numbering of the synthesised device and inode numbers, kept per
 * handle: handles on other threads neither race on it nor see each other's
 * entries in their numbers. */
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
    synthetic_ids ids;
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
/* Reports a size out of range (negative, or with padding that would
 * overflow: beyond max_entry_size) as damage; KOFREL_FATAL. */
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
