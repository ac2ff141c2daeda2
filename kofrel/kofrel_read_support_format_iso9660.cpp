/*
 * The CD and DVD image reader: the volume descriptors, the directory tree
 * of the primary or the Joliet volume with its Rock Ridge entries, and the
 * files' data in the order it lies on the medium, zisofs contents decoded.
 *
 * The first header call reads the whole tree.  When the image comes
 * straight from a regular file, directories and continuation areas are
 * read with pread() wherever they lie; otherwise they are read from the
 * stream going forward, which works for images whose metadata comes before
 * the file data, as every common producer writes them, and fails with a
 * clear message for the others instead of losing files.  Entries then come
 * out directories first (parents before children) and files by the offset
 * of their data, so that the stream only moves forward.  The layout and
 * its parsing are in kofrel_iso9660_records.h, zisofs in
 * kofrel_iso9660_zisofs.h.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <queue>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kofrel_iso9660_records.h"
#include "kofrel_iso9660_zisofs.h"
#include "kofrel_read_private.h"
#include "kofrel_read_toolkit.h"

namespace {

namespace iso = kofrel::iso9660;

/* Limits that keep a crafted image from taking the reader's memory or
 * time: the directory records held, the continuation areas chained to one
 * record and the bytes of each, the depth of the tree. */
constexpr size_t max_records = size_t{1} << 21;
constexpr unsigned max_continuations = 256;
constexpr uint32_t max_continuation_size = 64 * 1024;
constexpr unsigned max_depth = 1024;
/* How many problems found while reading the tree the first header reports. */
constexpr size_t reported_problems = 8;

/* Forward reading looks this far ahead of the stream's position without
 * consuming, so that metadata close together can be read in any order. */
constexpr uint64_t stream_window = 1024 * 1024;
/* Reads of metadata and of data behind the stream's position with pread. */
constexpr size_t pread_window_size = 256 * 1024;

/* Without Rock Ridge nothing says who may read: the owner only. */
constexpr mode_t default_dir_mode = S_IFDIR | 0700;
constexpr mode_t default_file_mode = S_IFREG | 0400;

constexpr const char *scan_read_failed =
    "Failed to read full block when scanning ISO9660 directory list";

struct extent {
    uint64_t offset; /* bytes from the start of the image */
    uint64_t size;
};

/* One directory record and what its System Use entries say. */
struct iso_file {
    iso_file *parent = nullptr;
    std::vector<extent> extents; /* the data; several for a multi-extent file */
    uint64_t size = 0;           /* of all extents */
    bool is_directory = false;   /* by the record's flags: its extent holds records */
    std::optional<int64_t> recorded;
    std::string name; /* from the identifier, replaced by NM */
    iso::rock_ridge rr;
    unsigned continuations = 0;

    /* Settled once the whole tree is read. */
    bool dropped = false;
    bool placeholder = false; /* a CL record: the moved directory takes its place */
    bool loops = false;       /* its extent is a directory read already */
    unsigned subdirectories = 0;
    unsigned depth = 0;
    bool exposed = false;
    unsigned link_count = 1;

    uint64_t offset() const { return extents.empty() ? 0 : extents.front().offset; }
    int64_t serial() const {
        if (rr.serial)
            return *rr.serial;
        return size == 0 ? -1 : static_cast<int64_t>(offset());
    }
};

/* Metadata still to read, smallest offset first. */
struct pending_read {
    uint64_t offset;
    uint64_t size;
    iso_file *file;
    bool directory; /* else a continuation area of `file` */
    uint64_t order; /* ties go in the order of discovery */

    bool operator>(const pending_read &o) const {
        return offset != o.offset ? offset > o.offset : order > o.order;
    }
};

/* Where the current entry's data comes from. */
struct data_cursor {
    const iso_file *file = nullptr;
    size_t next_extent = 0;    /* the extent after the current one */
    uint64_t image_offset = 0; /* of the next byte */
    uint64_t left = 0;         /* in the current extent */
    bool by_pread = false;     /* behind the stream: read from the file */
    bool unreached = false;    /* the stream is moved to the data when it is read */
    bool zisofs = false;
    bool stopped = false; /* no more data: out of order, damaged or done */
    int64_t data_offset = 0;
    const char *failure = nullptr; /* zisofs data found damaged */
};

struct iso9660_state : kofrel_state {
    bool option_joliet = true;
    bool option_rockridge = true;

    iso::volume volume;
    bool scanned = false;
    bool rr_seen = false;
    bool susp = false;
    unsigned susp_skip = 0;
    int joliet_level = 0;

    /* Reading from the archive file itself, and where the image starts in it. */
    int fd = -1;
    int64_t fd_base = 0;
    /* Image bytes consumed from the stream. */
    uint64_t position = 0;

    std::deque<iso_file> files;
    std::priority_queue<pending_read, std::vector<pending_read>, std::greater<>> reads;
    uint64_t reads_queued = 0;
    std::unordered_map<uint64_t, iso_file *> directory_at; /* by extent offset */
    std::unordered_set<uint64_t> areas_read;               /* continuation areas */
    iso_file *root = nullptr;
    std::vector<std::string> problems;

    std::vector<iso_file *> order; /* the entries as they come out */
    size_t next = 0;
    int64_t previous_serial = -1;
    bool previous_was_file = false;
    std::string previous_path;

    data_cursor data;
    iso::zisofs_decoder zisofs;
    std::vector<unsigned char> window; /* pread bytes */
    uint64_t window_offset = 0;        /* image offset of window[0] */
    size_t window_used = 0;            /* data: bytes of the window consumed */
    std::string format_name;
};

