// The ustar writer: header fields (names, numbers in strict and lenient
// encodings, typeflags, checksum), data padding, the end of the archive,
// refused entries, and a round trip through the library's tar reader.
//
// Archives are written unblocked (bytes_per_block 0) into memory, so the
// bytes the client sees are exactly the format's output.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel_write_private.h"

namespace {

using namespace std::string_literals;

// Headers fill one block each and data is padded to whole blocks, so the archive tests find
// everything at multiples of this size.
constexpr size_t BLOCK = 512;

/* ---- Memory client and handles ------------------------------------------ */

struct sink {
    std::string bytes;
};

// The client accepts everything it is given and reports the full length, so these tests never
// exercise short writes or client errors.
ssize_t sink_write(kofrel_handle *, void *data, const void *buffer, size_t length) {
    static_cast<sink *>(data)->bytes.append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

// Finishing through the smart pointer also covers a failed ASSERT, which returns from the middle
// of a test.
struct write_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_write_finish(a); }
};
using write_handle = std::unique_ptr<kofrel_handle, write_handle_deleter>;

struct read_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_read_finish(a); }
};
using read_handle = std::unique_ptr<kofrel_handle, read_handle_deleter>;

// The handle keeps a pointer to out, so the sink must outlive it. The tests declare the sink
// before the handle, and reverse destruction order does the rest. The checks are EXPECT and not
// ASSERT because a fatal assertion can only be used in a function returning void.
write_handle open_ustar(sink &out) {
    write_handle a(kofrel_write_new());
    EXPECT_EQ(kofrel_write_set_format_ustar(a.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_set_bytes_per_block(a.get(), 0), KOFREL_OK);
    EXPECT_EQ(kofrel_write_open(a.get(), &out, nullptr, sink_write, nullptr), KOFREL_OK);
    return a;
}

// The mode carries both the file type bits and the permissions. Names, owners, times and links
// stay unset, so each test adds just what it needs.
kofrel_entry_ptr make_entry(const std::string &path, mode_t mode, int64_t size = 0) {
    kofrel_entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), path.c_str());
    kofrel_entry_set_mode(e.get(), mode);
    kofrel_entry_set_size(e.get(), size);
    return e;
}

/* ---- Header fields --------------------------------------------------------- */

struct field {
    // Both are in bytes, with the offset counted from the start of the header block. The width
    // takes in any terminators, so a number holds fewer digits than the width suggests.
    size_t offset, width;
};
// The fields are contiguous: each starts where the one before it ends, such as SIZE at 124 + 12 =
// 136, where MTIME begins. PREFIX ends at 500, which leaves 12 bytes of the block outside any
// field.
constexpr field NAME{0, 100}, MODE{100, 8}, UID{108, 8}, GID{116, 8}, SIZE{124, 12}, MTIME{136, 12},
    CHECKSUM{148, 8}, TYPEFLAG{156, 1}, LINKNAME{157, 100}, MAGIC{257, 6}, VERSION{263, 2},
    UNAME{265, 32}, GNAME{297, 32}, DEVMAJOR{329, 8}, DEVMINOR{337, 8}, PREFIX{345, 155};

// Returns the full width with NULs and padding included. Expected values that contain a NUL
// therefore need the s literal suffix, since a plain C string would end the comparison text at its
// first NUL.
std::string raw(std::string_view block, field f) {
    return std::string(block.substr(f.offset, f.width));
}

/* A text field up to its first NUL. */
std::string text(std::string_view block, field f) {
    // A field filled to its last byte has no NUL. find then returns npos and substr keeps the
    // whole field, so a 100-byte name comes back complete.
    std::string r = raw(block, f);
    return r.substr(0, r.find('\0'));
}

// Computes the tar checksum independently of the writer. The checksum field itself counts as eight
// spaces, which contribute 8 * 32 = 256, so the result is the same before and after the checksum
// is stored. The cast matters where char is signed: byte 0xe9 must add 233, not -23.
unsigned unsigned_sum(std::string_view block) {
    unsigned sum = 0;
    for (size_t i = 0; i < BLOCK; ++i)
        sum += (i >= CHECKSUM.offset && i < CHECKSUM.offset + CHECKSUM.width)
                   ? ' '
                   : static_cast<unsigned char>(block[i]);
    return sum;
}

/* ---- Building one header directly --------------------------------------- */

class HeaderBuilder : public ::testing::Test {
  protected:
    // The handle is never opened. These tests call the header builder directly and need the handle
    // only to carry error state.
    void SetUp() override { a_.reset(kofrel_write_new()); }

