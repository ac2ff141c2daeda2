// Tests of the disk writer's finisher: what it finishes ends up on disk
// exactly as the writer's own finishing leaves it, failures come back in
// the order of the entries with the statuses and messages the calls would
// have given, and whatever looks at an existing file (a duplicate member,
// the unlink option, a hard link carrying data, the fixups at close) sees
// it finished.  Each sequence of members is extracted twice, once without
// the finisher and once with it, and the two trees and logs must match.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

#include "kofrel_write_disk_test_util.h"
#include "random_members.h"

namespace {

using namespace disk_test;

// A member, written in pieces of `piece` bytes, or as the given blocks at
// their offsets (a sparse member) when there are any.
struct step {
    member m;
    std::vector<std::pair<int64_t, std::string>> blocks;
    size_t piece = 4096;
};

step at_time(member m, int64_t mtime) {
    m.mtime = mtime;
    return {std::move(m), {}};
}

// What the calls answered, in the order a program prints it: with the
// finisher, the reports of earlier members are taken before any later
// failure is noted.
struct recorder {
    kofrel_handle *writer = nullptr;
    bool wait_inside = false; // the reporter calls back in, as the programs' hooks do
    std::vector<std::string> log;

    void add(const std::string &path, const char *what, int status, const char *message) {
        log.push_back(path + " " + what + " " + std::to_string(status) + " " +
                      (message != nullptr ? message : ""));
    }
    void note(const member &m, const char *what, int status) {
        if (status >= KOFREL_OK)
            return;
        kofrel_write_disk_wait(writer);
        add(m.path, what, status, kofrel_error_string(writer));
    }
};

extern "C" void record_report(void *cookie, const kofrel_write_disk_report *r) {
    auto *rec = static_cast<recorder *>(cookie);
    if (rec->wait_inside)
        kofrel_write_disk_wait(rec->writer);
    if (r->header_status != KOFREL_OK)
        rec->add(r->pathname, "header", r->header_status, r->header_message);
    if (r->data_status != KOFREL_OK)
        rec->add(r->pathname, "data", r->data_status, r->data_message);
    if (r->finish_status != KOFREL_OK)
        rec->add(r->pathname, "finish", r->finish_status, r->finish_message);
}

void write_data(recorder &rec, const step &s) {
    if (!s.blocks.empty()) {
        for (const auto &[offset, bytes] : s.blocks) {
            const int r = static_cast<int>(
                kofrel_write_data_block(rec.writer, bytes.data(), bytes.size(), offset));
            rec.note(s.m, "data", r);
            if (r != KOFREL_OK)
                return;
        }
        return;
    }
    for (size_t done = 0; done < s.m.data.size(); done += s.piece) {
        const size_t n = std::min(s.piece, s.m.data.size() - done);
        const ssize_t r = kofrel_write_data(rec.writer, s.m.data.data() + done, n);
        if (r < 0) {
            rec.note(s.m, "data", static_cast<int>(r));
            return;
        }
    }
}

// Extracts the steps into the working directory; the log of every failure.
std::vector<std::string> extract(const std::vector<step> &steps, int flags, bool late,
                                 bool wait_inside = false) {
    recorder rec;
    writer_ptr w = new_writer(flags);
    rec.writer = w.get();
    rec.wait_inside = wait_inside;
    if (late) {
        EXPECT_EQ(kofrel_write_disk_set_finisher(w.get(), record_report, &rec), KOFREL_OK);
    }
    for (const step &s : steps) {
        auto e = make_entry(s.m);
        const int h = kofrel_write_header(w.get(), e.get());
        rec.note(s.m, "header", h);
        if (h >= KOFREL_WARN)
            write_data(rec, s);
        rec.note(s.m, "finish", kofrel_write_finish_entry(w.get()));
    }
    rec.note(member{}, "close", kofrel_write_close(w.get()));
    return rec.log;
}

// The names in a directory, "." and ".." left out, in order.
std::vector<std::string> sorted_names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *de = ::readdir(d))
            if (std::string(de->d_name) != "." && std::string(de->d_name) != "..")
                names.emplace_back(de->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Names, types, modes, owners, link counts, sizes, contents and link texts;
// the modification times of files (directories and links get theirs from
// the clock here).
std::string snapshot(const std::string &dir) {
    std::string out;
    for (const auto &name : sorted_names(dir)) {
        const std::string path = dir + "/" + name;
        const struct stat st = lstat_of(path);
        out += name + " mode=" + std::to_string(st.st_mode) + " uid=" + std::to_string(st.st_uid) +
               " gid=" + std::to_string(st.st_gid) + " nlink=" + std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode))
            out += " size=" + std::to_string(st.st_size) + " mtime=" +
                   std::to_string(st.st_mtim.tv_sec) + " data=" + read_file(path);
        if (S_ISLNK(st.st_mode))
            out += " link=" + link_text(path);
        if (S_ISDIR(st.st_mode))
            out += " {" + snapshot(path) + "}";
        out += "\n";
    }
    return out;
}

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
}

