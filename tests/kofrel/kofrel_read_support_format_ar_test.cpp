// The ar reader: both variants' names (the GNU filename table and its
// references, BSD long names in the data), the variant guess, the fields,
// padding after odd data, the bid, the filename table's faults, and the
// damage that must fail the read rather than end it early: sizes that are
// not numbers, names longer than their member, members and headers cut
// short.
//
// Archives are spelt out field by field (kofrel_ar_test_util.h) and read
// through a memory client in blocks of several sizes, seekable or not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kofrel_ar_test_util.h"

using namespace ar_test;

namespace {

/* Odd block sizes split headers, names and tables across client blocks. */
constexpr size_t block_sizes[] = {1, 7, 61, 512};

/* A GNU archive as binutils writes it: the symbol table, the filename
 * table (its header blank but for the size), then members. */
std::string gnu_archive() {
    const std::string table = "verylongfilename_one.o/\nanother_long_name.txt/\n";
    return archive({member("/", "\0\0\0\0"s, with().mode("0")),
                    member("//", table, with().blank()),
                    member("/0", "object code"),
                    member("s.o/", "odd"),
                    member("/24", "text\n", with().mtime("42").uid("0").gid("0").mode("644"))});
}

TEST(ArRead, GnuNamesComeFromTheFilenameTable) {
    for (const size_t block : block_sizes) {
        for (const bool seekable : {true, false}) {
            SCOPED_TRACE(testing::Message() << "block " << block << " seekable " << seekable);
            auto rd = reader(gnu_archive(), block, seekable);
            int end = 0;
            const std::vector<read_entry> entries = read_all(rd, &end);
            EXPECT_EQ(end, KOFREL_EOF) << rd.error();
            ASSERT_EQ(entries.size(), 5u);
            EXPECT_EQ(entries[0].path, "/");
            EXPECT_EQ(entries[0].data, "\0\0\0\0"s);
            EXPECT_EQ(entries[1].path, "//");
            EXPECT_EQ(entries[1].size, 0);
            EXPECT_EQ(entries[1].data, "");
            EXPECT_EQ(entries[2].path, "verylongfilename_one.o");
            EXPECT_EQ(entries[2].data, "object code");
            EXPECT_EQ(entries[3].path, "s.o");
            EXPECT_EQ(entries[3].data, "odd");
            EXPECT_EQ(entries[4].path, "another_long_name.txt");
            EXPECT_EQ(entries[4].data, "text\n");
            for (const read_entry &e : entries)
                EXPECT_EQ(e.status, KOFREL_OK) << e.path << ": " << e.error;
            EXPECT_EQ(kofrel_format(rd.handle()), KOFREL_FORMAT_AR_GNU);
            EXPECT_STREQ(kofrel_format_name(rd.handle()), "ar (GNU/SVR4)");
        }
    }
}

TEST(ArRead, BsdLongNamesOpenTheData) {
    const std::string name20 = "twenty_byte_name.txt";
    const std::string data(100, 'd');
    for (const size_t block : block_sizes) {
        SCOPED_TRACE(block);
        auto rd = reader(archive({member("__.SYMDEF", "symbols!"),
                                  member("#1/20", name20 + data),
                                  /* Padded with NULs to a multiple of four, as on macOS. */
                                  member("#1/12", "spaced name\0x"s),
                                  member("short", "s")}),
                         block);
        const std::vector<read_entry> entries = read_all(rd);
        ASSERT_EQ(entries.size(), 4u) << rd.error();
        EXPECT_EQ(entries[0].path, "__.SYMDEF");
        EXPECT_EQ(entries[1].path, name20);
        EXPECT_EQ(entries[1].size, 100);
        EXPECT_EQ(entries[1].data, data);
        EXPECT_EQ(entries[2].path, "spaced name");
        EXPECT_EQ(entries[2].data, "x");
        EXPECT_EQ(entries[3].path, "short");
        EXPECT_EQ(entries[3].data, "s");
        EXPECT_EQ(kofrel_format(rd.handle()), KOFREL_FORMAT_AR_BSD);
        EXPECT_STREQ(kofrel_format_name(rd.handle()), "ar (BSD)");
    }
}

TEST(ArRead, FieldsAndTheVariantGuess) {
    /* Nothing in "debian-binary" tells the variant; "x/" then says SVR4. */
    auto rd = reader(archive({member("debian-binary", "2.0\n",
                                     with().mtime("1700000000").uid("1234").gid("567").mode(
                                         "100755")),
                              member("x/", "")}));
    ASSERT_EQ(rd.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_format(rd.handle()), KOFREL_FORMAT_AR);
    EXPECT_STREQ(kofrel_format_name(rd.handle()), "ar");
    EXPECT_EQ(kofrel_entry_mtime(rd.entry), 1700000000);
    EXPECT_EQ(kofrel_entry_uid(rd.entry), 1234);
    EXPECT_EQ(kofrel_entry_gid(rd.entry), 567);
    EXPECT_EQ(kofrel_entry_mode(rd.entry), 0100755u);
    EXPECT_EQ(kofrel_entry_size(rd.entry), 4);
    ASSERT_EQ(rd.next(), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_pathname(rd.entry), "x");
    EXPECT_EQ(kofrel_format(rd.handle()), KOFREL_FORMAT_AR_GNU);
    EXPECT_EQ(rd.next(), KOFREL_EOF);
}

/* ar extracts every member as a regular file: a mode field that names
 * another type, or none, gives a regular file with its permissions. */
TEST(ArRead, EveryMemberIsARegularFile) {
    struct row {
        const char *mode;
        mode_t expected;
    } rows[] = {
        {"644", S_IFREG | 0644},     {"120777", S_IFREG | 0777}, {"40755", S_IFREG | 0755},
        {"104755", S_IFREG | 04755}, {"", S_IFREG},              {"20666", S_IFREG | 0666},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode);
        auto rd = reader(archive({member("m/", "data", with().mode(r.mode))}));
        ASSERT_EQ(rd.next(), KOFREL_OK);
        EXPECT_EQ(kofrel_entry_mode(rd.entry), r.expected);
        EXPECT_EQ(kofrel_entry_symlink(rd.entry), nullptr);
    }
}