iso9660_state *state_of(kofrel_read *a) { return kofrel::format_state<iso9660_state>(a); }

int no_memory(kofrel_read *a, const char *message) {
    kofrel_set_error(a, ENOMEM, "%s", message);
    return KOFREL_FATAL;
}

int misc_error(kofrel_read *a, int status, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

int misc_error(kofrel_read *a, int status, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "%s", text);
    return status;
}

/* ---- Paths ------------------------------------------------------------------ */

/* The path of a record as it is known so far: the names below the root
 * joined by "/"; "." for the root. */
std::string path_of(const iso_file *f) {
    std::vector<const iso_file *> chain;
    for (const iso_file *p = f; p != nullptr && p->parent != nullptr && chain.size() <= max_depth;
         p = p->parent)
        chain.push_back(p);
    if (chain.empty())
        return ".";
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += (*it)->name;
    }
    return path;
}

/* A problem that leaves the rest of the tree readable: the first header
 * reports it. */
void note_problem(iso9660_state *st, std::string text) {
    if (st->problems.size() <= reported_problems)
        st->problems.push_back(std::move(text));
}

std::string quoted(const std::string &path) {
    return kofrel_field_text(path).c_str();
}

/* ---- Reading metadata --------------------------------------------------------- */

/* Sets up reading with pread when the bytes come straight from a regular
 * file: no decompression between, and the file's offset known. */
void find_random_access(kofrel_read *a, iso9660_state *st) {
    const kofrel_read_filter *top = a->filter.get();
    st->fd = -1;
    if (a->client_file_fd < 0 || top == nullptr || top->bidder != nullptr ||
        top->below() != nullptr)
        return;
    const off_t here = ::lseek(a->client_file_fd, 0, SEEK_CUR);
    if (here < 0 || here < a->compressed_position)
        return;
    st->fd = a->client_file_fd;
    st->fd_base = here - a->compressed_position;
}

/* Fills the window with the image's bytes from `offset`, at least `size`
 * of them; false at the end of the file. */