class Finisher : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/kofrel_finisher_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        remove_tree(root_);
    }

    // Extracts into a fresh directory named `name`; its log and snapshot.
    std::pair<std::vector<std::string>, std::string> run(const std::string &name,
                                                         const std::vector<step> &steps,
                                                         int flags, bool late,
                                                         bool wait_inside = false) {
        const std::string dir = root_ + "/" + name;
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(::chdir(dir.c_str()), 0);
        auto log = extract(steps, flags, late, wait_inside);
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        return {log, snapshot(dir)};
    }

    std::string root_, old_cwd_;
    mode_t old_umask_ = 022;
};

struct late_case {
    const char *name;
    int flags;
    std::vector<step> steps;
};

std::vector<late_case> late_cases() {
    const int times = KOFREL_EXTRACT_TIME;
    member locked = dir("d/locked", 0555);
    locked.mtime = 50;
    member owned = file("owned", "mine", 0640);
    owned.uid = owned.gid = 65534;
    owned.mtime = 70;
    member hard = hardlink_to("b", "a", "22");
    member reused = hardlink_to("c", "b");
    step sparse{file("s"), {{0, "A"}, {70000, "B"}}};
    sparse.m.data = std::string(100000, '\0');
    sparse.m.mtime = 80;
    step tail_hole{file("t"), {{0, std::string(10, 'x')}}};
    tail_hole.m.data = std::string(50000, '\0');
    tail_hole.m.mtime = 90;
    step bytewise = at_time(file("bytes", pattern(3000)), 70);
    bytewise.piece = 1;
    return {
        {"files of every size", times | KOFREL_EXTRACT_PERM,
         {at_time(dir("d"), 10), at_time(file("d/empty"), 20), at_time(file("d/small", "abc"), 30),
          at_time(file("d/pieces", pattern(10000)), 40),
          at_time(file("d/limit", pattern(late_data_limit)), 41),
          at_time(file("d/big", pattern(300 * 1024)), 42),
          at_time(file("d/readonly", "ro", 0444), 43), {locked, {}},
          at_time(file("d/locked/inside", "in"), 60), bytewise}},
        {"a newer duplicate replaces, an older one is refused",
         times | KOFREL_EXTRACT_NO_OVERWRITE_NEWER,
         {at_time(file("f", "one"), 100), at_time(file("f", "two"), 300),
          at_time(file("f", "three"), 200)}},
        {"the unlink option judges the finished file",
         times | KOFREL_EXTRACT_UNLINK | KOFREL_EXTRACT_NO_OVERWRITE_NEWER,
         {at_time(file("f", "one"), 100), at_time(file("f", "two"), 300),
          at_time(file("f", "three"), 200)}},
        {"data through a hard link replaces the first data",
         times, {at_time(file("a", pattern(5000)), 100), at_time(hard, 200),
                 at_time(reused, 300)}},
        {"a finished file replaced by other kinds",
         times, {at_time(file("x", "1"), 1), at_time(symlink_to("x", "target"), 2),
                 at_time(file("y", "2"), 3), at_time(dir("y"), 4), at_time(file("z", "3"), 5),
                 at_time(special("z", KOFREL_TYPE_FIFO | 0600), 6)}},
        {"sparse data goes the ordinary way", times, {sparse, tail_hole}},
        {"owners", times | KOFREL_EXTRACT_OWNER | KOFREL_EXTRACT_PERM, {{owned, {}}}},
        // Files the threads create: what they cannot create is taken again
        // in turn, and paths that meet a pending file wait for it.
        {"creations taken again",
         times | KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_NO_OVERWRITE_NEWER,
         {at_time(file("missing/a", "a"), 1), at_time(file("missing/b", "b"), 2),
          at_time(symlink_to("l", "missing"), 3), at_time(file("l/c", "through"), 4),
          at_time(file("f", "file"), 5), at_time(file("f/x", "inside"), 6),
          at_time(file("d/in", "in"), 7), at_time(dir("d", 0750), 8),
          at_time(file("open", "masked", 0666), 9), at_time(file("g", "new"), 300),
          at_time(file("g", "old"), 200), at_time(file("k", "k"), 10),
          at_time(hardlink_to("k2", "k"), 11), at_time(file("k", "again"), 400)}},
        {"no overwriting", times | KOFREL_EXTRACT_NO_OVERWRITE,
         {at_time(file("a", "1"), 1), at_time(file("a", "2"), 2),
          at_time(file("a/b", "3"), 3)}},
        {"no implicit directories", times | KOFREL_EXTRACT_NO_AUTODIR,
         {at_time(file("none/a", "1"), 1), at_time(file("b", "2"), 2)}},
    };
}

