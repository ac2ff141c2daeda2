// The pax writer, full and restricted: when an extended header is written,
// its records (lengths, times, names, numbers, attributes, ACLs), the name
// of the header itself, the shortened ustar names beside the records, and
// a round trip of every field through the library's tar reader.
//
// Archives are written unblocked (bytes_per_block 0) into memory.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kofrel_write_private.h"

namespace {

using namespace std::string_literals;

// A tar header fills exactly one block of this size and data is padded up to a multiple of it, so
// members() steps through an archive in these units.
constexpr size_t BLOCK = 512;
constexpr int64_t GiB = int64_t{1} << 30;

/* ---- Memory client and handles ------------------------------------------ */

struct sink {
    std::string bytes;
    size_t capacity = SIZE_MAX; /* writes beyond this fail */
};

ssize_t sink_write(kofrel_handle *a, void *data, const void *buffer, size_t length) {
    auto *s = static_cast<sink *>(data);
    // A write is taken whole or refused whole. With 7680 bytes held and a capacity of 8192, a
    // write of 512 still fits, while one of 513 leaves the bytes as they were, so a test can parse
    // what was stored before the failure.
    if (s->bytes.size() + length > s->capacity) {
        kofrel_set_error(a, ENOSPC, "Sink full");
        return -1;
    }
    s->bytes.append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

struct write_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_write_finish(a); }
};
using write_handle = std::unique_ptr<kofrel_handle, write_handle_deleter>;

struct read_handle_deleter {
    void operator()(kofrel_handle *a) const noexcept { kofrel_read_finish(a); }
};
using read_handle = std::unique_ptr<kofrel_handle, read_handle_deleter>;

enum class variant { full, restricted };

write_handle open_pax(sink &out, variant v) {
    // The open call below hands the handle a bare pointer to out, so the sink must outlive it.
    // Callers declare the sink first; destruction in reverse order then finishes the handle while
    // the sink still exists.
    write_handle a(kofrel_write_new());
    EXPECT_EQ(v == variant::full ? kofrel_write_set_format_pax(a.get())
                                 : kofrel_write_set_format_pax_restricted(a.get()),
              KOFREL_OK);
    EXPECT_EQ(kofrel_write_set_bytes_per_block(a.get(), 0), KOFREL_OK);
    EXPECT_EQ(kofrel_write_open(a.get(), &out, nullptr, sink_write, nullptr), KOFREL_OK);
    return a;
}

kofrel_entry_ptr make_entry(const std::string &path, mode_t mode, int64_t size = 0) {
    kofrel_entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), path.c_str());
    kofrel_entry_set_mode(e.get(), mode);
    kofrel_entry_set_size(e.get(), size);
    // A whole second within the ustar range, like the short ASCII owner names below, needs no
    // extended record. A record seen by a test therefore comes from something the test itself
    // changed.
    kofrel_entry_set_mtime(e.get(), 1000000000, 0);
    kofrel_entry_copy_uname(e.get(), "user");
    kofrel_entry_copy_gname(e.get(), "group");
    return e;
}

/* ---- Reading the output back by hand --------------------------------------- */

std::string text_field(std::string_view block, size_t offset, size_t width) {
    std::string r(block.substr(offset, width));
    // A field filled to its full width has no NUL; find() then gives npos and the whole width is
    // returned.
    return r.substr(0, r.find('\0'));
}

uint64_t octal_field(std::string_view block, size_t offset, size_t width) {
    // Parsing stops at the first character that is no octal digit, so the space or NUL that ends a
    // number field does no harm. A field without a leading number makes stoull throw, which fails
    // the test.
    return std::stoull(text_field(block, offset, width), nullptr, 8);
}

/* One header block and the data that follows it. */
struct member {
    // Holds the complete 512-byte block; the accessors below cut their fields out of it at the
    // fixed ustar offsets.
    std::string header;
    std::string body;
    char typeflag() const { return header[156]; }
    // Joins the two ustar name fields as a reader would. The slash at the split is stored in
    // neither field, so it is put back here, and an empty prefix means that the name field holds
    // the whole path.
    std::string name() const {
        const std::string prefix = text_field(header, 345, 155);
        const std::string name = text_field(header, 0, 100);
        return prefix.empty() ? name : prefix + "/" + name;
    }
    std::string uname() const { return text_field(header, 265, 32); }
    std::string linkname() const { return text_field(header, 157, 100); }
    // Returned raw, with its terminator, so that tests can tell eleven digits and a space from
    // twelve digits that use the whole field.
    std::string size_field() const { return header.substr(124, 12); }
};

