#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/counters.h"
#include "testing/socket_util.h"

namespace velkor::metrics {
namespace {

TEST(ParseListenAddressTest, AcceptsAddressesAndNamesWhatIsWrong) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;  // nullptr: refused, and the error says `why`
    const char* why;
  };
  const Case cases[] = {
      {"ipv4", "127.0.0.1:9090", "127.0.0.1:9090", nullptr},
      {"any ipv4", "0.0.0.0:9100", "0.0.0.0:9100", nullptr},
      {"ipv6 in brackets", "[::1]:9090", "[::1]:9090", nullptr},
      {"leading zeros of the port dropped", "127.0.0.1:009090", "127.0.0.1:9090", nullptr},
      {"no port", "127.0.0.1", nullptr, "no port"},
      {"empty port", "127.0.0.1:", nullptr, "port"},
      {"port zero", "127.0.0.1:0", nullptr, "port"},
      {"port too large", "127.0.0.1:65536", nullptr, "port"},
      {"signed port", "127.0.0.1:+90", nullptr, "port"},
      {"port with trailing text", "127.0.0.1:90x", nullptr, "port"},
      {"no address", ":9090", nullptr, "no address"},
      {"host name", "localhost:9090", nullptr, "IPv4"},
      {"ipv6 without brackets", "::1:9090", nullptr, "IPv4"},
      {"bad ipv6", "[::g]:9090", nullptr, "IPv6"},
      {"four-part overflow", "127.0.0.256:9090", nullptr, "IPv4"},
      {"option smuggled into the listener's list", "127.0.0.1:9090,0.0.0.0:9091", nullptr, "IPv4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseListenAddress(c.input);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_NE(got.error().text.find(c.input), std::string::npos) << got.error().text;
      EXPECT_NE(got.error().text.find(c.why), std::string::npos) << got.error().text;
    }
  }
}

// The value of the sample line that starts with `series` (name and labels).
double Sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(RenderTextTest, ReportsEveryFigureWithItsLabels) {
  // The figures are process-wide: compare with a render made before.
  std::string base = RenderText(nullptr);
  counters::g.requests_plain.Add(3);
  counters::g.requests_tunnelled.Add(2);
  counters::g.Count(counters::Verdict::kStaleOnError);
  counters::g.Count(counters::UpstreamFailure::kTls);
  counters::g.client_bytes_from_cache.Add(1024);
  counters::g.open_tunnels.Add(1);
  std::string text = RenderText([] { return std::optional<StoreUsage>(StoreUsage{7, 12345}); });
  counters::g.open_tunnels.Add(-1);

  EXPECT_EQ(Sample(text, "velkor_requests_total{kind=\"plain\"}"),
            Sample(base, "velkor_requests_total{kind=\"plain\"}") + 3);
  EXPECT_EQ(Sample(text, "velkor_requests_total{kind=\"tunnelled\"}"),
            Sample(base, "velkor_requests_total{kind=\"tunnelled\"}") + 2);
  EXPECT_EQ(Sample(text, "velkor_answers_total{verdict=\"stale_on_error\"}"),
            Sample(base, "velkor_answers_total{verdict=\"stale_on_error\"}") + 1);
  EXPECT_EQ(Sample(text, "velkor_answers_total{verdict=\"hit\"}"), Sample(base, "velkor_answers_total{verdict=\"hit\"}"));
  EXPECT_EQ(Sample(text, "velkor_upstream_failures_total{kind=\"tls\"}"),
            Sample(base, "velkor_upstream_failures_total{kind=\"tls\"}") + 1);
  EXPECT_EQ(Sample(text, "velkor_client_bytes_total{source=\"cache\"}"),
            Sample(base, "velkor_client_bytes_total{source=\"cache\"}") + 1024);
  EXPECT_EQ(Sample(text, "velkor_open_tunnels"), Sample(base, "velkor_open_tunnels") + 1);
  EXPECT_EQ(Sample(text, "velkor_store_records"), 7);
  EXPECT_EQ(Sample(text, "velkor_store_bytes"), 12345);
  // Without a store, or when it cannot be measured, no store figures rather
  // than made-up zeros.
  EXPECT_EQ(base.find("velkor_store_records"), std::string::npos);
  EXPECT_EQ(RenderText([] { return std::optional<StoreUsage>(); }).find("velkor_store_"), std::string::npos);
  for (const char* family : {"# TYPE velkor_requests_total counter", "# TYPE velkor_open_connections gauge",
                             "# TYPE velkor_key_pool_ready gauge", "# TYPE velkor_certificates_minted_total counter",
                             "# TYPE velkor_read_cache_hits_total counter"}) {
    EXPECT_NE(text.find(family), std::string::npos) << family;
  }
}

// GET `path` from 127.0.0.1:port: the status and the body, or status -1.
std::pair<int, std::string> Get(uint16_t port, const std::string& path) {
  testing::Client c(port);
  if (!c.ok() || !c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {-1, ""};
  auto resp = c.Read();
  if (!resp.ok()) return {-1, resp.error().text};
  std::string body;
  if ((*resp)->body) {
    char buf[4096];
    for (;;) {
      auto n = (*resp)->body->Read(std::span<char>(buf, sizeof buf));
      if (!n.ok() || *n == 0) break;
      body.append(buf, *n);
    }
  }
  return {(*resp)->status, body};
}

bool Connects(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(MetricsListenerTest, ServesMetricsOnlyAtItsPathAndAddress) {
  auto listener = MetricsListener::Start("127.0.0.1:0", nullptr);
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  const auto port = static_cast<uint16_t>((*listener)->port());
  ASSERT_NE(port, 0);

  auto [status, body] = Get(port, "/metrics");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("# TYPE velkor_answers_total counter"), std::string::npos) << body;
  for (const char* other : {"/", "/metricsx", "/index.html", "/../metrics/.."}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(Get(port, other).first, 404);
  }
  // Bound to the address given, not to every address of the host: another
  // loopback address has nothing on that port.
  EXPECT_TRUE(Connects("127.0.0.1", port));
  EXPECT_FALSE(Connects("127.0.0.2", port));
  // The scrape after the misses still works.
  EXPECT_EQ(Get(port, "/metrics").first, 200);
}

TEST(MetricsListenerTest, APortInUseIsAnError) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto listener = MetricsListener::Start(address, nullptr);
  ASSERT_FALSE(listener.ok());
  EXPECT_NE(listener.error().text.find(address), std::string::npos) << listener.error().text;
  EXPECT_NE(listener.error().text.find("in use"), std::string::npos) << listener.error().text;
  ::close(fd);
}

}  // namespace
}  // namespace velkor::metrics
