// The front ends' option parser on a small syntax of its own: the long-option
// matcher (exact names, unique prefixes, ambiguity, "=" arguments, -W), short
// groups, and the first word without a dash when the syntax allows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "getopt.h"

namespace {

// "al" is a prefix of "alpha" and "alto" but also a whole name, listed after
// them; "alp" and "alt" each name one row.
const kofe_long_option long_options[] = {
    {"alpha", false, 'a'},
    {"alto", true, 'o'},
    {"al", false, 1},
    {"beta", true, 'b'},
    {"bet", false, 2},
    {"gamma", false, 3},
    {"gamut", false, 4},
    {"game", false, 5},
    {nullptr, false, 0},
};

const kofe_getopt_syntax dashed{"ab:vW:", long_options, false};
const kofe_getopt_syntax dashless{"ab:vW:", long_options, true};
const kofe_getopt_syntax without_w{"ab:v", long_options, false};

struct parse_result {
    std::vector<std::string> items; // "code" or "code=argument"; "?" ends a refusal
    std::string warning;
};

// Parses "prog" followed by words: each option as its letter (codes below 32
// as numbers), then "--" and the operands left.
parse_result parse(const kofe_getopt_syntax &syntax, std::vector<std::string> words) {
    words.insert(words.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    kofe_getopt_position position;
    kofe_getopt_words remaining{static_cast<int>(words.size()), argv.data()};
    parse_result result;
    testing::internal::CaptureStderr();
    for (;;) {
        const char *argument = "stale";
        const int code = kofe_getopt(syntax, position, remaining, argument);
        if (code == kofe_getopt_end)
            break;
        if (code == kofe_getopt_error) {
            result.items.push_back("?");
            result.warning = testing::internal::GetCapturedStderr();
            return result;
        }
        std::string item =
            code < 32 ? std::to_string(code) : std::string(1, static_cast<char>(code));
        if (argument != nullptr)
            item += "=" + std::string(argument);
        result.items.push_back(item);
    }
    result.warning = testing::internal::GetCapturedStderr();
    result.items.push_back("--");
    for (int i = 0; i < remaining.count; ++i)
        result.items.emplace_back(remaining.words[i]);
    return result;
}

struct parse_case {
    const kofe_getopt_syntax *syntax;
    std::vector<std::string> words;
    std::vector<std::string> expected;
    std::string warning; // after "prog: "; empty when none is printed
};

std::string joined(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words)
        line += w + " ";
    return line;
}

void check(const std::vector<parse_case> &cases) {
    kofe_progname = "prog";
    for (const parse_case &c : cases) {
        const parse_result got = parse(*c.syntax, c.words);
        EXPECT_EQ(got.items, c.expected) << joined(c.words);
        EXPECT_EQ(got.warning, c.warning.empty() ? "" : "prog: " + c.warning + "\n")
            << joined(c.words);
    }
}

TEST(KofeGetopt, LongOptionMatcher) {
    check({
        // A whole name wins over the longer names it begins, wherever it
        // stands in the table; a prefix of one row names that row.
        {&dashed, {"--al"}, {"1", "--"}, ""},
        {&dashed, {"--alp", "--alt", "x"}, {"a", "o=x", "--"}, ""},
        {&dashed, {"--bet", "--beta=y"}, {"2", "b=y", "--"}, ""},
        {&dashed, {"--alto=", "--beta=a=b"}, {"o=", "b=a=b", "--"}, ""},
        // Ambiguity names the last two rows that matched.
        {&dashed, {"--a"}, {"?"}, "Ambiguous option --a (matches --al and --alto)"},
        {&dashed, {"--gam"}, {"?"}, "Ambiguous option --gam (matches --game and --gamut)"},
        {&dashed, {"--ga=1"}, {"?"}, "Ambiguous option --ga=1 (matches --game and --gamut)"},
        {&dashed, {"--"}, {"--"}, ""},
        {&dashed, {"--delta"}, {"?"}, "Option --delta is not supported"},
        {&dashed, {"--=x"}, {"?"}, "Ambiguous option --=x (matches --game and --gamut)"},
        // Arguments: required ones from "=" or the next word, refused ones
        // reported with the full name.
        {&dashed, {"--alt"}, {"?"}, "Option --alto requires an argument"},
        {&dashed, {"--alp=1"}, {"?"}, "Option --alpha does not allow an argument"},
        // -W takes a long option, in its own word or the next.
        {&dashed, {"-Walto=1", "-W", "al"}, {"o=1", "1", "--"}, ""},
        {&dashed, {"-vW", "beta", "z", "op"}, {"v", "b=z", "--", "op"}, ""},
        {&dashed, {"-W", "g"}, {"?"}, "Ambiguous option -W g (matches --game and --gamut)"},
        {&dashed, {"-W"}, {"?"}, "Option -W requires an argument"},
        // Without a W in the short options, -W is an unknown letter.
        {&without_w, {"-Walpha"}, {"?"}, "Option -W is not supported"},
    });
}

TEST(KofeGetopt, ShortGroupsAndFirstWord) {
    check({
        {&dashed, {}, {"--"}, ""},
        {&dashed, {"-avbx", "-b", "y", "-", "-v"}, {"a", "v", "b=x", "b=y", "v", "--"}, ""},
        {&dashed, {"-a", "op", "-v"}, {"a", "--", "op", "-v"}, ""},
        {&dashed, {"-ab"}, {"a", "?"}, "Option -b requires an argument"},
        // An unknown letter is named, with its dash when it had one.
        {&dashed, {"-a:"}, {"a", "?"}, "Option -: is not supported"},
        {&dashed, {"-aq"}, {"a", "?"}, "Option -q is not supported"},
        {&dashed, {"-a\033"}, {"a", "?"}, "Option -\\033 is not supported"},
        // A dashless first word is an operand unless the syntax allows it.
        {&dashed, {"avb", "x"}, {"--", "avb", "x"}, ""},
        {&dashless, {"avb", "x", "-v", "op"}, {"a", "v", "b=x", "v", "--", "op"}, ""},
        {&dashless, {"bWv", "x", "y"}, {"b=x", "W=y", "v", "--"}, ""},
        {&dashless, {"ab"}, {"a", "?"}, "Option b requires an argument"},
        {&dashless, {"aq"}, {"a", "?"}, "Option q is not supported"},
        {&dashless, {"-a", "v"}, {"a", "--", "v"}, ""},
    });
}

} // namespace
