#include "cache/directives.h"

#include <cstdint>
#include <limits>

namespace velkor::cache {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return 60ULL * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Directives parseDirectives(const http::Headers& h) {
  Directives out;
  std::string_view value = h.Get("Cache-Control");
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = TrimSpaces(value.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.insert_or_assign(std::string(piece), std::string());
      continue;
    }
    // The value is the text between the first and the second "=", exactly
    // as written: "max-age= 60" keeps its space and so reads as no duration.
    std::string_view name = TrimSpaces(piece.substr(0, eq));
    std::string_view rest = piece.substr(eq + 1);
    size_t eq2 = rest.find('=');
    if (eq2 != std::string_view::npos) rest = rest.substr(0, eq2);
    out.insert_or_assign(std::string(name), std::string(rest));
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  // The magnitude may reach 2^63 for a negative total.
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  unsigned __int128 total = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return std::nullopt;
    // Whole part.
    unsigned __int128 whole = 0;
    size_t i = 0;
    bool any_digit = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > limit) return std::nullopt;
      any_digit = true;
    }
    // Fraction: digits beyond what 128 bits can scale are dropped, which
    // only truncates below a nanosecond.
    unsigned __int128 frac = 0;
    unsigned __int128 scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        any_digit = true;
        if (scale < static_cast<unsigned __int128>(1000000000000000000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!any_digit) return std::nullopt;
    size_t u = i;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') ++u;
    uint64_t unit = UnitNanos(s.substr(i, u - i));
    if (unit == 0) return std::nullopt;
    if (whole > limit / unit) return std::nullopt;
    unsigned __int128 group = whole * unit + frac * unit / scale;
    total += group;
    if (total > limit) return std::nullopt;
    s.remove_prefix(u);
  }
  if (neg) {
    if (total == static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) {
      return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    }
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<std::chrono::nanoseconds> DirectiveDuration(std::string_view value) {
  std::string text(value);
  text += 's';
  return ParseDuration(text);
}

}  // namespace velkor::cache
