/*
 * The entry object: multi-form text fields, numeric and time fields, device
 * numbers, file flags, cloning and conversion to and from struct stat.
 *
 * ACLs and extended attributes (kofrel_entry_acl.cpp), the mode string and
 * the hard-link resolver live in their own files.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <sys/sysmacros.h>
#include <utility>

#include "kofrel_entry_private.h"
#include "kofrel_private.h"

/* ---- File-flag names --------------------------------------------------- */

/* This platform offers no settable file flags, so no name is recognised; the
 * conversions below work for any table. */
static constexpr std::array<kofrel_fflag_name, 0> fflag_names{};

/* ---- Multi-form strings ------------------------------------------------ */

/* A fresh array holding length units of text and a terminating zero; the
 * process ends with failure_message when memory is short. */
static kofrel_wide_ptr duplicate_wide(const wchar_t *text, size_t length,
                                      const char *failure_message) {
    // Checked before the size is computed: length + 1 stays at or below SIZE_MAX /
    // sizeof(wchar_t), so the multiplication in the malloc call cannot wrap round to a small block
    // that wmemcpy would then overrun.
    if (length >= SIZE_MAX / sizeof(wchar_t))
        kofrel::fatal_exit(1, failure_message);
    kofrel_wide_ptr copy(static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t))));
    if (!copy)
        kofrel::fatal_exit(1, failure_message);
    std::wmemcpy(copy.get(), text, length);
    copy[length] = L'\0';
    return copy;
}

// Goes through string_free for the byte strings where aes_reset uses string_empty, so this is the
// one to call when the field is being given up and not refilled. Clearing valid makes the getters
// answer null afterwards.
void aes_clean(aes *a) {
    a->wcs.reset();
    kofrel::string_free(&a->mbs);
    kofrel::string_free(&a->utf8);
    a->valid = 0;
}

/* Makes dst read as exactly the text of src, also when src is empty. */
static void copy_form(kofrel_string *dst, const kofrel_string *src) {
    // string_append adds to what is there, so the old text has to go first; otherwise a second
    // copy into the same field would read as both texts joined.
    kofrel::string_empty(dst);
    kofrel::string_append(dst, src->c_str(), static_cast<size_t>(src->length));
}

/* Copies only the valid forms, so the copy carries no stale bytes. */
void aes_copy(aes *dst, const aes *src) {
    // Without this test a self-copy would empty both byte strings and drop the wide text before
    // reading them, since source and destination are the same object.
    if (dst == src)
        return;
    // The valid bits are the authority on which forms may be read. They are taken over as they
    // stand, so a form the source never produced stays marked as missing and the getters derive it
    // on demand in the copy.
    dst->valid = src->valid;
    kofrel::string_empty(&dst->mbs);
    kofrel::string_empty(&dst->utf8);
    dst->wcs.reset();
    if (src->valid & AES_MBS)
        copy_form(&dst->mbs, &src->mbs);
    if (src->valid & AES_UTF8)
        copy_form(&dst->utf8, &src->utf8);
    if ((src->valid & AES_WCS) && src->wcs)
        dst->wcs = duplicate_wide(src->wcs.get(), std::wcslen(src->wcs.get()),
                                  "No memory for aes_copy()");
}

// Gives the field a new multibyte text and discards the other forms, which the getters rebuild
// from it later. A null makes the field absent by clearing valid alone: the old bytes stay in
// place, but aes_get_mbs, aes_get_utf8 and aes_get_wcs all look at valid before they touch a form.
void aes_copy_mbs(aes *a, const char *text) {
    if (text == nullptr) {
        a->valid = 0;
        return;
    }
    a->valid = AES_MBS;
    kofrel::string_set(&a->mbs, text); /* safe also when text points into mbs */
    // Emptied after mbs is filled, because aes_get_mbs may hand out the utf8 buffer: a caller that
    // passes such a pointer back needs its bytes intact until string_set has copied them.
    kofrel::string_empty(&a->utf8);
    a->wcs.reset();
}

// The length is measured here, so text must be zero-terminated; a null is passed on with length 0
// and makes the field absent.
void aes_copy_wcs(aes *a, const wchar_t *text) {
    aes_copy_wcs_len(a, text, text != nullptr ? std::wcslen(text) : 0);
}

// The length counts wide units, not bytes. Exactly that many are copied and duplicate_wide adds
// the terminator, so text may be a piece of a longer string with no zero at its end. A null clears
// the field whatever the length.
void aes_copy_wcs_len(aes *a, const wchar_t *text, size_t length) {
    if (text == nullptr) {
        a->valid = 0;
        return;
    }
    a->valid = AES_WCS;
    kofrel::string_empty(&a->mbs);
    kofrel::string_empty(&a->utf8);
    /* Duplicate before releasing: text may be the array being replaced. */
    a->wcs = duplicate_wide(text, length, "No memory for aes_copy_wcs()");
}

// Unlike the other setters this one derives the remaining forms at once, UTF-8 to wide and wide to
// multibyte, and returns 1 when both steps worked or text is null. A 0 does not mean the field is
// empty: valid records how far it came, so after a failed first step the UTF-8 text can still be
// read, and after a failed second step the wide text as well.
int aes_update_utf8(aes *a, const char *text) {
    if (text == nullptr) {
        a->valid = 0;
        return 1;
    }
    kofrel::string_set(&a->utf8, text);
    kofrel::string_empty(&a->mbs);
    a->wcs.reset();
    // Assigned and not or-ed in, so bits left from the previous text cannot vouch for the forms
    // just emptied. The two conversions below add their own bit once they have succeeded.
    a->valid = AES_UTF8;

    a->wcs = kofrel::string_utf8_w(&a->utf8);
    if (!a->wcs)
        return 0;
    a->valid |= AES_WCS;

    // strappend_w_mbs appends, which gives the right text here because mbs was emptied above.
    if (kofrel::strappend_w_mbs(&a->mbs, a->wcs.get()) == nullptr)
        return 0;
    a->valid |= AES_MBS;
    return 1;
}

