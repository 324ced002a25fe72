#include "redisstore/endpoints.h"

#include <gtest/gtest.h>

namespace velkor::redisstore {
namespace {

TEST(EndpointsTest, ParsesSeedLists) {
  struct Case {
    const char* value;
    std::vector<Endpoint> want;
  } cases[] = {
      {"redis://127.0.0.1:6379", {{"127.0.0.1", 6379}}},
      {"redis://a:1,b.example:65535/", {{"a", 1}, {"b.example", 65535}}},
      {"redis://[::1]:7000,10.0.0.2:7001", {{"::1", 7000}, {"10.0.0.2", 7001}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseRedisUrl(c.value);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ((Endpoint{"::1", 7000}).Name(), "[::1]:7000");
}

TEST(EndpointsTest, RefusesWhatItCannotHonour) {
  const char* bad[] = {
      "",
      "127.0.0.1:6379",           // no scheme
      "rediss://127.0.0.1:6379",  // TLS is not supported
      "redis://",
      "redis://host",
      "redis://host:0",
      "redis://host:65536",
      "redis://host:12ab",
      "redis://:6379",
      "redis://a:1,",
      "redis://a:1,,b:2",
      "redis://user:pw@host:6379",  // a password would be ignored
      "redis://host:6379/2",        // so would a database number
      "redis://::1:6379",           // IPv6 needs brackets
      "redis://[::1:6379",
      "redis://ho st:1",
      "redis://host:1\n",
  };
  for (const char* v : bad) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(ParseRedisUrl(v).ok());
  }
}

}  // namespace
}  // namespace velkor::redisstore
