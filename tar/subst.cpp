/*
 * Path substitution: the -s rules, /regex/replacement/flags, applied to
 * member names in the style of a stream editor's substitute command.
 *
 * Expressions are POSIX basic regular expressions.  In the replacement "~"
 * stands for the whole match and \1 to \9 for subexpressions; \\ and \~ are
 * a literal backslash and tilde.
 */
#include "strunk.h"

#include <regex.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"

namespace {

/* A compiled expression; it stays at one address, as regex_t may point
 * into itself. */
class compiled_regex {
public:
    compiled_regex() = default;
    compiled_regex(const compiled_regex &) = delete;
    compiled_regex &operator=(const compiled_regex &) = delete;
    ~compiled_regex() {
        if (compiled_)
            regfree(&expression_);
    }

    /* 0 or the regcomp error code. */
    int compile(const char *pattern) {
        int status = regcomp(&expression_, pattern, 0);
        compiled_ = status == 0;
        return status;
    }
    const regex_t *get() const { return &expression_; }
    regex_t *get() { return &expression_; }
    size_t subexpression_count() const { return expression_.re_nsub; }

private:
    regex_t expression_{};
    bool compiled_ = false;
};

/* How a rule treats one kind of text. */
enum class rule_scope : unsigned char { unset, on, off };

struct substitution_rule {
    std::unique_ptr<compiled_regex> expression;
    std::string result;       /* the replacement text */
    bool global = false;      /* g: later rules go on after this match */
    bool print = false;       /* p: echo the rewrite on standard error */
    bool symlink = false;     /* s: rewrite symbolic-link targets */
    bool regular = true;      /* R clears: rewrite the member's own name */
    rule_scope hardlink = rule_scope::unset; /* h / H; unset follows symlink */

    bool applies_to(substitution_target target) const {
        switch (target) {
        case substitution_target::path:
            return regular;
        case substitution_target::symlink:
            return symlink;
        case substitution_target::hardlink:
            return hardlink == rule_scope::unset ? symlink : hardlink == rule_scope::on;
        }
        return false;
    }
};

} // namespace

struct substitution_list {
    std::vector<substitution_rule> rules;
};

namespace {

[[noreturn]] void out_of_memory() { kofe_errc(1, ENOMEM, "Out of memory"); }

constexpr size_t regex_message_size = 80;
constexpr size_t max_match_positions = 10;

std::unique_ptr<compiled_regex> compile_expression(const std::string &pattern) {
    auto expression = std::make_unique<compiled_regex>();
    int status = expression->compile(pattern.c_str());
    if (status != 0) {
        char message[regex_message_size];
        regerror(status, expression->get(), message, sizeof message);
        kofe_errc(1, 0, "Invalid regular expression: %s", message);
    }
    return expression;
}

void parse_flags(substitution_rule &rule, const char *flags) {
    for (; *flags != '\0'; ++flags) {
        switch (*flags) {
        case 'g':
        case 'G':
            rule.global = true;
            break;
        case 'p':
        case 'P':
            rule.print = true;
            break;
        case 's':
        case 'S':
            rule.symlink = true;
            break;
        case 'h':
            rule.hardlink = rule_scope::on;
            break;
        case 'H':
            rule.hardlink = rule_scope::off;
            break;
        case 'r':
            rule.regular = true;
            break;
        case 'R':
            rule.regular = false;
            break;
        default:
            kofe_errc(1, 0, "Invalid replacement flag %c", *flags);
        }
    }
}

substitution_rule parse_rule(const char *text) {
    if (*text == '\0')
        kofe_errc(1, 0, "Empty replacement string");
    /* A backslash does not protect the delimiter: its next occurrence
     * always ends the part. */
    const char delimiter = *text;
    const char *pattern_end = std::strchr(text + 1, delimiter);
    if (pattern_end == nullptr)
        kofe_errc(1, 0, "Invalid replacement string");
    const char *replacement_end = std::strchr(pattern_end + 1, delimiter);
    if (replacement_end == nullptr)
        kofe_errc(1, 0, "Invalid replacement string");

    substitution_rule rule;
    rule.expression = compile_expression(std::string(text + 1, pattern_end));
    rule.result.assign(pattern_end + 1, replacement_end);
    parse_flags(rule, replacement_end + 1);
    return rule;
}

/* Appends the replacement with "~" and \1 .. \9 expanded; false when it
 * refers to a subexpression the expression does not have. */
bool expand_replacement(std::string &out, const substitution_rule &rule, const char *subject,
                        const regmatch_t *matches) {
    const std::string &replacement = rule.result;
    const size_t subexpression_count = rule.expression->subexpression_count();
    size_t run_start = 0;
    for (size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c == '~') {
            out.append(replacement, run_start, i - run_start);
            out.append(subject + matches[0].rm_so, matches[0].rm_eo - matches[0].rm_so);
            run_start = i + 1;
            continue;
        }
        if (c != '\\' || i + 1 == replacement.size())
            continue;
        const char next = replacement[i + 1];
        if (next >= '1' && next <= '9') {
            out.append(replacement, run_start, i - run_start);
            const size_t n = static_cast<size_t>(next - '0');
            if (n > subexpression_count)
                return false;
            if (matches[n].rm_so >= 0)
                out.append(subject + matches[n].rm_so, matches[n].rm_eo - matches[n].rm_so);
            ++i;
            run_start = i + 1;
        } else if (next == '\\' || next == '~') {
            /* The escaped character starts the next literal run. */
            out.append(replacement, run_start, i - run_start);
            ++i;
            run_start = i;
        } else {
            ++i; /* both characters stay literal */
        }
    }
    out.append(replacement, run_start, std::string::npos);
    return true;
}

} // namespace

void add_substitution(strunk_state &state, const char *rule_text) {
    try {
        if (!state.substitutions)
            state.substitutions = std::make_shared<substitution_list>();
        state.substitutions->rules.push_back(parse_rule(rule_text));
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

int apply_substitution(strunk_state &state, const char *name, std::string &result,
                       substitution_target target) {
    if (!state.substitutions)
        return 0;
    try {
        std::string rewritten;
        const char *subject = name;
        bool matched = false;
        bool print = false;
        regmatch_t matches[max_match_positions];
        for (const substitution_rule &rule : state.substitutions->rules) {
            if (!rule.applies_to(target))
                continue;
            if (regexec(rule.expression->get(), subject, max_match_positions, matches, 0) != 0)
                continue;
            matched = true;
            print = print || rule.print;
            rewritten.append(subject, matches[0].rm_so);
            if (!expand_replacement(rewritten, rule, subject, matches))
                return -1;
            subject += matches[0].rm_eo;
            if (!rule.global)
                break;
        }
        if (!matched)
            return 0;
        rewritten.append(subject);
        if (print) {
            /* The escaping printer would escape the newline too. */
            safe_fprintf(stderr, "%s >> %s", name, rewritten.c_str());
            std::fputc('\n', stderr);
        }
        result = std::move(rewritten);
        return 1;
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

void cleanup_substitution(strunk_state &state) { state.substitutions.reset(); }
