/*
 * Fuzz target: edit_pathname, the rewriting of member names before they
 * are listed, extracted or written.
 *
 * Input: one control byte, then fields separated by NUL bytes: the path,
 * the hard-link target and the symbolic-link target (each set on the entry
 * when not empty), then up to two -s rules of three fields each, made
 * well-formed as fuzz_subst_rules.h describes.  Bits 0-2 of the control
 * byte give --strip-components, bit 3 sets -P.
 *
 * Without -P a kept entry's path and hard-link target must not be
 * absolute: no leading "/" or backslash and no drive letter, whatever the
 * archive held.  With -P only runs of leading "/" shrink, so no kept name
 * starts with "//".  The names are printed with safe_fprintf as the list
 * and verbose modes print them.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_subst_rules.h"
#include "kofrel_entry.h"
#include "strunk.h"

namespace {

constexpr size_t max_rules = 2;

bool is_absolute(const char *name) {
    if (name == nullptr || name[0] == '\0')
        return false;
    if (name[0] == '/' || name[0] == '\\')
        return true;
    const char c = name[0];
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && name[1] == ':';
}

bool has_doubled_leading_slash(const char *name) {
    return name != nullptr && name[0] == '/' && name[1] == '/';
}

void check_name(const char *what, const char *name, bool absolute_paths) {
    if (absolute_paths ? has_doubled_leading_slash(name) : is_absolute(name)) {
        std::fprintf(stderr, "fuzz_edit_pathname: %s \"%s\" kept (-P %s)\n", what, name,
                     absolute_paths ? "on" : "off");
        abort();
    }
}

FILE *null_stream() {
    static FILE *stream = std::fopen("/dev/null", "w");
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::vector<std::string> fields =
        fuzz_rules::split_fields(reinterpret_cast<const char *>(data + 1), size - 1);
    /* Three name fields, then whole rules. */
    const size_t rule_fields = fields.size() > 3 ? (fields.size() - 3 + 2) / 3 * 3 : 0;
    fields.resize(3 + rule_fields);

    strunk_state state;
    state.strip_count = data[0] & 7;
    state.absolute_paths = (data[0] & 8) != 0;
    state.warned_leading_slash = true; /* one warning per run, not per input */
    for (size_t i = 3; i < fields.size() && (i - 3) / 3 < max_rules; i += 3) {
        const auto rule = fuzz_rules::make_rule(fields[i], fields[i + 1], fields[i + 2], data[0]);
        if (rule)
            add_substitution(state, rule->c_str());
    }

    kofrel_entry *entry = kofrel_entry_new();
    kofrel_entry_copy_pathname(entry, fields[0].c_str());
    if (!fields[1].empty())
        kofrel_entry_copy_hardlink(entry, fields[1].c_str());
    if (!fields[2].empty())
        kofrel_entry_copy_symlink(entry, fields[2].c_str());
    if (edit_pathname(state, entry) == 0) {
        const char *path = kofrel_entry_pathname(entry);
        const char *hardlink = kofrel_entry_hardlink(entry);
        check_name("path", path, state.absolute_paths);
        check_name("hard-link target", hardlink, state.absolute_paths);
        if (FILE *out = null_stream()) {
            safe_fprintf(out, "x %s", path != nullptr ? path : "");
            if (hardlink != nullptr)
                safe_fprintf(out, " link to %s", hardlink);
        }
        if (path != nullptr && hardlink != nullptr)
            pathcmp(path, hardlink);
    }
    kofrel_entry_free(entry);
    cleanup_substitution(state);
    return 0;
}