// Tries the stored multibyte form, then a conversion from the wide form, then UTF-8. A successful
// conversion is kept and marked valid, so later calls return at the first test; a failed one is
// not recorded and is tried again next time. The returned pointer is into the field's own storage,
// so it must not be used after the field is set or cleared.
const char *aes_get_mbs(aes *a) {
    if (a->valid & AES_MBS)
        return a->mbs.c_str();
    if (a->valid & AES_WCS) {
        /* An earlier failed attempt may have left part of a result behind. */
        kofrel::string_empty(&a->mbs);
        if (kofrel::strappend_w_mbs(&a->mbs, a->wcs.get()) != nullptr) {
            a->valid |= AES_MBS;
            return a->mbs.c_str();
        }
    }
    /* Text the locale cannot represent is handed out as UTF-8. */
    return aes_get_utf8(a);
}

// Derives UTF-8 from the wide form alone. A field that holds just its multibyte text gives null
// here until aes_get_wcs has produced the wide form. It must not call aes_get_mbs, which ends by
// calling this function.
const char *aes_get_utf8(aes *a) {
    if (a->valid & AES_UTF8)
        return a->utf8.c_str();
    if (a->valid & AES_WCS) {
        kofrel::string_empty(&a->utf8);
        if (kofrel::strappend_w_utf8(&a->utf8, a->wcs.get()) != nullptr) {
            a->valid |= AES_UTF8;
            return a->utf8.c_str();
        }
    }
    return nullptr;
}

/* The wide form of the multibyte text, or null when it does not convert or
 * is empty. */
static kofrel_wide_ptr wide_from_mbs(const kofrel_string &mbs) {
    size_t length = static_cast<size_t>(mbs.length);
    if (length >= SIZE_MAX / sizeof(wchar_t))
        kofrel::fatal_exit(1, "No memory for aes_get_wcs()");
    // One wide unit for each byte is enough, because a multibyte character takes at least one
    // byte: a name of 5 bytes needs at most 5 units, and the sixth is for the terminator.
    kofrel_wide_ptr wide(static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t))));
    if (!wide)
        kofrel::fatal_exit(1, "No memory for aes_get_wcs()");
    /* Most names are plain ASCII, which widens byte by byte. */
    if (length > 0 && kofrel::is_ascii(mbs.view()) && kofrel::locale_keeps_ascii()) {
        // Gives the same result as mbstowcs without the locale work. Both tests before it matter:
        // is_ascii looks at the text, locale_keeps_ascii at whether the current locale maps those
        // bytes to the same characters.
        std::copy(mbs.data, mbs.data + length, wide.get());
        wide[length] = L'\0';
        return wide;
    }
    // The limit leaves out the last unit of the block. When all length units are used, mbstowcs
    // writes no terminator, so the assignment further down has to supply it.
    size_t converted = std::mbstowcs(wide.get(), mbs.c_str(), length);
    if (converted == static_cast<size_t>(-1) || converted == 0)
        return nullptr;
    wide[converted] = L'\0';
    return wide;
}

// Converts from the multibyte form first and from UTF-8 if that form is missing or does not
// convert, and keeps the result for later calls. Since wide_from_mbs gives null for an empty text,
// a field set to an empty multibyte string reads as null here while aes_get_mbs returns the empty
// string.
const wchar_t *aes_get_wcs(aes *a) {
    if (a->valid & AES_WCS)
        return a->wcs.get();
    if (a->valid & AES_MBS) {
        if (kofrel_wide_ptr wide = wide_from_mbs(a->mbs)) {
            a->wcs = std::move(wide);
            a->valid |= AES_WCS;
            return a->wcs.get();
        }
    }
    if (a->valid & AES_UTF8) {
        // The result is stored before it is tested, so on failure wcs is null, AES_WCS stays off
        // and the caller gets the null. The UTF-8 form is untouched and can still be read.
        a->wcs = kofrel::string_utf8_w(&a->utf8);
        if (a->wcs)
            a->valid |= AES_WCS;
        return a->wcs.get();
    }
    return nullptr;
}

/* ---- File-flag conversions --------------------------------------------- */

static bool is_fflag_separator(wchar_t c) { return c == L'\t' || c == L' ' || c == L','; }

/* The positive form of a row's name: the negative one without its "no". */
template <class Char>
static std::basic_string_view<Char> positive_form(std::basic_string_view<Char> negative) {
    // A name such as "noschg" gives "schg". Names shorter than two characters give an empty view,
    // which no token in parse_fflags can match because tokens there have at least one character.
    return negative.size() >= 2 ? negative.substr(2) : std::basic_string_view<Char>{};
}

// Works in two passes over the table, the first to measure and the second to write, and both must
// select the same rows or the buffer size is wrong. Null means that no row covers the given bits
// or that memory is short. Bits without a row are left out of the text without notice.
kofrel_malloc_ptr<char[]> ae_fflagstostr(std::span<const kofrel_fflag_name> table, uint64_t set,
                                         uint64_t clear) {
    /* Room for each name that applies, its comma and the terminator. */
    size_t size = 0;
    // Bits are struck off as soon as a row accounts for them, so of several rows for the same bit
    // the first one in the table counts and synonyms add nothing.
    uint64_t unhandled = set | clear;
    for (const kofrel_fflag_name &row : table) {
        if ((row.set | row.clear) & unhandled) {
            // The negative name is the longer form, so this is enough for either. The extra
            // character is a comma for all names but one and the terminator for that one: "noa"
            // and "nobb" give 4 + 5 = 9, just what "noa,nobb" and its zero take.
            size += std::strlen(row.name) + 1;
            unhandled &= ~(row.set | row.clear);
        }
    }
    if (size == 0)
        return nullptr;

    kofrel_malloc_ptr<char[]> text(static_cast<char *>(std::malloc(size)));
    if (!text)
        return nullptr;
    char *out = text.get();
    for (const kofrel_fflag_name &row : table) {
        std::string_view name = row.name;
        // For a row "noschg" with set 1 and clear 0, a set mask of 1 writes "schg" and a clear
        // mask of 1 writes "noschg". A row whose clear field holds the bit works the other way
        // round. If the bit is in both masks, the positive name wins.
        if ((set & row.set) || (clear & row.clear))
            name = positive_form(name);
        else if (!((set & row.clear) || (clear & row.set)))
            continue;
        if (out != text.get())
            *out++ = ',';
        out = std::copy(name.begin(), name.end(), out);
        // Does for the writing pass what unhandled does for the measuring one: a later row with
        // the same bits finds nothing left and is skipped, which keeps the text within the
        // measured size.
        set &= ~(row.set | row.clear);
        clear &= ~(row.set | row.clear);
    }
    *out = '\0';
    return text;
}

