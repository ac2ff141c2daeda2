/*
 * Helpers of the disk writer tests: entries described as members, a writer
 * per test, writing one member and collecting what each call answered,
 * and reading back what landed on disk.
 */
#ifndef KOFREL_WRITE_DISK_TEST_UTIL_H_INCLUDED
#define KOFREL_WRITE_DISK_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kofrel.h"
#include "kofrel_write_disk_private.h"

namespace disk_test {

inline bool is_root() { return ::geteuid() == 0; }

// ---- Entries ---------------------------------------------------------------

struct member {
    std::string path;
    mode_t mode = KOFREL_TYPE_REG | 0644;
    std::string data;
    // Only the pointer is stored, so the string must stay alive until make_entry has read it; the
    // same holds for hardlink.
    const char *symlink = nullptr;
    const char *hardlink = nullptr;
    bool sized = true; // the entry carries a size (data.size())
    // Zero is a real time (the epoch), so -1 marks "not set"; a time before 1970 can't be
    // described this way.
    int64_t mtime = -1; // set when not negative
    // Zero is a real owner here, so make_entry skips only negative ids.
    int64_t uid = -1, gid = -1;
};

// The mode must hold both the type and the permission bits; the helpers below OR the two together,
// as in KOFREL_TYPE_DIR | 0755.
inline member special(std::string path, mode_t mode) {
    member s;
    s.path = std::move(path);
    s.mode = mode;
    return s;
}
inline member file(std::string path, std::string data = "", mode_t perm = 0644) {
    member s = special(std::move(path), KOFREL_TYPE_REG | perm);
    s.data = std::move(data);
    return s;
}
inline member dir(std::string path, mode_t perm = 0755) {
    return special(std::move(path), KOFREL_TYPE_DIR | perm);
}
inline member symlink_to(std::string path, const char *target) {
    member s = special(std::move(path), KOFREL_TYPE_LNK | 0777);
    s.symlink = target;
    return s;
}
// The entry keeps the regular file type, and its data may be non-empty, which describes a hard
// link that carries contents of its own.
inline member hardlink_to(std::string path, const char *target, std::string data = "") {
    member s = file(std::move(path), std::move(data));
    s.hardlink = target;
    return s;
}

inline kofrel_entry_ptr make_entry(const member &s) {
    kofrel_entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), s.path.c_str());
    kofrel_entry_set_mode(e.get(), s.mode);
    // With data "abc" the entry says 3. When sized is false it gets no size, yet write_member
    // still sends the three bytes.
    if (s.sized)
        kofrel_entry_set_size(e.get(), static_cast<int64_t>(s.data.size()));
    if (s.symlink != nullptr)
        kofrel_entry_copy_symlink(e.get(), s.symlink);
    if (s.hardlink != nullptr)
        kofrel_entry_copy_hardlink(e.get(), s.hardlink);
    if (s.mtime >= 0)
        kofrel_entry_set_mtime(e.get(), s.mtime, 0);
    if (s.uid >= 0)
        kofrel_entry_set_uid(e.get(), s.uid);
    if (s.gid >= 0)
        kofrel_entry_set_gid(e.get(), s.gid);
    return e;
}

struct outcome {
    int header = 0;
    int data = KOFREL_OK;
    int finish = KOFREL_OK;
    // A failing finish shows only in its code, since the message is taken before that call.
    std::string message; // the header's message, or the data call's on failure
};

// The result of the closing call is dropped here, so a test that needs it has to release the
// pointer and finish the handle itself.
struct disk_writer_deleter {
    void operator()(kofrel_handle *h) const noexcept { kofrel_write_finish(h); }
};
using writer_ptr = std::unique_ptr<kofrel_handle, disk_writer_deleter>;

inline writer_ptr new_writer(int flags) {
    writer_ptr w(kofrel_write_disk_new());
    kofrel_write_disk_set_options(w.get(), flags);
    return w;
}

// Returns a copy, so the text stays valid whatever later happens to the handle.
inline std::string message_of(kofrel_handle *h) {
    return h->error_text != nullptr ? std::string(h->error_text) : std::string();
}

// Entry and data come separately, so a test can pass data whose length disagrees with the entry's
// size.
inline outcome write_entry(kofrel_handle *w, kofrel_entry *e, const std::string &data) {
    outcome o;
    o.header = kofrel_write_header(w, e);
    o.message = message_of(w);
    // A warning still lets the data through. After a worse header, or with no data, the data
    // result stays KOFREL_OK, so it means something only together with header.
    if (o.header >= KOFREL_WARN && !data.empty()) {
        o.data = static_cast<int>(kofrel_write_data_block(w, data.data(), data.size(), 0));
        if (o.data != KOFREL_OK)
            o.message = message_of(w);
    }
    // Called even when the header or the data failed, so finish always holds a real answer.
    o.finish = kofrel_write_finish_entry(w);
    return o;
}

