/*
 * The directory tree walker.
 *
 * The walker keeps a stack of the directories it is in, from the root down.
 * The root entry is visited first.  On entering a directory the walker
 * reads all of its names into the directory's entry and closes the stream,
 * then visits the names in the order the stream gave them (or in byte
 * order when asked to sort, for archives that do not depend on the file
 * system's order); a subdirectory the client asks to descend into is
 * pushed and entered at the next visit, before the rest of its parent's
 * names.  So a directory's contents follow
 * it at once, depth first, as in the archives GNU tar, pax and find | cpio
 * make (GNU tar sets a directory's time when extraction leaves it).  No
 * directory stream stays open while the client works, so the descriptors
 * in use do not grow with the depth of the tree; the memory does, by the
 * names of the directories on the current path.  Every directory is entered
 * with a change of the working directory, so system calls on the current
 * file name a single path element.
 *
 * A directory is entered by descriptor: it is opened (without following a
 * final symbolic link unless it was reached through one on request), its
 * device and inode are compared with the status the client decided on,
 * and the walker changes into the descriptor.  It is left through a saved
 * descriptor when it was reached through a symbolic link or is the child of
 * the root, and through ".." otherwise, checked against the parent's device
 * and inode; ".." of a directory that was moved meanwhile would lead
 * elsewhere.
 */
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "err.h"
#include "owners.h"

namespace {

/* Cached status records of the current file. */
constexpr int TREE_HAS_STAT = 16;
constexpr int TREE_HAS_LSTAT = 32;

/* Entry flags. */
constexpr int TREE_IS_DIR = 1;      /* a real directory, left through ".." */
constexpr int TREE_IS_DIR_LINK = 2; /* reached through a link, or the root: left by descriptor */
constexpr int TREE_NEEDS_FIRST_VISIT = 4;
constexpr int TREE_NEEDS_DESCENT = 8;
constexpr int TREE_NEEDS_OPEN = 16;
constexpr int TREE_NEEDS_ASCENT = 32;

constexpr size_t minimum_path_size = 1024;

/* The error reported when a directory is no longer the one whose status
 * was seen (replaced, or moved so that ".." leads elsewhere). */
constexpr int replaced_directory_error = ENOENT;

/* Descriptors used only to change into a directory or compare it: no read
 * permission is needed where the system can do without. */
#if defined(O_PATH)
constexpr int directory_handle_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int directory_handle_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directory_handle_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

using kofe::unique_fd;

struct dir_closer {
    void operator()(DIR *stream) const {
        const int saved_errno = errno;
        ::closedir(stream);
        errno = saved_errno;
    }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

/* Which file a status record describes. */
struct file_id {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;

    static file_id of(const struct stat &st) { return {true, st.st_dev, st.st_ino}; }
    bool same_as(const file_id &other) const {
        return known && other.known && dev == other.dev && ino == other.ino;
    }
};

/* The names of an entered directory, and how far the walk has come. */
struct listing {
    std::string names;  /* each followed by a NUL, in the order the stream gave them */
    size_t next = 0;    /* offset of the next name to visit */
    int read_error = 0; /* why reading stopped early; reported after the names read */