/* Shared by the byte and wide parsers; name_of picks the row's name in the
 * text's character type.  A token matches a name it is a prefix of. */
template <class Char, class NameOf>
static const Char *parse_fflags(std::span<const kofrel_fflag_name> table, const Char *text,
                                uint64_t *set_out, uint64_t *clear_out, NameOf name_of) {
    // Collected in locals and stored at the end, so the caller's masks receive the complete result
    // in one step, also when some token was not recognised.
    uint64_t set = 0, clear = 0;
    const Char *failed = nullptr;
    const Char *p = text;
    while (is_fflag_separator(static_cast<wchar_t>(*p)))
        p++;
    while (*p != 0) {
        const Char *start = p;
        while (*p != 0 && !is_fflag_separator(static_cast<wchar_t>(*p)))
            p++;
        // Separators are skipped before each round, so the token is never empty. That matters
        // because an empty token would be a prefix of any name and match the first row.
        std::basic_string_view<Char> token(start, static_cast<size_t>(p - start));

        bool matched = false;
        for (const kofrel_fflag_name &row : table) {
            std::basic_string_view<Char> negative = name_of(row);
            // The stored negative name is tried before the positive one, and the first row that
            // fits ends the search, so table order decides between names that share a prefix. With
            // the row "noschg", set 1 and clear 0, the token "noschg" adds 1 to clear, while
            // "schg" or the shorter "sch" adds 1 to set.
            if (negative.starts_with(token)) {
                clear |= row.set;
                set |= row.clear;
                matched = true;
                break;
            }
            if (positive_form(negative).starts_with(token)) {
                set |= row.set;
                clear |= row.clear;
                matched = true;
                break;
            }
        }
        // Parsing goes on after an unknown token, so the flags named later still count. The caller
        // gets a pointer into its own text at the first unknown token, or null when there was
        // none.
        if (!matched && failed == nullptr)
            failed = start;

        while (is_fflag_separator(static_cast<wchar_t>(*p)))
            p++;
    }
    if (set_out != nullptr)
        *set_out = set;
    if (clear_out != nullptr)
        *clear_out = clear;
    return failed;
}

// The returned pointer is into text and marks the first name the table does not know; null means
// that no name was unknown. Either output may be null if the caller does not need it.
const char *ae_strtofflags(std::span<const kofrel_fflag_name> table, const char *text,
                           uint64_t *set, uint64_t *clear) {
    return parse_fflags(table, text, set, clear,
                        [](const kofrel_fflag_name &row) { return std::string_view(row.name); });
}

const wchar_t *ae_wcstofflags(std::span<const kofrel_fflag_name> table, const wchar_t *text,
                              uint64_t *set, uint64_t *clear) {
    return parse_fflags(table, text, set, clear,
                        [](const kofrel_fflag_name &row) { return std::wstring_view(row.wname); });
}

/* ---- Life cycle -------------------------------------------------------- */

/* Every text field, for clearing and cloning. */
static constexpr aes kofrel_entry::*text_fields[] = {
    &kofrel_entry::fflags_text, &kofrel_entry::gname,   &kofrel_entry::hardlink,
    &kofrel_entry::pathname,    &kofrel_entry::symlink, &kofrel_entry::uname,
    &kofrel_entry::sourcepath,
};

/*
 * Entries freed on a thread are cleared and kept, a few of them, for the
 * next kofrel_entry_new or clone there: programs that make an entry per
 * file then refill the strings' storage instead of allocating it again.
 * Sanitizer builds keep none, so that every use after free stays visible.
 */
#if defined(__SANITIZE_ADDRESS__)
static constexpr size_t recycled_entries_max = 0;
#else
// The limit applies to each thread separately, so it bounds the idle memory to four cleared
// entries and their string storage for each live thread.
static constexpr size_t recycled_entries_max = 4;
#endif

namespace {

/* Set once the thread's store is gone: entries freed after that (from
 * destructors that run later) are released at once. */
thread_local bool recycling_closed = false;

// The slots below count own their entries. Those from count upwards may still hold pointers that
// were already handed out again and must not be read or freed.
struct recycled_entries {
    std::array<kofrel_entry *, recycled_entries_max> held{};
    size_t count = 0;

    recycled_entries() = default;
    recycled_entries(const recycled_entries &) = delete;
    recycled_entries &operator=(const recycled_entries &) = delete;
    // Runs at thread exit. The flag goes up first and is a plain bool without a destructor, so it
    // can still be read when a later destructor on this thread calls kofrel_entry_free; the store
    // itself can no longer be used by then. The entries are deleted directly, as kofrel_entry_free
    // is the function that fills this store.
    ~recycled_entries() {
        recycling_closed = true;
        for (size_t i = 0; i < count; ++i)
            std::unique_ptr<kofrel_entry> owned(held[i]);
        count = 0;
    }
};

// One store for each thread, so taking and returning entries needs no lock. An entry made on one
// thread and freed on another simply joins the store of the thread that freed it.
thread_local recycled_entries recycled;

/* Owns an entry until it is handed out; a failure half-way frees it. */
struct entry_owner_deleter {
    // Goes through kofrel_entry_free and not plain delete, so an entry abandoned half-way is
    // cleared and may be kept for reuse like any other.
    void operator()(kofrel_entry *entry) const noexcept { kofrel_entry_free(entry); }
};
using entry_owner = std::unique_ptr<kofrel_entry, entry_owner_deleter>;

/* A cleared entry, recycled when one is kept; throws std::bad_alloc. */
entry_owner allocate_entry() {
    // recycling_closed is tested before recycled is touched, since the store may already have been
    // destroyed. The entry freed last is taken first. It needs no clearing here because
    // kofrel_entry_free did that before storing it.
    if (recycled_entries_max > 0 && !recycling_closed && recycled.count > 0)
        return entry_owner(recycled.held[--recycled.count]);
    // make_unique value-initialises the record; it is then released into the owner whose deleter
    // is kofrel_entry_free.
    return entry_owner(std::make_unique<kofrel_entry>().release());
}

} // namespace

