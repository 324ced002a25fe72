#include "cache/freshness.h"

#include <limits>
#include <string>

#include "cache/directives.h"

namespace velkor::cache {
namespace {

constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;
constexpr int64_t kSecondsPer400Years = 146097LL * 86400;

// Durations saturate instead of wrapping: a far "Expires" gives the longest
// lifetime, not a negative one.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

int64_t NowNanos(http::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// now minus a date given in whole seconds, in nanoseconds.
int64_t Since(http::Clock::time_point now, int64_t date_seconds) {
  return SatSub(NowNanos(now), SatMul(date_seconds, kNanosPerSecond));
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // The clock type holds nanoseconds and so covers only the years 1678 to
  // 2262. The Gregorian calendar repeats every 400 years, weekdays and leap
  // days included, so a year outside a safe window is moved into it for
  // parsing and the 400-year periods are added back afterwards.
  int64_t shift = 0;
  int year = 0;
  if (text.size() > 16) {
    bool digits = true;
    for (size_t i = 12; i < 16 && digits; ++i) {
      digits = text[i] >= '0' && text[i] <= '9';
      year = year * 10 + (text[i] - '0');
    }
    if (digits) shift = FloorDiv(year - 1800, 400);
  }
  // A one-digit hour reads too ("Sun, 06 Nov 1994 8:49:37 GMT"); only
  // minutes and seconds need two digits.
  const bool one_digit_hour = text.size() > 18 && text[17] >= '0' && text[17] <= '9' && text[18] == ':';
  std::optional<http::Clock::time_point> t;
  if (shift == 0 && !one_digit_hour) {
    t = http::ParseRfc1123(text);  // the usual date: read where it lies
  } else {
    std::string s(text);
    if (one_digit_hour) s.insert(17, 1, '0');
    if (shift != 0) s.replace(12, 4, std::to_string(year - shift * 400));
    t = http::ParseRfc1123(s);
  }
  if (!t) return std::nullopt;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  return secs + shift * kSecondsPer400Years;
}

FreshnessVerdict judgeFreshness(const http::Headers& stored, const http::Headers& request,
                                http::Clock::time_point now) {
  Directives req = parseDirectives(request);
  Directives resp = parseDirectives(stored);
  if (HasDirective(req, "no-cache")) return FreshnessVerdict::kBypass;
  if (HasDirective(resp, "no-cache")) return FreshnessVerdict::kStale;
  if (HasDirective(req, "only-if-cached")) return FreshnessVerdict::kFresh;
  auto date = ParseHttpDate(stored.Get("Date"));
  if (!date) return FreshnessVerdict::kStale;

  int64_t age = Since(now, *date);
  int64_t lifetime = 0;
  if (auto it = resp.find("max-age"); it != resp.end()) {
    auto d = DirectiveDuration(it->second);
    lifetime = d ? d->count() : 0;
  } else if (const std::string& expires = stored.Get("Expires"); !expires.empty()) {
    auto e = ParseHttpDate(expires);
    lifetime = e ? SatMul(*e - *date, kNanosPerSecond) : 0;
  }
  if (auto it = req.find("max-age"); it != req.end()) {
    auto d = DirectiveDuration(it->second);
    lifetime = d ? d->count() : 0;
  }
  if (auto it = req.find("min-fresh"); it != req.end()) {
    if (auto d = DirectiveDuration(it->second)) age = SatAdd(age, d->count());
  }
  if (auto it = req.find("max-stale"); it != req.end()) {
    if (it->second.empty()) return FreshnessVerdict::kFresh;
    if (auto d = DirectiveDuration(it->second)) age = SatSub(age, d->count());
  }
  return lifetime > age ? FreshnessVerdict::kFresh : FreshnessVerdict::kStale;
}

bool staleOnErrorAllowed(const http::Headers& stored, const http::Headers& request, http::Clock::time_point now) {
  int64_t limit = -1;
  for (const http::Headers* h : {&stored, &request}) {
    Directives d = parseDirectives(*h);
    auto it = d.find("stale-if-error");
    if (it == d.end()) continue;
    if (it->second.empty()) return true;
    auto dur = DirectiveDuration(it->second);
    if (!dur) return false;
    limit = dur->count();
  }
  if (limit < 0) return false;
  auto date = ParseHttpDate(stored.Get("Date"));
  if (!date) return false;
  return Since(now, *date) < limit;
}

}  // namespace velkor::cache
