// The registry: registering readers any number of times, and the tables
// from which reading everything, choosing writers and compressors, and the
// front ends' format lists are derived.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kofrel_read_private.h"
#include "kofrel_registry.h"
#include "kofrel_write_compression_test_util.h"

namespace {

using namespace write_test;

// The cast is unchecked, so it may only be given a handle made by kofrel_read_new. Through it the
// tests reach the bidders, formats and error_text that the handle type does not offer them.
kofrel_read *read_of(kofrel_handle *h) { return static_cast<kofrel_read *>(h); }

struct member {
    std::string path;
    std::string data;
};

// Writes a ustar archive of `members`, compressed by `set_compression`.
void write_archive(const std::string &path, const std::vector<member> &members,
                   int (*set_compression)(kofrel_handle *)) {
    write_handle w(kofrel_write_new());
    EXPECT_EQ(kofrel_write_set_format_ustar(w.get()), KOFREL_OK);
    EXPECT_EQ(set_compression(w.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_open_filename(w.get(), path.c_str()), KOFREL_OK);
    for (const member &m : members) {
        kofrel_entry *e = kofrel_entry_new();
        kofrel_entry_copy_pathname(e, m.path.c_str());
        kofrel_entry_set_mode(e, KOFREL_TYPE_REG | 0644);
        // The size has to be set before the header is written: a ustar header stands ahead of the
        // data and records its length.
        kofrel_entry_set_size(e, static_cast<int64_t>(m.data.size()));
        EXPECT_EQ(kofrel_write_header(w.get(), e), KOFREL_OK);
        EXPECT_EQ(kofrel_write_data(w.get(), m.data.data(), m.data.size()),
                  static_cast<ssize_t>(m.data.size()));
        kofrel_entry_free(e);
    }
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
}

// Collects members until a header call returns anything but KOFREL_OK, then expects that to be the
// end of the archive. After a failure the caller still gets the members read so far. The data loop
// stops at zero and at negative results alike, so callers compare the contents as well.
std::vector<member> read_members(kofrel_handle *h) {
    std::vector<member> got;
    kofrel_entry *e;
    int r;
    while ((r = kofrel_read_next_header(h, &e)) == KOFREL_OK) {
        member m{kofrel_entry_pathname(e), ""};
        // Smaller than the larger test member on purpose of the loop: 70000 bytes need at least 18
        // reads, 17 full buffers and 368 bytes more.
        char buffer[4096];
        ssize_t n;
        while ((n = kofrel_read_data(h, buffer, sizeof buffer)) > 0)
            m.data.append(buffer, static_cast<size_t>(n));
        got.push_back(m);
    }
    EXPECT_EQ(r, KOFREL_EOF) << error_of(h);
    return got;
}

// ---- Registering readers ----------------------------------------------------

// Calling the support functions again once ended the process when the
// fixed slots ran out (the third kofrel_read_support_compression_all).
TEST(RegistryReaders, RepeatedSupportCallsRegisterEachReaderOnce) {
    // This handle is the yardstick: comparing with it spares the test any fixed count of readers,
    // so a new reader needs no change here.
    read_handle once(kofrel_read_new());
    ASSERT_EQ(kofrel_read_support_compression_all(once.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_read_support_format_all(once.get()), KOFREL_OK);

    read_handle h(kofrel_read_new());
    // The single-reader calls come after the calls that register everything, so a duplicate must
    // be noticed whichever function brings it.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(kofrel_read_support_compression_all(h.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_read_support_compression_gzip(h.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_read_support_format_all(h.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_read_support_format_tar(h.get()), KOFREL_OK);
        ASSERT_EQ(kofrel_read_support_format_gnutar(h.get()), KOFREL_OK);
    }
    EXPECT_EQ(read_of(h.get())->error_text, nullptr);
    // The sizes are asserted, not just expected, because the loop below indexes the second list by
    // the size of the first.
    ASSERT_EQ(read_of(h.get())->bidders.size(), read_of(once.get())->bidders.size());
    ASSERT_EQ(read_of(h.get())->formats.size(), read_of(once.get())->formats.size());
    for (size_t i = 0; i < read_of(h.get())->formats.size(); ++i)
        EXPECT_EQ(read_of(h.get())->formats[i].ops, read_of(once.get())->formats[i].ops);

    const std::vector<member> members = {{"a.txt", sample_data(70000)}, {"b", "bee\n"}};
    temp_dir dir;
    write_archive(dir.file("a.tgz"), members, kofrel_write_set_compression_gzip);
    // The archive is opened with the handle that was registered four times over, which shows that
    // the repeated calls leave it able to read.
    ASSERT_EQ(kofrel_read_open_filename(h.get(), dir.file("a.tgz").c_str(), 10240), KOFREL_OK);
    const std::vector<member> got = read_members(h.get());
    ASSERT_EQ(got.size(), members.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].path, members[i].path);
        EXPECT_EQ(got[i].data, members[i].data);
    }
    EXPECT_STREQ(kofrel_compression_name(h.get()), "gzip");
    EXPECT_EQ(kofrel_format(h.get()), KOFREL_FORMAT_TAR_USTAR);
}