    /* Builds the block for e; returns the status, the block in block_. */
    int build(kofrel_entry *e, bool strict) {
        // Some tests build several headers with one handle, and a message left from an earlier
        // build must not be taken for the result of this one.
        kofrel_clear_error(a_.get());
        // The nonzero fill exposes bytes the builder fails to set. On a zeroed block, a field that
        // was skipped would look the same as one correctly cleared.
        block_.assign(BLOCK, '\x55');
        // The downcast relies on a_ coming from kofrel_write_new, and the builder gets exactly one
        // block of room.
        return kofrel::write_format_header_ustar(static_cast<kofrel_write *>(a_.get()),
                                                 block_.data(), e, -1, strict ? 1 : 0);
    }
    // Constructing a std::string from a null pointer is undefined, so a missing message becomes an
    // empty string that can still be compared.
    std::string error() const {
        const char *t = kofrel_error_string(a_.get());
        return t != nullptr ? t : "";
    }

    write_handle a_;
    std::string block_;
};

TEST_F(HeaderBuilder, TemplateMagicAndChecksum) {
    auto e = make_entry("a", KOFREL_TYPE_REG | 0644, 1);
    // Summing these two bytes as signed chars would give a total 512 too low, so the checksum
    // comparison below tells the two ways apart.
    kofrel_entry_copy_uname(e.get(), "\xe9t\xe9"); /* bytes above 127 in the sum */
    ASSERT_EQ(build(e.get(), true), KOFREL_OK);
    EXPECT_EQ(raw(block_, MAGIC), "ustar\0"s);
    EXPECT_EQ(raw(block_, VERSION), "00");
    // Eight-byte numbers in strict form are six octal digits, a space and a NUL. The twelve-byte
    // size below has eleven digits and a space, with no NUL.
    EXPECT_EQ(raw(block_, MODE), "000644 \0"s);
    EXPECT_EQ(raw(block_, UID), "000000 \0"s);
    EXPECT_EQ(raw(block_, SIZE), "00000000001 ");
    EXPECT_EQ(raw(block_, DEVMAJOR), "000000 \0"s); /* not a device: the template */
    EXPECT_EQ(raw(block_, TYPEFLAG), "0");
    // Six digits are enough for any block: even 512 bytes of 255 sum to 130560, which is 377000 in
    // octal. With the NUL, snprintf needs seven of the eight bytes.
    char expected[8];
    std::snprintf(expected, sizeof expected, "%06o", unsigned_sum(block_));
    // The terminators are the other way round here: NUL first, then space, unlike the mode and ID
    // fields.
    EXPECT_EQ(raw(block_, CHECKSUM), std::string(expected, 6) + "\0 "s);
    // The tail after PREFIX must be zero, which also shows that the 0x55 fill was overwritten
    // there.
    EXPECT_EQ(block_.substr(500), std::string(12, '\0'));
}

// A refused path is expected to leave both fields empty, so the failing cases give "" for prefix
// and name.
struct path_case {
    const char *label;
    std::string path;
    int status;
    std::string prefix, name;
};

// GoogleTest finds this overload through the type's namespace and prints the label in place of a
// byte dump of the struct.
void PrintTo(const path_case &c, std::ostream *os) { *os << c.label; }

class PathSplit : public HeaderBuilder, public ::testing::WithParamInterface<path_case> {};

TEST_P(PathSplit, NameAndPrefix) {
    const path_case &c = GetParam();
    auto e = make_entry(c.path, KOFREL_TYPE_REG | 0644);
    // This is EXPECT so that the field checks below also run for refused paths.
    EXPECT_EQ(build(e.get(), true), c.status);
    EXPECT_EQ(text(block_, PREFIX), c.prefix);
    EXPECT_EQ(text(block_, NAME).substr(0, 100), c.name);
    if (c.status != KOFREL_OK) {
        EXPECT_EQ(error(), "Pathname too long");
        EXPECT_EQ(kofrel_errno(a_.get()), ENAMETOOLONG);
    }
}

