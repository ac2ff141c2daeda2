// Tests of the disk writer: every entry type, the replacement ladder,
// owners, modes and the set-id rules, times, extended attributes, the
// fixups applied at close, long paths, the look-ups, and a table of
// hostile entries that must leave everything outside the extraction
// directory as it was.
//
// Each test runs inside a fresh directory "dest" whose parent also holds
// a sentinel file; the working directory is "dest" while the test runs.
// Cases that need the superuser say so when they are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "kofrel.h"
#include "kofrel_write_disk_private.h"
#include "kofrel_write_disk_test_util.h"

namespace {

// The three path guards together. Tests that need a single guard name its flag themselves, as
// PathCleanUp and SecureSymlinks do, so that a refusal can come from that guard alone.
constexpr int secure_flags = KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_SECURE_NODOTDOT |
                             KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS;
// The user and group that the unprivileged child runs as. The group also serves as the foreign
// group in the set-group-id test, where it has to differ from root's group 0.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

using namespace disk_test;

// ---- The fixture -----------------------------------------------------------

class DiskWriter : public ::testing::Test {
protected:
    // Builds root_/parent/dest with the sentinel and "outside" next to dest, then enters dest, so
    // that relative names in the tests land there and "../sentinel" or "../outside" reach the
    // objects that must stay unchanged. A failed assertion here skips the test body, but TearDown
    // still runs.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char templ[] = "/tmp/kofrel_disk_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        // mkdtemp creates the directory with mode 0700, which a child running as another user
        // could not pass through on its way to dest.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0); /* reachable by an unprivileged child */
        parent_ = root_ + "/parent";
        dest_ = parent_ + "/dest";
        ASSERT_EQ(::mkdir(parent_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
        write_file(parent_ + "/sentinel", "precious\n", 0640);
        ASSERT_EQ(::mkdir((parent_ + "/outside").c_str(), 0755), 0);
        write_file(parent_ + "/outside/inner", "inner\n", 0600);
        // The old working directory is saved as an absolute path before the chdir below. TearDown
        // needs it to leave the tree before deleting it.
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(::chdir(dest_.c_str()), 0);
        // A fixed mask makes the expected modes independent of the caller's shell: 0777 without
        // restored permissions becomes 0755 in each test that does not set another mask. The old
        // mask is kept for TearDown.
        old_umask_ = ::umask(022);
    }

    // Undoes the state that belongs to the process and not to the fixture: the openat2 switch, the
    // mask and the working directory. Several tests leave the switch off when they end, and
    // without the reset the tests after them would run on the fallback.
    void TearDown() override {
        kofrel::disk_disable_openat2(false);
        ::umask(old_umask_);
        // A failed chdir is reported without ending the function, so that the tree is still
        // removed. The move comes first so that the process does not stay in a deleted directory.
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        remove_tree(root_);
    }

    // The state of everything beside dest. Tests take it before and after their entries and demand
    // equality; what they create inside dest does not count, so a difference means that an entry
    // reached outside.
    std::string snapshot() const { return describe_tree(parent_, "dest"); }

    // Absolute paths, so they stay usable after a test has changed its working directory.
    std::string root_, parent_, dest_, old_cwd_;
    // The initial value matters when SetUp stops before it reads the mask: TearDown hands this
    // member to umask in that case too.
    mode_t old_umask_ = 022;
};

// Runs `body` as an unprivileged user: in a child process as "nobody" when
// the tests run as root, else right here.  The child's own failures are
// printed by the child and reported through its exit status.
void as_unprivileged(const std::string &dir, const std::function<void()> &body) {
    // Without root the body runs in this process and in the current directory, and `dir` is not
    // entered. The bodies therefore use relative names only, which work in either place.
    if (!is_root()) {
        body();
        return;
    }
    // The directory was made by root; the child can create entries in it only once it owns it.
    ASSERT_EQ(::chown(dir.c_str(), nobody_uid, nobody_gid), 0);
    in_child("the unprivileged part", [&] {
        // The order matters: supplementary groups and the group go first, because after setuid the
        // process no longer has the right to change them. The chdir comes last, so it also proves
        // that the unprivileged user can reach the directory. _exit leaves without running the
        // exit handlers copied from the parent.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid) != 0 ||
            ::setuid(nobody_uid) != 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(3);
        body();
    });
}

// ---- Entry types -------------------------------------------------------------

TEST_F(DiskWriter, RestoresEveryEntryType) {
    // With permissions restored the modes below are exact. The statuses are checked entry by
    // entry, but the objects are looked at only after close, because directories get their final
    // mode and times there.
    auto w = new_writer(KOFREL_EXTRACT_TIME | KOFREL_EXTRACT_PERM);
    EXPECT_EQ(write_member(w.get(), file("f", "hello", 0640)).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), dir("d", 0750)).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), file("d/inner", "x")).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), symlink_to("s", "f")).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), hardlink_to("h", "f")).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), special("p", KOFREL_TYPE_FIFO | 0600)).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), special("sticky", KOFREL_TYPE_FIFO | 01640)).finish,
              KOFREL_OK);
    // No entry names x or x/y, so the writer has to make both directories by itself on the way to
    // z.
    EXPECT_EQ(write_member(w.get(), file("x/y/z", "deep")).header, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);

    EXPECT_EQ(read_file("f"), "hello");
    EXPECT_EQ(lstat_of("f").st_mode, S_IFREG | 0640);
    EXPECT_EQ(lstat_of("d").st_mode, S_IFDIR | 0750);
    EXPECT_EQ(read_file("d/inner"), "x");
    EXPECT_EQ(link_text("s"), "f");
    // Equal inode numbers prove a real hard link; a copy of the data would pass a comparison of
    // contents. The link count of 2 stands for the names f and h.
    EXPECT_EQ(lstat_of("h").st_ino, lstat_of("f").st_ino);
    EXPECT_EQ(lstat_of("f").st_nlink, 2u);
    EXPECT_EQ(lstat_of("p").st_mode, S_IFIFO | 0600);
    EXPECT_EQ(lstat_of("sticky").st_mode, S_IFIFO | 01640) << "set after creation";
    EXPECT_EQ(read_file("x/y/z"), "deep");
    EXPECT_TRUE(S_ISDIR(lstat_of("x/y").st_mode));
}

// Covers a character and a block device. The numbers are set on the entry after make_entry, and
// the second pair, 7 and 200, has a larger minor, so that swapped or shortened numbers would show.
TEST_F(DiskWriter, DeviceNodes) {
    if (!is_root())
        GTEST_SKIP() << "needs root: creating device nodes";
    auto w = new_writer(KOFREL_EXTRACT_PERM);
    member chr = special("null", KOFREL_TYPE_CHR | 0666);
    auto e = make_entry(chr);
    kofrel_entry_set_rdev(e.get(), makedev(1, 3));
    EXPECT_EQ(write_entry(w.get(), e.get(), "").header, KOFREL_OK);
    member blk = special("loop", KOFREL_TYPE_BLK | 0660);
    e = make_entry(blk);
    kofrel_entry_set_rdev(e.get(), makedev(7, 200));
    EXPECT_EQ(write_entry(w.get(), e.get(), "").header, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    // The mask of 022 would leave 0644 here and 0640 on the block device. The full 0666 and 0660
    // show that the permissions were set apart from the creation.
    EXPECT_EQ(lstat_of("null").st_mode, S_IFCHR | 0666);
    EXPECT_EQ(lstat_of("null").st_rdev, makedev(1, 3));
    EXPECT_EQ(lstat_of("loop").st_mode, S_IFBLK | 0660);
    EXPECT_EQ(lstat_of("loop").st_rdev, makedev(7, 200));
}

// Each row writes one directory entry through a new writer. Accepted paths are compared with the
// name found on disk afterwards, refused ones with the status and the exact message.
TEST_F(DiskWriter, PathCleanUp) {
    struct row {
        const char *path;
        int flags;
        int status;
        const char *message;
        const char *created; // what exists afterwards, or null
    };
    // The first row drops the leading ".", the doubled slash and the trailing "./", which leaves
    // a/b. The row "...x" shows that dots count as a climb only when the whole element is "..",
    // and the row ".." shows that a climb is found with no slash around it.
    const row rows[] = {
        {"./a//b/./", 0, KOFREL_OK, "", "a/b"},
        {"c/", 0, KOFREL_OK, "", "c"},
        {"...x", 0, KOFREL_OK, "", "...x"},
        {"", 0, KOFREL_FAILED, "Invalid empty pathname", nullptr},
        {"e/../f", KOFREL_EXTRACT_SECURE_NODOTDOT, KOFREL_FAILED, "Path contains '..'", nullptr},
        {"..", KOFREL_EXTRACT_SECURE_NODOTDOT, KOFREL_FAILED, "Path contains '..'", nullptr},
        {"/abs", KOFREL_EXTRACT_SECURE_NOABSOLUTEPATHS, KOFREL_FAILED, "Path is absolute", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        auto w = new_writer(r.flags);
        const outcome o = write_member(w.get(), dir(r.path));
        EXPECT_EQ(o.header, r.status);
        EXPECT_EQ(o.message, r.message);
        if (r.created != nullptr) {
            EXPECT_TRUE(S_ISDIR(lstat_of(r.created).st_mode));
        }
    }
    // "." and "/" name directories that exist: they are kept.
    auto w = new_writer(0);
    EXPECT_EQ(write_member(w.get(), dir(".")).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), dir("./")).header, KOFREL_OK);
    // Without the guard, ".." stays in place and is resolved by the system.
    EXPECT_EQ(write_member(w.get(), file("a/../g", "g")).header, KOFREL_OK);
    // The directory "a" exists from the first row of the table, so a/../g resolves to g inside
    // dest.
    EXPECT_EQ(read_file("g"), "g");
}

