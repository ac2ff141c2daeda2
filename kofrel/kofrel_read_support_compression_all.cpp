/*
 * Registers every decompression filter except the external program, which
 * needs a command.
 */
#include "kofrel_read_private.h"

extern "C" int kofrel_read_support_compression_all(kofrel_handle *h) {
    kofrel_read *a = __kofrel_read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_all");
    /* Slot order decides ties between equal bids; compress goes after
     * bzip2, uu and rpm after xz, as they are added. */
    kofrel_read_support_compression_bzip2(a);
    kofrel_read_support_compression_gzip(a);
    kofrel_read_support_compression_lzma(a);
    kofrel_read_support_compression_xz(a);
    /* A filter that cannot register leaves no message behind. */
    kofrel_clear_error(a);
    return KOFREL_OK;
}
