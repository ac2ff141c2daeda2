/*
 * Builds entries with chosen modes, hard links and ACL records and compares the eleven characters
 * kofrel_entry_strmode returns: a type letter, nine permission characters, then a space or a plus.
 * Each test owns its entry through entry_ptr, which frees it on scope exit. The text belongs to
 * that entry, so it is compared while the entry lives and copied if it must outlast the next call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kofrel_entry.h"

namespace {

struct entry_deleter {
    void operator()(kofrel_entry *e) const { kofrel_entry_free(e); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

// A special bit takes over an execute column, lower case if execute is set and upper case if not.
// 02640 has no group execute, so its group reads "r-S"; 02751 has it and reads "r-s".
TEST(EntryStrmode, TypeAndPermissionTable) {
    const struct {
        mode_t mode;
        const char *hardlink;
        const char *expected;
    } table[] = {
        {KOFREL_TYPE_REG | 04755, nullptr, "-rwsr-xr-x "},
        {KOFREL_TYPE_DIR | 01777, nullptr, "drwxrwxrwt "},
        {KOFREL_TYPE_REG | 02640, nullptr, "-rw-r-S--- "},
        {0644, "target", "hrw-r--r-- "},
        {0644, nullptr, "?rw-r--r-- "},
        {KOFREL_TYPE_REG | 0644, "target", "-rw-r--r-- "},
        {KOFREL_TYPE_REG | 04644, nullptr, "-rwSr--r-- "},
        {KOFREL_TYPE_REG | 02751, nullptr, "-rwxr-s--x "},
        {KOFREL_TYPE_DIR | 01770, nullptr, "drwxrwx--T "},
        {KOFREL_TYPE_REG | 07000, nullptr, "---S--S--T "},
        {KOFREL_TYPE_REG | 07777, nullptr, "-rwsrwsrwt "},
        {KOFREL_TYPE_FIFO | 0600, nullptr, "prw------- "},
        {KOFREL_TYPE_CHR | 0620, nullptr, "crw--w---- "},
        {KOFREL_TYPE_BLK | 0660, nullptr, "brw-rw---- "},
        {KOFREL_TYPE_LNK | 0777, nullptr, "lrwxrwxrwx "},
        {KOFREL_TYPE_SOCK | 0755, nullptr, "srwxr-xr-x "},
        {0150000 | 0421, "target", "hr---w---x "}, /* an unknown type counts as none */
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.expected);
        entry_ptr e(kofrel_entry_new());
        kofrel_entry_set_mode(e.get(), row.mode);
        // The link decides the letter only when the mode has no known type: 0644 gives "h" with a
        // target and "?" without.
        if (row.hardlink != nullptr)
            kofrel_entry_copy_hardlink(e.get(), row.hardlink);
        EXPECT_STREQ(kofrel_entry_strmode(e.get()), row.expected);
    }
}

/* Only stored access records mark the entry; a default-only ACL does not. */
TEST(EntryStrmode, PlusMarksAnExtendedAccessAcl) {
    entry_ptr e(kofrel_entry_new());
    kofrel_entry_set_mode(e.get(), KOFREL_TYPE_DIR | 0755);
    kofrel_entry_acl_add_entry(e.get(), KOFREL_ACL_TYPE_DEFAULT, KOFREL_ACL_READ,
                               KOFREL_ACL_USER, 1000, "alice");
    EXPECT_STREQ(kofrel_entry_strmode(e.get()), "drwxr-xr-x ");
    kofrel_entry_acl_add_entry(e.get(), KOFREL_ACL_TYPE_ACCESS,
                               KOFREL_ACL_READ | KOFREL_ACL_WRITE, KOFREL_ACL_USER, 1000,
                               "alice");
    EXPECT_STREQ(kofrel_entry_strmode(e.get()), "drwxr-xr-x+");
    kofrel_entry_acl_clear(e.get());
    EXPECT_STREQ(kofrel_entry_strmode(e.get()), "drwxr-xr-x ");
}

/* The text lives in the entry and each call rewrites it in place. */
TEST(EntryStrmode, NextCallOverwritesTheText) {
    entry_ptr e(kofrel_entry_new());
    kofrel_entry_set_mode(e.get(), KOFREL_TYPE_REG | 0777);
    const char *first = kofrel_entry_strmode(e.get());
    // A copy is needed because `first` points at text the next call changes.
    const std::string before = first;
    kofrel_entry_set_mode(e.get(), KOFREL_TYPE_DIR);
    EXPECT_EQ(kofrel_entry_strmode(e.get()), first);
    EXPECT_EQ(before, "-rwxrwxrwx ");
    EXPECT_STREQ(first, "d--------- ");
}

} // namespace
