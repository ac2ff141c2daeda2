/* The entry object: multi-form text fields, numbers, device numbers, file
 * flags, struct stat conversion and cloning. */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

#include "kofrel_entry.h"
#include "kofrel_entry_private.h"

namespace {

// Ties unique_ptr to kofrel_entry_free, so an entry is released even when a failing ASSERT returns
// from the test early.
struct entry_deleter {
    void operator()(kofrel_entry *e) const { kofrel_entry_free(e); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

// A null result is reported but still returned: gtest's ASSERT macros need a void function, so
// this helper can only use EXPECT.
entry_ptr new_entry() {
    entry_ptr e(kofrel_entry_new());
    EXPECT_NE(e, nullptr);
    return e;
}

/* Switches the process locale for one test and restores it afterwards. */
class scoped_locale {
  public:
    // A null name queries the locale without changing it. The answer is copied into a string
    // because a later setlocale call may overwrite the buffer it points to.
    explicit scoped_locale(const char *name) : saved_(std::setlocale(LC_ALL, nullptr)) {
        // An absent locale fails the test but does not stop it; the body then runs in the locale
        // that was already active.
        if (std::setlocale(LC_ALL, name) == nullptr)
            ADD_FAILURE() << "locale " << name << " is not available";
    }
    ~scoped_locale() { std::setlocale(LC_ALL, saved_.c_str()); }
    // Leaves saved_ alone, so the destructor still restores the locale from before the object was
    // made, however often this is called.
    void use(const char *name) { std::setlocale(LC_ALL, name); }

  private:
    std::string saved_;
};

// Building a std::string from a null pointer is undefined. Mapping null to a marker lets EXPECT_EQ
// compare contents and print a readable mismatch instead.
std::string text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }
std::wstring text_or_null(const wchar_t *s) { return s != nullptr ? s : L"(null)"; }

/* ---- Life cycle ---------------------------------------------------------- */

void fill_everything(kofrel_entry *e) {
    // Every value given below is non-empty or non-zero, so anything that outlives a clear or a
    // free differs from what expect_empty wants.
    kofrel_entry_set_pathname(e, "dir/file");
    kofrel_entry_copy_uname_w(e, L"user");
    kofrel_entry_update_gname_utf8(e, "group");
    kofrel_entry_set_hardlink(e, "hard");
    kofrel_entry_set_symlink(e, "soft");
    kofrel_entry_copy_sourcepath(e, "/src/file");
    kofrel_entry_copy_fflags_text(e, "nodump");
    kofrel_entry_set_atime(e, 1, 2);
    kofrel_entry_set_ctime(e, 3, 4);
    kofrel_entry_set_mtime(e, 5, 6);
    kofrel_entry_set_birthtime(e, 7, 8);
    kofrel_entry_set_size(e, 9);
    kofrel_entry_set_uid(e, 10);
    kofrel_entry_set_gid(e, 11);
    kofrel_entry_set_ino(e, 12);
    kofrel_entry_set_nlink(e, 13);
    kofrel_entry_set_mode(e, KOFREL_TYPE_REG | 0644);
    // The device is given by its major part and rdev as one combined number, so a later clear has
    // to undo both ways of holding a device number.
    kofrel_entry_set_devmajor(e, 14);
    kofrel_entry_set_rdev(e, 15);
    kofrel_entry_set_fflags(e, 16, 17);
    kofrel_entry_xattr_add_entry(e, "user.a", "1", 1);
    // These two calls also create derived state, the cached struct stat and the wide path, which
    // must vanish with the fields themselves. A failing ASSERT here leaves only this helper; the
    // calling test goes on.
    ASSERT_NE(kofrel_entry_stat(e), nullptr);
    ASSERT_NE(kofrel_entry_pathname_w(e), nullptr);
}

// Uses EXPECT throughout so that one run reports all leftovers, with the trace naming the stage
// that left them.
void expect_empty(kofrel_entry *e, const char *what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(kofrel_entry_pathname(e), nullptr);
    EXPECT_EQ(kofrel_entry_pathname_w(e), nullptr);
    EXPECT_EQ(kofrel_entry_uname(e), nullptr);
    EXPECT_EQ(kofrel_entry_gname_w(e), nullptr);
    EXPECT_EQ(kofrel_entry_hardlink(e), nullptr);
    EXPECT_EQ(kofrel_entry_symlink(e), nullptr);
    EXPECT_EQ(kofrel_entry_sourcepath(e), nullptr);
    EXPECT_EQ(kofrel_entry_fflags_text(e), nullptr);
    // Presence needs its own check, because a field set to zero and a field never set return the
    // same number.
    EXPECT_FALSE(kofrel_entry_atime_is_set(e) || kofrel_entry_ctime_is_set(e) ||
                 kofrel_entry_mtime_is_set(e) || kofrel_entry_birthtime_is_set(e) ||
                 kofrel_entry_size_is_set(e));
    // The casts are needed because dev_t is an unsigned 64-bit type on Linux, and list
    // initialisation rejects narrowing it to int64_t.
    const int64_t numbers[] = {
        kofrel_entry_atime(e),          kofrel_entry_atime_nsec(e), kofrel_entry_ctime(e),
        kofrel_entry_mtime(e),          kofrel_entry_birthtime(e),  kofrel_entry_size(e),
        kofrel_entry_uid(e),            kofrel_entry_gid(e),        kofrel_entry_ino64(e),
        kofrel_entry_nlink(e),          kofrel_entry_mode(e),       kofrel_entry_filetype(e),
        static_cast<int64_t>(kofrel_entry_dev(e)),
        static_cast<int64_t>(kofrel_entry_devmajor(e)),
        static_cast<int64_t>(kofrel_entry_rdev(e)),
        static_cast<int64_t>(kofrel_entry_rdevminor(e)),
    };
    for (int64_t n : numbers)
        EXPECT_EQ(n, 0);
    // Starting from 1 proves that the call writes both outputs even when there are no flags to
    // report.
    unsigned long set = 1, clear = 1;
    kofrel_entry_fflags(e, &set, &clear);
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(clear, 0u);
    EXPECT_EQ(kofrel_entry_xattr_count(e), 0);
    // Read straight from the private fields: calling kofrel_entry_stat would build the cache
    // rather than tell whether one was left behind.
    EXPECT_EQ(e->stat_cache, nullptr);
    EXPECT_EQ(e->present, 0);
    EXPECT_EQ(e->st.dev_is_split, 0);
}

/* A null flags text clears the flags, as a null clears the other texts. */
TEST(EntryFlags, NullTextClearsThem) {
    entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_fflags_text(e.get(), "nodump");
    // The setter returns the place of the first unknown name, so null here means there was no name
    // to complain about. The text set just before makes sure that there is something to clear.
    EXPECT_EQ(kofrel_entry_copy_fflags_text(e.get(), nullptr), nullptr);
    EXPECT_EQ(kofrel_entry_fflags_text(e.get()), nullptr);
    kofrel_entry_copy_fflags_text_w(e.get(), L"nodump");
    EXPECT_EQ(kofrel_entry_copy_fflags_text_w(e.get(), nullptr), nullptr);
    unsigned long set = 1, clear = 1;
    kofrel_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set | clear, 0u);
}

TEST(KofrelEntry, FreshAndClearedEntriesAreEmpty) {
    entry_ptr e = new_entry();
    expect_empty(e.get(), "fresh");
    fill_everything(e.get());
    // Clearing hands back the same entry, and a null entry is accepted and handed back as null, as
    // the last check shows.
    EXPECT_EQ(kofrel_entry_clear(e.get()), e.get());
    expect_empty(e.get(), "cleared");
    EXPECT_EQ(kofrel_entry_clear(nullptr), nullptr);
}

/* Freed entries may be kept and handed out again: nothing of their last
 * life may show in a new entry or a clone. */
TEST(KofrelEntry, EntriesMadeAfterFreesAreEmpty) {
    // Round n frees n filled entries before making a new one, so the cases run from nothing to
    // reuse up to five freed entries.
    for (int round = 0; round < 6; ++round) {
        std::vector<entry_ptr> filled;
        for (int i = 0; i < round; ++i) {
            filled.push_back(new_entry());
            fill_everything(filled.back().get());
        }
        // Destroying the pointers runs entry_deleter on each entry. This must come before the next
        // new_entry(), or there would be no freed entry to hand out again.
        filled.clear();
        entry_ptr fresh = new_entry();
        expect_empty(fresh.get(), "new after frees");
        // One field is set so that the clone has something to copy. It is removed from the clone
        // again below, since expect_empty wants a null path, and whatever then remains can only be
        // a leftover.
        kofrel_entry_copy_pathname(fresh.get(), "only/this");
        entry_ptr copy(kofrel_entry_clone(fresh.get()));
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(kofrel_entry_pathname(copy.get()), "only/this");
        kofrel_entry_copy_pathname(copy.get(), nullptr);
        expect_empty(copy.get(), "clone after frees");
    }
}

/* ---- Text fields --------------------------------------------------------- */

TEST(KofrelEntry, EmptyMultibytePathHasNoWideForm) {
    // Empty text is not the same as no text: the multibyte getter returns an empty string where an
    // unset field gives null, yet the wide getter returns null for it.
    entry_ptr e = new_entry();
    kofrel_entry_copy_pathname(e.get(), "");
    ASSERT_NE(kofrel_entry_pathname(e.get()), nullptr);
    EXPECT_STREQ(kofrel_entry_pathname(e.get()), "");
    EXPECT_EQ(kofrel_entry_pathname_w(e.get()), nullptr);
}

TEST(KofrelEntry, EachFormConvertsToTheOthers) {
    // Multibyte conversion follows the process locale, so the accented text below needs a UTF-8
    // one. The bytes c3 a9 are U+00E9.
    scoped_locale locale("C.UTF-8");
    entry_ptr e = new_entry();

    kofrel_entry_copy_pathname(e.get(), "caf\xc3\xa9");
    EXPECT_EQ(text_or_null(kofrel_entry_pathname_w(e.get())), L"caf\u00e9");

    kofrel_entry_copy_uname_w(e.get(), L"\u00fcser");
    EXPECT_EQ(text_or_null(kofrel_entry_uname(e.get())), "\xc3\xbcser");

    // The result 1 says that the multibyte form could be made as well. With the wide getter called
    // too, all three bits are then set in valid.
    EXPECT_EQ(kofrel_entry_update_gname_utf8(e.get(), "gr\xc3\xb6up"), 1);
    EXPECT_EQ(text_or_null(kofrel_entry_gname(e.get())), "gr\xc3\xb6up");
    EXPECT_EQ(text_or_null(kofrel_entry_gname_w(e.get())), L"gr\u00f6up");
    EXPECT_EQ(e->gname.valid, AES_MBS | AES_UTF8 | AES_WCS);

    /* A setter discards the forms derived from the previous value. */
    kofrel_entry_copy_gname(e.get(), "other");
    // Only the form just written may stay marked. If the wide bit survived, the next getter would
    // return the old group name instead of "other".
    EXPECT_EQ(e->gname.valid, AES_MBS);
    EXPECT_EQ(text_or_null(kofrel_entry_gname_w(e.get())), L"other");
    kofrel_entry_copy_gname(e.get(), nullptr);
    EXPECT_EQ(kofrel_entry_gname(e.get()), nullptr);
}

TEST(KofrelEntry, WideTextTheLocaleCannotShowComesOutAsUtf8) {
    scoped_locale locale("C");
    entry_ptr e = new_entry();
    kofrel_entry_copy_pathname_w(e.get(), L"caf\u00e9");
    EXPECT_EQ(text_or_null(kofrel_entry_pathname(e.get())), "caf\xc3\xa9");
    // The getter fell back on the UTF-8 form and recorded it as such. AES_MBS stays unset because
    // the locale could not produce a real multibyte form, which leaves room for another attempt
    // later.
    EXPECT_EQ(e->pathname.valid, AES_WCS | AES_UTF8);
}

TEST(KofrelEntry, MalformedUtf8IsKeptButHasNoWideForm) {
    // In order: a lead byte with nothing after it, a lead byte followed by a plain character, a
    // byte that UTF-8 never uses, and a three-byte sequence cut after two.
    const char *const malformed[] = {"\xc3", "ab\xc3(", "\xff", "\xe2\x82"};
    for (const char *text : malformed) {
        SCOPED_TRACE(text);
        entry_ptr e = new_entry();
        // The 0 reports a failed conversion, not a rejected value: the bytes are stored and come
        // back unchanged from the multibyte getter.
        EXPECT_EQ(kofrel_entry_update_pathname_utf8(e.get(), text), 0);
        EXPECT_EQ(text_or_null(kofrel_entry_pathname(e.get())), text);
        EXPECT_EQ(kofrel_entry_pathname_w(e.get()), nullptr);
    }
}

TEST(KofrelEntry, Utf8UpdateReportsAMissingMultibyteForm) {
    scoped_locale locale("C");
    entry_ptr e = new_entry();
    // The "C" locale has no form for this character, hence 0, but the UTF-8 text is stored and the
    // wide form is still derived from it. Plain ASCII gives 1, and so does null, which clears the
    // field.
    EXPECT_EQ(kofrel_entry_update_uname_utf8(e.get(), "\xc3\xa9"), 0);
    EXPECT_EQ(text_or_null(kofrel_entry_uname_w(e.get())), L"\u00e9");
    EXPECT_EQ(text_or_null(kofrel_entry_uname(e.get())), "\xc3\xa9");
    EXPECT_EQ(kofrel_entry_update_uname_utf8(e.get(), "plain"), 1);
    EXPECT_EQ(kofrel_entry_update_uname_utf8(e.get(), nullptr), 1);
    EXPECT_EQ(kofrel_entry_uname(e.get()), nullptr);
}

/* A failed multibyte conversion may leave part of its output behind; a later
 * attempt (here after a locale change) must not append to it. */
TEST(KofrelEntry, RetriedConversionStartsFromScratch) {
    // The character that cannot be converted comes last, so 600 good ones precede the failure and
    // partial output is possible.
    const std::string ascii(600, 'a');
    const std::string utf8 = ascii + "\xc3\xa9";
    const std::wstring wide = std::wstring(600, L'a') + L"\u00e9";

    scoped_locale locale("C");
    entry_ptr from_wide = new_entry();
    kofrel_entry_copy_pathname_w(from_wide.get(), wide.c_str());
    EXPECT_EQ(text_or_null(kofrel_entry_pathname(from_wide.get())), utf8);
    entry_ptr from_utf8 = new_entry();
    EXPECT_EQ(kofrel_entry_update_pathname_utf8(from_utf8.get(), utf8.c_str()), 0);

    /* Text with neither form: repeated getters do not pile up output. */
    entry_ptr bad = new_entry();
    // 0x200000 lies above U+10FFFF, the last code point, so this text has no UTF-8 form either and
    // the getter has nothing to fall back on.
    const wchar_t unencodable[] = {L'x', static_cast<wchar_t>(0x200000), 0};
    kofrel_entry_copy_pathname_w(bad.get(), unencodable);
    EXPECT_EQ(kofrel_entry_pathname(bad.get()), nullptr);
    // The length after the first failure is taken as the baseline, whatever it is. Growth on the
    // second call would mean that the new attempt appended to the old one.
    const uint64_t after_first = bad->pathname.utf8.length;
    EXPECT_EQ(kofrel_entry_pathname(bad.get()), nullptr);
    EXPECT_EQ(bad->pathname.utf8.length, after_first);

    // Now the accented character can be encoded, so the getters can succeed in multibyte. The
    // result must be exactly the 602 bytes of utf8, with no remains of the attempts made under
    // "C".
    locale.use("C.UTF-8");
    for (kofrel_entry *e : {from_wide.get(), from_utf8.get()})
        EXPECT_EQ(text_or_null(kofrel_entry_pathname(e)), utf8);
}

TEST(KofrelEntry, SetterAcceptsTextFromTheSameField) {
    entry_ptr e = new_entry();
    kofrel_entry_copy_pathname(e.get(), "./dir/file");
    // The argument points into the storage that the setter is about to replace, so the setter must
    // not destroy the old text before it has taken the new. Adding 2 skips "./".
    kofrel_entry_copy_pathname(e.get(), kofrel_entry_pathname(e.get()) + 2);
    EXPECT_STREQ(kofrel_entry_pathname(e.get()), "dir/file");
    // The same hazard with a derived form: the wide text belongs to the entry and is discarded by
    // the very call that reads it. Adding 4 skips "dir/".
    kofrel_entry_copy_pathname_w(e.get(), kofrel_entry_pathname_w(e.get()) + 4);
    EXPECT_EQ(text_or_null(kofrel_entry_pathname_w(e.get())), L"file");
}

TEST(KofrelEntry, HardlinkAndSymlinkAreIndependent) {
    entry_ptr e = new_entry();
    kofrel_entry_set_hardlink(e.get(), "target-hard");
    kofrel_entry_copy_symlink_w(e.get(), L"target-soft");
    EXPECT_STREQ(kofrel_entry_hardlink(e.get()), "target-hard");
    EXPECT_STREQ(kofrel_entry_symlink(e.get()), "target-soft");

    /* With the symlink present, the link setters write the symlink. */
    kofrel_entry_copy_link(e.get(), "replaced");
    EXPECT_STREQ(kofrel_entry_symlink(e.get()), "replaced");
    EXPECT_STREQ(kofrel_entry_hardlink(e.get()), "target-hard");

    // Removing the symlink must not touch the hard link, which has kept its own text through all
    // the calls above.
    kofrel_entry_set_symlink(e.get(), nullptr);
    EXPECT_EQ(kofrel_entry_symlink(e.get()), nullptr);
    EXPECT_STREQ(kofrel_entry_hardlink(e.get()), "target-hard");

    /* Neither bit: the text goes to the hard link, which stays hidden. */
    entry_ptr bare = new_entry();
    EXPECT_EQ(kofrel_entry_update_link_utf8(bare.get(), "linked"), 1);
    EXPECT_EQ(kofrel_entry_hardlink(bare.get()), nullptr);
    EXPECT_EQ(kofrel_entry_hardlink_w(bare.get()), nullptr);
    // Reads the stored text past the presence check that makes the public getter return null.
    // Setting the hard link explicitly, as below, is what makes it visible.
    EXPECT_STREQ(aes_get_mbs(&bare->hardlink), "linked");
    EXPECT_EQ(bare->present, 0);
    kofrel_entry_update_hardlink_utf8(bare.get(), "linked");
    EXPECT_STREQ(kofrel_entry_hardlink(bare.get()), "linked");
}

/* ---- Numbers ------------------------------------------------------------- */

TEST(KofrelEntry, TimesKeepLowNanosecondBitsAndPresence) {
    entry_ptr e = new_entry();
    // The nanoseconds are 2^32 + 7, of which only the low 32 bits are kept, giving 7. Negative
    // seconds are valid and stand for times before the epoch.
    kofrel_entry_set_mtime(e.get(), -5, 0x1'0000'0007L);
    EXPECT_EQ(kofrel_entry_mtime(e.get()), -5);
    EXPECT_EQ(kofrel_entry_mtime_nsec(e.get()), 7);
    EXPECT_TRUE(kofrel_entry_mtime_is_set(e.get()));
    // Unsetting also resets the value, so a caller that skips the presence check reads 0 and not
    // the old time.
    kofrel_entry_unset_mtime(e.get());
    EXPECT_FALSE(kofrel_entry_mtime_is_set(e.get()));
    EXPECT_EQ(kofrel_entry_mtime(e.get()), 0);

    // A size of zero is a known size: presence is tracked apart from the value.
    kofrel_entry_set_size(e.get(), 0);
    EXPECT_TRUE(kofrel_entry_size_is_set(e.get()));
    kofrel_entry_unset_size(e.get());
    EXPECT_FALSE(kofrel_entry_size_is_set(e.get()));
}

TEST(KofrelEntry, ModeSettersReplaceTheirOwnBits) {
    struct Case {
        mode_t start;
        void (*set)(kofrel_entry *, mode_t);
        mode_t value, mode;
    };
    // A lambda without captures converts to a function pointer, which lets the file type setter
    // share the table's signature.
    auto set_type = [](kofrel_entry *e, mode_t t) { kofrel_entry_set_filetype(e, t); };
    // The permission setter drops type bits from its argument, so 0104755 on a directory gives
    // 04755 with the directory type kept. Bits outside the type mask pass through, as 01000000
    // does in the second row. The type setter ignores the 0777 and leaves 0640. The mode setter
    // replaces everything, so the last row ends with no type.
    const Case cases[] = {
        {KOFREL_TYPE_DIR | 0755, kofrel_entry_set_perm, 0104755, KOFREL_TYPE_DIR | 04755},
        {KOFREL_TYPE_DIR, kofrel_entry_set_perm, 01000644, 01000644 | KOFREL_TYPE_DIR},
        {KOFREL_TYPE_REG | 0640, set_type, KOFREL_TYPE_LNK | 0777, KOFREL_TYPE_LNK | 0640},
        {KOFREL_TYPE_REG | 0640, kofrel_entry_set_mode, 0600, 0600},
    };
    for (const Case &c : cases) {
        entry_ptr e = new_entry();
        kofrel_entry_set_mode(e.get(), c.start);
        c.set(e.get(), c.value);
        EXPECT_EQ(kofrel_entry_mode(e.get()), c.mode) << std::oct << c.start << " " << c.value;
        EXPECT_EQ(kofrel_entry_filetype(e.get()), c.mode & KOFREL_TYPE_MASK);
    }
}

TEST(KofrelEntry, DeviceNumbersSplitAndCombineOnDemand) {
    // Both device numbers must obey the same rules, so the accessors are listed as function
    // pointers and one loop body serves the two families.
    struct Family {
        const char *name;
        dev_t (*combined)(kofrel_entry *);
        dev_t (*major_part)(kofrel_entry *);
        dev_t (*minor_part)(kofrel_entry *);
        void (*set_combined)(kofrel_entry *, dev_t);
        void (*set_major)(kofrel_entry *, dev_t);
        void (*set_minor)(kofrel_entry *, dev_t);
    };
    const Family families[] = {
        {"dev", kofrel_entry_dev, kofrel_entry_devmajor, kofrel_entry_devminor,
         kofrel_entry_set_dev, kofrel_entry_set_devmajor, kofrel_entry_set_devminor},
        {"rdev", kofrel_entry_rdev, kofrel_entry_rdevmajor, kofrel_entry_rdevminor,
         kofrel_entry_set_rdev, kofrel_entry_set_rdevmajor, kofrel_entry_set_rdevminor},
    };
    for (const Family &f : families) {
        SCOPED_TRACE(f.name);
        entry_ptr e = new_entry();
        // With only the major part set, the minor part counts as 0 and the combined number is
        // makedev(5, 0).
        f.set_major(e.get(), 5);
        EXPECT_EQ(f.minor_part(e.get()), 0u);
        EXPECT_EQ(f.combined(e.get()), makedev(5, 0));
        // 300 does not fit in eight bits. Linux spreads larger minor numbers over separate bit
        // ranges, so the parts must be joined by makedev and not by a simple shift.
        f.set_minor(e.get(), 300);
        EXPECT_EQ(f.major_part(e.get()), 5u);
        EXPECT_EQ(f.combined(e.get()), makedev(5, 300));

        /* The combined number becomes authoritative again, kept verbatim. */
        const dev_t combined = makedev(8, 17);
        f.set_combined(e.get(), combined);
        EXPECT_EQ(f.combined(e.get()), combined);
        EXPECT_EQ(f.major_part(e.get()), 8u);
        EXPECT_EQ(f.minor_part(e.get()), 17u);
    }
    entry_ptr e = new_entry();
    // The two families share no state: splitting dev leaves rdev at 0.
    kofrel_entry_set_devmajor(e.get(), 3);
    EXPECT_EQ(kofrel_entry_rdev(e.get()), 0u);
}

/* ---- File flags ---------------------------------------------------------- */

TEST(KofrelEntry, FlagTextIsKeptVerbatimAndNamesAreUnknown) {
    entry_ptr e = new_entry();
    const char text[] = "  ,uchg nodump";
    kofrel_entry_set_fflags(e.get(), 3, 4);
    // The first name starts after two spaces and a comma, at offset 3. No names are known to the
    // entry, so it is also the first unknown one. The returned pointer lies in the caller's text,
    // not in the entry's copy.
    EXPECT_EQ(kofrel_entry_copy_fflags_text(e.get(), text), text + 3);
    EXPECT_STREQ(kofrel_entry_fflags_text(e.get()), text);
    unsigned long set = 1, clear = 1;
    // Setting text replaces the bits 3 and 4 stored earlier; as no name was recognised, both masks
    // come out as 0.
    kofrel_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(clear, 0u);

    // Separators alone contain no name, so there is nothing to report as unknown.
    EXPECT_EQ(kofrel_entry_copy_fflags_text(e.get(), " ,\t,"), nullptr);
    const wchar_t wide[] = L", arch";
    EXPECT_EQ(kofrel_entry_copy_fflags_text_w(e.get(), wide), wide + 2);
    EXPECT_STREQ(kofrel_entry_fflags_text(e.get()), ", arch");

    /* Bits without text make no text, as no name is known. */
    kofrel_entry_set_fflags(e.get(), 0x10, 0x20);
    // Setting bits also discards the earlier text, or ", arch" would still be returned here.
    EXPECT_EQ(kofrel_entry_fflags_text(e.get()), nullptr);
    kofrel_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, 0x10u);
    EXPECT_EQ(clear, 0x20u);
}

