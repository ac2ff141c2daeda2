// The odc and newc writers: header bytes, inode renumbering (odc), padding
// and the trailer (newc), short and excess data, values that do not fit
// their fields, members the layouts cannot frame, the selection calls, a
// round trip through the library's reader with the link resolver, and
// archives of a real tree that GNU cpio lists and extracts.
//
// Archives are written unblocked (bytes_per_block 0) into memory, so the
// bytes the client sees are exactly the format's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kofrel.h"
#include "kofrel_cpio_layout.h"
#include "kofrel_write_private.h"

namespace {

using namespace std::string_literals;

/* ---- Handles ----------------------------------------------------------- */

struct sink {
    std::string bytes;
};

// Takes the whole block each time and says so in the return value, so the writer never has to deal
// with a partial write.
ssize_t sink_write(kofrel_handle *, void *data, const void *buffer, size_t length) {
    static_cast<sink *>(data)->bytes.append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

// Frees the handle when a test ends, also after a failed assertion. The status of finishing is
// dropped here, so tests that care about it call close themselves or hold a raw pointer.
struct write_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_write_finish(a); }
};
using write_handle = std::unique_ptr<kofrel_handle, write_handle_deleter>;

enum class writer { odc, newc };
const writer both_writers[] = {writer::odc, writer::newc};
// Besides labelling failures, the result becomes part of file and directory names in the GNU cpio
// test.
const char *writer_name(writer w) { return w == writer::odc ? "odc" : "newc"; }

write_handle open_writer(writer w, sink &out) {
    write_handle a(kofrel_write_new());
    EXPECT_EQ(w == writer::odc ? kofrel_write_set_format_cpio(a.get())
                               : kofrel_write_set_format_cpio_newc(a.get()),
              KOFREL_OK);
    // With no blocking, a header is in the sink as soon as the call that wrote it returns. Several
    // tests depend on this, taking the current length of the sink as the offset of the next
    // member.
    EXPECT_EQ(kofrel_write_set_bytes_per_block(a.get(), 0), KOFREL_OK);
    EXPECT_EQ(kofrel_write_open(a.get(), &out, nullptr, sink_write, nullptr), KOFREL_OK);
    return a;
}

// The defaults describe an empty file with a single link. Inode 77 shows which writer is at work:
// newc writes it as 4d in hexadecimal, odc replaces it by a running number.
kofrel_entry_ptr make_entry(const std::string &path, mode_t mode, int64_t size = 0,
                            int64_t ino = 77, unsigned nlink = 1) {
    kofrel_entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), path.c_str());
    kofrel_entry_set_mode(e.get(), mode);
    kofrel_entry_set_size(e.get(), size);
    kofrel_entry_set_ino64(e.get(), ino);
    kofrel_entry_set_nlink(e.get(), nlink);
    return e;
}

