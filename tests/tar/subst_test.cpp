// The -s rules: parsing and its fatal errors, the replacement syntax, how
// rules chain, which texts each rule applies to, and the echo of the p flag.
// The --transform expressions: how their syntax maps onto the rules, how
// they follow each other and their fatal errors.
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

/* The -s rules first, then each --transform text, on name. */
rewrite apply_all(const std::vector<const char *> &rules,
                  const std::vector<const char *> &transforms, const char *name, target kind) {
    strunk_state state;
    for (const char *rule : rules)
        add_substitution(state, rule);
    for (const char *expressions : transforms)
        add_transform(state, expressions);
    rewrite out{0, "(untouched)"};
    out.status = apply_substitution(state, name, out.result, kind);
    cleanup_substitution(state);
    return out;
}

rewrite apply_rules(const std::vector<const char *> &rules, const char *name,
                    target kind = target::path) {
    return apply_all(rules, {}, name, kind);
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

/* ---- --transform ---------------------------------------------------------- */

rewrite apply_transforms(const std::vector<const char *> &transforms, const char *name,
                         target kind = target::path) {
    return apply_all({}, transforms, name, kind);
}

/* The results are GNU tar's for the same expressions, but for empty
 * matches with g, where GNU tar does not end: those are a stream
 * editor's. */
TEST(Transform, RewritesAsGnuTarDoes) {
    struct {
        std::vector<const char *> transforms;
        const char *name;
        int status;
        const char *result;
    } const cases[] = {
        {{"s/a/X/"}, "aaa", 1, "Xaa"},
        {{"s/a/X/g"}, "d/aaa", 1, "d/XXX"},
        {{"s/q/X/g"}, "aaa", 0, "(untouched)"},
        /* "^" matches at the start of the name only, every match or not. */
        {{"s/^a/b/g"}, "aaa", 1, "baa"},
        {{"s/^a/b/g"}, "d/aaa", 0, "(untouched)"},
        /* Empty matches: one per position, none right after a match. */
        {{"s/x*/-/"}, "abc", 1, "-abc"},
        {{"s/x*/-/g"}, "abc", 1, "-a-b-c-"},
        {{"s/b*/-/g"}, "abc", 1, "-a-c-"},
        /* "&" and \0 are the whole match; "~" is a tilde. */
        {{"s/a/&&~/"}, "xa", 1, "xaa~"},
        {{"s/a/[\\0]/"}, "xa", 1, "x[a]"},
        {{"s/\\(a\\)\\(b\\)/\\2-\\1/"}, "abc", 1, "b-ac"},
        /* Escapes: \& and \\ are literal, \ and the delimiter is the
         * delimiter, \n a newline, any other stays as written. */
        {{"s/a/\\&\\\\/"}, "a", 1, "&\\"},
        {{"s|a|\\||"}, "a", 1, "|"},
        {{"s,a,\\,,"}, "a", 1, ","},
        {{"s/a/\\n/"}, "a", 1, "\n"},
        {{"s/a/\\q\\~/"}, "a", 1, "\\q\\~"},
        /* A quoted delimiter stays in the expression as written. */
        {{"s/a\\/b/c/"}, "a/b", 1, "c"},
        /* i ignores case, x reads an extended expression. */
        {{"s/A/Q/i"}, "bab", 1, "bQb"},
        {{"s/a+/P/x"}, "baaa", 1, "bP"},
        {{"s/a+/P/"}, "baaa", 0, "(untouched)"},
        {{"s/(a|b)+/<\\1>/xg"}, "abcab", 1, "<b>c<b>"},
        /* Each expression works on what the one before left. */
        {{"s/d/D/;s/D/E/"}, "d/x", 1, "E/x"},
        {{"s/a/1/", "s/a/2/"}, "aaa", 1, "12a"},
        {{"s/a/b/;"}, "a", 1, "b"},
        {{"s/q/b/", "s/a/c/"}, "a", 1, "c"},
        {{"s/.*//"}, "all", 1, ""},
    };
    for (const auto &c : cases) {
        const rewrite got = apply_transforms(c.transforms, c.name);
        EXPECT_EQ(got.status, c.status) << c.transforms.front() << " on " << c.name;
        EXPECT_EQ(got.result, c.result) << c.transforms.front() << " on " << c.name;
    }
}

TEST(Transform, FollowsTheSubstitutionRules) {
    const rewrite got = apply_all({"/a/b/g", "/a/b/"}, {"s/b/c/g"}, "aaa", target::path);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.result, "cca");
    /* A rule that refers to a missing subexpression still skips the name. */
    EXPECT_EQ(apply_all({"/a/\\3/"}, {"s/a/b/"}, "a", target::path).status, -1);
}

/* Unlike -s rules, expressions rewrite link targets unless told not to. */
TEST(Transform, ChoosesTextsByFlags) {
    const struct {
        const char *expression;
        int path, hardlink, symlink; /* 1: rewritten, 0: left alone */
    } cases[] = {
        {"s/x/y/", 1, 1, 1},   {"s/x/y/R", 0, 1, 1},  {"s/x/y/S", 1, 1, 0},
        {"s/x/y/H", 1, 0, 1},  {"s/x/y/RSh", 0, 1, 0}, {"s/x/y/SsHh", 1, 1, 1},
        {"s/x/y/Rr", 1, 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(apply_transforms({c.expression}, "x", target::path).status, c.path)
            << c.expression;
        EXPECT_EQ(apply_transforms({c.expression}, "x", target::hardlink).status, c.hardlink)
            << c.expression;
        EXPECT_EQ(apply_transforms({c.expression}, "x", target::symlink).status, c.symlink)
            << c.expression;
    }
}

TEST(TransformDeathTest, MalformedExpressionsAreFatal) {
    kofe_progname = "strunk";
    const struct {
        const char *expressions;
        const char *message;
    } cases[] = {
        {"", "^strunk: Invalid transform expression\n$"},
        {"s", "^strunk: Invalid transform expression\n$"},
        {"s/a/b", "^strunk: Invalid transform expression\n$"},
        {"s/a\\/b/", "^strunk: Invalid transform expression\n$"},
        {"y/a/b/", "^strunk: Invalid transform expression\n$"},
        {"s/a/b/;y/a/b/", "^strunk: Invalid transform expression\n$"},
        {"s/a/b/q", "^strunk: Unsupported flag q in transform expression\n$"},
        {"s/a/b/2", "^strunk: Unsupported flag 2 in transform expression\n$"},
        {"s/a/b/; s/b/c/", "^strunk: Invalid transform expression\n$"},
        {"s/a/b/ ;s/b/c/", "^strunk: Unsupported flag   in transform expression\n$"},
        {"s/a/\\1/", "^strunk: Invalid transform replacement: back reference out of range\n$"},
        {"s/\\(a\\)/\\2/",
         "^strunk: Invalid transform replacement: back reference out of range\n$"},
        {"s/a/\\U&/", "^strunk: Case conversion in transform replacements is not supported\n$"},
        {"s/a\\(/b/", "^strunk: Invalid regular expression: .+\n$"},
        {"s/a(/b/x", "^strunk: Invalid regular expression: .+\n$"},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                strunk_state state;
                add_transform(state, c.expressions);
            },
            testing::ExitedWithCode(1), c.message)
            << c.expressions;
    }
}

} // namespace
