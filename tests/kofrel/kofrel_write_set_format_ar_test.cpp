// The ar writers: header bytes in both variants, BSD long names in the
// data, SVR4 long names found in the filename table the caller wrote, the
// pseudo members, padding after odd data, short members, the refusals that
// leave the archive usable for the next entry, the empty archive, an
// unpadded last block, and a round trip through the library's reader.
// With the "symbol-table" option the SVR4 writer makes the symbol index
// and the filename table itself: their bytes and offsets, the same bytes
// as without the option when neither is needed or the caller writes its
// own, members held in a temporary file, and the refusals and short
// members of held members.
//
// Archives are written into memory; unless a test says otherwise the
// handle's blocking is the default one, so an unpadded end is checked too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_ar_test_util.h"
#include "kofrel_elf_test_util.h"
#include "kofrel_read_private.h" /* kofrel_entry_ptr */
#include "kofrel_write_compression_test_util.h"

using namespace ar_test;

namespace {

using write_test::error_of;
using write_test::sink_write;
using write_test::write_handle;
using sink = write_test::memory_sink;

// Selects the ar writer under test. The two differ in how a name is stored: svr4 ends it with a
// slash and sends long names to a filename table, bsd stores it bare and puts long names in front
// of the data.
enum class variant { bsd, svr4 };

/* An ar writer into `out`, with format options if given. */
class writer {
public:
    // The calls run in a fixed order: format, then its options, then open. The handle keeps the
    // address of `out` as client data, so the sink has to outlive the writer.
    writer(variant v, sink &out, const char *options = nullptr) : handle_(kofrel_write_new()) {
        EXPECT_EQ(v == variant::bsd ? kofrel_write_set_format_ar_bsd(handle_.get())
                                    : kofrel_write_set_format_ar_svr4(handle_.get()),
                  KOFREL_OK);
        // A null pointer skips the options call altogether, which gives tests a writer in its
        // default state to compare with.
        if (options != nullptr) {
            EXPECT_EQ(kofrel_write_set_format_options(handle_.get(), options), KOFREL_OK)
                << error_of(handle_.get());
        }
        EXPECT_EQ(kofrel_write_open(handle_.get(), &out, nullptr, sink_write, nullptr),
                  KOFREL_OK);
    }

    /* Writes the header of a member; its status. */
    int header(const std::string &path, int64_t size, mode_t mode = 0100644, int64_t uid = 1000,
               int64_t mtime = 1234567890) {
        // The entry lives for this one call, so each header starts from fresh fields and nothing
        // carries over from the member before.
        kofrel_entry_ptr e(kofrel_entry_new());
        kofrel_entry_copy_pathname(e.get(), path.c_str());
        kofrel_entry_set_mode(e.get(), mode);
        kofrel_entry_set_size(e.get(), size);
        kofrel_entry_set_uid(e.get(), uid);
        // The group is fixed at 100; the header bytes and the round trip below count on that
        // number.
        kofrel_entry_set_gid(e.get(), 100);
        kofrel_entry_set_mtime(e.get(), mtime, 0);
        return kofrel_write_header(handle_.get(), e.get());
    }
    /* Writes one member; the status of its header, and its data's. */
    int add(const std::string &path, std::string_view data, mode_t mode = 0100644,
            int64_t uid = 1000, int64_t mtime = 1234567890) {
        // The declared size is the length of the data, so a member made here is neither short nor
        // cut. Tests of those cases call header() and send the data themselves.
        const int r = header(path, static_cast<int64_t>(data.size()), mode, uid, mtime);
        // A refused header gets no data call, so the status returned is that of the header alone.
        // An empty member needs no data call either.
        if (r == KOFREL_OK && !data.empty())
            data_status = kofrel_write_data(handle_.get(), data.data(), data.size());
        return r;
    }
    int close() { return kofrel_write_close(handle_.get()); }
    kofrel_handle *handle() const { return handle_.get(); }