/* The conversions work for any table; this one has names to find. */
constexpr kofrel_fflag_name test_flags[] = {
    {"nodump", L"nodump", 0x1, 0},
    {"nouchg", L"nouchg", 0x2, 0},
    {"noarch", L"noarch", 0x4, 0x8},
};

TEST(KofrelEntry, FlagBitsToText) {
    struct Case {
        uint64_t set, clear;
        const char *text;
    };
    // Setting a row's first mask gives the name without its "no", and clearing it gives the full
    // name. Names follow the order of the table: clearing 0x1 and setting 0x2 gives "nodump,uchg".
    const Case cases[] = {
        {0x1 | 0x2, 0, "dump,uchg"},
        {0, 0x1, "nodump"},
        {0x2, 0x1, "nodump,uchg"},
        {0x8, 0, "noarch"},   /* setting a bit the row clears is its negative */
        {0x4, 0x8, "arch"},
        {0x100, 0, nullptr},  /* no row knows the bit */
    };
    for (const Case &c : cases) {
        kofrel_malloc_ptr<char[]> text = ae_fflagstostr(test_flags, c.set, c.clear);
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr);
        else
            EXPECT_EQ(text_or_null(text.get()), c.text) << c.set << "/" << c.clear;
    }
}

TEST(KofrelEntry, FlagTextToBits) {
    struct Case {
        const wchar_t *text;
        uint64_t set, clear;
        int failed_at; /* offset of the first unknown name, -1 for none */
    };
    // An unknown name does not stop the parse. In the third row "dumpster" fails at offset 0, yet
    // "uchg" after it still sets 0x2, and the later "bogus" does not move the reported position.
    // In the second row "noarch" swaps its masks, setting 0x8 and clearing 0x4.
    const Case cases[] = {
        {L"dump,nouchg", 0x1, 0x2, -1},
        {L"  du\tnoarch ,", 0x1 | 0x8, 0x4, -1}, /* a prefix of a name matches it */
        {L"dumpster,uchg,bogus", 0x2, 0, 0},     /* longer than every name */
        {L"uchg bogus also", 0x2, 0, 5},
        {L"", 0, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + std::wcslen(c.text)));
        // The odd starting value shows that both outputs are overwritten, even for the empty text
        // in the last row.
        uint64_t set = 99, clear = 99;
        const wchar_t *wide_failed = ae_wcstofflags(test_flags, c.text, &set, &clear);
        EXPECT_EQ(set, c.set);
        EXPECT_EQ(clear, c.clear);
        EXPECT_EQ(wide_failed, c.failed_at < 0 ? nullptr : c.text + c.failed_at);

        // The test texts are ASCII, so each wide character becomes one byte and the same offsets
        // hold. The string has to outlive the pointer that the parser returns into it.
        const std::string bytes(c.text, c.text + std::wcslen(c.text));
        set = clear = 99;
        // The output for cleared bits may be null when the caller does not want it, so only the
        // set bits are compared here.
        const char *failed = ae_strtofflags(test_flags, bytes.c_str(), &set, nullptr);
        EXPECT_EQ(set, c.set);
        EXPECT_EQ(failed, c.failed_at < 0 ? nullptr : bytes.c_str() + c.failed_at);
    }
}

