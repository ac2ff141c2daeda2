/*
 * Puts the offset of a seekable standard input back to the end of the
 * archive read from it.
 */
#include "stdin_offset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

void kofe_leave_stdin_after_archive(kofrel_handle *a, int64_t block_bytes) {
    if (kofrel_compression(a) != KOFREL_COMPRESSION_NONE)
        return;
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const off_t here = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (here < 0)
        return;
    /* Every byte the handle took (read or skipped) moved the offset. */
    const int64_t start = static_cast<int64_t>(here) - kofrel_position_compressed(a);
    int64_t used = kofrel_position_uncompressed(a);
    if (start < 0 || used < 0)
        return;
    if (block_bytes > 1 && used % block_bytes != 0)
        used += block_bytes - used % block_bytes;
    const int64_t end = std::min<int64_t>(start + used, static_cast<int64_t>(st.st_size));
    if (end != static_cast<int64_t>(here))
        (void)lseek(STDIN_FILENO, static_cast<off_t>(end), SEEK_SET);
}