// The "/" at the cut is stored in neither field, so 155 + 1 + 100 = 256 bytes is the longest path
// that fits. In doubleSlash the path has 150 bytes: cutting at the first "/" leaves exactly 100,
// and the name keeps the second one. With one more "f" that cut leaves 101 and the path is
// refused. In slashesOnly every cut that leaves a short enough name has another "/" just before
// it. In prefix156 the name would fit, but the only cut makes the prefix one byte too long.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSplit,
    ::testing::Values(
        path_case{"exactly100", std::string(100, 'a'), KOFREL_OK, "", std::string(100, 'a')},
        path_case{"split50_50", std::string(50, 'p') + "/" + std::string(50, 'n'), KOFREL_OK,
                  std::string(50, 'p'), std::string(50, 'n')},
        path_case{"prefix155_name100", std::string(155, 'p') + "/" + std::string(100, 'n'),
                  KOFREL_OK, std::string(155, 'p'), std::string(100, 'n')},
        /* The first "/" leaving at most 100 bytes wins, giving the shortest prefix. */
        path_case{"firstSuitableSlash", "a/" + std::string(60, 'b') + "/" + std::string(60, 'c'),
                  KOFREL_OK, "a/" + std::string(60, 'b'), std::string(60, 'c')},
        /* A leading "/" cannot end an empty prefix: the next one is taken. */
        path_case{"leadingSlash", "/" + std::string(100, 'x') + "/" + std::string(50, 'y'),
                  KOFREL_OK, "/" + std::string(100, 'x'), std::string(50, 'y')},
        path_case{"onlySlashAtStart", "/" + std::string(159, 'x'), KOFREL_FAILED, "", ""},
        /* Never after the first "/" of a "//": the prefix would end in "/" and
         * readers would join it to the name without one, losing a "/". */
        path_case{"doubleSlash", std::string(49, 'd') + "//" + std::string(99, 'f'), KOFREL_OK,
                  std::string(49, 'd'), "/" + std::string(99, 'f')},
        path_case{"doubleSlashNoCut", std::string(49, 'd') + "//" + std::string(100, 'f'),
                  KOFREL_FAILED, "", ""},
        path_case{"slashesOnly", std::string(75, '/') + std::string(40, 'f'), KOFREL_FAILED, "",
                  ""},
        path_case{"prefix156", std::string(156, 'p') + "/" + std::string(43, 'n'), KOFREL_FAILED,
                  "", ""},
        path_case{"nameWouldBeEmpty", std::string(120, 'd') + "/", KOFREL_FAILED, "", ""},
        path_case{"noSlashNearTheEnd", "abc/" + std::string(110, 'x'), KOFREL_FAILED, "", ""}),
    [](const auto &info) { return std::string(info.param.label); });

// The bytes are given for failing cases too, because a value that does not fit still leaves a
// defined, clamped field behind.
struct number_case {
    const char *label;
    field where;
    int64_t value;
    bool strict;
    std::string bytes;
    const char *message; /* null: success */
};

void PrintTo(const number_case &c, std::ostream *os) { *os << c.label; }

// A field is recognised by its offset, which is unique in the table above. A field without a
// branch here changes nothing, so a case for a new field needs a new branch.
void set_number(kofrel_entry *e, field where, int64_t v) {
    if (where.offset == UID.offset)
        kofrel_entry_set_uid(e, v);
    else if (where.offset == GID.offset)
        kofrel_entry_set_gid(e, v);
    else if (where.offset == SIZE.offset)
        kofrel_entry_set_size(e, v);
    else if (where.offset == MTIME.offset)
        kofrel_entry_set_mtime(e, v, 0);
    else if (where.offset == DEVMAJOR.offset)
        kofrel_entry_set_rdevmajor(e, static_cast<dev_t>(v));
    else if (where.offset == DEVMINOR.offset)
        kofrel_entry_set_rdevminor(e, static_cast<dev_t>(v));
}

class NumberEncoding : public HeaderBuilder, public ::testing::WithParamInterface<number_case> {};

TEST_P(NumberEncoding, FieldBytesAndStatus) {
    const number_case &c = GetParam();
    // A character device is used because the device numbers are taken from the entry only for
    // devices; other types keep the template's zeros. The size cases work with it as well, since
    // the builder encodes the size it is given.
    auto e = make_entry("dev", KOFREL_TYPE_CHR | 0600);
    set_number(e.get(), c.where, c.value);
    const int r = build(e.get(), c.strict);
    // Checked before the status and for both outcomes. For a strict user ID of 2097152 the build
    // fails, yet the field must read 777777, the largest value six digits can hold.
    EXPECT_EQ(raw(block_, c.where), c.bytes);
    if (c.message == nullptr) {
        EXPECT_EQ(r, KOFREL_OK) << error();
    } else {
        EXPECT_EQ(r, KOFREL_FAILED);
        EXPECT_EQ(error(), c.message);
        EXPECT_EQ(kofrel_errno(a_.get()), ERANGE);
    }
}

