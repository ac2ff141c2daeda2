/*
 * write.h: the create (-c), append (-r) and update (-u) modes of strunk.
 *
 * All three write entries for the operands and the names file: file-system
 * paths walked with the tree walker, "@archive" operands whose members are
 * copied, and "-C dir" directives among them.  Append and update add to the
 * end of an existing uncompressed archive; update adds a file only when it
 * is newer than the member of the same name already there.
 *
 * Internal to the program.  Every fatal error ends the process with exit
 * status 1 through kofe_errc; non-fatal ones set state.exit_status to 1.
 */
#ifndef STRUNK_WRITE_H_INCLUDED
#define STRUNK_WRITE_H_INCLUDED

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "strunk.h"

void tar_mode_c(strunk_state &state);
void tar_mode_r(strunk_state &state);
void tar_mode_u(strunk_state &state);

/* The members of the archive being updated, each with the modification
 * time of its last copy.  Names are compared as pathcmp compares them
 * ("./a" is "a", "dir/" is "dir"), so a later copy under the other
 * spelling replaces the earlier time. */
class archived_names_index {
  public:
    struct mtime {
        int64_t seconds = 0;
        long nanoseconds = 0;
    };

    /* Records a member; a later member of the same name wins.  Running out
     * of memory is fatal. */
    void add(std::string_view name, int64_t seconds, long nanoseconds);
    /* The time of the last member of that name, or null. */
    const mtime *find(std::string_view name) const;
    bool empty() const { return times_.empty(); }

    /* The spelling under which a name is stored and looked up. */
    static std::string_view key(std::string_view name);

  private:
    struct key_hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, mtime, key_hash, std::equal_to<>> times_;
};

#endif
