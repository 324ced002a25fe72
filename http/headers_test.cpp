#include "http/headers.h"

#include <gtest/gtest.h>

#include "http/status.h"

namespace velkor::http {
namespace {

TEST(CanonicalNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-session-no", "X-Session-No"},
      {"etag", "Etag"},                 {"a--b", "A--B"},                     {"bad name", "bad name"},
      {"x-varied-accept-encoding", "X-Varied-Accept-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalName(c.in), c.want);
  }
}

TEST(HeadersTest, CaseInsensitiveOrderedValues) {
  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("X-One", "1");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  ASSERT_EQ(h.Values("set-cookie").size(), 2u);
  EXPECT_EQ(h.Values("set-cookie")[1], "b=2");
  EXPECT_EQ(h.entries()[0].first, "Set-Cookie");
  h.Set("set-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string>{"c=3"});
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_EQ(h.SortedNames(), std::vector<std::string>{"X-One"});
}

TEST(SplitListTest, TrimsAndSkipsEmpty) {
  EXPECT_EQ(SplitList(" a, b ,,\tc\t,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("").empty());
}

TEST(ReasonPhraseTest, KnownAndUnknown) {
  EXPECT_STREQ(ReasonPhrase(200), "OK");
  EXPECT_STREQ(ReasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_STREQ(ReasonPhrase(418), "I'm a teapot");
  EXPECT_STREQ(ReasonPhrase(299), "");
  EXPECT_STREQ(ReasonPhrase(509), "");
}

}  // namespace
}  // namespace velkor::http