inline outcome write_member(kofrel_handle *w, const member &s) {
    auto e = make_entry(s);
    return write_entry(w, e.get(), s.data);
}

// ---- Files on disk ---------------------------------------------------------

inline std::string read_file(const std::string &path) {
    std::string out;
    // O_NOFOLLOW makes a symlink as the last path component unreadable instead of returning its
    // target's contents; links in parent directories are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return "<unreadable>";
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// The mode counts only when the file is created, and the umask trims it; an existing file is
// truncated and keeps its mode. A failed ASSERT leaves only this helper, and the calling test runs
// on.
inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// A failed lstat gives st_mode 0, which matches none of the S_IS* checks.
inline struct stat lstat_of(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// A dangling symlink counts as existing, because the link itself is examined.
inline bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string link_text(const std::string &path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating NUL, so the length has to come from n.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Removes a tree of any depth, walking with descriptors.
inline void remove_tree_at(int dirfd, const char *name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    // Owner access is restored first, since a directory left with a mode such as 0000 could not be
    // listed or emptied by an ordinary user.
    if (S_ISDIR(st.st_mode)) {
        ::fchmodat(dirfd, name, 0700, 0);
        const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd >= 0) {
            DIR *d = ::fdopendir(fd);
            // Names are gathered before anything is deleted, because removing entries during a
            // readdir scan may change what it returns.
            std::vector<std::string> names;
            while (dirent *de = ::readdir(d)) {
                const std::string n = de->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            // Each level passes a single name relative to fd, so no path grows towards PATH_MAX.
            // The stream owns fd and must stay open until this loop ends.
            for (const auto &n : names)
                remove_tree_at(fd, n.c_str());
            ::closedir(d);
        }
        ::unlinkat(dirfd, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(dirfd, name, 0);
    }
}

inline void remove_tree(const std::string &path) { remove_tree_at(AT_FDCWD, path.c_str()); }

// Everything about a directory's members that extraction must not touch:
// names, types, modes, owners, sizes, link counts, times, contents.
inline std::string describe_tree(const std::string &dir, const std::string &skip) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *de = ::readdir(d))
            names.emplace_back(de->d_name);
        ::closedir(d);
    }
    // readdir gives no fixed order; sorting lets two snapshots of an unchanged tree compare equal
    // as strings.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto &name : names) {
        // The parent lies outside the tree, while "." stays in and records the directory's own
        // mode, owner and times.
        if (name == "..")
            continue;
        const std::string path = dir + "/" + name;
        const struct stat st = lstat_of(path);
        if (name == skip) { // the extraction directory itself changes
            out += name + " type=" + std::to_string(st.st_mode & S_IFMT) + "\n";
            continue;
        }
        // The mode is printed in decimal, type bits included: a regular file with 0644 shows as
        // 33188.
        out += name + " mode=" + std::to_string(st.st_mode) + " uid=" + std::to_string(st.st_uid) +
               " gid=" + std::to_string(st.st_gid) + " nlink=" + std::to_string(st.st_nlink);
        // Nanoseconds are not padded, so 5 ns after second 7 reads "7.5"; fit for comparing, not
        // for reading as a decimal fraction.
        out += " size=" + std::to_string(st.st_size) + " mtime=" +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            out += " data=" + read_file(path);
        if (S_ISLNK(st.st_mode))
            out += " link=" + link_text(path);
        // Descending into "." would describe the same directory again without end.
        if (S_ISDIR(st.st_mode) && name != ".")
            out += " {" + describe_tree(path, "") + "}";
        out += "\n";
    }
    return out;
}

// ---- Child processes ---------------------------------------------------------

// Runs `body` in a child process (which may end itself with _exit(3) when
// it cannot set itself up).  The child's own failures are printed by the
// child and reported through its exit status as a failure of `what`.
inline void in_child(const char *what, const std::function<void()> &body) {
    // Changes the body makes to process state, such as ids, umask or working directory, end with
    // the child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return from here, or it would carry on with the parent's remaining tests;
    // _exit also skips the exit handlers inherited from the parent.
    if (pid == 0) {
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here, as it has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << what << " failed (see its output)";
}

} // namespace disk_test

#endif /* KOFREL_WRITE_DISK_TEST_UTIL_H_INCLUDED */
