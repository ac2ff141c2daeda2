/*
 * What every member written gets whatever its file says: the owner and
 * group of --owner and --group, no names with --numeric-owner, and the
 * modification time of --mtime (with --clamp-mtime only where the file is
 * newer).  Together with --sort=name they make archives that depend on
 * nothing but the files' names, types, modes and contents.
 */
#include "strunk.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "err.h"

namespace {

/* (uid_t)-1 and (gid_t)-1 mean "no change" to the system, never an id. */
constexpr int64_t max_id = 4294967294;

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

/* The id a text of decimal digits gives, or none when it is empty, holds
 * anything else or exceeds max_id. */
std::optional<int64_t> decimal_id(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (!is_decimal_digit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > max_id)
            return std::nullopt;
    }
    return value;
}

std::optional<int64_t> id_of_name(const std::string &name, id_kind kind) {
    if (kind == id_kind::user) {
        if (const struct passwd *pw = getpwnam(name.c_str()); pw != nullptr)
            return static_cast<int64_t>(pw->pw_uid);
    } else if (const struct group *gr = getgrnam(name.c_str()); gr != nullptr) {
        return static_cast<int64_t>(gr->gr_gid);
    }
    return std::nullopt;
}

/* The name the system has for an id, or "" when it has none. */
std::string name_of_id(int64_t id, id_kind kind) {
    if (kind == id_kind::user) {
        if (const struct passwd *pw = getpwuid(static_cast<uid_t>(id)); pw != nullptr)
            return pw->pw_name;
    } else if (const struct group *gr = getgrgid(static_cast<gid_t>(id)); gr != nullptr) {
        return gr->gr_name;
    }
    return {};
}

[[noreturn]] void invalid_id(const char *text, id_kind kind) {
    kofe_safe_errc(1, 0, "Option --%s: invalid id in %s", kind == id_kind::user ? "owner" : "group",
                   text);
}

void apply_id_override(const std::optional<strunk_id_override> &override, kofrel_entry *entry,
                       void (*set_id)(kofrel_entry *, int64_t),
                       void (*copy_name)(kofrel_entry *, const char *)) {
    if (!override)
        return;
    if (override->id)
        set_id(entry, *override->id);
    copy_name(entry, override->name.c_str());
}

/* The member's own times other than the one forced would tell when the
 * archive was made, so they go; pax writes none then. */
void apply_mtime_override(const strunk_mtime_override &override, kofrel_entry *entry) {
    if (!override.given)
        return;
    const int64_t seconds = kofrel_entry_mtime(entry);
    const long nanoseconds = kofrel_entry_mtime_nsec(entry);
    const bool newer = seconds > override.seconds ||
                       (seconds == override.seconds && nanoseconds > override.nanoseconds);
    if (!override.clamp || newer)
        kofrel_entry_set_mtime(entry, override.seconds, override.nanoseconds);
    kofrel_entry_unset_atime(entry);
    kofrel_entry_unset_ctime(entry);
    kofrel_entry_unset_birthtime(entry);
}

} // namespace

strunk_id_override parse_id_override(const char *text, id_kind kind) {
    const std::string_view whole(text);
    strunk_id_override result;
    if (const size_t colon = whole.find(':'); colon != std::string_view::npos) {
        const std::string_view id_text = whole.substr(colon + 1);
        result.id = decimal_id(id_text);
        if (!result.id)
            invalid_id(text, kind);
        result.name = whole.substr(0, colon);
    } else if (!whole.empty() && whole.find_first_not_of("0123456789") == std::string_view::npos) {
        result.id = decimal_id(whole);
        if (!result.id)
            invalid_id(text, kind);
    } else {
        result.name = whole;
        result.id = id_of_name(result.name, kind);
        return result;
    }
    if (result.name.empty())
        result.name = name_of_id(*result.id, kind);
    return result;
}

strunk_time_threshold file_time(const char *path, bool change_time) {
    struct stat st;
    if (stat(path, &st) != 0)
        kofe_safe_errc(1, 0, "Can't open file %s", path);
    const struct timespec &t = change_time ? st.st_ctim : st.st_mtim;
    return {static_cast<int64_t>(t.tv_sec), static_cast<int64_t>(t.tv_nsec)};
}

void set_mtime_override(strunk_state &state, const char *text) {
    strunk_mtime_override &override = state.mtime_override;
    override.given = true;
    override.nanoseconds = 0;
    /* A text that starts like a path names a file; so does any other text
     * the date parser does not understand, when such a file exists. */
    if (text[0] != '/' && text[0] != '.') {
        if (const time_t date = get_date(state.start_time, text); date != -1) {
            override.seconds = date;
            return;
        }
        struct stat st;
        if (stat(text, &st) != 0)
            kofe_safe_errc(1, 0, "Option --mtime: %s is neither a date nor a file", text);
    }
    const strunk_time_threshold t = file_time(text, false);
    override.seconds = t.seconds;
    override.nanoseconds = static_cast<long>(t.nanoseconds);
}

void apply_member_overrides(const strunk_state &state, kofrel_entry *entry) {
    apply_id_override(state.owner_override, entry, kofrel_entry_set_uid, kofrel_entry_copy_uname);
    apply_id_override(state.group_override, entry, kofrel_entry_set_gid, kofrel_entry_copy_gname);
    if (state.numeric_owner != 0) {
        kofrel_entry_copy_uname(entry, nullptr);
        kofrel_entry_copy_gname(entry, nullptr);
    }
    apply_mtime_override(state.mtime_override, entry);
}
