/*
 * tree.h: the directory tree walker of the create, append and update modes.
 *
 * A walker visits one operand and, on request, the directories below it.
 * A directory's names are visited in the order the system lists them, or
 * sorted by name on request, each subdirectory's contents right after it.
 * It changes the working directory into every directory it enters, so the
 * access path of the current file is always a single element relative to
 * the working directory, however deep the tree.  Reading to the end (or
 * closing the walker early) returns to the working directory of tree_open.
 *
 * A directory is entered by descriptor only after its device and inode
 * have been compared with the status the client saw when it asked to
 * descend; a real directory is opened without following a symbolic link,
 * so one replaced by a link (or by another directory) meanwhile is
 * reported as TREE_VISIT_ERROR_DIR and not walked.  A directory that is
 * one of the directories being walked (a link to an ancestor, followed on
 * request) is reported the same way with ELOOP.
 *
 * The client must not change the working directory while walking.
 * Running out of memory is fatal (exit status 1).
 */
#ifndef STRUNK_TREE_H_INCLUDED
#define STRUNK_TREE_H_INCLUDED

#include <sys/stat.h>

#include <memory>

struct tree;

/* Visit types returned by tree_next; 0 means the walk is finished. */
constexpr int TREE_VISIT_REGULAR = 1;      /* a file or directory to process */
constexpr int TREE_VISIT_POSTDESCENT = 2;  /* the walker has just entered a directory */
constexpr int TREE_VISIT_POSTASCENT = 3;   /* the walker has just left one */
constexpr int TREE_VISIT_ERROR_DIR = -1;   /* a directory cannot be entered or read; go on */
constexpr int TREE_VISIT_ERROR_FATAL = -2; /* a parent cannot be re-entered; stop */

/* The order of the names of each directory: as the system lists them, or
 * by the bytes of the names (strcmp), which no file system can change. */
enum class tree_order { as_listed, by_name };

/* Starts a walk at path, relative to the current working directory.  Never
 * returns null; if the working directory cannot be saved, the first
 * tree_next returns TREE_VISIT_ERROR_FATAL. */
tree *tree_open(const char *path, tree_order order = tree_order::as_listed);

/* The next visit.  For the two error results tree_errno (and errno) tell
 * the reason and tree_current_path names the directory.  Calling it again
 * after TREE_VISIT_ERROR_FATAL ends the process. */
int tree_next(tree *t);

/* After TREE_VISIT_REGULAR: enter the current file at the next tree_next
 * if it is a directory (tree_current_is_physical_dir), or a symbolic link
 * to one (tree_current_is_dir), and walk it before the rest of its
 * parent's names: a directory's contents follow it at once, depth first.
 * Otherwise, or when already requested for this visit, does nothing. */
void tree_descend(tree *t);

/* The full path as the user would write it: the root path (without
 * trailing "/"), then "/" and one element per level. */
const char *tree_current_path(tree *t);
/* The current file's name relative to the working directory (for the root:
 * the root path). */
const char *tree_current_access_path(tree *t);

/* The current file's status following symbolic links, or without following
 * them; fetched on first request and kept until the next file.  Null when
 * the system call fails (errno tells why). */
const struct stat *tree_current_stat(tree *t);
const struct stat *tree_current_lstat(tree *t);

/* Non-zero when the current file is a directory, or a link to one. */
int tree_current_is_dir(tree *t);
/* Non-zero when the current file is itself a directory. */
int tree_current_is_physical_dir(tree *t);

/* The system error number of the last failure. */
int tree_errno(tree *t);

/* Releases the walker.  If the walk was not finished, returns to the
 * starting directory first; -1 (errno set) when that fails, else 0. */
int tree_close(tree *t);

struct tree_closer {
    void operator()(tree *t) const { tree_close(t); }
};
using tree_ptr = std::unique_ptr<tree, tree_closer>;

#endif
