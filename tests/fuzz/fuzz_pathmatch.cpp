/*
 * Fuzz target: kofe_pathmatch.
 *
 * Input: one byte of flags (bit 0 PATHMATCH_UNANCHORED_START, bit 1
 * PATHMATCH_UNANCHORED_END), then the pattern, a NUL byte and the path
 * (without a NUL, all of the rest is the pattern and the path is empty).
 *
 * Besides the sanitizers and the time limit (the matcher promises
 * polynomial time), a pattern without any special character must match
 * itself: that is the plain comparison every pattern list relies on.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pathmatch.h"

namespace {

bool has_special(const std::string &pattern) {
    return pattern.find_first_of("*?[\\^$") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const int flags = data[0] & (PATHMATCH_UNANCHORED_START | PATHMATCH_UNANCHORED_END);
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string pattern = rest.substr(0, nul);
    const std::string path = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    /* Texts end at their first NUL, as C strings do. */
    kofe_pathmatch(pattern.c_str(), path.c_str(), flags);
    kofe_pathmatch(path.c_str(), pattern.c_str(), flags);
    if (!has_special(pattern) && kofe_pathmatch(pattern.c_str(), pattern.c_str(), flags) != 1) {
        std::fprintf(stderr, "fuzz_pathmatch: \"%s\" does not match itself (flags %d)\n",
                     pattern.c_str(), flags);
        abort();
    }
    return 0;
}
