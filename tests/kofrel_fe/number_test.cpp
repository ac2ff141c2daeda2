// Decimal text of 64-bit numbers: each text is a value of its own, so any
// number of them may stand in one call.  The digits of the whole range are
// checked in tests/tar/util_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "number.h"

namespace {

TEST(Decimal, SeveralTextsInOneCallStayApart) {
    char line[128];
    std::snprintf(line, sizeof line, "In: %s bytes; Out: %s bytes (%s)",
                  kofe::decimal(1234).c_str(), kofe::decimal(-5).c_str(),
                  kofe::decimal(INT64_MIN).c_str());
    EXPECT_STREQ(line, "In: 1234 bytes; Out: -5 bytes (-9223372036854775808)");
}

TEST(Decimal, ViewHoldsTheDigitsOnly) {
    struct {
        int64_t value;
        const char *text;
    } const cases[] = {{0, "0"}, {42, "42"}, {-1, "-1"}, {INT64_MAX, "9223372036854775807"}};
    for (const auto &c : cases) {
        const kofe::decimal_text text = kofe::decimal(c.value);
        EXPECT_EQ(std::string(text.view()), c.text);
        EXPECT_EQ(text.view().size(), std::string(c.text).size());
    }
}

} // namespace
