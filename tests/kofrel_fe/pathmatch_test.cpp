// The path-aware wildcard matcher: a table of cases, a differential test
// against a literal (exponential) recursive matcher, and patterns with many
// stars against long paths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "pathmatch.h"

namespace {

// The start flag lets a pattern begin after any slash in the path; the end flag lets the path go
// on after a slash once the pattern is used up.
constexpr int start = PATHMATCH_UNANCHORED_START;
constexpr int end = PATHMATCH_UNANCHORED_END;
constexpr int both = start | end;

// ---- Reference matcher -------------------------------------------------
// A direct recursive rendering of the matching rules, with no concern for
// speed: at a "*" the whole matcher (start-of-pattern rules included) is
// called on every suffix.  Only for comparison.
namespace reference {

// Skips any run of "/" and "./" and also a "." that ends the string, so ".//./dir" becomes "dir"
// and "." becomes empty. Names that merely begin with a dot, such as ".x" or "..", are left alone.
const char *skip_separators(const char *s) {
    for (;;) {
        if (s[0] == '/')
            s += 1;
        else if (s[0] == '.' && s[1] == '/')
            s += 2;
        else if (s[0] == '.' && s[1] == '\0')
            s += 1;
        else
            return s;
    }
}

// Tests c against the class body from p up to, but not including, close. An empty body matches
// nothing, and "!" alone matches any byte.
bool in_class(const char *p, const char *close, char c) {
    bool negate = false, found = false;
    if (p < close && *p == '!') {
        negate = true;
        ++p;
    }
    // Points to the literal that could open a range, or is null when a "-" must stand for itself.
    // In "[a-d-e]" the range a-d clears it, so the second "-" is a literal and "e" is one too.
    const char *previous = nullptr;
    while (p < close) {
        if (*p == '-' && previous != nullptr && p + 1 < close) {
            const char *hi = p + 1;
            if (*hi == '\\' && hi + 1 < close)
                ++hi;
            // Range ends compare as signed bytes whatever the platform's plain char is: \x90 is
            // -112, which lies within \x80-\xff (-128 to -1), while \x01-\xff runs from 1 to -1
            // and is empty.
            if ((signed char)*previous <= (signed char)c && (signed char)c <= (signed char)*hi)
                found = true;
            previous = nullptr;
            p = hi + 1;
            continue;
        }
        // An escaped byte is taken literally, so in "[a\-c]" the "-" opens no range and "b" does
        // not match.
        if (*p == '\\' && p + 1 < close)
            ++p;
        if (*p == c)
            found = true;
        previous = p;
        ++p;
    }
    return found != negate;
}

// Declared ahead because core and pathmatch call each other.
int pathmatch(const char *p, const char *s, int flags);

// Matches p from exactly the position s, consuming both in step; choosing other starting points is
// left to pathmatch. Returns 1 or 0.
int core(const char *p, const char *s, int flags) {
    // Only a leading "./" is dropped here. A leading "/" stays significant, so "etc" does not
    // match "/etc" unless the start flag is set.
    if (s[0] == '.' && s[1] == '/')
        s = skip_separators(s);
    if (p[0] == '.' && p[1] == '/')
        p = skip_separators(p);
    for (;;) {
        switch (*p) {
        case '\0':
            // With the pattern used up, the end flag accepts anything below a slash. Without it
            // only separators may remain, so "dir" matches "dir/." but not "dir/a".
            if (*s == '/') {
                if (flags & end)
                    return 1;
                s = skip_separators(s);
            }
            return *s == '\0';
        case '?':
            if (*s == '\0')
                return 0;
            ++p, ++s;
            continue;
        case '*':
            // A run of stars equals one star, and a star at the end accepts whatever is left, even
            // nothing.
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return 1;
            for (; *s != '\0'; ++s)
                if (pathmatch(p, s, flags))
                    return 1;
            return 0;
        case '[': {
            const char *q = p + 1;
            // Steps over a backslash together with the byte after it, so "\]" does not close the
            // class.
            while (*q != '\0' && *q != ']')
                q += (q[0] == '\\' && q[1] != '\0') ? 2 : 1;
            // An unclosed "[" leaves the switch for the literal comparison below, which is how
            // "[x" matches the text "[x".
            if (*q != ']')
                break;
            // The test for the end of the path comes first because a negated class such as "[!]"
            // would otherwise accept the terminating NUL and let s run past it.
            if (*s == '\0' || !in_class(p + 1, q, *s))
                return 0;
            p = q + 1, ++s;
            continue;
        }
        case '\\':
            // A backslash at the end of the pattern stands for itself. Elsewhere the next byte
            // must match exactly, and as it is not NUL, a finished path fails here.
            if (p[1] == '\0') {
                if (*s != '\\')
                    return 0;
                ++p, ++s;
            } else {
                if (p[1] != *s)
                    return 0;
                p += 2, ++s;
            }
            continue;
        case '/':
            // The end of the path also satisfies a slash, which lets "dir/" match "dir". Skipping
            // on both sides then makes "a//b", "a/./b" and "a/b" equal.
            if (*s != '/' && *s != '\0')
                return 0;
            p = skip_separators(p);
            s = skip_separators(s);
            // For "dir/" against "dir/a" the skip above has already consumed the slash in the
            // path, so the check for the end of the pattern would see "a" and refuse; the end flag
            // has to be honoured here.
            if (*p == '\0' && (flags & end))
                return 1;
            continue;
        case '$':
            // "$" is special only as the last byte and with the end flag set. It then undoes that
            // flag, so "a$" matches "a/" but not "a/b". Otherwise it is an ordinary character.
            if (p[1] == '\0' && (flags & end)) {
                if (*s == '/')
                    s = skip_separators(s);
                return *s == '\0';
            }
            break;
        }
        // *p is not NUL at this point, so equality also proves that the path has not ended and
        // both pointers may advance.
        if (*p != *s)
            return 0;
        ++p, ++s;
    }
}

// Applies the rules for the start of a pattern, then hands over to core. A null pattern or path
// counts as empty, and an empty pattern matches only an empty path.
int pathmatch(const char *p, const char *s, int flags) {
    if (p == nullptr || *p == '\0')
        return s == nullptr || *s == '\0';
    if (s == nullptr)
        s = "";
    // "^" cancels the start flag but leaves the end flag, so "^foo" still matches "foo/bar" when
    // both are set.
    if (*p == '^') {
        ++p;
        flags &= ~start;
    }
    if (*p == '/' && *s != '/')
        return 0;
    // No scan over later elements is made for these patterns: a star can absorb leading elements
    // itself, and a leading slash ties the pattern to the start of the path. Leading slashes are
    // dropped on both sides so that "/etc" matches "//etc/passwd".
    if (*p == '*' || *p == '/') {
        while (*p == '/')
            ++p;
        while (*s == '/')
            ++s;
        return core(p, s, flags);
    }
    if (flags & start) {
        // Tries the whole path and then the text after each slash. For "foo" and "x/foo/bar" the
        // first try fails and the second starts at "foo/bar", which matches if the end flag is
        // set.
        for (const char *t = s; t != nullptr; t = std::strchr(t, '/') ? std::strchr(t, '/') + 1 : nullptr)
            if (core(p, t, flags))
                return 1;
        return 0;
    }
    return core(p, s, flags);
}

} // namespace reference

// One row for both matchers; expected is the exact return value, 0 or 1, and either string may be
// null.
struct match_case {
    const char *pattern;
    const char *path;
    int flags;
    int expected;
};

const match_case cases[] = {
    // Empty and absent.
    {"", "", 0, 1},
    {"", "a", both, 0},
    {nullptr, nullptr, 0, 1},
    {"a", nullptr, 0, 0},
    {"*", "", 0, 1},
    // "./" and "//" normalisation; "dir" is "dir/" and "dir/.".
    {"a//b", "a/b", 0, 1},
    {"a/b", "a//b", 0, 1},
    {"a/./b", "a/b", 0, 1},
    {"a/b", "a/././b", 0, 1},
    {"a/../b", "a/b", 0, 0},
    {"./dir", "dir", 0, 1},
    {"dir", "./dir", 0, 1},
    {"./dir", ".//./dir/a", end, 1},
    {"dir", "dir/", 0, 1},
    {"dir", "dir/.", 0, 1},
    {"dir", "dir/.x", 0, 0},
    {"dir", "dir/a", 0, 0},
    {"dir", "dir/a", end, 1},
    {"dir", "dir.", both, 0},
    {"dir/", "dir", 0, 1},
    {"dir/", "dir/a", end, 1},
    // Anchoring.
    {"foo", "foo", both, 1},
    {"foo", "x/foo/bar", both, 1},
    {"foo", "x/foo/bar", end, 0},
    {"foo", "xfoo", both, 0},
    {"foo", "foobar", both, 0},
    {"foo", "foo/bar", start, 0},
    {"^foo", "foo/bar", both, 1},
    {"^foo", "x/foo", both, 0},
    {"etc", "/etc", 0, 0},
    {"etc", "/etc", start, 1},
    {"/etc", "etc", both, 0},
    {"/etc", "/etc", 0, 1},
    {"/etc", "//etc/passwd", end, 1},
    // "*" and "?" cross "/".
    {"*.o", "a.o", both, 1},
    {"*.o", "dir/b.o", both, 1},
    {"*.o", "dir/b.c", both, 0},
    {"a*b", "a/x/b", 0, 1},
    {"a*b", "ab", 0, 1},
    {"a**", "a", 0, 1},
    {"a?b", "a/b", 0, 1},
    {"a?", "a", 0, 0},
    {"a*/b", "a/b", 0, 1},
    {"a*/b", "axb", 0, 0},
    // "$" anchors the end only when it is last and the end is unanchored.
    {"a$", "a", end, 1},
    {"a$", "a/", end, 1},
    {"a$", "a/.", end, 1},
    {"a$", "a/b", end, 0},
    {"a$", "a.", end, 0},
    {"a$", "a$", 0, 1},
    {"a$", "a", 0, 0},
    {"a$b", "a$b", end, 1},
    {"a$b", "ab", end, 0},
    // Classes.
    {"[a-c]x", "bx", 0, 1},
    {"[a-c]x", "dx", 0, 0},
    {"[!a-c]x", "dx", 0, 1},
    {"[!a-c]x", "ax", 0, 0},
    {"[]x", "x", 0, 0},
    {"[]x", "]x", 0, 0},
    {"[]x", "[]x", 0, 0},
    {"[a-]", "a", 0, 1},
    {"[a-]", "-", 0, 1},
    {"[a-]", "b", 0, 0},
    {"[-a]", "-", 0, 1},
    {"[a-d-e]", "-", 0, 1},
    {"[a-d-e]", "e", 0, 1},
    {"[a-d-e]", "c", 0, 1},
    {"[a-d-e]", "f", 0, 0},
    {"[!]", "q", 0, 1},
    {"[!]", "", 0, 0},
    {"[x", "[x", 0, 1},
    {"[x", "x", 0, 0},
    {"[\\]]", "]", 0, 1},
    {"[a\\-c]", "b", 0, 0},
    {"[a\\-c]", "-", 0, 1},
    {"[Z-\\]]", "]", 0, 1},
    {"[a-\\]]", "]", 0, 0}, // the range a-] is empty
    {"[\x80-\xff]", "\x90", 0, 1}, // signed: 0x80 (-128) to 0xff (-1)
    {"[\x01-\xff]", "\x90", 0, 0},
    {"[/]", "/", 0, 1},
    // Backslash.
    {"a\\*", "a*", 0, 1},
    {"a\\*", "ab", 0, 0},
    {"\\?", "?", 0, 1},
    {"\\?", "x", 0, 0},
    {"a\\", "a\\", 0, 1},
    {"a\\", "a", 0, 0},
};

TEST(Pathmatch, Table) {
    for (const match_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern \"" << (c.pattern ? c.pattern : "(null)")
                                        << "\" path \"" << (c.path ? c.path : "(null)")
                                        << "\" flags " << c.flags);
        EXPECT_EQ(kofe_pathmatch(c.pattern, c.path, c.flags), c.expected);
        // The reference has to satisfy the same table, because the random test below takes its
        // answers as the truth.
        EXPECT_EQ(reference::pathmatch(c.pattern, c.path, c.flags), c.expected);
    }
}