/* The members of an archive whose data sizes all fit octal fields. */
std::vector<member> members(const std::string &archive) {
    std::vector<member> out;
    // The condition ensures a full header is available, so an archive cut off in the middle of a
    // block, or of an entry's data, simply ends the walk.
    for (size_t at = 0; at + BLOCK <= archive.size();) {
        const std::string header = archive.substr(at, BLOCK);
        // The first block of zeros marks the end of the archive; without this stop it would be
        // parsed as a header with an empty size field.
        if (header == std::string(BLOCK, '\0'))
            break;
        // A hard link (type '1') is followed directly by the next header, so its size field is not
        // used to step forward.
        const uint64_t size = header[156] == '1' ? 0 : octal_field(header, 124, 12);
        at += BLOCK;
        // substr() clips at the end of the archive, so an entry whose declared data is missing
        // yields a short or empty body instead of an exception.
        out.push_back({header, archive.substr(at, static_cast<size_t>(size))});
        // Rounds the data up to whole blocks: 700 bytes give (700 + 511) / 512 * 512 = 1024, and 0
        // stays 0.
        at += (static_cast<size_t>(size) + BLOCK - 1) / BLOCK * BLOCK;
    }
    return out;
}

using record_list = std::vector<std::pair<std::string, std::string>>;

/* Parses records, checking each declared length against the text. */
record_list records_of(const std::string &body) {
    record_list out;
    for (size_t at = 0; at < body.size();) {
        const size_t space = body.find(' ', at);
        EXPECT_NE(space, std::string::npos);
        // The declared length covers the whole record, from its first digit to the newline. In "22
        // mtime=1234567890.5\n" the space is at 2, the key is the 5 bytes from 3, "=" is at 8 and
        // the value is the 12 bytes from 9.
        const size_t length = std::stoul(body.substr(at, space - at));
        const std::string record = body.substr(at, length);
        // A length that is off by one makes the cut end on some other character than the newline,
        // which is how a wrong count shows up here.
        EXPECT_EQ(record.back(), '\n') << record;
        // The first "=" ends the key, so a value may contain more of them, but a key may not.
        // Values are cut by length, so NUL bytes and newlines inside them are kept.
        const size_t equals = record.find('=');
        out.emplace_back(record.substr(space - at + 1, equals - (space - at + 1)),
                         record.substr(equals + 1, record.size() - equals - 2));
        at += length;
    }
    return out;
}

// Keeps the order of the records and any repeats, so comparing the result with a list checks the
// exact sequence and shows that nothing else was written.
std::vector<std::string> keys_of(const record_list &records) {
    std::vector<std::string> keys;
    for (const auto &r : records)
        keys.push_back(r.first);
    return keys;
}

// The first record with the key wins. The marker for a missing record differs from an empty
// string, so a record with an empty value is not mistaken for an absent one.
std::string value_of(const record_list &records, const std::string &key) {
    for (const auto &r : records)
        if (r.first == key)
            return r.second;
    return "(absent)";
}

/* Writes the entries (with `data` for regular files) and returns the members. */
std::vector<member> write_entries(variant v, const std::vector<kofrel_entry *> &entries,
                                  std::vector<int> *statuses = nullptr) {
    sink out;
    write_handle a = open_pax(out, v);
    for (kofrel_entry *e : entries) {
        // Headers alone are written, which suits the callers' entries: all of them have size 0.
        // The status goes to the caller unchecked, so a test can look at results other than
        // KOFREL_OK.
        const int r = kofrel_write_header(a.get(), e);
        if (statuses != nullptr)
            statuses->push_back(r);
    }
    // The close comes before the bytes are parsed, so that whatever the writer still holds or
    // appends at the end is in the sink.
    EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    return members(out.bytes);
}

class PaxWriter : public ::testing::Test {
  protected:
    // The tests store names as UTF-8 bytes, and the library needs a locale that can decode them;
    // under plain "C" the non-ASCII names would not be valid text. The setting is process-wide, so
    // the teardown returns to "C", the locale every C program starts in.
    static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }
    static void TearDownTestSuite() { std::setlocale(LC_ALL, "C"); }
};

/* ---- When an extended header is written ----------------------------------- */

TEST_F(PaxWriter, FullPaxDescribesEveryEntry) {
    auto e = make_entry("a", KOFREL_TYPE_REG | 0644, 0);
    // A uid of 1000 fits its ustar field and so must not appear among the expected keys, while
    // device, inode and link count have no ustar field and can only be kept in records.
    kofrel_entry_set_uid(e.get(), 1000);
    kofrel_entry_set_dev(e.get(), 77);
    kofrel_entry_set_ino(e.get(), 5);
    kofrel_entry_set_nlink(e.get(), 1);
    kofrel_entry_set_atime(e.get(), 3, 0);
    const auto m = write_entries(variant::full, {e.get()});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].typeflag(), 'x');
    EXPECT_EQ(m[0].name(), "PaxHeader/a");
    const record_list records = records_of(m[0].body);
    // Neither mtime nor the owner is listed: even the full variant leaves out values that the
    // ustar header holds exactly.
    EXPECT_EQ(keys_of(records),
              (std::vector<std::string>{"atime", "SCHILY.dev", "SCHILY.ino", "SCHILY.nlink"}));
    EXPECT_EQ(value_of(records, "SCHILY.dev"), "77");
    EXPECT_EQ(value_of(records, "SCHILY.ino"), "5");
    EXPECT_EQ(m[1].typeflag(), '0');
    EXPECT_EQ(m[1].name(), "a");
}

