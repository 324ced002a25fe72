#include "cache/freshness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cache/vary.h"

namespace velkor::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kDate = 1709802303;  // Thu, 07 Mar 2024 09:05:03 GMT
const http::Clock::time_point kDateTime = http::Clock::from_time_t(kDate);
const char kDateText[] = "Thu, 07 Mar 2024 09:05:03 GMT";

std::string DateAt(int64_t offset_seconds) { return http::FormatRfc1123(http::Clock::from_time_t(kDate + offset_seconds)); }

http::Headers H(std::vector<std::pair<std::string, std::string>> fields) {
  http::Headers h;
  for (auto& [k, v] : fields) h.Add(k, v);
  return h;
}

TEST(HttpDateTest, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 784111777},
      {"sUN, 06 nOV 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 8:49:37 GMT", 784111777},  // the hour may have one digit
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Tue, 29 Feb 2100 00:00:00 GMT", std::nullopt},  // not a leap year
      {"Thu, 29 Feb 2400 00:00:00 GMT", 13574563200},
      // Either side of the years read in place rather than moved.
      {"Tue, 31 Dec 2199 23:59:59 GMT", 7258118399},
      {"Wed, 01 Jan 1800 00:00:00 GMT", -5364662400},
      {"Tue, 31 Dec 1799 23:59:59 GMT", -5364662401},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:9:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHttpDate(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(HttpDateTest, ZoneAbbreviationsFollowTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // EST is what the local zone uses in January: five hours behind.
  EXPECT_EQ(ParseHttpDate("Mon, 15 Jan 2024 12:00:00 EST"), 1705338000);
  // A name the local zone does not use counts as offset zero.
  EXPECT_EQ(ParseHttpDate("Mon, 15 Jan 2024 12:00:00 JST"), 1705320000);
  EXPECT_EQ(ParseHttpDate("Mon, 15 Jan 2024 12:00:00 GMT"), 1705320000);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(JudgeFreshnessTest, Table) {
  using V = FreshnessVerdict;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::pair<std::string, std::string>> request;
    nanoseconds age;
    V want;
  } cases[] = {
      {"max-age, young", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {}, seconds(30), V::kFresh},
      {"max-age, a nanosecond before the end",
       {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {}, seconds(60) - nanoseconds(1), V::kFresh},
      {"max-age, exactly its lifetime", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {}, seconds(60),
       V::kStale},
      {"no Date", {{"Cache-Control", "max-age=60"}}, {}, seconds(0), V::kStale},
      {"one-digit day", {{"Date", "Thu, 7 Mar 2024 09:05:03 GMT"}, {"Cache-Control", "max-age=60"}}, {}, seconds(0),
       V::kStale},
      {"a Date whose day name is no day's", {{"Date", "Xyz, 07 Mar 2024 09:05:03 GMT"}, {"Cache-Control", "max-age=60"}},
       {}, seconds(30), V::kStale},
      {"a Date whose zone is no abbreviation",
       {{"Date", "Thu, 07 Mar 2024 09:05:03 Greenwich"}, {"Cache-Control", "max-age=60"}}, {}, seconds(30), V::kStale},
      {"only-if-cached without Date", {}, {{"Cache-Control", "only-if-cached"}}, seconds(0), V::kFresh},
      {"only-if-cached, stored no-cache", {{"Cache-Control", "no-cache"}}, {{"Cache-Control", "only-if-cached"}},
       seconds(0), V::kStale},
      {"request no-cache beats only-if-cached", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}},
       {{"Cache-Control", "no-cache, only-if-cached"}}, seconds(0), V::kBypass},
      {"request no-cache with a value", {{"Date", kDateText}}, {{"Cache-Control", "no-cache=x"}}, seconds(0),
       V::kBypass},
      {"stored no-cache", {{"Date", kDateText}, {"Cache-Control", "max-age=60, no-cache"}}, {}, seconds(0), V::kStale},
      {"max-age beats Expires",
       {{"Date", kDateText}, {"Cache-Control", "max-age=10"}, {"Expires", DateAt(3600)}}, {}, seconds(10), V::kStale},
      {"max-age beats Expires, young",
       {{"Date", kDateText}, {"Cache-Control", "max-age=10"}, {"Expires", DateAt(3600)}}, {}, seconds(9), V::kFresh},
      {"Expires", {{"Date", kDateText}, {"Expires", DateAt(3600)}}, {}, seconds(3599), V::kFresh},
      {"Expires reached", {{"Date", kDateText}, {"Expires", DateAt(3600)}}, {}, seconds(3600), V::kStale},
      {"Expires far away", {{"Date", kDateText}, {"Expires", "Fri, 31 Dec 9999 23:59:59 GMT"}}, {},
       seconds(100LL * 365 * 86400), V::kFresh},
      {"Expires unreadable", {{"Date", kDateText}, {"Expires", "0"}}, {}, seconds(-10), V::kFresh},
      {"Expires unreadable, now", {{"Date", kDateText}, {"Expires", "0"}}, {}, seconds(0), V::kStale},
      {"no lifetime", {{"Date", kDateText}}, {}, seconds(0), V::kStale},
      {"Date ahead of the clock", {{"Date", kDateText}}, {}, seconds(-10), V::kFresh},
      {"bad max-age is no lifetime", {{"Date", kDateText}, {"Cache-Control", "max-age=soon"}}, {}, seconds(0),
       V::kStale},
      {"Max-Age is not max-age", {{"Date", kDateText}, {"Cache-Control", "Max-Age=60"}}, {}, seconds(1), V::kStale},
      {"max-age in a second field", {{"Date", kDateText}, {"Cache-Control", "public"}, {"Cache-Control", "max-age=60"}},
       {}, seconds(1), V::kStale},
      {"max-age= 60", {{"Date", kDateText}, {"Cache-Control", "max-age= 60"}}, {}, seconds(1), V::kStale},
      {"max-age=1m is a millisecond", {{"Date", kDateText}, {"Cache-Control", "max-age=1m"}}, {},
       std::chrono::microseconds(999), V::kFresh},
      {"max-age=1m, reached", {{"Date", kDateText}, {"Cache-Control", "max-age=1m"}}, {}, milliseconds(1), V::kStale},
      {"request max-age=0", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {{"Cache-Control", "max-age=0"}},
       seconds(0), V::kStale},
      {"request max-age longer", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}},
       {{"Cache-Control", "max-age=120"}}, seconds(90), V::kFresh},
      {"request max-age replaces Expires", {{"Date", kDateText}, {"Expires", DateAt(10)}},
       {{"Cache-Control", "max-age=120"}}, seconds(90), V::kFresh},
      {"request max-age unreadable", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}},
       {{"Cache-Control", "max-age=x"}}, seconds(0), V::kStale},
      {"max-stale without value", {{"Date", kDateText}}, {{"Cache-Control", "max-stale"}},
       seconds(10LL * 365 * 86400), V::kFresh},
      {"max-stale=30 inside", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {{"Cache-Control", "max-stale=30"}},
       seconds(89), V::kFresh},
      {"max-stale=30 past", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {{"Cache-Control", "max-stale=30"}},
       seconds(90), V::kStale},
      {"max-stale unreadable is ignored", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}},
       {{"Cache-Control", "max-stale=x"}}, seconds(61), V::kStale},
      {"min-fresh", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {{"Cache-Control", "min-fresh=20"}},
       seconds(39), V::kFresh},
      {"min-fresh past", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}}, {{"Cache-Control", "min-fresh=20"}},
       seconds(40), V::kStale},
      {"min-fresh unreadable is ignored", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}},
       {{"Cache-Control", "min-fresh=x"}}, seconds(59), V::kFresh},
      {"huge min-fresh does not wrap", {{"Date", kDateText}, {"Cache-Control", "max-age=60"}},
       {{"Cache-Control", "min-fresh=9223372036"}}, seconds(30), V::kStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeFreshness(H(c.stored), H(c.request), kDateTime + c.age), c.want);
  }
}