// Random short patterns and paths over the bytes that mean something to the
// matcher.  Half of the patterns are mutated paths, so that matches are
// common enough to test.
TEST(Pathmatch, AgreesWithReference) {
    static const char alphabet[] = "ab/.*?[]!-\\^$";
    static const char path_alphabet[] = "ab/.";
    // The fixed seed repeats the same sequence on every run, so a mismatch can be reproduced.
    std::mt19937 rng(20240611);
    auto pick = [&](const char *set, size_t size) { return set[rng() % size]; };
    auto random_text = [&](const char *set, size_t size, size_t max_length) {
        // The length ranges from 0 to max_length inclusive, so empty strings are tried too; the
        // spaces are placeholders that the loop overwrites.
        std::string text(rng() % (max_length + 1), ' ');
        for (char &c : text)
            c = pick(set, size);
        return text;
    };

    int matches = 0;
    const int rounds = 200000;
    for (int i = 0; i < rounds; ++i) {
        // One path in three may contain wildcard characters, which checks that they have no
        // special meaning on the path side. The size of the set minus 1 leaves out its terminating
        // NUL.
        std::string path = (i % 3 == 0) ? random_text(alphabet, sizeof alphabet - 1, 9)
                                        : random_text(path_alphabet, sizeof path_alphabet - 1, 9);
        std::string pattern;
        if (i % 2 == 0) {
            pattern = random_text(alphabet, sizeof alphabet - 1, 8);
        } else {
            // Each byte is redrawn with a chance of about one in three, and about one pattern in
            // four gains an extra byte at any position, including the very end.
            pattern = path;
            for (char &c : pattern)
                if (rng() % 3 == 0)
                    c = pick(alphabet, sizeof alphabet - 1);
            if (rng() % 4 == 0)
                pattern.insert(rng() % (pattern.size() + 1), 1, pick(alphabet, sizeof alphabet - 1));
        }
        int flags = static_cast<int>(rng() % 4);
        int expected = reference::pathmatch(pattern.c_str(), path.c_str(), flags);
        ASSERT_EQ(kofe_pathmatch(pattern.c_str(), path.c_str(), flags), expected)
            << "pattern \"" << pattern << "\" path \"" << path << "\" flags " << flags;
        matches += expected;
    }
    // With 200000 rounds this demands more than 10000 matches; otherwise two matchers that nearly
    // always return 0 would agree without proving much.
    EXPECT_GT(matches, rounds / 20) << "the inputs should match often enough to mean something";
}

