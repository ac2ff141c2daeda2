/*
 * The entry's access control list and extended attributes: adding,
 * counting and iterating records, and the ACL text form that pax
 * "SCHILY.acl.access"/"SCHILY.acl.default" keys and Solaris ACL headers
 * carry.
 *
 * The owner, owning-group and other entries of the access ACL are never
 * stored as records: they are the permission bits of the entry's mode, so
 * the two can never disagree.
 */
#include <array>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "kofrel_entry_private.h"
#include "kofrel_private.h"

namespace {

constexpr int acl_stored_types = KOFREL_ACL_TYPE_ACCESS | KOFREL_ACL_TYPE_DEFAULT;

/* Iteration states besides the base tags. */
constexpr int acl_state_idle = 0;
constexpr int acl_state_records = -1;

/* ---- ACL records ------------------------------------------------------ */

/* The access entries that live in the mode's permission bits. */
bool is_base_tag(int tag) {
    return tag == KOFREL_ACL_USER_OBJ || tag == KOFREL_ACL_GROUP_OBJ || tag == KOFREL_ACL_OTHER;
}

/* Where a base entry's three bits sit in the mode. */
int mode_shift_of(int base_tag) {
    switch (base_tag) {
    case KOFREL_ACL_USER_OBJ: return 6;
    case KOFREL_ACL_GROUP_OBJ: return 3;
    default: return 0;
    }
}

int base_permset(const kofrel_entry *entry, int base_tag) {
    return static_cast<int>((entry->st.mode >> mode_shift_of(base_tag)) & 07);
}

void set_base_permset(kofrel_entry *entry, int base_tag, int permset) {
    const int shift = mode_shift_of(base_tag);
    const uint32_t bits = static_cast<uint32_t>(permset & 07) << shift;
    entry->st.mode = (entry->st.mode & ~(static_cast<uint32_t>(07) << shift)) | bits;
    entry->stat_valid = 0; /* the cached file-status record carries the mode */
}

/* The record that an addition updates: one with the same type, tag and id
 * (ids compared as numbers, so unnamed entries without an id merge), or a
 * new one at the end.  Null when the list cannot grow. */
kofrel_acl_record *record_for(kofrel_entry *entry, int type, int tag, int id) {
    for (kofrel_acl_record &record : entry->acl_list)
        if (record.type == type && record.tag == tag && record.id == id)
            return &record;
    try {
        kofrel_acl_record &record = entry->acl_list.emplace_back();
        record.type = type;
        record.tag = tag;
        record.id = id;
        return &record;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* The common part of the three add calls: folds base entries into the mode
 * and returns the record whose name the caller is to set, or null when there
 * is nothing more to do. */
kofrel_acl_record *add_acl_entry(kofrel_entry *entry, int type, int permset, int tag, int id) {
    if (type == KOFREL_ACL_TYPE_ACCESS && is_base_tag(tag)) {
        entry->acl_text.reset();
        set_base_permset(entry, tag, permset);
        return nullptr;
    }
    if (type != KOFREL_ACL_TYPE_ACCESS && type != KOFREL_ACL_TYPE_DEFAULT)
        return nullptr;
    entry->acl_text.reset();
    kofrel_acl_record *record = record_for(entry, type, tag, id);
    if (record != nullptr)
        record->permset = permset;
    return record;
}

int stored_count(const kofrel_entry *entry, int want_type) {
    int count = 0;
    for (const kofrel_acl_record &record : entry->acl_list)
        if ((record.type & want_type) != 0)
            ++count;
    return count;
}

/* ---- ACL text ----------------------------------------------------------- */

bool is_named_tag(int tag) { return tag == KOFREL_ACL_USER || tag == KOFREL_ACL_GROUP; }

const wchar_t *tag_word(int tag) {
    switch (tag) {
    case KOFREL_ACL_USER:
    case KOFREL_ACL_USER_OBJ: return L"user";
    case KOFREL_ACL_GROUP:
    case KOFREL_ACL_GROUP_OBJ: return L"group";
    case KOFREL_ACL_MASK: return L"mask";
    case KOFREL_ACL_OTHER: return L"other";
    default: return nullptr;
    }
}

/* One entry as the text form sees it; base entries carry mode bits. */
struct acl_text_entry {
    int tag;
    int permission_bits; /* ACL permset or the mode bits of one class */
    int id;              /* -1: none */
    const wchar_t *name; /* null: none */
    bool is_default;
};

/* The masks cover the r, w and x bits of every mode class and of a permset,
 * so both kinds of value read correctly. */
void append_permissions(std::wstring &out, int bits) {
    out += (bits & 0444) != 0 ? L'r' : L'-';
    out += (bits & 0222) != 0 ? L'w' : L'-';
    out += (bits & 0111) != 0 ? L'x' : L'-';
}

void append_id(std::wstring &out, int id) { out += std::to_wstring(id < 0 ? 0 : id); }

void append_text_entry(std::wstring &out, const acl_text_entry &e, int flags) {
    const wchar_t *word = tag_word(e.tag);
    if (word == nullptr)
        return; /* the text form has no word for this tag */
    if (!out.empty())
        out += L',';
    if (e.is_default && (flags & KOFREL_ACL_STYLE_MARK_DEFAULT) != 0)
        out += L"default:";
    out += word;
    out += L':';
    bool id_to_show = is_named_tag(e.tag) && e.id != -1;
    if (is_named_tag(e.tag)) {
        if (e.name != nullptr) {
            out += e.name;
        } else {
            append_id(out, e.id); /* the id stands in for the name */
            id_to_show = false;
        }
    }
    out += L':';
    append_permissions(out, e.permission_bits);
    if (id_to_show && (flags & KOFREL_ACL_STYLE_EXTRA_ID) != 0) {
        out += L':';
        append_id(out, e.id);
    }
}

acl_text_entry text_entry_of(kofrel_acl_record &record) {
    return {record.tag, record.permset, record.id, aes_get_wcs(&record.name),
            record.type == KOFREL_ACL_TYPE_DEFAULT};
}

std::wstring build_acl_text(kofrel_entry *entry, int flags) {
    std::wstring out;
    if ((flags & KOFREL_ACL_TYPE_ACCESS) != 0) {
        static constexpr std::array<std::pair<int, uint32_t>, 3> base_entries{
            {{KOFREL_ACL_USER_OBJ, 0700}, {KOFREL_ACL_GROUP_OBJ, 0070}, {KOFREL_ACL_OTHER, 0007}}};
        for (const auto &[tag, mask] : base_entries) {
            const int mode_bits = static_cast<int>(entry->st.mode & mask);
            append_text_entry(out, {tag, mode_bits, -1, nullptr, false}, flags);
        }
        for (kofrel_acl_record &record : entry->acl_list)
            if (record.type == KOFREL_ACL_TYPE_ACCESS)
                append_text_entry(out, text_entry_of(record), flags);
    }
    if ((flags & KOFREL_ACL_TYPE_DEFAULT) != 0)
        for (kofrel_acl_record &record : entry->acl_list)
            if (record.type == KOFREL_ACL_TYPE_DEFAULT)
                append_text_entry(out, text_entry_of(record), flags);
    return out;
}

[[noreturn]] void acl_text_out_of_memory() {
    kofrel::fatal_exit(1, "No memory to generate the text version of the ACL");
}

/* ---- ACL text parsing ----------------------------------------------------- */

constexpr size_t acl_max_fields = 4;

bool is_field_blank(wchar_t c) { return c == L' ' || c == L'\t'; }
bool ends_field(wchar_t c) { return c == L'\0' || c == L',' || c == L':' || c == L'\n'; }

/* Takes one field off the front of the text, without the blanks around it,
 * and returns the character that ended it (0 at the end of the text). */
wchar_t take_field(const wchar_t *&text, std::wstring_view &field) {
    while (is_field_blank(*text))
        ++text;
    const wchar_t *start = text;
    while (!ends_field(*text))
        ++text;
    const wchar_t *end = text;
    while (end > start && is_field_blank(end[-1]))
        --end;
    field = std::wstring_view(start, static_cast<size_t>(end - start));
    const wchar_t separator = *text;
    if (separator != L'\0')
        ++text;
    return separator;
}

/* The fields of one entry; those past the count are empty. */
struct acl_text_fields {
    std::array<std::wstring_view, acl_max_fields + 1> field{};
    size_t count = 0;

    void drop_first() {
        for (size_t i = 0; i + 1 < field.size(); ++i)
            field[i] = field[i + 1];
        field.back() = {};
        --count;
    }
};

/* Room for one field more than an entry uses, so that a leading "default"
 * field can be dropped and the rest still counted. */
acl_text_fields take_entry(const wchar_t *&text) {
    acl_text_fields f;
    wchar_t separator;
    do {
        std::wstring_view field;
        separator = take_field(text, field);
        if (f.count < f.field.size())
            f.field[f.count] = field;
        ++f.count;
    } while (separator == L':');
    return f;
}

/* A non-empty run of decimal digits; values past the int range saturate. */
bool parse_id(std::wstring_view text, int &id) {
    if (text.empty())
        return false;
    constexpr int id_max = 2147483647;
    int value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return false;
        const int digit = c - L'0';
        value = value > (id_max - digit) / 10 ? id_max : value * 10 + digit;
    }
    id = value;
    return true;
}

/* "r", "w", "x" in either case and "-", at least one, in any order. */
bool parse_permissions(std::wstring_view text, int &permset) {
    if (text.empty())
        return false;
    int bits = 0;
    for (wchar_t c : text) {
        switch (c) {
        case L'r':
        case L'R': bits |= KOFREL_ACL_READ; break;
        case L'w':
        case L'W': bits |= KOFREL_ACL_WRITE; break;
        case L'x':
        case L'X': bits |= KOFREL_ACL_EXECUTE; break;
        case L'-': break;
        default: return false;
        }
    }
    permset = bits;
    return true;
}

/* Tag words may be shortened to any non-empty leading part ("u", "gr"). */
bool abbreviates(std::wstring_view field, std::wstring_view word) {
    return !field.empty() && word.starts_with(field);
}

/* The id of an entry: the qualifier when it is all digits, else the
 * trailing id field, else none. */
int entry_id(const acl_text_fields &f) {
    int id = -1;
    if (!parse_id(f.field[1], id) && f.count >= 4)
        parse_id(f.field[3], id);
    return id;
}

/* A "default" marker, either as its own field ("default:user::rwx", as the
 * text generator writes it) or run together with the tag ("defaultuser"). */
void take_default_marker(acl_text_fields &f, int &type) {
    constexpr std::wstring_view marker = L"default";
    std::wstring_view &first = f.field[0];
    if (first == marker) {
        f.drop_first();
        type = KOFREL_ACL_TYPE_DEFAULT;
    } else if (first.size() > marker.size() && first.starts_with(marker)) {
        first.remove_prefix(marker.size());
        type = KOFREL_ACL_TYPE_DEFAULT;
    }
}

/* Adds one entry; false when it is malformed. */
bool add_parsed_entry(kofrel_entry *entry, acl_text_fields f, int default_type) {
    int type = default_type;
    take_default_marker(f, type);
    const int id = entry_id(f);
    const std::wstring_view tag_field = f.field[0];
    int permset = 0;

    const bool is_user = abbreviates(tag_field, L"user");
    if (is_user || abbreviates(tag_field, L"group")) {
        if (!parse_permissions(f.field[2], permset))
            return false;
        const std::wstring_view qualifier = f.field[1];
        const bool named = id != -1 || !qualifier.empty();
        int tag;
        if (is_user)
            tag = named ? KOFREL_ACL_USER : KOFREL_ACL_USER_OBJ;
        else
            tag = named ? KOFREL_ACL_GROUP : KOFREL_ACL_GROUP_OBJ;
        kofrel_entry_acl_add_entry_w_len(entry, type, permset, tag, id, qualifier.data(),
                                         qualifier.size());
        return true;
    }

    const bool is_other = abbreviates(tag_field, L"other");
    if (is_other || abbreviates(tag_field, L"mask")) {
        const bool short_form = f.count == 2 && parse_permissions(f.field[1], permset);
        const bool long_form =
            f.count == 3 && f.field[1].empty() && parse_permissions(f.field[2], permset);
        if (!short_form && !long_form)
            return false;
        kofrel_entry_acl_add_entry_w_len(entry, type, permset,
                                         is_other ? KOFREL_ACL_OTHER : KOFREL_ACL_MASK, id,
                                         nullptr, 0);
        return true;
    }
    return false;
}

/* Blanks and newlines between entries (and after the last) are not an
 * entry of their own. */
void skip_entry_gap(const wchar_t *&text) {
    while (is_field_blank(*text) || *text == L'\n')
        ++text;
}

/* ---- Extended attributes ------------------------------------------------ */

/* The record that the cursor points at, newest first; null at the end. */
const kofrel_xattr *current_xattr(const kofrel_entry *entry) {
    const size_t total = entry->xattr_list.size();
    if (entry->xattr_cursor >= total)
        return nullptr;
    return &entry->xattr_list[total - 1 - entry->xattr_cursor];
}

} // namespace

/* ---- ACL interface -------------------------------------------------------- */

extern "C" void kofrel_entry_acl_clear(kofrel_entry *entry) {
    entry->acl_list.clear();
    entry->acl_text.reset();
    entry->acl_cursor = 0;
    entry->acl_state = acl_state_idle;
}

extern "C" void kofrel_entry_acl_add_entry(kofrel_entry *entry, int type, int permset, int tag,
                                           int id, const char *name) {
    kofrel_acl_record *record = add_acl_entry(entry, type, permset, tag, id);
    if (record == nullptr)
        return;
    aes_copy_mbs(&record->name, name != nullptr && name[0] != '\0' ? name : nullptr);
}

extern "C" void kofrel_entry_acl_add_entry_w(kofrel_entry *entry, int type, int permset, int tag,
                                             int id, const wchar_t *name) {
    kofrel_entry_acl_add_entry_w_len(entry, type, permset, tag, id, name,
                                     name != nullptr ? std::wcslen(name) : 0);
}

extern "C" void kofrel_entry_acl_add_entry_w_len(kofrel_entry *entry, int type, int permset,
                                                 int tag, int id, const wchar_t *name,
                                                 size_t length) {
    kofrel_acl_record *record = add_acl_entry(entry, type, permset, tag, id);
    if (record == nullptr)
        return;
    if (name == nullptr || length == 0 || name[0] == L'\0')
        aes_copy_wcs(&record->name, nullptr);
    else
        aes_copy_wcs_len(&record->name, name, length);
}

/* The three base entries count only beside at least one stored access
 * entry: a mode alone is no ACL. */
extern "C" int kofrel_entry_acl_count(kofrel_entry *entry, int want_type) {
    int count = stored_count(entry, want_type);
    if (count > 0 && (want_type & KOFREL_ACL_TYPE_ACCESS) != 0)
        count += 3;
    return count;
}

extern "C" int kofrel_entry_acl_reset(kofrel_entry *entry, int want_type) {
    const int count = kofrel_entry_acl_count(entry, want_type);
    const int threshold = (want_type & KOFREL_ACL_TYPE_ACCESS) != 0 ? 3 : 0;
    entry->acl_state = count > threshold ? KOFREL_ACL_USER_OBJ : acl_state_idle;
    entry->acl_cursor = 0;
    return count;
}

extern "C" int kofrel_entry_acl_next(kofrel_entry *entry, int want_type, int *type, int *permset,
                                     int *tag, int *id, const char **name) {
    *name = nullptr;
    *id = -1;
    if (entry->acl_state == acl_state_idle)
        return KOFREL_WARN;

    if ((want_type & KOFREL_ACL_TYPE_ACCESS) != 0 && is_base_tag(entry->acl_state)) {
        *type = KOFREL_ACL_TYPE_ACCESS;
        *tag = entry->acl_state;
        *permset = base_permset(entry, entry->acl_state);
        switch (entry->acl_state) {
        case KOFREL_ACL_USER_OBJ: entry->acl_state = KOFREL_ACL_GROUP_OBJ; break;
        case KOFREL_ACL_GROUP_OBJ: entry->acl_state = KOFREL_ACL_OTHER; break;
        default:
            entry->acl_state = acl_state_records;
            entry->acl_cursor = 0;
            break;
        }
        return KOFREL_OK;
    }

    std::vector<kofrel_acl_record> &list = entry->acl_list;
    while (entry->acl_cursor < list.size() && (list[entry->acl_cursor].type & want_type) == 0)
        ++entry->acl_cursor;
    if (entry->acl_cursor >= list.size()) {
        entry->acl_state = acl_state_idle;
        *type = 0;
        *permset = 0;
        *tag = 0;
        return KOFREL_EOF;
    }
    kofrel_acl_record &record = list[entry->acl_cursor++];
    *type = record.type;
    *permset = record.permset;
    *tag = record.tag;
    *id = record.id;
    *name = aes_get_mbs(&record.name);
    return KOFREL_OK;
}

extern "C" const wchar_t *kofrel_entry_acl_text_w(kofrel_entry *entry, int flags) {
    entry->acl_text.reset();
    if (stored_count(entry, flags & acl_stored_types) == 0)
        return nullptr;
    std::wstring text;
    try {
        text = build_acl_text(entry, flags);
    } catch (const std::bad_alloc &) {
        acl_text_out_of_memory();
    }
    if (text.empty())
        return nullptr;
    kofrel_wide_ptr copy(static_cast<wchar_t *>(std::malloc((text.size() + 1) * sizeof(wchar_t))));
    if (copy == nullptr)
        acl_text_out_of_memory();
    std::wmemcpy(copy.get(), text.c_str(), text.size() + 1);
    entry->acl_text = std::move(copy);
    return entry->acl_text.get();
}

int kofrel::entry_acl_parse_w(kofrel_entry *entry, const wchar_t *text, int default_type) {
    if (text == nullptr)
        return KOFREL_OK;
    for (skip_entry_gap(text); *text != L'\0'; skip_entry_gap(text)) {
        if (!add_parsed_entry(entry, take_entry(text), default_type))
            return KOFREL_WARN;
    }
    return KOFREL_OK;
}

/* ---- Extended-attribute interface ---------------------------------------- */

extern "C" void kofrel_entry_xattr_clear(kofrel_entry *entry) {
    entry->xattr_list.clear();
    entry->xattr_cursor = 0;
}

/* Allocation failures are silent: without room for the record nothing is
 * added; without room for the value the attribute is kept without one. */
extern "C" void kofrel_entry_xattr_add_entry(kofrel_entry *entry, const char *name,
                                             const void *value, size_t size) {
    if (name == nullptr)
        return;
    try {
        kofrel_xattr attribute;
        attribute.name = name;
        if (value != nullptr) {
            try {
                attribute.value.assign(static_cast<const char *>(value), size);
                attribute.has_value = true;
            } catch (const std::bad_alloc &) {
                attribute.value.clear();
            }
        }
        entry->xattr_list.push_back(std::move(attribute));
    } catch (const std::bad_alloc &) {
    }
}

extern "C" int kofrel_entry_xattr_count(kofrel_entry *entry) {
    return static_cast<int>(entry->xattr_list.size());
}

extern "C" int kofrel_entry_xattr_reset(kofrel_entry *entry) {
    entry->xattr_cursor = 0;
    return kofrel_entry_xattr_count(entry);
}

extern "C" int kofrel_entry_xattr_next(kofrel_entry *entry, const char **name,
                                       const void **value, size_t *size) {
    const kofrel_xattr *attribute = current_xattr(entry);
    if (attribute == nullptr) {
        *name = nullptr;
        *value = nullptr;
        *size = 0;
        return KOFREL_WARN;
    }
    ++entry->xattr_cursor;
    *name = attribute->name.c_str();
    *value = attribute->has_value ? attribute->value.data() : nullptr;
    *size = attribute->has_value ? attribute->value.size() : 0;
    return KOFREL_OK;
}