bool pread_window(iso9660_state *st, uint64_t offset, size_t size) {
    const size_t want = std::max(size, pread_window_size);
    st->window.resize(want);
    size_t have = 0;
    while (have < want) {
        const ssize_t n = ::pread(st->fd, st->window.data() + have, want - have,
                                  static_cast<off_t>(st->fd_base + offset + have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    st->window.resize(have);
    st->window_offset = offset;
    return have >= size;
}

/* The image's bytes [offset, offset + size), for reading metadata; null
 * after reporting why not. */
const unsigned char *fetch(kofrel_read *a, iso9660_state *st, uint64_t offset, size_t size,
                           int *status) {
    *status = KOFREL_FATAL;
    if (st->fd >= 0) {
        const bool inside = offset >= st->window_offset &&
                            offset - st->window_offset + size <= st->window.size();
        if (!inside) {
            try {
                if (!pread_window(st, offset, size)) {
                    misc_error(a, KOFREL_FATAL, "%s", scan_read_failed);
                    return nullptr;
                }
            } catch (const std::bad_alloc &) {
                no_memory(a, "No memory for ISO9660 directory data");
                return nullptr;
            }
        }
        *status = KOFREL_OK;
        return st->window.data() + (offset - st->window_offset);
    }
    if (offset < st->position) {
        misc_error(a, KOFREL_FATAL, "%s", scan_read_failed);
        return nullptr;
    }
    uint64_t delta = offset - st->position;
    if (delta + size > stream_window) {
        if (kofrel::read_skip(a, static_cast<int64_t>(delta)) < 0)
            return nullptr;
        st->position = offset;
        delta = 0;
    }
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, static_cast<size_t>(delta) + size, &avail);
    if (p == nullptr) {
        kofrel::truncated(a, avail, scan_read_failed);
        return nullptr;
    }
    *status = KOFREL_OK;
    return static_cast<const unsigned char *>(p) + delta;
}

/* The stream reader can no longer reach `offset`: the image needs to be
 * read from a file. */
int needs_seekable_input(kofrel_read *a, const std::string &what) {
    return misc_error(a, KOFREL_FATAL,
                      "This ISO9660 image needs a seekable input (read it from a file): %s "
                      "lies before directory data that must be read first",
                      what.c_str());
}

void queue_read(iso9660_state *st, uint64_t offset, uint64_t size, iso_file *f, bool directory) {
    st->reads.push({offset, size, f, directory, st->reads_queued++});
}

/* ---- Records ------------------------------------------------------------------- */

/* Takes the continuation area a record's entries name, refusing loops,
 * long chains and areas outside the volume. */
int take_continuation(kofrel_read *a, iso9660_state *st, iso_file *f) {
    if (!f->rr.next_area)
        return KOFREL_OK;
    const iso::continuation ce = *f->rr.next_area;
    f->rr.next_area.reset();
    const uint64_t offset = uint64_t{ce.location} * st->volume.block_size + ce.offset;
    if (ce.location >= st->volume.blocks || ce.size > max_continuation_size ||
        !kofrel::range_fits(static_cast<int64_t>(offset), ce.size,
                            static_cast<int64_t>(st->volume.size)))
        return misc_error(a, KOFREL_FATAL, "Invalid location in SUSP \"CE\" extension");
    if (++f->continuations > max_continuations) {
        note_problem(st, "More than " + std::to_string(max_continuations) +
                             " SUSP continuation areas for " + quoted(path_of(f)));
        return KOFREL_OK;
    }
    if (!st->areas_read.insert(offset).second) {
        note_problem(st, "SUSP continuation area of " + quoted(path_of(f)) +
                             " was read already (a loop of \"CE\" entries)");
        return KOFREL_OK;
    }
    queue_read(st, offset, ce.size, f, false);
    return KOFREL_OK;
}

/* The System Use area of a record, past the volume's skip length. */
iso::bytes system_use_of(const iso9660_state *st, iso::bytes area) {
    return area.subspan(std::min<size_t>(area.size(), st->susp_skip));
}

int parse_record(kofrel_read *a, iso9660_state *st, iso::bytes rec, iso_file *parent,
                 iso_file **made) {
    iso::directory_record r;
    switch (iso::parse_directory_record(rec, r)) {
    case iso::record_error::bad_length:
        return misc_error(a, KOFREL_FATAL, "Invalid length of directory record");
    case iso::record_error::bad_identifier_length:
        return misc_error(a, KOFREL_FATAL, "Invalid length of file identifier");
    case iso::record_error::none: break;
    }
    if (r.location >= st->volume.blocks)
        return misc_error(a, KOFREL_FATAL, "Invalid location of extent of file");
    if (st->files.size() >= max_records)
        return misc_error(a, KOFREL_FATAL, "ISO9660 image holds more than %zu directory records",
                          max_records);
    try {
        st->files.emplace_back();
    } catch (const std::bad_alloc &) {
        return no_memory(a, "No memory for file entry");
    }
    iso_file *f = &st->files.back();
    f->parent = parent;
    f->extents.push_back({uint64_t{r.location} * st->volume.block_size, r.size});
    f->size = r.size;
    f->is_directory = r.is_directory();
    f->recorded = r.recorded;
    if (parent == nullptr) {
        f->name.clear(); /* the root */
    } else if (st->joliet_level != 0) {
        if (!iso::joliet_name(r.identifier, f->name))
            f->name.clear(); /* refused with the other unusable names */
    } else {
        f->name = iso::plain_name(r.identifier);
    }
    *made = f;
    if (!st->option_rockridge)
        return KOFREL_OK;
    iso::bytes area = r.system_use;
    if (parent == nullptr) {
        const std::optional<unsigned> skip = iso::susp_in_use(area);
        st->susp = skip.has_value();
        st->susp_skip = skip.value_or(0);
        if (st->susp)
            area = area.subspan(7);
    }
    if (!st->susp)
        return KOFREL_OK;
    iso::walk_system_use(system_use_of(st, area), f->rr);
    st->rr_seen |= f->rr.seen;
    return take_continuation(a, st, f);
}

/* Reads the first record of a root directory's extent: the "." record,
 * which stands for the root. */
int read_root(kofrel_read *a, iso9660_state *st, const iso::root_extent &root) {
    int status;
    const uint64_t offset = uint64_t{root.location} * st->volume.block_size;
    if (root.location >= st->volume.blocks)
        return misc_error(a, KOFREL_FATAL, "Invalid location of extent of file");
    const unsigned char *p = fetch(a, st, offset, st->volume.block_size, &status);
    if (p == nullptr)
        return status;
    const int saved_level = st->joliet_level;
    st->joliet_level = 0;
    iso_file *f = nullptr;
    status = parse_record(a, st, {p, st->volume.block_size}, nullptr, &f);
    st->joliet_level = saved_level;
    if (status != KOFREL_OK)
        return status;
    st->root = f;
    return KOFREL_OK;
}

/* The records of one directory extent's logical block. */
struct directory_walk {
    iso_file *dir;
    iso_file *group = nullptr; /* the head of a multi-extent file in progress */
};

int take_child(kofrel_read *a, iso9660_state *st, directory_walk &w, iso::bytes rec) {
    iso::directory_record peek;
    if (iso::parse_directory_record(rec, peek) == iso::record_error::none &&
        peek.is_self_or_parent())
        return KOFREL_OK;
    iso_file *f = nullptr;
    const int r = parse_record(a, st, rec, w.dir, &f);
    if (r != KOFREL_OK)
        return r;
    if (w.group != nullptr && !f->is_directory) {
        /* A later part of a multi-extent file: its extent joins the head's. */
        try {
            w.group->extents.push_back(f->extents.front());
        } catch (const std::bad_alloc &) {
            return no_memory(a, "No memory for multi extent");
        }
        w.group->size += f->size;
        f->dropped = true;
        if (!peek.continues())
            w.group = nullptr;
        return KOFREL_OK;
    }
    w.group = peek.continues() && !f->is_directory ? f : nullptr;
    if (!f->is_directory)
        return KOFREL_OK;
    try {
        if (!st->directory_at.emplace(f->offset(), f).second) {
            f->loops = true;
            return KOFREL_OK;
        }
    } catch (const std::bad_alloc &) {
        return no_memory(a, "No memory for file entry");
    }
    queue_read(st, f->offset(), f->size, f, true);
    return KOFREL_OK;
}

int read_directory(kofrel_read *a, iso9660_state *st, iso_file *dir) {
    const uint32_t block = st->volume.block_size;
    const uint64_t blocks = (dir->size + block - 1) / block;
    if (!kofrel::range_fits(static_cast<int64_t>(dir->offset()),
                            static_cast<int64_t>(blocks * block),
                            static_cast<int64_t>(st->volume.size))) {
        note_problem(st, "Directory is beyond end-of-media: " + quoted(path_of(dir)));
        dir->dropped = true;
        return KOFREL_OK;
    }
    directory_walk w{dir};
    for (uint64_t b = 0; b < blocks; ++b) {
        int status;
        const unsigned char *p = fetch(a, st, dir->offset() + b * block, block, &status);
        if (p == nullptr)
            return status;
        for (size_t at = 0; at < block && p[at] != 0 && at + p[at] <= block; at += p[at]) {
            const int r = take_child(a, st, w, {p + at, block - at});
            if (r != KOFREL_OK)
                return r;
        }
    }
    return KOFREL_OK;
}

int read_continuation(kofrel_read *a, iso9660_state *st, const pending_read &item) {
    int status;
    const unsigned char *p = fetch(a, st, item.offset, static_cast<size_t>(item.size), &status);
    if (p == nullptr)
        return status;
    iso::walk_system_use({p, static_cast<size_t>(item.size)}, item.file->rr);
    st->rr_seen |= item.file->rr.seen;
    return take_continuation(a, st, item.file);
}

/* Reads every directory and continuation area, smallest offset first. */
int read_tree(kofrel_read *a, iso9660_state *st) {
    while (!st->reads.empty()) {
        const pending_read item = st->reads.top();
        st->reads.pop();
        if (st->fd < 0 && item.offset < st->position)
            return needs_seekable_input(
                a, item.directory ? "directory " + quoted(path_of(item.file))
                                  : "a continuation area of " + quoted(path_of(item.file)));
        const int r = item.directory ? read_directory(a, st, item.file)
                                     : read_continuation(a, st, item);
        if (r != KOFREL_OK)
            return r;
    }
    return KOFREL_OK;
}

/* Chooses the volume and reads its root record: the primary volume with
 * Rock Ridge, else the Joliet volume when there is one. */
int read_roots(kofrel_read *a, iso9660_state *st) {
    if (!st->option_joliet)
        st->joliet_level = 0;
    const iso::volume &v = st->volume;
    const bool joliet_first = st->joliet_level != 0 && v.joliet.location < v.primary.location;
    /* A stream that has passed the Joliet root can only take the primary. */
    int r = read_root(a, st, v.primary);
    if (r != KOFREL_OK)
        return r;
    if (st->rr_seen || st->joliet_level == 0) {
        st->joliet_level = 0;
        return KOFREL_OK;
    }
    if (st->fd < 0 && joliet_first &&
        uint64_t{v.joliet.location} * v.block_size < st->position) {
        st->joliet_level = 0;
        return KOFREL_OK;
    }
    /* The primary tree is not read: nor are its continuation areas. */
    st->root->dropped = true;
    st->susp = false;
    st->reads = {};
    st->areas_read.clear();
    return read_root(a, st, v.joliet);
}

/* ---- Settling the tree ------------------------------------------------------------ */

/* Names from Rock Ridge replace the identifiers; a name that cannot stand
 * as a path component drops the record and what lies below it. */
void settle_names(iso9660_state *st) {
    for (iso_file &f : st->files) {
        if (f.dropped || f.parent == nullptr)
            continue;
        if (f.rr.has_name)
            f.name = f.rr.name;
        if (f.rr.overlong || !iso::is_safe_component(f.name)) {
            note_problem(st, "Ignoring a directory record with an unusable name in " +
                                 quoted(path_of(f.parent)));
            f.dropped = true;
        } else if (f.loops) {
            note_problem(st, "Ignoring directory " + quoted(path_of(&f)) +
                                 ": its extent is a directory read already");
            f.dropped = true;
        }
    }
}

bool is_below(const iso_file *f, const iso_file *ancestor) {
    for (unsigned steps = 0; f != nullptr && steps <= max_depth + 1; f = f->parent, ++steps)
        if (f == ancestor)
            return true;
    return false;
}

/* Rock Ridge moves deep directories into a directory of their own
 * ("rr_moved") and leaves a CL record in their place: each moved directory
 * goes back under the CL record's directory, with the CL record's name.
 * The emptied rr_moved stays listed, as xorriso and isoinfo list it. */
void relocate(iso9660_state *st) {
    if (!st->rr_seen)
        return;
    std::unordered_set<const iso_file *> moved;
    for (iso_file &p : st->files) {
        if (p.dropped || p.parent == nullptr || !p.rr.child_link)
            continue;
        p.placeholder = true;
        const uint64_t target = uint64_t{*p.rr.child_link} * st->volume.block_size;
        const auto it = st->directory_at.find(target);
        iso_file *d = it != st->directory_at.end() ? it->second : nullptr;
        if (d == nullptr || d->dropped || !d->rr.relocated || moved.count(d) != 0) {
            note_problem(st, "Rock Ridge \"CL\" entry of " + quoted(path_of(&p)) +
                                 " points to no relocated directory");
            continue;
        }
        if (is_below(p.parent, d)) {
            note_problem(st, "Rock Ridge relocation of " + quoted(path_of(d)) +
                                 " makes a cycle; it stays where it is");
            continue;
        }
        moved.insert(d);
        d->parent = p.parent;
        d->name = p.name;
    }
}

/* Records below a dropped record go with it; depths are counted on the way. */
void drop_orphans(iso9660_state *st) {
    for (iso_file &f : st->files) {
        if (f.dropped || f.placeholder || f.parent == nullptr)
            continue;
        unsigned depth = 0;
        bool dropped = false;
        for (const iso_file *p = f.parent; p != nullptr; p = p->parent) {
            if (p->dropped || ++depth > max_depth) {
                dropped = true;
                break;
            }
        }
        if (dropped && depth > max_depth)
            note_problem(st, "Ignoring records deeper than " + std::to_string(max_depth) +
                                 " directories");
        f.dropped = dropped;
        f.depth = depth;
    }
}

bool listed(const iso_file &f) { return !f.dropped && !f.placeholder; }

/* Directories first, each after its parent and otherwise by the offset of
 * its extent, then the other records by the offset of their data, with the
 * records of one hard-link group side by side. */
int settle_order(kofrel_read *a, iso9660_state *st) {
    std::vector<iso_file *> dirs, others;
    try {
        for (iso_file &f : st->files) {
            if (!listed(f))
                continue;
            if (f.is_directory && f.parent != nullptr)
                ++f.parent->subdirectories;
            (f.is_directory ? dirs : others).push_back(&f);
        }
        const auto by_offset = [](const iso_file *x, const iso_file *y) {
            if (x->offset() != y->offset())
                return x->offset() < y->offset();
            return x->serial() < y->serial();
        };
        std::stable_sort(dirs.begin(), dirs.end(), by_offset);
        std::stable_sort(others.begin(), others.end(), by_offset);
        st->order.reserve(dirs.size() + others.size());
        for (iso_file *d : dirs) {
            if (d->dropped || d->exposed)
                continue;
            /* Unlisted ancestors first, outermost first. */
            std::vector<iso_file *> chain;
            for (iso_file *p = d; p != nullptr && !p->exposed; p = p->parent)
                chain.push_back(p);
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                (*it)->exposed = true;
                st->order.push_back(*it);
            }
        }
        for (size_t i = 0; i < others.size();) {
            size_t end = i + 1;
            const int64_t serial = others[i]->serial();
            while (serial != -1 && end < others.size() && others[end]->serial() == serial)
                ++end;
            for (size_t k = i; k < end; ++k) {
                if (end - i > 1)
                    others[k]->link_count = static_cast<unsigned>(end - i);
                else if (others[k]->rr.nlink)
                    others[k]->link_count = *others[k]->rr.nlink;
                st->order.push_back(others[k]);
            }
            i = end;
        }
    } catch (const std::bad_alloc &) {
        return no_memory(a, "No memory for file entry");
    }
    return KOFREL_OK;
}

/* The stream reader has read the tree; a file whose data it has passed
 * cannot be read any more. */
int check_stream_order(kofrel_read *a, iso9660_state *st) {
    if (st->fd >= 0)
        return KOFREL_OK;
    for (const iso_file *f : st->order)
        if (!f->is_directory && f->size > 0 && f->offset() < st->position)
            return needs_seekable_input(a, "the data of " + quoted(path_of(f)));
    return KOFREL_OK;
}

int read_everything(kofrel_read *a, iso9660_state *st) {
    find_random_access(a, st);
    int r = read_roots(a, st);
    if (r != KOFREL_OK)
        return r;
    if (st->root == nullptr || !st->root->is_directory)
        return misc_error(a, KOFREL_FATAL, "%s", scan_read_failed);
    try {
        st->directory_at.emplace(st->root->offset(), st->root);
    } catch (const std::bad_alloc &) {
        return no_memory(a, "No memory for file entry");
    }
    queue_read(st, st->root->offset(), st->root->size, st->root, true);
    r = read_tree(a, st);
    if (r != KOFREL_OK)
        return r;
    settle_names(st);
    relocate(st);
    drop_orphans(st);
    r = settle_order(a, st);
    if (r != KOFREL_OK)
        return r;
    return check_stream_order(a, st);
}

/* ---- Entries ---------------------------------------------------------------------- */

mode_t mode_of(const iso_file &f) {
    mode_t mode = f.rr.mode.value_or(f.is_directory ? default_dir_mode : default_file_mode);
    if (f.is_directory)
        mode = (mode & 07777) | S_IFDIR;
    else if (f.rr.has_target)
        mode = (mode & 07777) | S_IFLNK;
    else if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    return mode;
}

/* A PN entry's two halves: major and minor where the high one is used,
 * else the whole number in the low one. */
dev_t device_of(uint64_t pn) {
    const auto high = static_cast<uint32_t>(pn >> 32), low = static_cast<uint32_t>(pn);
    return high != 0 ? makedev(high, low) : static_cast<dev_t>(low);
}

void fill_entry(const iso_file &f, mode_t mode, kofrel_entry *entry) {
    kofrel_entry_set_mode(entry, mode);
    kofrel_entry_set_uid(entry, f.rr.uid.value_or(0));
    kofrel_entry_set_gid(entry, f.rr.gid.value_or(0));
    kofrel_entry_set_nlink(entry, f.is_directory ? 2 + f.subdirectories : f.link_count);
    const std::optional<int64_t> mtime = f.rr.mtime ? f.rr.mtime : f.recorded;
    const std::optional<int64_t> atime = f.rr.atime ? f.rr.atime : f.recorded;
    const std::optional<int64_t> ctime = f.rr.ctime ? f.rr.ctime : f.recorded;
    if (mtime)
        kofrel_entry_set_mtime(entry, *mtime, 0);
    if (atime)
        kofrel_entry_set_atime(entry, *atime, 0);
    if (ctime)
        kofrel_entry_set_ctime(entry, *ctime, 0);
    if (f.rr.birthtime)
        kofrel_entry_set_birthtime(entry, *f.rr.birthtime, 0);
    if (f.rr.rdev && (S_ISCHR(mode) || S_ISBLK(mode)))
        kofrel_entry_set_rdev(entry, device_of(*f.rr.rdev));
    if (S_ISLNK(mode))
        kofrel_entry_copy_symlink(entry, f.rr.target.c_str());
}

void set_path(iso9660_state *st, const std::string &path, kofrel_entry *entry) {
    if (st->joliet_level != 0 && kofrel_entry_update_pathname_utf8(entry, path.c_str()) != 0)
        return;
    kofrel_entry_copy_pathname(entry, path.c_str());
}

bool extents_fit(const iso9660_state *st, const iso_file &f) {
    return std::all_of(f.extents.begin(), f.extents.end(), [&](const extent &e) {
        return kofrel::range_fits(static_cast<int64_t>(e.offset), static_cast<int64_t>(e.size),
                                  static_cast<int64_t>(st->volume.size));
    });
}

/* Moves the stream to the data of the cursor's extent, or the cursor to
 * pread when the stream has passed it; false when neither can reach it. */
int reach_extent(kofrel_read *a, iso9660_state *st) {
    data_cursor &c = st->data;
    if (c.left == 0)
        return KOFREL_OK;
    if (c.image_offset >= st->position) {
        c.by_pread = false;
        if (kofrel::read_skip(a, static_cast<int64_t>(c.image_offset - st->position)) < 0)
            return KOFREL_FATAL;
        st->position = c.image_offset;
        return KOFREL_OK;
    }
    if (st->fd >= 0) {
        c.by_pread = true;
        st->window.clear();
        st->window_used = 0;
        return KOFREL_OK;
    }
    c.stopped = true;
    return misc_error(a, KOFREL_WARN, "Ignoring out-of-order file (%s) %jd < %jd",
                      path_of(c.file).c_str(), static_cast<intmax_t>(c.image_offset),
                      static_cast<intmax_t>(st->position));
}

void start_data(iso9660_state *st, const iso_file &f, bool with_data) {
    data_cursor &c = st->data;
    c = data_cursor{};
    c.file = &f;
    c.stopped = !with_data;
    if (!with_data || f.extents.empty())
        return;
    c.image_offset = f.extents.front().offset;
    c.left = f.extents.front().size;
    c.next_extent = 1;
}

/* Passes to the next extent with data; false after the last. */
bool next_extent(iso9660_state *st) {
    data_cursor &c = st->data;
    while (c.left == 0) {
        if (c.file == nullptr || c.next_extent >= c.file->extents.size())
            return false;
        const extent &e = c.file->extents[c.next_extent++];
        c.image_offset = e.offset;
        c.left = e.size;
    }
    return true;
}

int read_header(kofrel_read *a, iso9660_state *st, kofrel_entry *entry) {
    if (st->next >= st->order.size())
        return KOFREL_EOF;
    const iso_file &f = *st->order[st->next++];
    const std::string path = path_of(&f);
    const mode_t mode = mode_of(f);
    set_path(st, path, entry);
    fill_entry(f, mode, entry);
    const bool is_file = !f.is_directory;

    if (is_file && f.serial() != -1 && st->previous_was_file && f.serial() == st->previous_serial) {
        kofrel_entry_copy_hardlink(entry, st->previous_path.c_str());
        kofrel_entry_set_size(entry, 0);
        start_data(st, f, false);
        return KOFREL_OK;
    }
    st->previous_serial = f.serial();
    st->previous_was_file = is_file;
    st->previous_path = path;

    const bool has_data = S_ISREG(mode) && f.size > 0;
    if (!has_data) {
        kofrel_entry_set_size(entry, 0);
        start_data(st, f, false);
        return KOFREL_OK;
    }
    if (!extents_fit(st, f)) {
        kofrel_entry_set_size(entry, 0);
        start_data(st, f, false);
        return misc_error(a, KOFREL_WARN, "File is beyond end-of-media: %s", path.c_str());
    }
    start_data(st, f, true);
    data_cursor &c = st->data;
    c.zisofs = f.rr.zisofs;
    if (c.zisofs) {
        kofrel_entry_set_size(entry, f.rr.zisofs_size);
        c.failure = f.extents.size() > 1
                        ? "zisofs data of several extents is not supported"
                        : st->zisofs.start(f.rr.zisofs_log2, f.rr.zisofs_size, f.size);
    } else {
        kofrel_entry_set_size(entry, static_cast<int64_t>(f.size));
    }
    if (c.image_offset < st->position && st->fd < 0) {
        const int r = misc_error(a, KOFREL_WARN, "Ignoring out-of-order file @%jx (%s) %jd < %jd",
                                 static_cast<uintmax_t>(c.image_offset), path.c_str(),
                                 static_cast<intmax_t>(c.image_offset),
                                 static_cast<intmax_t>(st->position));
        kofrel_entry_set_size(entry, 0);
        c.stopped = true;
        return r;
    }
    /* From a file, nothing is read for data that is skipped: listing an
     * image reads its directories alone. */
    if (st->fd >= 0) {
        c.unreached = true;
        return KOFREL_OK;
    }
    return reach_extent(a, st);
}

/* ---- Data ---------------------------------------------------------------------------- */

/* Moves the stream (or the pread cursor) to the data of a file whose
 * header left that until its data was wanted. */
int reach_first_extent(kofrel_read *a, iso9660_state *st) {
    data_cursor &c = st->data;
    if (!c.unreached)
        return KOFREL_OK;
    const int status = reach_extent(a, st);
    if (status == KOFREL_OK)
        c.unreached = false;
    return status;
}

/* At least `want` of the file's next stored bytes when there are that
 * many (fewer at the end of the file), in one piece; an empty span after
 * the last extent.  Null data with *status set on failure. */
iso::bytes peek(kofrel_read *a, iso9660_state *st, size_t want, int *status) {
    data_cursor &c = st->data;
    *status = reach_first_extent(a, st);
    if (*status != KOFREL_OK)
        return {};
    if (c.left == 0) {
        if (!next_extent(st))
            return {};
        *status = reach_extent(a, st);
        if (*status != KOFREL_OK)
            return {};
    }
    want = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(want, 1), c.left));
    if (c.by_pread) {
        if (st->window_offset + st->window_used != c.image_offset ||
            st->window.size() - st->window_used < want) {
            bool ok = false;
            try {
                ok = pread_window(st, c.image_offset,
                                  std::max(want, static_cast<size_t>(std::min<uint64_t>(
                                                     c.left, pread_window_size))));
            } catch (const std::bad_alloc &) {
                *status = no_memory(a, "No memory for ISO9660 file data");
                return {};
            }
            st->window_used = 0;
            if (!ok || st->window.size() < want) {
                *status = misc_error(a, KOFREL_FATAL, "Truncated input file");
                return {};
            }
        }
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(st->window.size() - st->window_used, c.left));
        return {st->window.data() + st->window_used, n};
    }
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, want, &avail);
    if (p == nullptr) {
        *status = kofrel::truncated(a, avail, c.zisofs ? "Truncated zisofs file body"
                                                       : "Truncated input file");
        return {};
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(avail), c.left));
    return {static_cast<const unsigned char *>(p), n};
}