TEST(ArRead, BidAndTheEmptyArchive) {
    struct row {
        std::string input;
        int status;
    } rows[] = {
        {"!<arch>\n", KOFREL_EOF},
        {"!<arch>", KOFREL_FATAL},  /* too short to tell */
        {"!<thin>\n", KOFREL_FATAL}, /* not read */
        {"<arch>!\n" + std::string(60, ' '), KOFREL_FATAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        auto rd = reader(r.input);
        EXPECT_EQ(rd.next(), r.status) << rd.error();
        if (r.status == KOFREL_FATAL) {
            EXPECT_EQ(rd.error(), "Unrecognized archive format");
        }
    }
}

TEST(ArRead, FilenameTableFaultsAreWarnings) {
    const std::string good_table = "a_name_of_16_bytes/\n";
    struct row {
        const char *what;
        std::vector<std::string> members;
        std::vector<std::string> paths;   /* of every entry */
        std::vector<std::string> errors;  /* "" for no warning */
    } rows[] = {
        {"reference past the table",
         {member("//", good_table), member("/20", "x")},
         {"//", "/20"},
         {"", "Can't find long filename for entry"}},
        {"reference to the end of a name",
         {member("//", good_table), member("/19", "x")},
         {"//", "/19"},
         {"", "Can't find long filename for entry"}},
        {"reference without a table",
         {member("/0", "x")},
         {"/0"},
         {"Can't find long filename for entry"}},
        {"a name's slash without its newline",
         {member("//", "a_name_of_16_bytes/x"), member("/0", "x")},
         {"//", "/0"},
         {"Invalid string table", "Can't find long filename for entry"}},
        {"a table that ends inside a name",
         {member("//", "a_name_of_16_bytes/\nab"), member("/0", "x")},
         {"//", "/0"},
         {"Invalid string table", "Can't find long filename for entry"}},
        {"an empty table",
         {member("//", ""), member("/0", "x")},
         {"//", "/0"},
         {"Invalid string table", "Can't find long filename for entry"}},
        {"two tables",
         {member("//", good_table), member("//", "other/\n"), member("/0", "x")},
         {"//", "//", "a_name_of_16_bytes"},
         {"", "More than one string tables exist", ""}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto rd = reader(archive(r.members), 7);
        int end = 0;
        const std::vector<read_entry> entries = read_all(rd, &end);
        EXPECT_EQ(end, KOFREL_EOF) << rd.error();
        ASSERT_EQ(entries.size(), r.paths.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].path, r.paths[i]);
            EXPECT_EQ(entries[i].status, r.errors[i].empty() ? KOFREL_OK : KOFREL_WARN);
            if (!r.errors[i].empty()) {
                EXPECT_EQ(entries[i].error, r.errors[i]);
            }
        }
    }
}

