// ACL records, their iteration, the ACL text form and its parser, and
// extended attributes.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kofrel.h"
#include "kofrel_entry_private.h"

namespace {

// Exercises how an entry splits an ACL between its mode and its stored records, and how both come
// back through iteration and text. Access entries for owner, group and other change permission
// bits, while named, mask and default entries become records. The iterate and text_of helpers turn
// the library's results into comparable values, so most tests build an entry, add or parse records
// and compare the whole outcome. Iteration must be prepared by a reset before records can be read.
// The last test covers extended attributes, which have a reset and next pair of their own.
constexpr int ACCESS = KOFREL_ACL_TYPE_ACCESS;
constexpr int DEFAULT = KOFREL_ACL_TYPE_DEFAULT;
constexpr int BOTH = ACCESS | DEFAULT;

struct entry_deleter {
    void operator()(kofrel_entry *e) const { kofrel_entry_free(e); }
};
using entry_ptr = std::unique_ptr<kofrel_entry, entry_deleter>;

entry_ptr entry_with_mode(mode_t mode) {
    entry_ptr e(kofrel_entry_new());
    kofrel_entry_set_mode(e.get(), mode);
    return e;
}

struct acl_item {
    int type;
    int permset;
    int tag;
    int id;
    std::string name; /* "" stands for no name */
    // Compares all five fields, so comparing vectors of items checks names, ids and order at once.
    bool operator==(const acl_item &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The type is
// printed in hex because it is a flag bit; the switch back to decimal keeps the other numbers
// readable.
void PrintTo(const acl_item &a, std::ostream *os) {
    *os << "{type " << std::hex << a.type << std::dec << ", perm " << a.permset << ", tag "
        << a.tag << ", id " << a.id << ", name \"" << a.name << "\"}";
}

/* Everything one iteration reports, checking how it ends. */
std::vector<acl_item> iterate(kofrel_entry *e, int want) {
    std::vector<acl_item> items;
    kofrel_entry_acl_reset(e, want);
    // Left unset on purpose of the checks below: id and name must be written by the call that ends
    // the iteration, even when it reports no record.
    int type, permset, tag, id;
    const char *name;
    int status;
    while ((status = kofrel_entry_acl_next(e, want, &type, &permset, &tag, &id, &name)) ==
           KOFREL_OK)
        items.push_back({type, permset, tag, id, name != nullptr ? name : ""});
    // A warning is accepted solely when nothing was delivered, which is how next answers when the
    // reset found no ACL to iterate. After at least one item the end must be KOFREL_EOF.
    EXPECT_TRUE(status == KOFREL_EOF || (status == KOFREL_WARN && items.empty()));
    EXPECT_EQ(id, -1);
    EXPECT_EQ(name, nullptr);
    return items;
}

// Maps a null result to a visible marker, so that a missing text can be compared like any other
// and differs from an empty one.
std::wstring text_of(kofrel_entry *e, int flags) {
    const wchar_t *text = kofrel_entry_acl_text_w(e, flags);
    return text != nullptr ? text : L"(null)";
}

// The form in which iteration reports a part of the mode: an access item with neither id nor name.
acl_item base(int tag, int permset) { return {ACCESS, permset, tag, -1, ""}; }

/* ---- Adding ------------------------------------------------------------ */

TEST(AclAdd, AccessBaseEntriesOnlyChangeTheMode) {
    entry_ptr e = entry_with_mode(KOFREL_TYPE_REG | 0444);
    // Reading the file status first makes the cached record exist before the mode changes; without
    // this call the later check could not catch a stale cache.
    EXPECT_EQ(kofrel_entry_stat(e.get())->st_mode, KOFREL_TYPE_REG | 0444u);

    // The owner digit goes from 4 to 6, so 0444 becomes 0644.
    EXPECT_EQ(kofrel::entry_acl_parse_w(e.get(), L"user::rw-", ACCESS), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_mode(e.get()), KOFREL_TYPE_REG | 0644u);
    EXPECT_EQ(kofrel_entry_stat(e.get())->st_mode, KOFREL_TYPE_REG | 0644u)
        << "the cached file-status record must follow the mode";
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), ACCESS), 0);
    EXPECT_EQ(kofrel_entry_acl_text_w(e.get(), ACCESS), nullptr);