void consume(kofrel_read *a, iso9660_state *st, size_t n) {
    data_cursor &c = st->data;
    if (n == 0)
        return;
    if (c.by_pread) {
        st->window_used += n;
    } else {
        kofrel::read_consume(a, static_cast<int64_t>(n));
        st->position += n;
    }
    c.image_offset += n;
    c.left -= n;
}

void hand_out(data_cursor &c, const void *p, size_t n, int64_t at, const void **block,
              size_t *size, int64_t *offset) {
    *block = p;
    *size = n;
    *offset = at;
    c.data_offset = at + static_cast<int64_t>(n);
}

int read_zisofs(kofrel_read *a, iso9660_state *st, const void **block, size_t *size,
                int64_t *offset) {
    data_cursor &c = st->data;
    for (;;) {
        if (c.failure != nullptr)
            return misc_error(a, KOFREL_WARN, "%s: %s", c.failure, path_of(c.file).c_str());
        if (st->zisofs.done()) {
            c.stopped = true;
            return KOFREL_EOF;
        }
        const size_t want = st->zisofs.input_wanted();
        int status;
        const iso::bytes in = peek(a, st, want, &status);
        if (status != KOFREL_OK)
            return status;
        const iso::zisofs_decoder::step s = st->zisofs.decode(in);
        consume(a, st, s.consumed);
        if (s.error != nullptr) {
            c.failure = s.error;
            continue;
        }
        if (s.out_size > 0) {
            hand_out(c, s.out, s.out_size, s.out_offset, block, size, offset);
            return KOFREL_OK;
        }
        /* No progress: the file's bytes ended (the stream's end was caught
         * by peek), or the decoder cannot go on even with what it asked. */
        if (s.consumed == 0 && !st->zisofs.done()) {
            if (in.size() < want)
                c.failure = "Truncated zisofs file body";
            else if (st->zisofs.input_wanted() <= in.size())
                c.failure = "Illegal zisofs file body";
        }
    }
}

