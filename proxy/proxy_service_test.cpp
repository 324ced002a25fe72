#include "proxy/proxy_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/fake_forwarder.h"
#include "testing/socket_util.h"

namespace velkor::proxy {
namespace {

using velkor::testing::Client;

using velkor::testing::FakeForwarder;

// A body that fails after its first piece, like an upstream that resets.
class BrokenBody final : public http::BodyReader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (sent_) return Error::UnexpectedEof();
    sent_ = true;
    std::string piece(100, 'p');
    std::memcpy(buf.data(), piece.data(), piece.size());
    return piece.size();
  }

 private:
  bool sent_ = false;
};

struct Report {
  std::string where;
  std::string kind;
  std::string cause;
};

class ProxyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forwarder_ = std::make_shared<FakeForwarder>();
    forwarder_->fn = [this](http::Request& r) -> Result<std::unique_ptr<http::Response>> {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(r.headers);
        targets_.push_back(r.target);
      }
      auto resp = std::make_unique<http::Response>();
      resp->body = std::make_unique<http::BytesBody>(std::string("answer"));
      resp->content_length = 6;
      return resp;
    };
    service_ = std::make_unique<ProxyService>(forwarder_, nullptr);
    service_->SetErrorHook([this](RequestContext&, const std::string& where, ErrorKind kind, const Error* cause) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back({where, ErrorKindText(kind), cause ? cause->text : "<nil>"});
    });
    service_->SetResponseHook([this](RequestContext& ctx, http::Request&, http::Response& resp) {
      if (throw_in_hook_) throw std::runtime_error("hook broke");
      resp.headers.Set("X-Session-No", std::to_string(ctx.service.session_counter()));
    });
    server_ = std::make_unique<server::HttpServer>(*service_);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Shutdown();
    thread_.join();
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

  std::mutex mu_;
  std::vector<http::Headers> seen_;
  std::vector<std::string> targets_;
  std::vector<Report> reports_;
  std::atomic<bool> throw_in_hook_{false};
  std::shared_ptr<FakeForwarder> forwarder_;
  std::unique_ptr<ProxyService> service_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread thread_;
};

TEST_F(ProxyServiceTest, OriginFormGets500AndRaisesCounter) {
  Client c(server_->port());
  ASSERT_TRUE(c.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto resp = c.Read();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status, 500);
  EXPECT_EQ((*resp)->headers.Get("Content-Length"), "63");
  EXPECT_EQ((*resp)->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE((*resp)->headers.Get("Date").empty());
  EXPECT_FALSE((*resp)->headers.Has("X-Session-No"));
  EXPECT_EQ(*http::ReadAll(*(*resp)->body), "This is a proxy server. Does not respond to non-proxy requests.");
  EXPECT_EQ(service_->session_counter(), 1);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ProxyServiceTest, ForwardsWithProxyHeadersStripped) {
  Client c(server_->port());
  ASSERT_TRUE(c.Send("GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: br\r\n"
                     "Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\nConnection: X-Foo\r\n"
                     "X-Foo: kept\r\n\r\n"
                     "get http://example.com/lower HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto resp = c.Read();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->headers.Get("X-Session-No"), "1");
  EXPECT_EQ(*http::ReadAll(*(*resp)->body), "answer");
  auto lower = c.Read();
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ((*lower)->status, 200);
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(seen_.size(), 2u);
  for (const char* gone : {"Accept-Encoding", "Proxy-Authorization", "Proxy-Connection", "Connection"}) {
    EXPECT_FALSE(seen_[0].Has(gone)) << gone;
  }
  EXPECT_EQ(seen_[0].Get("X-Foo"), "kept");
  EXPECT_EQ(targets_[0], "http://example.com/a?b=1");
}

TEST_F(ProxyServiceTest, FailedForwardingGets404AndReport) {
  int calls = 0;
  forwarder_->fn = [&](http::Request&) -> Result<std::unique_ptr<http::Response>> {
    ++calls;
    if (calls == 1) return Error::Msg("dial tcp: connection refused");
    return Error::Of(ErrorCode::kCanceled, "context canceled");
  };
  Client c(server_->port());
  ASSERT_TRUE(c.Send("GET http://down.example/ HTTP/1.1\r\n\r\nGET http://down.example/ HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto resp = c.Read();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->status, 404);
    EXPECT_EQ((*resp)->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE((*resp)->headers.Has("X-Session-No"));
    EXPECT_EQ(*http::ReadAll(*(*resp)->body), "");
  }
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);  // the cancellation is not reported
  EXPECT_EQ(r[0].where, "Response");
  EXPECT_EQ(r[0].kind, "round trip");
  EXPECT_EQ(r[0].cause, "dial tcp: connection refused");
}

TEST_F(ProxyServiceTest, VersionGateAndThrowingHook) {
  Client pri(server_->port());
  ASSERT_TRUE(pri.Send("PRI * HTTP/2.0\r\n\r\n"));
  auto resp = pri.Read();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status, 200);
  throw_in_hook_ = true;
  Client c(server_->port());
  ASSERT_TRUE(c.Send("GET http://example.com/ HTTP/1.1\r\n\r\n"));
  auto after_panic = c.Read();
  ASSERT_TRUE(after_panic.ok());
  EXPECT_EQ(*http::ReadAll(*(*after_panic)->body), "answer");
  auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].where, "Accept");
  EXPECT_EQ(r[0].kind, "http version not supported");
  EXPECT_EQ(r[0].cause, "<nil>");
  EXPECT_EQ(r[1].where, "Response");
  EXPECT_EQ(r[1].kind, "panic");
  EXPECT_EQ(r[1].cause, "hook broke");
}

TEST_F(ProxyServiceTest, UpstreamFailureMidBodyEndsResponseEarly) {
  forwarder_->fn = [](http::Request&) -> Result<std::unique_ptr<http::Response>> {
    auto resp = std::make_unique<http::Response>();
    resp->body = std::make_unique<BrokenBody>();
    resp->content_length = 1000;
    return resp;
  };
  Client c(server_->port());
  ASSERT_TRUE(c.Send("GET http://example.com/big HTTP/1.1\r\n\r\n"));
  auto resp = c.Read();
  ASSERT_TRUE(resp.ok());
  auto body = http::ReadAll(*(*resp)->body);
  EXPECT_FALSE(body.ok());  // cut short: fewer bytes than declared
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "response write");
  // The service goes on serving.
  forwarder_->fn = [](http::Request&) -> Result<std::unique_ptr<http::Response>> {
    auto ok = std::make_unique<http::Response>();
    ok->status = 204;
    ok->content_length = 0;
    return ok;
  };
  Client next(server_->port());
  ASSERT_TRUE(next.Send("GET http://example.com/ HTTP/1.1\r\n\r\n"));
  auto again = next.Read();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->status, 204);
}

TEST_F(ProxyServiceTest, ConnectWithoutCertificatesClosesAfterHook) {
  std::string seen_host;
  service_->SetConnectHook([&](RequestContext&, const std::string& host) {
    seen_host = host;
    return std::make_pair(TunnelDecision::kIntercept, host);
  });
  Client c(server_->port());
  ASSERT_TRUE(c.Send("CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  EXPECT_EQ(c.ReadToEnd(), "");
  server_->Shutdown();  // the report follows the close
  EXPECT_EQ(seen_host, "example.com:80");
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "TLS sign host");
  EXPECT_EQ(service_->session_counter(), 1);
}

}  // namespace
}  // namespace velkor::proxy