TEST_F(PaxWriter, RestrictedPaxOnlyWhenUstarFallsShort) {
    struct row {
        const char *label;
        // A plain function pointer is enough because the lambdas in the rows capture nothing.
        void (*prepare)(kofrel_entry *);
        std::vector<std::string> keys; /* empty: no extended header */
    };
    /* Only keywords GNU tar knows: no SCHILY.dev, .ino or .nlink. */
    const auto with_tail = [](std::vector<std::string> keys) { return keys; };
    // The rows sit on both sides of each limit. 262143 is 777777 in octal, the largest value of
    // six digits, so 262144 is the first id that needs a record. A name of 31 bytes leaves room
    // for a NUL in the 32-byte field and one of 32 does not. A fraction of a second does not cause
    // an extended header by itself.
    const row rows[] = {
        {"plain", [](kofrel_entry *) {}, {}},
        {"nanoseconds alone", [](kofrel_entry *e) { kofrel_entry_set_mtime(e, 5, 7); }, {}},
        {"uid 262143 fits", [](kofrel_entry *e) { kofrel_entry_set_uid(e, 262143); }, {}},
        {"uname of 31 bytes",
         [](kofrel_entry *e) { kofrel_entry_copy_uname(e, std::string(31, 'u').c_str()); },
         {}},
        {"uid 300000", [](kofrel_entry *e) { kofrel_entry_set_uid(e, 300000); },
         with_tail({"uid"})},
        {"gid 262144", [](kofrel_entry *e) { kofrel_entry_set_gid(e, 262144); },
         with_tail({"gid"})},
        {"uname of 32 bytes",
         [](kofrel_entry *e) { kofrel_entry_copy_uname(e, std::string(32, 'u').c_str()); },
         with_tail({"uname"})},
        {"negative mtime", [](kofrel_entry *e) { kofrel_entry_set_mtime(e, -1, 0); },
         with_tail({"mtime"})},
        {"mtime 2^31-1", [](kofrel_entry *e) { kofrel_entry_set_mtime(e, 2147483647, 5); },
         with_tail({"mtime"})},
        {"xattr",
         [](kofrel_entry *e) { kofrel_entry_xattr_add_entry(e, "user.k", "v", 1); },
         {"SCHILY.xattr.user.k"}},
        {"acl",
         [](kofrel_entry *e) {
             kofrel_entry_acl_add_entry(e, KOFREL_ACL_TYPE_ACCESS, KOFREL_ACL_READ, KOFREL_ACL_USER,
                                        77, "alice");
         },
         {"SCHILY.acl.access"}},
        {"non-ASCII name", [](kofrel_entry *e) { kofrel_entry_copy_pathname(e, "caf\xc3\xa9"); },
         with_tail({"path"})},
    };
    for (const row &r : rows) {
        // Each row starts from a fresh entry, so one row's change cannot cause a record in the
        // next.
        auto e = make_entry("f", KOFREL_TYPE_REG | 0644);
        r.prepare(e.get());
        const auto m = write_entries(variant::restricted, {e.get()});
        if (r.keys.empty()) {
            ASSERT_EQ(m.size(), 1u) << r.label;
            EXPECT_EQ(m[0].typeflag(), '0') << r.label;
        } else {
            ASSERT_EQ(m.size(), 2u) << r.label;
            // The whole key list is compared, so a record for a value that did fit, such as the
            // mtime beside a large uid, would fail the row.
            EXPECT_EQ(keys_of(records_of(m[0].body)), r.keys) << r.label;
        }
    }
}

/* ---- Records ------------------------------------------------------------------ */

TEST_F(PaxWriter, RecordLengthCountsItsOwnDigits) {
    auto e = make_entry("f", KOFREL_TYPE_REG | 0644);
    // Here " mtime=1234567890.5\n" is 20 bytes of text and two digits bring it to 22, which still
    // has two digits.
    kofrel_entry_set_mtime(e.get(), 1234567890, 500000000);
    /* "path" and a 91-byte value: 98 bytes of text, so 3 digits. */
    const std::string path = "\xc3\xa9" + std::string(89, 'a');
    // With two digits the total would be 98 + 2 = 100, which itself needs three, so the length has
    // to be worked out again as 98 + 3 = 101.
    auto e2 = make_entry(path, KOFREL_TYPE_REG | 0644);
    const auto m = write_entries(variant::full, {e.get(), e2.get()});
    // Both entries have an extended header, so the members come in pairs: 0 and 2 hold records, 1
    // and 3 are the entries.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].body.substr(0, 22), "22 mtime=1234567890.5\n");
    EXPECT_EQ(m[2].body.substr(0, 101), "101 path=" + path + "\n");
}

