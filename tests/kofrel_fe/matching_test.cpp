// Include and exclude pattern lists: what they select, the order in which
// inclusions are ticked off, the unmatched report and the pattern files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "err.h"
#include "matching.h"

namespace {

/* Owns a record for one test. */
struct patterns {
    // Null stands for "no patterns yet". The calls below take its address, so that the first
    // pattern added can create the record.
    kofe_matching *record = nullptr;
    // Patterns are added in list order. That matters for inclusions, because the last one added is
    // the first to be ticked off.
    patterns(std::vector<const char *> exclusions, std::vector<const char *> inclusions) {
        for (const char *p : exclusions)
            EXPECT_EQ(kofe_exclude(&record, p), 0);
        for (const char *p : inclusions)
            EXPECT_EQ(kofe_include(&record, p), 0);
    }
    ~patterns() { kofe_cleanup_exclusions(&record); }
    // A copy would hold the same record pointer, and both destructors would then clean it up.
    patterns(const patterns &) = delete;
    patterns &operator=(const patterns &) = delete;
};

TEST(Matching, Selection) {
    // Exclusions may match at any path element, so "foo" catches "x/foo/bar", while inclusions are
    // tied to the start, so "dir" does not select "x/dir". Once there is at least one inclusion, a
    // path that matches none is excluded: with "x" and "y", "z" gives 1. An expected 0 means the
    // path is kept.
    struct {
        std::vector<const char *> exclusions, inclusions;
        const char *path;
        int excluded;
    } const cases[] = {
        {{"*.o"}, {}, "a.o", 1},
        {{"*.o"}, {}, "dir/b.o", 1},
        {{"*.o"}, {}, "a.c", 0},
        {{"foo"}, {}, "foo", 1},
        {{"foo"}, {}, "foo/bar", 1},
        {{"foo"}, {}, "x/foo/bar", 1},
        {{"foo"}, {}, "xfoo", 0},
        {{"foo"}, {}, "foobar", 0},
        {{"^foo"}, {}, "foo/bar", 1},
        {{"^foo"}, {}, "x/foo", 0},
        {{"dir/"}, {}, "x/dir/a", 1},
        {{}, {"dir"}, "dir", 0},
        {{}, {"dir"}, "dir/", 0},
        {{}, {"dir"}, "dir/a/b", 0},
        {{}, {"dir"}, "x/dir", 1},
        {{}, {"dir"}, "dirx", 1},
        {{}, {"dir/"}, "dir/a/b", 0},
        {{}, {"dir/"}, "x/dir", 1},
        {{}, {"./dir"}, "dir", 0},
        {{}, {"./dir"}, "./dir/a", 0},
        {{}, {"a$"}, "a", 0},
        {{}, {"a$"}, "a/", 0},
        {{}, {"a$"}, "a/b", 1},
        {{}, {"a$b"}, "a$b", 0},
        {{}, {"a$b"}, "ab", 1},
        {{"a/b"}, {"a"}, "a/b/c", 1}, // exclusion wins
        {{"a/b"}, {"a"}, "a/c", 0},
        {{}, {"x", "y"}, "y/z", 0},
        {{}, {"x", "y"}, "z", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A new record per case keeps earlier patterns and ticks from influencing the next result.
        patterns p(c.exclusions, c.inclusions);
        EXPECT_EQ(kofe_excluded(p.record, c.path), c.excluded);
    }
    EXPECT_EQ(kofe_excluded(nullptr, "anything"), 0) << "no record, no patterns";
}

TEST(Matching, EachPathTicksOffOneInclusionNewestFirst) {
    kofe_progname = "strunk";
    // Both patterns cover "a/b/c", but "a/b" was added later. The first query therefore takes the
    // count from 2 to 1 by ticking off "a/b", and the second takes it to 0 by ticking off "a".
    patterns p({}, {"a", "a/b"});
    EXPECT_EQ(kofe_unmatched_inclusions(p.record), 2);

    EXPECT_EQ(kofe_excluded(p.record, "a/b/c"), 0);
    EXPECT_EQ(kofe_unmatched_inclusions(p.record), 1) << "only the newer a/b is ticked off";
    testing::internal::CaptureStderr();
    EXPECT_EQ(kofe_unmatched_inclusions_warn(p.record, "Not found in archive"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "strunk: a: Not found in archive\n");

    // a/b has matched already; it does not stand in the way of a.
    EXPECT_EQ(kofe_excluded(p.record, "a/b/c"), 0);
    EXPECT_EQ(kofe_unmatched_inclusions(p.record), 0);
    EXPECT_EQ(kofe_excluded(p.record, "a/b/c"), 0) << "matched patterns still select";
    EXPECT_EQ(kofe_excluded(p.record, "b"), 1);

    // Equal patterns are separate entries, so one matching path ticks off one of them and leaves
    // the other unmatched.
    patterns twice({}, {"a", "a"});
    EXPECT_EQ(kofe_excluded(twice.record, "a"), 0);
    EXPECT_EQ(kofe_unmatched_inclusions(twice.record), 1);
}

TEST(Matching, UnmatchedWarningsNewestFirst) {
    kofe_progname = "mirrel";
    patterns p({}, {"p1", "p2", "p3"});
    // The query is made for its side effect of ticking off p2, which leaves p3 and p1 to be
    // reported. The return value is the number of unmatched inclusions, here 2.
    EXPECT_EQ(kofe_excluded(p.record, "p2"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kofe_unmatched_inclusions_warn(p.record, "msg"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mirrel: p3: msg\nmirrel: p1: msg\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(kofe_unmatched_inclusions_warn(nullptr, "msg"), 0);
    EXPECT_EQ(kofe_unmatched_inclusions(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Matching, CleanupResetsTheReference) {
    kofe_matching *record = nullptr;
    // Cleaning up a reference that is already null is allowed and leaves it null.
    kofe_cleanup_exclusions(&record);
    EXPECT_EQ(record, nullptr);
    kofe_include(&record, "a");
    ASSERT_NE(record, nullptr);
    kofe_cleanup_exclusions(&record);
    EXPECT_EQ(record, nullptr);
    // The reset reference acts as an empty pattern list again: "b" was outside the inclusion "a",
    // yet it is no longer excluded.
    EXPECT_EQ(kofe_excluded(record, "b"), 0);
}

TEST(Matching, PatternFiles) {
    std::string dir = testing::TempDir() + "matching_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    auto write_file = [&](const char *name, const std::string &bytes) {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    };
    // The blank line must not become an empty pattern, and the \r must not stay on "*.o", or
    // "d/a.o" below would not be excluded.
    std::string exclusions = write_file("exclude", "x\n\n*.o\r\n");
    // The explicit length of 5 keeps both NUL bytes; without it the string would end after "a".
    std::string inclusions = write_file("include", std::string("a\0b/\0", 5));

    kofe_matching *record = nullptr;
    EXPECT_EQ(kofe_exclude_from_file(&record, exclusions.c_str()), 0);
    EXPECT_EQ(kofe_excluded(record, "d/x/y"), 1);
    EXPECT_EQ(kofe_excluded(record, "d/a.o"), 1);
    EXPECT_EQ(kofe_excluded(record, "z"), 0);

    // The last argument selects NUL separation. The inclusions join the exclusions in the same
    // record, which is why "z", kept a moment ago, is excluded below.
    EXPECT_EQ(kofe_include_from_file(&record, inclusions.c_str(), 1), 0);
    EXPECT_EQ(kofe_unmatched_inclusions(record), 2);
    EXPECT_EQ(kofe_excluded(record, "b/c"), 0) << "the trailing / of b/ was dropped";
    EXPECT_EQ(kofe_excluded(record, "z"), 1);
    // Only "b/" was ticked off, by "b/c", so "a" is the one left.
    EXPECT_EQ(kofe_unmatched_inclusions(record), 1);
    kofe_cleanup_exclusions(&record);

    unlink(exclusions.c_str());
    unlink(inclusions.c_str());
    rmdir(dir.c_str());
}

} // namespace