int read_stored(kofrel_read *a, iso9660_state *st, const void **block, size_t *size,
                int64_t *offset) {
    data_cursor &c = st->data;
    int status;
    const iso::bytes in = peek(a, st, 1, &status);
    if (status != KOFREL_OK)
        return status;
    if (in.empty()) {
        c.stopped = true;
        return KOFREL_EOF;
    }
    hand_out(c, in.data(), in.size(), c.data_offset, block, size, offset);
    consume(a, st, in.size());
    return KOFREL_OK;
}

} // namespace

/* ---- Format slot functions ---------------------------------------------------------- */

static int kofrel_read_format_iso9660_bid(kofrel_read *a) {
    iso9660_state *st = state_of(a);
    ssize_t avail = 0;
    /* The look-ahead below waits for 48 KiB, which a slow pipe may take
     * long to bring: a first sector that is plainly another archive's
     * header is answered at once. */
    const void *first = kofrel::read_ahead(a, iso::first_sector_size, &avail);
    if (first == nullptr)
        return -1;
    if (iso::is_other_archive_header(
            {static_cast<const unsigned char *>(first), iso::first_sector_size}))
        return kofrel::bid::none;
    const void *p = kofrel::read_ahead(a, iso::bid_window, &avail);
    if (p == nullptr) {
        /* A short image still has its descriptors to show: what is
         * buffered (a bidder before this one may have met the end). */
        p = kofrel::read_ahead(a, 1, &avail);
        if (p == nullptr ||
            avail < static_cast<ssize_t>(iso::system_area_size + 2 * iso::descriptor_size))
            return -1;
    }
    st->volume = iso::volume{};
    const int bid = iso::bid_descriptors(
        {static_cast<const unsigned char *>(p), static_cast<size_t>(avail)}, st->volume);
    st->joliet_level = st->volume.joliet_level;
    return bid;
}

