// Cache-Control directives and the duration notation their values use.
//
// A directive map holds the directives of the first "Cache-Control" field of
// a header set, by exact name. A value is read as a duration by appending
// "s": a plain number counts seconds ("1.5" is 1.5 s), while "1m" reads as one
// millisecond, since "1ms" is what gets parsed.
// Thread-safety: pure functions over values.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace velkor::cache {

// Directive name (exact letter case) to value ("" when written without "=").
using Directives = std::map<std::string, std::string, std::less<>>;

// The directives of the first "Cache-Control" value of `h`. A later
// directive of the same name replaces an earlier one.
Directives parseDirectives(const http::Headers& h);

inline bool HasDirective(const Directives& d, std::string_view name) { return d.find(name) != d.end(); }

// Reads "[+-]group..." where a group is a decimal number with an optional
// fraction followed by a unit (ns, us, ms, s, m, h): "1h30m", "-1.5s".
// nullopt when the text does not fit the notation or the total does not fit
// a signed 64-bit count of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A directive's value as a duration: the value with "s" appended.
std::optional<std::chrono::nanoseconds> DirectiveDuration(std::string_view value);

}  // namespace velkor::cache
