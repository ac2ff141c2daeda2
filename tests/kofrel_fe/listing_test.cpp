// The long listing of both programs: strunk's columns that widen with the
// widest text seen, mirrel's fixed columns, the date of recent and old
// times, devices and link targets, and how each layout escapes.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "listing.h"
#include "owners.h"

namespace {

/* 2023-11-14 22:13:20 UTC. */
constexpr int64_t listing_clock = 1700000000;
// Half of a 365-day year in seconds, 15768000, or 182.5 days; the fixed layout's tests pass
// 15724800, which is 182 days.
constexpr int64_t half_year = 365 * 86400 / 2;

using kofe::entry_ptr;

// The rows fill this aggregate by position, so a new field belongs at the end; fields left out
// keep their defaults.
struct member {
    const char *path;
    mode_t mode = KOFREL_TYPE_REG | 0644;
    int64_t size = 0;
    // 100 seconds before the clock is 22:11:40, which the listings show as "Nov 14 22:11".
    int64_t mtime = listing_clock - 100;
    const char *hardlink = nullptr;
    const char *symlink = nullptr;
    dev_t major = 0, minor = 0;
};

// The link count is always 1, the number after the mode in each expected line. A null link target
// leaves that field of the entry unset.
entry_ptr make_entry(const member &m) {
    entry_ptr entry(kofrel_entry_new());
    kofrel_entry_copy_pathname(entry.get(), m.path);
    kofrel_entry_set_mode(entry.get(), m.mode);
    kofrel_entry_set_size(entry.get(), m.size);
    kofrel_entry_set_mtime(entry.get(), m.mtime, 0);
    kofrel_entry_set_nlink(entry.get(), 1);
    kofrel_entry_set_rdevmajor(entry.get(), m.major);
    kofrel_entry_set_rdevminor(entry.get(), m.minor);
    if (m.hardlink != nullptr)
        kofrel_entry_copy_hardlink(entry.get(), m.hardlink);
    if (m.symlink != nullptr)
        kofrel_entry_copy_symlink(entry.get(), m.symlink);
    return entry;
}

// Owner and group are handed to print beside the entry, not stored in it; line is the exact
// expected output, with no newline at its end.
struct row {
    member entry;
    const char *owner;
    const char *group;
    std::string line;
};

class LongListing : public testing::Test {
  protected:
    void SetUp() override {
        // The expected dates are in UTC, and tzset makes the C library take up the changed TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        // The escaping test needs a UTF-8 locale, in which \xc3\xa9 decodes as one character.
        std::setlocale(LC_ALL, "C.UTF-8");
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    /* The lines one listing prints for the rows, in order. */
    static void expect_lines(kofe::long_listing::layout style, int64_t window,
                             const std::vector<row> &rows) {
        // One listing serves all rows, so column widths reached by one row carry over to the next.
        kofe::long_listing listing(style, window);
        listing.set_clock(listing_clock);
        for (const row &r : rows) {
            char *data = nullptr;
            size_t size = 0;
            FILE *stream = open_memstream(&data, &size);
            const entry_ptr entry = make_entry(r.entry);
            listing.print(stream, entry.get(), r.owner, r.group);
            // The stream must be closed before data and size are read, since open_memstream
            // settles them only on a flush or close. The buffer then belongs to the caller, hence
            // the free below.
            std::fclose(stream);
            EXPECT_EQ(std::string(data, size), r.line) << r.entry.path;
            std::free(data);
        }
    }
};

// Group and size share one field, 13 wide at first. "g 123456789012" takes 14, so the next row
// sets "wheel" and "0" with 8 spaces between them, and "bob" is padded to the 19 letters of the
// owner above it.
TEST_F(LongListing, WideningColumnsGrowAndKeepTheirWidth) {
    expect_lines(kofe::long_listing::layout::widening, half_year,
                 {
                     {{"a", KOFREL_TYPE_REG | 0644, 5}, "alice", "staff",
                      "-rw-r--r--  1 alice  staff       5 Nov 14 22:11 a"},
                     {{"b", KOFREL_TYPE_REG | 0600, 123456789012}, "a-much-longer-owner", "g",
                      "-rw-------  1 a-much-longer-owner g 123456789012 Nov 14 22:11 b"},
                     {{"c", KOFREL_TYPE_DIR | 0755, 0, 0}, "bob", "wheel",
                      "drwxr-xr-x  1 bob                 wheel        0 Jan  1  1970 c"},
                 });
}

// A long owner pushes only its own line to the right; the row after it is back at 8 columns. A
// device shows "4,65" where other members show their size.
TEST_F(LongListing, FixedColumnsAsGnuCpioPrintsThem) {
    expect_lines(kofe::long_listing::layout::fixed, 15724800,
                 {
                     {{"a", KOFREL_TYPE_REG | 0644, 5}, "alice", "staff",
                      "-rw-r--r--   1 alice    staff           5 Nov 14 22:11 a"},
                     {{"b", KOFREL_TYPE_REG | 0600, 7}, "a-much-longer-owner", "g",
                      "-rw-------   1 a-much-longer-owner g               7 Nov 14 22:11 b"},
                     {{"tty", KOFREL_TYPE_CHR | 0620, 0, 0, nullptr, nullptr, 4, 65}, "0", "5",
                      "crw--w----   1 0        5            4,65 Jan  1  1970 tty"},
                 });
}

// Both edges of the window are tried. A time exactly 1000 seconds ahead, 22:30:00, still shows the
// hour; one 1001 seconds back, 21:56:39 the same day, shows the year.
TEST_F(LongListing, LinksAndTheRecentWindow) {
    const int64_t window = 1000;
    for (const auto style : {kofe::long_listing::layout::widening,
                             kofe::long_listing::layout::fixed}) {
        const bool fixed = style == kofe::long_listing::layout::fixed;
        const std::string head = fixed ? "-rw-r--r--   1 u        g               0 "
                                       : "-rw-r--r--  1 u      g           0 ";
        const std::string link_head = fixed ? "lrwxrwxrwx   1 u        g               0 "
                                            : "lrwxrwxrwx  1 u      g           0 ";
        expect_lines(style, window,
                     {
                         {{"h", KOFREL_TYPE_REG | 0644, 0, listing_clock + window, "t"}, "u", "g",
                          head + "Nov 14 22:30 h link to t"},
                         {{"s", KOFREL_TYPE_LNK | 0777, 0, listing_clock - window - 1, nullptr,
                           "t"},
                          "u", "g", link_head + "Nov 14  2023 s -> t"},
                     });
    }
}

// strunk escapes each name on its own; mirrel escapes the line as a whole,
// so after a byte that does not decode, the rest is escaped byte by byte.
TEST_F(LongListing, EachLayoutEscapesAsItAlwaysHas) {
    const member name{"\xc3\xa9\x1b"};
    // Padding counts the raw bytes, not the escaped text: the 3-byte owner is filled to 6 columns,
    // so with the separator 4 spaces follow "o\377x". In the fixed layout's 8 columns it is 6
    // spaces.
    expect_lines(kofe::long_listing::layout::widening, half_year,
                 {{name, "o\xffx", "g", "-rw-r--r--  1 o\\377x    g           0 Nov 14 22:11 "
                                        "\xc3\xa9\\033"}});
    expect_lines(kofe::long_listing::layout::fixed, 15724800,
                 {{name, "o\xffx", "g", "-rw-r--r--   1 o\\377x      g               0 "
                                        "Nov 14 22:11 \\303\\251\\033"}});
}

} // namespace
