/*
 * The state check at the top of nearly every public call.  Misuse of the
 * interface (a wrong handle kind, a call in the wrong state) is reported on
 * standard error and aborts: there is no caller to return an error to that
 * would not go on misusing the handle.
 */
#include <cstdlib>

#include "kofrel_private.h"

static const char *state_name(uint32_t bit) {
    switch (bit) {
    case KOFREL_STATE_NEW: return "new";
    case KOFREL_STATE_HEADER: return "header";
    case KOFREL_STATE_DATA: return "data";
    case KOFREL_STATE_EOF: return "eof";
    case KOFREL_STATE_CLOSED: return "closed";
    case KOFREL_STATE_FATAL: return "fatal";
    default: return "??";
    }
}

/* The set bits, lowest first, by name and separated by "/". */
static void write_state_list(uint32_t states) {
    bool first = true;
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((states & bit) == 0)
            continue;
        if (!first)
            kofrel::write_stderr("/");
        kofrel::write_stderr(state_name(bit));
        first = false;
    }
}

void kofrel::check_magic(kofrel_handle *h, uint32_t expected_magic, uint32_t allowed_states,
                         const char *function) {
    if (h == nullptr || h->magic != expected_magic) {
        kofrel::write_stderr("INTERNAL ERROR: Function ");
        kofrel::write_stderr(function);
        kofrel::write_stderr(" invoked with invalid struct kofrel structure.\n");
        std::abort();
    }
    if (allowed_states == KOFREL_STATE_ANY || (h->state & allowed_states) != 0)
        return;
    kofrel::write_stderr("INTERNAL ERROR: Function '");
    kofrel::write_stderr(function);
    kofrel::write_stderr("' invoked with archive structure in state '");
    write_state_list(h->state);
    kofrel::write_stderr("', should be in state '");
    write_state_list(allowed_states);
    kofrel::write_stderr("'\n");
    std::abort();
}
