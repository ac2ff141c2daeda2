/*
 * The mode string of a long listing: one type character, nine permission
 * characters with the set-id and sticky letters folded in, and one more
 * character that is "+" when the entry carries an extended access ACL.
 */
#include "kofrel_entry_private.h"

namespace {

/* The type character; '?' when the type bits name no known type. */
char type_letter(kofrel_entry *entry) {
    switch (kofrel_entry_filetype(entry)) {
    case KOFREL_TYPE_FIFO: return 'p';
    case KOFREL_TYPE_CHR: return 'c';
    case KOFREL_TYPE_DIR: return 'd';
    case KOFREL_TYPE_BLK: return 'b';
    case KOFREL_TYPE_REG: return '-';
    case KOFREL_TYPE_LNK: return 'l';
    case KOFREL_TYPE_SOCK: return 's';
    default:
        /* Some archives give a hard link no type of its own. */
        return kofrel_entry_hardlink(entry) != nullptr ? 'h' : '?';
    }
}

/* A special bit shares its position with an execute bit: lower case when
 * both are set, upper case when only the special bit is. */
void fold_special_bit(char *text, mode_t mode, mode_t special, mode_t execute, int position,
                      char letter) {
    if ((mode & special) == 0)
        return;
    const bool executable = (mode & execute) != 0;
    text[position] = executable ? letter : static_cast<char>(letter - 'a' + 'A');
}

} // namespace

extern "C" const char *kofrel_entry_strmode(kofrel_entry *entry) {
    static constexpr char permission_letters[] = "rwxrwxrwx";
    char *text = entry->strmode;
    const mode_t mode = kofrel_entry_mode(entry);

    text[0] = type_letter(entry);
    for (int i = 0; i < 9; ++i) {
        const mode_t bit = static_cast<mode_t>(0400) >> i;
        text[1 + i] = (mode & bit) != 0 ? permission_letters[i] : '-';
    }
    fold_special_bit(text, mode, 04000, 0100, 3, 's');
    fold_special_bit(text, mode, 02000, 010, 6, 's');
    fold_special_bit(text, mode, 01000, 01, 9, 't');
    text[10] = kofrel_entry_acl_count(entry, KOFREL_ACL_TYPE_ACCESS) > 0 ? '+' : ' ';
    text[11] = '\0';
    return text;
}
