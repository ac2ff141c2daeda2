/*
 * Choosing a format writer by format code or by name, from the registry.
 * Rows whose writer is not part of this build yet are refused with a clear
 * message.
 */
#include <cerrno>

#include "kofrel_registry.h"
#include "kofrel_write_private.h"

static int select_writer(kofrel_handle *h, const kofrel::format_row &row) {
    if (row.writer != nullptr)
        return row.writer(h);
    kofrel_set_error(h, EINVAL, "Writing the %s format is not supported yet", row.description);
    return KOFREL_FATAL;
}

extern "C" int kofrel_write_set_format(kofrel_handle *h, int code) {
    kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_set_format");
    if (const kofrel::format_row *row = kofrel::format_by_code(code))
        return select_writer(h, *row);
    kofrel_set_error(h, EINVAL, "No such format");
    return KOFREL_FATAL;
}

extern "C" int kofrel_write_set_format_by_name(kofrel_handle *h, const char *name) {
    kofrel::write_cast(h, KOFREL_STATE_ANY, "kofrel_write_set_format_by_name");
    if (const kofrel::format_row *row = name != nullptr ? kofrel::format_by_name(name) : nullptr)
        return select_writer(h, *row);
    kofrel_set_error(h, EINVAL, "No such format '%s'", name != nullptr ? name : "");
    return KOFREL_FATAL;
}