static int kofrel_read_format_iso9660_options(kofrel_read *a, const char *key,
                                              const char *value) {
    iso9660_state *st = state_of(a);
    const std::string_view k(key);
    if (k == "joliet") {
        const std::string_view v = value != nullptr ? value : "";
        st->option_joliet = !(value == nullptr || v == "off" || v == "ignore" ||
                              v == "disable" || v == "0");
        return KOFREL_OK;
    }
    if (k == "rockridge" || k == "Rockridge") {
        st->option_rockridge = value != nullptr;
        return KOFREL_OK;
    }
    return KOFREL_WARN;
}

/* The problems found while reading the tree, joined into one message. */
static int report_problems(kofrel_read *a, iso9660_state *st) {
    if (st->problems.empty())
        return KOFREL_OK;
    std::string text;
    for (size_t i = 0; i < st->problems.size() && i < reported_problems; ++i) {
        if (i > 0)
            text += "; ";
        text += st->problems[i];
    }
    if (st->problems.size() > reported_problems)
        text += "; and more";
    kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "%s", text.c_str());
    return KOFREL_WARN;
}

static int read_next_header(kofrel_read *a, kofrel_entry *entry) {
    iso9660_state *st = state_of(a);
    if (a->format_code == 0) {
        a->format_code = KOFREL_FORMAT_ISO9660;
        a->format_name = "ISO9660";
    }
    int problems = KOFREL_OK;
    if (!st->scanned) {
        st->scanned = true;
        const int r = read_everything(a, st);
        if (r != KOFREL_OK)
            return r;
        if (st->rr_seen) {
            a->format_code = KOFREL_FORMAT_ISO9660_ROCKRIDGE;
            a->format_name = "ISO9660 with Rockridge extensions";
        }
        problems = report_problems(a, st);
    }
    const int r = read_header(a, st, entry);
    if (r == KOFREL_EOF)
        return r;
    return kofrel::worst_status(r, problems);
}

