/*
 * Fuzz target: the free-form date parser, get_date.
 *
 * Input: one control byte, then the date text (up to its first NUL).
 * Bits 0-2 of the control byte choose the current time from a table of
 * instants (the epoch, ordinary dates, the edges of 32-bit time and a time
 * far out), bit 3 the time zone: UTC or a zone with daylight time, so that
 * both the plain and the daylight-saving paths of the computation run.
 *
 * The parser must return a time or -1 for every text without faults;
 * asking twice must give the same answer.
 */
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "strunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static constexpr time_t instants[] = {
        0, 1, 1234567890, 1700000000, 2147483647, 2147483648LL, -2147483648LL, 253402300799LL,
    };
    static const char *const zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0"};
    if (size == 0)
        return 0;
    const time_t now = instants[data[0] & 7];
    const char *zone = zones[(data[0] >> 3) & 1];
    const char *current = std::getenv("TZ");
    if (current == nullptr || std::string(current) != zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const time_t first = get_date(now, text.c_str());
    if (get_date(now, text.c_str()) != first)
        abort();
    return 0;
}
