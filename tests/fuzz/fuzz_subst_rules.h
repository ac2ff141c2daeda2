/*
 * Builds well-formed -s rules from fuzz input for fuzz_subst and
 * fuzz_edit_pathname.
 *
 * add_substitution ends the program on a malformed rule, as the command
 * line wants, so the targets only hand it rules that parse: each rule
 * comes from three input fields (expression, replacement, flags), the
 * delimiter is a byte that occurs in neither text, the flags are limited
 * to the valid letters (without p, which only prints), and the expression
 * must compile.  Expressions with back-references or intervals are left
 * out: their cost lies in the C library's matcher, not in this program.
 */
#ifndef KOFREL_FUZZ_SUBST_RULES_H_INCLUDED
#define KOFREL_FUZZ_SUBST_RULES_H_INCLUDED

#include <regex.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fuzz_rules {

constexpr size_t max_expression = 64;
constexpr size_t max_replacement = 256;

/* The input split at NUL bytes. */
inline std::vector<std::string> split_fields(const char *data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0')
            fields.emplace_back();
        else
            fields.back() += data[i];
    }
    return fields;
}

inline bool compiles(const std::string &expression) {
    regex_t compiled;
    if (regcomp(&compiled, expression.c_str(), 0) != 0)
        return false;
    regfree(&compiled);
    return true;
}

inline bool costly(const std::string &expression) {
    for (size_t i = 0; i + 1 < expression.size(); ++i)
        if (expression[i] == '\\' &&
            (expression[i + 1] == '{' || (expression[i + 1] >= '1' && expression[i + 1] <= '9')))
            return true;
    return false;
}

/* The rule text, or nothing when these fields cannot make a valid rule.
 * `preference` rotates the choice of delimiter. */
inline std::optional<std::string> make_rule(const std::string &expression,
                                            const std::string &replacement,
                                            const std::string &flags, unsigned preference) {
    if (expression.size() > max_expression || replacement.size() > max_replacement ||
        costly(expression) || !compiles(expression))
        return std::nullopt;
    static const std::string favourites = "/|,#@:;!%";
    std::string candidates = favourites.substr(preference % favourites.size()) + favourites;
    for (int c = 1; c < 256; ++c)
        candidates += static_cast<char>(c);
    for (const char delimiter : candidates) {
        if (expression.find(delimiter) != std::string::npos ||
            replacement.find(delimiter) != std::string::npos)
            continue;
        std::string rule = delimiter + expression + delimiter + replacement + delimiter;
        for (const char f : flags)
            if (std::string("gGsShHrR").find(f) != std::string::npos)
                rule += f;
        return rule;
    }
    return std::nullopt;
}

} // namespace fuzz_rules

#endif