TEST_F(PaxWriter, TimesKeepNanosecondsAndTheirSign) {
    struct row {
        int64_t seconds;
        long nanoseconds;
        const char *text;
    };
    // An entry's time is whole seconds plus nanoseconds counted forward, while the record is one
    // signed decimal. So -1 s with 999999999 ns becomes -0.000000001, where the sign must survive
    // although the whole part is 0. Trailing zeros of the fraction are dropped.
    const row rows[] = {
        {1, 500000000, "1.5"},
        {0, 1, "0.000000001"},
        {7, 0, "7"},
        {-1, 0, "-1"},
        /* 2 s before the epoch plus 0.5 s: 1.5 s before it. */
        {-2, 500000000, "-1.5"},
        {-1, 999999999, "-0.000000001"},
        {4102444800, 123456789, "4102444800.123456789"},
    };
    for (const row &r : rows) {
        auto e = make_entry("t", KOFREL_TYPE_REG | 0644);
        kofrel_entry_set_ctime(e.get(), r.seconds, r.nanoseconds);
        kofrel_entry_set_mtime(e.get(), r.seconds, r.nanoseconds);
        const auto m = write_entries(variant::full, {e.get()});
        ASSERT_EQ(m.size(), 2u);
        const record_list records = records_of(m[0].body);
        EXPECT_EQ(value_of(records, "ctime"), r.text);
        // ctime has no ustar field and is expected in every row. mtime is left out when the ustar
        // field holds it exactly: no fraction, not negative and below 2^31-1. Of the rows here
        // that is true of 7 alone.
        const bool classic = r.seconds >= 0 && r.seconds < 2147483647 && r.nanoseconds == 0;
        EXPECT_EQ(value_of(records, "mtime"), classic ? "(absent)" : r.text);
    }
}

TEST_F(PaxWriter, NamesNumbersAndAttributes) {
    // Eleven octal digits end just below 8 GiB, so this size needs a record.
    auto big = make_entry("big", KOFREL_TYPE_REG | 0644, 10 * GiB);
    auto sym = make_entry("sym", KOFREL_TYPE_LNK | 0777);
    kofrel_entry_copy_symlink(sym.get(), std::string(120, 't').c_str());
    // The size of 100 is there to be discarded: the test checks below that the writer sets it to
    // 0, both in the entry and in the header.
    auto hard = make_entry("hard", KOFREL_TYPE_REG | 0644, 100);
    kofrel_entry_copy_hardlink(hard.get(), std::string(101, 'h').c_str());
    auto dev = make_entry("dev", KOFREL_TYPE_BLK | 0600);
    // 262144 is 1000000 in octal, one digit more than six, while the minor number 3 fits. Only the
    // major number should get a record.
    kofrel_entry_set_rdevmajor(dev.get(), 262144);
    kofrel_entry_set_rdevminor(dev.get(), 3);
    auto attrs = make_entry("attrs", KOFREL_TYPE_REG | 0644);
    kofrel_entry_xattr_add_entry(attrs.get(), "user.a=b", "xyz!", 4);
    // The s suffix keeps the NUL at the start of the value, and the length is passed separately,
    // so the attribute really has two bytes.
    kofrel_entry_xattr_add_entry(attrs.get(), "user.%\xc3\xa9 x", "\0\1"s.data(), 2);
    kofrel_entry_copy_fflags_text(attrs.get(), "nodump");
    kofrel_entry_set_birthtime(attrs.get(), 999999999, 0);
    kofrel_entry_acl_add_entry(attrs.get(), KOFREL_ACL_TYPE_DEFAULT,
                               KOFREL_ACL_READ | KOFREL_ACL_EXECUTE, KOFREL_ACL_GROUP, 5, "staff");

    sink out;
    // Each of the five entries takes three blocks: the extended header, one block of records and
    // the ustar header. That makes 15, so every header fits into 16 blocks and the limit is first
    // met at the close.
    out.capacity = 16 * BLOCK; /* the 10 GiB of data never get written */
    {
        write_handle a = open_pax(out, variant::restricted);
        // The large entry goes last because its data is never supplied; a header after it would
        // run into that gap before the close does.
        for (kofrel_entry *e : {sym.get(), hard.get(), dev.get(), attrs.get(), big.get()})
            ASSERT_EQ(kofrel_write_header(a.get(), e), KOFREL_OK) << kofrel_error_string(a.get());
        // The writer changes the caller's entry, not just the header it writes, so code that sizes
        // its data from the entry afterwards sends none.
        EXPECT_EQ(kofrel_entry_size(hard.get()), 0);
        EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_FATAL); /* the sink is full */
    }
    const auto m = members(out.bytes);
    // Five pairs in the order of the loop above: an even index is the extended header, and the odd
    // one after it is the entry.
    ASSERT_EQ(m.size(), 10u);

    EXPECT_EQ(value_of(records_of(m[0].body), "linkpath"), std::string(120, 't'));
    // A target longer than the 100-byte field is replaced there by a fixed text; the real one is
    // found only in the linkpath record.
    EXPECT_EQ(m[1].linkname(), "././@LongSymLink");
    EXPECT_EQ(m[1].typeflag(), '2');

    EXPECT_EQ(value_of(records_of(m[2].body), "linkpath"), std::string(101, 'h'));
    EXPECT_EQ(m[3].linkname(), "././@LongHardLink");
    EXPECT_EQ(m[3].typeflag(), '1');
    EXPECT_EQ(m[3].size_field(), "00000000000 "); /* hard links carry no data */

    EXPECT_EQ(keys_of(records_of(m[4].body)), (std::vector<std::string>{"SCHILY.devmajor"}));
    EXPECT_EQ(value_of(records_of(m[4].body), "SCHILY.devmajor"), "262144");
    // Seven octal digits and a NUL fill the 8-byte field exactly, so the header still has the
    // right value beside the record.
    EXPECT_EQ(m[5].header.substr(329, 8), "1000000\0"s);

    const record_list records = records_of(m[6].body);
    /* Restricted pax: only what GNU tar knows (no creation time, file
     * flags, device and inode); attributes in GNU tar's raw form unless
     * the name holds a "=". */
    EXPECT_EQ(keys_of(records), (std::vector<std::string>{"SCHILY.acl.default",
                                                          "KOFREL.xattr.user.a%3Db",
                                                          "SCHILY.xattr.user.%\xc3\xa9 x"}));
    EXPECT_EQ(value_of(records, "SCHILY.acl.default"), "group:staff:r-x:5");
    // Base64 turns "xyz" into "eHl6" and the remaining "!" into "IQ"; the usual "==" padding is
    // not written. The "=" in the name becomes %3D, since a bare one would end the key too early.
    EXPECT_EQ(value_of(records, "KOFREL.xattr.user.a%3Db"), "eHl6IQ");
    // The comparison needs a std::string with its length; as a C string the expected value would
    // end at the first byte.
    EXPECT_EQ(value_of(records, "SCHILY.xattr.user.%\xc3\xa9 x"), "\0\1"s);

    EXPECT_EQ(value_of(records_of(m[8].body), "size"), "10737418240");
    // 10 GiB is 120000000000 in octal. Its twelve digits take the whole field and leave no room
    // for the terminator that smaller sizes have.
    EXPECT_EQ(m[9].size_field(), "120000000000");
}