// With the link guards the threads create the files too.
constexpr int guards = KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_SECURE_NODOTDOT;

TEST_F(Finisher, LeavesWhatFinishingHereLeaves) {
    const std::vector<late_case> cases = late_cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const int extra : {0, guards}) {
            const late_case &c = cases[i];
            SCOPED_TRACE(std::string(c.name) + (extra != 0 ? ", guarded" : ""));
            const std::string tag = std::to_string(i) + "_" + std::to_string(extra);
            const auto here = run("here" + tag, c.steps, c.flags | extra, false);
            const auto late = run("late" + tag, c.steps, c.flags | extra, true);
            EXPECT_EQ(late.first, here.first);
            EXPECT_EQ(late.second, here.second);
            EXPECT_FALSE(here.second.empty()) << "nothing was extracted";
        }
    }
}

// The whole tree as extraction left it, times included: an archive's
// times are small numbers, anything else came from the clock.
std::string snapshot_with_times(const std::string &dir) {
    std::string out;
    for (const auto &name : sorted_names(dir)) {
        const std::string path = dir + "/" + name;
        const struct stat st = lstat_of(path);
        out += name + " mode=" + std::to_string(st.st_mode) + " nlink=" +
               std::to_string(st.st_nlink);
        if (!S_ISLNK(st.st_mode))
            out += " mtime=" + (st.st_mtim.tv_sec < 1000000 ? std::to_string(st.st_mtim.tv_sec)
                                                             : std::string("clock"));
        if (S_ISREG(st.st_mode))
            out += " data=" + read_file(path);
        if (S_ISLNK(st.st_mode))
            out += " link=" + link_text(path);
        if (S_ISDIR(st.st_mode) && (st.st_mode & 0500) == 0500)
            out += " {" + snapshot_with_times(path) + "}";
        out += "\n";
    }
    return out;
}

std::vector<step> steps_of(const random_sequence &seq) {
    std::vector<step> steps;
    for (const member &m : seq.members)
        steps.push_back({m, {}});
    return steps;
}

// Random sequences whose paths collide, each extracted with and without
// the finisher, with and without the unlink option, into an empty target,
// over another extraction and over its own: trees and logs must be the
// same.  The sequences come from fixed seeds, so a failure repeats.
TEST_F(Finisher, RandomSequencesEndAsWithoutIt) {
    const int bases[] = {0, KOFREL_EXTRACT_PERM, KOFREL_EXTRACT_NO_OVERWRITE_NEWER,
                         KOFREL_EXTRACT_NO_OVERWRITE};
    enum class target { empty, other, same };
    size_t differences = 0;
    for (uint64_t seed = 1; seed <= 300 && differences < 5; ++seed) {
        const random_sequence seq = random_members(seed, 4 + seed % 12);
        const random_sequence other = random_members(seed + 1000000, 8);
        const std::vector<step> steps = steps_of(seq);
        for (const bool unlink : {false, true}) {
            for (const target t : {target::empty, target::other, target::same}) {
                const int flags = bases[seed % 4] | KOFREL_EXTRACT_TIME | guards |
                                  (unlink ? KOFREL_EXTRACT_UNLINK : 0);
                std::vector<std::string> logs[2];
                std::string trees[2];
                for (const bool late : {false, true}) {
                    const std::string dir = root_ + "/r" + std::to_string(seed) + "_" +
                                            std::to_string(unlink) + "_" +
                                            std::to_string(static_cast<int>(t)) + "_" +
                                            std::to_string(late);
                    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
                    EXPECT_EQ(::chdir(dir.c_str()), 0);
                    if (t == target::other)
                        extract(steps_of(other), KOFREL_EXTRACT_TIME | guards, false);
                    if (t == target::same)
                        extract(steps, flags, false);
                    logs[late] = extract(steps, flags, late);
                    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
                    trees[late] = snapshot_with_times(dir);
                    ::chmod(dir.c_str(), 0755);
                    remove_tree(dir);
                }
                SCOPED_TRACE("seed " + std::to_string(seed) + (unlink ? ", unlink" : "") +
                             ", target " + std::to_string(static_cast<int>(t)));
                EXPECT_EQ(logs[1], logs[0]);
                EXPECT_EQ(trees[1], trees[0]);
                differences += logs[1] != logs[0] || trees[1] != trees[0];
            }
        }
    }
}