    ssize_t data_status = 0;

private:
    write_handle handle_;
};

/* The archive that the calls of `fill` write. */
template <class Fill>
std::string write_archive(variant v, Fill fill, const char *options = nullptr) {
    // The sink is declared before the writer and so destroyed after it, which keeps it valid for
    // whatever the handle still does on release.
    sink out;
    writer w(v, out, options);
    fill(w);
    // Closing comes before the bytes are taken: with tables made by the writer, the members are
    // held until then.
    EXPECT_EQ(w.close(), KOFREL_OK) << error_of(w.handle());
    return out.bytes;
}

// The directory part of the path is dropped and svr4 adds the closing slash. The three data bytes
// are odd in number, so one padding newline follows that the size field does not count.
TEST(ArWrite, HeadersAndPaddingInBothVariants) {
    struct row {
        variant v;
        const char *name_field;
    } rows[] = {{variant::svr4, "hello.c/"}, {variant::bsd, "hello.c"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name_field);
        const std::string bytes =
            write_archive(r.v, [](writer &w) { EXPECT_EQ(w.add("dir/hello.c", "odd"), KOFREL_OK); });
        EXPECT_EQ(bytes, archive({member(r.name_field, "odd")}));
        // The 8 bytes skipped are the global header. The member header is 60 bytes of space-filled
        // text: name 16, time 12, user 6, group 6, mode 8 in octal, size 10, and the two closing
        // bytes.
        EXPECT_EQ(bytes.substr(8, 60),
                  field(r.name_field, 16) + "1234567890  1000  100   100644  3         `\n");
    }
}

// The field holds "#1/" and the length of the name, whose bytes then open the member's data. A
// name goes this way when it has more than 15 bytes or contains a space, since spaces are also the
// filler of the field.
TEST(ArWrite, BsdLongNamesGoBeforeTheData) {
    const std::string name20 = "twenty_byte_name.txt";
    struct row {
        std::string name;
        const char *name_field;
    } rows[] = {
        {name20, "#1/20"},
        {"with space", "#1/10"},
        /* binutils reads no more than 15 bytes of a name field. */
        {"exactly_16_bytes", "#1/16"},
        {"exactly15bytes_", "exactly15bytes_"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bytes = write_archive(
            variant::bsd, [&](writer &w) { EXPECT_EQ(w.add("d/" + r.name, "data"), KOFREL_OK); });
        const bool long_name = std::string_view(r.name_field).starts_with("#1/");
        // The name counts as part of the member's size: "twenty_byte_name.txt" with "data" makes a
        // member of 20 + 4 = 24 bytes.
        const std::string data = long_name ? r.name + "data" : "data";
        EXPECT_EQ(bytes, archive({member(r.name_field, data)}));
        // The reader has to undo this, giving the name back as the path and leaving just the four
        // bytes of "data".
        auto rd = reader(bytes);
        const std::vector<read_entry> entries = read_all(rd);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].path, r.name);
        EXPECT_EQ(entries[0].data, "data");
    }
}

// A name too long for the field is written as a slash and the decimal offset of its line in the
// table. The first line takes 17 bytes of name plus "/\n", 19 in all, so the second name becomes
// "/19".
TEST(ArWrite, SvrLongNamesReferToTheFilenameTable) {
    const std::string table = "first_long_name.o/\nsecond_long_name.o/\n";
    const std::string bytes = write_archive(variant::svr4, [&](writer &w) {
        // The table has to be written before the members that refer to it, because the writer
        // looks each long name up in the table it has already been given.
        EXPECT_EQ(w.add("//", table), KOFREL_OK);
        // The long names come in the reverse of their order in the table, so the offset must be
        // found by searching for the name and not by counting members.
        EXPECT_EQ(w.add("lib/second_long_name.o", "2"), KOFREL_OK);
        EXPECT_EQ(w.add("first_long_name.o", "1"), KOFREL_OK);
        // Fifteen bytes and the closing slash just fill the 16-byte field, so this name needs no
        // line in the table.
        EXPECT_EQ(w.add("exactly_15_byte", "3"), KOFREL_OK);
    });
    EXPECT_EQ(bytes, archive({member("//", table, with().blank()), member("/19", "2"), member("/0", "1"),
                              member("exactly_15_byte/", "3")}));
    auto rd = reader(bytes);
    const std::vector<read_entry> entries = read_all(rd);
    // The table itself is returned as an entry, which is why the first real member is at index 1.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].path, "second_long_name.o");
    EXPECT_EQ(entries[2].path, "first_long_name.o");
    EXPECT_EQ(entries[3].path, "exactly_15_byte");
}