TEST_F(PaxWriter, LongOwnerNamesGoIntoRecordsAndTheFieldsKeepWhatFits) {
    // The two names need records for different reasons: owner is too long for its field, while
    // group is short enough but not ASCII.
    const std::string owner(40, 'o'), group = "gr\xc3\xbcppe";
    auto e = make_entry("f", KOFREL_TYPE_REG | 0644);
    kofrel_entry_copy_uname(e.get(), owner.c_str());
    kofrel_entry_copy_gname(e.get(), group.c_str());
    std::vector<int> statuses;
    const auto m = write_entries(variant::restricted, {e.get()}, &statuses);
    // Shortening a name in the ustar field is no warning, because the record keeps it complete.
    EXPECT_EQ(statuses, std::vector<int>{KOFREL_OK});
    ASSERT_EQ(m.size(), 2u);
    const record_list records = records_of(m[0].body);
    EXPECT_EQ(value_of(records, "uname"), owner);
    EXPECT_EQ(value_of(records, "gname"), group);
    // The raw 32 bytes are compared to show that the field is filled without a NUL, in the
    // extended header as well as in the entry's own.
    EXPECT_EQ(m[0].header.substr(265, 32), owner.substr(0, 32));
    EXPECT_EQ(m[1].header.substr(265, 32), owner.substr(0, 32));
    EXPECT_EQ(text_field(m[1].header, 297, 32), group);
}

TEST_F(PaxWriter, UntranslatableNamesAreWrittenAsBinary) {
    // In UTF-8 the byte 0xe9 starts a three-byte sequence, and nothing follows it here, so the
    // name cannot be decoded in the suite's locale.
    auto e = make_entry("caf\xe9", KOFREL_TYPE_REG | 0644);
    kofrel_entry_copy_uname(e.get(), "ok");
    std::vector<int> statuses;
    sink out;
    {
        // The test opens its own handle because write_entries() gives back only the status, and
        // the message must be read while the handle still exists.
        write_handle a = open_pax(out, variant::restricted);
        // The warning does not stop the entry: both its headers are checked below, with the bytes
        // of the name unchanged.
        EXPECT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_WARN);
        EXPECT_STREQ(kofrel_error_string(a.get()), "Can't translate pathname 'caf\xe9' to UTF-8");
        EXPECT_EQ(kofrel_errno(a.get()), KOFREL_ERRNO_FILE_FORMAT);
    }
    const auto m = members(out.bytes);
    ASSERT_EQ(m.size(), 2u);
    const record_list records = records_of(m[0].body);
    ASSERT_GE(records.size(), 2u);
    // hdrcharset applies to the records after it, so it has to stand before the path that needs
    // it.
    EXPECT_EQ(records[0], (std::pair<std::string, std::string>{"hdrcharset", "BINARY"}));
    EXPECT_EQ(records[1], (std::pair<std::string, std::string>{"path", "caf\xe9"}));
    EXPECT_EQ(m[1].name(), "caf\xe9");
}

