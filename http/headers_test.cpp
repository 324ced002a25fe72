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

// A name's values live inline while there is one and in a list from the
// second on; every step between the two forms must keep them all, in order.
TEST(HeadersTest, ValuesSurviveGrowingCopyingMovingAndReplacing) {
  Headers h;
  h.Add("Via", "1");
  ValueList one_copy = h.Values("Via");
  h.Add("Via", "2");
  h.Add("Via", "3");
  EXPECT_EQ(one_copy, std::vector<std::string>{"1"});
  EXPECT_EQ(h.Values("Via"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.Values("Via").back(), "3");

  Headers copy = h;
  Headers moved = std::move(h);
  EXPECT_EQ(copy.Values("Via"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(moved.Values("Via"), (std::vector<std::string>{"1", "2", "3"}));

  ValueList list{"a", "b"};
  ValueList taken = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a list moved from is empty
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));

  // Set after several values leaves exactly one, and the list grows again.
  moved.Set("via", "only");
  EXPECT_EQ(moved.Values("Via"), std::vector<std::string>{"only"});
  moved.Add("Via", "again");
  EXPECT_EQ(moved.Values("Via"), (std::vector<std::string>{"only", "again"}));
  EXPECT_TRUE(HasToken(moved.Values("Via"), "AGAIN"));
  EXPECT_FALSE(HasToken(moved.Values("Via"), "1"));
}

TEST(SplitListTest, TrimsAndSkipsEmpty) {
  EXPECT_EQ(SplitList(" a, b ,,\tc\t,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("").empty());
}

// What goes on the wire must read back as a field value: no control
// character but the tab survives, and the ends are trimmed.
TEST(CleanHeaderValueTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"v", "v"},
      {" \tv w\t ", "v w"},
      {"a\tb", "a\tb"},
      {"a\r\nb", "a  b"},
      {"\r\nv\r\n", "v"},
      {"a\x01" "b\x7f", "a b"},
      {std::string("a\0b", 3), "a b"},
      {"\x02\x1f", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes past ASCII are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = CleanHeaderValue(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(IsFieldValue(got));
  }
  Headers h;
  h.Add("X-A", "one\x01two");
  std::string lines;
  AppendHeaderLines(h, lines);
  EXPECT_EQ(lines, "X-A: one two\r\n");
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
