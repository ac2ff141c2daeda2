/*
 * The hard-link resolver.  Files with several links are seen once per link;
 * the resolver remembers the first entry of each such file and rewrites,
 * holds back and releases the later ones so that every archive format gets
 * its hard links in the shape it expects:
 *
 *   tar       first link carries the data, later links name it as their
 *             target and carry no size;
 *   mtree     later links name the first one, sizes untouched;
 *   old cpio  nothing changes: the format pairs links by device and inode;
 *   new cpio  every link but the last goes out without data, the last one
 *             carries the data, so each entry is held back until the next
 *             link of the same file shows up;
 *   zip       nothing changes: zip has no hard links, so every link is a
 *             file with its own data, as Info-ZIP zip stores them.
 *
 * Files are found by device and inode in a chained hash table that doubles
 * when nodes outnumber buckets two to one.  A node lives while links of its
 * file are outstanding; the node of a file whose last link was just seen is
 * kept as `spare` until the next call, so that the path of its first entry
 * stays readable by the caller for one more step.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "kofrel.h"
#include "kofrel_entry.h"

namespace {

constexpr uint64_t initial_bucket_count = 1024;

enum link_strategy : int {
    STRATEGY_TAR = 0,
    STRATEGY_MTREE = 1,
    STRATEGY_OLD_CPIO = 2,
    STRATEGY_NEW_CPIO = 3,
    STRATEGY_COPIES = 4,
};

struct entry_deleter {
    void operator()(kofrel_entry *entry) const { kofrel_entry_free(entry); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

/* One file with links still outstanding.  A bucket is a doubly linked list
 * whose forward pointers own the nodes; `previous` only points back. */
struct link_node {
    std::unique_ptr<link_node> next;
    link_node *previous = nullptr;
    int32_t links = 0;     /* links of this file not seen yet */
    int32_t hash = 0;
    entry_ptr canonical;   /* clone of the first entry seen */
    entry_ptr entry;       /* held back (new cpio only) */

    link_node() = default;
    link_node(const link_node &) = delete;
    link_node &operator=(const link_node &) = delete;

    /* Unwind the chain behind this node one by one: a chain can be long
     * when many files share a hash, and a recursive release would run out
     * of stack. */
    ~link_node() {
        std::unique_ptr<link_node> rest = std::move(next);
        while (rest)
            rest = std::move(rest->next);
    }
};
using node_ptr = std::unique_ptr<link_node>;

int32_t link_hash(kofrel_entry *entry) {
    const uint64_t dev = static_cast<uint64_t>(kofrel_entry_dev(entry));
    const uint64_t ino = static_cast<uint64_t>(kofrel_entry_ino64(entry));
    return static_cast<int32_t>(static_cast<uint32_t>(dev ^ ino));
}

/* The signed hash is widened to 64 bits before the modulus; a negative one
 * thus lands in the same bucket as its sign-extended unsigned value. */
uint64_t bucket_index(int32_t hash, uint64_t bucket_count) {
    return static_cast<uint64_t>(static_cast<int64_t>(hash)) % bucket_count;
}

bool same_file(kofrel_entry *a, kofrel_entry *b) {
    return kofrel_entry_dev(a) == kofrel_entry_dev(b) &&
           kofrel_entry_ino64(a) == kofrel_entry_ino64(b);
}

/* Directories and devices cannot be hard-linked in an archive; a link
 * count of 1 means there is nothing to pair. */
bool may_have_links(kofrel_entry *entry) {
    if (kofrel_entry_nlink(entry) == 1)
        return false;
    switch (kofrel_entry_filetype(entry)) {
    case KOFREL_TYPE_DIR:
    case KOFREL_TYPE_BLK:
    case KOFREL_TYPE_CHR: return false;
    default: return true;
    }
}

/* Links still to come after this one.  A count of 0 gives -1 (the node is
 * dropped at the next match); counts past the signed range are capped so
 * that counting down cannot overflow. */