TEST(StaleOnErrorTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::pair<std::string, std::string>> request;
    nanoseconds age;
    bool want;
  } cases[] = {
      {"no directive", {{"Date", kDateText}}, {}, seconds(1), false},
      {"stored, no value, no Date", {{"Cache-Control", "stale-if-error"}}, {}, seconds(1), true},
      {"stored limit inside", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=60"}}, {}, seconds(59), true},
      {"stored limit reached", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=60"}}, {}, seconds(60), false},
      {"stored limit past", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=60"}}, {}, seconds(90), false},
      {"stored limit without Date", {{"Cache-Control", "stale-if-error=60"}}, {}, seconds(0), false},
      {"stored unreadable refuses before the request speaks", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=x"}},
       {{"Cache-Control", "stale-if-error"}}, seconds(0), false},
      {"request without value", {{"Date", kDateText}}, {{"Cache-Control", "stale-if-error"}}, seconds(1000), true},
      {"request widens", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=10"}},
       {{"Cache-Control", "stale-if-error=100"}}, seconds(50), true},
      {"request narrows", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=100"}},
       {{"Cache-Control", "stale-if-error=10"}}, seconds(50), false},
      {"request unreadable", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=100"}},
       {{"Cache-Control", "stale-if-error=x"}}, seconds(50), false},
      {"negative limit", {{"Date", kDateText}, {"Cache-Control", "stale-if-error=-5"}}, {}, seconds(-100), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staleOnErrorAllowed(H(c.stored), H(c.request), kDateTime + c.age), c.want);
  }
}

TEST(VaryTest, Agreement) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::vector<std::pair<std::string, std::string>> request;
    bool want;
  } cases[] = {
      {"no Vary", {}, {{"Accept-Language", "de"}}, true},
      {"same value", {{"Vary", "Accept-Language"}, {"X-Varied-Accept-Language", "de"}}, {{"Accept-Language", "de"}},
       true},
      {"other value", {{"Vary", "Accept-Language"}, {"X-Varied-Accept-Language", "de"}}, {{"Accept-Language", "en"}},
       false},
      {"request lacks it", {{"Vary", "Accept-Language"}, {"X-Varied-Accept-Language", "de"}}, {}, false},
      {"both empty", {{"Vary", "Accept-Language"}}, {}, true},
      {"names in any case", {{"Vary", " accept-language ,"}, {"X-Varied-Accept-Language", "de"}},
       {{"accept-language", "de"}}, true},
      {"every Vary field counts",
       {{"Vary", "Accept-Language"}, {"Vary", "Accept-Encoding"}, {"X-Varied-Accept-Language", "de"}},
       {{"Accept-Language", "de"}, {"Accept-Encoding", "gzip"}}, false},
      {"star always agrees", {{"Vary", "*"}}, {{"Accept-Language", "de"}}, true},
      {"first value of the request field", {{"Vary", "Accept"}, {"X-Varied-Accept", "a"}},
       {{"Accept", "a"}, {"Accept", "b"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varyAgrees(H(c.stored), H(c.request)), c.want);
  }
}

TEST(VaryTest, RecordVariedSetsNonEmptyRequestValues) {
  http::Headers answer = H({{"Vary", "accept-language, Accept-Encoding, *"}, {"X-Varied-Accept-Language", "old"}});
  RecordVaried(answer, H({{"Accept-Language", "de"}}));
  EXPECT_EQ(answer.Values("X-Varied-Accept-Language"), std::vector<std::string>{"de"});
  EXPECT_FALSE(answer.Has("X-Varied-Accept-Encoding"));
  EXPECT_FALSE(answer.Has("X-Varied-*"));
  // What was recorded agrees with the request that made it.
  EXPECT_TRUE(varyAgrees(answer, H({{"Accept-Language", "de"}})));
}

}  // namespace
}  // namespace velkor::cache
