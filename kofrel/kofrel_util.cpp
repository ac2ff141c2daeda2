/*
 * Version queries, the error record, the fatal-error exit, the option-string
 * scanner and the calls dispatched through a handle's operation table.
 */
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "kofrel_private.h"

/* ---- Version ---------------------------------------------------------- */

extern "C" int kofrel_version_number(void) { return KOFREL_VERSION_NUMBER; }
extern "C" const char *kofrel_version_string(void) { return KOFREL_VERSION_STRING; }
extern "C" int kofrel_version_stamp(void) { return KOFREL_VERSION_NUMBER; }
extern "C" const char *kofrel_version(void) { return KOFREL_VERSION_STRING; }
extern "C" int kofrel_api_version(void) { return KOFREL_API_VERSION; }
extern "C" int kofrel_api_feature(void) { return KOFREL_API_FEATURE; }

/* ---- Fatal exit -------------------------------------------------------- */

/* Plain writes to descriptor 2: this runs when memory is gone. */
static void write_fully_to_stderr(const char *text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(2, text, left);
        if (n < 1) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void __kofrel_errx(int status, const char *message) {
    write_fully_to_stderr("Fatal Internal Error in kofrel: ");
    write_fully_to_stderr(message);
    write_fully_to_stderr("\n");
    std::exit(status);
}
