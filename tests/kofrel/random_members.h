/*
 * Reproducible random sequences of members for differential tests of
 * extraction: names from a three-letter alphabet, so that paths collide
 * (duplicates, a file where a directory is wanted, a directory of the same
 * name as a file, a link on the way), files, directories, symbolic and
 * hard links with a few modes and times.  The same seed gives the same
 * sequence on every machine.
 */
#ifndef KOFREL_RANDOM_MEMBERS_H_INCLUDED
#define KOFREL_RANDOM_MEMBERS_H_INCLUDED

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kofrel_write_disk_test_util.h"

namespace disk_test {

struct random_sequence {
    std::vector<member> members;
    std::deque<std::string> link_texts; // what the members' link pointers point at
};

// A small generator of its own: std::mt19937's distributions differ
// between library versions, this does not.
class member_rng {
public:
    explicit member_rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15u + 1) {}
    uint32_t below(uint32_t n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ >> 11) % n;
    }
    template <class T, size_t N> const T &pick(const T (&items)[N]) {
        return items[below(static_cast<uint32_t>(N))];
    }

private:
    uint64_t state_;
};

inline std::string random_path(member_rng &rng) {
    static const char *const letters[] = {"a", "b", "c"};
    std::string path = rng.pick(letters);
    const uint32_t depth = rng.below(3);
    for (uint32_t i = 0; i < depth; ++i)
        path += std::string("/") + rng.pick(letters);
    return path;
}

inline std::string random_data(member_rng &rng) {
    static const size_t sizes[] = {0, 1, 5, 100, 4096, 5000};
    std::string data(rng.pick(sizes), '\0');
    for (char &c : data)
        c = static_cast<char>('a' + rng.below(26));
    return data;
}

inline random_sequence random_members(uint64_t seed, size_t count) {
    static const mode_t file_modes[] = {0644, 0600, 0444, 0755, 0666, 0640};
    static const mode_t dir_modes[] = {0755, 0700, 0555, 0500, 0775};
    static const char *const link_targets[] = {"a", "b/c", "..", "../x", "c", "a/b"};
    member_rng rng(seed);
    random_sequence seq;
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        std::string path = random_path(rng);
        member m;
        switch (rng.below(10)) {
        case 0:
        case 1:
        case 2:
        case 3: m = file(path, random_data(rng), rng.pick(file_modes)); break;
        case 4:
        case 5:
        case 6: m = dir(path + (rng.below(2) ? "/" : ""), rng.pick(dir_modes)); break;
        case 7: m = symlink_to(path, rng.pick(link_targets)); break;
        default: {
            seq.link_texts.push_back(names.empty() ? random_path(rng)
                                                   : names[rng.below(static_cast<uint32_t>(
                                                         names.size()))]);
            m = hardlink_to(path, seq.link_texts.back().c_str());
            break;
        }
        }
        m.mtime = 1 + rng.below(100000);
        names.push_back(path);
        seq.members.push_back(std::move(m));
    }
    return seq;
}

} // namespace disk_test

#endif /* KOFREL_RANDOM_MEMBERS_H_INCLUDED */