/* ---- struct stat --------------------------------------------------------- */

TEST(KofrelEntry, StatIsCachedUntilAFieldChanges) {
    entry_ptr e = new_entry();
    kofrel_entry_set_mtime(e.get(), 100, 5);
    kofrel_entry_set_devmajor(e.get(), 7);
    kofrel_entry_set_devminor(e.get(), 9);
    kofrel_entry_set_size(e.get(), 4096);
    const struct stat *st = kofrel_entry_stat(e.get());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->st_mtim.tv_sec, 100);
    EXPECT_EQ(st->st_mtim.tv_nsec, 5);
    EXPECT_EQ(st->st_dev, makedev(7, 9));
    EXPECT_EQ(st->st_size, 4096);

    /* Edit the cached record: a second call without setters leaves it. */
    const_cast<struct stat *>(st)->st_size = 1;
    // The altered size acts as a marker: it survives only if the record is handed back without
    // being rebuilt.
    EXPECT_EQ(kofrel_entry_stat(e.get()), st);
    EXPECT_EQ(st->st_size, 1);

    // A setter makes the cache stale. The next call refills the same storage, so the old pointer
    // stays usable, and the whole record is rebuilt: the size returns to 4096 although only the
    // time was changed.
    kofrel_entry_set_mtime(e.get(), 200, 0);
    EXPECT_EQ(kofrel_entry_stat(e.get()), st);
    EXPECT_EQ(st->st_mtim.tv_sec, 200);
    EXPECT_EQ(st->st_size, 4096);
}

