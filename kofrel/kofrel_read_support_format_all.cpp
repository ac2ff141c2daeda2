/*
 * Registers every format reader of the registry, in its order of ties.
 */
#include "kofrel_read_private.h"
#include "kofrel_registry.h"

extern "C" int kofrel_read_support_format_all(kofrel_handle *h) {
    kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_all");
    return kofrel::read_support_all_formats(h) == KOFREL_FATAL ? KOFREL_FATAL : KOFREL_OK;
}
