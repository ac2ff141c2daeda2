/*
 * Fuzz target: the -s rule parser and the rewriting of names.
 *
 * Input: one byte that rotates the choice of delimiter, then fields
 * separated by NUL bytes: up to four rules of three fields each
 * (expression, replacement, flags), and last the name to rewrite.  The
 * rules are made well-formed as fuzz_subst_rules.h describes.  The name is
 * rewritten as a member name, a hard-link target and a symbolic-link
 * target.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_subst_rules.h"
#include "strunk.h"

namespace {

constexpr size_t max_rules = 4;
constexpr size_t max_name = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::vector<std::string> fields =
        fuzz_rules::split_fields(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string name = fields.back().substr(0, max_name);
    fields.pop_back();
    fields.resize((fields.size() + 2) / 3 * 3);

    strunk_state state;
    for (size_t i = 0; i < fields.size() && i / 3 < max_rules; i += 3) {
        const auto rule = fuzz_rules::make_rule(fields[i], fields[i + 1], fields[i + 2], data[0]);
        if (rule)
            add_substitution(state, rule->c_str());
    }
    for (const substitution_target target :
         {substitution_target::path, substitution_target::hardlink, substitution_target::symlink}) {
        std::string result;
        apply_substitution(state, name.c_str(), result, target);
    }
    cleanup_substitution(state);
    return 0;
}