// Exceptions stop here: a caller sees null when memory is short. The caller owns the result and
// gives it back with kofrel_entry_free.
kofrel_entry *kofrel_entry_new(void) {
    try {
        return allocate_entry().release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* Makes a text field absent but keeps its byte storage, which the next
 * value of the field (an entry is often refilled member after member)
 * reuses without allocating. */
static void aes_reset(aes *a) {
    // The wide form has no reusable buffer, as duplicate_wide and the conversions allocate a fresh
    // array for each text, so it is released and not kept.
    kofrel::string_empty(&a->mbs);
    kofrel::string_empty(&a->utf8);
    a->wcs.reset();
    a->valid = 0;
}

/* Every field returns to its initial value, so a cleared entry reads
 * exactly as a new one; a field added to kofrel_entry must be reset here
 * too.  Only the strings' byte storage stays allocated, for reuse. */
kofrel_entry *kofrel_entry_clear(kofrel_entry *entry) {
    if (entry == nullptr)
        return nullptr;
    // Frees the struct that kofrel_entry_stat handed out, so a pointer obtained from it does not
    // survive a clear.
    entry->stat_cache.reset();
    entry->stat_valid = 0;
    entry->st = kofrel_entry_stat_fields{};
    entry->present = 0;
    entry->fflags_set = 0;
    entry->fflags_clear = 0;
    for (aes kofrel_entry::*field : text_fields)
        aes_reset(&(entry->*field));
    entry->acl_list.clear();
    entry->acl_cursor = 0;
    entry->acl_state = 0;
    entry->acl_text.reset();
    entry->xattr_list.clear();
    entry->xattr_cursor = 0;
    std::memset(entry->strmode, 0, sizeof entry->strmode);
    return entry;
}

// Appends to the list, so the copy must start without ACL records, as an entry from allocate_entry
// does. Records are built field by field because the name is a multi-form string and has to go
// through aes_copy.
static void clone_acl(kofrel_entry *copy, const kofrel_entry &src) {
    copy->acl_list.reserve(src.acl_list.size());
    for (const kofrel_acl_record &record : src.acl_list) {
        kofrel_acl_record &added = copy->acl_list.emplace_back();
        added.type = record.type;
        added.tag = record.tag;
        added.permset = record.permset;
        added.id = record.id;
        aes_copy(&added.name, &record.name);
    }
}

// Requires a non-null entry, unlike kofrel_entry_clear and kofrel_entry_free. The stat cache is
// not copied: the clone starts without one and builds its own on the first kofrel_entry_stat, so
// the two entries share no storage there. A bad_alloc gives null, but a shortage while aes_copy
// duplicates a wide text ends the process.
kofrel_entry *kofrel_entry_clone(kofrel_entry *entry) {
    try {
        // Held by the owner until release at the end, so an exception from one of the list copies
        // below returns the half-filled entry through kofrel_entry_free.
        entry_owner copy = allocate_entry();
        copy->st = entry->st;
        copy->fflags_set = entry->fflags_set;
        copy->fflags_clear = entry->fflags_clear;
        for (aes kofrel_entry::*field : text_fields)
            aes_copy(&(copy.get()->*field), &(entry->*field));
        // Must travel with the texts and numbers: the link getters and the is_set functions go by
        // these bits, and without them a copied hard link would read as null.
        copy->present = entry->present;
        clone_acl(copy.get(), *entry);
        /* Re-adding each attribute in iteration order leaves the copy
         * iterating the other way round. */
        copy->xattr_list.assign(entry->xattr_list.rbegin(), entry->xattr_list.rend());
        return copy.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* Kept for reuse while there is room; otherwise the record's destructor
 * releases everything it owns. */
void kofrel_entry_free(kofrel_entry *entry) {
    if (entry == nullptr)
        return;
    // Needs all three conditions: recycling compiled in, the thread's store still alive, and a
    // free slot. The flag is read before recycled for the same reason as in allocate_entry.
    if (recycled_entries_max > 0 && !recycling_closed && recycled.count < recycled_entries_max) {
        // Cleared on the way in, so that allocate_entry can hand it out unchanged and an idle
        // entry does not hold on to its ACLs, attributes or stat struct.
        kofrel_entry_clear(entry);
        recycled.held[recycled.count++] = entry;
        return;
    }
    std::unique_ptr<kofrel_entry> owned(entry);
}

/* ---- Text fields ------------------------------------------------------- */

const char *kofrel_entry_pathname(kofrel_entry *entry) { return aes_get_mbs(&entry->pathname); }
// Null either when no pathname is set or when the stored text cannot be converted; a multibyte
// text that is empty also reads as null here.
const wchar_t *kofrel_entry_pathname_w(kofrel_entry *entry) {
    return aes_get_wcs(&entry->pathname);
}
// The set and copy variants of the byte setters do the same thing: the text is copied, so the
// caller may free or change its own string afterwards.
void kofrel_entry_set_pathname(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->pathname, text);
}
void kofrel_entry_copy_pathname(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->pathname, text);
}
void kofrel_entry_copy_pathname_w(kofrel_entry *entry, const wchar_t *text) {
    aes_copy_wcs(&entry->pathname, text);
}
// Returns 0 when one of the conversions failed. The name is stored even then, and
// kofrel_entry_pathname falls back to the UTF-8 text.
int kofrel_entry_update_pathname_utf8(kofrel_entry *entry, const char *text) {
    return aes_update_utf8(&entry->pathname, text);
}

const char *kofrel_entry_uname(kofrel_entry *entry) { return aes_get_mbs(&entry->uname); }
const wchar_t *kofrel_entry_uname_w(kofrel_entry *entry) { return aes_get_wcs(&entry->uname); }
void kofrel_entry_set_uname(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->uname, text);
}
void kofrel_entry_copy_uname(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->uname, text);
}
void kofrel_entry_copy_uname_w(kofrel_entry *entry, const wchar_t *text) {
    aes_copy_wcs(&entry->uname, text);
}
int kofrel_entry_update_uname_utf8(kofrel_entry *entry, const char *text) {
    return aes_update_utf8(&entry->uname, text);
}

