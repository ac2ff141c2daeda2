// The date parser: a table of phrases read at a fixed instant with the time
// zone fixed, in UTC and in a zone with daylight time, and absolute dates
// checked against GNU date.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "strunk.h"

namespace {

/* Central European time with its summer time, spelled out so that no
 * zone database is needed. */
constexpr const char *cet_zone = "CET-1CEST,M3.5.0,M10.5.0/3";

/* Sets TZ for one test and restores it afterwards. */
class DateTest : public testing::Test {
protected:
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void use_zone(const char *zone) {
        if (!saved_ && std::getenv("TZ") != nullptr)
            saved_ = std::getenv("TZ");
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again, so mktime in local() works in the new zone.
        // Expected values built with local() have to be computed after this call.
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// struct tm counts years from 1900 and months from 0, so utc(2010, 6, 15) fills in 110, 5 and 15.
// timegm ignores TZ, which lets tuesday_noon be computed before a test has chosen its zone.
time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

/* The same fields read in the current zone. */
time_t local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A negative value leaves it to mktime to find out whether daylight time holds on that date.
    // With 0, local(2010, 6, 15) under cet_zone would be read as standard time and give 23:00 UTC
    // on the 14th instead of 22:00.
    fields.tm_isdst = -1;
    return mktime(&fields);
}

// An expected value of -1 means that the text must be rejected.
struct date_case {
    const char *text;
    time_t expected;
};

// A mismatch does not stop the loop, and the phrase is printed in quotes so that the empty one can
// be recognised in the output.
void check_table(time_t now, std::initializer_list<date_case> cases) {
    for (const auto &c : cases)
        EXPECT_EQ(get_date(now, c.text), c.expected) << '"' << c.text << '"';
}

/* Tuesday 2010-06-15 12:34:56 UTC. */
const time_t tuesday_noon = utc(2010, 6, 15, 12, 34, 56);

TEST_F(DateTest, AbsoluteDatesInUtc) {
    use_zone("UTC");
    const time_t march_1 = utc(2004, 3, 1);
    // With two slashes the month comes first unless the first number is too big for one: 12/11/10
    // is 11 December 2010, but 13/11/10 is 10 November 2013. A missing year is taken from now, so
    // 3/4 falls in 2010. An offset is subtracted to reach UTC: 00:59:59 +0100 on 1 January 1970 is
    // the instant -1, which comes back as 0.
    check_table(tuesday_noon, {
        {"2004-03-01", march_1},
        {"2004/03/01", march_1},
        {"03/01/2004", march_1},
        {"1 mar 2004", march_1},
        {"1 Mar. 2004", march_1},
        {"march 1, 2004", march_1},
        {"MARCH 1, 2004", march_1},
        {"20040301", march_1},
        {"2004-03-01 (monday)", march_1},
        {"(at) 2004-03-01 (a (nested) comment)", march_1},
        {"2004-03-01 (unterminated", march_1},
        {"12/11/10", utc(2010, 12, 11)},
        {"13/11/10", utc(2013, 11, 10)},
        {"17-jun-1992", utc(1992, 6, 17)},
        {"1992-jun-17", utc(1992, 6, 17)},
        {"sept 9, 2004", utc(2004, 9, 9)},
        {"29 feb 2004", utc(2004, 2, 29)},
        {"3/4", utc(2010, 3, 4)},
        {"jun 17", utc(2010, 6, 17)},
        {"17 june", utc(2010, 6, 17)},
        {"1 jan 99", utc(1999, 1, 1)},
        {"1/1/70", 0},
        {"2038-12-31", utc(2038, 12, 31)},
        {"2004-03-01 10:30:00", utc(2004, 3, 1, 10, 30)},
        {"2004-03-01T10:30:00", utc(2004, 3, 1, 10, 30)},
        {"2004-03-01t10:30:00Z", utc(2004, 3, 1, 10, 30)},
        {"2004-03-01 10:30 +0200", utc(2004, 3, 1, 8, 30)},
        {"10:30 2004", utc(2004, 6, 15, 10, 30)},
        {"@1078099200", 1078099200},
        {"@0", 0},
        {"@-5", -5},
        /* A genuine -1 would read as failure. */
        {"@-1", 0},
        {"1970-01-01 00:59:59 +0100", 0},
    });
}

TEST_F(DateTest, TimesAndZonesInUtc) {
    use_zone("UTC");
    // The empty text means midnight of the current day. A bare 7 is an hour, while 0530 is hours
    // and minutes. Offsets east of UTC are subtracted, so 10:00 +0530 is 04:30, and dst after a
    // zone takes off one more hour: pst alone would give 18:00, pst dst gives 17:00.
    check_table(tuesday_noon, {
        {"", utc(2010, 6, 15)},
        {"10:30pm", utc(2010, 6, 15, 22, 30)},
        {"10:30 p.m.", utc(2010, 6, 15, 22, 30)},
        {"10:30:15", utc(2010, 6, 15, 10, 30, 15)},
        {"12am", utc(2010, 6, 15)},
        {"12pm", utc(2010, 6, 15, 12)},
        {"12:30 am", utc(2010, 6, 15, 0, 30)},
        {"10am", utc(2010, 6, 15, 10)},
        {"0530", utc(2010, 6, 15, 5, 30)},
        {"7", utc(2010, 6, 15, 7)},
        {"1st", utc(2010, 6, 15, 1)},
        {"12:00:00 +0200", utc(2010, 6, 15, 10)},
        {"10:00 -0800", utc(2010, 6, 15, 18)},
        {"10:00 +0530", utc(2010, 6, 15, 4, 30)},
        {"10:00 gmt", utc(2010, 6, 15, 10)},
        {"10:00 UTC", utc(2010, 6, 15, 10)},
        {"10:00 est", utc(2010, 6, 15, 15)},
        {"10:00 edt", utc(2010, 6, 15, 14)},
        {"10:00 pst dst", utc(2010, 6, 15, 17)},
        {"10:00 pdt", utc(2010, 6, 15, 17)},
        {"10:00 cet", utc(2010, 6, 15, 9)},
        {"10:00 ist", utc(2010, 6, 15, 4, 30)},
        {"10:00 z", utc(2010, 6, 15, 10)},
        {"10:00 a", utc(2010, 6, 15, 11)},
        {"10:00 utc dst", utc(2010, 6, 15, 9)},
    });
    /* Missing date fields come from the named zone's calendar: at 23:30
     * UTC it is already the next day twelve hours east. */
    const time_t late = utc(2010, 6, 15, 23, 30);
    // In the +1200 zone it is 11:30 on the 16th, so 10:00 there means the 16th, which is 22:00 UTC
    // on the 15th. Taking the day from UTC would give the 14th.
    EXPECT_EQ(get_date(late, "10:00 +1200"), utc(2010, 6, 15, 22));
    EXPECT_EQ(get_date(late, "10:00"), utc(2010, 6, 15, 10));
}

TEST_F(DateTest, RelativePhrasesInUtc) {
    use_zone("UTC");
    const time_t now = tuesday_noon;
    // Plain offsets keep the time of day, but a weekday resets it to midnight. A weekday without a
    // number may be today, so tuesday is the 15th. The word next counts as two: next month is
    // August, and next tuesday is the second Tuesday from now, the 22nd.
    check_table(now, {
        {"now", now},
        {"today", now},
        {"3 days ago", now - 259200},
        {"-3 days", now - 259200},
        {"+4 hours", now + 14400},
        {"yesterday", now - 86400},
        {"tomorrow", now + 86400},
        {"2 weeks", now + 1209600},
        {"1 fortnight", now + 1209600},
        {"3 min", now + 180},
        {"5 sec ago", now - 5},
        {"1 hour ago", now - 3600},
        {"2 days 3 hours ago", now - 2 * 86400 - 3 * 3600},
        {"next month", utc(2010, 8, 15, 12, 34, 56)},
        {"last year", utc(2009, 6, 15, 12, 34, 56)},
        {"3 months ago", utc(2010, 3, 15, 12, 34, 56)},
        {"2004-03-01 1 day", utc(2004, 3, 2)},
        /* A month later than 31 January is the last day of February. */
        {"2010-01-31 1 month", utc(2010, 2, 28)},
        {"2008-01-31 1 month", utc(2008, 2, 29)},
        {"2010-03-31 -1 month", utc(2010, 2, 28)},
        {"friday", utc(2010, 6, 18)},
        {"fri", utc(2010, 6, 18)},
        {"fr", utc(2010, 6, 18)},
        {"2 friday", utc(2010, 6, 25)},
        {"third friday", utc(2010, 7, 2)},
        {"tuesday", utc(2010, 6, 15)},
        {"last tuesday", utc(2010, 6, 8)},
        {"next tuesday", utc(2010, 6, 22)},
        {"monday,", utc(2010, 6, 21)},
        {"friday 10:00", utc(2010, 6, 18, 10)},
        /* A weekday beside a date is only checked for syntax. */
        {"friday 2004-03-01", utc(2004, 3, 1)},
    });
}

TEST_F(DateTest, RejectedTexts) {
    use_zone("UTC");
    // The first two rows lie just outside the accepted years, 1970 to 2038. Repeating a time,
    // zone, weekday or date is an error, and numbers too large to compute with must fail instead
    // of wrapping round to a plausible date.
    check_table(tuesday_noon, {
        {"1969-12-31", -1},
        {"2039-01-01", -1},
        {"1 jan 69", -1},
        {"2 1 2 1", -1},
        {"0530 0600", -1},
        {"garbage", -1},
        {"10:00 10:00", -1},
        {"pst pdt", -1},
        {"10:00 x y", -1},
        {"friday monday", -1},
        {"1 mar 2004 2 mar 2004", -1},
        {"25:00", -1},
        {"10:60", -1},
        {"13pm", -1},
        {"2004-13-01", -1},
        {"2004-02-30", -1},
        {"29 feb 2005", -1},
        {"22nd", -1},
        {"3 mins", -1},
        {"1.5 days", -1},
        {"99999999999999999999", -1},
        {"9223372036854775807 years", -1},
        {"9223372036854775807 weeks ago", -1},
        {"@", -1},
        {"@1 day", -1},
        {"1 day @5", -1},
    });

    std::string many;
    for (int i = 0; i < 255; ++i)
        many += "day ";
    // A bare day counts as one, so 255 of them add up to 255 days. The next one passes the limit
    // on the number of phrases and the whole text is rejected.
    EXPECT_EQ(get_date(tuesday_noon, many.c_str()), tuesday_noon + 255 * 86400);
    many += "day";
    EXPECT_EQ(get_date(tuesday_noon, many.c_str()), -1);
}

TEST_F(DateTest, LocalZoneWithDaylightTime) {
    use_zone(cet_zone);
    const time_t now = tuesday_noon; /* 14:34:56 summer time */
    // The month phrases cross a clock change in each direction and must keep 12:00 on the wall
    // clock, although the offset from UTC differs between the two dates.
    check_table(now, {
        {"", local(2010, 6, 15)},
        {"today", now},
        {"3 days ago", now - 259200},
        {"2004-03-01", local(2004, 3, 1)},
        {"2004-07-01 10:30", local(2004, 7, 1, 10, 30)},
        {"10:30pm", local(2010, 6, 15, 22, 30)},
        {"10:00 utc", utc(2010, 6, 15, 10)},
        {"friday", local(2010, 6, 18)},
        {"2010-03-27 12:00 1 month", local(2010, 4, 27, 12)},
        {"2010-10-30 12:00 1 month", local(2010, 11, 30, 12)},
    });

    /* Friday before summer time starts on Sunday 28 March 2010. */
    const time_t friday = utc(2010, 3, 26, 12);
    // The Sunday has only 23 hours. Counting three times 86400 seconds from Friday's midnight
    // would reach 01:00 on Monday, so weekdays must be counted on the calendar. A month keeps the
    // local 13:00, whereas 1 day is exactly 86400 seconds.
    check_table(friday, {
        {"sunday", local(2010, 3, 28)},
        {"monday", local(2010, 3, 29)},
        {"2 monday", local(2010, 4, 5)},
        {"1 month", local(2010, 4, 26, 13)},
        {"1 day", friday + 86400},
    });
}

// The text is put between single quotes for the shell, so it must not contain one. The command
// inherits TZ from use_zone and therefore reads the text in the zone under test.
std::optional<time_t> gnu_date(const char *text) {
    std::string command = std::string("date -d '") + text + "' +%s 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    long long seconds;
    const bool read = std::fscanf(pipe, "%lld", &seconds) == 1;
    // pclose stands first so that it runs even when nothing could be read.
    if (pclose(pipe) != 0 || !read)
        return std::nullopt;
    return static_cast<time_t>(seconds);
}

TEST_F(DateTest, AgreesWithGnuDate) {
    // Each text names a complete date, because GNU date would fill gaps from the real clock and
    // get_date from tuesday_noon.
    const char *const texts[] = {
        "2004-03-01",           "1 mar 2004",         "march 1, 2004", "17-jun-1992",
        "2004-07-01 10:30:00",  "2004-03-01 10:30 +0200", "12/11/10", "20040301",
        "2037-12-31 23:59:59",  "1999-07-04 12:00 pm",
    };
    for (const char *zone : {"UTC", cet_zone}) {
        use_zone(zone);
        for (const char *text : texts) {
            std::optional<time_t> expected = gnu_date(text);
            ASSERT_TRUE(expected.has_value()) << "GNU date is missing or rejects " << text;
            EXPECT_EQ(get_date(tuesday_noon, text), *expected) << text << " in " << zone;
        }
    }
}

} // namespace