TEST(KofrelEntry, CopyStatRoundTrips) {
    struct stat in {};
    in.st_atim = {10, 11};
    in.st_ctim = {20, 21};
    in.st_mtim = {30, 31};
    in.st_dev = makedev(1, 2);
    in.st_rdev = makedev(3, 4);
    in.st_uid = 1000;
    in.st_gid = 100;
    in.st_ino = 123456789;
    in.st_nlink = 3;
    in.st_size = 1 << 20;
    in.st_mode = S_IFCHR | 0620;

    entry_ptr e = new_entry();
    // Set beforehand to show that copying a struct stat leaves the text fields alone.
    kofrel_entry_set_pathname(e.get(), "kept");
    kofrel_entry_copy_stat(e.get(), &in);
    EXPECT_TRUE(kofrel_entry_atime_is_set(e.get()) && kofrel_entry_ctime_is_set(e.get()) &&
                kofrel_entry_mtime_is_set(e.get()) && kofrel_entry_size_is_set(e.get()));
    // Linux's struct stat carries no birth time, so none may be claimed after the copy.
    EXPECT_FALSE(kofrel_entry_birthtime_is_set(e.get()));
    EXPECT_EQ(kofrel_entry_rdevminor(e.get()), 4u);
    EXPECT_STREQ(kofrel_entry_pathname(e.get()), "kept");

    const struct stat *out = kofrel_entry_stat(e.get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->st_atim.tv_nsec, 11);
    EXPECT_EQ(out->st_ctim.tv_sec, 20);
    EXPECT_EQ(out->st_mtim.tv_nsec, 31);
    EXPECT_EQ(out->st_dev, in.st_dev);
    EXPECT_EQ(out->st_rdev, in.st_rdev);
    EXPECT_EQ(out->st_uid, in.st_uid);
    EXPECT_EQ(out->st_gid, in.st_gid);
    EXPECT_EQ(out->st_ino, in.st_ino);
    EXPECT_EQ(out->st_nlink, in.st_nlink);
    EXPECT_EQ(out->st_size, in.st_size);
    EXPECT_EQ(out->st_mode, in.st_mode);
}

