/*
 * Path substitution: the -s rules, /regex/replacement/flags, applied to
 * member names in the style of a stream editor's substitute command.
 *
 * Expressions are POSIX basic regular expressions.  In the replacement "~"
 * stands for the whole match and \1 to \9 for subexpressions; \\ and \~ are
 * a literal backslash and tilde.
 *
 * The expressions of --transform, s/regex/replacement/flags as GNU tar
 * takes them, become rules of the same kind: their replacements are
 * rewritten into the syntax above (their "&" becomes "~"), and they run
 * after the -s rules, each on the whole name the one before left, as a
 * stream editor runs its commands.  Their g rewrites every match in the
 * name, i ignores case, x reads the expression as an extended one, and
 * they apply to link targets too unless a flag says otherwise.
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
    int compile(const char *pattern, int flags) {
        int status = regcomp(&expression_, pattern, flags);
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
    bool every_match = false; /* --transform's g: rewrite every match */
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
    std::vector<substitution_rule> rules;      /* -s */
    std::vector<substitution_rule> transforms; /* --transform */
};

namespace {

[[noreturn]] void out_of_memory() { kofe_errc(1, ENOMEM, "Out of memory"); }

constexpr size_t regex_message_size = 80;
constexpr size_t max_match_positions = 10;

std::unique_ptr<compiled_regex> compile_expression(const std::string &pattern, int flags = 0) {
    auto expression = std::make_unique<compiled_regex>();
    int status = expression->compile(pattern.c_str(), flags);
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

/* The -s rules on name, as a chain: each rule that matches rewrites one
 * match, and with g the next rule goes on in the text after it.  1, 0 or
 * -1 as apply_substitution gives them. */
int apply_rules(const std::vector<substitution_rule> &rules, const char *name,
                std::string &result, substitution_target target) {
    std::string rewritten;
    const char *subject = name;
    bool matched = false;
    bool print = false;
    regmatch_t matches[max_match_positions];
    for (const substitution_rule &rule : rules) {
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
}

/* ---- --transform ---------------------------------------------------------- */

[[noreturn]] void invalid_transform() { kofe_errc(1, 0, "Invalid transform expression"); }

/* The end of the part of an expression that starts at text: the next
 * delimiter not quoted by a backslash (the backslash stays in the part). */
const char *transform_part_end(const char *text, char delimiter) {
    for (; *text != '\0' && *text != delimiter; ++text)
        if (*text == '\\' && text[1] != '\0')
            ++text;
    if (*text != delimiter)
        invalid_transform();
    return text;
}

/* Appends a character that stands for itself in a -s replacement. */
void append_literal(std::string &out, char c) {
    if (c == '~' || c == '\\')
        out += '\\';
    out += c;
}

/* The control character a backslash and letter stand for, or 0. */
char control_escape(char letter) {
    static constexpr char letters[] = "abfnrtv";
    static constexpr char controls[] = "\a\b\f\n\r\t\v";
    const char *found = std::strchr(letters, letter);
    return letter != '\0' && found != nullptr ? controls[found - letters] : '\0';
}

/* A --transform replacement in the syntax of -s: "&" and \0 are the
 * whole match, \1 to \9 subexpressions (each checked against the
 * expression), \& a literal "&", \ and the delimiter the delimiter, \n
 * and the like control characters; any other escape stays as written. */
std::string transform_replacement(std::string_view text, char delimiter,
                                  size_t subexpression_count) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            out += '~';
            continue;
        }
        if (c != '\\' || i + 1 == text.size()) {
            append_literal(out, c);
            continue;
        }
        const char next = text[++i];
        if (next == '0') {
            out += '~';
        } else if (next >= '1' && next <= '9') {
            if (static_cast<size_t>(next - '0') > subexpression_count)
                kofe_errc(1, 0, "Invalid transform replacement: back reference out of range");
            out += '\\';
            out += next;
        } else if (std::strchr("LUluE", next) != nullptr) {
            kofe_errc(1, 0, "Case conversion in transform replacements is not supported");
        } else if (next == '&' || next == '\\' || next == delimiter) {
            append_literal(out, next);
        } else if (const char control = control_escape(next); control != '\0') {
            out += control;
        } else {
            append_literal(out, '\\');
            append_literal(out, next);
        }
    }
    return out;
}

/* The flags of a --transform expression, up to the ";" that ends it or
 * the end of the text; returns where the flags end. */
