#include "http/url.h"

#include <gtest/gtest.h>

namespace velkor::http {
namespace {

TEST(UrlTest, ParseAndWriteBack) {
  struct Case {
    const char* target;
    bool connect;
    const char* scheme;
    const char* host;
    const char* path;
    const char* string;
  } cases[] = {
      {"http://example.com/a?b=1", false, "http", "example.com", "/a", "http://example.com/a?b=1"},
      {"HTTP://Example.com:8080/", false, "http", "Example.com:8080", "/", "http://Example.com:8080/"},
      {"http://example.com", false, "http", "example.com", "", "http://example.com"},
      {"http://example.com/x?", false, "http", "example.com", "/x", "http://example.com/x?"},
      {"/index.html", false, "", "", "/index.html", "/index.html"},
      {"example.com:443", true, "", "example.com:443", "", "//example.com:443"},
      {"http://u:secret@h/p", false, "http", "h", "/p", "http://u:secret@h/p"},
      {"http://h/a%2Fb%20c", false, "http", "h", "/a%2Fb%20c", "http://h/a%2Fb%20c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = ParseRequestTarget(c.target, c.connect);
    ASSERT_TRUE(u.ok()) << u.error().text;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->String(), c.string);
  }
}

TEST(UrlTest, RedactedMasksOnlyThePassword) {
  auto u = ParseRequestTarget("http://user:pw@h:1/p?q", false);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@h:1/p?q");
  auto v = ParseRequestTarget("http://user@h/p", false);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Redacted(), "http://user@h/p");
}

TEST(UrlTest, Rejects) {
  for (const char* bad : {"", "ftp:/x", "://x", "1http://x/", "http://x/\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRequestTarget(bad, false).ok());
  }
}

}  // namespace
}  // namespace velkor::http
