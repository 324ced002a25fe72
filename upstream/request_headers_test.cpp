#include "upstream/request_headers.h"

#include <gtest/gtest.h>

namespace velkor::upstream {
namespace {

using Lines = std::vector<std::string>;

const std::string kUserAgent = "User-Agent: velkor/" VELKOR_VERSION;

http::Request Req(std::string method, std::vector<std::pair<std::string, std::string>> fields, int64_t length = 0,
                  std::string host = "example.test") {
  http::Request r;
  r.method = std::move(method);
  r.host = std::move(host);
  r.url.host = "url-host.test";
  r.content_length = length;
  for (auto& [name, value] : fields) r.headers.Add(name, value);
  return r;
}

TEST(ComposeRequestHeaders, Table) {
  // libcurl's own lines, each switched off by an empty override.
  const Lines kOverrides = {"Accept:", "Expect:", "Content-Type:", "Proxy-Connection:"};
  auto with = [](Lines head, const Lines& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    http::Request req;
    Lines want;
  };
  Case cases[] = {
      {"bare GET: Host, our User-Agent, gzip and the overrides", Req("GET", {}),
       with({"Host: example.test", kUserAgent, "Accept-Encoding: gzip"}, kOverrides)},
      {"no Host in the request: the URL's", Req("GET", {}, 0, ""),
       with({"Host: url-host.test", kUserAgent, "Accept-Encoding: gzip"}, kOverrides)},
      {"the client's fields in order, names in canonical form; Host and Transfer-Encoding not repeated",
       Req("GET", {{"x-lower", "1"}, {"Host", "other.test"}, {"Accept", "text/html"}, {"Transfer-Encoding", "chunked"},
                   {"X-Multi", "a"}, {"X-Multi", "b"}}),
       {"Host: example.test", "X-Lower: 1", "Accept: text/html", "X-Multi: a", "X-Multi: b", kUserAgent,
        "Accept-Encoding: gzip", "Expect:", "Content-Type:", "Proxy-Connection:"}},
      {"an empty value is sent as one (libcurl drops \"Name:\")", Req("GET", {{"X-Empty", ""}}),
       with({"Host: example.test", "X-Empty;", kUserAgent, "Accept-Encoding: gzip"}, kOverrides)},
      {"an empty User-Agent sends none at all", Req("GET", {{"User-Agent", ""}}),
       with({"Host: example.test", "Accept-Encoding: gzip"}, kOverrides)},
      {"the client's own coding goes out untouched, and no gzip of ours", Req("GET", {{"Accept-Encoding", "br"}}),
       with({"Host: example.test", "Accept-Encoding: br", kUserAgent}, kOverrides)},
      {"a length that disagrees with the body's is dropped", Req("PUT", {{"Content-Length", "99"}}, 5),
       with({"Host: example.test", kUserAgent, "Accept-Encoding: gzip"}, kOverrides)},
      {"a length that agrees stays", Req("PUT", {{"Content-Length", "5"}}, 5),
       with({"Host: example.test", "Content-Length: 5", kUserAgent, "Accept-Encoding: gzip"}, kOverrides)},
      {"an empty POST says its length", Req("POST", {}),
       with(with({"Host: example.test", kUserAgent, "Accept-Encoding: gzip"}, kOverrides), {"Content-Length: 0"})},
      {"an empty GET does not", Req("GET", {}, 0),
       with({"Host: example.test", kUserAgent, "Accept-Encoding: gzip"}, kOverrides)},
      {"the client's overrides win", Req("GET", {{"Expect", "100-continue"}, {"Content-Type", "a/b"}}),
       {"Host: example.test", "Expect: 100-continue", "Content-Type: a/b", kUserAgent, "Accept-Encoding: gzip",
        "Accept:", "Proxy-Connection:"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ComposeRequestHeaders(c.req, WantsGzip(c.req));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ComposeRequestHeaders, RefusesLineBreaksAndNul) {
  struct Case {
    const char* name;
    http::Request req;
  };
  Case cases[] = {
      {"CR LF in a value", Req("GET", {{"X-A", "v\r\nInjected: yes"}})},
      {"LF in a value", Req("GET", {{"X-A", "v\nInjected: yes"}})},
      {"NUL in a value", Req("GET", {{"X-A", std::string("v\0w", 3)}})},
      {"CR in a name", Req("GET", {{"X-A\r", "v"}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ComposeRequestHeaders(c.req, true);
    EXPECT_FALSE(got.ok());
  }
  EXPECT_TRUE(SafeHeaderText("plain text: with colon; and tab\t"));
  EXPECT_FALSE(SafeHeaderText("a\rb"));
}

TEST(WantsGzip, OnlyWhenTheCodingIsLeftToUs) {
  struct Case {
    const char* name;
    http::Request req;
    bool want;
  };
  Case cases[] = {
      {"plain GET", Req("GET", {}), true},
      {"POST", Req("POST", {}), true},
      {"the client names a coding", Req("GET", {{"Accept-Encoding", "gzip"}}), false},
      {"identity is a coding too", Req("GET", {{"Accept-Encoding", "identity"}}), false},
      {"a range of a decoded body would not match", Req("GET", {{"Range", "bytes=0-9"}}), false},
      {"HEAD has no body to decode", Req("HEAD", {}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WantsGzip(c.req), c.want);
  }
}

}  // namespace
}  // namespace velkor::upstream