const char *kofrel_entry_gname(kofrel_entry *entry) { return aes_get_mbs(&entry->gname); }
const wchar_t *kofrel_entry_gname_w(kofrel_entry *entry) { return aes_get_wcs(&entry->gname); }
void kofrel_entry_set_gname(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->gname, text);
}
void kofrel_entry_copy_gname(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->gname, text);
}
void kofrel_entry_copy_gname_w(kofrel_entry *entry, const wchar_t *text) {
    aes_copy_wcs(&entry->gname, text);
}
int kofrel_entry_update_gname_utf8(kofrel_entry *entry, const char *text) {
    return aes_update_utf8(&entry->gname, text);
}

/* The link targets carry a present bit that follows whether a text was
 * given, so an entry can hold a hard link and a symbolic link at once. */
static void mark_present(kofrel_entry *entry, int bit, bool present) {
    if (present)
        entry->present |= bit;
    else
        entry->present &= ~bit;
}

// The present bit decides, not the text. A null with the bit off says that the entry is not a hard
// link, whatever the text field still holds.
const char *kofrel_entry_hardlink(kofrel_entry *entry) {
    return (entry->present & ENTRY_HAS_HARDLINK) ? aes_get_mbs(&entry->hardlink) : nullptr;
}
const wchar_t *kofrel_entry_hardlink_w(kofrel_entry *entry) {
    return (entry->present & ENTRY_HAS_HARDLINK) ? aes_get_wcs(&entry->hardlink) : nullptr;
}
// Bit and text change together: a null removes the link, while an empty string still counts as a
// link that is present.
void kofrel_entry_set_hardlink(kofrel_entry *entry, const char *text) {
    mark_present(entry, ENTRY_HAS_HARDLINK, text != nullptr);
    aes_copy_mbs(&entry->hardlink, text);
}
void kofrel_entry_copy_hardlink(kofrel_entry *entry, const char *text) {
    kofrel_entry_set_hardlink(entry, text);
}
void kofrel_entry_copy_hardlink_w(kofrel_entry *entry, const wchar_t *text) {
    mark_present(entry, ENTRY_HAS_HARDLINK, text != nullptr);
    aes_copy_wcs(&entry->hardlink, text);
}
int kofrel_entry_update_hardlink_utf8(kofrel_entry *entry, const char *text) {
    // The bit depends on whether a text was given, not on the conversion result. That is
    // consistent, because the UTF-8 form is kept when aes_update_utf8 returns 0 and the getter can
    // still return it.
    mark_present(entry, ENTRY_HAS_HARDLINK, text != nullptr);
    return aes_update_utf8(&entry->hardlink, text);
}

const char *kofrel_entry_symlink(kofrel_entry *entry) {
    return (entry->present & ENTRY_HAS_SYMLINK) ? aes_get_mbs(&entry->symlink) : nullptr;
}
const wchar_t *kofrel_entry_symlink_w(kofrel_entry *entry) {
    return (entry->present & ENTRY_HAS_SYMLINK) ? aes_get_wcs(&entry->symlink) : nullptr;
}
void kofrel_entry_set_symlink(kofrel_entry *entry, const char *text) {
    mark_present(entry, ENTRY_HAS_SYMLINK, text != nullptr);
    aes_copy_mbs(&entry->symlink, text);
}
void kofrel_entry_copy_symlink(kofrel_entry *entry, const char *text) {
    kofrel_entry_set_symlink(entry, text);
}
void kofrel_entry_copy_symlink_w(kofrel_entry *entry, const wchar_t *text) {
    mark_present(entry, ENTRY_HAS_SYMLINK, text != nullptr);
    aes_copy_wcs(&entry->symlink, text);
}
int kofrel_entry_update_symlink_utf8(kofrel_entry *entry, const char *text) {
    mark_present(entry, ENTRY_HAS_SYMLINK, text != nullptr);
    return aes_update_utf8(&entry->symlink, text);
}

/* A link target whose kind an earlier header decided: the symbolic link
 * when that is marked present, the hard link otherwise. */
static aes *link_target(kofrel_entry *entry) {
    return (entry->present & ENTRY_HAS_SYMLINK) ? &entry->symlink : &entry->hardlink;
}
// Leaves the present bits alone, so the kind of link must have been settled beforehand, for
// example by kofrel_entry_set_symlink. Calling it first would put the text where the getters do
// not yet show it. A null removes the text but not the bit.
void kofrel_entry_set_link(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(link_target(entry), text);
}
void kofrel_entry_copy_link(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(link_target(entry), text);
}
void kofrel_entry_copy_link_w(kofrel_entry *entry, const wchar_t *text) {
    aes_copy_wcs(link_target(entry), text);
}
int kofrel_entry_update_link_utf8(kofrel_entry *entry, const char *text) {
    return aes_update_utf8(link_target(entry), text);
}

// Has no present bit, unlike the link targets: null simply means that no text is stored.
const char *kofrel_entry_sourcepath(kofrel_entry *entry) {
    return aes_get_mbs(&entry->sourcepath);
}
void kofrel_entry_copy_sourcepath(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->sourcepath, text);
}

/* ---- Times ------------------------------------------------------------- */

/* Every setter of a field that struct stat carries invalidates the cache. */
static kofrel_entry_stat_fields &stat_fields_for_update(kofrel_entry *entry) {
    // The struct itself stays allocated. A pointer returned earlier by kofrel_entry_stat keeps its
    // old values until the next call refills the same struct.
    entry->stat_valid = 0;
    return entry->st;
}

/* Only the low 32 bits of the nanoseconds are kept. */
static void set_time(kofrel_entry *entry, int64_t kofrel_entry_stat_fields::*seconds_field,
                     uint32_t kofrel_entry_stat_fields::*nsec_field, int present_bit,
                     int64_t seconds, long nanoseconds) {
    // The field pointers let one function serve all four times. Nanoseconds are not normalised:
    // 1500000000 is stored as it is and nothing is carried into the seconds.
    kofrel_entry_stat_fields &st = stat_fields_for_update(entry);
    st.*seconds_field = seconds;
    st.*nsec_field = static_cast<uint32_t>(nanoseconds);
    entry->present |= present_bit;
}