    // Only the low three bits of the permset reach the mode.
    kofrel_entry_acl_add_entry(e.get(), ACCESS, 017, KOFREL_ACL_OTHER, -1, nullptr);
    // With 017 masked to 7 for other, the mode went from 0644 to 0647; clearing the group digit
    // then gives 0607.
    kofrel_entry_acl_add_entry(e.get(), ACCESS, 0, KOFREL_ACL_GROUP_OBJ, -1, nullptr);
    EXPECT_EQ(kofrel_entry_mode(e.get()), KOFREL_TYPE_REG | 0607u);
    // Looks at the private list directly, since a count of 0 would not by itself show that no
    // record was stored.
    EXPECT_TRUE(e->acl_list.empty());
}

TEST(AclAdd, RecordsMatchOnTypeTagAndId) {
    entry_ptr e = entry_with_mode(0);
    // Two named users without ids are one record: the second replaces the first.
    kofrel_entry_acl_add_entry(e.get(), ACCESS, KOFREL_ACL_READ, KOFREL_ACL_USER, -1, "alice");
    // Added through the wide-character call but read back below as a narrow name, so the
    // conversion is covered too.
    kofrel_entry_acl_add_entry_w(e.get(), ACCESS, KOFREL_ACL_WRITE, KOFREL_ACL_USER, -1, L"bob");
    // A different id, type or tag makes a record of its own.
    kofrel_entry_acl_add_entry(e.get(), ACCESS, KOFREL_ACL_READ, KOFREL_ACL_USER, 7, "carol");
    kofrel_entry_acl_add_entry(e.get(), DEFAULT, KOFREL_ACL_READ, KOFREL_ACL_USER, -1, "dave");
    kofrel_entry_acl_add_entry(e.get(), ACCESS, KOFREL_ACL_READ, KOFREL_ACL_GROUP, -1, "staff");
    // A type that is neither access nor default is ignored.
    kofrel_entry_acl_add_entry(e.get(), 0x400, KOFREL_ACL_READ, KOFREL_ACL_USER, 9, "eve");
    // Re-adding an existing record updates it in place, without a name now.
    kofrel_entry_acl_add_entry(e.get(), ACCESS, 7, KOFREL_ACL_USER, 7, nullptr);

    // The three base items come first, all with permset 0 from the mode, then the records in order
    // of first insertion. An update keeps its place: bob stands where alice was added, and id 7
    // stays ahead of the later default record although its permset and name changed last.
    EXPECT_EQ(iterate(e.get(), BOTH),
              (std::vector<acl_item>{base(KOFREL_ACL_USER_OBJ, 0), base(KOFREL_ACL_GROUP_OBJ, 0),
                                     base(KOFREL_ACL_OTHER, 0),
                                     {ACCESS, KOFREL_ACL_WRITE, KOFREL_ACL_USER, -1, "bob"},
                                     {ACCESS, 7, KOFREL_ACL_USER, 7, ""},
                                     {DEFAULT, KOFREL_ACL_READ, KOFREL_ACL_USER, -1, "dave"},
                                     {ACCESS, KOFREL_ACL_READ, KOFREL_ACL_GROUP, -1, "staff"}}));
}

TEST(AclAdd, EmptyOrZeroLengthNamesAreNoName) {
    // The records below have ids 1 to 4 so that none replaces another, and the default type so
    // that no base items from the mode join the result.
    entry_ptr e = entry_with_mode(0);
    kofrel_entry_acl_add_entry(e.get(), DEFAULT, 1, KOFREL_ACL_USER, 1, "");
    kofrel_entry_acl_add_entry_w(e.get(), DEFAULT, 1, KOFREL_ACL_USER, 2, L"");
    kofrel_entry_acl_add_entry_w_len(e.get(), DEFAULT, 1, KOFREL_ACL_USER, 3, L"zed", 0);
    // The length bounds the name, not the terminator: three characters of zedekiah give zed.
    kofrel_entry_acl_add_entry_w_len(e.get(), DEFAULT, 1, KOFREL_ACL_USER, 4, L"zedekiah", 3);
    std::vector<std::string> names;
    for (const acl_item &item : iterate(e.get(), DEFAULT))
        names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", "", "", "zed"}));
}

/* ---- Counting and iterating --------------------------------------------- */