int32_t outstanding_links(kofrel_entry *entry) {
    const int64_t others = static_cast<int64_t>(kofrel_entry_nlink(entry)) - 1;
    return static_cast<int32_t>(std::min<int64_t>(others, INT32_MAX));
}

/* A later link: no data of its own, and the first link's path as target. */
void make_link_to(kofrel_entry *entry, kofrel_entry *canonical, bool drop_size) {
    if (drop_size)
        kofrel_entry_unset_size(entry);
    kofrel_entry_copy_hardlink(entry, kofrel_entry_pathname(canonical));
}

} // namespace

struct kofrel_entry_linkresolver {
    std::vector<node_ptr> buckets;
    node_ptr spare;
    uint64_t node_count = 0;
    uint64_t bucket_count = 0;
    int strategy = STRATEGY_TAR;
    /* No bucket below this index holds a node; lets draining walk the
     * table once instead of rescanning it from the start on every call. */
    uint64_t first_used_bucket = 0;

    uint64_t bucket_of(int32_t hash) const { return bucket_index(hash, bucket_count); }

    static void push_front(node_ptr &head, node_ptr node) {
        node->previous = nullptr;
        node->next = std::move(head);
        if (node->next)
            node->next->previous = node.get();
        head = std::move(node);
    }

    /* Takes the node out of its bucket and hands over its ownership. */
    node_ptr unlink(link_node *node) {
        node_ptr &owner = node->previous != nullptr ? node->previous->next
                                                    : buckets[bucket_of(node->hash)];
        node_ptr taken = std::move(owner);
        owner = std::move(taken->next);
        if (owner)
            owner->previous = taken->previous;
        taken->previous = nullptr;
        --node_count;
        return taken;
    }

    /* Doubling keeps chains short; without memory for the larger table
     * the current one stays in use with longer chains. */
    void grow() {
        std::vector<node_ptr> larger;
        try {
            larger.resize(bucket_count * 2);
        } catch (const std::bad_alloc &) {
            return;
        }
        const uint64_t larger_count = larger.size();
        for (node_ptr &head : buckets) {
            while (head) {
                node_ptr node = std::move(head);
                head = std::move(node->next);
                const uint64_t index = bucket_index(node->hash, larger_count);
                push_front(larger[index], std::move(node));
            }
        }
        buckets = std::move(larger);
        bucket_count = larger_count;
        first_used_bucket = 0;
    }

    struct lookup_result {
        link_node *node = nullptr;
        bool last_link = false; /* the node has left the table and is the spare */
    };

    lookup_result lookup(kofrel_entry *entry) {
        spare.reset();
        const int32_t hash = link_hash(entry);
        for (link_node *node = buckets[bucket_of(hash)].get(); node != nullptr;
             node = node->next.get()) {
            if (node->hash != hash || !same_file(node->canonical.get(), entry))
                continue;
            if (--node->links > 0)
                return {node, false};
            spare = unlink(node);
            return {spare.get(), true};
        }
        return {};
    }

