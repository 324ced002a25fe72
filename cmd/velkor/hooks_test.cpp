#include "cmd/velkor/hooks.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace velkor::daemon {
namespace {

TEST(HookLinesTest, ErrorLine) {
  Error cause = Error::Msg("dial tcp: connection refused");
  EXPECT_EQ(ErrorLine("Response", proxy::ErrorKind::kRoundTrip, &cause),
            "ERR: Response: round trip [dial tcp: connection refused]");
  EXPECT_EQ(ErrorLine("Request", proxy::ErrorKind::kAbsoluteUrlAfterConnect, nullptr),
            "ERR: Request: absolute URL after CONNECT [%!s(<nil>)]");
}

TEST(HookLinesTest, ResponseLineMasksPassword) {
  http::Request r;
  r.method = "GET";
  r.url = *http::ParseRequestTarget("http://user:secret@example.com:8081/a?b=1", false);
  EXPECT_EQ(ResponseLine(r, "7", false), "Responce: GET http://user:xxxxx@example.com:8081/a?b=1 7 direct");
  EXPECT_EQ(ResponseLine(r, "8", true).substr(0, 14), "Responce: GET ");
  EXPECT_NE(ResponseLine(r, "8", true).find(" 8 cached"), std::string::npos);
}

TEST(OnResponseTest, StampsCounterAndChoosesOriginWord) {
  proxy::ProxyService service(nullptr, nullptr);
  http::Request req;
  req.method = "GET";
  req.url = *http::ParseRequestTarget("http://h/", false);
  proxy::RequestContext ctx{service, 1, req, {}};
  struct Case {
    const char* name;
    std::vector<std::string> from_cache;
    bool want_cached;
  } cases[] = {
      {"no mark", {}, false},
      {"marked", {"1"}, true},
      {"empty first value", {"", "1"}, false},
      {"upstream's own mark", {"yes"}, true},
  };
  std::vector<std::string> lines;
  SetLogSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp;
    resp.headers.Add("X-Session-No", "41");
    resp.headers.Add("X-Session-No", "42");
    for (const auto& v : c.from_cache) resp.headers.Add("X-From-Cache", v);
    lines.clear();
    OnResponse(ctx, req, resp);
    EXPECT_EQ(resp.headers.Values("X-Session-No"), std::vector<std::string>{"0"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.want_cached ? " cached\n" : " direct\n"), std::string::npos) << lines[0];
  }
  SetLogSinkForTest(nullptr);
}

}  // namespace
}  // namespace velkor::daemon