TEST(AclIterate, BaseEntriesComeFromTheModeBesideStoredRecords) {
    entry_ptr e = entry_with_mode(KOFREL_TYPE_DIR | 04750);
    // id and name start with values other than the expected -1 and null, so the checks below prove
    // that a failed call overwrites them.
    int type, permset, tag, id = 0;
    const char *name = "stale";
    EXPECT_EQ(kofrel_entry_acl_next(e.get(), ACCESS, &type, &permset, &tag, &id, &name),
              KOFREL_WARN)
        << "no iteration was prepared";
    EXPECT_EQ(id, -1);
    EXPECT_EQ(name, nullptr);

    // A mode alone is no ACL.
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), ACCESS), 0);
    EXPECT_EQ(kofrel_entry_acl_reset(e.get(), ACCESS), 0);
    EXPECT_TRUE(iterate(e.get(), ACCESS).empty());

    kofrel_entry_acl_add_entry(e.get(), DEFAULT, 5, KOFREL_ACL_GROUP_OBJ, -1, nullptr);
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), ACCESS), 0);
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), DEFAULT), 1);
    // Asking for both types brings in the mode's three base items as soon as any matching record
    // exists: 3 + 1 = 4, even though the one record is a default one.
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), BOTH), 4);

    kofrel_entry_acl_add_entry(e.get(), ACCESS, 7, KOFREL_ACL_USER, 10, "alice");
    // The first access record makes the base items count for this type as well: 3 + 1 = 4.
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), ACCESS), 4);
    // A reset returns the number of items to come: three base items, the default group and alice.
    EXPECT_EQ(kofrel_entry_acl_reset(e.get(), BOTH), 5);

    const acl_item alice{ACCESS, 7, KOFREL_ACL_USER, 10, "alice"};
    const acl_item default_group{DEFAULT, 5, KOFREL_ACL_GROUP_OBJ, -1, ""};
    // The set-user-id bit stays out of the owner's permset.
    const std::vector<acl_item> bases{base(KOFREL_ACL_USER_OBJ, 7), base(KOFREL_ACL_GROUP_OBJ, 5),
                                      base(KOFREL_ACL_OTHER, 0)};
    std::vector<acl_item> all = bases;
    // The default record precedes alice because it was added first; the stored order is not sorted
    // by type.
    all.push_back(default_group);
    all.push_back(alice);
    std::vector<acl_item> access = bases;
    access.push_back(alice);
    EXPECT_EQ(iterate(e.get(), BOTH), all);
    EXPECT_EQ(iterate(e.get(), ACCESS), access);
    // The base items belong to the access type, so a default-only iteration has none.
    EXPECT_EQ(iterate(e.get(), DEFAULT), std::vector<acl_item>{default_group});

    // After the end the iteration must be prepared again.
    EXPECT_EQ(kofrel_entry_acl_next(e.get(), BOTH, &type, &permset, &tag, &id, &name),
              KOFREL_WARN);

    // Clearing drops the records but leaves the mode alone, including the set-user-id bit, as the
    // last check shows.
    kofrel_entry_acl_clear(e.get());
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), BOTH), 0);
    EXPECT_EQ(kofrel_entry_acl_text_w(e.get(), BOTH), nullptr);
    EXPECT_EQ(kofrel_entry_mode(e.get()), KOFREL_TYPE_DIR | 04750u);
}

/* ---- Text ---------------------------------------------------------------- */

TEST(AclText, NamedAndUnnamedEntries) {
    entry_ptr e = entry_with_mode(KOFREL_TYPE_REG | 0640);
    kofrel_entry_acl_add_entry(e.get(), ACCESS, KOFREL_ACL_READ | KOFREL_ACL_WRITE,
                               KOFREL_ACL_USER, 1000, "alice");
    // The extra id is appended as a fourth field to the named entry, while the base entries, which
    // have no id, gain nothing.
    EXPECT_EQ(text_of(e.get(), ACCESS | KOFREL_ACL_STYLE_EXTRA_ID),
              L"user::rw-,group::r--,other::---,user:alice:rw-:1000");
    EXPECT_EQ(text_of(e.get(), ACCESS), L"user::rw-,group::r--,other::---,user:alice:rw-");
    EXPECT_EQ(text_of(e.get(), DEFAULT), L"(null)") << "no default records";

    // Without a name the id is the qualifier and is not repeated.
    kofrel_entry_acl_clear(e.get());
    kofrel_entry_acl_add_entry(e.get(), ACCESS, 6, KOFREL_ACL_USER, 1000, nullptr);
    // A group with neither name nor id still needs a qualifier; the text shows 0 for it, not -1.
    kofrel_entry_acl_add_entry(e.get(), ACCESS, 4, KOFREL_ACL_GROUP, -1, nullptr);
    EXPECT_EQ(text_of(e.get(), ACCESS | KOFREL_ACL_STYLE_EXTRA_ID),
              L"user::rw-,group::r--,other::---,user:1000:rw-,group:0:r--");
}

