/*
 * kofrel_cpio_layout.h: internal to the library.
 *
 * The cpio header layouts, for the reader and the writers: where each
 * field lies and what a message calls it, the magic numbers, the numbers
 * an ASCII header carries and which field holds which, and the key by
 * which both directions know the members of one hard-link group.
 *
 * Every member is: header, name (with its NUL), name padding, data, data
 * padding.  The data of a symbolic link is its target.  A member named
 * "TRAILER!!!" ends the archive.
 */
#ifndef KOFREL_CPIO_LAYOUT_H_INCLUDED
#define KOFREL_CPIO_LAYOUT_H_INCLUDED

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "kofrel_read_toolkit.h"

namespace kofrel::cpio {

inline constexpr std::string_view trailer_name = "TRAILER!!!";

/* Binary header: 16-bit words in the archive's byte order; the two 32-bit
 * values are two such words, the more significant first.  Header plus
 * name, and the data, are each padded to an even length. */
namespace bin {
inline constexpr size_t header_size = 26;
inline constexpr uint16_t magic = 070707; /* 0x71C7 */
inline constexpr size_t dev = 2, ino = 4, mode = 6, uid = 8, gid = 10, nlink = 12, rdev = 14,
                        mtime = 16, namesize = 20, filesize = 22;
} // namespace bin

/* The numbers of an ASCII header; each layout has fields for some. */
struct ascii_numbers {
    int64_t dev = 0, devmajor = 0, devminor = 0, ino = 0, mode = 0, uid = 0, gid = 0;
    int64_t nlink = 0, rdev = 0, rdevmajor = 0, rdevminor = 0, mtime = 0;
    int64_t name_size = 0, file_size = 0;
    int64_t check = 0; /* crc: the sum of the data's bytes; else 0 */
};

/* A numeric field of an ASCII layout and the number it holds. */
struct numeric_field {
    field where;
    int64_t ascii_numbers::*number;
};

/* odc: six-character magic, then octal digits, zero-filled, without
 * terminators, filling the header; no padding anywhere. */
namespace odc {
inline constexpr size_t header_size = 76;
inline constexpr std::string_view magic = "070707";
inline constexpr field magic_field{0, 6};
inline constexpr field dev{6, 6, "dev"}, ino{12, 6, "ino"}, mode{18, 6, "mode"},
    uid{24, 6, "uid"}, gid{30, 6, "gid"}, nlink{36, 6, "nlink"}, rdev{42, 6, "rdev"},
    mtime{48, 11, "mtime"}, namesize{59, 6, "name size"}, filesize{65, 11, "file size"};
/* In the order of the header. */
inline constexpr numeric_field fields[] = {
    {dev, &ascii_numbers::dev},           {ino, &ascii_numbers::ino},
    {mode, &ascii_numbers::mode},         {uid, &ascii_numbers::uid},
    {gid, &ascii_numbers::gid},           {nlink, &ascii_numbers::nlink},
    {rdev, &ascii_numbers::rdev},         {mtime, &ascii_numbers::mtime},
    {namesize, &ascii_numbers::name_size}, {filesize, &ascii_numbers::file_size},
};
} // namespace odc

/* newc and crc: six-character magic, then eight hexadecimal digits per
 * field, filling the header; header plus name, and the data, are each
 * padded to a multiple of four bytes. */
namespace newc {
inline constexpr size_t header_size = 110;
inline constexpr std::string_view magic = "070701";
inline constexpr std::string_view crc_magic = "070702";
inline constexpr std::string_view magic_prefix = "07070"; /* then '1' (newc) or '2' (crc) */
inline constexpr field magic_field{0, 6};
inline constexpr field ino{6, 8, "ino"}, mode{14, 8, "mode"}, uid{22, 8, "uid"},
    gid{30, 8, "gid"}, nlink{38, 8, "nlink"}, mtime{46, 8, "mtime"}, filesize{54, 8, "file size"},
    devmajor{62, 8, "devmajor"}, devminor{70, 8, "devminor"}, rdevmajor{78, 8, "rdevmajor"},
    rdevminor{86, 8, "rdevminor"}, namesize{94, 8, "name size"}, check{102, 8, "check"};
/* In the order of the header. */
inline constexpr numeric_field fields[] = {
    {ino, &ascii_numbers::ino},             {mode, &ascii_numbers::mode},
    {uid, &ascii_numbers::uid},             {gid, &ascii_numbers::gid},
    {nlink, &ascii_numbers::nlink},         {mtime, &ascii_numbers::mtime},
    {filesize, &ascii_numbers::file_size},  {devmajor, &ascii_numbers::devmajor},
    {devminor, &ascii_numbers::devminor},   {rdevmajor, &ascii_numbers::rdevmajor},
    {rdevminor, &ascii_numbers::rdevminor}, {namesize, &ascii_numbers::name_size},
    {check, &ascii_numbers::check},
};
} // namespace newc

inline constexpr size_t max_header_size = std::max({bin::header_size, odc::header_size,
                                                    newc::header_size});

/* A file as both directions know the members of its hard-link group: by
 * device and inode, so that files of two file systems with equal inode
 * numbers stay apart. */
struct inode_key {
    uint64_t dev;
    uint64_t ino;
    bool operator==(const inode_key &) const = default;
};
struct inode_key_hash {
    size_t operator()(const inode_key &k) const noexcept {
        return std::hash<uint64_t>{}(k.ino * 0x9E3779B97F4A7C15ULL ^ k.dev);
    }
};

} // namespace kofrel::cpio

#endif /* KOFREL_CPIO_LAYOUT_H_INCLUDED */
