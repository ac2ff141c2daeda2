/*
 * Registers every format reader.  The order decides ties in bidding: the
 * earlier slot wins.
 */
#include "kofrel_read_private.h"

extern "C" int kofrel_read_support_format_all(kofrel_handle *h) {
    __kofrel_read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_all");
    kofrel_read_support_format_cpio(h);
    kofrel_read_support_format_empty(h);
    kofrel_read_support_format_tar(h);
    return KOFREL_OK;
}
