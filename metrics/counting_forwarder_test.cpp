#include "metrics/counting_forwarder.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/fake_forwarder.h"

namespace velkor::metrics {
namespace {

std::unique_ptr<http::Response> Answer(std::string body, bool from_cache) {
  auto r = std::make_unique<http::Response>();
  r->status = 200;
  r->content_length = static_cast<int64_t>(body.size());
  if (from_cache) r->headers.Set("X-From-Cache", "1");
  r->body = std::make_unique<http::BytesBody>(std::move(body));
  return r;
}

TEST(ClientBytesCounterTest, CountsBodyBytesByWhereTheyCameFrom) {
  auto inner = std::make_shared<testing::FakeForwarder>();
  ClientBytesCounter counter(inner);
  http::Request req;

  struct Case {
    const char* name;
    bool from_cache;
    bool view;  // read in place (as writeResponse does for bodies in memory)
  };
  const std::string body(3000, 'x');
  for (const Case& c : {Case{"upstream, read", false, false}, Case{"cache, viewed", true, true},
                        Case{"cache, read", true, false}}) {
    SCOPED_TRACE(c.name);
    const uint64_t cache0 = counters::g.client_bytes_from_cache.Get();
    const uint64_t upstream0 = counters::g.client_bytes_from_upstream.Get();
    inner->fn = [&](http::Request&) -> Result<std::unique_ptr<http::Response>> { return Answer(body, c.from_cache); };
    auto got = counter.Forward(req);
    ASSERT_TRUE(got.ok());
    http::BodyReader& b = *(*got)->body;
    ASSERT_EQ(b.CanView(), true);  // the decorator keeps the fast path of the body it wraps
    std::string read;
    for (;;) {
      if (c.view) {
        auto v = b.ReadView(1000);
        ASSERT_TRUE(v.ok());
        if (v->empty()) break;
        read += *v;
      } else {
        char buf[700];
        auto n = b.Read(std::span<char>(buf, sizeof buf));
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        read.append(buf, *n);
      }
    }
    EXPECT_EQ(read, body);
    EXPECT_EQ(counters::g.client_bytes_from_cache.Get() - cache0, c.from_cache ? body.size() : 0);
    EXPECT_EQ(counters::g.client_bytes_from_upstream.Get() - upstream0, c.from_cache ? 0 : body.size());
  }

  // A failure passes through untouched; an answer without a body keeps none.
  inner->fn = [](http::Request&) -> Result<std::unique_ptr<http::Response>> { return Error::Msg("boom"); };
  auto failed = counter.Forward(req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "boom");
  inner->fn = [](http::Request&) -> Result<std::unique_ptr<http::Response>> {
    auto r = std::make_unique<http::Response>();
    r->status = 304;
    return r;
  };
  auto empty = counter.Forward(req);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->body, nullptr);
}

TEST(UpstreamFailureCounterTest, ClassifiesByTheInnermostCause) {
  using F = counters::UpstreamFailure;
  struct Case {
    const char* name;
    Error error;
    std::optional<F> want;
  };
  const Case cases[] = {
      {"refused, wrapped with the request", Error::Wrap("GET \"http://x/\"", Error::NetOp("connect", ECONNREFUSED)),
       F::kConnect},
      {"name did not resolve (libcurl's words, no errno)",
       Error::Wrap("GET \"http://x/\"", Error::Msg("Could not resolve host: x")), F::kConnect},
      {"timeout", Error::Of(ErrorCode::kTimeout, "Operation timed out"), F::kTimeout},
      {"certificate", Error::Wrap("GET", Error::Of(ErrorCode::kTls, "SSL certificate problem")), F::kTls},
      {"garbage answer", Error::Of(ErrorCode::kMalformed, "weird server reply"), F::kMalformed},
      {"huge header", Error::Of(ErrorCode::kTooLarge, "too large"), F::kTooLarge},
      {"cut short", Error::Wrap("a", Error::Wrap("b", Error::UnexpectedEof())), F::kCutShort},
      {"anything else", Error::Msg("curl: out of memory"), F::kOther},
      {"the client gave up", Error::Wrap("GET", Error::Of(ErrorCode::kCanceled, "canceled")), std::nullopt},
  };
  auto inner = std::make_shared<testing::FakeForwarder>();
  UpstreamFailureCounter counter(inner);
  http::Request req;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyUpstreamFailure(c.error), c.want);
    uint64_t before[static_cast<int>(F::kCount)];
    for (int i = 0; i < static_cast<int>(F::kCount); ++i) before[i] = counters::g.upstream_failures[i].Get();
    inner->fn = [&](http::Request&) -> Result<std::unique_ptr<http::Response>> { return c.error; };
    auto got = counter.Forward(req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error.text);
    for (int i = 0; i < static_cast<int>(F::kCount); ++i) {
      const bool counted = c.want && static_cast<int>(*c.want) == i;
      EXPECT_EQ(counters::g.upstream_failures[i].Get() - before[i], counted ? 1u : 0u) << "kind " << i;
    }
  }
  // An answer, even a 502, is no failure of the exchange.
  inner->fn = [](http::Request&) -> Result<std::unique_ptr<http::Response>> {
    auto r = std::make_unique<http::Response>();
    r->status = 502;
    return r;
  };
  uint64_t total = 0;
  for (const auto& f : counters::g.upstream_failures) total += f.Get();
  ASSERT_TRUE(counter.Forward(req).ok());
  uint64_t after = 0;
  for (const auto& f : counters::g.upstream_failures) after += f.Get();
  EXPECT_EQ(after, total);
}

}  // namespace
}  // namespace velkor::metrics