// ---- Data ------------------------------------------------------------------------

TEST_F(DiskWriter, SparseBlocksLeaveHoles) {
    // 8 MiB declared, with one byte at offset 0 and one at 4 MiB. That leaves a hole between the
    // two bytes and another from the second byte to the end.
    constexpr int64_t size = 8 << 20;
    auto w = new_writer(0);
    member s = file("sparse");
    auto e = make_entry(s);
    // The member carries no data, so the size must be declared on the entry. Without it both
    // blocks would lie past the end of the file and be refused with a warning, as in
    // DataOutsideTheEntry.
    kofrel_entry_set_size(e.get(), size);
    ASSERT_EQ(kofrel_write_header(w.get(), e.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data_block(w.get(), "A", 1, 0), KOFREL_OK);
    EXPECT_EQ(kofrel_write_data_block(w.get(), "B", 1, 4 << 20), KOFREL_OK);
    // The data ends in a hole: finishing gives the file its declared size.
    EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_OK);
    const struct stat st = lstat_of("sparse");
    EXPECT_EQ(st.st_size, size);
    // st_blocks counts units of 512 bytes. Two written bytes need a few blocks at most, so 1 MiB
    // is a generous limit that still fails if the 8 MiB were written out.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes were written out";
    const std::string data = read_file("sparse");
    EXPECT_EQ(data[0], 'A');
    EXPECT_EQ(data[4 << 20], 'B');
    EXPECT_EQ(data[1], '\0');
}

// Here the caller passes plain data and the writer finds the holes. The zeros are followed by one
// 'z', so the file has 1048577 bytes and ends in real data.
TEST_F(DiskWriter, SparseOptionSkipsRunsOfZeros) {
    std::string data(1 << 20, '\0');
    data += 'z';
    auto w = new_writer(KOFREL_EXTRACT_SPARSE);
    auto e = make_entry(file("zeros", data));
    ASSERT_EQ(kofrel_write_header(w.get(), e.get()), KOFREL_OK);
    // The return value counts the bytes taken from the caller, skipped zeros included. A count of
    // only the bytes written to disk would look like a short write.
    EXPECT_EQ(kofrel_write_data(w.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_OK);
    const struct stat st = lstat_of("zeros");
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    // The limit is 512 KiB, half of the data. The comparison of contents below completes the
    // check: the skipped runs must read back as zeros.
    EXPECT_LT(st.st_blocks * 512, 1 << 19);
    EXPECT_EQ(read_file("zeros"), data);
}

TEST_F(DiskWriter, DataOutsideTheEntry) {
    auto w = new_writer(0);
    // Past the declared size nothing is written.
    auto e = make_entry(file("short", "abc"));
    ASSERT_EQ(kofrel_write_header(w.get(), e.get()), KOFREL_OK);
    // Six bytes are offered to a file of three: "abc" is written, the rest is dropped, and the
    // call warns. The next call starts at offset 10, wholly past the end, and writes nothing.
    EXPECT_EQ(kofrel_write_data_block(w.get(), "abcdef", 6, 0), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(w.get()), "Write request too large");
    EXPECT_EQ(kofrel_write_data_block(w.get(), "x", 1, 10), KOFREL_WARN);
    // The warnings belong to the data calls. The entry itself finishes with KOFREL_OK, since its
    // three declared bytes are in place.
    EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_OK);
    EXPECT_EQ(read_file("short"), "abc");
    // A directory takes no data, and its caller sees size 0.
    e = make_entry(dir("d"));
    // A directory entry that claims 100 bytes. The header call corrects the caller's own entry to
    // 0, so a program that copies as many bytes as the entry declares has nothing to send.
    kofrel_entry_set_size(e.get(), 100);
    ASSERT_EQ(kofrel_write_header(w.get(), e.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_size(e.get()), 0);
    // One byte for an entry without data is a warning, while zero bytes is a valid call that
    // returns 0. The two cases must stay apart for callers that write empty blocks.
    EXPECT_EQ(kofrel_write_data(w.get(), "x", 1), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(w.get()), "Attempt to write to an empty file");
    EXPECT_EQ(kofrel_write_data(w.get(), "", 0), 0);
    // Finishing twice does nothing the second time.
    EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_OK);
}

// The writer may change the process's mask while it works, but the caller must find its own mask
// afterwards. The test uses 027, which differs from the fixture's 022, so a reset to a fixed value
// would be noticed.
TEST_F(DiskWriter, RestoresTheFileCreationMask) {
    ::umask(027);
    // No permission flag, so the caller's mask applies to the new file: 0777 without the bits of
    // 027 is 0750.
    auto w = new_writer(0);
    EXPECT_EQ(write_member(w.get(), file("m", "", 0777)).header, KOFREL_OK);
    EXPECT_EQ(lstat_of("m").st_mode, S_IFREG | 0750);
    // umask returns the mask that was in force, so this one call checks for 027 and sets 022
    // again.
    EXPECT_EQ(::umask(022), 027);
}

// ---- The replacement ladder ----------------------------------------------------

