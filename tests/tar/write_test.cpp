// The create, append and update modes: the index of archived names that
// update mode compares files with, and the checks that end a run before
// anything is written.  Whole runs against real peers are in
// tests/interop/strunk_create_test.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "write.h"

namespace {

// Checks the name index that update mode relies on, then the refusals of the create, append and
// update modes. The index tests compare its keys with pathcmp and look up names under different
// spellings. The death tests build a fresh run_state for each case, adjust its strunk_state, and
// call one mode function in a child process that must exit with status 1 and the expected message.
TEST(ArchivedNames, KeyTakesTheSpellingsPathcmpTakesAsOne) {
    const char *const names[] = {"a",     "./a",  "a/",  "./a/",  "b",    "./", ".",
                                 "/",     "",     "a/b", "./a/b", "a/b/", "..", "../a",
                                 "././a", ".//a", "x.",  ".x",    "./.x"};
    for (const char *a : names)
        for (const char *b : names) {
            // Both orders of every pair are tried, as is each name with itself, so a key that
            // merges too much fails as surely as one that merges too little.
            const bool same_key = archived_names_index::key(a) == archived_names_index::key(b);
            EXPECT_EQ(same_key, pathcmp(a, b) == 0) << '"' << a << "\" vs \"" << b << '"';
        }
}

TEST(ArchivedNames, TheLastCopyOfANameWins) {
    archived_names_index index;
    EXPECT_TRUE(index.empty());
    index.add("./dir/", 100, 5);
    index.add("dir", 90, 0); /* an older time later in the archive still wins */
    index.add("other", 7, 7);
    // Fatal on failure, because the lines below dereference what find returns.
    ASSERT_NE(index.find("./dir"), nullptr);
    EXPECT_EQ(index.find("dir/")->seconds, 90);
    // Zero rather than the 5 of the first add: the later copy replaces the whole time, not just
    // the seconds.
    EXPECT_EQ(index.find("dir")->nanoseconds, 0);
    EXPECT_EQ(index.find("other")->seconds, 7);
    EXPECT_EQ(index.find("dir/x"), nullptr);
    EXPECT_FALSE(index.empty());
}

/* A state record whose operands are the given words. */
struct run_state {
    std::vector<std::string> words;
    std::vector<char *> pointers;
    strunk_state state;

    explicit run_state(std::vector<std::string> operands) : words(std::move(operands)) {
        // The reference matters: the pointers must lead into the strings held in words. They stay
        // good only while words is unchanged and this object is not copied.
        for (std::string &w : words)
            pointers.push_back(w.data());
        state.remaining_args = {static_cast<int>(pointers.size()), pointers.data()};
        state.tarfile = "/nonexistent-dir/never-written.tar";
        kofe_set_progname(nullptr, "strunk");
    }
};

using mode_function = void (*)(strunk_state &);
using state_change = void (*)(strunk_state &);

void no_change(strunk_state &) {}

TEST(WriteModesDeathTest, RefuseBeforeWritingAnything) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        mode_function mode;
        std::vector<std::string> operands;
        state_change change;
        // A regular expression matched against the child's stderr; patterns without a closing $
        // leave the rest of the output open.
        const char *message;
    } const cases[] = {
        {tar_mode_c, {}, no_change, "^strunk: no files or directories specified\n$"},
        {tar_mode_r, {}, no_change, "^strunk: no files or directories specified\n$"},
        {tar_mode_u, {}, no_change, "^strunk: no files or directories specified\n$"},
        {tar_mode_r, {"x"}, [](strunk_state &s) { s.tarfile = nullptr; },
         "^strunk: Cannot append to stdout.\n$"},
        {tar_mode_u, {"x"}, [](strunk_state &s) { s.compression = 'z'; },
         "^strunk: Cannot append to /nonexistent-dir/never-written.tar with compression\n$"},
        {tar_mode_r, {"x"}, [](strunk_state &s) { s.tarfile = "/dev/null"; },
         "^strunk: Cannot append to /dev/null: not a regular file.\n$"},
        {tar_mode_c, {"x"}, [](strunk_state &s) { s.compression = 'q'; },
         "^strunk: Unrecognized compression option -q\n$"},
        {tar_mode_c, {"x"}, [](strunk_state &s) { s.format_name = "nonesuch"; },
         "^Can't use format nonesuch: .*\nUsage:\n"},
        {tar_mode_c, {"x"}, no_change,
         "^strunk: Failed to open '/nonexistent-dir/never-written.tar'"},
    };
    for (const auto &c : cases) {
        // The exit with 0 makes a mode function that returns normally fail the expected status of
        // 1.
        EXPECT_EXIT(
            {
                run_state run(c.operands);
                c.change(run.state);
                c.mode(run.state);
                std::exit(0);
            },
            testing::ExitedWithCode(1), c.message)
            << c.message;
    }
}

} // namespace