TEST(AclText, DefaultPartAndMarks) {
    // The set-id bits in 06755 must not show up in the text, where the owner and group read rwx
    // and r-x.
    entry_ptr e = entry_with_mode(KOFREL_TYPE_DIR | 06755);
    kofrel_entry_acl_add_entry(e.get(), DEFAULT, 7, KOFREL_ACL_USER_OBJ, -1, nullptr);
    kofrel_entry_acl_add_entry(e.get(), DEFAULT, 5, KOFREL_ACL_GROUP, 50, "staff");
    kofrel_entry_acl_add_entry(e.get(), DEFAULT, 1, KOFREL_ACL_MASK, -1, nullptr);

    EXPECT_EQ(text_of(e.get(), DEFAULT), L"user::rwx,group:staff:r-x,mask::--x");
    // The mark is repeated on each default entry instead of heading the list once. The id 50 is
    // appended to staff alone, since the owner and mask entries carry none.
    EXPECT_EQ(text_of(e.get(), DEFAULT | KOFREL_ACL_STYLE_MARK_DEFAULT | KOFREL_ACL_STYLE_EXTRA_ID),
              L"default:user::rwx,default:group:staff:r-x:50,default:mask::--x");
    // The access part (from the mode) comes first, then one comma, then the defaults.
    EXPECT_EQ(text_of(e.get(), BOTH),
              L"user::rwx,group::r-x,other::r-x,user::rwx,group:staff:r-x,mask::--x");
}

/* ---- Parsing --------------------------------------------------------------- */

struct parse_case {
    const wchar_t *text;
    // The type for entries without a default prefix; the prefix overrides it.
    int default_type;
    int status;
    mode_t mode; /* permission bits afterwards; every case starts at 0600 */
    // The records expected beyond the three base items, in the order the text gives them.
    std::vector<acl_item> stored;
};

