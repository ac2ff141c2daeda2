/*
 * kofrel_mtree_private.h: internal to the library.
 *
 * What the mtree reader and writer share: the escapes of names and values
 * in both directions, the table of digest keywords with their lengths, and
 * the running checksum and digests of an entry's data.  Nothing here does
 * I/O, so that all of it is tested on strings.
 */
#ifndef KOFREL_MTREE_PRIVATE_H_INCLUDED
#define KOFREL_MTREE_PRIVATE_H_INCLUDED

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kofrel::mtree {

/* ---- Escapes -------------------------------------------------------------- */

/* Appends `text` to `out` with every byte outside 0x21..0x7E, and "#", "="
 * and the backslash, written as a backslash and three octal digits: a
 * manifest is split at blanks and "=", and "#" starts a comment. */
void append_escaped(std::string &out, std::string_view text);

/* `text` with its escapes undone: a backslash and three octal digits
 * (the first 0 to 3), "\0" alone (a NUL), the C letters a b f n r t v and
 * "s" (a space); and, as the BSD mtree programs write them, "\\", "\#",
 * "\E" (escape), "\^c" (control), "\M-c" and "\M^c" (the byte with its
 * high bit set).  Any other backslash stays as it is. */
std::string unescape(std::string_view text);

/* ---- Checksums and digests ---------------------------------------------- */

/* The writer's keyword bits for the sums. */
inline constexpr unsigned key_cksum = 0x1;
inline constexpr unsigned key_md5 = 0x100;
inline constexpr unsigned key_rmd160 = 0x2000;
inline constexpr unsigned key_sha1 = 0x4000;
inline constexpr unsigned key_sha256 = 0x800000;
inline constexpr unsigned key_sha384 = 0x1000000;
inline constexpr unsigned key_sha512 = 0x2000000;

struct digest_kind {
    const char *keyword;      /* as the writer writes it: "sha256digest" */
    unsigned key;             /* the writer's keyword bit */
    std::array<const char *, 3> names; /* option names and reader keys (null: none) */
    size_t length;            /* of the digest, in bytes */
    const char *library_name; /* what libcrypto calls it */
};

/* The digests in the order the writer writes them. */
std::span<const digest_kind> digest_kinds();

/* The digest whose keyword or other name is `name`; null when none. */
const digest_kind *digest_named(std::string_view name);

/* True when `text` is the lower- or upper-case hexadecimal form of a
 * digest of `kind`: exactly twice its length in hexadecimal digits. */
bool is_digest_text(const digest_kind &kind, std::string_view text);

/* The CRC of the POSIX cksum utility: MSB first, polynomial 0x04C11DB7,
 * finished with the length bytes (least significant first) and inverted. */
class posix_cksum {
public:
    void update(const void *bytes, size_t length);
    uint32_t finish() const;

private:
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

/* The checksum and digests that the writer's keyword bits select, run
 * over one entry's data. */
class running_sums {
public:
    running_sums();
    ~running_sums();
    running_sums(const running_sums &) = delete;
    running_sums &operator=(const running_sums &) = delete;

    /* Starts the sums of `keys` afresh (others stop); false, with the
     * digest that libcrypto cannot compute in *missing, when one fails. */
    bool start(unsigned keys, const digest_kind **missing);
    void update(const void *bytes, size_t length);
    /* The bits of the sums running. */
    unsigned keys() const { return keys_; }
    uint32_t cksum() const { return cksum_.finish(); }
    /* The digest of `kind` in lower-case hexadecimal (it must be running). */
    std::string hex_digest(const digest_kind &kind);

private:
    struct contexts;
    unsigned keys_ = 0;
    posix_cksum cksum_;
    std::unique_ptr<contexts> contexts_;
};

} // namespace kofrel::mtree

#endif /* KOFREL_MTREE_PRIVATE_H_INCLUDED */
