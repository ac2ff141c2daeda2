// The ar writers: header bytes in both variants, BSD long names in the
// data, SVR4 long names found in the filename table the caller wrote, the
// pseudo members, padding after odd data, short members, the refusals that
// leave the archive usable for the next entry, the empty archive, an
// unpadded last block, and a round trip through the library's reader.
//
// Archives are written into memory; unless a test says otherwise the
// handle's blocking is the default one, so an unpadded end is checked too.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kofrel.h"
#include "kofrel_ar_test_util.h"
#include "kofrel_read_private.h" /* kofrel_entry_ptr */
#include "kofrel_write_compression_test_util.h"

using namespace ar_test;

namespace {

using write_test::error_of;
using write_test::sink_write;
using write_test::write_handle;
using sink = write_test::memory_sink;

enum class variant { bsd, svr4 };

/* An ar writer into `out`. */
class writer {
public:
    writer(variant v, sink &out) : handle_(kofrel_write_new()) {
        EXPECT_EQ(v == variant::bsd ? kofrel_write_set_format_ar_bsd(handle_.get())
                                    : kofrel_write_set_format_ar_svr4(handle_.get()),
                  KOFREL_OK);
        EXPECT_EQ(kofrel_write_open(handle_.get(), &out, nullptr, sink_write, nullptr),
                  KOFREL_OK);
    }

    /* Writes the header of a member; its status. */
    int header(const std::string &path, int64_t size, mode_t mode = 0100644, int64_t uid = 1000,
               int64_t mtime = 1234567890) {
        kofrel_entry_ptr e(kofrel_entry_new());
        kofrel_entry_copy_pathname(e.get(), path.c_str());
        kofrel_entry_set_mode(e.get(), mode);
        kofrel_entry_set_size(e.get(), size);
        kofrel_entry_set_uid(e.get(), uid);
        kofrel_entry_set_gid(e.get(), 100);
        kofrel_entry_set_mtime(e.get(), mtime, 0);
        return kofrel_write_header(handle_.get(), e.get());
    }
    /* Writes one member; the status of its header, and its data's. */
    int add(const std::string &path, std::string_view data, mode_t mode = 0100644,
            int64_t uid = 1000, int64_t mtime = 1234567890) {
        const int r = header(path, static_cast<int64_t>(data.size()), mode, uid, mtime);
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
std::string write_archive(variant v, Fill fill) {
    sink out;
    writer w(v, out);
    fill(w);
    EXPECT_EQ(w.close(), KOFREL_OK) << error_of(w.handle());
    return out.bytes;
}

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
        EXPECT_EQ(bytes.substr(8, 60),
                  field(r.name_field, 16) + "1234567890  1000  100   100644  3         `\n");
    }
}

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
        const std::string data = long_name ? r.name + "data" : "data";
        EXPECT_EQ(bytes, archive({member(r.name_field, data)}));
        auto rd = reader(bytes);
        const std::vector<read_entry> entries = read_all(rd);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].path, r.name);
        EXPECT_EQ(entries[0].data, "data");
    }
}

TEST(ArWrite, SvrLongNamesReferToTheFilenameTable) {
    const std::string table = "first_long_name.o/\nsecond_long_name.o/\n";
    const std::string bytes = write_archive(variant::svr4, [&](writer &w) {
        EXPECT_EQ(w.add("//", table), KOFREL_OK);
        EXPECT_EQ(w.add("lib/second_long_name.o", "2"), KOFREL_OK);
        EXPECT_EQ(w.add("first_long_name.o", "1"), KOFREL_OK);
        EXPECT_EQ(w.add("exactly_15_byte", "3"), KOFREL_OK);
    });
    EXPECT_EQ(bytes, archive({member("//", table, with().blank()), member("/19", "2"), member("/0", "1"),
                              member("exactly_15_byte/", "3")}));
    auto rd = reader(bytes);
    const std::vector<read_entry> entries = read_all(rd);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].path, "second_long_name.o");
    EXPECT_EQ(entries[2].path, "first_long_name.o");
    EXPECT_EQ(entries[3].path, "exactly_15_byte");
}

TEST(ArWrite, PseudoMembersKeepTheirNames) {
    const std::string svr4 = write_archive(variant::svr4, [](writer &w) {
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
        int64_t uid;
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
        EXPECT_EQ(w.add(r.path, "", r.mode, r.uid, r.mtime), KOFREL_FAILED);
        EXPECT_EQ(error_of(w.handle()), r.error);
        EXPECT_EQ(kofrel_errno(w.handle()), r.error_number);
        EXPECT_EQ(w.add("next", "after"), KOFREL_OK);
        EXPECT_EQ(w.close(), KOFREL_OK);
        EXPECT_EQ(out.bytes, archive({member(r.v == variant::svr4 ? "next/" : "next", "after")}));
    }
}

TEST(ArWrite, FilenameTableFaults) {
    struct row {
        const char *what;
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
        ASSERT_EQ(w.header("//", static_cast<int64_t>(whole.size())), KOFREL_OK);
        ssize_t last = 0;
        for (const std::string &piece : r.table_pieces)
            last = kofrel_write_data(w.handle(), piece.data(), piece.size());
        if (r.table_pieces.size() > 1) {
            EXPECT_EQ(last, KOFREL_WARN);
            EXPECT_EQ(error_of(w.handle()), "More than one string tables exist");
        }
        kofrel_write_finish_entry(w.handle());
        EXPECT_EQ(w.add("twenty_byte_name.txt", "x"), r.status);
        EXPECT_EQ(error_of(w.handle()), r.error);
    }
}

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
    EXPECT_EQ(end, KOFREL_EOF);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].data, "ab\0\0\0"s);
    EXPECT_EQ(entries[1].path, "next");
}

TEST(ArWrite, DataBeyondTheSizeIsDropped) {
    sink out;
    writer w(variant::bsd, out);
    ASSERT_EQ(w.header("f", 3), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data(w.handle(), "abcdef", 6), 3);
    EXPECT_EQ(kofrel_write_data(w.handle(), "g", 1), 0);
    EXPECT_EQ(w.close(), KOFREL_OK);
    EXPECT_EQ(out.bytes.substr(out.bytes.size() - 4), "abc\n");
}

TEST(ArWrite, AnArchiveWithoutMembersIsTheGlobalHeader) {
    for (const variant v : {variant::bsd, variant::svr4})
        EXPECT_EQ(write_archive(v, [](writer &) {}), magic);
}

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
    EXPECT_EQ(kofrel_write_set_format(h.get(), KOFREL_FORMAT_AR_GNU), KOFREL_FATAL);
}

TEST(ArWrite, RoundTripThroughTheReader) {
    for (const variant v : {variant::bsd, variant::svr4}) {
        SCOPED_TRACE(v == variant::bsd ? "bsd" : "svr4");
        const std::string bytes = write_archive(v, [](writer &w) {
            EXPECT_EQ(w.add("a/one", "1", 0100600, 0, 0), KOFREL_OK);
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

} // namespace
