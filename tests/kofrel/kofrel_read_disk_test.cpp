// The disk reader: entries from files (status sources, link policies, link
// targets of any length), replaceable name look-ups, and the standard
// look-ups with their cache, observed through a stand-in user and group
// database that counts the queries.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kofrel.h"
#include "kofrel_entry.h"

/* ---- A stand-in for the system's user and group databases ------------- */

namespace {

// One scripted answer. The fields are filled by position: {"seven", 1000} asks for 1000 scratch
// bytes beyond the name, and {"", 0, EIO} makes the query fail with EIO.
struct fake_record {
    std::string name;
    size_t extra = 0; /* scratch bytes the record needs beyond its name */
    int error = 0;    /* returned instead of an answer */
};

// What one interposed system call answers from, and what it was asked. While active is false the
// call goes to the system's own database and nothing is logged here.
struct fake_database {
    bool active = false;
    std::map<int64_t, fake_record> records;
    // A call refused with ERANGE is not entered here, so a look-up that retries with larger
    // buffers still counts as one query.
    std::vector<int64_t> queries;      /* ids asked, in order */
    std::vector<size_t> scratch_sizes; /* buffer size of every call */
};

// Globals, because the C functions that read them have fixed signatures and cannot be handed a
// fixture. DiskReader::TearDown resets both, so no test inherits another's records or logs.
fake_database fake_users, fake_groups;

/* Fills the record's name into the caller's scratch space like the real
 * calls do: ERANGE while it does not fit. */
template <class Record>
int fake_query(fake_database &db, int64_t id, Record *record, char *buffer, size_t size,
               Record **result, char *Record::*name_field) {
    // Logged before anything is decided, so the refused attempts show up as well.
    db.scratch_sizes.push_back(size);
    *result = nullptr;
    const auto found = db.records.find(id);
    // An unknown id is no error: the real calls also return 0 and leave the result pointer null.
    if (found == db.records.end()) {
        db.queries.push_back(id);
        return 0;
    }
    const fake_record &r = found->second;
    // Tested before the buffer size, so a failing id fails on its first call and causes no
    // retries.
    if (r.error != 0) {
        db.queries.push_back(id);
        return r.error;
    }
    // The name, its terminating NUL and the extra bytes must all fit. For "seven" with 1000 extra
    // that is 5 + 1 + 1000 = 1006, so buffers of 256 and 512 are refused and 1024 is enough.
    if (size < r.name.size() + 1 + r.extra)
        return ERANGE;
    db.queries.push_back(id);
    // Leaves the other fields zero or null; the name is the one field callers can use.
    std::memset(record, 0, sizeof *record);
    std::memcpy(buffer, r.name.c_str(), r.name.size() + 1);
    // The member pointer selects pw_name or gr_name, which lets one function serve both record
    // types. The name lives in the caller's buffer and is valid only as long as that buffer keeps
    // its contents.
    record->*name_field = buffer;
    *result = record;
    return 0;
}

// RTLD_NEXT searches the objects loaded after this one, so it finds the C library's function
// rather than the definition below that hides it. Plain name look-up would find that definition
// again and recurse.
template <class Function> Function *real_function(const char *name) {
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

} // namespace

// A definition in the test program takes the place of the C library's, so the reader's look-ups
// arrive here without the reader knowing. The signature has to match the one declared in pwd.h.
extern "C" int getpwuid_r(uid_t uid, struct passwd *record, char *buffer, size_t size,
                          struct passwd **result) {
    if (!fake_users.active) {
        // Looked up once, on the first call that needs it.
        static auto *real = real_function<decltype(getpwuid_r)>("getpwuid_r");
        return real(uid, record, buffer, size, result);
    }
    return fake_query(fake_users, uid, record, buffer, size, result, &passwd::pw_name);
}

// The group counterpart. It has its own switch, so a test that fakes the users leaves group
// queries to the system.
extern "C" int getgrgid_r(gid_t gid, struct group *record, char *buffer, size_t size,
                          struct group **result) {
    if (!fake_groups.active) {
        static auto *real = real_function<decltype(getgrgid_r)>("getgrgid_r");
        return real(gid, record, buffer, size, result);
    }
    return fake_query(fake_groups, gid, record, buffer, size, result, &group::gr_name);
}

namespace {

// Lets unique_ptr finish the handle on every way out of a test, including a failed ASSERT. It
// serves disk readers and, in the death test, an ordinary read handle.
struct handle_deleter {
    void operator()(kofrel_handle *h) const { kofrel_read_finish(h); }
};
using handle_ptr = std::unique_ptr<kofrel_handle, handle_deleter>;

struct entry_deleter {
    void operator()(kofrel_entry *e) const { kofrel_entry_free(e); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

handle_ptr new_disk_reader() {
    handle_ptr h(kofrel_read_disk_new());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(h, nullptr);
    return h;
}

// Sets the path name only. With no source path given, that is also the path the reader looks at on
// disk.
entry_ptr entry_for(const std::string &path) {
    entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), path.c_str());
    return e;
}

// Building a std::string from a null pointer is undefined, hence the detour. Null and "" look the
// same afterwards, so tests that care about the difference compare the raw pointer with nullptr.
std::string text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Gives each test an empty directory of its own and removes what file() and link() put there.
class DiskReader : public testing::Test {
  protected:
    void SetUp() override {
        // TempDir() ends in a separator, so the name can be appended directly. mkdtemp replaces
        // the X's in place and therefore needs the string's writable buffer.
        std::string pattern = testing::TempDir() + "read_disk_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Also switches the fake off again, so later tests reach the system's database.
        fake_users = fake_database{};
        fake_groups = fake_database{};
        // remove() takes away a link itself and not its target, so dangling links go too. The
        // rmdir below works only on an empty directory; anything a test creates without file() or
        // link() would stay behind along with it.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            remove(it->c_str());
        rmdir(dir_.c_str());
    }