// The 64-bit type keeps the products exact: 8 * GiB is 2^33 or 8^11, the first size that needs
// twelve octal digits, and 64 * GiB is 2^36 or 8^12, the first that needs thirteen.
constexpr int64_t GiB = int64_t{1} << 30;

// Strict mode clamps to all sevens when the value is too large and to zero when it is negative,
// and reports failure. Lenient mode widens step by step: 262144 is 8^6 and takes seven digits and
// a NUL, 2097152 is 8^7 and takes all eight bytes. Beyond that, and for negative values, it stores
// big-endian binary with the top bit of the first byte set. 64 GiB is 0x10 followed by four zero
// bytes, so 0x10 lands in byte 7 of the 12; -2 is plain two's complement, ending in fe.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberEncoding,
    ::testing::Values(
        number_case{"uid1000", UID, 1000, true, "001750 \0"s, nullptr},
        number_case{"uid8pow7Strict", UID, 2097152, true, "777777 \0"s,
                    "Numeric user ID too large"},
        /* Lenient mode spills into the terminators before it needs base-256. */
        number_case{"uid8pow7Lenient", UID, 2097152, false, "10000000", nullptr},
        number_case{"gid7digits", GID, 262144, false, "1000000\0"s, nullptr},
        number_case{"uidNegativeLenient", UID, -2, false, "\xff\xff\xff\xff\xff\xff\xff\xfe",
                    nullptr},
        number_case{"size8GiBStrict", SIZE, 8 * GiB, true, "77777777777 ",
                    "File size out of range"},
        number_case{"size8GiBLenient", SIZE, 8 * GiB, false, "100000000000", nullptr},
        number_case{"size64GiBLenient", SIZE, 64 * GiB, false, "\x80\0\0\0\0\0\0\x10\0\0\0\0"s,
                    nullptr},
        number_case{"negativeSizeStrict", SIZE, -1, true, "00000000000 ", "File size out of range"},
        number_case{"mtimeNegativeStrict", MTIME, -1, true, "00000000000 ",
                    "File modification time too large"},
        /* Base-256 fills the whole field, the last byte included, so that a
         * reader taking all 12 bytes gets the value back. */
        number_case{"mtimeNegativeLenient", MTIME, -1, false, std::string(12, '\xff'), nullptr},
        number_case{"mtime1960Lenient", MTIME, -315619200, false,
                    "\xff\xff\xff\xff\xff\xff\xff\xff\xed\x30\x08\x80"s, nullptr},
        /* 8^11 needs a 12th digit, which the mtime field never uses. */
        number_case{"mtime8pow11Lenient", MTIME, int64_t{1} << 33, false,
                    "\x80\0\0\0\0\0\0\x02\0\0\0\0"s, nullptr},
        number_case{"mtimeMaxOctal", MTIME, (int64_t{1} << 33) - 1, false, "77777777777 ", nullptr},
        number_case{"devmajorLenient", DEVMAJOR, 300000, false, "1111740\0"s, nullptr},
        number_case{"devminorStrict", DEVMINOR, 300000, true, "777777 \0"s,
                    "Minor device number too large"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(HeaderBuilder, TypeflagsAndLinks) {
    struct row {
        mode_t type;
        const char *hardlink, *symlink;
        char typeflag;
    };
    // A hard link takes precedence over the file type. The last row shows it: a socket is refused
    // on its own, but with a link target it becomes typeflag '1' like any other hard link.
    const row rows[] = {
        {KOFREL_TYPE_REG, nullptr, nullptr, '0'}, {KOFREL_TYPE_LNK, nullptr, "target", '2'},
        {KOFREL_TYPE_CHR, nullptr, nullptr, '3'}, {KOFREL_TYPE_BLK, nullptr, nullptr, '4'},
        {KOFREL_TYPE_DIR, nullptr, nullptr, '5'}, {KOFREL_TYPE_FIFO, nullptr, nullptr, '6'},
        {KOFREL_TYPE_REG, "other", nullptr, '1'}, {KOFREL_TYPE_SOCK, "other", nullptr, '1'},
    };
    for (const row &r : rows) {
        auto e = make_entry("x", r.type | 0644);
        // Device numbers are set on every row, so the check at the end of the loop can show that
        // only '3' and '4' store them. Major 8 is 10 in octal, hence 000010.
        kofrel_entry_set_rdevmajor(e.get(), 8);
        kofrel_entry_set_rdevminor(e.get(), 1);
        if (r.hardlink != nullptr)
            kofrel_entry_copy_hardlink(e.get(), r.hardlink);
        if (r.symlink != nullptr)
            kofrel_entry_copy_symlink(e.get(), r.symlink);
        ASSERT_EQ(build(e.get(), true), KOFREL_OK) << r.typeflag << error();
        EXPECT_EQ(block_[TYPEFLAG.offset], r.typeflag);
        // No row sets both kinds of link, so either one or neither is expected in the shared link
        // field.
        const char *link = r.hardlink != nullptr ? r.hardlink : r.symlink;
        EXPECT_EQ(text(block_, LINKNAME), link != nullptr ? link : "");
        const bool device = r.typeflag == '3' || r.typeflag == '4';
        EXPECT_EQ(raw(block_, DEVMAJOR), device ? "000010 \0"s : "000000 \0"s) << r.typeflag;
    }
}

TEST_F(HeaderBuilder, RefusedFields) {
    struct row {
        const char *label;
        // Lambdas without captures convert to this plain function pointer, so a row cannot use
        // local state.
        void (*prepare)(kofrel_entry *);
        const char *message;
        int error_number;
    };
    // Each overlong string is one byte more than its field holds: 101 for the link, 33 for the
    // names. The "no type" row replaces the whole mode, which drops the regular-file bits set by
    // make_entry, and its message prints the mode in octal.
    const row rows[] = {
        {"socket", [](kofrel_entry *e) { kofrel_entry_set_filetype(e, KOFREL_TYPE_SOCK); },
         "tar format cannot archive socket", KOFREL_ERRNO_FILE_FORMAT},
        {"no type", [](kofrel_entry *e) { kofrel_entry_set_mode(e, 0644); },
         "tar format cannot archive this (mode=0644)", KOFREL_ERRNO_FILE_FORMAT},
        {"link",
         [](kofrel_entry *e) { kofrel_entry_copy_symlink(e, std::string(101, 'l').c_str()); },
         "Link contents too long", ENAMETOOLONG},
        {"uname", [](kofrel_entry *e) { kofrel_entry_copy_uname(e, std::string(33, 'u').c_str()); },
         "Username too long", KOFREL_ERRNO_MISC},
        {"gname", [](kofrel_entry *e) { kofrel_entry_copy_gname(e, std::string(33, 'g').c_str()); },
         "Group name too long", KOFREL_ERRNO_MISC},
    };
    for (const row &r : rows) {
        auto e = make_entry("x", KOFREL_TYPE_REG | 0644);
        r.prepare(e.get());
        // Lenient mode is used on purpose: it relaxes only numbers, and these refusals must hold
        // there too.
        EXPECT_EQ(build(e.get(), false), KOFREL_FAILED) << r.label;
        EXPECT_EQ(error(), r.message) << r.label;
        EXPECT_EQ(kofrel_errno(a_.get()), r.error_number) << r.label;
    }
    /* What fits is kept: 32 bytes of a name, 100 of a link. */
    auto e = make_entry("x", KOFREL_TYPE_LNK | 0777);
    kofrel_entry_copy_uname(e.get(), std::string(32, 'u').c_str());
    kofrel_entry_copy_symlink(e.get(), std::string(100, 'l').c_str());
    EXPECT_EQ(build(e.get(), true), KOFREL_OK);
    // Compared at full width, since text filling the field exactly is stored without a NUL.
    EXPECT_EQ(raw(block_, UNAME), std::string(32, 'u'));
    EXPECT_EQ(raw(block_, LINKNAME), std::string(100, 'l'));
}

/* ---- The writer ------------------------------------------------------------ */

TEST(UstarWriter, EntriesAreNormalisedAndPadded) {
    sink out;
    write_handle a = open_ustar(out);
    EXPECT_EQ(kofrel_format(a.get()), KOFREL_FORMAT_TAR_USTAR);
    EXPECT_STREQ(kofrel_format_name(a.get()), "POSIX ustar");

    // The declared size of 4096 must not reach the archive. A reader would otherwise skip data
    // blocks that were never written.
    auto dir = make_entry("a", KOFREL_TYPE_DIR | 0755, 4096);
    ASSERT_EQ(kofrel_write_header(a.get(), dir.get()), KOFREL_OK);
    // Writing the header modifies the caller's entry: the directory gains a trailing "/" and its
    // size becomes 0.
    EXPECT_STREQ(kofrel_entry_pathname(dir.get()), "a/");
    EXPECT_EQ(kofrel_entry_size(dir.get()), 0);
    EXPECT_EQ(kofrel_write_data(a.get(), "x", 1), 0); /* no data for a directory */

    // The hard link also loses its size, as its data belongs to the entry it points to.
    auto link = make_entry("h", KOFREL_TYPE_REG | 0644, 100);
    kofrel_entry_copy_hardlink(link.get(), "a/f");
    ASSERT_EQ(kofrel_write_header(a.get(), link.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_size(link.get()), 0);

    auto full = make_entry("f512", KOFREL_TYPE_REG | 0644, 512);
    ASSERT_EQ(kofrel_write_header(a.get(), full.get()), KOFREL_OK);
    const std::string data(700, 'd');
    // Data is cut at the declared size: 700 bytes are offered, 512 are taken, and the next call
    // gets 0 rather than an error.
    EXPECT_EQ(kofrel_write_data(a.get(), data.data(), data.size()), 512);
    EXPECT_EQ(kofrel_write_data(a.get(), data.data(), data.size()), 0);

    auto short_entry = make_entry("f100", KOFREL_TYPE_REG | 0644, 512);
    ASSERT_EQ(kofrel_write_header(a.get(), short_entry.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(a.get(), data.data(), 100), 100);
    // Ending the entry early makes the writer fill in the missing 412 bytes. Without them the next
    // header would not be where a reader looks for it.
    EXPECT_EQ(kofrel_write_finish_entry(a.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);

    const std::string &b = out.bytes;
    // One block each for the directory and the hard link, then a header and a data block for each
    // of the two files, make six. The other 1024 bytes are the two zero blocks that end a tar
    // archive.
    ASSERT_EQ(b.size(), 6 * BLOCK + 1024);
    EXPECT_EQ(text(b, NAME), "a/");
    EXPECT_EQ(b[TYPEFLAG.offset], '5');
    EXPECT_EQ(raw(b, SIZE), "00000000000 ");
    const std::string_view h = std::string_view(b).substr(BLOCK);
    EXPECT_EQ(h[TYPEFLAG.offset], '1');
    EXPECT_EQ(raw(h, SIZE), "00000000000 ");
    EXPECT_EQ(text(h, LINKNAME), "a/f");
    // Block 0 is the directory, 1 the link, 2 and 3 are f512, and 4 and 5 are f100.
    EXPECT_EQ(b.substr(3 * BLOCK, BLOCK), std::string(512, 'd'));
    /* The short entry: 100 data bytes, then zeros up to the declared 512. */
    EXPECT_EQ(b.substr(5 * BLOCK, BLOCK), std::string(100, 'd') + std::string(412, '\0'));
    EXPECT_EQ(b.substr(6 * BLOCK), std::string(1024, '\0'));
}

TEST(UstarWriter, OneByteFileMakes2048Bytes) {
    sink out;
    write_handle a = open_ustar(out);
    auto e = make_entry("one", KOFREL_TYPE_REG | 0644, 1);
    ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_data(a.get(), "1", 1), 1);
    // No kofrel_write_finish_entry call comes first, so closing has to pad the entry that is still
    // open.
    ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    // 512 for the header, 1 of data, 511 of padding and 1024 for the end of the archive.
    ASSERT_EQ(out.bytes.size(), 2048u);
    EXPECT_EQ(out.bytes[BLOCK], '1');
    EXPECT_EQ(out.bytes.substr(BLOCK + 1), std::string(2047 - BLOCK, '\0'));
}

TEST(UstarWriter, RefusedEntryWritesNothingAndTheNextOneWorks) {
    sink out;
    write_handle a = open_ustar(out);
    // The smallest size that strict encoding refuses. The failure shows that the writer builds its
    // headers in strict mode, as lenient mode would store this value.
    auto big = make_entry("big", KOFREL_TYPE_REG | 0644, 8 * GiB);
    EXPECT_EQ(kofrel_write_header(a.get(), big.get()), KOFREL_FAILED);
    EXPECT_STREQ(kofrel_error_string(a.get()), "File size out of range");
    // After a refused header no data is accepted, so a caller that ignores the failure cannot put
    // stray bytes in the archive.
    EXPECT_EQ(kofrel_write_data(a.get(), "abc", 3), 0);
    EXPECT_EQ(out.bytes.size(), 0u);

    auto sock = make_entry("sock", KOFREL_TYPE_SOCK | 0644);
    EXPECT_EQ(kofrel_write_header(a.get(), sock.get()), KOFREL_FAILED);
    EXPECT_EQ(out.bytes.size(), 0u);

    auto ok = make_entry("ok", KOFREL_TYPE_REG | 0644, 3);
    ASSERT_EQ(kofrel_write_header(a.get(), ok.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(a.get(), "abc", 3), 3);
    ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    // Only the accepted entry counts here: a header, one padded data block and the end of the
    // archive. Its header must be the first block.
    EXPECT_EQ(out.bytes.size(), 2 * BLOCK + 1024);
    EXPECT_EQ(text(out.bytes, NAME), "ok");
}

TEST(UstarWriter, HandleThatWasNeverOpenedWritesNothing) {
    sink out;
    // open_ustar is not used because it would open the handle.
    write_handle a(kofrel_write_new());
    ASSERT_EQ(kofrel_write_set_format_ustar(a.get()), KOFREL_OK);
    /* Selecting again releases the first writer. */
    ASSERT_EQ(kofrel_write_set_format_by_name(a.get(), "ustar"), KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    EXPECT_EQ(out.bytes.size(), 0u);
}

TEST(UstarWriter, SelectionByCodeAndName) {
    // by_name chooses which of code and name is used; the other one is only a filler.
    struct row {
        bool by_name;
        int code;
        const char *name;
        int expected_code;
        const char *expected_name;
    };
    // Two inputs do not map to themselves: "posix" is another name for pax, and the generic
    // KOFREL_FORMAT_TAR selects the restricted pax writer, not ustar.
    const row rows[] = {
        {true, 0, "ustar", KOFREL_FORMAT_TAR_USTAR, "POSIX ustar"},
        {false, KOFREL_FORMAT_TAR_USTAR, nullptr, KOFREL_FORMAT_TAR_USTAR, "POSIX ustar"},
        {true, 0, "pax", KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
        {true, 0, "posix", KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
        {false, KOFREL_FORMAT_TAR_PAX_INTERCHANGE, nullptr, KOFREL_FORMAT_TAR_PAX_INTERCHANGE,
         "POSIX pax interchange"},
        {false, KOFREL_FORMAT_TAR, nullptr, KOFREL_FORMAT_TAR_PAX_RESTRICTED,
         "restricted POSIX pax interchange"},
        {false, KOFREL_FORMAT_TAR_PAX_RESTRICTED, nullptr, KOFREL_FORMAT_TAR_PAX_RESTRICTED,
         "restricted POSIX pax interchange"},
    };
    for (const row &r : rows) {
        write_handle a(kofrel_write_new());
        const int status = r.by_name ? kofrel_write_set_format_by_name(a.get(), r.name)
                                     : kofrel_write_set_format(a.get(), r.code);
        ASSERT_EQ(status, KOFREL_OK);
        EXPECT_EQ(kofrel_format(a.get()), r.expected_code);
        EXPECT_STREQ(kofrel_format_name(a.get()), r.expected_name);
    }
}

/* ---- Round trip through the tar reader ------------------------------------- */

struct memory_source {
    std::string bytes;
    bool delivered = false;
};

// Hands over the whole archive as one block, then returns 0 for the end of input. The reader gets
// a pointer into s->bytes and not a copy, so the source must outlive the reader and stay
// unchanged.
ssize_t source_read(kofrel_handle *, void *data, const void **block) {
    auto *s = static_cast<memory_source *>(data);
    if (s->delivered)
        return 0;
    s->delivered = true;
    *block = s->bytes.data();
    return static_cast<ssize_t>(s->bytes.size());
}

TEST(UstarWriter, ReaderGetsEveryFieldBack) {
    sink out;
    write_handle a = open_ustar(out);
    struct row {
        std::string path;
        mode_t mode;
        std::string data, symlink, hardlink;
    };
    const std::string long_path = std::string(155, 'p') + "/" + std::string(100, 'n');
    // The directory path already ends in "/", so the name read back can be compared directly. The
    // 1000-byte file needs 24 bytes of padding, which the reader must skip to find the next
    // header.
    const std::vector<row> rows = {
        {"file", KOFREL_TYPE_REG | 0640, "hello", "", ""},
        {long_path, KOFREL_TYPE_REG | 04755, std::string(1000, 'z'), "", ""},
        {"dir/", KOFREL_TYPE_DIR | 0755, "", "", ""},
        {"sym", KOFREL_TYPE_LNK | 0777, "", std::string(100, 't'), ""},
        {"hard", KOFREL_TYPE_REG | 0640, "", "", "file"},
        {"chr", KOFREL_TYPE_CHR | 0600, "", "", ""},
        {"fifo", KOFREL_TYPE_FIFO | 0644, "", "", ""},
    };
    for (const row &r : rows) {
        auto e = make_entry(r.path, r.mode, static_cast<int64_t>(r.data.size()));
        // 262143 is 8^6 - 1, the largest value that six strict digits hold. The time below is 8^11
        // - 1, the same limit for eleven digits.
        kofrel_entry_set_uid(e.get(), 262143);
        kofrel_entry_set_gid(e.get(), 4242);
        kofrel_entry_copy_uname(e.get(), std::string(32, 'U').c_str());
        kofrel_entry_copy_gname(e.get(), "grp");
        kofrel_entry_set_mtime(e.get(), (int64_t{1} << 33) - 1, 0);
        kofrel_entry_set_rdevmajor(e.get(), 262143);
        kofrel_entry_set_rdevminor(e.get(), 7);
        if (!r.symlink.empty())
            kofrel_entry_copy_symlink(e.get(), r.symlink.c_str());
        if (!r.hardlink.empty())
            kofrel_entry_copy_hardlink(e.get(), r.hardlink.c_str());
        // Each new header also completes the entry before it, so the loop never finishes one
        // explicitly.
        ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK) << r.path;
        // Rows without data write zero bytes and expect 0 back.
        ASSERT_EQ(kofrel_write_data(a.get(), r.data.data(), r.data.size()),
                  static_cast<ssize_t>(r.data.size()));
    }
    ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);

    memory_source in{out.bytes};
    read_handle r(kofrel_read_new());
    kofrel_read_support_format_tar(r.get());
    ASSERT_EQ(kofrel_read_open(r.get(), &in, nullptr, source_read, nullptr), KOFREL_OK);
    for (const row &w : rows) {
        kofrel_entry *e = nullptr;
        ASSERT_EQ(kofrel_read_next_header(r.get(), &e), KOFREL_OK) << kofrel_error_string(r.get());
        EXPECT_EQ(kofrel_format(r.get()), KOFREL_FORMAT_TAR_USTAR);
        EXPECT_STREQ(kofrel_entry_pathname(e), w.path.c_str());
        // Typeflag '1' records that the entry is a link but not the type of its target, so the
        // reader reports type 0 although the entry was written as a regular file.
        const mode_t expected_type = w.hardlink.empty() ? (w.mode & KOFREL_TYPE_MASK) : 0;
        EXPECT_EQ(kofrel_entry_filetype(e), expected_type) << w.path;
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so 04755
        // must come back whole.
        EXPECT_EQ(kofrel_entry_mode(e) & 07777, w.mode & 07777) << w.path;
        EXPECT_EQ(kofrel_entry_uid(e), 262143);
        EXPECT_EQ(kofrel_entry_gid(e), 4242);
        EXPECT_STREQ(kofrel_entry_uname(e), std::string(32, 'U').c_str());
        EXPECT_STREQ(kofrel_entry_gname(e), "grp");
        EXPECT_EQ(kofrel_entry_mtime(e), (int64_t{1} << 33) - 1);
        EXPECT_EQ(kofrel_entry_size(e), static_cast<int64_t>(w.data.size()));
        if (!w.symlink.empty()) {
            EXPECT_STREQ(kofrel_entry_symlink(e), w.symlink.c_str());
        }
        if (!w.hardlink.empty()) {
            EXPECT_STREQ(kofrel_entry_hardlink(e), w.hardlink.c_str());
        }
        // The device numbers were set on every row but are stored only for devices, so they are
        // compared only here.
        if ((w.mode & KOFREL_TYPE_MASK) == KOFREL_TYPE_CHR) {
            EXPECT_EQ(kofrel_entry_rdevmajor(e), 262143u);
            EXPECT_EQ(kofrel_entry_rdevminor(e), 7u);
        }
        // One byte more than expected, so a reader that returns padding or other extra data gives
        // a larger count and fails the check below.
        std::string data(w.data.size() + 1, '\0');
        const ssize_t n = kofrel_read_data(r.get(), data.data(), data.size());
        ASSERT_EQ(n, static_cast<ssize_t>(w.data.size()));
        EXPECT_EQ(data.substr(0, static_cast<size_t>(n)), w.data);
    }
    kofrel_entry *e = nullptr;
    // The zero blocks after the last entry must read as the end of the archive, not as another
    // entry or an error.
    EXPECT_EQ(kofrel_read_next_header(r.get(), &e), KOFREL_EOF);
}

} // namespace
