/*
 * Choosing a format writer by format code or by name.  Rows whose writer
 * is not part of this build yet are refused with a clear message.
 */
#include <cerrno>
#include <cstring>

#include "kofrel_write_private.h"

namespace {

using format_setter = int (*)(kofrel_handle *);

// A row matched by numeric code. The description is used only in the refusal message when setter
// is null; a setter that runs records its own format name.
struct writer_by_code {
    int code;
    const char *description;
    format_setter setter; /* null: not available yet */
};

struct writer_by_name {
    const char *name;
    const char *description;
    format_setter setter;
};

// Scanned from the top and the first match wins, so a repeated code would hide the later row.
// Different codes may share a setter: KOFREL_FORMAT_CPIO runs the odc setter, which then stores
// KOFREL_FORMAT_CPIO_POSIX in the handle.
const writer_by_code writers_by_code[] = {
    {KOFREL_FORMAT_CPIO, "cpio odc", kofrel_write_set_format_cpio},
    {KOFREL_FORMAT_CPIO_SVR4_NOCRC, "cpio newc", kofrel_write_set_format_cpio_newc},
    {KOFREL_FORMAT_CPIO_POSIX, "cpio odc", kofrel_write_set_format_cpio},
    {KOFREL_FORMAT_MTREE, "mtree", nullptr},
    {KOFREL_FORMAT_SHAR, "shar", nullptr},
    {KOFREL_FORMAT_SHAR_BASE, "shar", nullptr},
    {KOFREL_FORMAT_SHAR_DUMP, "shar dump", nullptr},
    {KOFREL_FORMAT_TAR, "restricted pax", kofrel_write_set_format_pax_restricted},
    {KOFREL_FORMAT_TAR_PAX_INTERCHANGE, "pax", kofrel_write_set_format_pax},
    {KOFREL_FORMAT_TAR_PAX_RESTRICTED, "restricted pax", kofrel_write_set_format_pax_restricted},
    {KOFREL_FORMAT_TAR_USTAR, "ustar", kofrel_write_set_format_ustar},
    {KOFREL_FORMAT_ZIP, "zip", nullptr},
};

// Names match exactly, case included, and an alias is a row of its own: "cpio" and "odc" share one
// setter, as do "pax" and "posix". The restricted pax writer has no row here and is reached by
// code only.
const writer_by_name writers_by_name[] = {
    {"ar", "ar (BSD)", nullptr},
    {"arbsd", "ar (BSD)", nullptr},
    {"argnu", "ar (GNU/SVR4)", nullptr},
    {"arsvr4", "ar (GNU/SVR4)", nullptr},
    {"cpio", "cpio odc", kofrel_write_set_format_cpio},
    {"mtree", "mtree", nullptr},
    {"newc", "cpio newc", kofrel_write_set_format_cpio_newc},
    {"odc", "cpio odc", kofrel_write_set_format_cpio},
    {"pax", "pax", kofrel_write_set_format_pax},
    {"posix", "pax", kofrel_write_set_format_pax},
    {"shar", "shar", nullptr},
    {"shardump", "shar dump", nullptr},
    {"ustar", "ustar", kofrel_write_set_format_ustar},
    {"zip", "zip", nullptr},
};

// Last step of both lookups: the setter's status is passed back unchanged.
int select_writer(kofrel_handle *h, const char *description, format_setter setter) {
    if (setter != nullptr)
        return setter(h);
    // A known row without a writer, such as "zip", ends here, while an unlisted name gets "No such
    // format" from the caller.
    kofrel_set_error(h, EINVAL, "Writing the %s format is not supported yet", description);
    return KOFREL_FATAL;
}

} // namespace

extern "C" int kofrel_write_set_format(kofrel_handle *h, int code) {
    // Any state passes here; the cpio setters make their own check for KOFREL_STATE_NEW.
    __kofrel_write_cast(h, KOFREL_STATE_ANY, "kofrel_write_set_format");
    for (const auto &row : writers_by_code)
        if (row.code == code)
            return select_writer(h, row.description, row.setter);
    kofrel_set_error(h, EINVAL, "No such format");
    return KOFREL_FATAL;
}

extern "C" int kofrel_write_set_format_by_name(kofrel_handle *h, const char *name) {
    __kofrel_write_cast(h, KOFREL_STATE_ANY, "kofrel_write_set_format_by_name");
    // A null name skips strcmp, matches no row and is reported below as an empty name.
    for (const auto &row : writers_by_name)
        if (name != nullptr && std::strcmp(row.name, name) == 0)
            return select_writer(h, row.description, row.setter);
    kofrel_set_error(h, EINVAL, "No such format '%s'", name != nullptr ? name : "");
    return KOFREL_FATAL;
}