// Literal backtracking would take exponential time on these.
TEST(Pathmatch, ManyStarsAgainstLongPaths) {
    // Forty copies of "*a" can be laid over 4096 equal letters in a vast number of ways. Without a
    // "b" in the path all of them fail, which is the costly case; with a "b" at the end the last
    // star absorbs the surplus letters.
    std::string stars;
    for (int i = 0; i < 40; ++i)
        stars += "*a";
    const std::string letters(4096, 'a');
    for (int flags = 0; flags < 4; ++flags) {
        EXPECT_EQ(kofe_pathmatch((stars + "*b").c_str(), letters.c_str(), flags), 0);
        EXPECT_EQ(kofe_pathmatch((stars + "*b").c_str(), (letters + "b").c_str(), flags), 1);
    }

    // The same idea with slashes in the pattern. The path has no "c", so the first check fails
    // after the stars have run out of choices, while "?" takes the next "a" and the end flag
    // accepts the rest.
    std::string elements;
    for (int i = 0; i < 20; ++i)
        elements += "*a/";
    std::string slashes;
    for (int i = 0; i < 2048; ++i)
        slashes += "a/";
    EXPECT_EQ(kofe_pathmatch((elements + "c").c_str(), slashes.c_str(), both), 0);
    EXPECT_EQ(kofe_pathmatch((elements + "?").c_str(), slashes.c_str(), both), 1);
    EXPECT_EQ(kofe_pathmatch((elements + "c").c_str(), (slashes + "c").c_str(), both), 1);
    EXPECT_EQ(kofe_pathmatch(("^" + elements + "c").c_str(), slashes.c_str(), end), 0);

    std::string deep; // more stars than the matcher keeps inline
    for (int i = 0; i < 300; ++i)
        deep += "*a";
    EXPECT_EQ(kofe_pathmatch((deep + "*b").c_str(), letters.c_str(), both), 0);
    // Without the end flag the pattern must use up the whole path, so the stars have to absorb the
    // 3796 letters that the 300 literal ones leave over.
    EXPECT_EQ(kofe_pathmatch(deep.c_str(), letters.c_str(), 0), 1);
}

} // namespace