    bool has_next() const { return next < names.size(); }
    std::string_view take_next() {
        const std::string_view name(names.c_str() + next);
        next += name.size() + 1;
        return name;
    }
};

/* One directory to enter or being walked, or the root. */
struct tree_entry {
    int depth = 0;                /* parent's depth + 1; 0 for the root */
    tree_entry *parent = nullptr; /* the walker's current entry when pushed */
    std::string name;             /* appended to the path and opened */
    size_t dirname_length = 0;    /* restored when the entry is popped */
    int flags = 0;
    unique_fd saved_dir_fd; /* where to return, for TREE_IS_DIR_LINK entries */
    file_id expected;       /* the status the client saw when it asked to descend */
    file_id entered;        /* the directory actually entered */
    listing contents;       /* filled on entering */
};

} // namespace

struct tree {
    std::vector<std::unique_ptr<tree_entry>> stack; /* back() is the top */
    tree_entry *current = nullptr;                  /* the entry whose directory is being listed */
    int stat_flags = 0;
    int visit_type = 0;
    int tree_errno = 0;
    int start_error = 0; /* why the starting directory could not be saved */
    std::string path;
    size_t basename = 0;       /* start of the current file's last element */
    size_t dirname_length = 0; /* length of the directory part of path */
    int depth = 0;             /* directories entered and not yet left */
    tree_order order = tree_order::as_listed;
    struct stat lstat_cache {};
    struct stat stat_cache {};
};

namespace {

int finish_visit(tree *t, int visit) {
    t->visit_type = visit;
    return visit;
}

int fail_visit(tree *t, int visit, int error) {
    t->tree_errno = error;
    finish_visit(t, visit);
    errno = error;
    return visit;
}

[[noreturn]] void out_of_memory() { kofe_errc(1, ENOMEM, "Out of memory"); }

void tree_append(tree *t, std::string_view name) {
    t->path.resize(t->dirname_length);
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    if (t->path.capacity() < minimum_path_size)
        t->path.reserve(minimum_path_size);
    if (!t->path.empty() && t->path.back() != '/')
        t->path += '/';
    t->basename = t->path.size();
    t->path.append(name);
    t->stat_flags = 0;
}

void tree_pop(tree *t) {
    tree_entry *entry = t->stack.back().get();
    if (t->path.size() > t->dirname_length)
        t->path.resize(t->dirname_length);
    if (entry == t->current)
        t->current = entry->parent;
    t->dirname_length = entry->dirname_length;
    size_t name_start = t->dirname_length;
    while (name_start < t->path.size() && t->path[name_start] == '/')
        ++name_start;
    t->basename = name_start;
    t->stat_flags = 0;
    t->stack.pop_back();
}

/* Whether id is one of the directories being walked from entry upwards. */
bool is_walked(const tree_entry *entry, const file_id &id) {
    for (; entry != nullptr; entry = entry->parent)
        if (entry->entered.same_as(id))
            return true;
    return false;
}

/* Changes into the top entry's directory; false with errno set when it
 * cannot be entered or is not the directory the client saw. */
bool enter_directory(tree *t, tree_entry *entry) {
    const bool through_link = (entry->flags & TREE_IS_DIR_LINK) != 0;
    if (through_link) {
        entry->saved_dir_fd.reset(::open(".", directory_handle_flags));
        if (!entry->saved_dir_fd.valid())
            return false;
    }
    unique_fd dir(::openat(AT_FDCWD, entry->name.c_str(),
                           directory_handle_flags | (through_link ? 0 : O_NOFOLLOW)));
    if (!dir.valid())
        return false;
    struct stat st;
    if (::fstat(dir.get(), &st) != 0)
        return false;
    const file_id id = file_id::of(st);
    if (entry->expected.known && !id.same_as(entry->expected)) {
        errno = replaced_directory_error;
        return false;
    }
    if (is_walked(entry->parent, id)) {
        errno = ELOOP;
        return false;
    }
    if (::fchdir(dir.get()) != 0)
        return false;
    entry->entered = id;
    ++t->depth;
    return true;
}

/* Returns from the top entry's directory to its parent; false with errno
 * set when that fails. */
bool leave_directory(tree *t, tree_entry *entry) {
    --t->depth;
    if (entry->flags & TREE_IS_DIR_LINK) {
        const int result = ::fchdir(entry->saved_dir_fd.get());
        entry->saved_dir_fd.reset();
        return result == 0;
    }
    const tree_entry *parent = entry->parent;
    /* The root path may have several elements, so ".." of its directory
     * is not where the walk started. */
    if (parent->depth == 0)
        return ::fchdir(parent->saved_dir_fd.get()) == 0;
    if (::chdir("..") != 0)
        return false;
    struct stat st;
    if (::stat(".", &st) != 0)
        return false;
    if (parent->entered.known && !file_id::of(st).same_as(parent->entered)) {
        errno = replaced_directory_error;
        return false;
    }
    return true;
}

dir_ptr open_directory_stream() {
    unique_fd fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return nullptr;
    dir_ptr stream(::fdopendir(fd.get()));
    if (stream)
        fd.release();
    return stream;
}

bool is_dot_or_dot_dot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* Reads every name of the stream but "." and ".."; a read error keeps the
 * names read before it. */
void read_listing(DIR *stream, listing &contents) {
    for (;;) {
        errno = 0;
        const dirent *d = ::readdir(stream);
        if (d == nullptr) {
            contents.read_error = errno;
            return;
        }
        if (is_dot_or_dot_dot(d->d_name))
            continue;
        contents.names.append(d->d_name);
        contents.names.push_back('\0');
    }
}

/* Puts the names of a listing in byte order (std::string_view compares
 * as strcmp does, as unsigned bytes). */
void sort_listing(listing &contents) {
    std::vector<std::string_view> names;
    for (size_t at = 0; at < contents.names.size();) {
        names.emplace_back(contents.names.c_str() + at);
        at += names.back().size() + 1;
    }
    std::sort(names.begin(), names.end());
    std::string sorted;
    sorted.reserve(contents.names.size());
    for (const std::string_view name : names) {
        sorted.append(name);
        sorted.push_back('\0');
    }
    contents.names = std::move(sorted);
}

/* The next name of the directory being walked. */
int visit_next_name(tree *t, tree_entry *entry) {
    t->current = entry;
    tree_append(t, entry->contents.take_next());
    return finish_visit(t, TREE_VISIT_REGULAR);
}

/* Reports the read error of a listing, naming the directory: the rest of
 * its names is lost, the walk goes on. */
int report_listing_error(tree *t, tree_entry *entry) {
    const int error = std::exchange(entry->contents.read_error, 0);
    t->path.resize(t->dirname_length);
    const size_t slash = t->path.find_last_of('/');
    t->basename = slash == std::string::npos ? 0 : slash + 1;
    t->stat_flags = 0;
    return fail_visit(t, TREE_VISIT_ERROR_DIR, error);
}

int visit_root(tree *t, tree_entry *root) {
    t->current = root;
    tree_append(t, root->name);
    root->flags &= ~TREE_NEEDS_FIRST_VISIT;
    if (!root->saved_dir_fd.valid()) {
        const int error = t->start_error;
        tree_pop(t);
        return fail_visit(t, TREE_VISIT_ERROR_FATAL, error);
    }
    return finish_visit(t, TREE_VISIT_REGULAR);
}

int descend_into(tree *t, tree_entry *entry) {
    t->current = entry;
    tree_append(t, entry->name);
    entry->flags &= ~TREE_NEEDS_DESCENT;
    t->dirname_length = t->path.size();
    if (!enter_directory(t, entry)) {
        const int error = errno;
        tree_pop(t);
        return fail_visit(t, TREE_VISIT_ERROR_DIR, error);
    }
    return finish_visit(t, TREE_VISIT_POSTDESCENT);
}

/* Reads the listing of the directory just entered: 0 when it is read, else
 * the visit that reports the failure. */
int open_listing(tree *t, tree_entry *entry) {
    entry->flags &= ~TREE_NEEDS_OPEN;
    if (const dir_ptr stream = open_directory_stream()) {
        read_listing(stream.get(), entry->contents);
        if (t->order == tree_order::by_name)
            sort_listing(entry->contents);
        return 0;
    }
    const int error = errno;
    const bool left = leave_directory(t, entry);
    const int leave_error = errno;
    tree_pop(t);
    if (!left)
        return fail_visit(t, TREE_VISIT_ERROR_FATAL, leave_error);
    return fail_visit(t, TREE_VISIT_ERROR_DIR, error);
}

int ascend_from(tree *t, tree_entry *entry) {
    const bool left = leave_directory(t, entry);
    const int error = errno;
    tree_pop(t);
    if (!left)
        return fail_visit(t, TREE_VISIT_ERROR_FATAL, error);
    return finish_visit(t, TREE_VISIT_POSTASCENT);
}

int next_visit(tree *t) {
    while (!t->stack.empty()) {
        tree_entry *top = t->stack.back().get();
        if (top->flags & TREE_NEEDS_FIRST_VISIT)
            return visit_root(t, top);
        if (top->flags & TREE_NEEDS_DESCENT)
            return descend_into(t, top);
        if (top->flags & TREE_NEEDS_OPEN) {
            const int visit = open_listing(t, top);
            if (visit != 0)
                return visit;
            continue;
        }
        if (top->contents.has_next())
            return visit_next_name(t, top);
        if (top->contents.read_error != 0)
            return report_listing_error(t, top);
        if (top->flags & TREE_NEEDS_ASCENT)
            return ascend_from(t, top);
        tree_pop(t);
    }
    return finish_visit(t, 0);
}

} // namespace

tree *tree_open(const char *path, tree_order order) {
    try {
        auto t = std::make_unique<tree>();
        t->order = order;
        auto root = std::make_unique<tree_entry>();
        root->name = path;
        root->flags = TREE_NEEDS_FIRST_VISIT | TREE_IS_DIR_LINK | TREE_NEEDS_ASCENT;
        root->saved_dir_fd.reset(::open(".", directory_handle_flags));
        if (!root->saved_dir_fd.valid())
            t->start_error = errno;
        t->stack.push_back(std::move(root));
        return t.release();
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

int tree_next(tree *t) {
    if (t->visit_type == TREE_VISIT_ERROR_FATAL) {
        std::fputs("Unable to continue traversing directory heirarchy after a fatal error.\n",
                   stderr);
        std::abort();
    }
    try {
        return next_visit(t);
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

void tree_descend(tree *t) {
    /* The next tree_next enters or drops every pending entry, so a pending
     * one on top was requested for this visit already. */
    if (t->visit_type != TREE_VISIT_REGULAR ||
        (!t->stack.empty() && (t->stack.back()->flags & TREE_NEEDS_DESCENT)))
        return;
    int kind;
    file_id expected;
    if (tree_current_is_physical_dir(t)) {
        kind = TREE_IS_DIR;
        expected = file_id::of(t->lstat_cache);
    } else if (tree_current_is_dir(t)) {
        kind = TREE_IS_DIR_LINK;
        expected = file_id::of((t->stat_flags & TREE_HAS_STAT) ? t->stat_cache : t->lstat_cache);
    } else {
        return;
    }
    try {
        auto entry = std::make_unique<tree_entry>();
        entry->depth = t->current->depth + 1;
        entry->parent = t->current;
        entry->name.assign(t->path, t->basename);
        entry->dirname_length = t->dirname_length;
        entry->flags = kind | TREE_NEEDS_DESCENT | TREE_NEEDS_OPEN | TREE_NEEDS_ASCENT;
        entry->expected = expected;
        t->stack.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

const char *tree_current_path(tree *t) { return t->path.c_str(); }

const char *tree_current_access_path(tree *t) { return t->path.c_str() + t->basename; }

const struct stat *tree_current_stat(tree *t) {
    if (!(t->stat_flags & TREE_HAS_STAT)) {
        if (::fstatat(AT_FDCWD, tree_current_access_path(t), &t->stat_cache, 0) != 0)
            return nullptr;
        t->stat_flags |= TREE_HAS_STAT;
    }
    return &t->stat_cache;
}

const struct stat *tree_current_lstat(tree *t) {
    if (!(t->stat_flags & TREE_HAS_LSTAT)) {
        if (::fstatat(AT_FDCWD, tree_current_access_path(t), &t->lstat_cache,
                      AT_SYMLINK_NOFOLLOW) != 0)
            return nullptr;
        t->stat_flags |= TREE_HAS_LSTAT;
    }
    return &t->lstat_cache;
}

int tree_current_is_dir(tree *t) {
    if (t->stat_flags & TREE_HAS_LSTAT) {
        if (S_ISDIR(t->lstat_cache.st_mode))
            return 1;
        if (!S_ISLNK(t->lstat_cache.st_mode))
            return 0;
    }
    const struct stat *st = tree_current_stat(t);
    return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_dir(tree *t) {
    if ((t->stat_flags & TREE_HAS_STAT) && !S_ISDIR(t->stat_cache.st_mode))
        return 0;
    const struct stat *st = tree_current_lstat(t);
    return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_errno(tree *t) { return t->tree_errno; }

int tree_close(tree *t) {
    std::unique_ptr<tree> owned(t);
    if (t == nullptr)
        return 0;
    int result = 0;
    int error = 0;
    if (!t->stack.empty()) {
        const tree_entry *root = t->stack.front().get();
        const bool moved = t->depth > 0 || t->visit_type == TREE_VISIT_ERROR_FATAL;
        if (moved && root->saved_dir_fd.valid() && ::fchdir(root->saved_dir_fd.get()) != 0) {
            error = errno;
            result = -1;
        }
    }
    owned.reset();
    if (result != 0)
        errno = error;
    return result;
}
