#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include <CivetServer.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "base/counters.h"

namespace velkor::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f = family(std::move(name), std::move(help), type);
  f.metric.push_back(sample(value, type));
  return f;
}

// Label values in the order of the enums in base/counters.h.
constexpr const char* kVerdictNames[] = {"hit", "miss", "revalidated", "stale_on_error", "not_cacheable"};
static_assert(std::size(kVerdictNames) == static_cast<size_t>(counters::Verdict::kCount));
constexpr const char* kFailureNames[] = {"connect", "timeout", "tls", "malformed", "too_large", "cut_short", "other"};
static_assert(std::size(kFailureNames) == static_cast<size_t>(counters::UpstreamFailure::kCount));

std::vector<MetricFamily> collect(const StoreUsageFn& store) {
  using T = MetricType;
  const counters::Figures& g = counters::g;
  std::vector<MetricFamily> out;

  MetricFamily requests = family("velkor_requests_total", "Requests read from clients, by how they came.", T::Counter);
  requests.metric.push_back(sample(g.requests_plain.Get(), T::Counter, {{"kind", "plain"}}));
  requests.metric.push_back(sample(g.requests_tunnelled.Get(), T::Counter, {{"kind", "tunnelled"}}));
  out.push_back(std::move(requests));

  MetricFamily answers = family("velkor_answers_total", "Answers forwarded to clients, by the cache's verdict.", T::Counter);
  for (size_t i = 0; i < std::size(kVerdictNames); ++i) {
    answers.metric.push_back(sample(g.verdicts[i].Get(), T::Counter, {{"verdict", kVerdictNames[i]}}));
  }
  out.push_back(std::move(answers));

  MetricFamily bytes = family("velkor_client_bytes_total", "Answer body bytes handed to clients, by where they came from.",
                              T::Counter);
  bytes.metric.push_back(sample(g.client_bytes_from_cache.Get(), T::Counter, {{"source", "cache"}}));
  bytes.metric.push_back(sample(g.client_bytes_from_upstream.Get(), T::Counter, {{"source", "upstream"}}));
  out.push_back(std::move(bytes));

  MetricFamily failures = family("velkor_upstream_failures_total",
                                 "Exchanges with upstream servers that failed before an answer, by kind.", T::Counter);
  for (size_t i = 0; i < std::size(kFailureNames); ++i) {
    failures.metric.push_back(sample(g.upstream_failures[i].Get(), T::Counter, {{"kind", kFailureNames[i]}}));
  }
  out.push_back(std::move(failures));

  out.push_back(single("velkor_open_connections", "Client connections open as plain HTTP (tunnels apart).", T::Gauge,
                       g.open_connections.Get()));
  out.push_back(single("velkor_open_tunnels", "Intercepted CONNECT tunnels open.", T::Gauge, g.open_tunnels.Get()));
  out.push_back(single("velkor_certificates_minted_total", "Interception certificates minted.", T::Counter,
                       g.certificates_minted.Get()));
  out.push_back(single("velkor_key_pool_ready", "Leaf keys generated ahead and waiting for a certificate.", T::Gauge,
                       g.key_pool_ready.Get()));
  out.push_back(single("velkor_read_cache_hits_total", "Record reads answered from the in-memory read cache.",
                       T::Counter, g.read_cache_hits.Get()));
  if (store) {
    if (std::optional<StoreUsage> usage = store()) {
      out.push_back(single("velkor_store_records", "Records in the record store.", T::Gauge, usage->records));
      out.push_back(single("velkor_store_bytes", "Bytes of the records in the record store.", T::Gauge, usage->bytes));
    }
  }
  return out;
}

class Figures final : public prometheus::Collectable {
 public:
  explicit Figures(StoreUsageFn store) : store_(std::move(store)) {}
  std::vector<MetricFamily> Collect() const override { return collect(store_); }

 private:
  const StoreUsageFn store_;
};

// Binds the address once to learn why it cannot be had: the listener's
// own failure says only that it could not start.
Status probeBind(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len;
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("socket", errno);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::Msg(ErrnoText(err));
  return Status::Ok();
}

// The listener's handler for /metrics also takes every path that merely
// starts with it ("/metricsx", "/metrics/a"): those get a 404 here, before
// it sees them, as every other path does.
int onlyTheMetricsPath(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  if (ri != nullptr && ri->local_uri != nullptr && std::strcmp(ri->local_uri, "/metrics") == 0) return 0;
  mg_send_http_error(conn, 404, "%s", "not found: the metrics are at /metrics\n");
  return 404;
}

}  // namespace

Result<std::string> ParseListenAddress(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Error::Msg("\"" + std::string(text) + "\" is not <IPv4>:<port> or [<IPv6>]:<port>: " + why);
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535 || port_text.front() == '+') {
    return bad("the port must be a number from 1 to 65535");
  }
  unsigned char addr[sizeof(in6_addr)];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), addr) != 1) return bad("not an IPv6 address");
  } else if (inet_pton(AF_INET, std::string(host).c_str(), addr) != 1) {
    return bad(host.empty() ? "no address" : "not an IPv4 address");
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string RenderText(const StoreUsageFn& store) { return prometheus::TextSerializer().Serialize(collect(store)); }

struct MetricsListener::Impl {
  CivetCallbacks callbacks;  // read by the listener for as long as it runs
  std::shared_ptr<Figures> figures;
  std::unique_ptr<prometheus::Exposer> exposer;
};

MetricsListener::MetricsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsListener::~MetricsListener() = default;

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address, StoreUsageFn store) {
  if (Status s = probeBind(address); !s.ok()) return Error::Msg("cannot listen on " + address + ": " + s.error().text);
  auto impl = std::make_unique<Impl>();
  impl->figures = std::make_shared<Figures>(std::move(store));
  try {
    // Two threads: a scrape never waits behind another one that measures
    // the store.
    impl->callbacks.begin_request = onlyTheMetricsPath;
    impl->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2"}, &impl->callbacks);
    impl->exposer->RegisterCollectable(impl->figures);
  } catch (const std::exception& e) {
    return Error::Msg("cannot listen on " + address + ": " + e.what());
  }
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl)));
}

int MetricsListener::port() const {
  std::vector<int> ports = impl_->exposer->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace velkor::metrics
