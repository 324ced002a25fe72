#include "http/date.h"

#include <cstdio>
#include <ctime>

#include "http/headers.h"

namespace velkor::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct tm UtcFields(Clock::time_point t) {
  time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm;
  gmtime_r(&secs, &tm);
  return tm;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (EqualsIgnoreCase(m, kMonths[i])) return i;
  }
  return -1;
}

bool IsDayName(std::string_view d) {
  for (const char* name : kDays) {
    if (EqualsIgnoreCase(d, name)) return true;
  }
  return false;
}

// A time zone abbreviation as zones are named: three upper-case letters
// ("GMT", "EST"), or four or five ending in the T of "time" ("CEST",
// "ACWST"). Lower case, digits, offsets and longer words are no zone.
bool IsZoneAbbreviation(std::string_view z) {
  if (z.size() < 3 || z.size() > 5) return false;
  for (char c : z) {
    if (c < 'A' || c > 'Z') return false;
  }
  return z.size() == 3 || z.back() == 'T';
}

int DaysInMonth(int year, int month0) {
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : kDaysIn[month0];
}

}  // namespace

std::string FormatResponseDate(Clock::time_point t) {
  struct tm tm = UtcFields(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatRfc1123(Clock::time_point t) {
  struct tm tm = UtcFields(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Clock::time_point> ParseRfc1123(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 MST": fixed positions up to the zone.
  if (s.size() < 26) return std::nullopt;
  // The day name must be a day's name, though it is not checked against
  // the date.
  if (!IsDayName(s.substr(0, 3)) || s[3] != ',' || s[4] != ' ') return std::nullopt;
  int day, year, hour, min, sec;
  if (!Digits(s, 5, 2, day) || s[7] != ' ') return std::nullopt;
  int month = MonthIndex(s.substr(8, 3));
  if (month < 0 || s[11] != ' ') return std::nullopt;
  if (!Digits(s, 12, 4, year) || s[16] != ' ') return std::nullopt;
  if (!Digits(s, 17, 2, hour) || s[19] != ':') return std::nullopt;
  if (!Digits(s, 20, 2, min) || s[22] != ':') return std::nullopt;
  if (!Digits(s, 23, 2, sec) || s[25] != ' ') return std::nullopt;
  std::string_view zone = s.substr(26);
  if (!IsZoneAbbreviation(zone)) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  // Seconds since 1970 by the proleptic Gregorian calendar: what timegm
  // computes for a valid date, without its normalising of the fields.
  const int64_t y = month < 2 ? year - 1 : year;  // years begin in March here
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t day_of_year = (153 * (month < 2 ? month + 10 : month - 2) + 2) / 5 + day - 1;  // month counts from 0
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days = era * 146097 + day_of_era - 719468;
  time_t as_utc = static_cast<time_t>(days * 86400 + hour * 3600 + min * 60 + sec);
  long offset = 0;  // NOLINT(runtime/int): tm_gmtoff's type
  if (zone != "GMT" && zone != "UTC") {
    // Another abbreviation takes the offset the local zone uses under that
    // name at that moment, or zero when the local zone does not use it.
    for (long probe : {0L, 12L * 3600, -12L * 3600}) {  // NOLINT(runtime/int)
      time_t at = as_utc + probe;
      struct tm local;
      localtime_r(&at, &local);
      if (local.tm_zone != nullptr && zone == local.tm_zone) {
        offset = local.tm_gmtoff;
        break;
      }
    }
  }
  // The clock counts nanoseconds in 64 bits: an instant it cannot hold
  // would wrap around into another one.
  const int64_t secs = static_cast<int64_t>(as_utc) - offset;
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return Clock::time_point(std::chrono::seconds(secs));
}

}  // namespace velkor::http