TEST(AclParse, Table) {
    // The largest 32-bit signed value. Larger ids are clamped to it, so 2147483648 and the
    // 23-digit number both yield this one.
    const int MAX_ID = 2147483647;
    // In the first case g::rwx turns 0600 into 0670 and o:r turns that into 0674, while alice and
    // the mask become records. Tags may be shortened to a prefix such as us or gro, but users is
    // rejected. The case with g::r, user:bob and o::rwx shows where a malformed entry stops the
    // parse: the group bits give 0640, and the other entry behind it has no effect.
    const parse_case cases[] = {
        {L"u:alice:r,g::rwx,o:r,m::rw", ACCESS, KOFREL_OK, 0674,
         {{ACCESS, 4, KOFREL_ACL_USER, -1, "alice"}, {ACCESS, 6, KOFREL_ACL_MASK, -1, ""}}},
        // Default base entries are records, not mode bits.
        {L"defaultuser::rwx", ACCESS, KOFREL_OK, 0600, {{DEFAULT, 7, KOFREL_ACL_USER_OBJ, -1, ""}}},
        {L"default:user:bob:rw-,default:o::r", ACCESS, KOFREL_OK, 0600,
         {{DEFAULT, 6, KOFREL_ACL_USER, -1, "bob"}, {DEFAULT, 4, KOFREL_ACL_OTHER, -1, ""}}},
        {L"user::rwx,mask::r", DEFAULT, KOFREL_OK, 0600,
         {{DEFAULT, 7, KOFREL_ACL_USER_OBJ, -1, ""}, {DEFAULT, 4, KOFREL_ACL_MASK, -1, ""}}},
        // Ids: an all-digit qualifier (which is also the name), else the fourth field.
        {L"user:1000:rw-,group:staff:r:50", ACCESS, KOFREL_OK, 0600,
         {{ACCESS, 6, KOFREL_ACL_USER, 1000, "1000"}, {ACCESS, 4, KOFREL_ACL_GROUP, 50, "staff"}}},
        {L"user:2147483647:r,group:2147483648:r", ACCESS, KOFREL_OK, 0600,
         {{ACCESS, 4, KOFREL_ACL_USER, MAX_ID, "2147483647"},
          {ACCESS, 4, KOFREL_ACL_GROUP, MAX_ID, "2147483648"}}},
        {L"u:x:r:99999999999999999999999", ACCESS, KOFREL_OK, 0600,
         {{ACCESS, 4, KOFREL_ACL_USER, MAX_ID, "x"}}},
        {L"u:x:r:1a", ACCESS, KOFREL_OK, 0600, {{ACCESS, 4, KOFREL_ACL_USER, -1, "x"}}},
        // Blanks around fields, newlines and trailing separators.
        {L"  user : alice : r-x ,\n\tgroup::RW \n\n other :: X\n", ACCESS, KOFREL_OK, 0661,
         {{ACCESS, 5, KOFREL_ACL_USER, -1, "alice"}}},
        {L"us:x:r,gro::w,oth:x,ma::-", ACCESS, KOFREL_OK, 0621,
         {{ACCESS, 4, KOFREL_ACL_USER, -1, "x"}, {ACCESS, 0, KOFREL_ACL_MASK, -1, ""}}},
        {L"", ACCESS, KOFREL_OK, 0600, {}},
        {L" \n ", ACCESS, KOFREL_OK, 0600, {}},
        // Malformed entries stop the parse; earlier ones stay.
        {L"user:bob", ACCESS, KOFREL_WARN, 0600, {}},
        {L"g::r,user:bob,o::rwx", ACCESS, KOFREL_WARN, 0640, {}},
        {L"user::r,,group::r", ACCESS, KOFREL_WARN, 0400, {}},
        {L"m::r,users::r", ACCESS, KOFREL_WARN, 0600, {{ACCESS, 4, KOFREL_ACL_MASK, -1, ""}}},
        {L"user::rwz", ACCESS, KOFREL_WARN, 0600, {}},
        {L"user::", ACCESS, KOFREL_WARN, 0600, {}},
        {L"other:x:r", ACCESS, KOFREL_WARN, 0600, {}},
        {L"other::r:5", ACCESS, KOFREL_WARN, 0600, {}},
        {L"mask::", ACCESS, KOFREL_WARN, 0600, {}},
        {L"o:", ACCESS, KOFREL_WARN, 0600, {}},
        {L"default", ACCESS, KOFREL_WARN, 0600, {}},
        {L"x::rw", ACCESS, KOFREL_WARN, 0600, {}},
        // A newline ends an entry even where a field is expected.
        {L"user:alice:rw-:\ngroup::r", ACCESS, KOFREL_OK, 0640,
         {{ACCESS, 6, KOFREL_ACL_USER, -1, "alice"}}},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << std::wstring(c.text) << "\"");
        // A fresh entry per case keeps records and mode bits from leaking into the next one.
        entry_ptr e = entry_with_mode(KOFREL_TYPE_REG | 0600);
        EXPECT_EQ(kofrel::entry_acl_parse_w(e.get(), c.text, c.default_type), c.status);
        // Comparing with the file type included shows that parsing leaves the type bits untouched.
        EXPECT_EQ(kofrel_entry_mode(e.get()), KOFREL_TYPE_REG | c.mode);
        std::vector<acl_item> stored = iterate(e.get(), BOTH);
        // An entry with no records iterates as empty, without base items, so there is nothing to
        // strip. Otherwise the first three items come from the mode, which was compared above, and
        // are removed even if the records are all default ones.
        if (!stored.empty())
            stored.erase(stored.begin(), stored.begin() + 3); /* the mode's base entries */
        EXPECT_EQ(stored, c.stored);
    }
}

TEST(AclParse, NullTextDoesNothing) {
    entry_ptr e = entry_with_mode(0600);
    // A null text counts as success, like an empty one, and stores nothing.
    EXPECT_EQ(kofrel::entry_acl_parse_w(e.get(), nullptr, ACCESS), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_acl_count(e.get(), BOTH), 0);
}