/* Writes one entry with data and closes; returns the archive. */
std::string write_one(writer w, kofrel_entry *e, std::string_view data = {}) {
    sink out;
    write_handle a = open_writer(w, out);
    // A warning is accepted as well as success, because the header is written in both cases; a
    // refused or fatal one falls below this bound.
    EXPECT_GE(kofrel_write_header(a.get(), e), KOFREL_WARN);
    // Without data no call is made, which suits symbolic links: their body is written along with
    // the header.
    if (!data.empty()) {
        EXPECT_EQ(kofrel_write_data(a.get(), data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
    }
    // The trailer is written on close, so the bytes are complete only after this call.
    EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    return out.bytes;
}

namespace odc = kofrel::cpio::odc;
namespace newc = kofrel::cpio::newc;

/* A header field of the member that starts at `member` in the archive. */
std::string field_at(const std::string &archive, kofrel::field f, size_t member = 0) {
    // Returns the digits as they stand in the archive, so tests compare text and leading zeros
    // count. Offsets are relative to the start of the member's header.
    return archive.substr(member + f.offset, f.width);
}

// The header takes 76 bytes and the name is not padded. The name size 000013 is octal for 11, ten
// letters and the closing zero. The string suffix keeps the zero byte, at which a plain C string
// would end.
const std::string odc_trailer = "070707" "000000" "000000" "000000" "000000" "000000"
                                "000001" "000000" "00000000000" "000013" "00000000000"
                                "TRAILER!!!\0"s;
// Here the header has 110 bytes and the name size is hexadecimal, 0b for 11. That makes 121 bytes,
// so three zeros of padding follow the one that ends the name and bring the member to 124.
const std::string newc_trailer = "070701" "00000000" "00000000" "00000000" "00000000"
                                 "00000001" "00000000" "00000000" "00000000" "00000000"
                                 "00000000" "00000000" "0000000b" "00000000"
                                 "TRAILER!!!\0\0\0\0"s;

// The size has to match the "hello" that the tests pass along. Neither format has room for the 999
// nanoseconds, so the expected headers show whole seconds.
kofrel_entry_ptr sample_file() {
    kofrel_entry_ptr e = make_entry("dir/file", 0100644, 5);
    kofrel_entry_set_dev(e.get(), makedev(8, 3));
    kofrel_entry_set_uid(e.get(), 1000);
    kofrel_entry_set_gid(e.get(), 100);
    kofrel_entry_set_mtime(e.get(), 1234567890, 999);
    kofrel_entry_set_rdev(e.get(), makedev(1, 2)); /* not a device: not written */
    return e;
}

/* ---- Header bytes ---------------------------------------------------------- */

TEST(CpioWriteOdc, HeaderNameDataAndTrailerBytes) {
    kofrel_entry_ptr e = sample_file();
    // Numbers are octal: user 1000 is 001750, and device 8,3 is 0x803, which gives 004003. The
    // inode is 000001, not the entry's 77, and the data follows the name's closing zero at once.
    const std::string expected = "070707" "004003" "000001" "100644" "001750" "000144"
                                 "000001" "000000" "11145401322" "000011" "00000000005"
                                 "dir/file\0hello"s + odc_trailer;
    EXPECT_EQ(write_one(writer::odc, e.get(), "hello"), expected);
}

TEST(CpioWriteNewc, HeaderNameDataPaddingAndTrailerBytes) {
    kofrel_entry_ptr e = sample_file();
    // Numbers are hexadecimal and the device is split into major and minor. Header and name take
    // 110 + 9 = 119 bytes, so one zero of padding follows the terminator; the five data bytes get
    // three.
    const std::string expected = "070701" "0000004d" "000081a4" "000003e8" "00000064"
                                 "00000001" "499602d2" "00000005" "00000008" "00000003"
                                 "00000000" "00000000" "00000009" "00000000"
                                 "dir/file\0\0hello\0\0\0"s + newc_trailer;
    EXPECT_EQ(write_one(writer::newc, e.get(), "hello"), expected);
}

/* Header plus name, and the data, each fill a multiple of four bytes. */
TEST(CpioWriteNewc, PaddingOfNamesAndData) {
    struct row {
        std::string name;
        int64_t size;
        // The size of the whole member with its padding. For "abc" it is 110 + 4 = 114, rounded up
        // to 116.
        size_t member_size;
    } rows[] = {
        {"a", 0, 112},            /* name size 2: no name padding */
        {"abc", 0, 116},          /* name size 4: two bytes */
        {"abcdefghij", 0, 124},   /* name size 11: three bytes */
        {"a", 5, 112 + 8},        /* five data bytes: three of padding */
        {"a", 8, 112 + 8},        /* eight: none */
    };
    for (const row &r : rows) {
        kofrel_entry_ptr e = make_entry(r.name, 0100644, r.size);
        const std::string archive = write_one(writer::newc, e.get(), std::string(r.size, 'd'));
        EXPECT_EQ(archive.size(), r.member_size + newc_trailer.size()) << r.name << r.size;
        // Finding the trailer exactly at this offset shows that the padding is neither missing nor
        // one group too long.
        EXPECT_EQ(archive.substr(r.member_size), newc_trailer) << r.name << r.size;
    }
}

// The entry's own size is 0; the header takes its size from the link target, five bytes here, and
// the writer sends the target as the body without a data call.
TEST(CpioWrite, SymbolicLinkBodyIsTheData) {
    kofrel_entry_ptr o = make_entry("ln", 0120777);
    kofrel_entry_copy_symlink(o.get(), "abcde");
    const std::string odc_archive = write_one(writer::odc, o.get());
    EXPECT_EQ(field_at(odc_archive, odc::filesize), "00000000005");
    // Position 76 is the end of the header. Three bytes of name and five of target follow without
    // padding, so the trailer starts at 84.
    EXPECT_EQ(odc_archive.substr(76, 8), "ln\0abcde"s);
    EXPECT_EQ(odc_archive.substr(84), odc_trailer);

    kofrel_entry_ptr n = make_entry("ln", 0120777);
    kofrel_entry_copy_symlink(n.get(), "abcde");
    const std::string newc_archive = write_one(writer::newc, n.get());
    EXPECT_EQ(field_at(newc_archive, newc::filesize), "00000005");
    // The name ends at 113 and is padded to 116, the target ends at 121 and is padded to 124. That
    // is 14 bytes after the header.
    EXPECT_EQ(newc_archive.substr(110, 14), "ln\0\0\0\0abcde\0\0\0"s);
    EXPECT_EQ(newc_archive.substr(124), newc_trailer);
}

/* ---- Inode numbers ---------------------------------------------------------- */

TEST(CpioWriteOdc, InodesAreRenumberedAndLinksShareTheirNumber) {
    struct row {
        int64_t ino;
        unsigned nlink;
        // A file is recognised by device and inode together. The last use of inode 500 is on
        // another device and so gets a number of its own.
        dev_t dev;
        const char *archive_ino;
    } rows[] = {
        {900, 1, 1, "000001"}, {900, 1, 1, "000002"}, /* single links: always new */
        {500, 2, 1, "000003"}, {501, 2, 1, "000004"},
        {500, 2, 1, "000003"}, /* the second link of 500 */
        {500, 2, 2, "000005"}, /* same inode, other file system */
        {0, 1, 1, "000000"},   {1 << 30, 1, 1, "000006"},
    };
    // One archive serves all rows, because the numbers given out so far are state of the handle
    // and each row depends on those before it.
    sink out;
    write_handle a = open_writer(writer::odc, out);
    for (const row &r : rows) {
        kofrel_entry_ptr e = make_entry("f", 0100644, 0, r.ino, r.nlink);
        kofrel_entry_set_dev(e.get(), r.dev);
        // The previous member has no data and odc has no padding, so the length of the sink is
        // exactly where the next header will start.
        const size_t at = out.bytes.size();
        ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK);
        EXPECT_EQ(field_at(out.bytes, odc::ino, at), r.archive_ino) << r.ino;
    }
}

// Six octal digits end at 0777777, or 262143. The entry has one link, so each header takes a new
// number although the inode is the same each time.
TEST(CpioWriteOdc, TooManyFilesForTheInodeField) {
    sink out;
    write_handle a = open_writer(writer::odc, out);
    kofrel_entry_ptr e = make_entry("f", 0100644, 0, 5);
    for (int i = 1; i <= 0777777; ++i)
        ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK) << i;
    // Each of these members is 78 bytes long, 76 of header and two of name, which locates the last
    // one.
    EXPECT_EQ(field_at(out.bytes, odc::ino, out.bytes.size() - 78), "777777");
    const size_t before = out.bytes.size();
    // Running out of numbers is fatal for the handle, unlike a member that is too large, and it is
    // noticed before anything of the header is written.
    EXPECT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(a.get()), "Too many files for this cpio format");
    EXPECT_EQ(kofrel_errno(a.get()), ERANGE);
    EXPECT_EQ(out.bytes.size(), before);
}

