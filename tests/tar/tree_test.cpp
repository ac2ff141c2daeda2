// The directory tree walker: visit order, path forms, deep trees, the link
// policies of the create modes, the file-system boundary, directories that
// change under the walker, error visits and the return to the start.
//
// The walker changes the working directory; every test starts in a fresh
// temporary directory and the fixture returns to the original one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tree.h"

namespace {

using lines = std::vector<std::string>;

/* ---- File-system helpers ---------------------------------------------- */

struct file_id {
    // Inode numbers are unique only within one file system, so the device has to take part in each
    // comparison. Two names of one file, such as hard links, compare equal.
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &) const = default;
};

// Fills *id and returns true, or returns false and leaves *id as it was when the path cannot be
// examined. By default a symbolic link is identified as itself; with follow set, the id is that of
// its target.
bool identify(const std::string &path, file_id *id, bool follow = false) {
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

// Compares places by identity instead of by path text, so two visits to the same directory are
// equal however it was reached. A failed lookup is recorded as a test failure and yields the zero
// id.
file_id working_directory() {
    file_id id;
    EXPECT_TRUE(identify(".", &id, true));
    return id;
}

// Works relative to a descriptor, so a tree whose full path exceeds PATH_MAX can be removed as
// well. One descriptor per level stays open during the recursion. A name that does not exist is
// passed over silently, which lets callers list names that only some of their cases create.
void remove_tree_at(int dirfd, const char *name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    // The status was taken without following links, so a link to a directory ends here: the link
    // goes and its target stays.
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(dirfd, name, 0);
        return;
    }
    // Tests take permissions away from directories; without read, write and search permission for
    // the owner the directory could not be listed or emptied below.
    fchmodat(dirfd, name, 0700, 0);
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // closedir closes the descriptor its stream was made from. The stream gets a duplicate so
        // that fd remains open for the recursive calls, which name the children relative to it.
        DIR *stream = fdopendir(dup(fd));
        std::vector<std::string> names;
        // The names are gathered before anything is deleted, because what readdir delivers while
        // entries are being removed is not defined. If no stream could be opened, the loop is
        // skipped and the list stays empty.
        while (stream != nullptr) {
            const dirent *d = readdir(stream);
            if (d == nullptr)
                break;
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
        }
        if (stream != nullptr)
            closedir(stream);
        for (const std::string &child : names)
            remove_tree_at(fd, child.c_str());
        close(fd);
    }
    unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Creates each prefix in turn: "a/b/c" makes "a", then "a/b", then "a/b/c", where the last round
