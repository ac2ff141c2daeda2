/*
 * The "empty" format: an input of zero bytes is a valid archive without
 * entries (what a tar program writes for an empty file list can still be
 * read, and so can /dev/null).
 */
#include "kofrel_read_private.h"

static int empty_bid(kofrel_read *a) {
    ssize_t avail = 0;
    if (kofrel::read_ahead(a, 1, &avail) == nullptr && avail == 0)
        return 1;
    return -1;
}

static int empty_read_header(kofrel_read *a, kofrel_entry *) {
    a->format_code = KOFREL_FORMAT_EMPTY;
    a->format_name = "Empty file";
    return KOFREL_EOF;
}

static int empty_read_data(kofrel_read *, const void **, size_t *, int64_t *) {
    return KOFREL_EOF;
}

static const kofrel::read_format_ops empty_read_ops = {
    .bid = empty_bid,
    .read_header = empty_read_header,
    .read_data = empty_read_data,
};

extern "C" int kofrel_read_support_format_empty(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_empty");
    return kofrel::read_register_format(a, empty_read_ops, nullptr);
}