/* The image decides how much is held: running out of memory ends the
 * reading, never the process. */
static int kofrel_read_format_iso9660_read_header(kofrel_read *a, kofrel_entry *entry) {
    try {
        return read_next_header(a, entry);
    } catch (const std::bad_alloc &) {
        return no_memory(a, "No memory for ISO9660 image data");
    }
}

static int read_next_data(kofrel_read *a, const void **block, size_t *size, int64_t *offset) {
    iso9660_state *st = state_of(a);
    data_cursor &c = st->data;
    *block = nullptr;
    *size = 0;
    *offset = c.data_offset;
    if (c.file == nullptr || c.stopped)
        return KOFREL_EOF;
    return c.zisofs ? read_zisofs(a, st, block, size, offset)
                    : read_stored(a, st, block, size, offset);
}

static int kofrel_read_format_iso9660_read_data(kofrel_read *a, const void **block, size_t *size,
                                                int64_t *offset) {
    try {
        return read_next_data(a, block, size, offset);
    } catch (const std::bad_alloc &) {
        return no_memory(a, "No memory for ISO9660 file data");
    }
}

/* The next header moves the stream on to its own data. */
static int kofrel_read_format_iso9660_read_data_skip(kofrel_read *a) {
    state_of(a)->data.stopped = true;
    return KOFREL_OK;
}