// The readers of read-everything come in the order of their rank: rows
// that share a reader share its rank, and no two readers share one.
TEST(RegistryReaders, RanksOrderTheReadersOfEachTable) {
    // Rebuilds the order of registration from the table alone: collect the distinct readers by
    // rising rank, register them one at a time, and expect the same ops in the same places as
    // support_all gives.
    auto check = [](auto rows, kofrel::handle_step support_all) {
        std::vector<kofrel::handle_step> by_rank;
        std::set<int> ranks;
        // Only ranks 0 to 99 are looked at. A reader ranked outside that range never enters
        // by_rank, and the size checks below fail if support_all registers it.
        for (int rank = 0; rank < 100; ++rank)
            for (const auto &row : rows)
                if (row.reader != nullptr && row.bid_rank == rank) {
                    for (const auto &other : rows)
                        if (other.reader == row.reader) {
                            EXPECT_EQ(other.bid_rank, rank) << row.code;
                        }
                    // The set lets each rank through once. Two rows with one reader at rank 3 add
                    // it a single time; two different readers at rank 3 lose the second, and the
                    // sizes below no longer agree.
                    if (ranks.insert(rank).second)
                        by_rank.push_back(row.reader);
                }
        read_handle all(kofrel_read_new());
        read_handle one_by_one(kofrel_read_new());
        ASSERT_EQ(support_all(all.get()), KOFREL_OK);
        for (kofrel::handle_step reader : by_rank)
            ASSERT_EQ(reader(one_by_one.get()), KOFREL_OK);
        kofrel_read *a = read_of(all.get()), *b = read_of(one_by_one.get());
        ASSERT_EQ(a->formats.size(), b->formats.size());
        ASSERT_EQ(a->bidders.size(), b->bidders.size());
        // Expects one entry for each distinct reader. Adding both lists lets the same check serve
        // formats and compressions, whichever list the readers go to.
        ASSERT_EQ(a->formats.size() + a->bidders.size(), by_rank.size());
        for (size_t i = 0; i < a->formats.size(); ++i)
            EXPECT_EQ(a->formats[i].ops, b->formats[i].ops) << i;
        for (size_t i = 0; i < a->bidders.size(); ++i)
            EXPECT_EQ(a->bidders[i].ops, b->bidders[i].ops) << i;
    };
    // A failed ASSERT inside the lambda returns from the lambda only, so the compression table is
    // still checked when the format table fails.
    check(kofrel::format_rows(), kofrel_read_support_format_all);
    check(kofrel::compression_rows(), kofrel_read_support_compression_all);
}

// ---- Formats ----------------------------------------------------------------

// Every code and name that selects a writer belongs to one row; a built
// writer reports the row's code, an unbuilt one is refused by description.
TEST(RegistryFormats, EveryCodeAndNameSelectsItsRowsWriter) {
    // Both sets live outside the loop over the rows, so a code or name is caught when it turns up
    // again in another row, not just within its own.
    std::set<int> codes;
    std::set<std::string> names;
    for (const kofrel::format_row &row : kofrel::format_rows()) {
        SCOPED_TRACE(row.description);
        // The row itself decides the expected outcome: with a writer the selection succeeds,
        // without one it must fail with the message built from the description.
        auto expect_selected = [&](int status, kofrel_handle *h) {
            if (row.writer != nullptr) {
                EXPECT_EQ(status, KOFREL_OK);
                // The code compared is row.code, not the code that was passed in: a row may list
                // several write codes, and they all lead to the same reported format.
                EXPECT_EQ(kofrel_format(h), row.code);
            } else {
                EXPECT_EQ(status, KOFREL_FATAL);
                EXPECT_EQ(error_of(h), std::string("Writing the ") + row.description +
                                           " format is not supported yet");
            }
        };
        for (int code : row.write_codes) {
            // Zero entries, like the null names further down, select nothing. Without the skip, a
            // second zero would count as a duplicate code.
            if (code == 0)
                continue;
            EXPECT_TRUE(codes.insert(code).second) << code;
            write_handle h(kofrel_write_new());
            expect_selected(kofrel_write_set_format(h.get(), code), h.get());
        }
        for (const kofrel::row_name &name : row.names) {
            if (name.text == nullptr)
                continue;
            EXPECT_TRUE(names.insert(name.text).second) << name.text;
            write_handle h(kofrel_write_new());
            expect_selected(kofrel_write_set_format_by_name(h.get(), name.text), h.get());
        }
    }
}

