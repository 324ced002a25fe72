#include "http/date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace velkor::http {
namespace {

Clock::time_point At(time_t t) { return Clock::from_time_t(t); }

TEST(DateTest, ResponseDateHasOneDigitDay) {
  // 2024-03-07 09:05:03 UTC
  EXPECT_EQ(FormatResponseDate(At(1709802303)), "Thu, 7 Mar 2024 09:05:03 GMT");
  EXPECT_EQ(FormatRfc1123(At(1709802303)), "Thu, 07 Mar 2024 09:05:03 GMT");
  EXPECT_EQ(FormatResponseDate(At(1710324000)), "Wed, 13 Mar 2024 10:00:00 GMT");
}

TEST(DateTest, ParseRfc1123) {
  struct Case {
    const char* in;
    bool ok;
    time_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"sun, 06 nov 1994 08:49:37 UTC", true, 784111777},
      // Any of the seven day names in any letter case, not checked against
      // the date (6 Nov 1994 was a Sunday); three other letters are no day.
      {"MON, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"wed, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", false, 0},
      {"Su1, 06 Nov 1994 08:49:37 GMT", false, 0},
      // The zone is an abbreviation: three upper-case letters, or four or
      // five ending in T; one the local zone does not use means offset 0.
      {"Sun, 06 Nov 1994 08:49:37 XYZ", true, 784111777},
      {"Sun, 06 Nov 1994 08:49:37 ACWST", true, 784111777},
      {"Sun, 06 Nov 1994 08:49:37 gmt", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 Gmt", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GM", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMTX", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 ABCDEFGH", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 +0000", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT+1", false, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", false, 0},
      {"Sun Nov  6 08:49:37 1994", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", false, 0},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false, 0},
      // Beyond what the clock can hold (it counts nanoseconds in 64 bits).
      {"Fri, 31 Dec 9999 23:59:59 GMT", false, 0},
      {"Mon, 01 Jan 1000 00:00:00 GMT", false, 0},
      {"Fri, 11 Apr 2262 23:47:17 GMT", false, 0},
      {"Fri, 11 Apr 2262 23:47:16 GMT", true, 9223372036},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRfc1123(c.in);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(Clock::to_time_t(*t), c.want);
    }
  }
}

// The seconds are computed from the calendar directly; the C library's
// timegm is the reference, across leap years, century years and month ends.
TEST(DateTest, ParseRfc1123AgreesWithTimegmAcrossTheCalendar) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int year : {1800, 1899, 1900, 1968, 1969, 1970, 1972, 2000, 2024, 2038, 2100, 2199}) {
    for (int month = 0; month < 12; ++month) {
      struct tm next = {};
      next.tm_year = year - 1900;
      next.tm_mon = month + 1;
      next.tm_mday = 0;  // the last day of `month`
      timegm(&next);
      for (int day : {1, 2, 28, next.tm_mday}) {
        char text[64];
        std::snprintf(text, sizeof text, "Mon, %02d %s %04d 23:59:58 GMT", day, kMonths[month], year);
        SCOPED_TRACE(text);
        struct tm tm = {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month;
        tm.tm_mday = day;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
        auto t = ParseRfc1123(text);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(Clock::to_time_t(*t), timegm(&tm));
      }
    }
  }
}

}  // namespace
}  // namespace velkor::http
