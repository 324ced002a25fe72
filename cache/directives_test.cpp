#include "cache/directives.h"

#include <gtest/gtest.h>

#include <limits>

namespace velkor::cache {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDirectivesTest, Table) {
  struct Case {
    const char* name;
    std::vector<const char*> fields;  // Cache-Control values, in order
    Directives want;
  } cases[] = {
      {"plain", {"max-age=60"}, {{"max-age", "60"}}},
      {"spaces trimmed around pieces", {"  no-cache ,max-age=5 "}, {{"no-cache", ""}, {"max-age", "5"}}},
      {"names keep their case", {"Max-Age=60"}, {{"Max-Age", "60"}}},
      {"value kept exactly", {"max-age= 60"}, {{"max-age", " 60"}}},
      {"name trimmed, value not", {"max-age = 60"}, {{"max-age", " 60"}}},
      {"quotes kept", {"no-cache=\"Set-Cookie\""}, {{"no-cache", "\"Set-Cookie\""}}},
      {"further = parts dropped", {"a=1=2"}, {{"a", "1"}}},
      {"empty value", {"max-age="}, {{"max-age", ""}}},
      {"later piece wins", {"max-age=1, max-age=2"}, {{"max-age", "2"}}},
      {"empty pieces skipped", {",, ,"}, {}},
      {"tabs are not trimmed", {"\tno-store"}, {{"\tno-store", ""}}},
      {"only the first field counts", {"no-store", "max-age=60"}, {{"no-store", ""}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (const char* f : c.fields) h.Add("cache-control", f);
    EXPECT_EQ(parseDirectives(h), c.want);
  }
}

TEST(ParseDirectivesTest, ValueCountsAsPresent) {
  http::Headers h;
  h.Set("Cache-Control", "no-cache=Set-Cookie, private");
  auto d = parseDirectives(h);
  EXPECT_TRUE(HasDirective(d, "no-cache"));
  EXPECT_TRUE(HasDirective(d, "private"));
  EXPECT_FALSE(HasDirective(d, "no-store"));
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, DirectiveValues) {
  struct Case {
    const char* value;
    std::optional<int64_t> want_ns;
  } cases[] = {
      {"60", 60'000'000'000},
      {"0", 0},
      {"1.5", 1'500'000'000},
      {"-5", -5'000'000'000},
      {"+3", 3'000'000'000},
      {".5", 500'000'000},
      {"5.", 5'000'000'000},
      {"1m", 1'000'000},  // "1ms"
      {"1u", 1'000},      // "1us"
      {"1n", 1},          // "1ns"
      {"1m30", 90'000'000'000},  // "1m30s"
      {"1.0000000001", 1'000'000'000},  // below a nanosecond is dropped
      {"9223372036.854775807", kMax},
      {"-9223372036.854775808", kMin},
      {"9223372036.854775808", std::nullopt},
      {"9223372037", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1h", std::nullopt},  // "1hs": "s" without a number
      {"\"60\"", std::nullopt},
      {" 60", std::nullopt},
      {"60 ", std::nullopt},
      {"6 0", std::nullopt},
      {"1x", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = DirectiveDuration(c.value);
    ASSERT_EQ(got.has_value(), c.want_ns.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want_ns);
    }
  }
}

TEST(DurationTest, Notation) {
  struct Case {
    const char* text;
    std::optional<int64_t> want_ns;
  } cases[] = {
      {"1h30m", 5'400'000'000'000},
      {"2h45m30.5s", 9'930'500'000'000},
      {"1.5h", 5'400'000'000'000},
      {"300ms", 300'000'000},
      {"-1m1s", -61'000'000'000},
      {"2562047h47m16.854775807s", kMax},
      {"2562047h47m16.854775808s", std::nullopt},
      {"0", 0},
      {"-0", 0},
      {"1", std::nullopt},  // a unit is needed; directive values get "s" appended
      {"s", std::nullopt},
      {"1ss", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_EQ(got.has_value(), c.want_ns.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want_ns);
    }
  }
}

}  // namespace
}  // namespace velkor::cache
