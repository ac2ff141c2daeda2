/*
 * The path-aware wildcard matcher.
 *
 * Matching is defined recursively: at a "*" followed by more pattern, the
 * rest of the pattern is matched afresh (with the start-of-pattern rules:
 * "^", leading "/", unanchored start) against every suffix of the path that
 * begins at the current position.  Done literally that costs exponential
 * time for patterns with many stars, so the search below is iterative and
 * remembers, for each star, the smallest path position from which it has
 * already tried every suffix.  Trying from position x covers every suffix
 * that trying from any y >= x would, so a star reached again at y >= x can
 * fail at once, and one reached at y < x need only try the suffixes in
 * [y, x).  This is exact because the way the pattern is walked (where each
 * star sits and which flags apply there) depends on the pattern alone, never
 * on the path: the k-th star of a chain of attempts is always the same star.
 */
#include "pathmatch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "err.h"

namespace {

using std::string_view;

constexpr size_t no_position = std::numeric_limits<size_t>::max();

/* The byte at i, or NUL from the end on: the rules are those of
 * NUL-terminated text, where looking one byte past the end is harmless. */
char at(string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

size_t skip_slashes(string_view text, size_t i) {
    while (at(text, i) == '/')
        ++i;
    return i;
}

/* Skips a run of "/", "./" and a final ".", so that "a//b", "a/./b" and
 * "dir/." compare like "a/b" and "dir". */
size_t skip_separators(string_view text, size_t i) {
    for (;;) {
        if (at(text, i) == '/')
            ++i;
        else if (at(text, i) == '.' && at(text, i + 1) == '/')
            i += 2;
        else if (at(text, i) == '.' && at(text, i + 1) == '\0')
            ++i;
        else
            return i;
    }
}

bool begins_with_dot_slash(string_view text, size_t i) {
    return at(text, i) == '.' && at(text, i + 1) == '/';
}

/* The "]" that closes the class opened at `open`, or no_position (the "["
 * is then an ordinary byte).  A backslash hides the byte after it. */
size_t class_end(string_view pattern, size_t open) {
    size_t i = open + 1;
    while (i < pattern.size()) {
        if (pattern[i] == ']')
            return i;
        i += (pattern[i] == '\\' && i + 1 < pattern.size()) ? 2 : 1;
    }
    return no_position;
}

/* Whether byte c is in the class (the text between "[" and "]").  Bytes
 * compare as signed 8-bit values. */
bool class_matches(string_view members, char c) {
    const auto value = [](char b) { return static_cast<signed char>(b); };
    size_t i = 0;
    bool negated = false;
    if (!members.empty() && members[0] == '!') {
        negated = true;
        i = 1;
    }
    bool found = false;
    bool have_range_start = false; /* the previous member may begin a range */
    char range_start = 0;
    while (i < members.size()) {
        char member = members[i];
        if (member == '-' && have_range_start && i + 1 < members.size()) {
            char range_end = members[i + 1];
            i += 2;
            if (range_end == '\\' && i < members.size())
                range_end = members[i++];
            if (value(range_start) <= value(c) && value(c) <= value(range_end))
                found = true;
            have_range_start = false; /* in "a-d-e" the second "-" is a member */
            continue;
        }
        if (member == '\\' && i + 1 < members.size())
            member = members[++i];
        if (member == c)
            found = true;
        range_start = member;
        have_range_start = true;
        ++i;
    }
    return found != negated;
}

enum class outcome { fail, match, star };

struct segment_end {
    outcome result;
    size_t pattern_pos = 0; /* for a star: the pattern after the run of "*" */
    size_t path_pos = 0;    /* for a star: where the star begins in the path */
};

/* Matches from pattern position p and path position s up to the end of the
 * pattern or the next "*" that has more pattern after it.  No choices are
 * made here: the walk is fully determined. */
segment_end match_segment(string_view pattern, string_view path, size_t p, size_t s, int flags) {
    const bool unanchored_end = (flags & PATHMATCH_UNANCHORED_END) != 0;
    if (begins_with_dot_slash(path, s))
        s = skip_separators(path, s);
    if (begins_with_dot_slash(pattern, p))
        p = skip_separators(pattern, p);
    for (;;) {
        const char pc = at(pattern, p);
        const char sc = at(path, s);
        switch (pc) {
        case '\0':
            if (sc == '/') {
                if (unanchored_end)
                    return {outcome::match};
                s = skip_separators(path, s);
            }
            return {at(path, s) == '\0' ? outcome::match : outcome::fail};
        case '?':
            if (sc == '\0')
                return {outcome::fail};
            ++p;
            ++s;
            continue;
        case '*':
            while (at(pattern, p) == '*')
                ++p;
            if (at(pattern, p) == '\0')
                return {outcome::match};
            return {outcome::star, p, s};
        case '[': {
            size_t close = class_end(pattern, p);
            if (close == no_position)
                break; /* an ordinary "[" */
            if (sc == '\0' || !class_matches(pattern.substr(p + 1, close - p - 1), sc))
                return {outcome::fail};
            p = close + 1;
            ++s;
            continue;
        }
        case '\\': {
            /* A backslash at the very end stands for itself. */
            char literal = at(pattern, p + 1);
            if (literal == '\0')
                literal = '\\';
            else
                ++p;
            if (sc != literal)
                return {outcome::fail};
            ++p;
            ++s;
            continue;
        }
        case '/':
            if (sc != '/' && sc != '\0')
                return {outcome::fail};
            p = skip_separators(pattern, p);
            s = skip_separators(path, s);
            if (at(pattern, p) == '\0' && unanchored_end)
                return {outcome::match};
            continue;
        case '$':
            if (at(pattern, p + 1) == '\0' && unanchored_end) {
                if (sc == '/')
                    s = skip_separators(path, s);
                return {at(path, s) == '\0' ? outcome::match : outcome::fail};
            }
            break; /* an ordinary "$" */
        }
        if (pc != sc)
            return {outcome::fail};
        ++p;
        ++s;
    }
}

/* How a (rest of a) pattern is lined up with a path before matching. */
enum class alignment {
    anchored,       /* at the given position */
    each_element,   /* there and just after every later "/" */
    after_slashes,  /* the pattern begins with "*": past any "/" of the path */
    slash_required, /* the pattern began with "/": the path must too */
};

struct pattern_start {
    size_t pos;
    int flags;
    alignment align;
};

/* The start-of-pattern rules, applied to the pattern from position p. */
pattern_start start_of(string_view pattern, size_t p, int flags) {
    if (at(pattern, p) == '^') {
        ++p;
        flags &= ~PATHMATCH_UNANCHORED_START;
    }
    if (at(pattern, p) == '/')
        return {skip_slashes(pattern, p), flags, alignment::slash_required};
    if (at(pattern, p) == '*')
        return {p, flags, alignment::after_slashes};
    bool unanchored = (flags & PATHMATCH_UNANCHORED_START) != 0;
    return {p, flags, unanchored ? alignment::each_element : alignment::anchored};
}

/* One pending choice: the rest of the pattern after a star (or the whole
 * pattern), and the path positions still to try it at. */
struct attempt {
    pattern_start start;
    size_t next = 0;        /* next path position to try */
    size_t limit = 0;       /* positions from here on need no try */
    bool try_end = false;   /* also try the empty suffix after a final "/" */
    bool whole_path = false; /* the whole pattern: try 0 and after each "/" */
};

/* Per star: the smallest path position it has been tried from, and its
 * pending attempt while it is being tried. */
struct star_state {
    size_t tried_from = no_position;
    attempt pending;
};

class search {
  public:
    search(string_view pattern, string_view path) : pattern_(pattern), path_(path) {}

    /* Depth 0 holds the whole pattern; the star met by an attempt at depth
     * d - 1 is tried at depth d. */
    bool run(int flags) {
        attempt whole;
        whole.start = start_of(pattern_, 0, flags);
        whole.limit = 1;
        whole.whole_path = whole.start.align == alignment::each_element;
        state(0).pending = whole;
        depth_ = 1;
        while (depth_ > 0) {
            attempt &current = state(depth_ - 1).pending;
            size_t from;
            if (!next_position(current, from)) {
                --depth_;
                continue;
            }
            const pattern_start start = current.start;
            segment_end end = match_segment(pattern_, path_, start.pos, from, start.flags);
            if (end.result == outcome::match)
                return true;
            if (end.result == outcome::star)
                enter_star(end.pattern_pos, end.path_pos, start.flags);
        }
        return false;
    }

  private:
    /* Stars beyond this many spill into the vector. */
    static constexpr size_t inline_depth = 16;

    star_state &state(size_t depth) {
        return depth < inline_depth ? inline_states_[depth] : spilled_states_[depth - inline_depth];
    }

    /* The next path position at which to match the attempt's pattern. */
    bool next_position(attempt &a, size_t &from) const {
        if (a.whole_path) {
            if (a.next == no_position)
                return false;
            from = a.next;
            size_t slash = path_.find('/', from);
            a.next = slash == string_view::npos ? no_position : slash + 1;
            return true;
        }
        switch (a.start.align) {
        case alignment::anchored:
        case alignment::each_element:
            if (a.next < a.limit) {
                from = a.next++;
                return true;
            }
            if (a.try_end) {
                a.try_end = false;
                from = path_.size();
                return true;
            }
            return false;
        case alignment::slash_required:
            while (a.next < a.limit && at(path_, a.next) != '/')
                ++a.next;
            [[fallthrough]];
        case alignment::after_slashes:
            if (a.next >= a.limit)
                return false;
            /* Every position in a run of "/" leads to the same start. */
            from = skip_slashes(path_, a.next);
            a.next = from + 1;
            return true;
        }
        return false;
    }

    /* A star met at path position `from`, with `rest` the pattern after it
     * and `flags` those in force there: queue the suffixes not tried yet. */
    void enter_star(size_t rest, size_t from, int flags) {
        if (depth_ >= inline_depth && depth_ - inline_depth == spilled_states_.size()) {
            try {
                spilled_states_.emplace_back();
            } catch (const std::bad_alloc &) {
                kofe_errc(1, ENOMEM, "Out of memory");
            }
        }
        star_state &star = state(depth_);
        if (from >= star.tried_from)
            return;
        attempt a;
        a.start = start_of(pattern_, rest, flags);
        a.next = from;
        a.limit = std::min(star.tried_from, path_.size());
        /* Matching from every element start of every suffix adds one
         * position beyond the suffixes themselves: the end, after a final
         * "/".  Try it unless an earlier visit did. */
        size_t last = path_.size() - 1;
        a.try_end = a.start.align == alignment::each_element && !path_.empty() &&
                    path_[last] == '/' && from <= last && last < star.tried_from;
        star.tried_from = from;
        star.pending = a;
        ++depth_;
    }

    string_view pattern_;
    string_view path_;
    std::array<star_state, inline_depth> inline_states_;
    std::vector<star_state> spilled_states_;
    size_t depth_ = 0;
};

} // namespace

int kofe_pathmatch(const char *pattern, const char *path, int flags) {
    string_view pattern_text = pattern != nullptr ? pattern : "";
    string_view path_text = path != nullptr ? path : "";
    if (pattern_text.empty())
        return path_text.empty() ? 1 : 0;
    return search(pattern_text, path_text).run(flags) ? 1 : 0;
}
