/*
 * Registers every decompression filter of the registry, in its order of
 * ties (the external program needs a command and is not among them).
 */
#include "kofrel_read_private.h"
#include "kofrel_registry.h"

extern "C" int kofrel_read_support_compression_all(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_all");
    if (kofrel::read_support_all_compressions(a) == KOFREL_FATAL)
        return KOFREL_FATAL; /* memory is short: the message stays */
    /* A filter that cannot register leaves no message behind. */
    kofrel_clear_error(a);
    return KOFREL_OK;
}