TEST(RegistryFormats, HelpListsComeFromTheTable) {
    // Both texts depend on the order as well as the choice of names: ustar leads the first list
    // and ends the second.
    EXPECT_EQ(kofrel::format_help_list(kofrel::help_list::strunk), "ustar|pax|cpio|shar");
    EXPECT_EQ(kofrel::format_help_list(kofrel::help_list::mirrel), "odc|newc|ustar");
}

// ---- Compressions -----------------------------------------------------------

// A row's read filter reports the row's name and code, and so does its
// compressor once the handle is open.
TEST(RegistryCompressions, ReadersAndWritersReportTheirRow) {
    // The row must be bound by reference, since the lookups below are compared by address and a
    // copy would never match.
    for (const kofrel::compression_row &row : kofrel::compression_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kofrel::compression_by_name(row.name), &row);
        EXPECT_EQ(kofrel::compression_by_code(row.code), &row);
        // Each character of the string is a selecting letter of its own; a row with an empty
        // string simply gets no check here.
        for (const char *letter = row.letters; *letter != '\0'; ++letter)
            EXPECT_EQ(kofrel::compression_by_letter(*letter), &row);
        if (row.reader != nullptr) {
            read_handle r(kofrel_read_new());
            ASSERT_EQ(row.reader(r.get()), KOFREL_OK);
            ASSERT_EQ(read_of(r.get())->bidders.size(), 1u);
            // The read side may say more: "compress (.Z)".
            EXPECT_EQ(std::string(read_of(r.get())->bidders[0].ops->name).rfind(row.name, 0), 0u);
            // The code must match exactly, while the name above is tested as a prefix: rfind with
            // position 0 can only match at index 0.
            EXPECT_EQ(read_of(r.get())->bidders[0].ops->code, row.code);
        }
        memory_sink sink; /* outlives the handle, which writes at its finish */
        write_handle w(kofrel_write_new());
        const int selected = kofrel::write_set_compression_by_code(w.get(), row.code);
        if (row.writer == nullptr) {
            EXPECT_EQ(selected, KOFREL_FATAL);
            EXPECT_EQ(error_of(w.get()), std::string("Writing the ") + row.name +
                                             " compression is not supported yet");
            // Without a writer there is nothing to open, so the refusal is the last thing checked
            // for this row.
            continue;
        }
        ASSERT_EQ(selected, KOFREL_OK);
        ASSERT_EQ(kofrel_write_open(w.get(), &sink, sink_open, sink_write, sink_close), KOFREL_OK);
        EXPECT_STREQ(kofrel_compression_name(w.get()), row.name);
        EXPECT_EQ(kofrel_compression(w.get()), row.code);
    }
}

TEST(RegistryCompressions, SelectionByLetterAndName) {
    struct letter_case {
        // An int rather than a char, so that the table can hold values no char can take, such as
        // 1000.
        int letter;
        const char *name; // null: no compression takes the letter
    };
    // Two letters may lead to one row, and case matters: 'z' and 'Z' differ. Zero must not match
    // the NUL that ends a row's letters, and 1000 must not be cut down to a char, where its low
    // eight bits would give 232.
    for (const letter_case &c : {letter_case{'z', "gzip"}, letter_case{'j', "bzip2"},
                                 letter_case{'y', "bzip2"}, letter_case{'J', "xz"},
                                 letter_case{'Z', "compress"}, letter_case{'q', nullptr},
                                 letter_case{0, nullptr}, letter_case{1000, nullptr}}) {
        SCOPED_TRACE(c.letter);
        const kofrel::compression_row *row = kofrel::compression_by_letter(c.letter);
        if (c.name == nullptr)
            EXPECT_EQ(row, nullptr);
        else
            EXPECT_STREQ(row != nullptr ? row->name : "", c.name);
    }
    write_handle w(kofrel_write_new());
    EXPECT_EQ(kofrel::write_set_compression_by_name(w.get(), "xz"), KOFREL_OK);
    // The handle has not been opened at this point: the selection alone is enough for the code to
    // be reported.
    EXPECT_EQ(kofrel_compression(w.get()), KOFREL_COMPRESSION_XZ);
    EXPECT_EQ(kofrel::write_set_compression_by_name(w.get(), "nope"), KOFREL_FATAL);
    EXPECT_EQ(error_of(w.get()), "No such compression 'nope'");
    // Clearing the first message makes sure that the text checked next comes from the selection by
    // code, which has no name to quote.
    kofrel_clear_error(w.get());
    EXPECT_EQ(kofrel::write_set_compression_by_code(w.get(), 12345), KOFREL_FATAL);
    EXPECT_EQ(error_of(w.get()), "No such compression");
}

} // namespace