// has slash == npos and substr takes the whole path. Errors are ignored, so directories that exist
// already are fine, and so is the empty first prefix of an absolute path.
void make_dirs(const std::string &path) {
    for (size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

// An existing file is truncated and rewritten. The parent directory has to exist already, so tests
// call make_dirs first.
void make_file(const std::string &path, const std::string &bytes = "data") {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// The target comes first, as for symlink(), and is stored as given. A relative target is therefore
// resolved from the directory that holds the link: make_link("real/f", "top/lfile") leads to
// top/real/f.
void make_link(const std::string &target, const std::string &path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

/* The names of a directory in the order its stream delivers them. */
lines stream_order(const std::string &dir) {
    lines names;
    DIR *stream = opendir(dir.c_str());
    // A fatal ASSERT needs a function that returns void, so a failed opendir is only recorded
    // here; the loop and the closedir below test for null themselves.
    EXPECT_NE(stream, nullptr);
    while (const dirent *d = stream != nullptr ? readdir(stream) : nullptr)
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    if (stream != nullptr)
        closedir(stream);
    return names;
}

// "top/a" gives "top", "top" gives "." and "/tmp" gives "/". The check after a post-ascent visit
// uses it to name the directory the walker should be back in.
std::string dirname_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* ---- A client of the walker ------------------------------------------- */

/* Walks like the create modes do: the link policy ('P', 'H' or 'L'), the
 * file-system boundary and -n decide which directories are entered.  Every
 * visit is logged as "<kind> <path>" (R regular, D post-descent, A
 * post-ascent, E error with errno, F fatal with errno); the walker's
 * promises about the working directory are checked at each visit. */
struct walk_options {
    // 'P' enters no links, 'L' enters links to directories wherever they are met, and 'H' treats
    // the root like 'L' and what lies below it like 'P'.
    char follow = 'P';
    bool one_filesystem = false;
    bool no_recursion = false;
    tree_order order = tree_order::as_listed;
    // Consulted last, for directories that the link policy, the boundary and no_recursion would
    // let in. An empty function agrees to all of them.
    std::function<bool(const std::string &path)> descend_if;
    // Called after the client has asked to descend but before the next tree_next, so a test can
    // change the file system between the request and the descent. It runs for error visits too.
    std::function<void(tree *t, int visit)> after_visit;
    // Ends a walk that would otherwise go round in a loop; reaching it is recorded as a problem.
    size_t max_visits = 100000;
};

struct walk_result {
    lines visits;
    lines problems; /* broken promises of the walker */
    // 0 after a walk that ran to its end. After a fatal error, or when max_visits cut the walk
    // short, it holds the code of the visit that stopped it.
    int last_visit = 0;

    // Needs the whole logged line, including the error text of E and F visits; has_prefix serves
    // where that text may vary.
    bool has(const std::string &visit) const {
        return std::find(visits.begin(), visits.end(), visit) != visits.end();
    }
    bool has_prefix(const std::string &prefix) const {
        return std::any_of(visits.begin(), visits.end(),
                           [&](const std::string &v) { return v.rfind(prefix, 0) == 0; });
    }
    // Drops the kind and the blank after it, so "R top/a" becomes "top/a"; for E and F the error
    // text stays attached. Being a set, the result loses the order and merges repeated visits,
    // which suits tests that must not depend on the directory order.
    std::set<std::string> of_kind(char kind) const {
        std::set<std::string> paths;
        for (const std::string &v : visits)
            if (v[0] == kind)
                paths.insert(v.substr(2));
        return paths;
    }
    // The log shown when an expectation fails. Problems carry the prefix "! ", which the tests
    // that get the log from a child process search for.
    std::string text() const {
        std::string all;
        for (const std::string &v : visits)
            all += v + "\n";
        for (const std::string &p : problems)
            all += "! " + p + "\n";
        return all;
    }
};

// Runs one walk. For each visit it logs, checks the walker's promises, decides whether to descend,
// and then calls the test's hook. The checks come before the hook because hooks rename or remove
// files, after which the paths would no longer name what the walker saw.
class walker_client {
  public:
    walker_client(std::string root, std::string start, walk_options options)
        : root_(std::move(root)), start_(std::move(start)), options_(std::move(options)) {
        // The walker reports "dir//" as "dir", and check() compares reported paths with this
        // string, so trailing slashes are cut off. The size test keeps "/" from becoming empty.
        root_path_ = root_;
        while (root_path_.size() > 1 && root_path_.back() == '/')
            root_path_.pop_back();
        // Taken at construction, so the client has to be created while the process is in the
        // starting directory, and start has to be the absolute path of that same directory.
        identify(".", &start_id_, true);
    }

    walk_result run() {
        // The tree is closed when run() returns, after the comparison with start_id_ below. That
        // comparison thus judges the return made by the walk itself, not one made by closing.
        tree_ptr t(tree_open(root_.c_str(), options_.order));
        walk_result result;
        // A copy, since 'H' turns into 'P' after the root has been dealt with.
        char mode = options_.follow;
        bool have_device = false;
        dev_t first_device = 0;
        int visit;
        while ((visit = tree_next(t.get())) != 0) {
            if (result.visits.size() == options_.max_visits) {
                result.problems.push_back("the walk does not end");
                break;
            }
            const std::string path = tree_current_path(t.get());
            log(&result, visit, path, tree_errno(t.get()));
            check(&result, t.get(), visit, path);
            if (visit == TREE_VISIT_REGULAR) {
                // Null when the file could not be examined, for instance because it has vanished;
                // then there is no request to descend.
                const struct stat *link_status = tree_current_lstat(t.get());
                if (link_status != nullptr) {
                    char policy = mode;
                    // The first regular visit is the root, the one place where 'H' follows a link.
                    // With "rootlink" leading to "top", the root is entered under 'L', while the
                    // link "rootlink/ldir" is later judged under 'P' and left alone.
                    if (mode == 'H') {
                        mode = 'P';
                        policy = 'L';
                    }
                    bool candidate = false;
                    const struct stat *used = nullptr;
                    if (policy == 'L') {
                        candidate = tree_current_is_dir(t.get());
                        used = tree_current_stat(t.get());
                    }
                    // Reached under 'P', and under 'L' when the target cannot be examined. A
                    // dangling link is then judged by its own status, is no physical directory,
                    // and so is visited without being entered.
                    if (used == nullptr) {
                        candidate = tree_current_is_physical_dir(t.get());
                        used = link_status;
                    }
                    // The root sets the device that later entries are compared with and is not
                    // itself held to the boundary. For the others the device comes from used, so a
                    // followed link counts as being on the file system of its target.
                    if (!have_device) {
                        first_device = link_status->st_dev;
                        have_device = true;
                    } else if (options_.one_filesystem && candidate &&
                               used->st_dev != first_device) {
                        candidate = false;
                    }
                    // tree_descend only registers the wish; the directory is entered by a later
                    // tree_next, which reports success as a post-descent visit and failure as an
                    // error visit.
                    if (candidate && !options_.no_recursion &&
                        (!options_.descend_if || options_.descend_if(path)))
                        tree_descend(t.get());
                }
            }
            if (options_.after_visit)
                options_.after_visit(t.get(), visit);
            // A further tree_next after a fatal visit would end the process, as
            // MovedDirectoryStopsTheWalk shows.
            if (visit == TREE_VISIT_ERROR_FATAL)
                break;
        }
        result.last_visit = visit;
        // Applies to walks that reached their natural end. After a break the walker may still be
        // anywhere in the tree until it is closed.
        if (visit == 0 && !(working_directory_id() == start_id_))
            result.problems.push_back("the walk did not return to the starting directory");
        return result;
    }

  private:
    static void log(walk_result *result, int visit, const std::string &path, int error) {
        switch (visit) {
        case TREE_VISIT_REGULAR:
            result->visits.push_back("R " + path);
            break;
        case TREE_VISIT_POSTDESCENT:
            result->visits.push_back("D " + path);
            break;
        case TREE_VISIT_POSTASCENT:
            result->visits.push_back("A " + path);
            break;
        case TREE_VISIT_ERROR_DIR:
            result->visits.push_back("E " + path + " " + std::strerror(error));
            break;
        case TREE_VISIT_ERROR_FATAL:
            result->visits.push_back("F " + path + " " + std::strerror(error));
            break;
        default:
            // A code not known here is logged with its number, so a comparison with the expected
            // visits fails and shows what came.
            result->visits.push_back("? " + std::to_string(visit));
            break;
        }
    }

    /* The path as seen from the starting directory, when short enough. */
    bool from_start(const std::string &path, std::string *full) const {
        *full = path[0] == '/' ? path : start_ + "/" + path;
        // PATH_MAX counts the terminating null byte, so a path of exactly that length is already
        // too long. Callers skip their check when this is false, since the system calls could not
        // take the path.
        return full->size() < PATH_MAX;
    }

    // Reports no test failure, unlike working_directory(). If "." cannot be examined the id stays
    // zero, which differs from the id of a real directory and so turns up as a problem in the
    // comparison.
    static file_id working_directory_id() {
        file_id id;
        identify(".", &id, true);
        return id;
    }

    // Compares where the walker is with where the reported path says it should be. The conditions
    // are chained so that a path too long to use, or one that no longer exists, leads to no
    // verdict instead of a false problem.
    void check(walk_result *result, tree *t, int visit, const std::string &path) const {
        std::string full;
        file_id expected, seen;
        if (visit == TREE_VISIT_REGULAR && from_start(path, &full) && identify(full, &expected)) {
            // The access path is relative to the walker's present directory, the full path to the
            // start. Both are looked up without following links, so a link has to match as the
            // link itself.
            if (!identify(tree_current_access_path(t), &seen) || !(seen == expected))
                result->problems.push_back("access path of " + path + " names another file");
        }
        // Links are followed for the expected id, because under 'L' the directory may have been
        // entered through one and the working directory is then the target.
        if (visit == TREE_VISIT_POSTDESCENT && from_start(path, &full) &&
            identify(full, &expected, true) && !(working_directory_id() == expected))
            result->problems.push_back("not inside " + path + " after entering it");
        // The last visit of a walk is a post-ascent with an empty path. It has no parent to
        // compare with; run() checks the return to the start instead.
        if (visit == TREE_VISIT_POSTASCENT && !path.empty()) {
            const bool root_directory = path == root_path_;
            // The root is entered in one step, so leaving "a/b/c" as a root must lead back to the
            // start and not to "a/b". Below the root the parent is the one in the reported path:
            // after "top/ldir" the walker has to be in "top", wherever the link led.
            if (root_directory
                    ? !(working_directory_id() == start_id_)
                    : from_start(dirname_of(path), &full) && identify(full, &expected, true) &&
                          !(working_directory_id() == expected))
                result->problems.push_back("not in the parent after leaving " + path);
        }
    }

    std::string root_;
    std::string root_path_;
    std::string start_;
    file_id start_id_;
    walk_options options_;
};

/* ---- Fixture ------------------------------------------------------------ */

class TreeWalk : public testing::Test {
  protected:
    // The original directory is kept as a descriptor, so that the way back does not depend on a
    // path. Each test then begins inside its own empty directory.
    void SetUp() override {
        original_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(original_, 0);
        // mkdtemp writes the chosen name over the X's in place, which is why the string is not
        // const.
        std::string pattern = testing::TempDir() + "tree_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        char resolved[PATH_MAX];
        // An absolute path without links stays valid while the walker moves about, whereas a
        // relative temporary directory would stop working after the chdir below.
        ASSERT_NE(realpath(pattern.c_str(), resolved), nullptr);
        base_ = resolved;
        ASSERT_EQ(chdir(base_.c_str()), 0);
    }
    // Leaves the temporary directory before deleting it. The first step is an EXPECT so that the
    // cleanup still runs when it fails.
    void TearDown() override {
        EXPECT_EQ(fchdir(original_), 0);
        remove_tree_at(AT_FDCWD, base_.c_str());
        close(original_);
    }

    // Passes base_ as the start, so the working directory has to be base_ when this is called.
    // Tests that start elsewhere build a walker_client themselves.
    walk_result walk(const std::string &root, walk_options options = {}) {
        return walker_client(root, base_, std::move(options)).run();
    }

    // Hooks run while the walker is somewhere inside the tree, so they need absolute paths;
    // "top/gone" would be looked up in the wrong directory there.
    std::string at(const std::string &relative) const { return base_ + "/" + relative; }

    /* Runs body in a child process, without privileges when started as the
     * super-user (so that permissions apply), and returns what it printed. */
    std::string in_unprivileged_child(const std::function<std::string()> &body) {
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        if (geteuid() == 0) {
            // mkdtemp gives access to the owner alone. Once the child has changed its user it
            // could neither enter the directory nor create anything in it.
            EXPECT_EQ(chmod(base_.c_str(), 0777), 0);
        }
        // Lowered limits, a changed user and a changed working directory cannot all be undone, so
        // they are confined to a process that ends with the body.
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[0]);
            std::string text;
            // The user id is given up last: without the super-user's rights the two group calls
            // before it would be refused.
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                text = "cannot drop privileges";
            else
                text = body();
            (void)!write(pipe_fds[1], text.data(), text.size());
            // Leaves without the exit handlers and buffered output inherited from the test
            // program. The status is 0 whatever body found, so its findings have to be in the
            // returned text.
            _exit(0);
        }
        // While the parent holds a write end of its own, the read loop below would never see the
        // end of the data.
        close(pipe_fds[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        // The pipe is emptied before waitpid. The other way round, a child with more text than the
        // pipe holds would block in write while the parent waits for it to exit.
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(pipe_fds[0]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        // Catches a child that crashed or was killed, which would otherwise show only as missing
        // text.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return text;
    }

    int original_ = -1;
    std::string base_;
};

using TreeWalkDeathTest = TreeWalk;

/* ---- Paths and order ---------------------------------------------------- */

TEST_F(TreeWalk, RootPathForms) {
    make_dirs("dir/sub");
    make_file("dir/sub/f");
    make_dirs("a/b/c/d");
    const struct {
        const char *root;
        const char *first;  /* the root as reported */
        const char *child;  /* one of its children */
        const char *deeper; /* a grandchild */
    } cases[] = {
        {"dir", "dir", "dir/sub", "dir/sub/f"},   {"dir/", "dir", "dir/sub", "dir/sub/f"},
        {"dir//", "dir", "dir/sub", "dir/sub/f"}, {"./dir", "./dir", "./dir/sub", "./dir/sub/f"},
        {"a/b/c", "a/b/c", "a/b/c/d", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        const walk_result r = walk(c.root);
        EXPECT_EQ(r.visits.front(), std::string("R ") + c.first);
        EXPECT_TRUE(r.has(std::string("R ") + c.child)) << r.text();
        if (c.deeper != nullptr) {
            EXPECT_TRUE(r.has(std::string("R ") + c.deeper)) << r.text();
        }
        EXPECT_EQ(r.last_visit, 0);
        EXPECT_TRUE(r.problems.empty()) << r.text();
        // No created name starts with a dot, so a visit with this prefix could only be "." or ".."
        // reported as an entry.
        EXPECT_FALSE(r.has_prefix("R " + std::string(c.first) + "/.")) << r.text();
    }
}

TEST_F(TreeWalk, RootSlashGivesSingleSlashChildren) {
    // Lists the machine's real root directory but enters nothing below it, which keeps the walk
    // short and independent of what is installed.
    walk_options only_root;
    only_root.descend_if = [](const std::string &path) { return path == "/"; };
    const walk_result r = walk("/", only_root);
    EXPECT_TRUE(r.problems.empty()) << r.text();
    // The two indexed accesses below need these entries, so a shorter walk has to end the test
    // here.
    ASSERT_GE(r.visits.size(), 3u);
    EXPECT_EQ(r.visits[0], "R /");
    EXPECT_EQ(r.visits[1], "D /");
    for (const std::string &path : r.of_kind('R'))
        if (path != "/") {
            // A path built as root + "/" + name would read "//tmp" and have its second slash at
            // index 1; the search from there rejects that as well as anything deeper.
            EXPECT_TRUE(path[0] == '/' && path.find('/', 1) == std::string::npos) << path;
        }
    EXPECT_TRUE(r.has("R /tmp") || r.has("R /usr")) << r.text();
}

/* The visits a walk that enters every directory makes below dir: each
 * name in the order the directory's stream gives it, a subdirectory's
 * contents right after it, framed by its post-descent and post-ascent. */
void expect_depth_first(const std::string &dir, lines *expected) {
    expected->push_back("D " + dir);
    for (const std::string &name : stream_order(dir)) {
        const std::string path = dir + "/" + name;
        expected->push_back("R " + path);
        struct stat st;
        // lstat keeps links to directories from being expanded, in line with the default policy
        // 'P' of the walks this is compared with.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            expect_depth_first(path, expected);
    }
    expected->push_back("A " + dir);
}

/* Each directory's contents come right after it, depth first, and the rest
 * of the parent's names after them; asking twice to descend changes
 * nothing. */
TEST_F(TreeWalk, VisitOrder) {
    make_dirs("dir/s1/t1/u1");
    make_dirs("dir/s2/t2");
    make_dirs("dir/empty");
    for (const char *file : {"dir/f1", "dir/f2", "dir/s1/x1", "dir/s1/t1/y1", "dir/s1/t1/u1/z1",
                             "dir/s1/x2", "dir/s2/x3", "dir/s2/t2/y2"})
        make_file(file);

    // The root's own visit and the closing "A " frame the list by hand, since expect_depth_first
    // covers only what lies between them. The list is built before the walk, on an unchanged tree,
    // so both read the same directory order.
    lines expected = {"R dir"};
    expect_depth_first("dir", &expected);
    expected.push_back("A ");

    walk_options twice;
    // The client has already asked to descend into the directories when this runs. For plain files
    // this is the first request, and as the expected visits are the same, it must have no effect
    // on them either.
    twice.after_visit = [](tree *t, int visit) {
        if (visit == TREE_VISIT_REGULAR)
            tree_descend(t);
    };
    for (const walk_options &options : {walk_options{}, twice}) {
        const walk_result r = walk("dir", options);
        EXPECT_EQ(r.visits, expected) << r.text();
        EXPECT_TRUE(r.problems.empty()) << r.text();
    }
}

/* Sorted, each directory's names come in the order of their bytes,
 * whatever order the file system keeps: capitals before small letters, a
 * name before its extensions, bytes above 127 last. */
TEST_F(TreeWalk, SortedByName) {
    // The names cover the ways a comparison can go wrong: 'Z' is below 'a' in byte value, "a" is a
    // prefix of "a-" and "a0", '-' is below '0', and the byte 0xc3 would come first instead of
    // last if it were compared as a negative signed char.
    make_dirs("dir/b/inner");
    make_dirs("dir/B");
    for (const char *file : {"dir/a0", "dir/\xc3\xa9", "dir/a", "dir/Z", "dir/a-", "dir/b/z",
                             "dir/b/inner/y", "dir/b/A", "dir/b/inner/X"})
        make_file(file);
    walk_options sorted;
    sorted.order = tree_order::by_name;
    const walk_result r = walk("dir", sorted);
    const lines expected = {
        "R dir",          "D dir",          "R dir/B",
        "D dir/B",        "A dir/B",        "R dir/Z",
        "R dir/a",        "R dir/a-",       "R dir/a0",
        "R dir/b",        "D dir/b",        "R dir/b/A",
        "R dir/b/inner",  "D dir/b/inner",  "R dir/b/inner/X",
        "R dir/b/inner/y", "A dir/b/inner", "R dir/b/z",
        "A dir/b",        "R dir/\xc3\xa9", "A dir",
        "A ",
    };
    EXPECT_EQ(r.visits, expected) << r.text();
    EXPECT_TRUE(r.problems.empty()) << r.text();
}

TEST_F(TreeWalk, NoRecursionAndChosenDescents) {
    make_dirs("top/in/deeper");
    make_dirs("top/out");
    make_file("top/out/hidden");

    walk_options no_recursion;
    no_recursion.no_recursion = true;
    // A directory that is not entered gets neither a post-descent nor a post-ascent of its own;
    // what remains is its regular visit and the closing visit with the empty path.
    EXPECT_EQ(walk("top", no_recursion).visits, (lines{"R top", "A "}));

    walk_options chosen;
    chosen.descend_if = [](const std::string &path) {
        return path.find("out") == std::string::npos;
    };
    const walk_result r = walk("top", chosen);
    // Refusing a directory hides its contents but not the directory: "top/out" is still visited,
    // and its sibling "top/in" is entered as usual.
    EXPECT_TRUE(r.has("R top/out"));
    EXPECT_TRUE(r.has("R top/in/deeper"));
    EXPECT_FALSE(r.has("D top/out"));
    EXPECT_FALSE(r.has("R top/out/hidden"));
    EXPECT_TRUE(r.problems.empty()) << r.text();
}

/* ---- Entry types and status queries ------------------------------------ */

TEST_F(TreeWalk, EveryEntryType) {
    make_dirs("top/dir");
    make_file("top/dir/inside");
    make_file("top/file", "12345");
    ASSERT_EQ(link("top/file", "top/hard"), 0);
    make_link("dir", "top/dirlink");
    make_link("file", "top/filelink");
    make_link("missing", "top/dangling");
    ASSERT_EQ(mkfifo("top/fifo", 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address field is short, so the relative path is used; the temporary directory's absolute
    // path might not fit.
    std::strcpy(address.sun_path, "top/sock");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(sock);
    // Making a device node needs privileges. Without them the entry is missing from the tree and
    // the count of seen rows below is lowered by one.
    const bool have_device =
        geteuid() == 0 && mknod("top/null", S_IFCHR | 0600, makedev(1, 3)) == 0;

    struct expectation {
        mode_t type;
        // is_dir follows links and is_physical_dir does not, so "top/dirlink" answers true and
        // false. has_stat is false where following fails, as for "top/dangling".
        bool is_dir, is_physical_dir, has_stat;
    };
    const std::vector<std::pair<std::string, expectation>> table = {
        {"top/dir", {S_IFDIR, true, true, true}},
        {"top/dir/inside", {S_IFREG, false, false, true}},
        {"top/file", {S_IFREG, false, false, true}},
        {"top/hard", {S_IFREG, false, false, true}},
        {"top/dirlink", {S_IFLNK, true, false, true}},
        {"top/filelink", {S_IFLNK, false, false, true}},
        {"top/dangling", {S_IFLNK, false, false, false}},
        {"top/fifo", {S_IFIFO, false, false, true}},
        {"top/sock", {S_IFSOCK, false, false, true}},
        {"top/null", {S_IFCHR, false, false, true}},
    };

    /* The answers must not depend on which status was fetched first. */
    for (const bool stat_first : {false, true}) {
        SCOPED_TRACE(stat_first ? "stat first" : "lstat first");
        std::set<std::string> seen;
        walk_options options;
        options.after_visit = [&](tree *t, int visit) {
            if (visit != TREE_VISIT_REGULAR)
                return;
            const std::string path = tree_current_path(t);
            const auto row = std::find_if(table.begin(), table.end(),
                                          [&](const auto &r) { return r.first == path; });
            // The root "top" is visited as well but has no row.
            if (row == table.end())
                return;
            seen.insert(path);
            const expectation &e = row->second;
            /* The client has asked for the link status only; ask for the
             * following-links status before or after the two questions. */
            if (stat_first) {
                EXPECT_EQ(tree_current_stat(t) != nullptr, e.has_stat) << path;
            }
            EXPECT_EQ(tree_current_is_dir(t) != 0, e.is_dir) << path;
            EXPECT_EQ(tree_current_is_physical_dir(t) != 0, e.is_physical_dir) << path;
            EXPECT_EQ(tree_current_stat(t) != nullptr, e.has_stat) << path;
            // Ends the lambda for this visit only, before the null pointer would be used; the walk
            // itself goes on.
            ASSERT_NE(tree_current_lstat(t), nullptr) << path;
            EXPECT_EQ(tree_current_lstat(t)->st_mode & S_IFMT, e.type) << path;
            if (path == "top/file") {
                EXPECT_EQ(tree_current_lstat(t)->st_size, 5);
            }
        };
        const walk_result r = walk("top", options);
        EXPECT_TRUE(r.problems.empty()) << r.text();
        // Shows that the rows were really compared: ten with the device node, nine without.
        EXPECT_EQ(seen.size(), table.size() - (have_device ? 0 : 1)) << r.text();
        // "top/dirlink" counts as a directory when links are followed, yet under the policy 'P' it
        // must not be entered.
        EXPECT_EQ(r.of_kind('D'), (std::set<std::string>{"top", "top/dir"}));
    }
}

/* Status queries are answered for the current file only: the cache does not
 * leak into the next file. */
TEST_F(TreeWalk, StatusBelongsToTheCurrentFile) {
    // The sizes differ, so whichever file comes second would give itself away by showing the size
    // of the first.
    make_dirs("top");
    make_file("top/small", "1");
    make_file("top/large", std::string(1000, 'x'));
    walk_options options;
    options.after_visit = [](tree *t, int visit) {
        if (visit != TREE_VISIT_REGULAR)
            return;
        const std::string path = tree_current_path(t);
        const struct stat *st = tree_current_stat(t);
        ASSERT_NE(st, nullptr);
        if (path == "top/small") {
            EXPECT_EQ(st->st_size, 1);
        }
        if (path == "top/large") {
            EXPECT_EQ(st->st_size, 1000);
        }
    };
    EXPECT_TRUE(walk("top", options).problems.empty());
}

/* ---- Deep trees ---------------------------------------------------------- */

TEST_F(TreeWalk, DeeperThanThePathLimit) {
    // Each element has 201 or 202 characters, below the usual limit for one name, while thirty of
    // them with their slashes come to about 6,000 characters, beyond Linux's PATH_MAX of 4096.
    constexpr int levels = 30;
    const std::string element(200, 'n');
    ASSERT_EQ(mkdir("deep", 0755), 0);
    int fd = open("deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string expected_leaf = "deep";
    for (int level = 0; level < levels; ++level) {
        const std::string name = std::to_string(level) + element;
        // The full path soon grows too long for mkdir, so each level is made and opened relative
        // to the one above, whose descriptor is then closed.
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        expected_leaf += "/" + name;
    }
    const int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(write(leaf, "abc", 3), 3);
    close(leaf);
    close(fd);
    expected_leaf += "/leaf";
    // Guards the purpose of the test: on a system with a larger limit it would otherwise pass
    // without testing anything.
    ASSERT_GT(expected_leaf.size(), static_cast<size_t>(PATH_MAX));

    bool leaf_seen = false;
    walk_options options;
    options.after_visit = [&](tree *t, int visit) {
        // The reported path is too long for a system call, so the walker must offer a name
        // relative to the directory it is in, which for this file is just "leaf".
        if (visit != TREE_VISIT_REGULAR || std::strcmp(tree_current_access_path(t), "leaf") != 0)
            return;
        leaf_seen = true;
        EXPECT_EQ(tree_current_path(t), expected_leaf);
        const struct stat *st = tree_current_lstat(t);
        ASSERT_NE(st, nullptr);
        EXPECT_TRUE(S_ISREG(st->st_mode));
        EXPECT_EQ(st->st_size, 3);
    };
    const walk_result r = walk("deep", options);
    EXPECT_TRUE(leaf_seen);
    // The thirty levels and "deep" itself make 31 descents. The ascents number 32, as the closing
    // visit adds the empty path.
    EXPECT_EQ(r.of_kind('D').size(), static_cast<size_t>(levels + 1));
    EXPECT_EQ(r.of_kind('A').size(), static_cast<size_t>(levels + 2)); /* and the root's "" */
    EXPECT_EQ(r.last_visit, 0);
    EXPECT_TRUE(r.problems.empty()) << r.text();
}

/* A tree far deeper than the descriptors a process may hold, with a file
 * and a subdirectory after each directory on the way down, is walked
 * whole: the walker holds no descriptor per level, and returns to each
 * parent's remaining names after a subtree. */
TEST_F(TreeWalk, DeepTreeWithFewDescriptors) {
    constexpr int levels = 200;
    const std::string start = base_;
    const std::string text = in_unprivileged_child([start] {
        // The child makes a directory of its own to work in, since it may be running as another
        // user than the one that owns base_.
        if (chdir(start.c_str()) != 0 || mkdir("own", 0755) != 0 || chdir("own") != 0)
            return std::string("setup failed");
        std::string dir = "deep";
        for (int level = 0; level < levels; ++level) {
            if (mkdir(dir.c_str(), 0755) != 0)
                return "cannot make " + dir;
            make_file(dir + "/file");
            mkdir((dir + "/side").c_str(), 0755);
            make_file(dir + "/side/inside");
            dir += "/d";
        }
        // Set after the tree has been built and before the walk. Lowering the hard limit cannot be
        // undone without privileges, one more reason for the child process. With 200 levels, a
        // descriptor held per level would run out early on.
        const rlimit limit{24, 24};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::string("setrlimit failed");
        const walk_result r = walker_client("deep", start + "/own", {}).run();
        const std::set<std::string> regular = r.of_kind('R');
        std::string log = "visits " + std::to_string(regular.size()) + " errors " +
                          std::to_string(r.of_kind('E').size() + r.of_kind('F').size()) +
                          " last " + std::to_string(r.last_visit) + "\n";
        for (const std::string &problem : r.problems)
            log += "! " + problem + "\n";
        std::string path = "deep";
        // Names the missing paths one by one, because the total alone would not tell at which
        // level the walker lost its way.
        for (int level = 0; level < levels; ++level, path += "/d")
            for (const char *name : {"/file", "/side/inside"})
                if (regular.count(path + name) == 0)
                    log += "missing " + path + name + "\n";
        return log;
    });
    /* Each level: the directory, its file, "side" and the file inside. */
    EXPECT_EQ(text, "visits " + std::to_string(4 * levels) + " errors 0 last 0\n");
}

/* ---- Link policies and the file-system boundary ------------------------- */

TEST_F(TreeWalk, LinkPolicies) {
    make_dirs("top/real");
    make_file("top/real/f");
    make_dirs("other/real2");
    make_file("other/real2/g");
    make_link("../other/real2", "top/ldir"); /* ".." from its target is "other" */
    make_link("real/f", "top/lfile");
    make_link("missing", "top/dangling");
    make_link("top", "rootlink");

    // What is reported whenever the root is entered. The links "ldir", "lfile" and "dangling" are
    // visited as entries under each policy, so policies differ only in what is found behind them.
    const auto common = [](const std::string &root) {
        return std::set<std::string>{root,           root + "/real",  root + "/real/f",
                                     root + "/ldir", root + "/lfile", root + "/dangling"};
    };
    const auto with_link_contents = [&](const std::string &root) {
        std::set<std::string> all = common(root);
        all.insert(root + "/ldir/g");
        return all;
    };
    // With the plain root "top", 'H' behaves like 'P' because there is no link at the root to
    // follow. With "rootlink", 'P' reports the link and stops, 'H' enters it but not "ldir", and
    // 'L' enters both.
    const struct {
        const char *root;
        char follow;
        std::set<std::string> regular;
        std::set<std::string> entered;
    } cases[] = {
        {"top", 'P', common("top"), {"top", "top/real"}},
        {"top", 'H', common("top"), {"top", "top/real"}},
        {"top", 'L', with_link_contents("top"), {"top", "top/real", "top/ldir"}},
        {"rootlink", 'P', {"rootlink"}, {}},
        {"rootlink", 'H', common("rootlink"), {"rootlink", "rootlink/real"}},
        {"rootlink",
         'L',
         with_link_contents("rootlink"),
         {"rootlink", "rootlink/real", "rootlink/ldir"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " -" + c.follow);
        walk_options options;
        options.follow = c.follow;
        const walk_result r = walk(c.root, options);
        EXPECT_EQ(r.of_kind('R'), c.regular) << r.text();
        EXPECT_EQ(r.of_kind('D'), c.entered) << r.text();
        // Under 'L' the dangling link is visited without an error, since the client does not ask
        // to descend into it.
        EXPECT_TRUE(r.of_kind('E').empty()) << r.text();
        EXPECT_TRUE(r.problems.empty()) << r.text();
        EXPECT_EQ(r.last_visit, 0);
    }
}

/* The walker stays inside a directory reached through a link even when
 * ".." of its target is somewhere else entirely, for every sibling. */
TEST_F(TreeWalk, LinkedDirectoriesAreLeftByDescriptor) {
    // The parent of each target is "far/away". A walker that left through ".." would land there,
    // and the remaining names of "top" would no longer be found.
    make_dirs("top");
    for (const char *name : {"one", "two", "three"}) {
        make_dirs(std::string("far/away/") + name);
        make_file(std::string("far/away/") + name + "/inside");
        make_link(std::string("../far/away/") + name, std::string("top/") + name);
    }
    make_dirs("top/plain");
    make_file("top/plain/file");
    walk_options options;
    options.follow = 'L';
    const walk_result r = walk("top", options);
    for (const char *name : {"one", "two", "three"}) {
        EXPECT_TRUE(r.has(std::string("R top/") + name + "/inside")) << r.text();
    }
    EXPECT_TRUE(r.has("R top/plain/file")) << r.text();
    EXPECT_TRUE(r.problems.empty()) << r.text();
}

/* Another file system (a tmpfs on /dev/shm) is visited at its mount point
 * but not entered with the boundary option, both reached through a link
 * and as a real mount point. */
TEST_F(TreeWalk, OneFileSystem) {
    file_id shm, here, dev;
    if (!identify("/dev/shm", &shm, true) || !identify(".", &here, true) ||
        !identify("/dev", &dev, true) || shm.dev == here.dev || shm.dev == dev.dev)
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";

    make_dirs("top/sub");
    make_link("/dev/shm", "top/shm");
    walk_options follow;
    follow.follow = 'L';
    // Shows first that the link is entered without the boundary, so that its absence in the
    // bounded walk can be put down to the option.
    EXPECT_TRUE(walk("top", follow).has("D top/shm"));
    follow.one_filesystem = true;
    const walk_result bounded = walk("top", follow);
    EXPECT_TRUE(bounded.has("R top/shm"));
    EXPECT_TRUE(bounded.has("D top/sub"));
    EXPECT_FALSE(bounded.has("D top/shm")) << bounded.text();

    // Here links are not followed, so "/dev/shm" is met as a directory on another device than
    // "/dev", the root that sets the boundary.
    walk_options physical;
    physical.one_filesystem = true;
    const walk_result devices = walk("/dev", physical);
    EXPECT_TRUE(devices.has("R /dev/shm")) << devices.text();
    EXPECT_FALSE(devices.has("D /dev/shm")) << devices.text();
    EXPECT_FALSE(devices.has_prefix("R /dev/shm/")) << devices.text();
    EXPECT_EQ(devices.last_visit, 0);
}

/* ---- Directories that change under the walker ----------------------------- */

/* Between the visit that asked to descend and the descent, a directory is
 * swapped for something else; the walker refuses to enter it.  The swap
 * happens right after the visit of the directory, once the client has asked
 * to descend: the descent is the next visit. */
TEST_F(TreeWalk, ReplacedDirectoryIsNotEntered) {
    const std::string base = base_;
    // Made anew for each case, as one of the replacements renames it and the cleanup at the end of
    // the loop removes it.
    const auto make_secret = [&] {
        make_dirs(at("secret"));
        make_file(at("secret/private"));
    };
    const struct {
        const char *name;
        char follow;
        bool links; /* the directories are links to directories elsewhere */
        // Gets an absolute path, because it runs in the hook while the working directory is inside
        // the tree.
        std::function<void(const std::string &victim)> replace;
    } cases[] = {
        {"directory replaced by a link", 'P', false,
         [&](const std::string &victim) {
             ASSERT_EQ(rename(victim.c_str(), (base + "/old").c_str()), 0);
             make_link(base + "/secret", victim);
         }},
        {"directory replaced by a link to itself", 'P', false,
         [&](const std::string &victim) {
             // The new link leads to the very directory that was visited, so device and inode
             // still agree after following it. Under 'P' the walker has to notice that a link now
             // stands in between.
             ASSERT_EQ(rename(victim.c_str(), (base + "/old").c_str()), 0);
             make_link(base + "/old", victim);
         }},
        {"directory replaced by another directory", 'P', false,
         [&](const std::string &victim) {
             // Here the name is still a real directory, so only its identity tells it from the one
             // that was visited.
             ASSERT_EQ(rename(victim.c_str(), (base + "/old").c_str()), 0);
             ASSERT_EQ(rename((base + "/secret").c_str(), victim.c_str()), 0);
         }},
        {"followed link pointed elsewhere", 'L', true,
         [&](const std::string &victim) {
             // Following links is allowed in this case; what must be noticed is that the link now
             // leads to a different directory than at the time of the visit.
             ASSERT_EQ(unlink(victim.c_str()), 0);
             make_link(base + "/secret", victim);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_secret();
        make_dirs("top");
        for (int i = 0; i < 6; ++i) {
            const std::string name = "n" + std::to_string(i);
            const std::string dir = c.links ? "targets/" + name : "top/" + name;
            make_dirs(dir);
            make_file(dir + "/kept");
            if (c.links)
                make_link(at(dir), "top/" + name);
        }
        const lines order = stream_order("top");
        // The middle of six names in stream order leaves siblings both before and after the
        // victim, so the checks below also show that the walk goes on after the refusal.
        const std::string victim = "top/" + order[order.size() / 2];

        walk_options options;
        options.follow = c.follow;
        options.after_visit = [&](tree *t, int visit) {
            if (visit == TREE_VISIT_REGULAR && tree_current_path(t) == victim) {
                c.replace(at(victim));
            }
        };
        const walk_result r = walk("top", options);
        // Only the prefix is compared, as the reason given may differ between the ways of
        // replacing the directory.
        EXPECT_TRUE(r.has_prefix("E " + victim + " ")) << r.text();
        EXPECT_FALSE(r.has("D " + victim)) << r.text();
        EXPECT_FALSE(r.has_prefix("R " + victim + "/")) << r.text();
        for (const std::string &name : order)
            if ("top/" + name != victim) {
                EXPECT_TRUE(r.has("R top/" + name + "/kept")) << r.text();
            }
        EXPECT_EQ(r.of_kind('E').size(), 1u) << r.text();
        EXPECT_EQ(r.last_visit, 0);
        EXPECT_TRUE(r.problems.empty()) << r.text();
        // Not all of these exist after each case; remove_tree_at passes over the missing ones. The
        // next case needs the names free again.
        for (const char *leftover : {"top", "old", "targets", "secret"})
            remove_tree_at(AT_FDCWD, leftover);
    }
}

/* A directory moved away while the walker is inside it: ".." now leads to
 * another directory, which the walker notices instead of walking on in the
 * wrong place; walking on after the fatal visit ends the process. */
TEST_F(TreeWalkDeathTest, MovedDirectoryStopsTheWalk) {
    make_dirs("top/a/b");
    make_dirs("top/a/later");
    make_file("top/a/later/file");
    walk_options options;
    options.after_visit = [&](tree *t, int visit) {
        // At this visit the walker is inside "top/a/b". After the rename, ".." leads to "top"
        // instead of "top/a", where the rest of the names still has to be read.
        if (visit == TREE_VISIT_POSTDESCENT && std::strcmp(tree_current_path(t), "top/a/b") == 0) {
            ASSERT_EQ(rename(at("top/a/b").c_str(), at("top/b2").c_str()), 0);
        }
    };
    const walk_result r = walk("top", options);
    ASSERT_EQ(r.last_visit, TREE_VISIT_ERROR_FATAL) << r.text();
    EXPECT_EQ(r.visits.back(), std::string("F top/a/b ") + std::strerror(ENOENT));

    /* The same walk, driven by hand, to call tree_next once more. */
    ASSERT_EQ(rename(at("top/b2").c_str(), at("top/a/b").c_str()), 0);
    const file_id start = working_directory();
    tree_ptr t(tree_open("top"));
    int visit;
    // Also stops at 0, so a walker that missed the move would fail the assertion after the loop
    // instead of looping on.
    while ((visit = tree_next(t.get())) != TREE_VISIT_ERROR_FATAL && visit != 0) {
        if (visit == TREE_VISIT_REGULAR)
            tree_descend(t.get());
        if (visit == TREE_VISIT_POSTDESCENT &&
            std::strcmp(tree_current_path(t.get()), "top/a/b") == 0) {
            ASSERT_EQ(rename(at("top/a/b").c_str(), at("top/b2").c_str()), 0);
        }
    }
    ASSERT_EQ(visit, TREE_VISIT_ERROR_FATAL);
    EXPECT_EQ(tree_errno(t.get()), ENOENT);
    // The call runs in a child process, so the tree here is untouched by it and can still be
    // closed.
    EXPECT_DEATH(tree_next(t.get()),
                 "Unable to continue traversing directory heirarchy after a fatal error\\.");
    // Closed by hand to see the result; release() keeps tree_ptr from closing it a second time.
    // Even after a fatal visit the close has to bring the process back to the start.
    EXPECT_EQ(tree_close(t.release()), 0);
    EXPECT_EQ(working_directory(), start);
}

/* With links followed, a link to a directory being walked is reported once
 * and not walked; a link to a directory elsewhere in the tree is walked. */
TEST_F(TreeWalk, LinkToAncestorIsReportedNotWalked) {
    // The links "up", "self" and "again" lead to "top" by way of "..", "." and a path from
    // outside, while "top/b" leads to a sibling that is not being walked at that moment.
    make_dirs("top/sub");
    make_link("..", "top/sub/up");
    make_link(".", "top/self");
    make_link("../../top", "top/sub/again");
    make_dirs("top/a");
    make_file("top/a/x");
    make_link("a", "top/b");
    walk_options options;
    options.follow = 'L';
    // Keeps the log short should the walker go round the loop.
    options.max_visits = 1000;
    const walk_result r = walk("top", options);
    const std::string loop = std::string(" ") + std::strerror(ELOOP);
    EXPECT_TRUE(r.has("E top/self" + loop)) << r.text();
    EXPECT_TRUE(r.has("E top/sub/up" + loop)) << r.text();
    EXPECT_TRUE(r.has("E top/sub/again" + loop)) << r.text();
    // The same file is reported under both names: a directory may be walked twice, as long as it
    // is not inside itself.
    EXPECT_TRUE(r.has("R top/a/x"));
    EXPECT_TRUE(r.has("R top/b/x"));
    EXPECT_FALSE(r.has_prefix("R top/self/"));
    EXPECT_EQ(r.of_kind('E').size(), 3u) << r.text();
    EXPECT_EQ(r.last_visit, 0);
    EXPECT_TRUE(r.problems.empty()) << r.text();
}

/* ---- Error visits and the return to the start --------------------------- */

TEST_F(TreeWalk, VanishedDirectoryIsAnErrorVisit) {
    make_dirs("top/gone");
    make_dirs("top/stays");
    make_file("top/stays/f");
    walk_options options;
    options.after_visit = [&](tree *t, int visit) {
        if (visit == TREE_VISIT_REGULAR && std::strcmp(tree_current_path(t), "top/gone") == 0) {
            // The client has just asked to descend, so the directory disappears between the
            // request and the attempt to enter it.
            ASSERT_EQ(rmdir(at("top/gone").c_str()), 0);
        }
    };
    const walk_result r = walk("top", options);
    EXPECT_TRUE(r.has(std::string("E top/gone ") + std::strerror(ENOENT))) << r.text();
    EXPECT_TRUE(r.has("R top/stays/f"));
    EXPECT_EQ(r.last_visit, 0);
    EXPECT_TRUE(r.problems.empty()) << r.text();
}

/* A directory without search permission cannot be entered; one without
 * read permission is entered but cannot be listed.  Both are error visits
 * and the siblings are still walked. */
TEST_F(TreeWalk, UnreadableDirectoriesAreErrorVisits) {
    const std::string start = base_;
    const std::string text = in_unprivileged_child([start] {
        if (chdir(start.c_str()) != 0 || mkdir("own", 0755) != 0 || chdir("own") != 0)
            return std::string("setup failed");
        make_dirs("top/nosearch");
        make_file("top/nosearch/f");
        make_dirs("top/noread");
        make_file("top/noread/f");
        make_dirs("top/ok");
        make_file("top/ok/f");
        // Read without search permission: changing into the directory fails, so no post-descent
        // visit may appear.
        chmod("top/nosearch", 0600);
        // Write and search without read permission: the directory can be entered but not opened
        // for listing, hence a post-descent visit directly followed by the error.
        chmod("top/noread", 0300);
        walk_result r = walker_client("top", start + "/own", {}).run();
        // Restored so that the fixture can remove the tree.
        chmod("top/nosearch", 0755);
        chmod("top/noread", 0755);
        return r.text() + "last " + std::to_string(r.last_visit) + "\n";
    });
    const std::string denied = std::strerror(EACCES);
    EXPECT_NE(text.find("E top/nosearch " + denied + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("D top/nosearch\n"), std::string::npos) << text;
    EXPECT_NE(text.find("D top/noread\nE top/noread " + denied + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("R top/noread/f"), std::string::npos) << text;
    EXPECT_NE(text.find("R top/ok/f\n"), std::string::npos) << text;
    EXPECT_NE(text.find("last 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("! "), std::string::npos) << text;
}

/* The starting directory loses its search permission during the walk: the
 * return fails and is reported as a fatal visit with the reason, and so is
 * the attempt of tree_close. */
TEST_F(TreeWalk, FailedReturnToTheStartIsReported) {
    const std::string base = base_;
    const std::string text = in_unprivileged_child([base] {
        const std::string start = base + "/start";
        if (mkdir(start.c_str(), 0755) != 0 || chdir(start.c_str()) != 0)
            return std::string("setup failed");
        // Relative to the new start, which is the directory that loses its permissions. The tree
        // below keeps its own, so moving within it still works and only the last step back fails.
        make_dirs("top/sub");
        walk_options options;
        options.after_visit = [&](tree *t, int visit) {
            if (visit == TREE_VISIT_POSTDESCENT &&
                std::strcmp(tree_current_path(t), "top/sub") == 0)
                chmod(start.c_str(), 0);
        };
        std::string log = walker_client("top", start, options).run().visits.back() + "\n";
        /* The walker could not return either when it was closed. */
        chmod(start.c_str(), 0755);
        // The failed return left the process inside the tree, so it goes back by its absolute
        // path, which works again with the permissions restored.
        if (chdir(start.c_str()) != 0)
            return std::string("cannot return");

        tree_ptr t(tree_open("top"));
        // "R top" is answered with a request to descend and the next visit, "D top", ends the
        // loop, leaving the walker one level below the start.
        while (tree_next(t.get()) == TREE_VISIT_REGULAR)
            tree_descend(t.get()); /* stops at "D top" */
        chmod(start.c_str(), 0);
        // errno is read right after this call, before the chmod that follows could change it.
        const int closed = tree_close(t.release());
        log += "close " + std::to_string(closed) + " " + std::strerror(errno) + "\n";
        chmod(start.c_str(), 0755);
        return log;
    });
    const std::string denied = std::strerror(EACCES);
    EXPECT_EQ(text, "F top " + denied + "\nclose -1 " + denied + "\n");
}

TEST_F(TreeWalk, CloseBeforeTheEndReturnsToTheStart) {
    make_dirs("top/a/b/c");
    const file_id start = working_directory();
    tree_ptr t(tree_open("top"));
    int visit;
    while ((visit = tree_next(t.get())) != 0) {
        if (visit == TREE_VISIT_REGULAR)
            tree_descend(t.get());
        if (visit == TREE_VISIT_POSTDESCENT &&
            std::strcmp(tree_current_path(t.get()), "top/a/b/c") == 0)
            break;
    }
    ASSERT_NE(visit, 0);
    // Confirms that the walker really was elsewhere; otherwise the comparison after closing would
    // prove nothing.
    EXPECT_FALSE(working_directory() == start);
    EXPECT_EQ(tree_close(t.release()), 0);
    EXPECT_EQ(working_directory(), start);
}

/* Without a descriptor of the starting directory the walk cannot promise
 * to return, so it does not begin. */
TEST_F(TreeWalk, StartDirectoryThatCannotBeSaved) {
    make_dirs("top");
    const std::string text = in_unprivileged_child([] {
        const rlimit limit{32, 32};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::string("setrlimit failed");
        std::vector<int> held;
        int fd;
        // Uses up the descriptors until open fails, so that tree_open finds none left for the
        // starting directory.
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            held.push_back(fd);
        tree_ptr t(tree_open("top"));
        for (int f : held)
            close(f);
        // Descriptors are free again by now, yet the walk must still report the failure met when
        // the tree was opened, with the errno of that moment.
        const int visit = tree_next(t.get());
        return std::to_string(visit) + " " + std::to_string(tree_errno(t.get()));
    });
    EXPECT_EQ(text, std::to_string(TREE_VISIT_ERROR_FATAL) + " " + std::to_string(EMFILE));
}

} // namespace