/* Plain data lies as it is from the stream's position on, up to the end
 * of the current extent. */
static int64_t kofrel_read_format_iso9660_stored_data(kofrel_read *a, int64_t *entry_offset) {
    iso9660_state *st = state_of(a);
    const data_cursor &c = st->data;
    if (c.file == nullptr || c.stopped || c.zisofs || c.left == 0)
        return 0;
    /* A failure to get there is reported by the plain read that follows. */
    if (reach_first_extent(a, st) != KOFREL_OK || c.by_pread || c.image_offset != st->position)
        return 0;
    *entry_offset = c.data_offset;
    return static_cast<int64_t>(c.left);
}

static int kofrel_read_format_iso9660_stored_data_taken(kofrel_read *a, int64_t n) {
    iso9660_state *st = state_of(a);
    data_cursor &c = st->data;
    if (kofrel::read_skip(a, n) < 0)
        return KOFREL_FATAL;
    st->position += static_cast<uint64_t>(n);
    c.image_offset += static_cast<uint64_t>(n);
    c.left -= static_cast<uint64_t>(n);
    c.data_offset += n;
    return KOFREL_OK;
}

static int kofrel_read_format_iso9660_cleanup(kofrel_read *a) {
    a->format->data.reset();
    return KOFREL_OK;
}

static const kofrel::read_format_ops iso9660_read_ops = {
    .name = "iso9660",
    .bid = kofrel_read_format_iso9660_bid,
    .read_header = kofrel_read_format_iso9660_read_header,
    .read_data = kofrel_read_format_iso9660_read_data,
    .options = kofrel_read_format_iso9660_options,
    .read_data_skip = kofrel_read_format_iso9660_read_data_skip,
    .stored_data = kofrel_read_format_iso9660_stored_data,
    .stored_data_taken = kofrel_read_format_iso9660_stored_data_taken,
    .cleanup = kofrel_read_format_iso9660_cleanup,
};

extern "C" int kofrel_read_support_format_iso9660(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_iso9660");
    return kofrel::read_register_format<iso9660_state>(a, iso9660_read_ops);
}
