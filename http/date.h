// HTTP dates. Responses get a Date written with the day of the month without
// a leading zero ("Thu, 7 Mar 2024 09:05:03 GMT"); the cache reads dates only
// in the strict RFC 1123 form with a two-digit day.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::http {

using Clock = std::chrono::system_clock;

// "Thu, 7 Mar 2024 09:05:03 GMT" for the given instant in UTC.
std::string FormatResponseDate(Clock::time_point t);
// "Thu, 07 Mar 2024 09:05:03 GMT".
std::string FormatRfc1123(Clock::time_point t);
// Reads "Sun, 06 Nov 1994 08:49:37 GMT": one of the seven day names (any
// letter case, not checked against the date) and a zone abbreviation
// ("GMT", "EST", "CEST"). nullopt when the text does not fit
// or the instant lies beyond the clock's range (about the years 1678 to 2262).
std::optional<Clock::time_point> ParseRfc1123(std::string_view s);

}  // namespace velkor::http