// A creation the threads could not make is taken again on the caller's
// thread, here while the header of the directory after it holds the
// process's mask at 0: the file still gets the caller's mask.
TEST_F(Finisher, CreationsTakenAgainKeepTheCallersMask) {
    const std::vector<step> steps = {at_time(file("f", "new", 0666), 20), at_time(dir("d"), 30)};
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "with the finisher" : "without");
        const std::string name = late ? "late" : "here";
        const std::string dir = root_ + "/" + name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0);
        write_file(dir + "/f", "old");
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        EXPECT_TRUE(extract(steps, KOFREL_EXTRACT_TIME | guards, late).empty());
        ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
        EXPECT_EQ(read_file(dir + "/f"), "new");
        EXPECT_EQ(lstat_of(dir + "/f").st_mode & 07777, 0644u);
    }
}

// A directory replaced by a file, and the file by a directory made on the
// way to another entry: the first directory's permissions and times are
// not given to the new one, whether or not it got the old inode number.
TEST_F(Finisher, FixupsDieWithTheirDirectory) {
    const std::vector<step> steps = {at_time(dir("a", 0555), 10), at_time(file("a", "x"), 20),
                                     at_time(file("b/a", "y"), 30), at_time(file("c/a", "z"), 40),
                                     at_time(dir("a/c", 0500), 50)};
    const int flags = KOFREL_EXTRACT_TIME | KOFREL_EXTRACT_UNLINK | guards;
    const auto here = run("here", steps, flags, false);
    const auto late = run("late", steps, flags, true);
    EXPECT_EQ(late.first, here.first);
    EXPECT_EQ(snapshot_with_times(root_ + "/late"), snapshot_with_times(root_ + "/here"));
    const struct stat st = lstat_of(root_ + "/here/a");
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(st.st_mtim.tv_sec, 10);
}

// Files over the size limit of the process: the writes fail part way, and
// each failure comes back for its own member, in order, as it does here.
TEST_F(Finisher, ReportsFailuresInTheOrderOfTheMembers) {
    const std::vector<step> steps = {
        at_time(file("a", pattern(4000)), 1), at_time(file("b", pattern(12000)), 2),
        at_time(file("c", "small"), 3), at_time(file("e", pattern(20000)), 4),
        at_time(file("f", "last"), 5)};
    in_child("the limited part", [&] {
        const struct rlimit limit{10000, 10000};
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        const auto here = run("here", steps, KOFREL_EXTRACT_TIME | guards, false);
        const auto late = run("late", steps, KOFREL_EXTRACT_TIME | guards, true, true);
        EXPECT_EQ(late.first, here.first);
        EXPECT_EQ(late.second, here.second);
        ASSERT_GE(here.first.size(), 2u);
        EXPECT_EQ(here.first[0].rfind("b data -20 Write failed", 0), 0u) << here.first[0];
        EXPECT_NE(here.first.back().find("e "), std::string::npos) << here.first.back();
    });
}

// A small new file is made by the finisher's threads once it is handed
// over, not by its header.
TEST_F(Finisher, CreatesSmallFilesOnItsThreads) {
    const std::string dir = root_ + "/threads";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    recorder rec;
    writer_ptr w = new_writer(KOFREL_EXTRACT_TIME | guards);
    rec.writer = w.get();
    ASSERT_EQ(kofrel_write_disk_set_finisher(w.get(), record_report, &rec), KOFREL_OK);
    const member m = at_time(file("small", "data"), 1000).m;
    auto e = make_entry(m);
    ASSERT_EQ(kofrel_write_header(w.get(), e.get()), KOFREL_OK);
    struct stat st;
    EXPECT_NE(::lstat("small", &st), 0) << "created by its header";
    ASSERT_EQ(kofrel_write_data(w.get(), m.data.data(), m.data.size()),
              static_cast<ssize_t>(m.data.size()));
    ASSERT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_disk_wait(w.get()), KOFREL_OK);
    EXPECT_EQ(read_file("small"), "data");
    EXPECT_EQ(lstat_of("small").st_mtim.tv_sec, 1000);
    EXPECT_TRUE(rec.log.empty());
}

TEST_F(Finisher, TurnedOffItWaitsForWhatItHolds) {
    const std::string dir = root_ + "/off";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    recorder rec;
    writer_ptr w = new_writer(KOFREL_EXTRACT_TIME);
    rec.writer = w.get();
    ASSERT_EQ(kofrel_write_disk_set_finisher(w.get(), record_report, &rec), KOFREL_OK);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(write_member(w.get(), at_time(file("f" + std::to_string(i), pattern(i * 50)),
                                                1000 + i).m)
                      .finish,
                  KOFREL_OK);
    ASSERT_EQ(kofrel_write_disk_set_finisher(w.get(), nullptr, nullptr), KOFREL_OK);
    for (int i = 0; i < 200; i += 37) {
        EXPECT_EQ(read_file("f" + std::to_string(i)), pattern(i * 50));
        EXPECT_EQ(lstat_of("f" + std::to_string(i)).st_mtim.tv_sec, 1000 + i);
    }
    EXPECT_TRUE(rec.log.empty());
}

} // namespace
