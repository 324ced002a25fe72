// The upstream client's limits on its connections, against origins on
// loopback: idle connections kept per origin and for how long, and the TLS
// handshake's own time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/url.h"
#include "testing/wait_util.h"
#include "upstream/test_origin.h"
#include "upstream/upstream_client.h"

namespace velkor::upstream {
namespace {

using testing::Conn;
using testing::TestCa;
using testing::TestOrigin;
using velkor::testing::WaitUntil;

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    InitCurlOnce();
  }

  static UpstreamOptions Options() {
    UpstreamOptions o;
    o.ProxyEnvironment = ProxyEnv{};
    return o;
  }
  static http::Request Get(const std::string& url) {
    http::Request req;
    req.method = "GET";
    auto parsed = http::ParseRequestTarget(url, false);
    EXPECT_TRUE(parsed.ok()) << url;
    if (parsed.ok()) req.url = *parsed;
    req.target = url;
    req.host = req.url.host;
    req.body = std::make_unique<http::BytesBody>(std::string());
    return req;
  }
  // A GET through `client`: the body, or what failed.
  static std::string Fetch(UpstreamClient& client, const std::string& url) {
    http::Request req = Get(url);
    auto resp = client.Forward(req);
    if (!resp.ok()) return "failed: " + resp.error().text;
    auto body = http::ReadAll(*(*resp)->body);
    return body.ok() ? *body : "body failed: " + body.error().text;
  }
};

// An origin that keeps every connection open until the client closes it,
// and counts the connections the client closed.
class KeepAliveOrigin {
 public:
  // `hold`: each request is answered once this many are in flight, so that
  // a burst of them needs as many connections.
  explicit KeepAliveOrigin(int hold = 1)
      : hold_(hold), origin_([this](Conn& c) { serve(c); }) {}
  std::string Url(const std::string& path) const { return origin_.Url(path); }
  int connections() const { return origin_.connections(); }
  int closed() const { return closed_.load(); }

 private:
  void serve(Conn& c) {
    for (;;) {
      auto req = c.ReadRequest();
      if (!req.ok()) break;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++in_flight_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return in_flight_ >= hold_; });
      }
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").ok()) break;
    }
    ++closed_;  // the client closed it: this origin never does
  }

  const int hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  std::atomic<int> closed_{0};
  TestOrigin origin_;
};

// After a burst of six requests to one origin, two of its six connections
// stay for reuse and the other four are closed; the two are used again.
TEST_F(ConnectionLimitsTest, AtMostTwoIdleConnectionsStayPerOrigin) {
  constexpr int kBurst = 6;
  KeepAliveOrigin origin(kBurst);
  KeepAliveOrigin other;
  UpstreamClient client(Options());
  std::vector<std::string> bodies(kBurst);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    threads.emplace_back([&, i] { bodies[i] = Fetch(client, origin.Url("/burst/" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "ok");
  EXPECT_EQ(origin.connections(), kBurst);
  EXPECT_TRUE(WaitUntil([&] { return origin.closed() == kBurst - 2; })) << origin.closed() << " closed";
  // Another origin's idle connection is counted apart.
  EXPECT_EQ(Fetch(client, other.Url("/x")), "ok");
  // The two left are the ones the next requests use.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch(client, origin.Url("/again")), "ok");
  EXPECT_EQ(origin.connections(), kBurst);
  EXPECT_EQ(origin.closed(), kBurst - 2);
  EXPECT_EQ(other.closed(), 0);
}

// An idle connection is closed once its idle time is up, with no other
// traffic to make anyone look at it.
TEST_F(ConnectionLimitsTest, AnIdleConnectionIsClosedWhenItsTimeIsUp) {
  KeepAliveOrigin origin;
  UpstreamOptions o = Options();
  o.IdleTimeout = std::chrono::milliseconds(300);
  UpstreamClient client(o);
  EXPECT_EQ(Fetch(client, origin.Url("/one")), "ok");
  EXPECT_TRUE(WaitUntil([&] { return origin.closed() == 1; })) << "the idle connection stayed open";
  // The next request opens a new connection and is served as well.
  EXPECT_EQ(Fetch(client, origin.Url("/two")), "ok");
  EXPECT_EQ(origin.connections(), 2);
}

// The TLS handshake has a limit of its own, shorter than the connect limit,
// and only the handshake: a slow answer after it is no handshake.
TEST_F(ConnectionLimitsTest, TheTlsHandshakeHasItsOwnLimit) {
  TestCa ca("velkor handshake test CA");
  const std::string dir = std::filesystem::temp_directory_path() / ("velkor-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca_file = dir + "/ca.pem";
  ca.WritePem(ca_file);
  UpstreamOptions o = Options();
  o.CaFile = ca_file;
  o.TlsHandshakeTimeout = std::chrono::milliseconds(300);
  UpstreamClient client(o);

  // The kernel completes the TCP connection; nobody ever answers the hello.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  http::Request req = Get("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  auto resp = client.Forward(req);
  ASSERT_FALSE(resp.ok());
  ASSERT_NE(resp.error().cause, nullptr);
  EXPECT_EQ(resp.error().cause->code, ErrorCode::kTimeout) << resp.error().text;
  EXPECT_NE(resp.error().text.find("TLS handshake timed out"), std::string::npos) << resp.error().text;
  ::close(silent);

  // An answer that takes three times the handshake's limit is served.
  TestOrigin slow(
      [](Conn& c) {
        if (!c.ReadRequest().ok()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the origin's own pace, not a race
        (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
      },
      ca.Issue({"localhost"}, {"127.0.0.1"}));
  EXPECT_EQ(Fetch(client, slow.Url("/slow")), "slow");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::upstream
