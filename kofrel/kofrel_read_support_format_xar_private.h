/*
 * kofrel_read_support_format_xar_private.h: internal to the library.
 *
 * The xar reader in two modules.  The table of contents (TOC) is an XML
 * document that describes every file; kofrel_read_support_format_xar_toc.cpp
 * parses it into the file records below, does the checks that need the
 * whole list (hard-link groups, the order of ids, path names built from
 * checked components), and does no I/O of its own: it pulls the XML text
 * from a source its caller gives, so that it can be tested on text in
 * memory.  kofrel_read_support_format_xar.cpp reads the fixed header,
 * inflates the TOC into the parser, verifies the TOC's checksum and hands
 * out one entry per record with its data decoded from the heap.
 */
#ifndef KOFREL_READ_SUPPORT_FORMAT_XAR_PRIVATE_H_INCLUDED
#define KOFREL_READ_SUPPORT_FORMAT_XAR_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kofrel::xar {

/* ---- Header layout (all numbers big-endian) ------------------------------- */

inline constexpr std::string_view magic = "xar!";
inline constexpr size_t header_size = 28;
inline constexpr unsigned header_version = 1;
namespace header {
inline constexpr size_t magic = 0;              /* 4 bytes */
inline constexpr size_t size = 4;               /* 2 bytes: 28 */
inline constexpr size_t version = 6;            /* 2 bytes: 1 */
inline constexpr size_t toc_compressed = 8;     /* 8 bytes */
inline constexpr size_t toc_uncompressed = 16;  /* 8 bytes */
inline constexpr size_t checksum_algorithm = 24; /* 4 bytes: 0 none, 1 SHA-1, 2 MD5 */
} // namespace header

/* ---- Limits ------------------------------------------------------------------ */

/* The TOC is held by no one whole, but its records are: a declared size
 * beyond this is refused before anything is allocated for it. */
inline constexpr uint64_t max_toc_size = uint64_t{64} << 20;
/* Files and extended attributes together.  A real TOC spends a few hundred
 * bytes of XML on each; a hostile one spends a dozen on an empty record
 * that takes far more in memory. */
inline constexpr size_t max_records = size_t{1} << 20;
/* A path name built from the nested records, and a symbolic-link target;
 * the text kept of any one element is one byte more, so that a longer one
 * is known to be too long. */
inline constexpr size_t max_path = 65536;
inline constexpr size_t max_element_text = max_path + 1;

/* ---- Records ------------------------------------------------------------------ */

enum class encoding : uint8_t { none, zlib, bzip2, lzma, xz };
enum class digest : uint8_t { none, sha1, md5, sha256, sha512 };

/* Bytes in a digest of the algorithm (0 for none). */
size_t digest_length(digest algorithm);

/* A checksum the TOC states: the algorithm and the value's bytes, which
 * are not well formed when the text is not all pairs of hexadecimal
 * digits (such a value never matches). */
struct checksum {
    digest algorithm = digest::none;
    bool well_formed = true;
    std::string value;
};

/* Where a file's data, or an attribute's value, lies in the heap, and what
 * it decodes to. */
struct heap_region {
    int64_t length = 0; /* stored bytes */
    int64_t offset = 0; /* from the start of the heap */
    int64_t size = 0;   /* decoded bytes */
    encoding coding = encoding::none;
    checksum archived;  /* over the stored bytes */
    checksum extracted; /* over the decoded bytes */
};

struct attribute {
    uint64_t id = 0;
    heap_region region;
    std::string name;
    std::string fstype;
};

/* What a file record's TOC entry said, as bits. */
enum presence : uint32_t {
    has_data = 0x1,
    has_name = 0x2,
    has_symlink = 0x4,
    has_time = 0x8,
    has_user = 0x10,
    has_group = 0x20,
    has_mode = 0x40,
    has_type = 0x80,
    has_dev = 0x100,
    has_devmajor = 0x200,
    has_devminor = 0x400,
    has_inode = 0x800,
    has_fflags = 0x1000,
    has_xattr = 0x2000,
    has_acl = 0x4000,
};

inline constexpr uint32_t no_record = UINT32_MAX;

struct file_record {
    uint64_t id = 0;
    uint32_t parent = no_record; /* index of the enclosing record */
    uint32_t presence = 0;
    heap_region data;
    std::string name; /* this record's own component, decoded */
    std::string symlink;
    std::string uname, gname;
    std::string fflags; /* flag names joined by "," */
    bool text_too_long = false; /* its name or link target did not fit */
    int64_t atime = 0, mtime = 0, ctime = 0;
    bool has_ctime = false;
    int64_t uid = 0, gid = 0;
    mode_t type = S_IFREG;
    mode_t perm = 0;       /* with has_mode */
    int64_t dev = 0, ino = 0;
    int64_t rdevmajor = 0, rdevminor = 0;
    uint64_t link_group = 0; /* the id of the link source it names; 0: none */
    bool link_source = false;
    uint32_t nlink = 1;
    uint32_t subdirs = 0;
    uint32_t hardlink_source = no_record; /* index, once groups are resolved */
    std::vector<attribute> attributes;    /* in increasing id */
};

struct toc {
    std::vector<file_record> files; /* in document order */
    std::vector<uint32_t> by_id;    /* indices of files in increasing id, ties in document order */
    int64_t checksum_offset = 0;
    int64_t checksum_size = 0;
};

/* ---- Parsing the TOC ------------------------------------------------------------ */

/* Hands out the TOC's XML text: up to `size` bytes into `buffer`, 0 at the
 * end, or when the source failed (it keeps why).  Must not throw. */
using toc_source = size_t (*)(void *context, char *buffer, size_t size);

enum class toc_status {
    ok,
    xml_error,         /* the message is the parser's */
    document_type,     /* a DTD, the way to entities: never in a real TOC */
    entity_reference,
    too_many_records,
    no_memory,
    no_parser,         /* the XML reader could not be made */
    no_library,        /* libxml2 could not be loaded: the message says why */
};

struct toc_outcome {
    toc_status status = toc_status::ok;
    std::string message;
};

/* Parses the XML from `source` into `out` (files, hard links resolved,
 * the order of ids).  Files without times get `now`. */
toc_outcome parse_toc(toc_source source, void *context, int64_t now, toc &out) noexcept;

/* A record's path name from the checked components of it and its
 * ancestors, or why it is refused (ok false, reason set).  May throw
 * std::bad_alloc. */
struct path_result {
    bool ok = false;
    std::string path;
    std::string reason;
};
path_result build_path(const toc &t, uint32_t index);

/* Directories whose records say nothing but their name and type: a
 * writer's stand-ins for the parents of what was added, not reported. */
bool is_bare_directory(const file_record &f);

/* ---- Text conversions (no I/O) ---------------------------------------------------- */

/* *YYYY-MM-DDThh:mm:ssZ* as seconds since the epoch (UTC); 0 when the
 * text is not of that form or a field is out of range. */
int64_t parse_time(std::string_view text);
/* Pairs of hexadecimal digits, at most a SHA-512's worth. */
checksum parse_checksum(digest algorithm, std::string_view text);
/* Standard base64, up to the first character outside its alphabet. */
std::string decode_base64(std::string_view text);
encoding encoding_of_style(std::string_view style);
digest digest_of_style(std::string_view style);

} // namespace kofrel::xar

#endif /* KOFREL_READ_SUPPORT_FORMAT_XAR_PRIVATE_H_INCLUDED */
