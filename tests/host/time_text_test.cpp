/*
 * A table test of UtilsGetTimevalByUtcTimeString: which UTC date-time texts it accepts and the
 * seconds and microseconds it gives for them. Accepted texts have a space or T between date and
 * time, an optional fraction of up to nine digits cut to microseconds, and an optional single Z.
 * Offsets, doubled or missing separators, one-digit fields, dates before 1970, impossible calendar
 * dates and a null output are all refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/host_services.h"

TEST(UtcTimeText, AcceptedAndRefusedTexts)
{
    // Worked example: 2021-01-01 is 1609459200; the 62 days up to March 4 add 5356800 and 05:06:07
    // adds 18367, giving 1614834367. ".123456789" becomes 123456 microseconds, cut and not
    // rounded; 2000 is a leap year but 1900 is not.
    struct Case {
        const char* text;
        bool ok;
        long seconds;
        long micros;
    } cases[] = {
        {"1970-01-01 00:00:00", true, 0, 0},
        {"2021-03-04 05:06:07", true, 1614834367, 0},
        {"2021-03-04T05:06:07", true, 1614834367, 0},
        {"2021-03-04T05:06:07Z", true, 1614834367, 0},
        {"2021-03-04 05:06:07.5", true, 1614834367, 500000},
        {"2021-03-04 05:06:07.123456789Z", true, 1614834367, 123456},
        {"2024-02-29 23:59:59", true, 1709251199, 0},
        {"2000-02-29 00:00:00", true, 951782400, 0},
        {"1969-12-31 23:59:59", false, 0, 0},
        {"2023-02-29 00:00:00", false, 0, 0},
        {"1900-02-29 00:00:00", false, 0, 0},
        {"2021-04-31 00:00:00", false, 0, 0},
        {"2021-13-01 00:00:00", false, 0, 0},
        {"2021-00-01 00:00:00", false, 0, 0},
        {"2021-01-00 00:00:00", false, 0, 0},
        {"2021-01-01 24:00:00", false, 0, 0},
        {"2021-01-01 00:60:00", false, 0, 0},
        {"2021-01-01 00:00:60", false, 0, 0},
        {"2021-01-01 00:00:00.", false, 0, 0},
        {"2021-01-01 00:00:00.1234567890", false, 0, 0},
        {"2021-01-01 00:00:00ZZ", false, 0, 0},
        {"2021-01-01 00:00:00+08:00", false, 0, 0},
        {"2021-01-01  00:00:00", false, 0, 0},
        {"2021-1-01 00:00:00", false, 0, 0},
        {"2021/01/01 00:00:00", false, 0, 0},
        {" 2021-01-01 00:00:00", false, 0, 0},
        {"2021-01-01", false, 0, 0},
        {"", false, 0, 0},
        {"1614834367", false, 0, 0},
    };
    for (const Case& c : cases) {
        // The value is zeroed on each pass, and its fields are checked only for accepted texts.
        struct timeval value = {};
        EXPECT_EQ(UtilsGetTimevalByUtcTimeString(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value.tv_sec, c.seconds) << c.text;
            EXPECT_EQ(value.tv_usec, c.micros) << c.text;
        }
    }
    EXPECT_FALSE(UtilsGetTimevalByUtcTimeString("2021-03-04 05:06:07", nullptr));
}
