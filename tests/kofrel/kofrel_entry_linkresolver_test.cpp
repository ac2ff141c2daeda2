#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kofrel.h"
#include "kofrel_entry.h"

namespace {

struct entry_deleter {
    void operator()(kofrel_entry *e) const { kofrel_entry_free(e); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

struct resolver_deleter {
    void operator()(kofrel_entry_linkresolver *r) const { kofrel_entry_linkresolver_free(r); }
};
using resolver_ptr = std::unique_ptr<kofrel_entry_linkresolver, resolver_deleter>;

struct file_desc {
    std::string path;
    int64_t ino = 1;
    unsigned nlink = 3;
    mode_t type = KOFREL_TYPE_REG;
    dev_t dev = 7;
    int64_t size = 100;
};

kofrel_entry *make_entry(const file_desc &f) {
    kofrel_entry *e = kofrel_entry_new();
    kofrel_entry_copy_pathname(e, f.path.c_str());
    kofrel_entry_set_mode(e, f.type | 0644);
    kofrel_entry_set_dev(e, f.dev);
    kofrel_entry_set_ino64(e, f.ino);
    kofrel_entry_set_nlink(e, f.nlink);
    kofrel_entry_set_size(e, f.size);
    return e;
}

/* What one linkify call gave back; the test owns both entries. */
struct handed_out {
    entry_ptr entry;
    entry_ptr spare;
    kofrel_entry *entry_raw = nullptr;
    kofrel_entry *spare_raw = nullptr;
};

class LinkResolver : public ::testing::Test {
protected:
    resolver_ptr resolver{kofrel_entry_linkresolver_new()};

    void SetUp() override { ASSERT_NE(resolver, nullptr); }
    void use_format(int code) { kofrel_entry_linkresolver_set_strategy(resolver.get(), code); }

    /* Passes ownership of `in` (which may be null) to the call, as a
     * caller does, and takes ownership of whatever comes back. */
    handed_out linkify(kofrel_entry *in) {
        kofrel_entry *entry = in;
        kofrel_entry *spare = reinterpret_cast<kofrel_entry *>(&spare); /* must be reset */
        kofrel_entry_linkify(resolver.get(), &entry, &spare);
        handed_out out;
        out.entry_raw = entry;
        out.spare_raw = spare;
        out.entry.reset(entry);
        out.spare.reset(spare);
        return out;
    }
    handed_out linkify(const file_desc &f) { return linkify(make_entry(f)); }
};

std::string hardlink_of(kofrel_entry *e) {
    const char *t = kofrel_entry_hardlink(e);
    return t != nullptr ? t : "<none>";
}

void expect_unchanged_file(kofrel_entry *e, const std::string &path) {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(kofrel_entry_pathname(e), path.c_str());
    EXPECT_TRUE(kofrel_entry_size_is_set(e));
    EXPECT_EQ(kofrel_entry_size(e), 100);
    EXPECT_EQ(kofrel_entry_hardlink(e), nullptr);
}

void expect_link(kofrel_entry *e, const std::string &path, const std::string &target,
                 bool size_kept) {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(kofrel_entry_pathname(e), path.c_str());
    EXPECT_EQ(hardlink_of(e), target);
    EXPECT_EQ(kofrel_entry_size_is_set(e) != 0, size_kept);
    EXPECT_EQ(kofrel_entry_size(e), size_kept ? 100 : 0);
}

TEST_F(LinkResolver, NewFreeAndNullFree) {
    kofrel_entry_linkresolver_free(nullptr);
    handed_out none = linkify(nullptr);
    EXPECT_EQ(none.entry_raw, nullptr);
    EXPECT_EQ(none.spare_raw, nullptr);
}

/* tar and mtree: the first link passes with its data, the later ones name
 * it; a fourth entry of the same file finds no node and starts afresh. */
TEST_F(LinkResolver, TarAndMtreeNameTheFirstLink) {
    for (int code : {KOFREL_FORMAT_TAR_PAX_RESTRICTED, KOFREL_FORMAT_MTREE}) {
        SCOPED_TRACE(code);
        resolver.reset(kofrel_entry_linkresolver_new());
        use_format(code);
        const bool size_kept = code == KOFREL_FORMAT_MTREE;

        kofrel_entry *a = make_entry({"a"});
        handed_out ra = linkify(a);
        EXPECT_EQ(ra.entry_raw, a);
        EXPECT_EQ(ra.spare_raw, nullptr);
        expect_unchanged_file(ra.entry.get(), "a");

        for (const char *name : {"b", "c"}) {
            kofrel_entry *e = make_entry({name});
            handed_out r = linkify(e);
            EXPECT_EQ(r.entry_raw, e);
            EXPECT_EQ(r.spare_raw, nullptr);
            expect_link(r.entry.get(), name, "a", size_kept);
        }
        expect_unchanged_file(linkify({"d"}).entry.get(), "d");
        EXPECT_EQ(linkify(nullptr).entry_raw, nullptr);
    }
}

TEST_F(LinkResolver, NewCpioHoldsEachLinkUntilTheNext) {
    use_format(KOFREL_FORMAT_CPIO_SVR4_NOCRC);
    kofrel_entry *a = make_entry({"a"});
    kofrel_entry *b = make_entry({"b"});
    kofrel_entry *c = make_entry({"c"});

    handed_out ra = linkify(a);
    EXPECT_EQ(ra.entry_raw, nullptr);
    EXPECT_EQ(ra.spare_raw, nullptr);

    handed_out rb = linkify(b);
    EXPECT_EQ(rb.entry_raw, a);
    EXPECT_EQ(rb.spare_raw, nullptr);
    expect_link(rb.entry.get(), "a", "a", false);

    handed_out rc = linkify(c);
    EXPECT_EQ(rc.entry_raw, b);
    expect_link(rc.entry.get(), "b", "a", false);
    EXPECT_EQ(rc.spare_raw, c);
    expect_unchanged_file(rc.spare.get(), "c");

    EXPECT_EQ(linkify(nullptr).entry_raw, nullptr);
}

TEST_F(LinkResolver, NewCpioDrainReturnsTheHeldLinkWithItsData) {
    use_format(KOFREL_FORMAT_CPIO_SVR4_CRC);
    EXPECT_EQ(linkify({"a"}).entry_raw, nullptr);
    handed_out rb = linkify({"b"});
    expect_link(rb.entry.get(), "a", "a", false);

    handed_out drained = linkify(nullptr);
    expect_unchanged_file(drained.entry.get(), "b");
    EXPECT_EQ(drained.spare_raw, nullptr);
    EXPECT_EQ(linkify(nullptr).entry_raw, nullptr);
}

/* Held entries left at the end are the resolver's to release. */
TEST_F(LinkResolver, FreeReleasesHeldEntries) {
    use_format(KOFREL_FORMAT_CPIO_SVR4_NOCRC);
    for (int64_t ino = 1; ino <= 50; ++ino)
        EXPECT_EQ(linkify({"f" + std::to_string(ino), ino}).entry_raw, nullptr);
    linkify({"again", 1}); /* leaves one node as the spare */
    resolver.reset();       /* the sanitizer build reports anything leaked */
}

TEST_F(LinkResolver, OldCpioPassesEveryLinkUnchanged) {
    use_format(KOFREL_FORMAT_CPIO_POSIX);
    for (const char *name : {"a", "b", "c"}) {
        kofrel_entry *e = make_entry({name});
        handed_out r = linkify(e);
        EXPECT_EQ(r.entry_raw, e);
        EXPECT_EQ(r.spare_raw, nullptr);
        expect_unchanged_file(r.entry.get(), name);
    }
}

TEST_F(LinkResolver, DirectoriesDevicesAndSingleLinksPassUnderEveryStrategy) {
    const std::vector<file_desc> files = {
        {"dir", 1, 3, KOFREL_TYPE_DIR},
        {"blk", 2, 2, KOFREL_TYPE_BLK},
        {"chr", 3, 2, KOFREL_TYPE_CHR},
        {"one", 4, 1, KOFREL_TYPE_REG},
    };
    for (int code : {KOFREL_FORMAT_TAR_USTAR, KOFREL_FORMAT_MTREE, KOFREL_FORMAT_CPIO_BIN_LE,
                     KOFREL_FORMAT_CPIO_SVR4_NOCRC}) {
        SCOPED_TRACE(code);
        resolver.reset(kofrel_entry_linkresolver_new());
        use_format(code);
        for (int round = 0; round < 2; ++round) {
            for (const file_desc &f : files) {
                handed_out r = linkify(f);
                expect_unchanged_file(r.entry.get(), f.path);
                EXPECT_EQ(r.spare_raw, nullptr);
            }
        }
        EXPECT_EQ(linkify(nullptr).entry_raw, nullptr);
    }
}

/* The strategy each format code selects, told apart by behaviour on a
 * pair of links: new cpio holds the first, old cpio leaves the second
 * alone, mtree keeps its size, tar drops it.  Zip leaves both alone too:
 * it has no hard links, so each link is written with its own data. */
TEST_F(LinkResolver, StrategyFollowsTheFormatCode) {
    enum { TAR, MTREE, OLD_CPIO, NEW_CPIO };
    const struct {
        int code;
        int expected;
    } table[] = {
        {KOFREL_FORMAT_CPIO, OLD_CPIO},          {KOFREL_FORMAT_CPIO_POSIX, OLD_CPIO},
        {KOFREL_FORMAT_CPIO_BIN_LE, OLD_CPIO},   {KOFREL_FORMAT_CPIO_BIN_BE, OLD_CPIO},
        {KOFREL_FORMAT_CPIO_SVR4_NOCRC, NEW_CPIO}, {KOFREL_FORMAT_CPIO_SVR4_CRC, NEW_CPIO},
        {KOFREL_FORMAT_MTREE, MTREE},            {KOFREL_FORMAT_MTREE | 1, MTREE},
        {KOFREL_FORMAT_TAR_GNUTAR, TAR},         {KOFREL_FORMAT_ZIP, OLD_CPIO},
        {KOFREL_FORMAT_SHAR_DUMP, TAR},          {KOFREL_FORMAT_AR_BSD, TAR},
        {0, TAR},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.code);
        resolver.reset(kofrel_entry_linkresolver_new());
        use_format(row.code);
        handed_out first = linkify({"a", 9, 2});
        if (first.entry_raw == nullptr) {
            EXPECT_EQ(row.expected, NEW_CPIO);
            continue;
        }
        handed_out second = linkify({"b", 9, 2});
        int seen = TAR;
        if (kofrel_entry_hardlink(second.entry.get()) == nullptr)
            seen = OLD_CPIO;
        else if (kofrel_entry_size_is_set(second.entry.get()))
            seen = MTREE;
        EXPECT_EQ(seen, row.expected);
    }
}

/* Enough outstanding files to double the table several times, with
 * inodes whose hashes collide (they differ only above bit 31, some with the
 * sign bit of the hash set) mixed in; each second link must name its own
 * first link. */
TEST_F(LinkResolver, ManyFilesPairAcrossGrowthAndCollisions) {
    constexpr int count = 10000;
    /* Files 2k and 2k+1 share the low 32 bits of their inode. */
    auto ino_of = [](int i) -> int64_t {
        const int64_t pair = i / 2;
        const int64_t low = (pair % 3 == 0) ? 0x80000000LL + pair : pair;
        return low | (int64_t{i % 2} << 40);
    };
    for (int code : {KOFREL_FORMAT_TAR_USTAR, KOFREL_FORMAT_CPIO_SVR4_NOCRC}) {
        SCOPED_TRACE(code);
        resolver.reset(kofrel_entry_linkresolver_new());
        use_format(code);
        const bool holds = code == KOFREL_FORMAT_CPIO_SVR4_NOCRC;
        for (int i = 0; i < count; ++i) {
            handed_out r = linkify({"first" + std::to_string(i), ino_of(i), 2});
            ASSERT_EQ(r.entry_raw == nullptr, holds) << i;
        }
        for (int i = count - 1; i >= 0; --i) {
            const std::string first = "first" + std::to_string(i);
            const std::string second = "second" + std::to_string(i);
            handed_out r = linkify({second, ino_of(i), 2});
            if (holds) {
                expect_link(r.entry.get(), first, first, false);
                expect_unchanged_file(r.spare.get(), second);
            } else {
                expect_link(r.entry.get(), second, first, false);
            }
            if (::testing::Test::HasFailure())
                FAIL() << "file " << i;
        }
        EXPECT_EQ(linkify(nullptr).entry_raw, nullptr);
    }
}

/* Three files in one bucket (two of them with the same hash); taking out
 * the middle one, then the tail, then the head keeps the chain whole. */
TEST_F(LinkResolver, RemovalFromAnyPlaceInABucket) {
    const int64_t same_hash = int64_t{1} << 40 | 1;
    for (const auto &[name, ino] : std::vector<std::pair<std::string, int64_t>>{
             {"x", 1}, {"y", 1 + 1024}, {"z", same_hash}})
        linkify({name, ino, 2, KOFREL_TYPE_REG, 0});
    expect_link(linkify({"y2", 1 + 1024, 2, KOFREL_TYPE_REG, 0}).entry.get(), "y2", "y", false);
    expect_link(linkify({"x2", 1, 2, KOFREL_TYPE_REG, 0}).entry.get(), "x2", "x", false);
    expect_link(linkify({"z2", same_hash, 2, KOFREL_TYPE_REG, 0}).entry.get(), "z2", "z", false);
}

/* Draining takes the lowest bucket first and, within a bucket, the most
 * recently inserted node first. */
TEST_F(LinkResolver, DrainOrderIsLowestBucketThenNewest) {
    use_format(KOFREL_FORMAT_CPIO_SVR4_NOCRC);
    const std::vector<std::pair<std::string, int64_t>> inserted = {
        {"five", 5}, {"three", 3}, {"three-again", 3 + 1024}, {"neg", 0xFFFFFFFFLL}};
    for (const auto &[name, ino] : inserted)
        ASSERT_EQ(linkify({name, ino, 2, KOFREL_TYPE_REG, 0}).entry_raw, nullptr);
    std::vector<std::string> drained;
    for (;;) {
        handed_out r = linkify(nullptr);
        if (r.entry_raw == nullptr)
            break;
        EXPECT_TRUE(kofrel_entry_size_is_set(r.entry.get()));
        drained.push_back(kofrel_entry_pathname(r.entry.get()));
    }
    /* ino 0xFFFFFFFF hashes to -1, which lands in the last bucket. */
    EXPECT_EQ(drained, (std::vector<std::string>{"three-again", "three", "five", "neg"}));
}

/* Counts that cannot be right: a count of 0 pairs once and then stops
 * matching; a count beyond the signed range counts down safely. */
TEST_F(LinkResolver, ImpossibleLinkCounts) {
    for (unsigned nlink : {0u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(nlink);
        resolver.reset(kofrel_entry_linkresolver_new());
        expect_unchanged_file(linkify({"a", 1, nlink}).entry.get(), "a");
        expect_link(linkify({"b", 1, nlink}).entry.get(), "b", "a", false);
        handed_out c = linkify({"c", 1, nlink});
        if (nlink == 0)
            expect_unchanged_file(c.entry.get(), "c");
        else
            expect_link(c.entry.get(), "c", "a", false);
    }
}

/* Symbolic links, FIFOs and untyped entries are paired like files. */
TEST_F(LinkResolver, NonRegularLinkableTypesArePaired) {
    for (mode_t type : {mode_t{KOFREL_TYPE_LNK}, mode_t{KOFREL_TYPE_FIFO}, mode_t{KOFREL_TYPE_SOCK}, mode_t{0}}) {
        SCOPED_TRACE(type);
        resolver.reset(kofrel_entry_linkresolver_new());
        linkify({"a", 1, 2, type});
        expect_link(linkify({"b", 1, 2, type}).entry.get(), "b", "a", false);
    }
}

/* Files told apart by device alone are different files. */
TEST_F(LinkResolver, SameInodeOnAnotherDeviceIsAnotherFile) {
    linkify({"a", 1, 2, KOFREL_TYPE_REG, 1});
    expect_unchanged_file(linkify({"b", 1, 2, KOFREL_TYPE_REG, 2}).entry.get(), "b");
    expect_link(linkify({"c", 1, 2, KOFREL_TYPE_REG, 1}).entry.get(), "c", "a", false);
}

/* A node recorded under the tar strategy holds nothing; switching to new
 * cpio must not hand out a null entry followed by a spare. */
TEST_F(LinkResolver, NodeWithoutHeldEntryAfterStrategySwitch) {
    linkify({"a", 1, 3});
    use_format(KOFREL_FORMAT_CPIO_SVR4_NOCRC);
    EXPECT_EQ(linkify({"b", 1, 3}).entry_raw, nullptr);
    handed_out rc = linkify({"c", 1, 3});
    expect_link(rc.entry.get(), "b", "a", false);
    expect_unchanged_file(rc.spare.get(), "c");

    use_format(KOFREL_FORMAT_TAR_USTAR);
    linkify({"x", 2, 2});
    use_format(KOFREL_FORMAT_CPIO_SVR4_NOCRC);
    handed_out ry = linkify({"y", 2, 2});
    expect_unchanged_file(ry.entry.get(), "y");
    EXPECT_EQ(ry.spare_raw, nullptr);
}

} // namespace