/* ---- Clone --------------------------------------------------------------- */

std::vector<std::string> xattr_names(kofrel_entry *e) {
    std::vector<std::string> names;
    // Iteration uses a cursor kept in the entry, so it is rewound first. The loop runs until the
    // call returns non-zero and leaves the cursor moved, which the clone test relies on.
    kofrel_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (kofrel_entry_xattr_next(e, &name, &value, &size) == 0)
        names.emplace_back(name);
    return names;
}

TEST(KofrelEntry, CloneCopiesEverythingButTheCaches) {
    scoped_locale locale("C.UTF-8");
    entry_ptr src = new_entry();
    kofrel_entry_copy_pathname_w(src.get(), L"w\u00e9de");
    kofrel_entry_update_uname_utf8(src.get(), "\xff"); /* UTF-8 form only */
    kofrel_entry_set_gname(src.get(), "staff");
    kofrel_entry_set_symlink(src.get(), "target");
    kofrel_entry_copy_sourcepath(src.get(), "/from/disk");
    kofrel_entry_copy_fflags_text(src.get(), "flags");
    kofrel_entry_set_mtime(src.get(), 77, 88);
    kofrel_entry_set_size(src.get(), 1234);
    kofrel_entry_set_uid(src.get(), 501);
    kofrel_entry_set_mode(src.get(), KOFREL_TYPE_LNK | 0777);
    // Only the major part of rdev is given, while dev is given whole, so the clone has to carry
    // over both representations.
    kofrel_entry_set_rdevmajor(src.get(), 4);
    kofrel_entry_set_dev(src.get(), 0x1234);

    kofrel_acl_record &acl = src->acl_list.emplace_back();
    acl.type = KOFREL_ACL_TYPE_ACCESS;
    acl.tag = KOFREL_ACL_USER;
    acl.permset = 6;
    acl.id = 1000;
    aes_copy_mbs(&acl.name, "alice");
    kofrel_acl_record &mask = src->acl_list.emplace_back();
    mask.type = KOFREL_ACL_TYPE_DEFAULT;
    mask.tag = KOFREL_ACL_MASK;
    mask.permset = 7;

    kofrel_entry_xattr_add_entry(src.get(), "a", "1", 1);
    kofrel_entry_xattr_add_entry(src.get(), "b", "22", 2);
    // Builds the cache in the source, and the line below moves its attribute cursor. Without these
    // the checks for a null cache and a zero cursor in the copy would prove nothing. Attributes
    // come out newest first.
    ASSERT_NE(kofrel_entry_stat(src.get()), nullptr);
    ASSERT_EQ(xattr_names(src.get()), (std::vector<std::string>{"b", "a"}));

    entry_ptr copy(kofrel_entry_clone(src.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->stat_cache, nullptr);
    EXPECT_EQ(copy->xattr_cursor, 0u);

    // The bits are compared before any getter runs on the copy, since a getter may add a derived
    // form and its bit.
    for (aes kofrel_entry::*field : {&kofrel_entry::pathname, &kofrel_entry::uname,
                                     &kofrel_entry::gname, &kofrel_entry::symlink}) {
        EXPECT_EQ((copy.get()->*field).valid, (src.get()->*field).valid);
    }
    EXPECT_EQ(text_or_null(kofrel_entry_pathname_w(copy.get())), L"w\u00e9de");
    EXPECT_EQ(text_or_null(kofrel_entry_uname(copy.get())), "\xff");
    EXPECT_STREQ(kofrel_entry_gname(copy.get()), "staff");
    EXPECT_STREQ(kofrel_entry_symlink(copy.get()), "target");
    EXPECT_EQ(kofrel_entry_hardlink(copy.get()), nullptr);
    EXPECT_STREQ(kofrel_entry_sourcepath(copy.get()), "/from/disk");
    EXPECT_STREQ(kofrel_entry_fflags_text(copy.get()), "flags");
    EXPECT_EQ(kofrel_entry_mtime_nsec(copy.get()), 88);
    EXPECT_TRUE(kofrel_entry_size_is_set(copy.get()));
    EXPECT_EQ(kofrel_entry_size(copy.get()), 1234);
    EXPECT_EQ(kofrel_entry_uid(copy.get()), 501);
    EXPECT_EQ(kofrel_entry_mode(copy.get()), unsigned{KOFREL_TYPE_LNK | 0777});
    // Only major 4 was set, so the combined number has minor 0, while dev comes back exactly as it
    // was given.
    EXPECT_EQ(kofrel_entry_rdev(copy.get()), makedev(4, 0));
    EXPECT_EQ(kofrel_entry_dev(copy.get()), 0x1234u);

    ASSERT_EQ(copy->acl_list.size(), 2u);
    EXPECT_EQ(copy->acl_list[0].id, 1000);
    EXPECT_EQ(copy->acl_list[0].permset, 6);
    EXPECT_STREQ(aes_get_mbs(&copy->acl_list[0].name), "alice");
    EXPECT_EQ(copy->acl_list[1].tag, KOFREL_ACL_MASK);
    EXPECT_EQ(copy->acl_list[1].type, KOFREL_ACL_TYPE_DEFAULT);
    EXPECT_EQ(copy->acl_list[1].name.valid, 0);

    // The copy lists the attributes in the opposite order to the source, where "b" came first.
    EXPECT_EQ(xattr_names(copy.get()), (std::vector<std::string>{"a", "b"}));

    /* The copy owns its storage. */
    kofrel_entry_clear(src.get());
    // Only the wide form was copied, so this conversion happens after the source was cleared. The
    // literal is split because "d" and "e" are hex digits and would otherwise be read as part of
    // the escape.
    EXPECT_EQ(text_or_null(kofrel_entry_pathname(copy.get())), "w\xc3\xa9" "de");
    EXPECT_STREQ(aes_get_mbs(&copy->acl_list[0].name), "alice");
}

} // namespace
