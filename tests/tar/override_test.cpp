// What every member written gets: the texts of --owner and --group, the
// date or file of --mtime, and how the overrides change an entry.  Whole
// runs against GNU tar are in tests/interop/strunk_gnu_options_test.py.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "err.h"
#include "kofrel_entry.h"
#include "owners.h"
#include "strunk.h"

namespace {

/* Id 0 is root and no database has the made-up names. */
TEST(IdOverride, NamesAndIds) {
    const struct {
        const char *text;
        id_kind kind;
        const char *name;
        std::optional<int64_t> id;
    } cases[] = {
        {"someone:1234", id_kind::user, "someone", 1234},
        {"staff:99", id_kind::group, "staff", 99},
        /* An id without a name takes the database's name, or none. */
        {"0", id_kind::user, "root", 0},
        {":0", id_kind::group, "root", 0},
        {"007", id_kind::user, nullptr, 7}, /* whatever the database calls it */
        {"4294967294", id_kind::user, "", 4294967294},
        /* A name alone takes the database's id; an unknown one keeps the
         * member's id. */
        {"root", id_kind::user, "root", 0},
        {"root", id_kind::group, "root", 0},
        {"no-such-user-kofrel", id_kind::user, "no-such-user-kofrel", std::nullopt},
        /* Only digits make an id. */
        {"1abc", id_kind::user, "1abc", std::nullopt},
        {"+5", id_kind::group, "+5", std::nullopt},
        {"", id_kind::user, "", std::nullopt},
    };
    for (const auto &c : cases) {
        const strunk_id_override got = parse_id_override(c.text, c.kind);
        if (c.name != nullptr) {
            EXPECT_EQ(got.name, c.name) << c.text;
        }
        EXPECT_EQ(got.id, c.id) << c.text;
    }
}

TEST(IdOverrideDeathTest, BadIdsAreFatal) {
    kofe_progname = "strunk";
    const struct {
        const char *text;
        id_kind kind;
        const char *message;
    } cases[] = {
        {"x:", id_kind::user, "^strunk: Option --owner: invalid id in x:\n$"},
        {"a:b:7", id_kind::user, "^strunk: Option --owner: invalid id in a:b:7\n$"},
        {"x:-1", id_kind::group, "^strunk: Option --group: invalid id in x:-1\n$"},
        {"x: 5", id_kind::group, "^strunk: Option --group: invalid id in x: 5\n$"},
        {"99999999999", id_kind::user, "^strunk: Option --owner: invalid id in 99999999999\n$"},
        /* (uid_t)-1 is "no change" to the system. */
        {"4294967295", id_kind::user, "^strunk: Option --owner: invalid id in 4294967295\n$"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(parse_id_override(c.text, c.kind), testing::ExitedWithCode(1), c.message)
            << c.text;
}

/* A file with a known modification time in a fresh directory. */
class MtimeOverride : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/strunk_override_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/stamp";
        kofe::unique_fd fd(open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        const struct timespec times[2] = {{1, 0}, {1234567890, 987654321}};
        ASSERT_EQ(futimens(fd.get(), times), 0);
    }
    void TearDown() override {
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_, file_;
};

TEST_F(MtimeOverride, DatesAndFiles) {
    strunk_state state;
    state.start_time = 1700000000;
    set_mtime_override(state, "@1000000000");
    EXPECT_TRUE(state.mtime_override.given);
    EXPECT_EQ(state.mtime_override.seconds, 1000000000);
    EXPECT_EQ(state.mtime_override.nanoseconds, 0);

    set_mtime_override(state, file_.c_str());
    EXPECT_EQ(state.mtime_override.seconds, 1234567890);
    EXPECT_EQ(state.mtime_override.nanoseconds, 987654321);

    /* Later options win; a date drops the file's fraction. */
    set_mtime_override(state, "@0");
    EXPECT_EQ(state.mtime_override.seconds, 0);
    EXPECT_EQ(state.mtime_override.nanoseconds, 0);

    /* Text that is no date names a file even without "/" or "." first. */
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    set_mtime_override(state, "stamp");
    EXPECT_EQ(chdir("/"), 0);
    EXPECT_EQ(state.mtime_override.seconds, 1234567890);
}

TEST_F(MtimeOverride, NeitherDateNorFileIsFatal) {
    kofe_progname = "strunk";
    strunk_state state;
    EXPECT_EXIT(set_mtime_override(state, "no such date"), testing::ExitedWithCode(1),
                "^strunk: Option --mtime: no such date is neither a date nor a file\n$");
    /* A path is never read as a date. */
    const std::string missing = dir_ + "/missing";
    EXPECT_EXIT(set_mtime_override(state, missing.c_str()), testing::ExitedWithCode(1),
                "^strunk: Can't open file " + missing + "\n$");
}

/* ---- The overrides on an entry ------------------------------------------------ */

kofe::entry_ptr sample_entry() {
    kofe::entry_ptr entry(kofrel_entry_new());
    kofrel_entry_set_uid(entry.get(), 1000);
    kofrel_entry_set_gid(entry.get(), 100);
    kofrel_entry_copy_uname(entry.get(), "alice");
    kofrel_entry_copy_gname(entry.get(), "users");
    kofrel_entry_set_mtime(entry.get(), 2000, 5);
    kofrel_entry_set_atime(entry.get(), 3000, 0);
    kofrel_entry_set_ctime(entry.get(), 4000, 0);
    kofrel_entry_set_birthtime(entry.get(), 1000, 0);
    return entry;
}

std::string text(const char *s) { return s != nullptr ? s : "(none)"; }

TEST(MemberOverrides, OwnersAndNumericOwner) {
    strunk_state state;
    kofe::entry_ptr untouched = sample_entry();
    apply_member_overrides(state, untouched.get());
    EXPECT_EQ(kofrel_entry_uid(untouched.get()), 1000);
    EXPECT_EQ(text(kofrel_entry_uname(untouched.get())), "alice");
    EXPECT_TRUE(kofrel_entry_atime_is_set(untouched.get()));

    state.owner_override = strunk_id_override{"bob", 7};
    state.group_override = strunk_id_override{"unknown", std::nullopt};
    kofe::entry_ptr entry = sample_entry();
    apply_member_overrides(state, entry.get());
    EXPECT_EQ(kofrel_entry_uid(entry.get()), 7);
    EXPECT_EQ(text(kofrel_entry_uname(entry.get())), "bob");
    EXPECT_EQ(kofrel_entry_gid(entry.get()), 100);
    EXPECT_EQ(text(kofrel_entry_gname(entry.get())), "unknown");

    /* --numeric-owner leaves the ids and drops every name, given or not. */
    state.numeric_owner = 1;
    entry = sample_entry();
    apply_member_overrides(state, entry.get());
    EXPECT_EQ(kofrel_entry_uid(entry.get()), 7);
    EXPECT_EQ(text(kofrel_entry_uname(entry.get())), "(none)");
    EXPECT_EQ(text(kofrel_entry_gname(entry.get())), "(none)");
}

TEST(MemberOverrides, MtimeAndClamp) {
    const struct {
        bool clamp;
        int64_t seconds;
        long nanoseconds;
        int64_t expected_seconds;
        long expected_nanoseconds;
    } cases[] = {
        {false, 0, 0, 0, 0},
        {false, 9000, 1, 9000, 1},
        /* Clamped: only a member newer than the date gets it. */
        {true, 0, 0, 0, 0},
        {true, 2000, 4, 2000, 4},
        {true, 2000, 5, 2000, 5},
        {true, 2000, 6, 2000, 5},
        {true, 9000, 0, 2000, 5},
    };
    for (const auto &c : cases) {
        strunk_state state;
        state.mtime_override = {true, c.clamp, c.seconds, c.nanoseconds};
        kofe::entry_ptr entry = sample_entry();
        apply_member_overrides(state, entry.get());
        EXPECT_EQ(kofrel_entry_mtime(entry.get()), c.expected_seconds) << c.seconds;
        EXPECT_EQ(kofrel_entry_mtime_nsec(entry.get()), c.expected_nanoseconds) << c.seconds;
        /* Nothing else tells when the archive was made. */
        EXPECT_FALSE(kofrel_entry_atime_is_set(entry.get()));
        EXPECT_FALSE(kofrel_entry_ctime_is_set(entry.get()));
        EXPECT_FALSE(kofrel_entry_birthtime_is_set(entry.get()));
    }
}

} // namespace