    // Creates or truncates the file, records it for TearDown and returns its full path.
    std::string file(const std::string &name, const std::string &bytes) {
        const std::string path = dir_ + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        created_.push_back(path);
        return path;
    }
    // The target is stored as given and never checked. It may be relative to the test directory,
    // like "target", or name nothing at all.
    std::string link(const std::string &name, const std::string &target) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << target.size();
        created_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> created_;
};

/* ---- Entries from files ------------------------------------------------- */

TEST_F(DiskReader, LinkPolicies) {
    const std::string target = file("target", "twelve bytes");
    const std::string path = link("link", "target");
    using setter = int (*)(kofrel_handle *);
    const struct {
        const char *name;
        setter set; /* null: as created */
        bool follows;
    } cases[] = {
        {"default", nullptr, false},
        {"physical", kofrel_read_disk_set_symlink_physical, false},
        {"logical", kofrel_read_disk_set_symlink_logical, true},
        {"hybrid", kofrel_read_disk_set_symlink_hybrid, true},
    };
    // Every row gets a new handle, so the "default" row sees the policy as created and no row sees
    // an earlier row's setting.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handle_ptr h = new_disk_reader();
        if (c.set != nullptr) {
            ASSERT_EQ(c.set(h.get()), KOFREL_OK);
        }
        entry_ptr e = entry_for(path);
        // With no descriptor (-1) and no status (null), the reader has to ask for the status by
        // path, which is where the link policy matters.
        ASSERT_EQ(kofrel_read_disk_entry_from_file(h.get(), e.get(), -1, nullptr), KOFREL_OK);
        if (c.follows) {
            EXPECT_EQ(kofrel_entry_filetype(e.get()), static_cast<mode_t>(KOFREL_TYPE_REG));
            // 12 is the length of "twelve bytes". The link's own size would be 6, the length of
            // "target", so the number shows which of the two was measured.
            EXPECT_EQ(kofrel_entry_size(e.get()), 12);
            EXPECT_EQ(kofrel_entry_symlink(e.get()), nullptr);
        } else {
            EXPECT_EQ(kofrel_entry_filetype(e.get()), static_cast<mode_t>(KOFREL_TYPE_LNK));
            EXPECT_EQ(text_or_empty(kofrel_entry_symlink(e.get())), "target");
        }
    }
}

// One handle serves the whole test, so the failures and the final success also show how its error
// record changes from one fill to the next.
TEST_F(DiskReader, StatusFailures) {
    const std::string dangling = link("dangling", "nowhere");
    const std::string missing = dir_ + "/missing";

    handle_ptr h = new_disk_reader();
    entry_ptr e = entry_for(dangling);
    EXPECT_EQ(kofrel_read_disk_entry_from_file(h.get(), e.get(), -1, nullptr), KOFREL_OK)
        << "a dangling link is still a link";
    EXPECT_EQ(text_or_empty(kofrel_entry_symlink(e.get())), "nowhere");

    // From here on links are followed. The dangling link, accepted a moment ago, now fails with
    // ENOENT just like a path that does not exist.
    kofrel_read_disk_set_symlink_logical(h.get());
    for (const std::string &path : {dangling, missing}) {
        entry_ptr failing = entry_for(path);
        EXPECT_EQ(kofrel_read_disk_entry_from_file(h.get(), failing.get(), -1, nullptr),
                  KOFREL_FAILED);
        EXPECT_EQ(text_or_empty(kofrel_error_string(h.get())), "Can't lstat " + path);
        EXPECT_EQ(kofrel_errno(h.get()), ENOENT);
    }

    /* A descriptor is asked instead of the path. */
    entry_ptr by_descriptor = entry_for(missing);
    // Descriptor 9999 is not open, so fstat reports EBADF. Had the missing path been tried
    // instead, the error would be ENOENT.
    EXPECT_EQ(kofrel_read_disk_entry_from_file(h.get(), by_descriptor.get(), 9999, nullptr),
              KOFREL_FAILED);
    EXPECT_EQ(text_or_empty(kofrel_error_string(h.get())), "Can't fstat");
    EXPECT_EQ(kofrel_errno(h.get()), EBADF);

    /* The next fill starts with a clean error record. */
    const std::string good = file("good", "x");
    entry_ptr fine = entry_for(good);
    EXPECT_EQ(kofrel_read_disk_entry_from_file(h.get(), fine.get(), -1, nullptr), KOFREL_OK);
    // This text, not a null pointer or "", is what the handle reports when no error is recorded.
    EXPECT_STREQ(kofrel_error_string(h.get()), "(Empty error message)");
}

// Checks which source of the status wins: a supplied status before a descriptor, a descriptor
// before a path, and the source path before the path name. The losing sources are mostly made
// unusable, so consulting one would show up as a failure.
TEST_F(DiskReader, StatusSources) {
    const std::string real = file("real", "0123456789");
    handle_ptr h = new_disk_reader();

    /* The source path names the file; the path name is what the archive
     * will call it. */
    entry_ptr renamed = entry_for("archived/name");
    kofrel_entry_copy_sourcepath(renamed.get(), real.c_str());
    ASSERT_EQ(kofrel_read_disk_entry_from_file(h.get(), renamed.get(), -1, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_size(renamed.get()), 10);
    EXPECT_EQ(text_or_empty(kofrel_entry_pathname(renamed.get())), "archived/name");

    /* An open descriptor is asked, not the (missing) path. */
    const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    entry_ptr from_fd = entry_for(dir_ + "/missing");
    EXPECT_EQ(kofrel_read_disk_entry_from_file(h.get(), from_fd.get(), fd, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_size(from_fd.get()), 10);
    close(fd);

    /* A supplied status is used as it is: neither the missing path nor the
     * invalid descriptor is consulted. */
    struct stat st {};
    // A regular file type keeps the reader from looking for a link target, which would need the
    // path. The values below all differ, so mixed-up fields, such as user and group id, would be
    // noticed.
    st.st_mode = S_IFREG | 0604;
    st.st_size = 123456789;
    st.st_uid = 4321;
    st.st_gid = 8765;
    st.st_nlink = 3;
    st.st_mtim = {1000000000, 5};
    entry_ptr supplied = entry_for(dir_ + "/missing");
    ASSERT_EQ(kofrel_read_disk_entry_from_file(h.get(), supplied.get(), 9999, &st), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_size(supplied.get()), 123456789);
    EXPECT_EQ(kofrel_entry_mode(supplied.get()), static_cast<mode_t>(S_IFREG | 0604));
    EXPECT_EQ(kofrel_entry_uid(supplied.get()), 4321);
    EXPECT_EQ(kofrel_entry_gid(supplied.get()), 8765);
    EXPECT_EQ(kofrel_entry_nlink(supplied.get()), 3u);
    EXPECT_EQ(kofrel_entry_mtime(supplied.get()), 1000000000);
    EXPECT_EQ(kofrel_entry_mtime_nsec(supplied.get()), 5);
}

/* Targets are read whole at any length the system allows, also when the
 * status describing the link is stale or made up. */
TEST_F(DiskReader, LinkTargetsOfAnyLength) {
    handle_ptr h = new_disk_reader();
    // PATH_MAX counts the terminating NUL, so PATH_MAX - 1 is the longest target. The others sit
    // on and around 256 and 1024, where a fixed or doubling buffer would just fit or just fail.
    // readlink cuts a long target without an error, so only comparing the text reveals a short
    // read.
    const size_t lengths[] = {1, 255, 256, 1023, 1024, 1025, 2000, 4000, PATH_MAX - 1};
    int n = 0;
    for (const size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string target;
        // Repeats the alphabet up to the wanted length, so a target that is cut or has bytes in
        // the wrong place compares unequal. Nothing of that name has to exist; only the link's
        // text is read.
        for (size_t i = 0; target.size() < length; ++i)
            target += static_cast<char>('a' + i % 26);
        const std::string path = link("link" + std::to_string(n++), target);

        entry_ptr measured = entry_for(path);
        ASSERT_EQ(kofrel_read_disk_entry_from_file(h.get(), measured.get(), -1, nullptr),
                  KOFREL_OK);
        EXPECT_EQ(text_or_empty(kofrel_entry_symlink(measured.get())), target);

        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // Everything in the status is true except the size. For a target of 1024 bytes the claims
        // are 0, 1, 512 and INT64_MAX: three too small, and one so large that adding a byte for
        // the NUL would overflow a signed 64-bit number.
        for (const off_t claimed :
             {off_t{0}, off_t{1}, static_cast<off_t>(length / 2), static_cast<off_t>(INT64_MAX)}) {
            st.st_size = claimed;
            entry_ptr supplied = entry_for(path);
            ASSERT_EQ(kofrel_read_disk_entry_from_file(h.get(), supplied.get(), -1, &st), KOFREL_OK)
                << "claimed size " << claimed;
            EXPECT_EQ(text_or_empty(kofrel_entry_symlink(supplied.get())), target)
                << "claimed size " << claimed;
        }
    }
}

// Passes a status that calls a plain file a link. The reader believes it and tries to read a
// target, and readlink answers EINVAL for anything that is not a link.
TEST_F(DiskReader, LinkReadFailure) {
    const std::string plain = file("plain", "not a link");
    struct stat st;
    ASSERT_EQ(lstat(plain.c_str(), &st), 0);
    st.st_mode = S_IFLNK | 0777;
    handle_ptr h = new_disk_reader();
    entry_ptr e = entry_for(plain);
    EXPECT_EQ(kofrel_read_disk_entry_from_file(h.get(), e.get(), -1, &st), KOFREL_FAILED);
    EXPECT_EQ(text_or_empty(kofrel_error_string(h.get())), "Couldn't read link data");
    EXPECT_EQ(kofrel_errno(h.get()), EINVAL);
}

/* ---- Replaceable look-ups --------------------------------------------- */

struct lookup_log {
    // "ask <id>" for each question and "cleanup" for each release, in the order they happened.
    std::vector<std::string> events;
    // Holds the answer handed out and is overwritten by the next one. The longest, "name" plus the
    // 20 characters of INT64_MIN plus a NUL, takes 25 of the 32 bytes.
    char name[32] = "";
};

// A look-up whose answer for id 10 is "name10". The pointer returned leads into the log, so it
// lives as long as the log and its text changes with the next question.
const char *answer_name(void *data, int64_t id) {
    auto *log = static_cast<lookup_log *>(data);
    log->events.push_back("ask " + std::to_string(id));
    // Id 0 plays the unknown id. The question has already been logged by then.
    if (id == 0)
        return nullptr;
    std::snprintf(log->name, sizeof log->name, "name%lld", static_cast<long long>(id));
    return log->name;
}

// Dereferences its argument, so a cleanup call with null data would crash the test instead of
// passing unnoticed.
void record_cleanup(void *data) { static_cast<lookup_log *>(data)->events.push_back("cleanup"); }

TEST_F(DiskReader, NamesComeFromTheLookups) {
    const std::string path = file("owned", "x");
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_uid = 10;
    st.st_gid = 20;
    lookup_log users, groups;
    handle_ptr h = new_disk_reader();
    EXPECT_EQ(kofrel_read_disk_uname(h.get(), 10), nullptr) << "none before a look-up is set";
    EXPECT_EQ(kofrel_read_disk_gname(h.get(), 20), nullptr);
    // Separate logs, and different ids for user and group, make a swapped look-up or a swapped
    // name visible.
    kofrel_read_disk_set_uname_lookup(h.get(), &users, answer_name, nullptr);
    kofrel_read_disk_set_gname_lookup(h.get(), &groups, answer_name, nullptr);

    entry_ptr e = entry_for(path);
    ASSERT_EQ(kofrel_read_disk_entry_from_file(h.get(), e.get(), -1, &st), KOFREL_OK);
    // Spoils the buffers the look-ups returned. An entry that had kept the pointers would now read
    // "overwritten" instead of its own name.
    std::strcpy(users.name, "overwritten");
    std::strcpy(groups.name, "overwritten");
    EXPECT_EQ(text_or_empty(kofrel_entry_uname(e.get())), "name10") << "the name is copied";
    EXPECT_EQ(text_or_empty(kofrel_entry_gname(e.get())), "name20");

    // Both look-ups answer null for id 0, and the entry must then have no name at all rather than
    // an empty one, hence the comparison with nullptr.
    st.st_uid = st.st_gid = 0;
    entry_ptr nameless = entry_for(path);
    ASSERT_EQ(kofrel_read_disk_entry_from_file(h.get(), nameless.get(), -1, &st), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_uname(nameless.get()), nullptr);
    EXPECT_EQ(kofrel_entry_gname(nameless.get()), nullptr);
}

TEST_F(DiskReader, ReplacedLookupsAreReleased) {
    // Declared outside the block below because finishing the handle still writes "cleanup" into
    // these logs.
    lookup_log first_users, first_groups, second_users, second_groups, no_data;
    std::vector<std::string> order;
    {
        handle_ptr h = new_disk_reader();
        kofrel_read_disk_set_uname_lookup(h.get(), &first_users, answer_name, record_cleanup);
        kofrel_read_disk_set_gname_lookup(h.get(), &first_groups, answer_name, record_cleanup);
        kofrel_read_disk_set_uname_lookup(h.get(), &second_users, answer_name, record_cleanup);
        kofrel_read_disk_set_gname_lookup(h.get(), &second_groups, answer_name, record_cleanup);
        // Checked while the handle is alive: the old data is released at the moment of
        // replacement, not when the handle is finished.
        EXPECT_EQ(first_users.events, (std::vector<std::string>{"cleanup"}));
        EXPECT_EQ(first_groups.events, (std::vector<std::string>{"cleanup"}));
        EXPECT_TRUE(second_users.events.empty());

        EXPECT_EQ(text_or_empty(kofrel_read_disk_uname(h.get(), 7)), "name7");
        EXPECT_EQ(second_users.events, (std::vector<std::string>{"ask 7"}));
        EXPECT_TRUE(first_users.events.size() == 1) << "the old look-up is not asked";
    }
    // The block has ended, so the handle is finished and the current look-ups have been released
    // once each. The group look-up was never asked, so its log holds the cleanup alone.
    EXPECT_EQ(second_users.events, (std::vector<std::string>{"ask 7", "cleanup"}));
    EXPECT_EQ(second_groups.events, (std::vector<std::string>{"cleanup"}));

    /* No cleanup without private data, and none without a cleanup. */
    {
        handle_ptr h = new_disk_reader();
        kofrel_read_disk_set_uname_lookup(h.get(), nullptr, answer_name, record_cleanup);
        kofrel_read_disk_set_gname_lookup(h.get(), &no_data, answer_name, nullptr);
    }
    EXPECT_TRUE(no_data.events.empty());
}

// EXPECT_DEATH runs the call in a child process and matches the text against what it wrote to
// stderr, so the handle in this process survives and is freed as usual. Googletest runs suites
// whose names end in DeathTest before the others.
TEST(DiskReaderDeathTest, LookupSetterChecksTheHandleKind) {
    handle_ptr other(kofrel_read_new());
    EXPECT_DEATH(kofrel_read_disk_set_gname_lookup(other.get(), nullptr, answer_name, nullptr),
                 "INTERNAL ERROR: Function kofrel_read_disk_set_gname_lookup");
}

/* ---- The standard look-ups and their cache ------------------------------- */

struct database_case {
    const char *name;
    fake_database *db;
    const char *(*ask)(kofrel_handle *, int64_t);
    const char *what; /* in the look-up error */
};

const database_case databases[] = {
    {"users", &fake_users, kofrel_read_disk_uname, "user"},
    {"groups", &fake_groups, kofrel_read_disk_gname, "group"},
};

// Adds to DiskReader a reader with the standard look-ups installed and a fake database filled for
// the row under test.
class StandardLookup : public DiskReader, public testing::WithParamInterface<database_case> {
  protected:
    void SetUp() override {
        DiskReader::SetUp();
        // Only the database under test is faked; the other keeps answering from the system.
        db().active = true;
        db().records[5] = {"five"};
        db().records[132] = {"one-thirty-two"};
        // Needs 1006 bytes, more than the first scratch buffer offers.
        db().records[7] = {"seven", 1000};
        db().records[8] = {"eight"};
        db().records[666] = {"", 0, EIO};
        h_ = new_disk_reader();
        ASSERT_EQ(kofrel_read_disk_set_standard_lookup(h_.get()), KOFREL_OK);
    }
    void TearDown() override {
        // Finishes the handle while the fake is still in place. Left to the destructor, that would
        // happen only after the base class had reset it.
        h_.reset();
        DiskReader::TearDown();
    }
    fake_database &db() { return *GetParam().db; }
    // Turns null into "", so tests of unanswered ids call GetParam().ask directly.
    std::string ask(int64_t id) { return text_or_empty(GetParam().ask(h_.get(), id)); }

    handle_ptr h_;
};

/* Ids 5 and 132 share a slot: each replaces the other. */
TEST_P(StandardLookup, CollidingIdsShareOneSlot) {
    EXPECT_EQ(ask(5), "five");
    EXPECT_EQ(ask(5), "five");
    EXPECT_EQ(db().queries, (std::vector<int64_t>{5})) << "the second answer is cached";
    EXPECT_EQ(ask(132), "one-thirty-two");
    EXPECT_EQ(ask(5), "five");
    // The first 5 is asked and its repeat is not; 132 pushes 5 out, so 5 has to be asked again.
    // The two ids are 127 apart, and the test depends on ids at that distance meeting in one slot.
    EXPECT_EQ(db().queries, (std::vector<int64_t>{5, 132, 5}));
    EXPECT_EQ(ask(8), "eight") << "another slot";
    EXPECT_EQ(ask(5), "five");
    // Only 8 is new. It went to a slot of its own, so the last 5 still came from the cache.
    EXPECT_EQ(db().queries, (std::vector<int64_t>{5, 132, 5, 8}));
}

TEST_P(StandardLookup, UnknownIdsAreCachedToo) {
    EXPECT_EQ(GetParam().ask(h_.get(), 4242), nullptr);
    EXPECT_EQ(GetParam().ask(h_.get(), 4242), nullptr);
    // Two questions but one query: the absence of a record is remembered like a name.
    EXPECT_EQ(db().queries, (std::vector<int64_t>{4242}));
    // A plain remainder of -1 is negative in C++ and would point in front of the table. The fake
    // receives the id as an unsigned uid_t or gid_t, finds no record and gives no name.
    EXPECT_EQ(GetParam().ask(h_.get(), -1), nullptr) << "negative ids take a slot as well";
}

/* A record larger than the first scratch buffer: the buffer doubles until
 * it fits and stays that large for later queries. */
TEST_P(StandardLookup, ScratchSpaceGrows) {
    EXPECT_EQ(ask(7), "seven");
    EXPECT_EQ(db().scratch_sizes, (std::vector<size_t>{256, 512, 1024}));
    EXPECT_EQ(ask(8), "eight");
    // "eight" needs only 6 bytes, so a call with 1024 shows that the grown buffer was kept.
    EXPECT_EQ(db().scratch_sizes.back(), 1024u);
}

/* A database that never has room enough ends the attempts instead of
 * growing without bound. */
TEST_P(StandardLookup, EndlessRangeErrorsEnd) {
    // No buffer can reach this size, so every attempt gets ERANGE. The half leaves room for the
    // name and its NUL to be added without wrapping around to a small number.
    db().records[9] = {"nine", SIZE_MAX / 2};
    EXPECT_EQ(GetParam().ask(h_.get(), 9), nullptr);
    // A generous bound rather than the exact count: doubling from 256, the fortieth buffer would
    // already be 2^47 bytes.
    EXPECT_LE(db().scratch_sizes.size(), 40u);
    EXPECT_EQ(text_or_empty(kofrel_error_string(h_.get())),
              std::string("Can't lookup ") + GetParam().what + " for id 9");
    EXPECT_EQ(kofrel_errno(h_.get()), ERANGE);
}

TEST_P(StandardLookup, FailedQueriesAreReported) {
    EXPECT_EQ(GetParam().ask(h_.get(), 666), nullptr);
    EXPECT_EQ(text_or_empty(kofrel_error_string(h_.get())),
              std::string("Can't lookup ") + GetParam().what + " for id 666");
    EXPECT_EQ(kofrel_errno(h_.get()), EIO);

    /* A failed look-up does not fail the entry, and the next fill clears
     * the message. */
    const std::string path = file("f", "x");
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    // Both ids are 5, but only one database is faked. The system's answer for the other differs
    // from machine to machine, so just the name from the fake is compared below.
    st.st_uid = st.st_gid = 5;
    entry_ptr e = entry_for(path);
    EXPECT_EQ(kofrel_read_disk_entry_from_file(h_.get(), e.get(), -1, &st), KOFREL_OK);
    EXPECT_STREQ(kofrel_error_string(h_.get()), "(Empty error message)");
    const char *name =
        GetParam().db == &fake_users ? kofrel_entry_uname(e.get()) : kofrel_entry_gname(e.get());
    EXPECT_EQ(text_or_empty(name), "five");
}

// The row's name becomes part of the test's name, so it may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Databases, StandardLookup, testing::ValuesIn(databases),
                         [](const auto &info) { return std::string(info.param.name); });

/* The real databases answer through the standard look-ups. */
TEST_F(DiskReader, RealDatabases) {
    // No fake is active here, so this call and the reader's own both pass through to the system
    // and must agree.
    struct passwd record, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(0, &record, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        GTEST_SKIP() << "no user 0 here";
    const std::string expected = found->pw_name;
    handle_ptr h = new_disk_reader();
    ASSERT_EQ(kofrel_read_disk_set_standard_lookup(h.get()), KOFREL_OK);
    // Asked twice, so that the first answer and the repeated one are both compared with the
    // system's.
    EXPECT_EQ(text_or_empty(kofrel_read_disk_uname(h.get(), 0)), expected);
    EXPECT_EQ(text_or_empty(kofrel_read_disk_uname(h.get(), 0)), expected);
}

} // namespace