static void unset_time(kofrel_entry *entry, int64_t kofrel_entry_stat_fields::*seconds_field,
                       uint32_t kofrel_entry_stat_fields::*nsec_field, int present_bit) {
    // Passing 0 as the present bit zeroes both fields and invalidates the stat cache without
    // marking anything. The real bit is removed afterwards, so an unset time reads as 0 both here
    // and in struct stat, and the is_set function is the way to tell it from a real 0.
    set_time(entry, seconds_field, nsec_field, 0, 0, 0);
    entry->present &= ~present_bit;
}

int64_t kofrel_entry_atime(kofrel_entry *entry) { return entry->st.atime; }
long kofrel_entry_atime_nsec(kofrel_entry *entry) { return entry->st.atime_nsec; }
// Returns the masked bit, so a set time gives a non-zero value that need not be 1; test it for
// truth and do not compare it with 1. The other is_set functions do the same.
int kofrel_entry_atime_is_set(kofrel_entry *entry) { return entry->present & ENTRY_HAS_ATIME; }
void kofrel_entry_set_atime(kofrel_entry *entry, int64_t seconds, long nanoseconds) {
    set_time(entry, &kofrel_entry_stat_fields::atime, &kofrel_entry_stat_fields::atime_nsec,
             ENTRY_HAS_ATIME, seconds, nanoseconds);
}
void kofrel_entry_unset_atime(kofrel_entry *entry) {
    unset_time(entry, &kofrel_entry_stat_fields::atime, &kofrel_entry_stat_fields::atime_nsec,
               ENTRY_HAS_ATIME);
}

int64_t kofrel_entry_ctime(kofrel_entry *entry) { return entry->st.ctime; }
long kofrel_entry_ctime_nsec(kofrel_entry *entry) { return entry->st.ctime_nsec; }
int kofrel_entry_ctime_is_set(kofrel_entry *entry) { return entry->present & ENTRY_HAS_CTIME; }
void kofrel_entry_set_ctime(kofrel_entry *entry, int64_t seconds, long nanoseconds) {
    set_time(entry, &kofrel_entry_stat_fields::ctime, &kofrel_entry_stat_fields::ctime_nsec,
             ENTRY_HAS_CTIME, seconds, nanoseconds);
}
void kofrel_entry_unset_ctime(kofrel_entry *entry) {
    unset_time(entry, &kofrel_entry_stat_fields::ctime, &kofrel_entry_stat_fields::ctime_nsec,
               ENTRY_HAS_CTIME);
}

int64_t kofrel_entry_mtime(kofrel_entry *entry) { return entry->st.mtime; }
long kofrel_entry_mtime_nsec(kofrel_entry *entry) { return entry->st.mtime_nsec; }
int kofrel_entry_mtime_is_set(kofrel_entry *entry) { return entry->present & ENTRY_HAS_MTIME; }
void kofrel_entry_set_mtime(kofrel_entry *entry, int64_t seconds, long nanoseconds) {
    set_time(entry, &kofrel_entry_stat_fields::mtime, &kofrel_entry_stat_fields::mtime_nsec,
             ENTRY_HAS_MTIME, seconds, nanoseconds);
}
void kofrel_entry_unset_mtime(kofrel_entry *entry) {
    unset_time(entry, &kofrel_entry_stat_fields::mtime, &kofrel_entry_stat_fields::mtime_nsec,
               ENTRY_HAS_MTIME);
}

int64_t kofrel_entry_birthtime(kofrel_entry *entry) { return entry->st.birthtime; }
long kofrel_entry_birthtime_nsec(kofrel_entry *entry) { return entry->st.birthtime_nsec; }
int kofrel_entry_birthtime_is_set(kofrel_entry *entry) {
    return entry->present & ENTRY_HAS_BIRTHTIME;
}
// kofrel_entry_stat does not write a birth time, so dropping the cache in set_time has no effect
// on its contents here beyond one refill.
void kofrel_entry_set_birthtime(kofrel_entry *entry, int64_t seconds, long nanoseconds) {
    set_time(entry, &kofrel_entry_stat_fields::birthtime,
             &kofrel_entry_stat_fields::birthtime_nsec, ENTRY_HAS_BIRTHTIME, seconds,
             nanoseconds);
}
void kofrel_entry_unset_birthtime(kofrel_entry *entry) {
    unset_time(entry, &kofrel_entry_stat_fields::birthtime,
               &kofrel_entry_stat_fields::birthtime_nsec, ENTRY_HAS_BIRTHTIME);
}

/* ---- Size, ownership, inode, link count -------------------------------- */

int64_t kofrel_entry_size(kofrel_entry *entry) { return entry->st.size; }
int kofrel_entry_size_is_set(kofrel_entry *entry) { return entry->present & ENTRY_HAS_SIZE; }
void kofrel_entry_set_size(kofrel_entry *entry, int64_t size) {
    stat_fields_for_update(entry).size = size;
    entry->present |= ENTRY_HAS_SIZE;
}
// Zeroes the value as well as the bit, so kofrel_entry_size and struct stat read 0 and not a
// leftover size.
void kofrel_entry_unset_size(kofrel_entry *entry) {
    stat_fields_for_update(entry).size = 0;
    entry->present &= ~ENTRY_HAS_SIZE;
}

/* Ids are held in 32 bits. */
int64_t kofrel_entry_uid(kofrel_entry *entry) { return entry->st.uid; }
int64_t kofrel_entry_gid(kofrel_entry *entry) { return entry->st.gid; }
void kofrel_entry_set_uid(kofrel_entry *entry, int64_t uid) {
    // Larger ids wrap in the cast: 4294967294 becomes -2. The cast to uid_t in kofrel_entry_stat
    // turns that back into 4294967294, so ids that fit 32 bits reach struct stat unchanged.
    stat_fields_for_update(entry).uid = static_cast<int32_t>(uid);
}
void kofrel_entry_set_gid(kofrel_entry *entry, int64_t gid) {
    stat_fields_for_update(entry).gid = static_cast<int32_t>(gid);
}

