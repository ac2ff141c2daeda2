/*
 * The long listing: the columns both layouts share, and the two ways of
 * putting them in a line.
 */
#include "listing.h"

#include <algorithm>
#include <ctime>

#include "escape.h"
#include "number.h"

namespace kofe {

namespace {

/* The fixed layout formats its columns into a buffer of this size, and
 * cuts what does not fit, as it always has. */
constexpr size_t fixed_columns_size = 256;

// Used for the pathname, because appending a null pointer to a std::string or making a string view
// from one is undefined.
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

} // namespace

std::string size_column(kofrel_entry *entry) {
    const mode_t type = kofrel_entry_filetype(entry);
    if (type != KOFREL_TYPE_CHR && type != KOFREL_TYPE_BLK)
        return std::string(decimal(kofrel_entry_size(entry)).view());
    char devices[64];
    // Two 64-bit numbers need at most 20 digits each, so with the comma and the NUL 42 bytes are
    // enough.
    std::snprintf(devices, sizeof devices, "%lu,%lu",
                  static_cast<unsigned long>(kofrel_entry_rdevmajor(entry)),
                  static_cast<unsigned long>(kofrel_entry_rdevminor(entry)));
    return devices;
}

std::string link_column(kofrel_entry *entry) {
    if (const char *target = kofrel_entry_hardlink(entry); target != nullptr)
        return std::string(" link to ") + target;
    if (const char *target = kofrel_entry_symlink(entry); target != nullptr)
        return std::string(" -> ") + target;
    return {};
}

void long_listing::print(FILE *stream, kofrel_entry *entry, std::string_view owner,
                         std::string_view group) {
    // An instant given through set_clock is kept, since the clock is read only while none is
    // stored.
    if (!clock_)
        clock_ = static_cast<int64_t>(std::time(nullptr));
    if (style_ == layout::widening)
        print_widening(stream, entry, owner, group);
    else
        print_fixed(stream, entry, owner, group);
}

std::string long_listing::date_column(int64_t mtime) {
    /* Compared against the window's ends, not by subtracting: archive
     * times may lie anywhere in 64 bits. */
    const int64_t now = *clock_;
    // Both ends count as recent, and the window reaches into the future too: with now 1000 and a
    // window of 100, 900 and 1100 are recent, 899 and 1101 are not.
    const bool recent = mtime >= now - recent_seconds_ && mtime <= now + recent_seconds_;
    char date[100] = "";
    const time_t when = static_cast<time_t>(mtime);
    struct tm local;
    // When the time cannot be converted, date stays the empty string it began as, and the line is
    // still printed.
    if (localtime_r(&when, &local) != nullptr)
        std::strftime(date, sizeof date, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
    return date;
}

void long_listing::print_widening(FILE *stream, kofrel_entry *entry, std::string_view owner,
                                  std::string_view group) {
    std::fprintf(stream, "%s %d ", kofrel_entry_strmode(entry),
                 static_cast<int>(kofrel_entry_nlink(entry)));

    // The width grows before the padding is computed, so the unsigned subtraction below cannot
    // wrap. At the starting width of 6, "root" gets 3 spaces: two to fill the column and one to
    // part it from the group.
    owner_width_ = std::max(owner_width_, owner.size());
    std::string owner_field(owner);
    owner_field.append(owner_width_ - owner.size() + 1, ' ');
    kofe_write_escaped(stream, owner_field);
    kofe_write_escaped(stream, group);

    /* The size is right-aligned after the group; both widen the column. */
    const std::string size = size_column(entry);
    // Equality widens too, which keeps at least one space between the texts. At width 13, a group
    // of 5 and a size of 8 characters raise it to 14. Lines already printed keep their narrower
    // columns.
    if (group.size() + size.size() >= group_size_width_)
        group_size_width_ = group.size() + size.size() + 1;
    std::string size_field(group_size_width_ - group.size() - size.size(), ' ');
    size_field += size;
    size_field += ' ';
    size_field += date_column(kofrel_entry_mtime(entry));
    size_field += ' ';
    std::fwrite(size_field.data(), 1, size_field.size(), stream);

    kofe_write_escaped(stream, text_or_empty(kofrel_entry_pathname(entry)));
    if (const std::string link = link_column(entry); !link.empty())
        kofe_write_escaped(stream, link);
}

void long_listing::print_fixed(FILE *stream, kofrel_entry *entry, std::string_view owner,
                               std::string_view group) {
    const std::string size = size_column(entry);
    const std::string date = date_column(kofrel_entry_mtime(entry));
    char columns[fixed_columns_size];
    // The precisions bound the reads, as a string view need not end in a NUL. Columns past 255
    // characters are cut, but the name and link target are appended afterwards and stay whole.
    std::snprintf(columns, sizeof columns, "%s%3d %-8.*s %-8.*s %8s %12s ",
                  kofrel_entry_strmode(entry), static_cast<int>(kofrel_entry_nlink(entry)),
                  static_cast<int>(owner.size()), owner.data(), static_cast<int>(group.size()),
                  group.data(), size.c_str(), date.c_str());
    std::string line = columns;
    line += text_or_empty(kofrel_entry_pathname(entry));
    line += link_column(entry);
    // One call covers the line, so a byte in the owner that does not decode also puts the name and
    // link target under byte-by-byte escaping.
    kofe_write_escaped(stream, line);
}

} // namespace kofe