const char *parse_transform_flags(substitution_rule &rule, int &regex_flags, const char *flags) {
    for (; *flags != '\0' && *flags != ';'; ++flags) {
        switch (*flags) {
        case 'g':
            rule.every_match = true;
            break;
        case 'i':
            regex_flags |= REG_ICASE;
            break;
        case 'x':
            regex_flags |= REG_EXTENDED;
            break;
        case 'r':
        case 'R':
            rule.regular = *flags == 'r';
            break;
        case 's':
        case 'S':
            rule.symlink = *flags == 's';
            break;
        case 'h':
        case 'H':
            rule.hardlink = *flags == 'h' ? rule_scope::on : rule_scope::off;
            break;
        default:
            kofe_errc(1, 0, "Unsupported flag %c in transform expression", *flags);
        }
    }
    return flags;
}

/* Parses the expression at text into rule; returns where the next one
 * starts, or the end of the text. */
const char *parse_transform(const char *text, substitution_rule &rule) {
    if (text[0] != 's' || text[1] == '\0')
        invalid_transform();
    const char delimiter = text[1];
    const char *pattern = text + 2;
    const char *pattern_end = transform_part_end(pattern, delimiter);
    const char *replacement = pattern_end + 1;
    const char *replacement_end = transform_part_end(replacement, delimiter);

    /* Member names and both kinds of link targets, unless flags say no. */
    rule.symlink = true;
    rule.hardlink = rule_scope::on;
    int regex_flags = 0;
    const char *end = parse_transform_flags(rule, regex_flags, replacement_end + 1);
    rule.expression = compile_expression(std::string(pattern, pattern_end), regex_flags);
    rule.result = transform_replacement(std::string_view(replacement, replacement_end),
                                        delimiter, rule.expression->subexpression_count());
    return *end == ';' ? end + 1 : end;
}

/* One --transform rule on the whole of name: false when it does not
 * match.  An empty match right after the previous match is none, so that
 * every_match goes on through the name as a stream editor does. */
bool apply_transform(const substitution_rule &rule, const std::string &name,
                     std::string &result) {
    regmatch_t matches[max_match_positions];
    size_t at = 0;
    size_t previous_end = std::string::npos;
    int not_at_start = 0;
    bool matched = false;
    result.clear();
    while (at <= name.size()) {
        const char *subject = name.c_str() + at;
        if (regexec(rule.expression->get(), subject, max_match_positions, matches,
                    not_at_start) != 0)
            break;
        not_at_start = REG_NOTBOL;
        const size_t start = at + static_cast<size_t>(matches[0].rm_so);
        const size_t end = at + static_cast<size_t>(matches[0].rm_eo);
        result.append(name, at, start - at);
        const bool empty = start == end;
        if (!(empty && start == previous_end)) {
            matched = true;
            /* The references were checked against the expression. */
            expand_replacement(result, rule, subject, matches);
            previous_end = end;
            if (!rule.every_match) {
                at = end;
                break;
            }
        }
        /* An empty match moves on by the character after it. */
        if (empty && end < name.size())
            result += name[end];
        at = empty ? end + 1 : end;
    }
    if (at < name.size())
        result.append(name, at, std::string::npos);
    return matched;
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

void add_transform(strunk_state &state, const char *expressions) {
    try {
        if (!state.substitutions)
            state.substitutions = std::make_shared<substitution_list>();
        const char *next = expressions;
        do {
            substitution_rule rule;
            next = parse_transform(next, rule);
            state.substitutions->transforms.push_back(std::move(rule));
        } while (*next != '\0');
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

int apply_substitution(strunk_state &state, const char *name, std::string &result,
                       substitution_target target) {
    if (!state.substitutions)
        return 0;
    try {
        std::string current;
        const int status = apply_rules(state.substitutions->rules, name, current, target);
        if (status < 0)
            return status;
        bool matched = status == 1;
        if (!matched)
            current = name;
        std::string rewritten;
        for (const substitution_rule &rule : state.substitutions->transforms) {
            if (rule.applies_to(target) && apply_transform(rule, current, rewritten)) {
                current.swap(rewritten);
                matched = true;
            }
        }
        if (!matched)
            return 0;
        result = std::move(current);
        return 1;
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

void cleanup_substitution(strunk_state &state) { state.substitutions.reset(); }