// Stored unsigned and returned signed, so an inode number above INT64_MAX reads as negative. The
// bits are kept, and passing the value back to kofrel_entry_set_ino restores the same number.
int64_t kofrel_entry_ino(kofrel_entry *entry) { return static_cast<int64_t>(entry->st.ino); }
int64_t kofrel_entry_ino64(kofrel_entry *entry) { return static_cast<int64_t>(entry->st.ino); }
void kofrel_entry_set_ino(kofrel_entry *entry, int64_t ino) {
    stat_fields_for_update(entry).ino = static_cast<uint64_t>(ino);
}
void kofrel_entry_set_ino64(kofrel_entry *entry, int64_t ino) { kofrel_entry_set_ino(entry, ino); }

unsigned int kofrel_entry_nlink(kofrel_entry *entry) { return entry->st.nlink; }
void kofrel_entry_set_nlink(kofrel_entry *entry, unsigned int nlink) {
    stat_fields_for_update(entry).nlink = nlink;
}

/* ---- Mode -------------------------------------------------------------- */

mode_t kofrel_entry_mode(kofrel_entry *entry) { return entry->st.mode; }
mode_t kofrel_entry_filetype(kofrel_entry *entry) { return entry->st.mode & KOFREL_TYPE_MASK; }
// Replaces type and permissions together; kofrel_entry_set_filetype and kofrel_entry_set_perm each
// change one part and keep the other.
void kofrel_entry_set_mode(kofrel_entry *entry, mode_t mode) {
    stat_fields_for_update(entry).mode = mode;
}
void kofrel_entry_set_filetype(kofrel_entry *entry, unsigned int type) {
    kofrel_entry_stat_fields &st = stat_fields_for_update(entry);
    // The mask is applied on both sides: the old type bits are cleared before the new ones go in,
    // and stray bits in type outside the mask cannot reach the permissions.
    st.mode = (st.mode & ~uint32_t{KOFREL_TYPE_MASK}) | (type & KOFREL_TYPE_MASK);
}
/* Bits above the permission range are kept as given. */
void kofrel_entry_set_perm(kofrel_entry *entry, mode_t perm) {
    kofrel_entry_stat_fields &st = stat_fields_for_update(entry);
    // The mirror image of kofrel_entry_set_filetype: type bits in perm are dropped, so a full mode
    // can be passed without changing the file type.
    st.mode = (st.mode & KOFREL_TYPE_MASK) | (perm & ~uint32_t{KOFREL_TYPE_MASK});
}

/* ---- Device numbers ---------------------------------------------------- */

/* A device number is held as given, combined or as its two parts, and
 * converted only when read in the other representation. */
struct device_fields {
    // Selects which of the other members is current: when it is non-zero the two parts count, when
    // it is zero the combined number does. The unused representation may be out of date and must
    // not be read.
    int kofrel_entry_stat_fields::*is_split;
    uint64_t kofrel_entry_stat_fields::*combined;
    uint64_t kofrel_entry_stat_fields::*major_part;
    uint64_t kofrel_entry_stat_fields::*minor_part;
};

// These two tables let the same five functions serve both device numbers of an entry. The split
// state is separate for each, so dev may be held combined while rdev is held in parts.
static constexpr device_fields dev_fields{
    &kofrel_entry_stat_fields::dev_is_split, &kofrel_entry_stat_fields::dev,
    &kofrel_entry_stat_fields::devmajor, &kofrel_entry_stat_fields::devminor};
static constexpr device_fields rdev_fields{
    &kofrel_entry_stat_fields::rdev_is_split, &kofrel_entry_stat_fields::rdev,
    &kofrel_entry_stat_fields::rdevmajor, &kofrel_entry_stat_fields::rdevminor};

// With parts 8 and 1, makedev gives 0x801 on Linux; device_major and device_minor go the other way
// and take 8 and 1 out of 0x801. Nothing is written back, so reading does not change how the
// number is held.
static dev_t device_combined(const kofrel_entry_stat_fields &st, const device_fields &f) {
    if (st.*f.is_split)
        return makedev(st.*f.major_part, st.*f.minor_part);
    return static_cast<dev_t>(st.*f.combined);
}
static dev_t device_major(const kofrel_entry_stat_fields &st, const device_fields &f) {
    if (st.*f.is_split)
        return static_cast<dev_t>(st.*f.major_part);
    return major(static_cast<dev_t>(st.*f.combined));
}
static dev_t device_minor(const kofrel_entry_stat_fields &st, const device_fields &f) {
    if (st.*f.is_split)
        return static_cast<dev_t>(st.*f.minor_part);
    return minor(static_cast<dev_t>(st.*f.combined));
}
// The old parts are left in place but are no longer read once is_split is 0.
static void set_device_combined(kofrel_entry *entry, const device_fields &f, dev_t value) {
    kofrel_entry_stat_fields &st = stat_fields_for_update(entry);
    st.*f.is_split = 0;
    st.*f.combined = value;
}
static void set_device_part(kofrel_entry *entry, const device_fields &f,
                            uint64_t kofrel_entry_stat_fields::*part, dev_t value) {
    kofrel_entry_stat_fields &st = stat_fields_for_update(entry);
    // Switches to the split form but writes just the one part. The other keeps what was last
    // stored in it and is not taken from a combined number, so callers must set both major and
    // minor before reading the device.
    st.*f.is_split = 1;
    st.*part = value;
}

dev_t kofrel_entry_dev(kofrel_entry *entry) { return device_combined(entry->st, dev_fields); }
dev_t kofrel_entry_devmajor(kofrel_entry *entry) { return device_major(entry->st, dev_fields); }
dev_t kofrel_entry_devminor(kofrel_entry *entry) { return device_minor(entry->st, dev_fields); }
void kofrel_entry_set_dev(kofrel_entry *entry, dev_t dev) {
    set_device_combined(entry, dev_fields, dev);
}
void kofrel_entry_set_devmajor(kofrel_entry *entry, dev_t major_number) {
    set_device_part(entry, dev_fields, dev_fields.major_part, major_number);
}
void kofrel_entry_set_devminor(kofrel_entry *entry, dev_t minor_number) {
    set_device_part(entry, dev_fields, dev_fields.minor_part, minor_number);
}