/* Reads to the end, each member's data or only its header; the read must
 * end in a fatal error with `error` (any message when null). */
void expect_fatal(format_test::memory_reader &rd, bool read_data, const char *error) {
    int status;
    while ((status = rd.next()) == KOFREL_OK) {
        if (read_data) {
            rd.data();
            if (rd.last_data_status < 0) {
                status = static_cast<int>(rd.last_data_status);
                break;
            }
        }
    }
    EXPECT_EQ(status, KOFREL_FATAL);
    EXPECT_NE(rd.error(), "");
    if (error != nullptr) {
        EXPECT_EQ(rd.error(), error);
    }
}

/* Damage that would otherwise frame the next member in the wrong place, or
 * end the archive where a member is missing, fails the read. */
TEST(ArRead, DamageFailsTheReadInsteadOfEndingIt) {
    const std::string good = member("good/", "12345678");
    const std::string cut_data = archive({good, member("cut/", "0123456789")});
    struct row {
        const char *what;
        std::string input;
        const char *error;
    } rows[] = {
        {"a size with a letter", archive({good, member("x/", "ab", with().size("2x"))}),
         "Damaged ar archive: invalid size field \"2x        \""},
        {"a size with a sign", archive({good, member("x/", "ab", with().size("-2"))}),
         "Damaged ar archive: invalid size field \"-2        \""},
        {"a blank size", archive({good, member("x/", "", with().size(" "))}),
         "Damaged ar archive: invalid size field \"          \""},
        {"a wrong header end", archive({good, member("x/", "ab", with().end("``"))}),
         "Incorrect file header signature"},
        {"a header cut short", archive({good}) + member("x/", "ab").substr(0, 59),
         "Truncated ar archive"},
        {"data cut short", cut_data.substr(0, cut_data.size() - 3), nullptr},
        {"the padding byte missing", archive({good, member("odd/", "abc")}).substr(0, 8 + 68 + 63),
         nullptr},
        {"a filename table cut short",
         archive({member("//", "a_name_of_16_bytes/\n")}).substr(0, 8 + 60 + 10),
         "Truncated ar archive"},
        {"a BSD name longer than its member", archive({good, member("#1/30", "name")}),
         "Bad input file size"},
        {"a BSD name length with a letter", archive({good, member("#1/3x", "name")}),
         "Bad input file size"},
        {"a BSD name cut short", archive({good}) + header(with().name("#1/20").size("20")) + "abc",
         "Truncated input file"},
    };
    /* With every format registered, the bids look far ahead and find the
     * end of a short input before the ar reader does. */
    const auto supports = {kofrel_read_support_format_ar, kofrel_read_support_format_all};
    for (const row &r : rows) {
        for (const auto support : supports) {
            for (const bool seekable : {true, false}) {
                for (const bool read_data : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << r.what << (seekable ? " seekable" : "")
                                 << (read_data ? " read" : " skipped")
                                 << (support == kofrel_read_support_format_all ? " all" : ""));
                    format_test::memory_reader rd(support, r.input, 512, seekable);
                    expect_fatal(rd, read_data, r.error);
                }
            }
        }
    }
}

TEST(ArRead, DataComesInPlaceWithItsOffsets) {
    const std::string data(3000, 'z');
    auto rd = reader(archive({member("big/", data), member("next/", "n")}), 1000, false);
    ASSERT_EQ(rd.next(), KOFREL_OK);
    const void *block = nullptr;
    size_t size = 0;
    int64_t offset = -1, expected_offset = 0;
    int r;
    while ((r = kofrel_read_data_block(rd.handle(), &block, &size, &offset)) == KOFREL_OK) {
        EXPECT_EQ(offset, expected_offset);
        expected_offset += static_cast<int64_t>(size);
    }
    EXPECT_EQ(r, KOFREL_EOF);
    EXPECT_EQ(expected_offset, 3000);
    ASSERT_EQ(rd.next(), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_pathname(rd.entry), "next");
}

} // namespace