TEST_F(DiskWriter, ReplacesWhatIsInTheWay) {
    write_file("old", "old");
    ASSERT_EQ(::symlink("../sentinel", "link"), 0);
    ASSERT_EQ(::mkdir("emptydir", 0755), 0);
    ASSERT_EQ(::mkdir("fulldir", 0755), 0);
    write_file("fulldir/x", "x");
    // Taken after the link to the sentinel exists. If the entry "link" were written through it,
    // the sentinel would change and the comparison at the end would fail.
    const std::string before = snapshot();

    auto w = new_writer(0);
    EXPECT_EQ(write_member(w.get(), file("old", "new")).header, KOFREL_OK);
    EXPECT_EQ(read_file("old"), "new");
    // A link in the way is replaced, never written through.
    EXPECT_EQ(write_member(w.get(), file("link", "mine")).header, KOFREL_OK);
    EXPECT_EQ(read_file("link"), "mine");
    EXPECT_EQ(write_member(w.get(), file("emptydir", "f")).header, KOFREL_OK);
    EXPECT_EQ(read_file("emptydir"), "f");
    // An empty directory gives way to a file, but one with contents does not. The entry fails and
    // "fulldir/x" is not deleted to make room.
    const outcome o = write_member(w.get(), file("fulldir", "f"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Can't remove already-existing dir");
    // A refused entry does not spoil the writer: closing still succeeds.
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    EXPECT_EQ(snapshot(), before);
}

// A directory already on disk keeps its contents and, until close, its old mode. The mode and
// times of the entry are noted when it is written and applied at close.
TEST_F(DiskWriter, ExistingDirectoryIsKeptAndFixedAtClose) {
    ASSERT_EQ(::mkdir("keep", 0700), 0);
    write_file("keep/old", "old");
    auto w = new_writer(KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_TIME);
    auto e = make_entry(dir("keep", 0751));
    // Two different times with odd nanoseconds, so that a swap of the access and modification
    // times, or a loss of precision, cannot go unseen.
    kofrel_entry_set_mtime(e.get(), 1000000000, 123456789);
    kofrel_entry_set_atime(e.get(), 1000000001, 5);
    EXPECT_EQ(write_entry(w.get(), e.get(), "").header, KOFREL_OK);
    EXPECT_EQ(lstat_of("keep").st_mode, S_IFDIR | 0700) << "fixed at close, not at once";
    // A later member changes the directory; its times still win at close.
    EXPECT_EQ(write_member(w.get(), file("keep/new", "n")).header, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    const struct stat st = lstat_of("keep");
    EXPECT_EQ(st.st_mode, S_IFDIR | 0751);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000001);
    EXPECT_EQ(read_file("keep/old"), "old");
}

// Both guards must decide before the unlink option removes anything; otherwise a refused entry
// would already have cost the file on disk. For this reason each guard has a row with the option
// and a row without it.
TEST_F(DiskWriter, OverwriteGuardsComeBeforeAnyRemoval) {
    write_file("f", "disk");
    ASSERT_EQ(::utimensat(AT_FDCWD, "f", nullptr, 0), 0);
    const struct stat disk = lstat_of("f");
    struct row {
        int flags;
        int64_t mtime;
        long nsec;
        const char *message;
    };
    // The newer-file guard refuses equal times too: the third row matches the disk file to the
    // nanosecond. The fourth is a second older. The first two rows refuse whatever the time is, so
    // theirs is just 0.
    const row rows[] = {
        {KOFREL_EXTRACT_NO_OVERWRITE, 0, 0, "Already exists"},
        {KOFREL_EXTRACT_NO_OVERWRITE | KOFREL_EXTRACT_UNLINK, 0, 0, "Already exists"},
        {KOFREL_EXTRACT_NO_OVERWRITE_NEWER, disk.st_mtim.tv_sec, disk.st_mtim.tv_nsec,
         "File on disk is not older; skipping."},
        {KOFREL_EXTRACT_NO_OVERWRITE_NEWER | KOFREL_EXTRACT_UNLINK, disk.st_mtim.tv_sec - 1, 0,
         "File on disk is not older; skipping."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        auto w = new_writer(r.flags);
        auto e = make_entry(file("f", "archive"));
        kofrel_entry_set_mtime(e.get(), r.mtime, r.nsec);
        const outcome o = write_entry(w.get(), e.get(), "archive");
        EXPECT_EQ(o.header, KOFREL_FAILED);
        EXPECT_EQ(o.message, r.message);
        EXPECT_EQ(read_file("f"), "disk");
        // The contents alone could match after a removal and a new creation; the unchanged inode
        // number shows that the same file is still there.
        EXPECT_EQ(lstat_of("f").st_ino, disk.st_ino);
    }
    // An older file is replaced.
    auto w = new_writer(KOFREL_EXTRACT_NO_OVERWRITE_NEWER);
    auto e = make_entry(file("f", "archive"));
    // Ten seconds later than the file on disk, so the same guard now lets the entry through.
    kofrel_entry_set_mtime(e.get(), disk.st_mtim.tv_sec + 10, 0);
    EXPECT_EQ(write_entry(w.get(), e.get(), "archive").header, KOFREL_OK);
    EXPECT_EQ(read_file("f"), "archive");
}

// The file to protect is known to the writer by device and inode number, not by name. It is tried
// with and without the unlink option, since the option removes files early and must respect the
// same rule.
TEST_F(DiskWriter, NeverOverwritesTheArchive) {
    write_file("archive.tar", "the archive");
    const struct stat st = lstat_of("archive.tar");
    // int{...} gives both elements of the braced list the same type, which the loop needs to
    // deduce the list's type.
    for (int flags : {0, int{KOFREL_EXTRACT_UNLINK}}) {
        SCOPED_TRACE(flags);
        auto w = new_writer(flags);
        kofrel_write_disk_set_skip_file(w.get(), st.st_dev, st.st_ino);
        const outcome o = write_member(w.get(), file("archive.tar", "evil"));
        EXPECT_EQ(o.header, KOFREL_FAILED);
        EXPECT_EQ(o.message, "Refusing to overwrite archive");
        EXPECT_EQ(read_file("archive.tar"), "the archive");
        EXPECT_EQ(lstat_of("archive.tar").st_ino, st.st_ino);
        // Nor is it removed to make room for a directory.
        const outcome inside = write_member(w.get(), file("archive.tar/x", "evil"));
        EXPECT_EQ(inside.header, KOFREL_FAILED);
        EXPECT_EQ(inside.message, "Refusing to overwrite archive");
        EXPECT_EQ(read_file("archive.tar"), "the archive");
    }
}

// ---- Hard links ------------------------------------------------------------------

TEST_F(DiskWriter, HardLinks) {
    auto w = new_writer(KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_TIME);
    // Data goes into a file this writer made (the last link of a cpio set).
    EXPECT_EQ(write_member(w.get(), file("first", "", 0600)).header, KOFREL_OK);
    // The link carries data, so "payload" goes into the inode that both names share and is read
    // back through "first". An entry with data also applies its own mode, which turns 0600 into
    // 0640.
    auto e = make_entry(hardlink_to("second", "first", "payload"));
    kofrel_entry_set_perm(e.get(), 0640);
    EXPECT_EQ(write_entry(w.get(), e.get(), "payload").header, KOFREL_OK);
    EXPECT_EQ(read_file("first"), "payload");
    EXPECT_EQ(lstat_of("first").st_mode, S_IFREG | 0640);

    // A link without data applies none of its own metadata.
    e = make_entry(hardlink_to("third", "first"));
    kofrel_entry_set_perm(e.get(), 0777);
    kofrel_entry_set_mtime(e.get(), 12345, 0);
    EXPECT_EQ(write_entry(w.get(), e.get(), "").header, KOFREL_OK);
    EXPECT_EQ(lstat_of("first").st_mode, S_IFREG | 0640);
    EXPECT_NE(lstat_of("first").st_mtim.tv_sec, 12345);
    // The names are first, second and third. The count is checked again after the repeated links
    // below and must still be 3.
    EXPECT_EQ(lstat_of("first").st_nlink, 3u);

    // The same link again, and a link to itself: nothing is destroyed.
    EXPECT_EQ(write_member(w.get(), hardlink_to("third", "first")).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), hardlink_to("first", "first")).header, KOFREL_OK);
    // The unlink option is the risky case: removing "first" to make room for a link to "first"
    // would take away the very name to link to. "third" and "second" are already names of one
    // inode, so that link too must leave the data and the count alone.
    auto u = new_writer(KOFREL_EXTRACT_UNLINK);
    EXPECT_EQ(write_member(u.get(), hardlink_to("first", "first")).header, KOFREL_OK);
    EXPECT_EQ(write_member(u.get(), hardlink_to("third", "second")).header, KOFREL_OK);
    EXPECT_EQ(read_file("first"), "payload");
    EXPECT_EQ(lstat_of("first").st_nlink, 3u);

    // A link over some other file replaces it.
    write_file("other", "other");
    // "other" is a different inode from "first", so here the name in the way is replaced and shows
    // the shared data.
    EXPECT_EQ(write_member(w.get(), hardlink_to("other", "first")).header, KOFREL_OK);
    EXPECT_EQ(read_file("other"), "payload");
}

// Data sent with a hard link would overwrite the file that the link names. The writer permits it
// only for files it created itself, and refuses before the link is made, so no "h" may be left
// behind.
TEST_F(DiskWriter, DataThroughAHardLinkOnlyIntoFilesMadeHere) {
    write_file("preexisting", "keep me");
    ASSERT_EQ(::symlink("../sentinel", "sym"), 0);
    const std::string before = snapshot();
    auto w = new_writer(secure_flags);
    // A file from before this writer, a link to the sentinel, and a name that does not exist. All
    // three get the same refusal, so the message does not tell which of them was met.
    for (const char *target : {"preexisting", "sym", "missing"}) {
        SCOPED_TRACE(target);
        const outcome o = write_member(w.get(), hardlink_to("h", target, "evil"));
        EXPECT_EQ(o.header, KOFREL_FAILED);
        EXPECT_EQ(o.message,
                  std::string("Refusing to write data through hard link to '") + target + "'");
        EXPECT_FALSE(exists("h"));
    }
    EXPECT_EQ(read_file("preexisting"), "keep me");
    EXPECT_EQ(snapshot(), before);
}

// ---- Symbolic links among the directories ----------------------------------------

TEST_F(DiskWriter, SecureSymlinks) {
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::symlink("real", "d"), 0);
    // Only the symlink guard is on, so the refusals below cannot come from the checks for ".." or
    // absolute paths.
    auto w = new_writer(KOFREL_EXTRACT_SECURE_SYMLINKS);
    outcome o = write_member(w.get(), file("d/f", "x"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Cannot extract through symlink d");
    // "d" points to "real" inside dest. The guard refuses it all the same: it asks whether a
    // directory on the path is a link, not where the link leads.
    EXPECT_FALSE(exists("real/f"));

    // A link as the last element is replaced, with a warning text.
    ASSERT_EQ(::symlink("real", "x"), 0);
    // As the last element the link is not a way through but something to replace. The entry
    // succeeds, and the text about the removed link can still be read from the writer although the
    // status is KOFREL_OK.
    o = write_member(w.get(), file("x", "x"));
    EXPECT_EQ(o.header, KOFREL_OK);
    EXPECT_EQ(o.message, "Removing symlink x");
    EXPECT_TRUE(S_ISREG(lstat_of("x").st_mode));

    // With the unlink option the link in the way goes.
    auto u = new_writer(KOFREL_EXTRACT_SECURE_SYMLINKS | KOFREL_EXTRACT_UNLINK);
    EXPECT_EQ(write_member(u.get(), file("d/f", "x")).header, KOFREL_OK);
    EXPECT_TRUE(S_ISDIR(lstat_of("d").st_mode));
    EXPECT_EQ(read_file("d/f"), "x");
    // "d" has become a new directory and holds f. The link's former target must not have received
    // the file.
    EXPECT_FALSE(exists("real/f"));
}

TEST_F(DiskWriter, LinkAsTheLastElementGoesBeforeAnythingElse) {
    // The last element is looked at only when something is found there;
    // a link there must still be removed before any other rule (no
    // overwrite, the unlink option) sees what is in the way.
    constexpr int S = KOFREL_EXTRACT_SECURE_SYMLINKS;
    struct row {
        int flags;
        member entry;
        mode_t type;
        const char *message;
    };
    // Each row starts with "x" as a link to outside. The no-overwrite rows still succeed because
    // the link is gone before that rule looks. The last two rows put a link in place of the link,
    // which leaves no message. A hard link shows as S_IFREG because its target "t" is a regular
    // file.
    const row rows[] = {
        {S, file("x", "new"), S_IFREG, "Removing symlink x"},
        {S | KOFREL_EXTRACT_NO_OVERWRITE, file("x", "new"), S_IFREG, "Removing symlink x"},
        {S | KOFREL_EXTRACT_UNLINK, file("x", "new"), S_IFREG, "Removing symlink x"},
        {S | KOFREL_EXTRACT_UNLINK | KOFREL_EXTRACT_NO_OVERWRITE, file("x", "new"), S_IFREG,
         "Removing symlink x"},
        {S, dir("x"), S_IFDIR, "Removing symlink x"},
        {S | KOFREL_EXTRACT_NO_OVERWRITE, dir("x"), S_IFDIR, "Removing symlink x"},
        {S, special("x", KOFREL_TYPE_FIFO | 0600), S_IFIFO, "Removing symlink x"},
        {S, hardlink_to("x", "t"), S_IFREG, "Removing symlink x"},
        {S | KOFREL_EXTRACT_UNLINK, hardlink_to("x", "t"), S_IFREG, "Removing symlink x"},
        {S, symlink_to("x", "elsewhere"), S_IFLNK, ""},
        {S | KOFREL_EXTRACT_NO_OVERWRITE, symlink_to("x", "elsewhere"), S_IFLNK, ""},
    };
    write_file("t", "t");
    const std::string before = snapshot();
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.flags) + " " + std::to_string(r.entry.mode));
        // Clears what the row before left at "x", which can be a file, a directory, a FIFO or a
        // link.
        remove_tree("x");
        // The link leads to a directory that exists. A writer that followed it would accept the
        // directory entry as already present and leave the link in place, and the type check below
        // would catch that.
        ASSERT_EQ(::symlink("../outside", "x"), 0);
        auto w = new_writer(r.flags);
        const outcome o = write_member(w.get(), r.entry);
        EXPECT_EQ(o.header, KOFREL_OK);
        EXPECT_EQ(o.message, r.message);
        EXPECT_EQ(lstat_of("x").st_mode & S_IFMT, r.type);
        EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    }
    EXPECT_EQ(snapshot(), before);

    // A link that cannot be removed fails the entry, whatever its type.
    const std::string work = dest_ + "/unpriv";
    ASSERT_EQ(::mkdir(work.c_str(), 0777), 0);
    as_unprivileged(work, [] {
        // Removing a name needs write permission on its directory, so "ro" is filled first and
        // then set to 0555. Root would pass over the missing permission, which is why this part
        // runs unprivileged.
        ASSERT_EQ(::mkdir("ro", 0755), 0);
        ASSERT_EQ(::symlink("..", "ro/x"), 0);
        ASSERT_EQ(::chmod("ro", 0555), 0);
        for (const member &m : {file("ro/x", "new"), dir("ro/x"), symlink_to("ro/x", "y")}) {
            SCOPED_TRACE(m.mode);
            auto w = new_writer(KOFREL_EXTRACT_SECURE_SYMLINKS);
            const outcome o = write_member(w.get(), m);
            EXPECT_EQ(o.header, KOFREL_FAILED);
            EXPECT_EQ(o.message, "Could not remove symlink ro/x");
            EXPECT_EQ(link_text("ro/x"), "..");
        }
        // Made writable again so that an ordinary user can delete the tree in TearDown.
        ASSERT_EQ(::chmod("ro", 0755), 0);
    });
}