TEST(AclParse, GeneratedTextParsesBackToItself) {
    struct round_trip {
        const wchar_t *text;
        int parse_type;
        int flags;
    };
    // The texts must already be in the form the generator writes: full tag names, three-character
    // permissions, and access base entries first. The stored records follow in their order of
    // insertion, which is the order parsed. Flags must match the text as well; a text with ids,
    // for example, needs the extra-id style.
    const round_trip cases[] = {
        {L"user::rw-,group::r--,other::---,user:alice:rw-:1000,group:staff:r-x:50,mask::rwx",
         ACCESS, ACCESS | KOFREL_ACL_STYLE_EXTRA_ID},
        {L"user::rwx,group::r-x,other::r--,user:alice:rw-,mask::rwx", ACCESS, ACCESS},
        {L"user::rwx,group::r-x,other::---,user:bob:rw-,mask::r-x", DEFAULT, DEFAULT},
        {L"default:user::rwx,default:group::r-x,default:other::---,default:user:bob:rw-:7,"
         L"default:mask::r-x",
         ACCESS, DEFAULT | KOFREL_ACL_STYLE_MARK_DEFAULT | KOFREL_ACL_STYLE_EXTRA_ID},
        {L"user::r--,group::---,other::---,group:wheel:rwx,default:user::rwx,"
         L"default:group:wheel:r-x",
         ACCESS, BOTH | KOFREL_ACL_STYLE_MARK_DEFAULT},
    };
    for (const round_trip &c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << std::wstring(c.text) << "\"");
        // The mode starts without permission bits, so the access base entries in the output can
        // come from nowhere but the parsed text.
        entry_ptr e = entry_with_mode(KOFREL_TYPE_DIR);
        // A failed parse ends the test here, because the text of a partly filled entry would say
        // nothing about the round trip.
        ASSERT_EQ(kofrel::entry_acl_parse_w(e.get(), c.text, c.parse_type), KOFREL_OK);
        EXPECT_EQ(text_of(e.get(), c.flags), c.text);
    }
}

/* ---- Extended attributes --------------------------------------------------- */

struct xattr_item {
    std::string name;
    std::string value;
    // Separates an attribute with a null value from one with an empty value; both have an empty
    // value string here.
    bool has_value;
    bool operator==(const xattr_item &) const = default;
};

void PrintTo(const xattr_item &x, std::ostream *os) {
    *os << "{" << x.name << ", " << (x.has_value ? x.value : "(null)") << "}";
}

// Reads from the current position to the end without resetting first, so a caller can check that a
// finished iteration stays finished.
std::vector<xattr_item> xattrs_of(kofrel_entry *e) {
    std::vector<xattr_item> items;
    const char *name;
    const void *value;
    size_t size;
    while (kofrel_entry_xattr_next(e, &name, &value, &size) == KOFREL_OK) {
        const char *bytes = static_cast<const char *>(value);
        // The string is built from pointer and size because a value may contain NUL bytes.
        items.push_back({name, bytes != nullptr ? std::string(bytes, size) : "", bytes != nullptr});
        if (bytes == nullptr) {
            EXPECT_EQ(size, 0u);
        }
    }
    // The variables were never initialised here, so on an entry without attributes these checks
    // rely on the final call having cleared all three.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0u);
    return items;
}

TEST(Xattr, NewestFirstWithTheirBytes) {
    entry_ptr e = entry_with_mode(0);
    // The literal is split because \02 would be read as a single octal escape; as written it is
    // the three bytes 1, NUL, 2.
    kofrel_entry_xattr_add_entry(e.get(), "user.a", "1\0" "2", 3);
    kofrel_entry_xattr_add_entry(e.get(), "user.b", "", 0);
    kofrel_entry_xattr_add_entry(e.get(), "user.c", nullptr, 0);
    // Must be skipped without disturbing the count, which stays at 3.
    kofrel_entry_xattr_add_entry(e.get(), nullptr, "x", 1); /* no name: nothing to add */
    EXPECT_EQ(kofrel_entry_xattr_count(e.get()), 3);

    // The reverse of the order of adding. user.c has a null value and user.b an empty one, which
    // has_value keeps apart.
    const std::vector<xattr_item> expected{
        {"user.c", "", false}, {"user.b", "", true}, {"user.a", std::string("1\0" "2", 3), true}};
    // The reset returns the number of attributes and moves the position back to the newest.
    EXPECT_EQ(kofrel_entry_xattr_reset(e.get()), 3);
    EXPECT_EQ(xattrs_of(e.get()), expected);
    EXPECT_TRUE(xattrs_of(e.get()).empty()) << "exhausted until the next reset";
    kofrel_entry_xattr_reset(e.get());
    EXPECT_EQ(xattrs_of(e.get()), expected);

    kofrel_entry_xattr_clear(e.get());
    // The reset after clearing reports 0, and the read that follows must end at once with cleared
    // outputs.
    EXPECT_EQ(kofrel_entry_xattr_reset(e.get()), 0);
    EXPECT_TRUE(xattrs_of(e.get()).empty());
}

} // namespace