TEST(CpioWriteNewc, InodeNumbersAreKeptAndLargeOnesTruncatedWithAWarning) {
    sink out;
    write_handle a = open_writer(writer::newc, out);
    kofrel_entry_ptr e = make_entry("f", 0100644, 0, 0x12345678);
    ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK);
    EXPECT_EQ(field_at(out.bytes, newc::ino), "12345678");
    const size_t at = out.bytes.size();
    // The value needs 33 bits and the field holds eight hexadecimal digits. The low 32 bits
    // remain, and the header is written in spite of the warning.
    kofrel_entry_set_ino64(e.get(), 0x1deadbeef);
    EXPECT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(a.get()), "large inode number truncated");
    EXPECT_EQ(kofrel_errno(a.get()), ERANGE);
    EXPECT_EQ(field_at(out.bytes, newc::ino, at), "deadbeef");
}

/* ---- Sizes and values -------------------------------------------------------------- */

TEST(CpioWrite, NonRegularEntriesHaveNoData) {
    for (const writer w : both_writers) {
        // A directory, a named pipe and a socket, given a size as the file system might report for
        // a directory.
        for (const mode_t mode : {040755u, 010644u, 0140755u}) {
            kofrel_entry_ptr e = make_entry("d", mode, 4096);
            sink out;
            write_handle a = open_writer(w, out);
            ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK);
            // The writer sets the size in the caller's entry to 0. Code that reads the size after
            // the header call, as the emit functions below do, then knows to send no data.
            EXPECT_EQ(kofrel_entry_size(e.get()), 0) << writer_name(w) << mode;
            EXPECT_EQ(kofrel_write_data(a.get(), "abc", 3), 0);
            EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
            const bool is_odc = w == writer::odc;
            EXPECT_EQ(is_odc ? field_at(out.bytes, odc::filesize)
                             : field_at(out.bytes, newc::filesize),
                      is_odc ? "00000000000" : "00000000");
            // The member is just header and name: 76 + 2 bytes in odc, 110 + 2 in newc, where 112
            // is already a multiple of four.
            EXPECT_EQ(out.bytes.size(),
                      is_odc ? 78 + odc_trailer.size() : 112 + newc_trailer.size());
        }
    }
}