dev_t kofrel_entry_rdev(kofrel_entry *entry) { return device_combined(entry->st, rdev_fields); }
dev_t kofrel_entry_rdevmajor(kofrel_entry *entry) { return device_major(entry->st, rdev_fields); }
dev_t kofrel_entry_rdevminor(kofrel_entry *entry) { return device_minor(entry->st, rdev_fields); }
void kofrel_entry_set_rdev(kofrel_entry *entry, dev_t rdev) {
    set_device_combined(entry, rdev_fields, rdev);
}
void kofrel_entry_set_rdevmajor(kofrel_entry *entry, dev_t major_number) {
    set_device_part(entry, rdev_fields, rdev_fields.major_part, major_number);
}
void kofrel_entry_set_rdevminor(kofrel_entry *entry, dev_t minor_number) {
    set_device_part(entry, rdev_fields, rdev_fields.minor_part, minor_number);
}

/* ---- File flags -------------------------------------------------------- */

void kofrel_entry_fflags(kofrel_entry *entry, unsigned long *set, unsigned long *clear) {
    *set = static_cast<unsigned long>(entry->fflags_set);
    *clear = static_cast<unsigned long>(entry->fflags_clear);
}

void kofrel_entry_set_fflags(kofrel_entry *entry, unsigned long set, unsigned long clear) {
    // Drops the stored text, which would otherwise win over the new masks in
    // kofrel_entry_fflags_text; that function rebuilds it from the masks when asked.
    aes_copy_mbs(&entry->fflags_text, nullptr);
    entry->fflags_set = set;
    entry->fflags_clear = clear;
}

/* A null text clears the flags, as a null clears the other text fields. */
const char *kofrel_entry_copy_fflags_text(kofrel_entry *entry, const char *text) {
    aes_copy_mbs(&entry->fflags_text, text);
    if (text == nullptr) {
        entry->fflags_set = entry->fflags_clear = 0;
        return nullptr;
    }
    // Masks and text are kept side by side: names the table does not know remain in the text but
    // have no bit. As fflag_names is empty here, the first name in any text is returned as unknown
    // and both masks become 0.
    return ae_strtofflags(fflag_names, text, &entry->fflags_set, &entry->fflags_clear);
}

const wchar_t *kofrel_entry_copy_fflags_text_w(kofrel_entry *entry, const wchar_t *text) {
    aes_copy_wcs(&entry->fflags_text, text);
    if (text == nullptr) {
        entry->fflags_set = entry->fflags_clear = 0;
        return nullptr;
    }
    return ae_wcstofflags(fflag_names, text, &entry->fflags_set, &entry->fflags_clear);
}

// A stored text is returned as it was given. Without one the text is built from the masks, which
// gives null when both are 0 or no table row covers them.
const char *kofrel_entry_fflags_text(kofrel_entry *entry) {
    if (const char *text = aes_get_mbs(&entry->fflags_text))
        return text;
    if (entry->fflags_set == 0 && entry->fflags_clear == 0)
        return nullptr;
    kofrel_malloc_ptr<char[]> built =
        ae_fflagstostr(fflag_names, entry->fflags_set, entry->fflags_clear);
    if (!built)
        return nullptr;
    // Copied into the entry because built is freed on return, while the caller needs a pointer
    // that lives on. It also serves as a cache, so the next call returns at the first test.
    aes_copy_mbs(&entry->fflags_text, built.get());
    return aes_get_mbs(&entry->fflags_text);
}

/* ---- struct stat ------------------------------------------------------- */

const struct stat *kofrel_entry_stat(kofrel_entry *entry) {
    // The struct is allocated on first use and belongs to the entry, so callers must not free it.
    // make_unique zeroes it, and members that are not assigned below, such as st_blocks, therefore
    // read 0. Null means that memory was short.
    if (!entry->stat_cache) {
        try {
            entry->stat_cache = std::make_unique<struct stat>();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        entry->stat_valid = 0;
    }
    struct stat *st = entry->stat_cache.get();
    // No setter of a stat field has run since the last fill, so the struct can be returned as it
    // is.
    if (entry->stat_valid)
        return st;

    const kofrel_entry_stat_fields &f = entry->st;
    st->st_atim.tv_sec = static_cast<time_t>(f.atime);
    st->st_atim.tv_nsec = static_cast<long>(f.atime_nsec);
    st->st_ctim.tv_sec = static_cast<time_t>(f.ctime);
    st->st_ctim.tv_nsec = static_cast<long>(f.ctime_nsec);
    st->st_mtim.tv_sec = static_cast<time_t>(f.mtime);
    st->st_mtim.tv_nsec = static_cast<long>(f.mtime_nsec);
    // Goes through the getter and not the raw field, because a device held as major and minor has
    // to be combined first; st_rdev below needs the same.
    st->st_dev = kofrel_entry_dev(entry);
    st->st_gid = static_cast<gid_t>(f.gid);
    st->st_uid = static_cast<uid_t>(f.uid);
    st->st_ino = static_cast<ino_t>(f.ino);
    st->st_nlink = static_cast<nlink_t>(f.nlink);
    st->st_rdev = kofrel_entry_rdev(entry);
    st->st_size = static_cast<off_t>(f.size);
    st->st_mode = static_cast<mode_t>(f.mode);
    entry->stat_valid = 1;
    return st;
}

// Also marks the three times and the size as present, even where st holds 0. The birth time, the
// texts and the flags are not touched. st may be the struct that kofrel_entry_stat returned for
// this same entry, since the setters mark that cache as outdated without writing to it.
void kofrel_entry_copy_stat(kofrel_entry *entry, const struct stat *st) {
    kofrel_entry_set_atime(entry, st->st_atim.tv_sec, st->st_atim.tv_nsec);
    kofrel_entry_set_ctime(entry, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
    kofrel_entry_set_mtime(entry, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    kofrel_entry_set_dev(entry, st->st_dev);
    kofrel_entry_set_gid(entry, st->st_gid);
    kofrel_entry_set_uid(entry, st->st_uid);
    kofrel_entry_set_ino(entry, static_cast<int64_t>(st->st_ino));
    kofrel_entry_set_nlink(entry, static_cast<unsigned int>(st->st_nlink));
    kofrel_entry_set_rdev(entry, st->st_rdev);
    kofrel_entry_set_size(entry, st->st_size);
    kofrel_entry_set_mode(entry, st->st_mode);
}