TEST(ArWrite, PseudoMembersKeepTheirNames) {
    const std::string svr4 = write_archive(variant::svr4, [](writer &w) {
        // Mode 0 passes here although an ordinary member must be a regular file. The name stays a
        // single slash and gets no second one as terminator.
        EXPECT_EQ(w.add("/", "\0\0\0\0"s, 0), KOFREL_OK);
    });
    EXPECT_EQ(svr4.substr(8, 16), field("/", 16));
    const std::string bsd = write_archive(variant::bsd, [](writer &w) {
        EXPECT_EQ(w.add("__.SYMDEF", "syms", 0100644), KOFREL_OK);
    });
    EXPECT_EQ(bsd.substr(8, 16), field("__.SYMDEF", 16));
}

/* A refused entry writes nothing, and the next one is written as if it had
 * not been there. */
TEST(ArWrite, RefusedEntriesLeaveTheArchiveUsable) {
    struct row {
        const char *what;
        variant v;
        std::string path;
        mode_t mode;
        // The user field has six decimal digits, so 1000000 is the first value that no longer
        // fits; 999999 is accepted in the round trip below.
        int64_t uid;
        // The time field has twelve decimal digits and 1000000000000 needs thirteen. Negative
        // values are refused with the same message instead of being written with a sign.
        int64_t mtime;
        int error_number;
        const char *error;
    } rows[] = {
        {"a directory", variant::bsd, "dir", 040755, 0, 0, EINVAL,
         "Regular file required for non-pseudo member"},
        {"a symbolic link", variant::svr4, "link", 0120777, 0, 0, EINVAL,
         "Regular file required for non-pseudo member"},
        {"a path ending in /", variant::svr4, "dir/", 0100644, 0, 0, EINVAL, "Invalid filename"},
        {"an empty path", variant::bsd, "", 0100644, 0, 0, EINVAL, "Invalid filename"},
        {"a large uid", variant::bsd, "f", 0100644, 1000000, 0, ERANGE,
         "Numeric user ID too large"},
        {"a negative uid", variant::bsd, "f", 0100644, -2, 0, ERANGE, "Numeric user ID too large"},
        {"a large mtime", variant::svr4, "f", 0100644, 0, 1000000000000, ERANGE,
         "File modification time too large"},
        {"a negative mtime", variant::svr4, "f", 0100644, 0, -1, ERANGE,
         "File modification time too large"},
        {"a long name without a table", variant::svr4, "twenty_byte_name.txt", 0100644, 0, 0,
         EINVAL, "Can't find string table"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sink out;
        writer w(r.v, out);
        // The status is KOFREL_FAILED and not KOFREL_FATAL: the entry is lost but the handle goes
        // on working, which the next add() relies on.
        EXPECT_EQ(w.add(r.path, "", r.mode, r.uid, r.mtime), KOFREL_FAILED);
        EXPECT_EQ(error_of(w.handle()), r.error);
        EXPECT_EQ(kofrel_errno(w.handle()), r.error_number);
        EXPECT_EQ(w.add("next", "after"), KOFREL_OK);
        EXPECT_EQ(w.close(), KOFREL_OK);
        // The expected archive has the second member directly after the global header, so not even
        // part of the refused header may have reached the sink.
        EXPECT_EQ(out.bytes, archive({member(r.v == variant::svr4 ? "next/" : "next", "after")}));
    }
}

TEST(ArWrite, FilenameTableFaults) {
    struct row {
        const char *what;
        // The writer keeps a table from a single data call. With two pieces the second call is
        // answered with a warning, and the name, split between them as "twenty_byte_" and
        // "name.txt/\n", cannot be found afterwards.
        std::vector<std::string> table_pieces; /* data calls of the "//" member */
        int status;
        const char *error;
    } rows[] = {
        {"the name not in the table", {"other_long_name.o/\n"}, KOFREL_FAILED,
         "Invalid string table"},
        {"the table in two calls", {"twenty_byte_", "name.txt/\n"}, KOFREL_FAILED,
         "Invalid string table"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sink out;
        writer w(variant::svr4, out);
        std::string whole;
        for (const std::string &piece : r.table_pieces)
            whole += piece;
        // The declared size covers all pieces together, so the warning on the second call comes
        // from it being a second table and not from data beyond the member's size.
        ASSERT_EQ(w.header("//", static_cast<int64_t>(whole.size())), KOFREL_OK);
        ssize_t last = 0;
        for (const std::string &piece : r.table_pieces)
            last = kofrel_write_data(w.handle(), piece.data(), piece.size());
        if (r.table_pieces.size() > 1) {
            EXPECT_EQ(last, KOFREL_WARN);
            EXPECT_EQ(error_of(w.handle()), "More than one string tables exist");
        }
        kofrel_write_finish_entry(w.handle());
        // A table that lacks the name gives another message than having no table at all, which the
        // refusal test above reports as "Can't find string table".
        EXPECT_EQ(w.add("twenty_byte_name.txt", "x"), r.status);
        EXPECT_EQ(error_of(w.handle()), r.error);
    }
}

// The header promised five bytes and is already written, so the writer has to supply the missing
// three as zeros. Otherwise a reader would take the start of the next header for data.
TEST(ArWrite, ShortMembersAreFilledAndReported) {
    sink out;
    writer w(variant::svr4, out);
    ASSERT_EQ(w.header("short", 5), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(w.handle(), "ab", 2), 2);
    EXPECT_EQ(kofrel_write_finish_entry(w.handle()), KOFREL_WARN);
    EXPECT_EQ(error_of(w.handle()), "Entry remaining bytes larger than 0");
    EXPECT_EQ(w.add("next", "toolong", 0100644), KOFREL_OK);
    EXPECT_EQ(w.close(), KOFREL_OK);

    auto rd = reader(out.bytes);
    int end = 0;
    const std::vector<read_entry> entries = read_all(rd, &end);
    // Reaching a clean end with both members found shows that the filled member still has its
    // declared length and its padding byte.
    EXPECT_EQ(end, KOFREL_EOF);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].data, "ab\0\0\0"s);
    EXPECT_EQ(entries[1].path, "next");
}

