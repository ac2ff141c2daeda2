// The -s rules: parsing and its fatal errors, the replacement syntax, how
// rules chain, which texts each rule applies to, and the echo of the p flag.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "err.h"
#include "strunk.h"

namespace {

using target = substitution_target;

struct rewrite {
    int status;
    std::string result;
};

rewrite apply_rules(const std::vector<const char *> &rules, const char *name,
                    target kind = target::path) {
    strunk_state state;
    for (const char *rule : rules)
        add_substitution(state, rule);
    rewrite out{0, "(untouched)"};
    out.status = apply_substitution(state, name, out.result, kind);
    cleanup_substitution(state);
    return out;
}

TEST(Substitution, RewritesNames) {
    struct {
        std::vector<const char *> rules;
        const char *name;
        int status;
        const char *result;
    } const cases[] = {
        {{"/^a/b/"}, "a/x", 1, "b/x"},
        {{"/^a/b/"}, "xa", 0, "(untouched)"},
        {{",old,new,"}, "old/file", 1, "new/file"},
        {{"|/|_|"}, "a/b/c", 1, "a_b/c"},
        {{"/x/[~]/"}, "axb", 1, "a[x]b"},
        {{"/\\(a\\)\\(b\\)/\\2\\1/"}, "abc", 1, "bac"},
        {{"/\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)/\\9\\5\\1/"},
         "abcdefghi!", 1, "iea!"},
        /* A subexpression that took no part in the match gives nothing. */
        {{"/\\(q\\)*a/[\\1]/"}, "xa", 1, "x[]"},
        {{"/a/\\3/"}, "xay", -1, "(untouched)"},
        {{"/a/\\3/"}, "xyz", 0, "(untouched)"},
        {{"/\\(a\\)/\\2/"}, "a", -1, "(untouched)"},
        /* \\ and \~ are literal; \0 and other escapes stay as written. */
        {{"/b/\\\\/"}, "abc", 1, "a\\c"},
        {{"/b/\\~/"}, "abc", 1, "a~c"},
        {{"/b/<\\0\\n>/"}, "abc", 1, "a<\\0\\n>c"},
        {{"/b/x\\/"}, "abc", 1, "ax\\c"},
        {{"/b//"}, "abc", 1, "ac"},
        {{"|^|pre/|"}, "x", 1, "pre/x"},
        {{"/.*//"}, "all", 1, ""},
        /* One rule rewrites one match; g hands the rest to the next rule. */
        {{"/a/b/"}, "aaa", 1, "baa"},
        {{"/a/b/g", "/a/c/"}, "aaa", 1, "bca"},
        {{"/a/b/G", "/a/c/"}, "aaa", 1, "bca"},
        {{"/a/b/", "/a/c/"}, "aaa", 1, "baa"},
        {{"/a/b/g", "/a/c/g", "/a/d/"}, "aaaa", 1, "bcda"},
        {{"/q/b/", "/a/c/"}, "aaa", 1, "caa"},
        {{"/a/b/g", "/q/c/"}, "aaa", 1, "baa"},
        /* A later rule sees only the text after the earlier match. */
        {{"/^a/b/g", "/^a/c/"}, "aab", 1, "bcb"},
    };
    for (const auto &c : cases) {
        rewrite got = apply_rules(c.rules, c.name);
        EXPECT_EQ(got.status, c.status) << c.rules.front() << " on " << c.name;
        EXPECT_EQ(got.result, c.result) << c.rules.front() << " on " << c.name;
    }
}

TEST(Substitution, ChoosesTextsByFlags) {
    struct {
        const char *rule;
        int path, hardlink, symlink; /* 1: rewritten, 0: left alone */
    } const cases[] = {
        {"/x/y/", 1, 0, 0},
        {"/x/y/s", 1, 1, 1},
        {"/x/y/S", 1, 1, 1},
        {"/x/y/h", 1, 1, 0},
        {"/x/y/sH", 1, 0, 1},
        {"/x/y/Hs", 1, 0, 1},
        {"/x/y/R", 0, 0, 0},
        {"/x/y/Rs", 0, 1, 1},
        {"/x/y/Rh", 0, 1, 0},
        {"/x/y/Rr", 1, 0, 0},
        {"/x/y/gpsh", 1, 1, 1},
    };
    testing::internal::CaptureStderr(); /* the p rule echoes */
    for (const auto &c : cases) {
        EXPECT_EQ(apply_rules({c.rule}, "x", target::path).status, c.path) << c.rule;
        EXPECT_EQ(apply_rules({c.rule}, "x", target::hardlink).status, c.hardlink) << c.rule;
        EXPECT_EQ(apply_rules({c.rule}, "x", target::symlink).status, c.symlink) << c.rule;
    }
    testing::internal::GetCapturedStderr();

    /* A rule that does not apply is passed over, not counted as a match. */
    rewrite got = apply_rules({"/a/b/", "/a/c/s"}, "aa", target::symlink);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.result, "ca");
}

TEST(Substitution, PrintFlagEchoesEscapedNames) {
    std::setlocale(LC_ALL, "C.UTF-8");
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply_rules({"/a/b/p"}, "xa").status, 1);
    EXPECT_EQ(apply_rules({"/a/b/"}, "xa").status, 1);
    EXPECT_EQ(apply_rules({"/q/r/p"}, "xa").status, 0);
    /* One echo however many p rules matched. */
    EXPECT_EQ(apply_rules({"/a/b/pg", "/a/c/P"}, "aa").status, 1);
    EXPECT_EQ(apply_rules({"/a/b/p"}, "a\tb\x1b").status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "xa >> xb\naa >> bc\na\\tb\\033 >> b\\tb\\033\n");
    std::setlocale(LC_ALL, "C");
}

TEST(Substitution, NoRulesAndCleanup) {
    strunk_state state;
    std::string result = "kept";
    EXPECT_EQ(apply_substitution(state, "a", result, target::path), 0);
    add_substitution(state, "/a/b/");
    EXPECT_EQ(apply_substitution(state, "a", result, target::path), 1);
    EXPECT_EQ(result, "b");
    cleanup_substitution(state);
    result = "kept";
    EXPECT_EQ(apply_substitution(state, "a", result, target::path), 0);
    EXPECT_EQ(result, "kept");
}

TEST(SubstitutionDeathTest, MalformedRulesAreFatal) {
    kofe_progname = "strunk";
    struct {
        const char *rule;
        const char *message;
    } const cases[] = {
        {"", "^strunk: Empty replacement string\n$"},
        {"/abc", "^strunk: Invalid replacement string\n$"},
        {"/a/b", "^strunk: Invalid replacement string\n$"},
        {",a,b", "^strunk: Invalid replacement string\n$"},
        {"/a/b/x", "^strunk: Invalid replacement flag x\n$"},
        {"/a/b/gq", "^strunk: Invalid replacement flag q\n$"},
        {"/a/b//", "^strunk: Invalid replacement flag /\n$"},
        {"/a\\(/b/", "^strunk: Invalid regular expression: .+\n$"},
        {"/[a/b/", "^strunk: Invalid regular expression: .+\n$"},
        /* A backslash does not protect the delimiter: the expression is
         * "a\", which has a trailing backslash. */
        {"/a\\/b/c/", "^strunk: Invalid regular expression: .+\n$"},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                strunk_state state;
                add_substitution(state, c.rule);
            },
            testing::ExitedWithCode(1), c.message)
            << c.rule;
    }
}

} // namespace