TEST_F(PaxWriter, RefusedEntriesWriteNothing) {
    auto sock = make_entry("s", KOFREL_TYPE_SOCK | 0644);
    // Permission bits without a file type, which is why the message below reports type 00.
    auto untyped = make_entry("u", 0644);
    auto negative = make_entry("n", KOFREL_TYPE_REG | 0644, -5);
    auto ok = make_entry("ok", KOFREL_TYPE_REG | 0644);
    sink out;
    write_handle a = open_pax(out, variant::restricted);
    EXPECT_EQ(kofrel_write_header(a.get(), sock.get()), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(a.get()), "tar format cannot archive socket");
    EXPECT_EQ(kofrel_write_header(a.get(), untyped.get()), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(a.get()), "tar format cannot archive this (type=00)");
    EXPECT_EQ(kofrel_write_header(a.get(), negative.get()), KOFREL_FAILED);
    // After a refused header no entry is open, so the data call accepts 0 bytes instead of failing
    // or writing stray data.
    EXPECT_EQ(kofrel_write_data(a.get(), "x", 1), 0);
    EXPECT_EQ(out.bytes.size(), 0u);
    EXPECT_EQ(kofrel_write_header(a.get(), ok.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
    // One ustar header plus the two zero blocks that end a tar archive: the refusals before it
    // left nothing behind that the good entry or the end would carry.
    EXPECT_EQ(out.bytes.size(), BLOCK + 1024);
}

/* ---- Names of the headers ----------------------------------------------------- */

TEST_F(PaxWriter, ExtendedHeaderNamesLieBesideTheEntry) {
    struct row {
        std::string path;
        mode_t type;
        std::string header_name;
    };
    const std::string long_file(150, 'f');
    // "PaxHeader" is inserted before the last component, and a directory's name ends in a slash.
    // Paths with no usable last component get a fixed word instead. A long component is cut to 88
    // bytes, so "d/PaxHeader/" plus 88 makes exactly 100, the width of the name field.
    const row rows[] = {
        {"file", KOFREL_TYPE_REG, "PaxHeader/file"},
        {"a/b", KOFREL_TYPE_REG, "a/PaxHeader/b"},
        {"/file", KOFREL_TYPE_REG, "/PaxHeader/file"},
        {"./file", KOFREL_TYPE_REG, "./PaxHeader/file"},
        {"dir", KOFREL_TYPE_DIR, "PaxHeader/dir/"},
        {"/", KOFREL_TYPE_DIR, "/PaxHeader/rootdir"},
        {".", KOFREL_TYPE_DIR, "PaxHeader/currentdir"},
        {"", KOFREL_TYPE_REG, "PaxHeader/blank"},
        {long_file, KOFREL_TYPE_REG, "PaxHeader/" + long_file.substr(0, 88)},
        {"d/" + long_file, KOFREL_TYPE_REG, "d/PaxHeader/" + long_file.substr(0, 88)},
    };
    for (const row &r : rows) {
        auto e = make_entry(r.path, r.type | 0755);
        // The full variant is used because it writes an extended header even for a plain entry.
        const auto m = write_entries(variant::full, {e.get()});
        ASSERT_EQ(m.size(), 2u) << r.path;
        EXPECT_EQ(m[0].name(), r.header_name) << r.path;
    }
}

TEST_F(PaxWriter, LongPathsGetAShortenedUstarName) {
    /* "/" at 10 and 160 only: no prefix of at most 155 bytes leaves a name
     * of at most 100. */
    std::string path =
        std::string(10, 'a') + "/" + std::string(149, 'b') + "/" + std::string(39, 'c');
    // 10 + 1 + 149 + 1 + 39 bytes. Cutting at the first slash leaves 189 for the name field, and
    // cutting at the second makes a prefix of 160.
    ASSERT_EQ(path.size(), 200u);
    auto e = make_entry(path, KOFREL_TYPE_REG | 0644);
    const auto m = write_entries(variant::restricted, {e.get()});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(value_of(records_of(m[0].body), "path"), path);
    // The middle directory is dropped and the ends are kept, so the ustar name stays recognisable
    // but is not the real path; readers need the record for that.
    EXPECT_EQ(m[1].name(), std::string(10, 'a') + "/" + std::string(39, 'c'));
}

/* ---- Round trip through the tar reader ------------------------------------------ */

struct memory_source {
    std::string bytes;
    bool delivered = false;
};

// Hands over the entire archive as one block, then returns 0 for the end. The reader works on the
// source's own buffer, so the source is declared before the read handle and must not change while
// it is in use.
ssize_t source_read(kofrel_handle *, void *data, const void **block) {
    auto *s = static_cast<memory_source *>(data);
    if (s->delivered)
        return 0;
    s->delivered = true;
    *block = s->bytes.data();
    return static_cast<ssize_t>(s->bytes.size());
}

std::string acl_text(kofrel_entry *e, int type) {
    const wchar_t *w = kofrel_entry_acl_text_w(e, type | KOFREL_ACL_STYLE_EXTRA_ID);
    std::string out;
    for (; w != nullptr && *w != L'\0'; ++w)
        out += static_cast<char>(*w);
    return out;
}

std::map<std::string, std::string> xattrs(kofrel_entry *e) {
    std::map<std::string, std::string> out;
    // Starts the iteration from the first attribute again, so the result does not depend on
    // earlier use of the entry's cursor.
    kofrel_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (kofrel_entry_xattr_next(e, &name, &value, &size) == KOFREL_OK)
        out[name] = std::string(static_cast<const char *>(value), size);
    return out;
}

/* Every field the reader knows, as text, for comparison. */
std::string describe(kofrel_entry *e) {
    // A missing string is shown as "(null)", so it does not compare equal to an empty one.
    const auto str = [](const char *s) { return s != nullptr ? std::string(s) : "(null)"s; };
    std::string d = str(kofrel_entry_pathname(e)) + "|" + std::to_string(kofrel_entry_mode(e)) +
                    "|" + std::to_string(kofrel_entry_uid(e)) + "|" +
                    std::to_string(kofrel_entry_gid(e)) + "|" + str(kofrel_entry_uname(e)) + "|" +
                    str(kofrel_entry_gname(e)) + "|" + std::to_string(kofrel_entry_size(e)) + "|" +
                    str(kofrel_entry_hardlink(e)) + "|" + str(kofrel_entry_symlink(e));
    const auto time = [&](bool set, int64_t s, long ns) {
        d += set ? "|" + std::to_string(s) + "." + std::to_string(ns) : "|-"s;
    };
    time(true, kofrel_entry_mtime(e), kofrel_entry_mtime_nsec(e));
    // An access or change time counts as set when it is not zero, so an explicit time of 0 reads
    // the same as none. The birth time has a flag of its own and does not need this rule.
    time(kofrel_entry_atime(e) != 0 || kofrel_entry_atime_nsec(e) != 0, kofrel_entry_atime(e),
         kofrel_entry_atime_nsec(e));
    time(kofrel_entry_ctime(e) != 0 || kofrel_entry_ctime_nsec(e) != 0, kofrel_entry_ctime(e),
         kofrel_entry_ctime_nsec(e));
    time(kofrel_entry_birthtime_is_set(e), kofrel_entry_birthtime(e),
         kofrel_entry_birthtime_nsec(e));
    const mode_t type = kofrel_entry_filetype(e);
    if (type == KOFREL_TYPE_CHR || type == KOFREL_TYPE_BLK)
        d += "|" + std::to_string(kofrel_entry_rdevmajor(e)) + "," +
             std::to_string(kofrel_entry_rdevminor(e));
    d += "|" + str(kofrel_entry_fflags_text(e));
    d += "|" + acl_text(e, KOFREL_ACL_TYPE_ACCESS) + "|" + acl_text(e, KOFREL_ACL_TYPE_DEFAULT);
    // The map is sorted by name, so the order in which writer and reader keep attributes does not
    // affect the comparison.
    for (const auto &[name, value] : xattrs(e))
        d += "|" + name + "=" + value;
    return d;
}

std::vector<kofrel_entry_ptr> rich_entries() {
    std::vector<kofrel_entry_ptr> out;
    const auto add = [&](const std::string &path, mode_t mode, int64_t size) -> kofrel_entry * {
        // The vector may move its owning pointers as it grows, but the entries themselves stay in
        // place, so the returned pointer remains usable.
        out.push_back(make_entry(path, mode, size));
        return out.back().get();
    };
    kofrel_entry *e = add("plain", KOFREL_TYPE_REG | 0644, 3);
    e = add(std::string(120, 'd') + "/" + std::string(120, 'e') + "/\xe3\x83\x95\xe3\x82\xa1.txt",
            KOFREL_TYPE_REG | 0600, 700);
    // Ten years before 1970 plus half a second: sign and fraction have to survive together.
    kofrel_entry_set_mtime(e, -315619200, 500000000);
    kofrel_entry_set_atime(e, 4102444800, 123456789);
    kofrel_entry_set_ctime(e, 1, 1);
    kofrel_entry_set_birthtime(e, -400000000, 3);
    kofrel_entry_set_uid(e, 2000000000);
    kofrel_entry_set_gid(e, 300000);
    kofrel_entry_copy_uname(e, std::string(40, 'u').c_str());
    kofrel_entry_copy_gname(e, "gr\xc3\xbcppe");
    kofrel_entry_copy_fflags_text(e, "nodump");
    kofrel_entry_xattr_add_entry(e, "user.one", "1", 1);
    // The name holds "=", a space and "%", and the value a NUL and a byte that is not UTF-8, so
    // both the escaping and the binary form are tested.
    kofrel_entry_xattr_add_entry(e, "user.= %", "\0\xff"s.data(), 2);
    kofrel_entry_acl_add_entry(e, KOFREL_ACL_TYPE_ACCESS, KOFREL_ACL_READ | KOFREL_ACL_WRITE,
                               KOFREL_ACL_USER_OBJ, -1, nullptr);
    kofrel_entry_acl_add_entry(e, KOFREL_ACL_TYPE_ACCESS, KOFREL_ACL_READ, KOFREL_ACL_USER, 1001,
                               "bob");
    e = add("dir", KOFREL_TYPE_DIR | 0755, 0);
    kofrel_entry_acl_add_entry(e, KOFREL_ACL_TYPE_DEFAULT, KOFREL_ACL_READ, KOFREL_ACL_OTHER, -1,
                               nullptr);
    e = add("sym", KOFREL_TYPE_LNK | 0777, 0);
    kofrel_entry_copy_symlink(e, ("\xc3\xa9" + std::string(200, 's')).c_str());
    e = add("hard", KOFREL_TYPE_REG | 0644, 0);
    kofrel_entry_copy_hardlink(e, "plain");
    e = add("blk", KOFREL_TYPE_BLK | 0660, 0);
    // Both numbers are above 262143, so neither fits six octal digits.
    kofrel_entry_set_rdevmajor(e, 3000000);
    kofrel_entry_set_rdevminor(e, 262144);
    e = add("fifo", KOFREL_TYPE_FIFO | 0644, 0);
    kofrel_entry_set_mtime(e, 2147483647, 0);
    return out;
}

TEST_F(PaxWriter, ReaderGetsEveryFieldBack) {
    for (const variant v : {variant::full, variant::restricted}) {
        sink out;
        // Built anew for each variant, because the loop below changes the entries to match what
        // the reader should return.
        std::vector<kofrel_entry_ptr> entries = rich_entries();
        {
            write_handle a = open_pax(out, v);
            for (const auto &e : entries) {
                ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK)
                    << kofrel_error_string(a.get());
                // Sized after the header call, since the writer may have set the size to 0, as it
                // does for hard links.
                const std::string data(static_cast<size_t>(kofrel_entry_size(e.get())), 'D');
                ASSERT_EQ(kofrel_write_data(a.get(), data.data(), data.size()),
                          static_cast<ssize_t>(data.size()));
            }
            ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
        }
        memory_source in{out.bytes};
        read_handle r(kofrel_read_new());
        kofrel_read_support_format_tar(r.get());
        ASSERT_EQ(kofrel_read_open(r.get(), &in, nullptr, source_read, nullptr), KOFREL_OK);
        for (const auto &w : entries) {
            kofrel_entry *e = nullptr;
            ASSERT_EQ(kofrel_read_next_header(r.get(), &e), KOFREL_OK)
                << kofrel_error_string(r.get());
            if (kofrel_entry_hardlink(w.get()) != nullptr)
                kofrel_entry_set_filetype(w.get(), 0); /* a hard link without data has no type */
            if (v == variant::restricted) { /* keywords GNU tar does not know are left out */
                kofrel_entry_unset_birthtime(w.get());
                kofrel_entry_copy_fflags_text(w.get(), nullptr);
            }
            EXPECT_EQ(describe(e), describe(w.get()));
        }
        kofrel_entry *e = nullptr;
        // Shows that extended headers are not reported as entries of their own.
        EXPECT_EQ(kofrel_read_next_header(r.get(), &e), KOFREL_EOF);
    }
}

/* Random paths of every length and slash pattern: the extended header is
 * always built (a failure would end the process) and the reader gets the
 * exact path back. */
TEST_F(PaxWriter, AnyPathSurvives) {
    // The standard fixes this engine's output for a given seed, and the values are used directly
    // instead of through a distribution, so the same paths come up on each run and platform.
    std::mt19937 random(12345);
    std::vector<std::string> paths;
    for (int i = 0; i < 400; ++i) {
        const size_t length = 1 + random() % 420;
        std::string p;
        for (size_t k = 0; k < length; ++k) {
            /* No "//": where ustar splits between them, a reader cannot
             * tell how many there were. */
            const unsigned pick = random() % 16;
            // A slash drawn right after another falls through to the last branch and becomes 'a' +
            // 0, so the path still grows in every round.
            if (pick == 0 && (p.empty() || p.back() != '/'))
                p += '/';
            else if (pick == 1)
                p += '.';
            else if (pick == 2)
                p += "\xc3\xa9";
            else
                p += static_cast<char>('a' + pick);
        }
        paths.push_back(p);
    }
    for (const variant v : {variant::full, variant::restricted}) {
        sink out;
        {
            write_handle a = open_pax(out, v);
            for (const std::string &p : paths) {
                auto e = make_entry(p, KOFREL_TYPE_REG | 0644);
                ASSERT_EQ(kofrel_write_header(a.get(), e.get()), KOFREL_OK) << p;
            }
            ASSERT_EQ(kofrel_write_close(a.get()), KOFREL_OK);
        }
        for (const member &m : members(out.bytes))
            if (m.typeflag() == 'x') {
                // 256 is the most ustar can hold: a 155-byte prefix, the slash and a 100-byte
                // name.
                EXPECT_LE(m.name().size(), 256u);
                EXPECT_EQ(m.name().find("PaxHeader") == std::string::npos, false) << m.name();
            }
        memory_source in{out.bytes};
        read_handle r(kofrel_read_new());
        kofrel_read_support_format_tar(r.get());
        ASSERT_EQ(kofrel_read_open(r.get(), &in, nullptr, source_read, nullptr), KOFREL_OK);
        for (const std::string &p : paths) {
            kofrel_entry *e = nullptr;
            ASSERT_EQ(kofrel_read_next_header(r.get(), &e), KOFREL_OK);
            // A path ending in a slash is read back as a directory although it was written as a
            // regular file, so the expected type follows the last character.
            const bool reads_as_dir = p.back() == '/';
            EXPECT_STREQ(kofrel_entry_pathname(e), p.c_str());
            EXPECT_EQ(kofrel_entry_filetype(e), reads_as_dir ? KOFREL_TYPE_DIR : KOFREL_TYPE_REG);
        }
    }
}

} // namespace