TEST(ArWrite, DataBeyondTheSizeIsDropped) {
    sink out;
    writer w(variant::bsd, out);
    ASSERT_EQ(w.header("f", 3), KOFREL_OK);
    // The return value is the number of bytes taken, 3 of 6 here, and 0 once the member is full;
    // neither is reported as an error.
    EXPECT_EQ(kofrel_write_data(w.handle(), "abcdef", 6), 3);
    EXPECT_EQ(kofrel_write_data(w.handle(), "g", 1), 0);
    EXPECT_EQ(w.close(), KOFREL_OK);
    // The three bytes kept are odd in number, so a padding newline closes the archive.
    EXPECT_EQ(out.bytes.substr(out.bytes.size() - 4), "abc\n");
}

// Comparing with the bare magic also shows that closing does not fill the last block up.
TEST(ArWrite, AnArchiveWithoutMembersIsTheGlobalHeader) {
    for (const variant v : {variant::bsd, variant::svr4})
        EXPECT_EQ(write_archive(v, [](writer &) {}), magic);
}

// Two names lead to each variant, and the code and format name are set as soon as the format is
// selected, before the handle is opened.
TEST(ArWrite, SelectionByNameAndCode) {
    struct row {
        const char *name;
        int code;
        const char *format_name;
    } rows[] = {
        {"ar", KOFREL_FORMAT_AR_BSD, "ar (BSD)"},
        {"arbsd", KOFREL_FORMAT_AR_BSD, "ar (BSD)"},
        {"argnu", KOFREL_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
        {"arsvr4", KOFREL_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_format_by_name(h.get(), r.name), KOFREL_OK);
        EXPECT_EQ(kofrel_format(h.get()), r.code);
        EXPECT_STREQ(kofrel_format_name(h.get()), r.format_name);
    }
    write_handle h(kofrel_write_new());
    // The numeric call does not offer ar: the code that kofrel_format() reports for "argnu" is
    // refused here.
    EXPECT_EQ(kofrel_write_set_format(h.get(), KOFREL_FORMAT_AR_GNU), KOFREL_FATAL);
}

TEST(ArWrite, RoundTripThroughTheReader) {
    for (const variant v : {variant::bsd, variant::svr4}) {
        SCOPED_TRACE(v == variant::bsd ? "bsd" : "svr4");
        const std::string bytes = write_archive(v, [](writer &w) {
            // One data byte means one padding byte follows; it must not turn up in the data the
            // reader returns.
            EXPECT_EQ(w.add("a/one", "1", 0100600, 0, 0), KOFREL_OK);
            // The values go to the limits of the fields: six digits of user ID, and a mode with
            // the set-user-ID bit. The data ends in a newline of its own, which must not be taken
            // for padding, as four bytes need none.
            EXPECT_EQ(w.add("b/two.txt", "two\n", 0104755, 999999, 99999999999), KOFREL_OK);
            EXPECT_EQ(w.add("empty", "", 0100644), KOFREL_OK);
        });
        auto rd = reader(bytes, 3);
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_STREQ(kofrel_entry_pathname(rd.entry), "one");
        EXPECT_EQ(kofrel_entry_mode(rd.entry), 0100600u);
        EXPECT_EQ(rd.data(), "1");
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_STREQ(kofrel_entry_pathname(rd.entry), "two.txt");
        EXPECT_EQ(kofrel_entry_mode(rd.entry), 0104755u);
        EXPECT_EQ(kofrel_entry_uid(rd.entry), 999999);
        EXPECT_EQ(kofrel_entry_gid(rd.entry), 100);
        EXPECT_EQ(kofrel_entry_mtime(rd.entry), 99999999999);
        EXPECT_EQ(rd.data(), "two\n");
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_STREQ(kofrel_entry_pathname(rd.entry), "empty");
        EXPECT_EQ(rd.data(), "");
        EXPECT_EQ(rd.next(), KOFREL_EOF);
    }
}

/* ---- Tables the writer makes --------------------------------------------- */

constexpr const char *make_tables = "ar:symbol-table";

// Numbers in the symbol index are four bytes, most significant first, on any host: be32(3) is
// three zero bytes and a 3. Building from a list of chars keeps the zeros.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

/* How the writer names the tables it makes in their headers. */
header_fields index_header() { return with().mtime("0").uid("0").gid("0").mode("0"); }

// Members that between them need both tables. Of the symbols, "hidden" is local and must stay out
// of the index, while the weak "shared" goes in. Two of the four names are too long for the field,
// and two members are not objects.
struct library {
    std::string one = elf_test::make_object(true, false, {{"one"}, {"hidden", elf_test::bind_local},
                                                          {"shared", elf_test::bind_weak}})
                          .bytes;
    std::string two = elf_test::make_object(false, true, {{"two"}}).bytes;

    // The order matters to the expected bytes, since it fixes both the member offsets in the index
    // and the lines of the filename table.
    void fill(writer &w) const {
        EXPECT_EQ(w.add("lib/one.o", one), KOFREL_OK);
        EXPECT_EQ(w.add("a_long_object_name.o", two), KOFREL_OK);
        EXPECT_EQ(w.add("notes.txt", "odd"), KOFREL_OK);
        EXPECT_EQ(w.add("another_long_name.txt", "x"), KOFREL_OK);
    }
};

TEST(ArWriteTables, IndexAndFilenameTableComeFirst) {
    const library lib;
    const std::string bytes =
        write_archive(variant::svr4, [&](writer &w) { lib.fill(w); }, make_tables);

    /* 45 bytes of names, padded inside the table's size as binutils does. */
    const std::string table = "a_long_object_name.o/\nanother_long_name.txt/\n\n";
    /* 4 + 3 * 4 + 15 bytes of names, padded to 32. */
    const uint32_t first = 8 + (60 + 32) + (60 + 46);
    // Offsets lead to a member's header, not to its data. The second object therefore starts after
    // the first one's 60-byte header, its data and a padding byte if the size is odd.
    const auto second = static_cast<uint32_t>(first + 60 + lib.one.size() + lib.one.size() % 2);
    // The index is the symbol count, one offset for each symbol, then the names in the same order.
    // "one" and "shared" are in the same object, so its offset appears twice.
    const std::string index =
        be32(3) + be32(first) + be32(first) + be32(second) + "one\0shared\0two\0\0"s;
    // Both tables stand in front although they depend on members added later, which is why the
    // writer must hold all members back until close.
    EXPECT_EQ(bytes,
              archive({member("/", index, index_header()), member("//", table, with().blank()),
                       member("one.o/", lib.one), member("/0", lib.two),
                       member("notes.txt/", "odd"), member("/22", "x")}));

    auto rd = reader(bytes);
    const std::vector<read_entry> entries = read_all(rd);
    // The two tables count as entries, so the four members are found at indexes 2 to 5.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[3].path, "a_long_object_name.o");
    EXPECT_EQ(entries[3].data, lib.two);
    EXPECT_EQ(entries[5].path, "another_long_name.txt");
}

/* Without objects or long names there is nothing to make, and a caller
 * who writes a table first keeps writing its own: the bytes are those the
 * writer gives without the option. */
TEST(ArWriteTables, SameBytesAsWithoutTheOptionWhenNothingIsMade) {
    const std::string table = "first_long_name.o/\n";
    const std::string object = elf_test::make_object(true, false, {{"f"}}).bytes;
    struct row {
        const char *what;
        // Each function is run twice, with and without the option, and so has to add the same
        // members both times.
        std::function<void(writer &)> fill;
    } rows[] = {
        {"short names, no objects",
         [](writer &w) {
             EXPECT_EQ(w.add("a.txt", "odd"), KOFREL_OK);
             // A space needs no long form in this variant, because the slash marks where the name
             // ends.
             EXPECT_EQ(w.add("with space", ""), KOFREL_OK);
         }},
        {"the caller's filename table",
         [&](writer &w) {
             // A table offered as the first entry switches the making of tables off. Without that,
             // the object added next would bring a symbol index with it.
             EXPECT_EQ(w.add("//", table), KOFREL_OK);
             EXPECT_EQ(w.add("first_long_name.o", object), KOFREL_OK);
         }},
        {"the caller's symbol table",
         [&](writer &w) {
             EXPECT_EQ(w.add("/", "\0\0\0\0"s, 0), KOFREL_OK);
             EXPECT_EQ(w.add("f.o", object), KOFREL_OK);
         }},
        {"no members", [](writer &) {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(write_archive(variant::svr4, r.fill, make_tables),
                  write_archive(variant::svr4, r.fill));
    }
}

TEST(ArWriteTables, HeldMembersMayGoThroughATemporaryFile) {
    const library lib;
    auto fill = [&](writer &w) {
        lib.fill(w);
        // This member alone is larger than each bound below, so the held data cannot stay in
        // memory whatever the other members take. Its odd size also puts a padding byte after data
        // from the file.
        EXPECT_EQ(w.add("big.bin", std::string(5001, 'b')), KOFREL_OK);
    };
    const std::string in_memory = write_archive(variant::svr4, fill, make_tables);
    for (const char *bound : {"0", "100", "2000"}) {
        SCOPED_TRACE(bound);
        // The bound may change where members are kept but not a byte of the result.
        const std::string options = std::string(make_tables) + ",ar:symbol-table-memory=" + bound;
        EXPECT_EQ(write_archive(variant::svr4, fill, options.c_str()), in_memory);
    }
}

TEST(ArWriteTables, ATemporaryFileThatCannotBeMadeIsFatal) {
    const char *saved = std::getenv("TMPDIR");
    // The text is copied because changing the environment may invalidate the pointer from
    // getenv(). The pointer itself is used later just to tell an unset variable from an empty one.
    const std::string saved_value = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", "/nonexistent/kofrel-test", 1);
    sink out;
    writer w(variant::svr4, out, "ar:symbol-table,ar:symbol-table-memory=0");
    // The header succeeds: the file is first needed when data arrives, and with a bound of 0 that
    // is at the first byte.
    ASSERT_EQ(w.header("f.o", 4), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(w.handle(), "data", 4), KOFREL_FATAL);
    EXPECT_EQ(error_of(w.handle()), "Can't create a temporary file for held members");
    EXPECT_EQ(kofrel_errno(w.handle()), ENOENT);
    EXPECT_EQ(w.close(), KOFREL_FATAL);
    // Not even the global header has been written, so a failure while members are held leaves the
    // client with nothing.
    EXPECT_EQ(out.bytes, "");
    if (saved != nullptr)
        ::setenv("TMPDIR", saved_value.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

/* Held members are refused, filled and cut as written ones are; a table
 * entry after the first member would be a second table. */
TEST(ArWriteTables, HeldMembersAreCheckedAsWrittenOnes) {
    sink out;
    writer w(variant::svr4, out, make_tables);
    EXPECT_EQ(w.add("dir", "", 040755), KOFREL_FAILED);
    EXPECT_EQ(error_of(w.handle()), "Regular file required for non-pseudo member");
    // Either name is accepted as the very first entry of an archive. Here the directory came
    // before, and even though it was refused the writer has by then taken over making the tables.
    for (const char *table : {"/", "//"}) {
        EXPECT_EQ(w.add(table, "x"), KOFREL_FAILED);
        EXPECT_EQ(error_of(w.handle()), "The symbol and filename tables are made by the writer");
    }
    ASSERT_EQ(w.header("a_short_member_long_name", 5), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(w.handle(), "ab", 2), 2);
    EXPECT_EQ(kofrel_write_finish_entry(w.handle()), KOFREL_WARN);
    EXPECT_EQ(error_of(w.handle()), "Entry remaining bytes larger than 0");
    ASSERT_EQ(w.header("cut", 3), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(w.handle(), "abcdef", 6), 3);
    // The last member is completed by the close, which succeeds because all three declared bytes
    // were received; the surplus is no error.
    EXPECT_EQ(w.close(), KOFREL_OK);

    // The name has 24 bytes, so its table line has 26 and needs no padding. There is no symbol
    // index, as neither member is an object.
    EXPECT_EQ(out.bytes, archive({member("//", "a_short_member_long_name/\n", with().blank()),
                                  member("/0", "ab\0\0\0"s), member("cut/", "abc")}));
}

TEST(ArWriteTables, OnlyTheSvr4WriterTakesTheOptions) {
    struct row {
        int (*select)(kofrel_handle *);
        const char *options;
        // An unknown option or a value that is not a number gives a warning, not a failure, and so
        // does an ar option sent to the bsd writer.
        int status;
    } rows[] = {
        {kofrel_write_set_format_ar_svr4, "ar:symbol-table", KOFREL_OK},
        {kofrel_write_set_format_ar_svr4, "ar:!symbol-table", KOFREL_OK},
        {kofrel_write_set_format_ar_svr4, "ar:symbol-table-memory=4096", KOFREL_OK},
        {kofrel_write_set_format_ar_svr4, "ar:symbol-table-memory=lots", KOFREL_WARN},
        {kofrel_write_set_format_ar_svr4, "ar:other", KOFREL_WARN},
        {kofrel_write_set_format_ar_bsd, "ar:symbol-table", KOFREL_WARN},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options);
        write_handle h(kofrel_write_new());
        ASSERT_EQ(r.select(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_set_format_options(h.get(), r.options), r.status);
    }
    /* Turned off again, nothing is held back. */
    const std::string object = elf_test::make_object(true, false, {{"f"}}).bytes;
    auto fill = [&](writer &w) { EXPECT_EQ(w.add("f.o", object), KOFREL_OK); };
    // Options in one string apply from left to right and the last one wins. Had the first stayed
    // in force, the symbol of "f.o" would have put an index in front.
    EXPECT_EQ(write_archive(variant::svr4, fill, "ar:symbol-table,ar:!symbol-table"),
              write_archive(variant::svr4, fill));
}

} // namespace