/* Short data is completed with zeros, data beyond the size is dropped. */
TEST(CpioWrite, DataIsCutOrCompletedToTheHeaderSize) {
    for (const writer w : both_writers) {
        SCOPED_TRACE(writer_name(w));
        sink out;
        write_handle a = open_writer(w, out);
        kofrel_entry_ptr shortened = make_entry("s", 0100644, 6);
        ASSERT_EQ(kofrel_write_header(a.get(), shortened.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_data(a.get(), "ab", 2), 2);
        kofrel_entry_ptr cut = make_entry("c", 0100644, 3);
        // Starting the next member finishes the one before, so the four missing zeros are written
        // here without a separate call.
        ASSERT_EQ(kofrel_write_header(a.get(), cut.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_data(a.get(), "xy", 2), 2);
        // Two of the three declared bytes are already there, so one of these three is taken and
        // the rest dropped.
        EXPECT_EQ(kofrel_write_data(a.get(), "zwv", 3), 1);
        EXPECT_EQ(kofrel_write_data(a.get(), "q", 1), 0);
        EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
        const bool odc = w == writer::odc;
        // Data starts after header and two bytes of name, at 78 or 112. The missing four zeros
        // come in both formats, and newc adds two more because six is not a multiple of four.
        // Within this block `odc` is the flag and hides the namespace.
        EXPECT_EQ(odc ? out.bytes.substr(78, 6) : out.bytes.substr(112, 8),
                  odc ? "ab\0\0\0\0"s : "ab\0\0\0\0\0\0"s); /* newc: 2 of padding */
        // In both formats a one-letter name needs no padding, so the data directly follows the
        // name's closing zero.
        EXPECT_NE(out.bytes.find("c\0xyz"s), std::string::npos);
    }
}

TEST(CpioWrite, ValuesBeyondAFieldAreWrittenAsItsLargest) {
    kofrel_entry_ptr o = make_entry("f", 0100644);
    // Neither format has a sign, so a negative ID becomes the largest value of the field, the same
    // digits as for one that is too big.
    kofrel_entry_set_uid(o.get(), -1);
    EXPECT_EQ(field_at(write_one(writer::odc, o.get()), odc::uid), "777777");
    kofrel_entry_ptr n = make_entry("f", 0100644);
    kofrel_entry_set_uid(n.get(), -1);
    EXPECT_EQ(field_at(write_one(writer::newc, n.get()), newc::uid), "ffffffff");
    kofrel_entry_ptr big = make_entry("f", 0100644);
    // This is 0777777 plus one, the smallest value that does not fit six octal digits.
    kofrel_entry_set_uid(big.get(), 01000000);
    EXPECT_EQ(field_at(write_one(writer::odc, big.get()), odc::uid), "777777");
}

TEST(CpioWrite, DevicesCarryTheirNumbers) {
    kofrel_entry_ptr o = make_entry("tty", 020620);
    kofrel_entry_set_rdev(o.get(), makedev(4, 9));
    // The odc field holds the device as one number: 4,9 is 0x409, or 2011 in octal. In newc, major
    // and minor have fields of their own.
    EXPECT_EQ(field_at(write_one(writer::odc, o.get()), odc::rdev), "002011"); /* 0x409 */
    kofrel_entry_ptr n = make_entry("sda1", 060660);
    kofrel_entry_set_rdevmajor(n.get(), 8);
    kofrel_entry_set_rdevminor(n.get(), 0x21);
    const std::string newc_archive = write_one(writer::newc, n.get());
    EXPECT_EQ(field_at(newc_archive, newc::rdevmajor), "00000008");
    EXPECT_EQ(field_at(newc_archive, newc::rdevminor), "00000021");
}

/* A member whose size or name the header cannot hold is refused before a
 * byte is written, so the archive stays readable. */
TEST(CpioWrite, MembersTheFieldsCannotFrameAreRefused) {
    struct row {
        writer w;
        // The odc size field has 11 octal digits, 33 bits, so 1 << 33 is the first size that is
        // too large. In newc it has eight hexadecimal digits, which puts the limit at 1 << 32.
        int64_t size;
        // The closing zero counts towards the name size, so a name of 0777777 bytes needs a value
        // of 01000000, one more than the field can hold.
        size_t name_length;
        const char *message;
    } rows[] = {
        {writer::odc, int64_t{1} << 33, 1, "File is too large for this cpio format"},
        {writer::odc, -1, 1, "File is too large for this cpio format"},
        {writer::newc, int64_t{1} << 32, 1, "File is too large for this cpio format"},
        {writer::odc, 0, 0777777, "Pathname too long for this cpio format"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        sink out;
        write_handle a = open_writer(r.w, out);
        kofrel_entry_ptr e = make_entry(std::string(r.name_length, 'n'), 0100644, r.size);
        EXPECT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_FAILED);
        EXPECT_STREQ(kofrel_error_string(a.get()), r.message);
        EXPECT_EQ(out.bytes, "");
        // After a refused header there is no open member, so a caller that sends the data all the
        // same adds nothing to the archive.
        EXPECT_EQ(kofrel_write_data(a.get(), "abc", 3), 0);
        /* The next member is numbered as if the refused one never came. */
        kofrel_entry_ptr next = make_entry("n", 0100644);
        ASSERT_EQ(kofrel_write_header(a.get(), next.get()), KOFREL_OK);
        // Checked for odc alone, as newc writes the entry's own inode and has no count that could
        // have moved on.
        if (r.w == writer::odc) {
            EXPECT_EQ(field_at(out.bytes, odc::ino), "000001");
        }
    }
}

/* ---- Selection ---------------------------------------------------------------------- */

TEST(CpioWriteSelect, ByCallCodeAndName) {
    struct row {
        // Selections by name or code are wrapped in lambdas without captures, which convert to the
        // same function pointer type as the direct calls.
        int (*select)(kofrel_handle *);
        int code;
        const char *name;
    } rows[] = {
        {kofrel_write_set_format_cpio, KOFREL_FORMAT_CPIO_POSIX, "POSIX cpio"},
        {kofrel_write_set_format_cpio_newc, KOFREL_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc"},
        {[](kofrel_handle *a) { return kofrel_write_set_format_by_name(a, "cpio"); },
         KOFREL_FORMAT_CPIO_POSIX, "POSIX cpio"},
        {[](kofrel_handle *a) { return kofrel_write_set_format_by_name(a, "odc"); },
         KOFREL_FORMAT_CPIO_POSIX, "POSIX cpio"},
        {[](kofrel_handle *a) { return kofrel_write_set_format_by_name(a, "newc"); },
         KOFREL_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc"},
        {[](kofrel_handle *a) { return kofrel_write_set_format(a, KOFREL_FORMAT_CPIO); },
         KOFREL_FORMAT_CPIO_POSIX, "POSIX cpio"},
        {[](kofrel_handle *a) { return kofrel_write_set_format(a, KOFREL_FORMAT_CPIO_POSIX); },
         KOFREL_FORMAT_CPIO_POSIX, "POSIX cpio"},
        {[](kofrel_handle *a) {
             return kofrel_write_set_format(a, KOFREL_FORMAT_CPIO_SVR4_NOCRC);
         },
         KOFREL_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_handle a(kofrel_write_new());
        // Another format is selected first, so the checks below also show that the last selection
        // takes over completely, including the state in the private handle.
        ASSERT_EQ(kofrel_write_set_format_ustar(a.get()), KOFREL_OK); /* replaced */
        ASSERT_EQ(r.select(a.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_format(a.get()), r.code);
        EXPECT_STREQ(kofrel_format_name(a.get()), r.name);
        EXPECT_EQ(static_cast<kofrel_write *>(a.get())->pad_uncompressed, 1);
        // Both variants share one set of operations under one name; the code and the format name
        // tell them apart.
        EXPECT_STREQ(static_cast<kofrel_write *>(a.get())->format.ops->name, "cpio");
    }
    // These variants have codes in the library but no writer, so asking for them is fatal.
    for (const int code : {KOFREL_FORMAT_CPIO_BIN_LE, KOFREL_FORMAT_CPIO_BIN_BE,
                           KOFREL_FORMAT_CPIO_SVR4_CRC}) {
        write_handle a(kofrel_write_new());
        EXPECT_EQ(kofrel_write_set_format(a.get(), code), KOFREL_FATAL);
        EXPECT_STREQ(kofrel_error_string(a.get()), "No such format");
    }
}

/* A handle closed without ever being opened writes nothing. */
TEST(CpioWriteSelect, ClosingAnUnopenedHandle) {
    for (const writer w : both_writers) {
        // A raw pointer is used because the status of finishing is checked, which the deleter of
        // write_handle would discard.
        kofrel_handle *a = kofrel_write_new();
        ASSERT_EQ(w == writer::odc ? kofrel_write_set_format_cpio(a)
                                   : kofrel_write_set_format_cpio_newc(a),
                  KOFREL_OK);
        // No trailer can be written without an open archive, and closing succeeds all the same.
        // Finishing afterwards is allowed too and frees the handle.
        EXPECT_EQ(kofrel_write_close(a), KOFREL_OK);
        EXPECT_EQ(kofrel_write_finish(a), KOFREL_OK);
    }
}

/* ---- Round trip through the reader -------------------------------------------------- */

struct planned {
    std::string path;
    mode_t mode;
    std::string data;
    int64_t ino;
    // The count as the file system would report it; it may be larger than the number of paths that
    // the plan contains.
    unsigned nlink;
    // Empty for everything but a symbolic link.
    std::string symlink;
};

struct read_member {
    std::string path, hardlink, symlink, data;
    mode_t mode;
};

/* Writes the entries through the link resolver, as a front end does. */
std::string write_linked(writer w, const std::vector<planned> &plan) {
    sink out;
    write_handle a = open_writer(w, out);
    kofrel_entry_linkresolver *resolver = kofrel_entry_linkresolver_new();
    // The strategy depends on the format code, so the format must already be selected. It decides
    // whether links are passed straight on or held back.
    kofrel_entry_linkresolver_set_strategy(resolver, kofrel_format(a.get()));
    // The entry being written is not always the one just added, since the resolver may release an
    // earlier one. The data is therefore looked up by path.
    std::map<std::string, std::string> data_by_path;
    const auto emit = [&](kofrel_entry *e) {
        EXPECT_EQ(kofrel_write_header(a.get(), e), KOFREL_OK);
        const std::string &data = data_by_path[kofrel_entry_pathname(e)];
        // The size is read after the header call and comes from the entry, not the plan: the
        // resolver sets it to 0 on links whose data travels elsewhere.
        const int64_t size = kofrel_entry_size(e);
        if (size > 0) {
            EXPECT_EQ(kofrel_write_data(a.get(), data.data(), static_cast<size_t>(size)), size);
        }
    };
    for (const planned &p : plan) {
        data_by_path[p.path] = p.data;
        kofrel_entry_ptr e = make_entry(p.path, p.mode, static_cast<int64_t>(p.data.size()),
                                        p.ino, p.nlink);
        // All entries share one device, so equal inode numbers mean links to the same file.
        kofrel_entry_set_dev(e.get(), 9);
        if (!p.symlink.empty())
            kofrel_entry_copy_symlink(e.get(), p.symlink.c_str());
        /* What comes back is the caller's; what does not is held. */
        kofrel_entry *entry = e.get(), *spare = nullptr;
        // The call may return the entry unchanged, keep it and return nothing, or return an
        // earlier link in its place, with a second entry in `spare` when two are ready.
        kofrel_entry_linkify(resolver, &entry, &spare);
        for (kofrel_entry *out : {entry, spare})
            if (out != nullptr)
                emit(out);
        // An entry other than the current one was released by the resolver and belongs to this
        // loop now. The current one is left out because its smart pointer still owns it.
        for (kofrel_entry *out : {entry, spare})
            if (out != nullptr && out != e.get())
                kofrel_entry_free(out);
        // The resolver has kept the entry, so the smart pointer has to let go of it; otherwise it
        // would be freed here and used again later.
        if (entry != e.get() && spare != e.get())
            e.release();
    }
    // Called with a null entry, the resolver gives up what it still holds, one entry at a time.
    // This is how a file with a link that never came, like "m2" under newc, gets written.
    for (;;) {
        kofrel_entry *entry = nullptr, *spare = nullptr;
        kofrel_entry_linkify(resolver, &entry, &spare);
        if (entry == nullptr)
            break;
        emit(entry);
        kofrel_entry_free(entry);
    }
    kofrel_entry_linkresolver_free(resolver);
    EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    return out.bytes;
}

ssize_t memory_read(kofrel_handle *, void *client, const void **block) {
    auto *rest = static_cast<std::string_view *>(client);
    // Blocks of at most 333 bytes make headers, names and data cross block borders in the reader.
    // At the end the size is 0, which tells the reader that the input is over.
    const size_t n = std::min<size_t>(rest->size(), 333);
    *block = rest->data();
    // The view is the read position, so it moves on after the block's start has been handed out.
    // The bytes are not copied; the archive must stay alive while it is read.
    rest->remove_prefix(n);
    return static_cast<ssize_t>(n);
}

std::vector<read_member> read_all(const std::string &archive, int expected_format) {
    std::vector<read_member> members;
    std::string_view rest = archive;
    kofrel_handle *a = kofrel_read_new();
    // All formats are enabled, so the reader has to recognise the archive by itself; the format
    // code is checked at the end.
    kofrel_read_support_format_all(a);
    EXPECT_EQ(kofrel_read_open(a, &rest, nullptr, memory_read, nullptr), KOFREL_OK);
    kofrel_entry *e;
    int r;
    while ((r = kofrel_read_next_header(a, &e)) == KOFREL_OK) {
        read_member m;
        // The entry returns a null pointer for a text it does not have, and constructing a string
        // from that would be undefined. Absent texts become empty.
        const auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
        m.path = text(kofrel_entry_pathname(e));
        m.hardlink = text(kofrel_entry_hardlink(e));
        m.symlink = text(kofrel_entry_symlink(e));
        m.mode = kofrel_entry_mode(e);
        char buffer[4096];
        ssize_t n;
        while ((n = kofrel_read_data(a, buffer, sizeof buffer)) > 0)
            m.data.append(buffer, static_cast<size_t>(n));
        // The loop stops on 0 or on a negative status, and just the first is a proper end of data.
        EXPECT_EQ(n, 0);
        members.push_back(m);
    }
    EXPECT_EQ(r, KOFREL_EOF) << kofrel_error_string(a);
    EXPECT_EQ(kofrel_format(a), expected_format);
    kofrel_read_finish(a);
    return members;
}

TEST(CpioRoundTrip, WriterToReaderWithHardLinkStrategies) {
    // Longer than the 4096-byte buffer and the reader's blocks, and of odd length so that newc has
    // to pad it.
    const std::string big(70001, 'B');
    // Inode 20 has three links and all are present, with other members between them. Inode 30
    // claims three but has two here, so the resolver cannot complete it by counting.
    const std::vector<planned> plan = {
        {"dir", 040755, "", 10, 2, ""},
        {"dir/a", 0100644, "linked data", 20, 3, ""},
        {"empty", 0100600, "", 11, 1, ""},
        {"dir/b", 0100644, "linked data", 20, 3, ""},
        {"sym", 0120777, "", 12, 1, "dir/a"},
        {"big", 0100755, big, 13, 1, ""},
        {"dir/c", 0100644, "linked data", 20, 3, ""},
        {"m1", 0100644, "missing one link", 30, 3, ""}, /* third link not archived */
        {"m2", 0100644, "missing one link", 30, 3, ""},
    };
    struct expectation {
        const char *path, *hardlink;
        std::string data;
    };
    /* odc: every link carries its data; the reader links the later ones
     * to the first. */
    const std::vector<expectation> odc_expected = {
        {"dir", "", ""},  {"dir/a", "", "linked data"}, {"empty", "", ""},
        {"dir/b", "dir/a", "linked data"}, {"sym", "", ""}, {"big", "", big},
        {"dir/c", "dir/a", "linked data"}, {"m1", "", "missing one link"},
        {"m2", "m1", "missing one link"}};
    /* newc: the resolver holds each link back until the next one comes, so
     * the data travels on the last link written. */
    const std::vector<expectation> newc_expected = {
        {"dir", "", ""}, {"empty", "", ""}, {"dir/a", "", ""}, {"sym", "", ""},
        {"big", "", big}, {"dir/b", "dir/a", ""}, {"dir/c", "dir/a", "linked data"},
        {"m1", "", ""}, {"m2", "m1", "missing one link"}};

    for (const writer w : both_writers) {
        SCOPED_TRACE(writer_name(w));
        const auto &expected = w == writer::odc ? odc_expected : newc_expected;
        const std::vector<read_member> got =
            read_all(write_linked(w, plan), w == writer::odc ? KOFREL_FORMAT_CPIO_POSIX
                                                             : KOFREL_FORMAT_CPIO_SVR4_NOCRC);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path, expected[i].path) << i;
            EXPECT_EQ(got[i].hardlink, expected[i].hardlink) << got[i].path;
            EXPECT_EQ(got[i].data, expected[i].data) << got[i].path;
        }
        // The symbolic link is at index 4 for odc and at 3 for newc, where "dir/a" and "dir/b"
        // have changed places with their neighbours; the comparison counts as 1 or 0.
        EXPECT_EQ(got[4 - (w == writer::newc)].symlink, "dir/a");
    }
}

/* ---- GNU cpio reads what we write -------------------------------------------------------- */

std::string run(const std::string &command) {
    std::string output;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "(popen failed)";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        output.append(buffer, n);
    const int status = pclose(p);
    // A failure is added to the output, so comparing the text with what a successful command
    // prints checks the status as well. The number is the raw one from pclose(), not the bare exit
    // code.
    if (status != 0)
        output += "\n(exit status " + std::to_string(status) + ")";
    return output;
}

void write_file(const std::string &path, const std::string &data, mode_t mode) {
    // The stream is a temporary that is closed at the end of this statement, so the data is on its
    // way to the file before the mode changes. Using chmod() gives the exact mode whatever the
    // umask is.
    std::ofstream(path, std::ios::binary) << data;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempTree : public testing::Test {
protected:
    void SetUp() override {
        // A writable array is needed because mkdtemp() replaces the X characters in place with the
        // name it has made.
        char templ[] = "/tmp/kofrel-cpio-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    // Runs after a failed assertion too, so the tree does not stay behind.
    void TearDown() override { run("rm -rf '" + root_ + "'"); }
    std::string root_;
};

/* Writes the named paths under src, read from disk, as a front end does. */
std::string archive_tree(writer w, const std::string &src, const std::vector<std::string> &paths,
                         const std::string &file) {
    write_handle a(kofrel_write_new());
    EXPECT_EQ(w == writer::odc ? kofrel_write_set_format_cpio(a.get())
                               : kofrel_write_set_format_cpio_newc(a.get()),
              KOFREL_OK);
    // This archive goes to a real file with the handle's default blocking, unlike the ones that
    // open_writer() makes.
    EXPECT_EQ(kofrel_write_open_filename(a.get(), file.c_str()), KOFREL_OK);
    kofrel_entry_linkresolver *resolver = kofrel_entry_linkresolver_new();
    kofrel_entry_linkresolver_set_strategy(resolver, kofrel_format(a.get()));
    const auto emit = [&](kofrel_entry *e) {
        EXPECT_EQ(kofrel_write_header(a.get(), e), KOFREL_OK) << kofrel_error_string(a.get());
        if (kofrel_entry_size(e) > 0) {
            // Read by the entry's own path, so a link that the resolver held back is still paired
            // with its contents.
            const std::string data = read_file(src + "/" + kofrel_entry_pathname(e));
            EXPECT_EQ(kofrel_write_data(a.get(), data.data(), data.size()),
                      static_cast<ssize_t>(data.size()));
        }
    };
    for (const std::string &path : paths) {
        struct stat st;
        // lstat() describes a symbolic link itself and not the file it leads to.
        EXPECT_EQ(lstat((src + "/" + path).c_str(), &st), 0) << path;
        kofrel_entry *e = kofrel_entry_new();
        kofrel_entry_copy_stat(e, &st);
        // The path is stored relative to `src`, which lets the archive be unpacked in another
        // directory.
        kofrel_entry_copy_pathname(e, path.c_str());
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink((src + "/" + path).c_str(), target, sizeof target - 1);
            // readlink() does not terminate the text, hence the byte kept free in the buffer. If
            // it fails, the target becomes empty.
            target[n > 0 ? n : 0] = '\0';
            kofrel_entry_copy_symlink(e, target);
        }
        /* What comes back is the caller's; what does not is held. */
        kofrel_entry *entry = e, *spare = nullptr;
        kofrel_entry_linkify(resolver, &entry, &spare);
        for (kofrel_entry *out : {entry, spare})
            if (out != nullptr)
                emit(out);
        for (kofrel_entry *out : {entry, spare})
            if (out != nullptr && out != e)
                kofrel_entry_free(out);
        // Here the entry is a plain pointer and is freed by hand if it came back. If it did not,
        // the resolver holds it and it is freed after a later call releases it.
        if (entry == e || spare == e)
            kofrel_entry_free(e);
    }
    for (;;) {
        kofrel_entry *entry = nullptr, *spare = nullptr;
        kofrel_entry_linkify(resolver, &entry, &spare);
        if (entry == nullptr)
            break;
        emit(entry);
        kofrel_entry_free(entry);
    }
    kofrel_entry_linkresolver_free(resolver);
    EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    return file;
}

TEST_F(TempTree, GnuCpioListsAndExtractsOurArchives) {
    // A missing cpio program makes the test fail; it is not skipped.
    ASSERT_EQ(run("command -v cpio >/dev/null && echo yes"), "yes\n")
        << "GNU cpio is missing: run scripts/deps check";
    const std::string src = root_ + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/dir/empty").c_str(), 0700), 0);
    std::string big(200003, '\0');
    // The pattern repeats after 251 bytes, so data that is moved by a block of 512 or 4096 bytes
    // would not match.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 251);
    write_file(src + "/big", big, 0644);
    write_file(src + "/empty", "", 0600);
    write_file(src + "/dir/odd", "12345", 0755);
    write_file(src + "/h1", "hard-linked\n", 0644);
    ASSERT_EQ(link((src + "/h1").c_str(), (src + "/dir/h2").c_str()), 0);
    ASSERT_EQ(link((src + "/h1").c_str(), (src + "/h3").c_str()), 0);
    write_file(src + "/m1", "one link missing\n", 0644);
    ASSERT_EQ(link((src + "/m1").c_str(), (src + "/m2").c_str()), 0);
    // This third link is left out of the archive, so the header of "m1" states more links than
    // cpio will ever find.
    ASSERT_EQ(link((src + "/m1").c_str(), (src + "/not-archived").c_str()), 0);
    ASSERT_EQ(symlink("dir/odd", (src + "/sym").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
    write_file(src + "/n\xc3\xa4me \xe2\x82\xac", "non-ASCII\n", 0644);
    // Set after all files are written, since writing would change the times again. The second
    // value is the modification time, a date in the past that extraction cannot produce by chance.
    for (const char *p : {"/big", "/dir/odd", "/h1", "/m1", "/empty"}) {
        const struct timespec times[2] = {{1000000000, 0}, {1500000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (src + p).c_str(), times, 0), 0);
    }
    // Directories come before what they contain, and links to the same file are kept apart by
    // other members.
    const std::vector<std::string> paths = {
        "dir",  "dir/empty", "big", "empty", "dir/odd", "h1", "dir/h2", "sym",
        "fifo", "h3",        "m1",  "m2",    "n\xc3\xa4me \xe2\x82\xac"};
    // Compared as sets because newc writes held links later than they were added.
    std::set<std::string> expected_names(paths.begin(), paths.end());

    for (const writer w : both_writers) {
        SCOPED_TRACE(writer_name(w));
        const std::string file = root_ + "/" + writer_name(w) + ".cpio";
        const std::string out = root_ + "/out-" + writer_name(w);
        archive_tree(w, src, paths, file);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);

        std::istringstream names(run("cpio -it --quiet < '" + file + "' 2>&1"));
        std::set<std::string> listed;
        for (std::string line; std::getline(names, line);)
            listed.insert(line);
        // The error output is read along with the names, so a complaint from cpio would appear
        // here as one name too many.
        EXPECT_EQ(listed, expected_names);
        const std::string long_listing = run("cpio -itv --quiet < '" + file + "' 2>&1");
        EXPECT_NE(long_listing.find("lrwxrwxrwx"), std::string::npos) << long_listing;
        EXPECT_NE(long_listing.find("sym -> dir/odd"), std::string::npos) << long_listing;
        EXPECT_NE(long_listing.find(" 200003 "), std::string::npos) << long_listing;
        EXPECT_EQ(long_listing.find("exit status"), std::string::npos) << long_listing;

        // The options extract, create directories and keep modification times. Empty output means
        // that there was neither a message nor a failure status.
        EXPECT_EQ(run("cd '" + out + "' && cpio -idm --quiet < '" + file + "' 2>&1"), "");
        for (const std::string &path : paths) {
            SCOPED_TRACE(path);
            struct stat want, got;
            ASSERT_EQ(lstat((src + "/" + path).c_str(), &want), 0);
            ASSERT_EQ(lstat((out + "/" + path).c_str(), &got), 0);
            // The mode includes the file type, so this also shows that the pipe, the link and the
            // directories came back as what they were.
            EXPECT_EQ(got.st_mode, want.st_mode);
            if (S_ISREG(want.st_mode)) {
                EXPECT_EQ(read_file(out + "/" + path), read_file(src + "/" + path));
                EXPECT_EQ(got.st_mtime, want.st_mtime);
            }
            if (S_ISLNK(want.st_mode)) {
                // The size of a symbolic link is the length of its target, 7 for "dir/odd".
                EXPECT_EQ(got.st_size, want.st_size);
            }
        }
        struct stat h1, h2, h3, m1, m2;
        ASSERT_EQ(lstat((out + "/h1").c_str(), &h1), 0);
        ASSERT_EQ(lstat((out + "/dir/h2").c_str(), &h2), 0);
        ASSERT_EQ(lstat((out + "/h3").c_str(), &h3), 0);
        ASSERT_EQ(lstat((out + "/m1").c_str(), &m1), 0);
        ASSERT_EQ(lstat((out + "/m2").c_str(), &m2), 0);
        // Equal inode numbers show that cpio made real hard links from the members and not
        // separate copies.
        EXPECT_EQ(h1.st_ino, h2.st_ino);
        EXPECT_EQ(h1.st_ino, h3.st_ino);
        EXPECT_EQ(m1.st_ino, m2.st_ino);
        // All three links of this file are in the archive, so the count matches the source. For
        // "m1" just the shared inode is checked, as one of its links was left out.
        EXPECT_EQ(h1.st_nlink, 3u);
    }
}

} // namespace