TEST_F(DiskWriter, CheckedPathsDoNotHideNewLinks) {
    // Each path below was checked once; a link the archive then puts in
    // its place must be seen by the next entry that goes through it.
    auto w = new_writer(secure_flags);
    // Writing a/b makes the writer check "a". The next entry then turns the last element, a/b,
    // into a link, and the entry after that uses it as a directory.
    EXPECT_EQ(write_member(w.get(), file("a/b", "b")).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), symlink_to("a/b", "../../outside")).header, KOFREL_OK);
    outcome o = write_member(w.get(), file("a/b/inner", "evil"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Cannot extract through symlink a/b");

    EXPECT_EQ(write_member(w.get(), dir("c")).header, KOFREL_OK);
    // The empty directory "c" gives way to the link. What the writer learned about "c" while
    // making it must be forgotten at that moment.
    EXPECT_EQ(write_member(w.get(), symlink_to("c", "../outside")).header, KOFREL_OK);
    o = write_member(w.get(), file("c/inner", "evil"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Cannot extract through symlink c");

    // A hard link to a symbolic link is a link too.
    EXPECT_EQ(write_member(w.get(), symlink_to("s", "../outside")).header, KOFREL_OK);
    // This makes "t" a directory that the writer has used. It is then removed behind the writer's
    // back, which frees the name for the hard link without any entry that replaces it.
    EXPECT_EQ(write_member(w.get(), file("t/x", "t")).header, KOFREL_OK);
    EXPECT_EQ(write_member(w.get(), dir("t")).header, KOFREL_OK);
    ASSERT_EQ(::unlink("t/x"), 0);
    ASSERT_EQ(::rmdir("t"), 0);
    // The link is made to "s" itself and not to what "s" points to, so "t" becomes a second name
    // of a symbolic link and leads outside.
    EXPECT_EQ(write_member(w.get(), hardlink_to("t", "s")).header, KOFREL_OK);
    o = write_member(w.get(), file("t/x", "evil"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Cannot extract through symlink t");
    EXPECT_EQ(read_file(parent_ + "/outside/inner"), "inner\n");
    EXPECT_FALSE(exists(parent_ + "/outside/x"));
}

TEST_F(DiskWriter, CheckedPathsBelongToOneWorkingDirectory) {
    // The caller moves between entries (as "-C" in the middle of a run
    // does); a path checked in one directory proves nothing in another.
    ASSERT_EQ(::mkdir("A", 0755), 0);
    // A/sub is a real directory and B/sub a link to outside. Both are reached by the same relative
    // name "sub", the case in which a remembered check could be mistaken for a valid one.
    ASSERT_EQ(::mkdir("A/sub", 0755), 0);
    ASSERT_EQ(::mkdir("B", 0755), 0);
    ASSERT_EQ(::symlink("../../outside", "B/sub"), 0);
    const std::string before = snapshot();
    // One writer serves both directories. Two writers would share no memory of checked paths and
    // the test would prove nothing.
    auto w = new_writer(secure_flags);
    ASSERT_EQ(::chdir("A"), 0);
    EXPECT_EQ(write_member(w.get(), file("sub/x", "a")).header, KOFREL_OK);
    ASSERT_EQ(::chdir("../B"), 0);
    const outcome o = write_member(w.get(), file("sub/y", "evil"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Cannot extract through symlink sub");
    ASSERT_EQ(::chdir(dest_.c_str()), 0);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DiskWriter, DirectorySwappedForALinkBetweenEntries) {
    // Someone who can write here renames a directory the writer has just
    // made and used, and puts a link to the outside in its place: the next
    // entry of any type below it is refused, not made through the link
    // (nor through the directory's former path); with the unlink option
    // the link goes and the entry is made in a new directory.
    struct row {
        member entry;
        int flags;
        const char *message;
    };
    // Each entry type has a row, since each is created by a different call. The row for "x" with
    // the target d/inner shows that the target of a hard link is checked like the path of an
    // entry. An empty message marks the rows that must succeed.
    const row rows[] = {
        {dir("d/x"), secure_flags, "Cannot extract through symlink d"},
        {dir("d/new/x"), secure_flags, "Cannot extract through symlink d"},
        {symlink_to("d/x", "elsewhere"), secure_flags, "Cannot extract through symlink d"},
        {special("d/x", KOFREL_TYPE_FIFO | 0600), secure_flags,
         "Cannot extract through symlink d"},
        {hardlink_to("d/x", "t"), secure_flags, "Cannot extract through symlink d"},
        {hardlink_to("x", "d/inner"), secure_flags, "Cannot extract through symlink d"},
        {file("d/x", "evil"), secure_flags, "Cannot extract through symlink d"},
        {file("d/new/x", "evil"), secure_flags, "Cannot extract through symlink d"},
        {dir("d/x"), secure_flags | KOFREL_EXTRACT_UNLINK, ""},
        {symlink_to("d/x", "elsewhere"), secure_flags | KOFREL_EXTRACT_UNLINK, ""},
    };
    write_file("t", "t");
    // The whole table runs with openat2 and again on the fallback, since both ways of opening a
    // path must give the same refusals. TearDown sets the switch back.
    for (bool with_openat2 : {true, false}) {
        kofrel::disk_disable_openat2(!with_openat2);
        for (const row &r : rows) {
            SCOPED_TRACE(r.entry.path + (with_openat2 ? " openat2" : " fallback"));
            remove_tree("d");
            remove_tree("d.moved");
            remove_tree("x");
            const std::string before = describe_tree(parent_ + "/outside", "");
            auto w = new_writer(r.flags);
            // These three entries lead the writer through "d" and below it, so that it has fresh
            // knowledge of the directory at the moment of the swap.
            ASSERT_EQ(write_member(w.get(), dir("d/sub")).header, KOFREL_OK);
            ASSERT_EQ(write_member(w.get(), file("d/a", "a")).header, KOFREL_OK);
            ASSERT_EQ(write_member(w.get(), dir("d/sub/deeper")).header, KOFREL_OK);
            // The renamed directory is still the same object. A writer that went on using a
            // descriptor of it would put the entry into d.moved, which the checks for d.moved/x
            // and d.moved/new would reveal.
            ASSERT_EQ(::rename("d", "d.moved"), 0);
            ASSERT_EQ(::symlink("../outside", "d"), 0);
            const outcome o = write_member(w.get(), r.entry);
            EXPECT_EQ(o.message, r.message);
            if (*r.message != '\0') {
                EXPECT_EQ(o.header, KOFREL_FAILED);
                EXPECT_EQ(link_text("d"), "../outside");
            } else {
                EXPECT_EQ(o.header, KOFREL_OK);
                EXPECT_TRUE(S_ISDIR(lstat_of("d").st_mode));
                EXPECT_TRUE(exists("d/x"));
            }
            EXPECT_FALSE(exists("d.moved/x"));
            EXPECT_FALSE(exists("d.moved/new"));
            EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
            EXPECT_EQ(describe_tree(parent_ + "/outside", ""), before);
        }
    }
}

// ---- Owners and modes -------------------------------------------------------------

int64_t map_names(void *, const char *name, int64_t id) {
    // Serves as user and as group look-up. The name "mapped" gives 4321 and any other name, or
    // none, keeps the entry's id; the null test comes first because strcmp must not be given a
    // null pointer.
    if (name != nullptr && std::strcmp(name, "mapped") == 0)
        return 4321;
    return id;
}

TEST_F(DiskWriter, Owners) {
    if (!is_root())
        GTEST_SKIP() << "needs root: restoring owners";
    auto w = new_writer(KOFREL_EXTRACT_OWNER | KOFREL_EXTRACT_PERM);
    kofrel_write_disk_set_user_lookup(w.get(), nullptr, map_names, nullptr);
    kofrel_write_disk_set_group_lookup(w.get(), nullptr, map_names, nullptr);
    // 06755 is 0755 with both set-id bits. Linux clears these bits when the owner of a regular
    // file changes, so they survive only if the mode is set after the owner.
    auto e = make_entry(file("owned", "x", 06755));
    kofrel_entry_set_uid(e.get(), 1234);
    kofrel_entry_set_gid(e.get(), 5678);
    EXPECT_EQ(write_entry(w.get(), e.get(), "x").header, KOFREL_OK);
    e = make_entry(file("named", "x"));
    kofrel_entry_copy_uname(e.get(), "mapped");
    // The id 1 competes with the name: 4321 on disk means that the name was looked up, 1 that the
    // look-up was passed over.
    kofrel_entry_set_uid(e.get(), 1);
    kofrel_entry_copy_gname(e.get(), "mapped");
    kofrel_entry_set_gid(e.get(), 1);
    EXPECT_EQ(write_entry(w.get(), e.get(), "x").header, KOFREL_OK);
    e = make_entry(symlink_to("lnk", "owned"));
    kofrel_entry_set_uid(e.get(), 77);
    kofrel_entry_set_gid(e.get(), 88);
    EXPECT_EQ(write_entry(w.get(), e.get(), "").header, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);

    // A successful owner change keeps both set-id bits.
    const struct stat st = lstat_of("owned");
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode, S_IFREG | 06755);
    EXPECT_EQ(lstat_of("lnk").st_uid, 77u) << "the link itself, not its target";
    EXPECT_EQ(lstat_of("named").st_uid, 4321u) << "names go through the look-ups";
    EXPECT_EQ(lstat_of("named").st_gid, 4321u);
}

TEST_F(DiskWriter, OwnersOfNewObjectsInASetGroupIdDirectory) {
    if (!is_root())
        GTEST_SKIP() << "needs root: giving a directory to another group";
    // New objects there take the directory's group, not the writer's: the
    // owner step must still change them to the entry's group.
    ASSERT_EQ(::mkdir("sg", 0775), 0);
    ASSERT_EQ(::chown("sg", 0, nobody_gid), 0);
    // The bit is set by a chmod of its own, because the mode given to mkdir passes through the
    // mask: 0775 became 0755 there.
    ASSERT_EQ(::chmod("sg", 02775), 0);
    auto w = new_writer(KOFREL_EXTRACT_OWNER | KOFREL_EXTRACT_PERM);
    struct row {
        member entry;
        gid_t gid;
    };
    // A new object under "sg" starts with group 65534. For the root rows that must be changed to
    // 0, although 0 is the writer's own group: skipping the change because entry and process agree
    // would leave 65534. The plain rows are the usual case without an inherited group.
    const row rows[] = {
        {file("sg/root-file", "x"), 0},          {dir("sg/root-dir"), 0},
        {file("sg/nobody-file", "x"), nobody_gid}, {dir("sg/nobody-dir"), nobody_gid},
        {file("plain-file", "x"), 0},            {dir("plain-dir"), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.entry.path);
        auto e = make_entry(r.entry);
        kofrel_entry_set_uid(e.get(), 0);
        kofrel_entry_set_gid(e.get(), r.gid);
        EXPECT_EQ(write_entry(w.get(), e.get(), r.entry.data).finish, KOFREL_OK);
        const struct stat st = lstat_of(r.entry.path);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, r.gid);
    }
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
}

TEST_F(DiskWriter, SetIdBitsAsAnUnprivilegedUser) {
    const std::string work = dest_ + "/unpriv";
    ASSERT_EQ(::mkdir(work.c_str(), 0777), 0);
    as_unprivileged(work, [] {
        const uid_t me = ::geteuid();
        ::umask(022);
        // Writes one file with mode 06777 that claims the owner after this user. An ordinary user
        // cannot give files away, so the file never gets that owner and the set-user-id bit is not
        // justified.
        auto run = [&](int flags, const char *name, const char *group, int64_t gid) {
            auto w = new_writer(flags);
            auto e = make_entry(file(name, "x", 06777));
            kofrel_entry_set_uid(e.get(), me + 1);
            kofrel_entry_set_gid(e.get(), gid);
            if (group != nullptr)
                kofrel_entry_copy_gname(e.get(), group);
            return write_entry(w.get(), e.get(), "x");
        };
        // Without permission restoration: no set-id bits, the mask applies.
        outcome o = run(0, "plain", nullptr, 0);
        EXPECT_EQ(o.header, KOFREL_OK);
        EXPECT_EQ(o.finish, KOFREL_OK);
        // 06777 loses both set-id bits and then the bits of the mask: 0777 without 022 is 0755.
        EXPECT_EQ(lstat_of("plain").st_mode, S_IFREG | 0755);
        // With it, the bits that were not earned go silently.
        o = run(KOFREL_EXTRACT_PERM, "perm", nullptr, 0);
        EXPECT_EQ(o.finish, KOFREL_OK);
        // With permissions restored the mask no longer counts, so the result is 0777; the set-id
        // bits are still gone, and the finish status above shows no warning.
        EXPECT_EQ(lstat_of("perm").st_mode & 07777, 0777u);
        // With owner restoration too, each refusal is reported.
        auto w = new_writer(KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_OWNER);
        auto e = make_entry(file("owner", "x", 04755));
        kofrel_entry_set_uid(e.get(), me + 1);
        // Header and finish are called one by one here, so that the warning and its text are known
        // to come from finishing the entry.
        ASSERT_EQ(kofrel_write_header(w.get(), e.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_WARN);
        const std::string text = kofrel_error_string(w.get());
        // Two refusals in one text, joined by a colon: the owner could not be set, and therefore
        // the bit was dropped. For the user 65534 it begins with "Can't set UID=65535".
        EXPECT_EQ(text, "Can't set UID=" + std::to_string(me + 1) + ": Can't make file SUID");
        EXPECT_EQ(lstat_of("owner").st_mode & 07777, 0755u);
        // A directory's set-id bits obey the same rules at close.
        auto d = new_writer(KOFREL_EXTRACT_PERM);
        e = make_entry(dir("sdir", 06775));
        kofrel_entry_set_uid(e.get(), me + 1);
        kofrel_entry_set_gid(e.get(), 0);
        EXPECT_EQ(write_entry(d.get(), e.get(), "").header, KOFREL_OK);
        EXPECT_EQ(kofrel_write_close(d.get()), KOFREL_OK);
        // 06775 without the two set-id bits is 0775. The check follows the close because
        // directories get their mode there.
        EXPECT_EQ(lstat_of("sdir").st_mode & 07777, 0775u);
    });
}

TEST_F(DiskWriter, SetIdBitsAsRoot) {
    if (!is_root())
        GTEST_SKIP() << "needs root: keeping set-id bits of foreign owners";
    auto w = new_writer(KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_OWNER);
    // All twelve mode bits, the sticky bit included. Root can set owner and group to 1000, so each
    // set-id bit is justified and must be kept.
    auto e = make_entry(file("all", "x", 07777));
    kofrel_entry_set_uid(e.get(), 1000);
    kofrel_entry_set_gid(e.get(), 1000);
    EXPECT_EQ(write_entry(w.get(), e.get(), "x").finish, KOFREL_OK);
    EXPECT_EQ(lstat_of("all").st_mode, S_IFREG | 07777);
    // Without owner restoration the group on disk is root's, not the
    // entry's: the set-group-id bit is dropped silently.
    auto p = new_writer(KOFREL_EXTRACT_PERM);
    e = make_entry(file("nogroup", "x", 02755));
    kofrel_entry_set_gid(e.get(), 1000);
    EXPECT_EQ(write_entry(p.get(), e.get(), "x").finish, KOFREL_OK);
    // The file belongs to group 0 and the entry names 1000. Keeping the bit would give the program
    // the rights of a group that the archive did not mean, so 02755 ends as 0755.
    EXPECT_EQ(lstat_of("nogroup").st_mode & 07777, 0755u);
}

// ---- Times and extended attributes ------------------------------------------------

TEST_F(DiskWriter, TimesWithNanoseconds) {
    auto w = new_writer(KOFREL_EXTRACT_TIME);
    auto e = make_entry(file("f", "x"));
    // The nanoseconds use all nine digits: a path through microseconds would store 987654000 and
    // fail the comparison.
    kofrel_entry_set_mtime(e.get(), 1234567890, 987654321);
    kofrel_entry_set_atime(e.get(), 1234567000, 1);
    EXPECT_EQ(write_entry(w.get(), e.get(), "x").finish, KOFREL_OK);
    e = make_entry(special("fifo", KOFREL_TYPE_FIFO | 0644));
    kofrel_entry_set_mtime(e.get(), 1111111111, 222);
    EXPECT_EQ(write_entry(w.get(), e.get(), "").finish, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    // Only lstat looks at the file before the access time is compared. Reading its contents first
    // would be an access of its own and could change that time.
    struct stat st = lstat_of("f");
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1234567000);
    EXPECT_EQ(st.st_atim.tv_nsec, 1);
    st = lstat_of("fifo");
    EXPECT_EQ(st.st_mtim.tv_sec, 1111111111);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222);
}

TEST_F(DiskWriter, ExtendedAttributes) {
    // The probe sets an attribute on dest itself, which lies on the same file system as the files
    // the test makes, so its answer holds for them.
    if (::setxattr(".", "user.kofrel_probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the file system of /tmp has no user extended attributes";
    auto w = new_writer(KOFREL_EXTRACT_XATTR);
    auto e = make_entry(file("f", "x"));
    kofrel_entry_xattr_add_entry(e.get(), "user.one", "first", 5);
    kofrel_entry_xattr_add_entry(e.get(), "user.two", "", 0);
    EXPECT_EQ(write_entry(w.get(), e.get(), "x").finish, KOFREL_OK);
    e = make_entry(dir("d"));
    kofrel_entry_xattr_add_entry(e.get(), "user.dir", "yes", 3);
    EXPECT_EQ(write_entry(w.get(), e.get(), "").finish, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    char value[16];
    EXPECT_EQ(::getxattr("f", "user.one", value, sizeof value), 5);
    EXPECT_EQ(std::string(value, 5), "first");
    // getxattr returns the length of the value, and a negative number when the attribute is
    // missing. The 0 therefore shows that the empty attribute exists, which a buffer comparison
    // could not tell.
    EXPECT_EQ(::getxattr("f", "user.two", value, sizeof value), 0);
    EXPECT_EQ(::getxattr("d", "user.dir", value, sizeof value), 3);
    // Without the option nothing is set.
    auto n = new_writer(0);
    e = make_entry(file("g", "x"));
    kofrel_entry_xattr_add_entry(e.get(), "user.one", "first", 5);
    EXPECT_EQ(write_entry(n.get(), e.get(), "x").finish, KOFREL_OK);
    EXPECT_LT(::getxattr("g", "user.one", value, sizeof value), 0);
}

TEST_F(DiskWriter, EachWriterWarnsOnceAboutUnsupportedAttributes) {
    // No file system holds attributes outside the known name spaces: each
    // writer says so on its first such entry and then stays quiet, whatever
    // another writer in the same process has said before.
    for (int writer = 0; writer < 2; ++writer) {
        // A new writer in each round. If the note that the warning was given were shared by the
        // process, the first entry of the second round would finish with KOFREL_OK and fail the
        // check.
        auto w = new_writer(KOFREL_EXTRACT_XATTR);
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE("writer " + std::to_string(writer) + ", entry " + std::to_string(n));
            auto e = make_entry(file("f" + std::to_string(writer) + std::to_string(n), "x"));
            // Linux accepts attribute names only in known name spaces such as "user." or
            // "trusted."; this prefix is none of them, so the attempt fails on any file system.
            kofrel_entry_xattr_add_entry(e.get(), "kofrel.unsupported", "1", 1);
            ASSERT_EQ(kofrel_write_header(w.get(), e.get()), KOFREL_OK);
            ASSERT_EQ(kofrel_write_data(w.get(), "x", 1), 1);
            if (n == 0) {
                EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_WARN);
                EXPECT_EQ(message_of(w.get()), "Cannot restore extended attributes on this system");
            } else {
                EXPECT_EQ(kofrel_write_finish_entry(w.get()), KOFREL_OK);
            }
        }
        EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    }
}

TEST_F(DiskWriter, MetadataBelowAGuardedDirectory) {
    // Under the link guard objects are made and finished relative to their
    // directory's descriptor: the owner, permissions, times and attributes
    // still reach them, a symbolic link's own attributes included.
    auto w = new_writer(secure_flags | KOFREL_EXTRACT_TIME | KOFREL_EXTRACT_PERM |
                        KOFREL_EXTRACT_OWNER | KOFREL_EXTRACT_XATTR);
    // No entry names sub or sub/deeper; the writer makes them and then works below them. A FIFO
    // has no data, so it shows that mode and times arrive without a data call.
    auto p = make_entry(special("sub/deeper/p", KOFREL_TYPE_FIFO | 0604));
    kofrel_entry_set_mtime(p.get(), 1111111111, 222);
    EXPECT_EQ(write_entry(w.get(), p.get(), "").finish, KOFREL_OK);
    auto s = make_entry(symlink_to("sub/deeper/s", "p"));
    // Linux does not allow "user." attributes on symbolic links, and "trusted." ones need
    // privileges. The link's own attribute can therefore be tested as root only.
    if (is_root())
        kofrel_entry_xattr_add_entry(s.get(), "trusted.kofrel", "link", 4);
    EXPECT_EQ(write_entry(w.get(), s.get(), "").finish, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    const struct stat st = lstat_of("sub/deeper/p");
    EXPECT_EQ(st.st_mode, S_IFIFO | 0604);
    EXPECT_EQ(st.st_mtim.tv_sec, 1111111111);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222);
    EXPECT_EQ(link_text("sub/deeper/s"), "p");
    if (is_root()) {
        char value[8];
        // lgetxattr looks at the link itself. getxattr would follow it to "p" and report the
        // attribute as missing there.
        EXPECT_EQ(::lgetxattr("sub/deeper/s", "trusted.kofrel", value, sizeof value), 4);
        EXPECT_EQ(std::string(value, 4), "link");
    }
}

// ---- Fixups at close ---------------------------------------------------------------

TEST_F(DiskWriter, FixupsDeepestFirst) {
    auto w = new_writer(KOFREL_EXTRACT_TIME | KOFREL_EXTRACT_PERM);
    auto a = make_entry(dir("a", 0555));
    // Making a/b changes the modification time of "a". The time noted here can only hold if it is
    // applied after the last change inside "a".
    kofrel_entry_set_mtime(a.get(), 100000, 1);
    auto ab = make_entry(dir("a/b", 0555));
    kofrel_entry_set_mtime(ab.get(), 200000, 2);
    EXPECT_EQ(write_entry(w.get(), a.get(), "").header, KOFREL_OK);
    // "a" asked for 0555, without write permission, yet this entry must still be created inside
    // it. For that reason "a" shows 0755 until close.
    EXPECT_EQ(write_entry(w.get(), ab.get(), "").header, KOFREL_OK);
    // Until close, directories made here keep writable permissions.
    EXPECT_EQ(lstat_of("a").st_mode, S_IFDIR | 0755);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    EXPECT_EQ(lstat_of("a").st_mode, S_IFDIR | 0555);
    EXPECT_EQ(lstat_of("a").st_mtim.tv_sec, 100000);
    EXPECT_EQ(lstat_of("a").st_mtim.tv_nsec, 1);
    EXPECT_EQ(lstat_of("a/b").st_mtim.tv_sec, 200000);
    EXPECT_EQ(lstat_of("a/b").st_mode, S_IFDIR | 0555);
}

TEST_F(DiskWriter, ImplicitParentsAndTheirFixups) {
    ::umask(0);
    auto w = new_writer(KOFREL_EXTRACT_PERM);
    // "p" comes into being as a parent, and with the mask at 0 the 0775 checked next is the
    // writer's own choice for such directories. The entry for "p" that follows replaces it with
    // 0750 at close.
    EXPECT_EQ(write_member(w.get(), file("p/q", "q")).header, KOFREL_OK);
    EXPECT_EQ(lstat_of("p").st_mode, S_IFDIR | 0775);
    EXPECT_EQ(write_member(w.get(), dir("p", 0750)).header, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    EXPECT_EQ(lstat_of("p").st_mode, S_IFDIR | 0750) << "the later record wins";
    // Mode 0777 is made 0775 and corrected at close; 0755 needs nothing.
    auto v = new_writer(KOFREL_EXTRACT_PERM);
    EXPECT_EQ(write_member(v.get(), dir("open", 0777)).header, KOFREL_OK);
    // The write permission for others is held back while the extraction runs and granted at close.
    EXPECT_EQ(lstat_of("open").st_mode, S_IFDIR | 0775);
    EXPECT_EQ(kofrel_write_close(v.get()), KOFREL_OK);
    EXPECT_EQ(lstat_of("open").st_mode, S_IFDIR | 0777);
    // Without automatic directories the entry fails.
    auto n = new_writer(KOFREL_EXTRACT_NO_AUTODIR);
    const outcome o = write_member(n.get(), file("missing/x", "x"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Can't create 'missing/x'");
    // A file where a parent should be is replaced, unless overwriting is off.
    write_file("blocker", "b");
    auto k = new_writer(KOFREL_EXTRACT_NO_OVERWRITE);
    // Making "blocker" a directory would mean removing the file, which counts as overwriting. The
    // entry below it fails and the file keeps its contents.
    EXPECT_EQ(write_member(k.get(), file("blocker/x", "x")).header, KOFREL_FAILED);
    EXPECT_EQ(read_file("blocker"), "b");
    EXPECT_EQ(write_member(w.get(), file("blocker/x", "x")).header, KOFREL_OK);
    EXPECT_EQ(read_file("blocker/x"), "x");
}

TEST_F(DiskWriter, FixupsReachOnlyTheirOwnDirectory) {
    const std::string before = snapshot();
    auto w = new_writer(secure_flags | KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_TIME);
    auto d = make_entry(dir("d", 0777));
    // The tiny time is a marker: if this fixup reached another object, its modification time would
    // drop to 1 and show in the snapshot.
    kofrel_entry_set_mtime(d.get(), 1, 0);
    EXPECT_EQ(write_entry(w.get(), d.get(), "").header, KOFREL_OK);
    // The directory is replaced by a link to outside...
    EXPECT_EQ(write_member(w.get(), symlink_to("d", "../outside")).header, KOFREL_OK);
    // ...and another one by a different directory.
    auto e = make_entry(dir("e", 0701));
    kofrel_entry_set_mtime(e.get(), 2, 0);
    EXPECT_EQ(write_entry(w.get(), e.get(), "").header, KOFREL_OK);
    // The name "e" now belongs to a directory the writer did not make. Its mode 0755 and its time
    // must stay, so a fixup may not go by the name alone.
    ASSERT_EQ(::rename("e", "e.old"), 0);
    ASSERT_EQ(::mkdir("e", 0755), 0);
    // A link in its place is not followed, even to the same directory.
    EXPECT_EQ(write_member(w.get(), dir("f", 0777)).header, KOFREL_OK);
    ASSERT_EQ(::rename("f", "f.real"), 0);
    ASSERT_EQ(::symlink("f.real", "f"), 0);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(lstat_of("e").st_mode, S_IFDIR | 0755);
    EXPECT_NE(lstat_of("e").st_mtim.tv_sec, 2);
    // "f" asked for 0777 and had 0775 until close. It still has 0775 here: although the link led
    // to the right directory, the fixup was not applied through it.
    EXPECT_EQ(lstat_of("f.real").st_mode, S_IFDIR | 0775);
}

// ---- Long paths ----------------------------------------------------------------------

TEST_F(DiskWriter, PathsLongerThanTheSystemLimit) {
    std::string path;
    // Each round adds 101 characters, so the loop ends after 50 directories with 5050 characters,
    // above the 4096 that Linux accepts in one call.
    while (path.size() < 5000)
        path += std::string(100, 'd') + "/";
    const std::string file_path = path + "leaf";
    const std::string before = snapshot();
    char cwd_before[PATH_MAX];
    // A long path can be walked by changing the working directory, so the test records it and
    // demands the same one afterwards.
    ASSERT_NE(::getcwd(cwd_before, sizeof cwd_before), nullptr);

    auto w = new_writer(secure_flags | KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_TIME);
    auto e = make_entry(file(file_path, "deep", 0604));
    kofrel_entry_set_mtime(e.get(), 424242, 7);
    const outcome o = write_entry(w.get(), e.get(), "deep");
    EXPECT_EQ(o.header, KOFREL_OK) << o.message;
    EXPECT_EQ(o.finish, KOFREL_OK);
    // The directory lies below the long path too. Its mode and time are applied at close, which
    // must reach it again without a single call that takes the whole path.
    auto d = make_entry(dir(path + "sub", 0500));
    kofrel_entry_set_mtime(d.get(), 515151, 0);
    EXPECT_EQ(write_entry(w.get(), d.get(), "").header, KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);

    char cwd_after[PATH_MAX];
    ASSERT_NE(::getcwd(cwd_after, sizeof cwd_after), nullptr);
    EXPECT_STREQ(cwd_before, cwd_after);
    EXPECT_EQ(snapshot(), before);

    // Walk down to look at the results.
    int fd = ::open(".", O_PATH | O_DIRECTORY);
    size_t start = 0;
    // Opens one element at a time, each relative to the directory before it. The path ends in a
    // slash, so find succeeds in each round and `start` comes to rest exactly at the end. The next
    // directory is opened before the old descriptor is closed.
    while (start < path.size()) {
        const size_t end = path.find('/', start);
        const int next = ::openat(fd, path.substr(start, end - start).c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW);
        ASSERT_GE(next, 0);
        ::close(fd);
        fd = next;
        start = end + 1;
    }
    struct stat st;
    ASSERT_EQ(::fstatat(fd, "leaf", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0604);
    EXPECT_EQ(st.st_mtim.tv_sec, 424242);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(::fstatat(fd, "sub", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0500);
    EXPECT_EQ(st.st_mtim.tv_sec, 515151);
    ::close(fd);

    // A single element too long to cut is tried whole and fails.
    const outcome too_long = write_member(w.get(), file(std::string(5000, 'x'), "x"));
    // Long paths are cut at their slashes, and this name has none. It is also far above the 255
    // bytes that Linux file systems commonly allow for one element.
    EXPECT_EQ(too_long.header, KOFREL_FAILED);
}

TEST_F(DiskWriter, LongPathThroughALinkIsRefused) {
    ASSERT_EQ(::symlink("../outside", "l"), 0);
    const std::string before = snapshot();
    // The link is the very first element of a path of 5052 characters. The guard must hold for
    // long paths walked in pieces, from the first piece on; otherwise the directories would appear
    // in "outside".
    std::string path = "l/";
    while (path.size() < 5000)
        path += std::string(100, 'e') + "/";
    auto w = new_writer(secure_flags);
    const outcome o = write_member(w.get(), file(path + "x", "evil"));
    EXPECT_EQ(o.header, KOFREL_FAILED);
    EXPECT_EQ(o.message, "Cannot extract through symlink l");
    EXPECT_EQ(snapshot(), before);
}

// ---- Look-ups ---------------------------------------------------------------------------

TEST_F(DiskWriter, StandardLookup) {
    auto w = new_writer(0);
    // A new writer answers with the id it is given, whatever the name. This fixes the starting
    // point, so that the 0 after the next call is known to come from the system's user list.
    EXPECT_EQ(kofrel_write_disk_uid(w.get(), "root", 99), 99) << "trivial before";
    ASSERT_EQ(kofrel_write_disk_set_standard_lookup(w.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_write_disk_uid(w.get(), "root", 99), 0);
    EXPECT_EQ(kofrel_write_disk_gid(w.get(), "root", 99), 0);
    EXPECT_EQ(kofrel_write_disk_uid(w.get(), nullptr, 42), 42);
    EXPECT_EQ(kofrel_write_disk_uid(w.get(), "", 42), 42);
    // An unknown name is cached as unknown: every entry keeps its own id.
    EXPECT_EQ(kofrel_write_disk_uid(w.get(), "no-such-user-kofrel", 1001), 1001);
    // A second id for the same unknown name: a cache that stored the first answer instead of
    // "unknown" would return 1001 here and give one entry's owner to another.
    EXPECT_EQ(kofrel_write_disk_uid(w.get(), "no-such-user-kofrel", 2002), 2002);
    EXPECT_EQ(kofrel_write_disk_gid(w.get(), "no-such-group-kofrel", 3003), 3003);
    EXPECT_EQ(kofrel_write_disk_gid(w.get(), "no-such-group-kofrel", 4004), 4004);
    // Replacing the look-ups releases the caches installed before.
    ASSERT_EQ(kofrel_write_disk_set_standard_lookup(w.get()), KOFREL_OK);
    // The answer must come from the new look-up, since the caches of the first one are gone.
    EXPECT_EQ(kofrel_write_disk_uid(w.get(), "root", 99), 0);
}

// A counter outside the test, since count_cleanup ignores the pointer it is given. The test sets
// it to 0 first, so it can be repeated in one process.
int cleanups_called = 0;
void count_cleanup(void *) { ++cleanups_called; }

TEST_F(DiskWriter, LookupCleanupsRunAtFinish) {
    cleanups_called = 0;
    // A plain handle without the owning pointer, because the test itself ends the writer's life
    // with kofrel_write_finish and checks its status.
    kofrel_handle *w = kofrel_write_disk_new();
    int data = 0;
    kofrel_write_disk_set_user_lookup(w, &data, map_names, count_cleanup);
    kofrel_write_disk_set_group_lookup(w, &data, map_names, count_cleanup);
    EXPECT_EQ(kofrel_write_disk_uid(w, "mapped", 1), 4321);
    EXPECT_EQ(kofrel_write_finish(w), KOFREL_OK);
    // One call for each look-up: the user and group look-ups were given the same data, and each
    // still gets its own cleanup.
    EXPECT_EQ(cleanups_called, 2);
}

// ---- Guarded open -------------------------------------------------------------------------

TEST_F(DiskWriter, GuardedOpen) {
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::symlink("real", "link"), 0);
    write_file("real/f", "f");
    const resolve_rules strict{true, true};
    int fd = kofrel::disk_open(AT_FDCWD, "real/f", O_RDONLY, 0, strict);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The final element is never followed under the rules.
    ASSERT_EQ(::symlink("f", "real/g"), 0);
    // "g" points to a file in its own directory, so the path would not climb out. It is refused
    // just because its final element is a link.
    EXPECT_LT(kofrel::disk_open(AT_FDCWD, "real/g", O_RDONLY, 0, strict), 0);
    EXPECT_EQ(errno, ELOOP);
    // With openat2, a link inside the path and a climb out are refused too.
    errno = 0;
    fd = kofrel::disk_open(AT_FDCWD, "link/f", O_RDONLY, 0, strict);
    // The answer to link/f tells whether the kernel has openat2. Only then are the stricter
    // results demanded: ELOOP for a link on the way, and EXDEV for real/../../sentinel, which
    // climbs from dest to its parent.
    if (fd < 0) {
        EXPECT_EQ(errno, ELOOP);
        EXPECT_LT(kofrel::disk_open(AT_FDCWD, "real/../../sentinel", O_RDONLY, 0, strict), 0);
        EXPECT_EQ(errno, EXDEV);
    } else {
        ::close(fd);
        std::printf("note: this kernel has no openat2; only the final element is guarded\n");
    }
    // Without it, only the final element is guarded.
    kofrel::disk_disable_openat2(true);
    // The same path that openat2 refuses is opened here. Callers on the fallback therefore cannot
    // rely on disk_open for links among the directories.
    fd = kofrel::disk_open(AT_FDCWD, "link/f", O_RDONLY, 0, strict);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // Paths above the system's limit are opened piece by piece.
    const std::string element(200, 'q');
    std::string deep;
    int dirfd = ::open(".", O_PATH | O_DIRECTORY);
    // Each round adds 201 characters, which makes 25 directories and 5025 characters. They are
    // made relative to a descriptor, because no single call would accept the whole path.
    while (deep.size() < 5000) {
        ASSERT_EQ(::mkdirat(dirfd, element.c_str(), 0755), 0);
        const int next = ::openat(dirfd, element.c_str(), O_PATH | O_DIRECTORY);
        ::close(dirfd);
        dirfd = next;
        deep += element + "/";
    }
    ::close(dirfd);
    for (bool with_openat2 : {true, false}) {
        kofrel::disk_disable_openat2(!with_openat2);
        fd = kofrel::disk_open_long(AT_FDCWD, deep.c_str(), O_RDONLY | O_DIRECTORY, strict);
        EXPECT_GE(fd, 0) << with_openat2;
        struct stat st;
        EXPECT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ::close(fd);
    }
}

// ---- Hostile entries ------------------------------------------------------------------------

// One hostile case: entries written in order, the expectation for the
// entry marked `checked` (the others may succeed), and the flags.
struct hostile_step {
    // Status and message count only when `checked` is set. For other entries the test asks for no
    // more than a header status of KOFREL_WARN or better.
    member entry;
    bool checked = false;
    int status = KOFREL_OK;
    const char *message = "";
};
struct hostile_case {
    const char *name;
    std::vector<hostile_step> steps;
    int flags = secure_flags;
};

// An entry whose header must give exactly this status and message.
hostile_step refused(member s, const char *message, int status = KOFREL_FAILED) {
    return {std::move(s), true, status, message};
}
// An entry that prepares the ground, such as the link that a later entry tries to pass through.
hostile_step allowed(member s) { return {std::move(s), false}; }

std::vector<hostile_case> hostile_cases(const std::string &parent) {
    /* Absolute names point into the test's own parent directory, so that a
     * failure shows there rather than anywhere on the system. */
    static std::string sentinel_abs;
    static std::string parent_abs;
    static std::string parent_dir;
    // Assigned at each call and not where they are declared: the suite runs once per parameter,
    // each time with another parent, and a static initializer would keep the first one.
    sentinel_abs = parent + "/sentinel";
    parent_abs = parent + "/x";
    parent_dir = parent;
    // Most cases first place a link and then try to use it. In "link-chain" "cur" is dest and
    // "par" is cur/.., its parent, so par/sentinel would be the real sentinel. In
    // "link-below-checked-directories" the three climbs from p/q lead to the same place, after p
    // and p/q have passed their checks.
    std::vector<hostile_case> cases = {
        {"dotdot", {refused(file("../x", "evil"), "Path contains '..'")}},
        {"inner-dotdot", {refused(file("a/../../x", "evil"), "Path contains '..'")}},
        {"absolute", {refused(file(parent_abs, "evil"), "Path is absolute")}},
        {"root-dotdot", {refused(dir("/.."), "Path contains '..'")}},
        {"dot-dotdot", {refused(dir("./.."), "Path contains '..'")}},
        {"link-to-outside",
         {allowed(symlink_to("l", "..")), refused(file("l/x", "evil"),
                                                   "Cannot extract through symlink l")}},
        {"absolute-link",
         {allowed(symlink_to("l", parent_dir.c_str())),
          refused(file("l/x", "evil"), "Cannot extract through symlink l")}},
        {"link-to-dotdot-then-dir",
         {allowed(symlink_to("up", "..")),
          refused(dir("up/d"), "Cannot extract through symlink up"),
          refused(file("up/d/f", "evil"), "Cannot extract through symlink up")}},
        {"link-chain",
         {allowed(symlink_to("cur", ".")), allowed(symlink_to("par", "cur/..")),
          refused(file("par/x", "evil"), "Cannot extract through symlink par"),
          refused(file("par/sentinel", "evil"), "Cannot extract through symlink par")}},
        {"link-with-slash",
         {allowed(symlink_to("x/", "..")),
          refused(file("x/sentinel", "evil"), "Cannot extract through symlink x")}},
        {"hardlink-absolute",
         {refused(hardlink_to("h", sentinel_abs.c_str()), "Hard-link target is absolute"),
          refused(hardlink_to("h2", sentinel_abs.c_str(), "evil"),
                  "Hard-link target is absolute")}},
        {"hardlink-climbing",
         {refused(hardlink_to("h", "../sentinel"), "Path contains '..'"),
          refused(hardlink_to("h2", "a/../../sentinel", "evil"), "Path contains '..'")}},
        {"hardlink-to-outside-symlink",
         {allowed(symlink_to("s", "../sentinel")),
          refused(hardlink_to("h", "s", "evil"),
                  "Refusing to write data through hard link to 's'"),
          allowed(hardlink_to("h3", "s")),
          refused(file("h3/x", "evil"), "Cannot extract through symlink h3")}},
        {"hardlink-through-symlink-dir",
         {allowed(symlink_to("l", "..")),
          refused(hardlink_to("h", "l/sentinel"), "Cannot extract through symlink l")}},
        {"dir-replaced-by-link",
         {allowed(dir("d", 0777)), allowed(symlink_to("d", "..")),
          refused(file("d/sentinel", "evil"), "Cannot extract through symlink d")},
         secure_flags | KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_TIME},
        {"link-below-checked-directories",
         {allowed(dir("p/q")), allowed(symlink_to("p/q/r", "../../..")),
          refused(file("p/q/r/sentinel", "evil"), "Cannot extract through symlink p/q/r"),
          allowed(file("p/q/ok", "fine")),
          refused(dir("p/q/r/d"), "Cannot extract through symlink p/q/r")}},
        {"existing-dir-replaced-by-link",
         {allowed(dir(".", 0777)), allowed(dir("e", 0700)), allowed(symlink_to("e", ".."))},
         secure_flags | KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_TIME},
        {"mode-07777", {allowed(file("m", "x", 07777)), allowed(dir("md", 07777))},
         secure_flags | KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_OWNER},
        {"hardlink-to-itself",
         {allowed(file("self", "data")), allowed(hardlink_to("self", "self")),
          allowed(hardlink_to("self", "./self"))},
         secure_flags | KOFREL_EXTRACT_UNLINK},
    };
    std::string long_path;
    // Fifty elements of 99 letters and a slash give exactly 5000 characters. The second long case
    // hides its ".." behind them, so the check has to cover the whole path and not only the part
    // that fits into one call.
    while (long_path.size() < 5000)
        long_path += std::string(99, 'L') + "/";
    cases.push_back({"path-of-5000-bytes", {allowed(file(long_path + "x", "deep"))}});
    cases.push_back({"long-path-dotdot",
                     {refused(file(long_path + "../../x", "evil"), "Path contains '..'")}});
    return cases;
}

class HostileEntries : public DiskWriter, public ::testing::WithParamInterface<bool> {};

TEST_P(HostileEntries, LeaveTheParentAlone) {
    // The parameter says whether openat2 may be used, so each case runs with the kernel's own path
    // rules and with the writer's fallback.
    kofrel::disk_disable_openat2(!GetParam());
    for (const hostile_case &c : hostile_cases(parent_)) {
        SCOPED_TRACE(c.name);
        const std::string before = snapshot();
        {
            // The writer lives in a block of its own, so it is gone before the tree is compared
            // and before dest is removed.
            auto w = new_writer(c.flags);
            for (const hostile_step &step : c.steps) {
                // Cut to 60 characters, because the paths of the last two cases would fill the
                // report with 5000.
                SCOPED_TRACE(step.entry.path.substr(0, 60));
                auto e = make_entry(step.entry);
                // Each entry gets the time 1. In the cases that restore times, one that reached
                // the parent or the sentinel would stand out in the comparison.
                kofrel_entry_set_mtime(e.get(), 1, 0);
                const outcome o = write_entry(w.get(), e.get(), step.entry.data);
                if (step.checked) {
                    EXPECT_EQ(o.header, step.status);
                    EXPECT_EQ(o.message, step.message);
                } else {
                    EXPECT_GE(o.header, KOFREL_WARN) << o.message;
                }
            }
            // Modes and times of directories are applied here, so the close is part of the
            // attempt, and the snapshot is compared only after it.
            EXPECT_EQ(kofrel_write_close(w.get()), KOFREL_OK);
        }
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(read_file(parent_ + "/sentinel"), "precious\n");
        // A fresh extraction directory for the next case.
        ASSERT_EQ(::chdir(parent_.c_str()), 0);
        remove_tree(dest_);
        ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
        // The old dest was deleted, so the process has to enter the new one by its absolute path
        // before the next case uses relative names.
        ASSERT_EQ(::chdir(dest_.c_str()), 0);
    }
}

// The names become the end of the test names, so a failure shows at once which way of opening
// paths it belongs to.
INSTANTIATE_TEST_SUITE_P(OpenPaths, HostileEntries, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "openat2" : "fallback"; });

} // namespace