    /* Null when memory for the node or the clone is missing: the caller
     * then lets the entry through as if it had no other links. */
    link_node *insert(kofrel_entry *entry) {
        node_ptr node;
        try {
            node = std::make_unique<link_node>();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        node->canonical.reset(kofrel_entry_clone(entry));
        if (!node->canonical)
            return nullptr;
        if (node_count > bucket_count * 2)
            grow();
        node->hash = link_hash(entry);
        node->links = outstanding_links(entry);
        const uint64_t index = bucket_of(node->hash);
        link_node *inserted = node.get();
        push_front(buckets[index], std::move(node));
        ++node_count;
        if (index < first_used_bucket)
            first_used_bucket = index;
        return inserted;
    }

    /* Removes the lowest remaining node, head of its bucket first, and hands
     * out the entry it held.  Nodes that hold nothing (every strategy but
     * new cpio) are dropped on the way, so one call empties the table of
     * them and no held entry is stranded behind one. */
    kofrel_entry *drain_next() {
        spare.reset();
        while (first_used_bucket < bucket_count) {
            link_node *head = buckets[first_used_bucket].get();
            if (head == nullptr) {
                ++first_used_bucket;
                continue;
            }
            spare = unlink(head);
            if (spare->entry)
                return spare->entry.release();
            spare.reset();
        }
        return nullptr;
    }

    /* Records or rewrites one link for the tar and mtree strategies. */
    void name_first_link(kofrel_entry *entry, bool drop_size) {
        const lookup_result found = lookup(entry);
        if (found.node != nullptr)
            make_link_to(entry, found.node->canonical.get(), drop_size);
        else
            insert(entry);
    }

    /* New cpio: every entry waits for the next link of its file; the one
     * that was waiting goes out as a data-less link, and the last link of
     * a file goes out after it carrying the data. */
    void hold_until_next_link(kofrel_entry **entry, kofrel_entry **spare_out) {
        const lookup_result found = lookup(*entry);
        if (found.node == nullptr) {
            link_node *node = insert(*entry);
            if (node == nullptr)
                return; /* nowhere to hold it: it goes out now with its data */
            node->entry.reset(*entry);
            *entry = nullptr;
            return;
        }
        link_node *node = found.node;
        kofrel_entry *previous = node->entry.release();
        node->entry.reset(*entry);
        *entry = previous;
        if (previous != nullptr)
            make_link_to(previous, node->canonical.get(), true);
        if (found.last_link)
            *spare_out = node->entry.release();
        /* A node inserted under another strategy held nothing: keep the
         * caller's contract that `spare` only follows an `entry`. */
        if (*entry == nullptr) {
            *entry = *spare_out;
            *spare_out = nullptr;
        }
    }
};

extern "C" kofrel_entry_linkresolver *kofrel_entry_linkresolver_new(void) {
    try {
        auto resolver = std::make_unique<kofrel_entry_linkresolver>();
        resolver->buckets.resize(initial_bucket_count);
        resolver->bucket_count = initial_bucket_count;
        resolver->first_used_bucket = initial_bucket_count;
        return resolver.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" void kofrel_entry_linkresolver_set_strategy(kofrel_entry_linkresolver *resolver,
                                                       int format_code) {
    if (resolver == nullptr)
        return;
    switch (format_code & KOFREL_FORMAT_BASE_MASK) {
    case KOFREL_FORMAT_CPIO:
        if (format_code == KOFREL_FORMAT_CPIO_SVR4_NOCRC ||
            format_code == KOFREL_FORMAT_CPIO_SVR4_CRC)
            resolver->strategy = STRATEGY_NEW_CPIO;
        else
            resolver->strategy = STRATEGY_OLD_CPIO;
        break;
    case KOFREL_FORMAT_MTREE: resolver->strategy = STRATEGY_MTREE; break;
    case KOFREL_FORMAT_ZIP: resolver->strategy = STRATEGY_COPIES; break;
    default: resolver->strategy = STRATEGY_TAR; break;
    }
}

extern "C" void kofrel_entry_linkresolver_free(kofrel_entry_linkresolver *resolver) {
    /* Every node, its clone and any held entry go with their owners. */
    std::unique_ptr<kofrel_entry_linkresolver> owned(resolver);
}

extern "C" void kofrel_entry_linkify(kofrel_entry_linkresolver *resolver, kofrel_entry **entry,
                                     kofrel_entry **spare) {
    if (spare == nullptr || entry == nullptr)
        return;
    *spare = nullptr;
    if (resolver == nullptr)
        return;
    if (*entry == nullptr) {
        *entry = resolver->drain_next();
        return;
    }
    if (!may_have_links(*entry))
        return;
    switch (resolver->strategy) {
    case STRATEGY_TAR: resolver->name_first_link(*entry, true); break;
    case STRATEGY_MTREE: resolver->name_first_link(*entry, false); break;
    case STRATEGY_NEW_CPIO: resolver->hold_until_next_link(entry, spare); break;
    default: break; /* old cpio relates links itself; zip copies the data */
    }
}
