/*
 * Include and exclude pattern lists.
 *
 * The lists are kept oldest first and walked from the back, so that the
 * newest pattern comes first.
 */
#include "matching.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "line_reader.h"
#include "pathmatch.h"

namespace {

// Decides whether a path is left out, using two pattern lists in a record that is created when the
// first pattern is added. A matching exclusion settles the question; otherwise, if there are
// inclusions, the path must match one of them. Each successful inclusion is counted, so that the
// patterns which never selected a path can be reported at the end. Callers hold the record through
// a pointer that starts out null, and a null record excludes nothing.
struct pattern_node {
    std::string pattern;
    int matches = 0; /* paths matched so far (inclusions) */
};

} // namespace

struct kofe_matching {
    std::vector<pattern_node> exclusions;
    std::vector<pattern_node> inclusions;
    // Equals the number of inclusions whose matches is still zero: raised by each kofe_include,
    // lowered at a pattern's first match.
    int inclusions_unmatched_count = 0;
};

namespace {

constexpr int exclusion_flags = PATHMATCH_UNANCHORED_START | PATHMATCH_UNANCHORED_END;
constexpr int inclusion_flags = PATHMATCH_UNANCHORED_END;

kofe_matching &record_of(kofe_matching **matching) {
    if (*matching == nullptr) {
        try {
            *matching = std::make_unique<kofe_matching>().release();
        } catch (const std::bad_alloc &) {
            kofe_errc(1, ENOMEM, "No memory");
        }
    }
    return **matching;
}

void add_pattern(std::vector<pattern_node> &list, const char *pattern) {
    std::string_view text = pattern;
    // Just one slash is dropped: "dir/" is stored as "dir", "dir//" as "dir/", and "/" as an empty
    // pattern.
    if (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    try {
        list.push_back(pattern_node{std::string(text)});
    } catch (const std::bad_alloc &) {
        kofe_errc(1, ENOMEM, "Out of memory");
    }
}

int add_from_file(kofe_matching **matching, const char *path, int nul_separated,
                  int (*add)(kofe_matching **, const char *)) {
    kofe_line_reader_ptr reader(kofe_line_reader(path, nul_separated));
    int result = 0;
    // The line is valid only until the next read, so add has to copy it, as add_pattern does.
    while (const char *line = kofe_line_reader_next(reader.get())) {
        if (add(matching, line) != 0)
            result = -1;
    }
    return result;
}

} // namespace

int kofe_exclude(kofe_matching **matching, const char *pattern) {
    add_pattern(record_of(matching).exclusions, pattern);
    return 0;
}

int kofe_include(kofe_matching **matching, const char *pattern) {
    kofe_matching &record = record_of(matching);
    add_pattern(record.inclusions, pattern);
    ++record.inclusions_unmatched_count;
    return 0;
}

int kofe_exclude_from_file(kofe_matching **matching, const char *path) {
    return add_from_file(matching, path, 0, kofe_exclude);
}

int kofe_include_from_file(kofe_matching **matching, const char *path, int nul_separated) {
    return add_from_file(matching, path, nul_separated, kofe_include);
}

int kofe_excluded(kofe_matching *matching, const char *path) {
    if (matching == nullptr)
        return 0;
    // Runs before the inclusions, so an excluded path never ticks one off.
    for (const pattern_node &exclusion : matching->exclusions) {
        if (kofe_pathmatch(exclusion.pattern.c_str(), path, exclusion_flags))
            return 1;
    }

    /* Tick off the newest inclusion that matches and never matched before;
     * failing that, count the match on one that matched before. */
    pattern_node *matched_before = nullptr;
    for (auto it = matching->inclusions.rbegin(); it != matching->inclusions.rend(); ++it) {
        if (!kofe_pathmatch(it->pattern.c_str(), path, inclusion_flags))
            continue;
        if (it->matches == 0) {
            ++it->matches;
            --matching->inclusions_unmatched_count;
            return 0;
        }
        // Overwritten at each older match, so the oldest one gets the count. If the same pattern
        // was included twice, three matching paths leave the newer at 1 and the older at 2.
        matched_before = &*it;
    }
    if (matched_before != nullptr) {
        if (matched_before->matches < INT_MAX)
            ++matched_before->matches;
        return 0;
    }
    // Without inclusions, whatever was not excluded is accepted.
    return matching->inclusions.empty() ? 0 : 1;
}

int kofe_unmatched_inclusions(kofe_matching *matching) {
    return matching != nullptr ? matching->inclusions_unmatched_count : 0;
}

int kofe_unmatched_inclusions_warn(kofe_matching *matching, const char *message) {
    if (matching == nullptr)
        return 0;
    for (auto it = matching->inclusions.rbegin(); it != matching->inclusions.rend(); ++it) {
        if (it->matches == 0)
            kofe_safe_warnc(0, "%s: %s", it->pattern.c_str(), message);
    }
    return matching->inclusions_unmatched_count;
}

void kofe_cleanup_exclusions(kofe_matching **matching) {
    // Clearing the caller's pointer lets a later add start a fresh record.
    std::unique_ptr<kofe_matching> owned(*matching);
    *matching = nullptr;
}
