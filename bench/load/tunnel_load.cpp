// tunnel_load: load client for velkor's intercepted HTTPS tunnels.
//
//   tunnel_load rate --via proxy|direct --target 127.0.0.1:PORT --path /x
//                    --cafile CA.pem [--proxy 127.0.0.1:8080] [--clients 50]
//                    [--seconds 5] [--expect-bytes N] [--resume]
//     Each of --clients threads loops until the time is up: open a new TCP
//     connection, (through the proxy: CONNECT target, read the 19-byte reply),
//     TLS handshake verifying the peer against --cafile, GET path (no
//     "Connection: close": whatever the client says inside a tunnel is
//     forwarded as it is, and would close velkor's pooled upstream
//     connection too), read the whole answer by its framing, send
//     close-notify, close.
//     --resume offers each client's previous session, as a returning browser
//     would; without it every handshake is a full one. The line ends with
//     cpu_ms=, the processor time this program used (on a small machine
//     the load generator's share of the processors limits the rate too).
//
//   tunnel_load contact --proxy 127.0.0.1:8080 --cafile CA.pem
//                       --hosts 'h%d.bench.test' [--port 443] [--count 50]
//                       [--warm N] [--path /x]
//     One at a time: connect, CONNECT host:port, TLS handshake with SNI host
//     and host-name verification, close. The time of each (connect to end of
//     handshake) is a sample. "%d" in --hosts is replaced by 1..count (first
//     contact with new names); without it every contact is with the same
//     host (repeat contact; --warm untimed contacts come first). With --path
//     each contact also GETs that path and reads the whole answer, and the
//     sample runs to its end (a first request to a host, end to end).
//
//   tunnel_load flood --proxy 127.0.0.1:8080 --hosts 'f%d.bench.test'
//                     [--clients 8] [--seconds 5]
//     Each of --clients threads opens tunnels to names never asked for
//     before, one after another: connect, CONNECT name:443, read the 19-byte
//     reply (the certificate is minted before it), close. No TLS.
//     --names N: cycle through N names instead (known after their first
//     minting); --refused: the names are invalid targets (say 'bad_%d'),
//     each CONNECT must get 400 (nothing is minted).
//
// Prints one line of key=value pairs; exits 1 when any request failed.
#include <sys/resource.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/handles.h"
#include "bench/load/net_util.h"

namespace velkor::bench {
namespace {

using Clock = std::chrono::steady_clock;
using SslSessionPtr = OwnedPtr<SSL_SESSION, SSL_SESSION_free>;

constexpr int kIoTimeoutSeconds = 10;
constexpr size_t kMaxResponse = 8 << 20;

struct Options {
  std::map<std::string, std::string> values;
  bool Has(const std::string& k) const { return values.count(k) != 0; }
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  long Int(const std::string& k, long def) const {
    auto it = values.find(k);
    return it == values.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

bool IsIpv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  if (q == 0.5) {
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::string SslError(const char* what, SSL* ssl, int rc) {
  std::string s = std::string(what) + " failed (" + std::to_string(SSL_get_error(ssl, rc)) + ")";
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) s += std::string(": verify: ") + X509_verify_cert_error_string(verify);
  std::string q = OpenSslErrors();
  if (!q.empty()) s += ": " + q;
  if (errno != 0) s += std::string(" errno: ") + std::strerror(errno);
  return s;
}

SslCtxPtr MakeClientContext(const std::string& cafile, std::string& err) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) {
    err = "SSL_CTX_new: " + OpenSslErrors();
    return nullptr;
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), cafile.c_str(), nullptr) != 1) {
    err = "cannot load " + cafile + ": " + OpenSslErrors();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Sessions are kept by hand per client thread, only when asked to resume.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// Sends CONNECT and reads the proxy's reply up to the empty line. The proxy
// sends nothing more before our ClientHello, so no TLS byte is swallowed.
bool ProxyConnect(int fd, const std::string& authority, std::string& err) {
  if (!WriteAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", err)) return false;
  std::string reply;
  char buf[512];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? "proxy closed before its CONNECT reply" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > 8192) break;
  }
  if (reply.rfind("HTTP/1.1 200", 0) != 0 && reply.rfind("HTTP/1.0 200", 0) != 0) {
    err = "CONNECT refused: " + reply.substr(0, reply.find("\r\n"));
    return false;
  }
  return true;
}

// A TLS client over fd that verifies the peer as `host` (an IP entry for a
// dotted address, otherwise a DNS name that is also sent as SNI).
SslPtr Handshake(SSL_CTX* ctx, int fd, const std::string& host, SSL_SESSION* session, std::string& err) {
  SslPtr ssl(SSL_new(ctx));
  if (ssl == nullptr) {
    err = "SSL_new: " + OpenSslErrors();
    return nullptr;
  }
  SSL_set_fd(ssl.get(), fd);
  if (IsIpv4(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  if (session != nullptr) SSL_set_session(ssl.get(), session);
  errno = 0;
  int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    err = SslError("TLS handshake", ssl.get(), rc);
    return nullptr;
  }
  return ssl;
}

struct Fetched {
  int status = 0;
  size_t body = 0;
};

bool Fetch(SSL* ssl, const std::string& authority, const std::string& path, Fetched& out, std::string& err) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                    "\r\nUser-Agent: tunnel_load\r\nAccept: */*\r\n\r\n";
  int rc = SSL_write(ssl, req.data(), static_cast<int>(req.size()));
  if (rc != static_cast<int>(req.size())) {
    err = SslError("TLS write", ssl, rc);
    return false;
  }
  std::string buf;
  ResponseFramer framer;
  char chunk[16384];
  for (;;) {
    errno = 0;
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) {
      if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN && framer.closeFramed()) break;
      err = SslError("TLS read before the answer was complete", ssl, n);
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    ResponseFramer::State st = framer.Feed(buf);
    if (st == ResponseFramer::State::kComplete) break;
    if (st == ResponseFramer::State::kBad || buf.size() > kMaxResponse) {
      err = "malformed answer: " + buf.substr(0, 80);
      return false;
    }
  }
  out.status = framer.status();
  out.body = framer.bodyLength();
  return true;
}

// Ends the TLS session politely without waiting for the peer's close-notify.
void Finish(SSL* ssl) {
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
}

struct Shared {
  std::atomic<long> ok{0};
  std::atomic<long> errors{0};
  std::atomic<long> resumed{0};
  std::mutex mu;
  std::vector<std::string> first_errors;
  std::vector<double> latencies_ms;

  void Fail(const std::string& e) {
    errors.fetch_add(1);
    std::lock_guard<std::mutex> l(mu);
    if (first_errors.size() < 5) first_errors.push_back(e);
  }
};

int RunRate(const Options& o) {
  const bool via_proxy = o.Get("via", "proxy") == "proxy";
  const std::string target = o.Get("target");
  const std::string path = o.Get("path", "/");
  const auto target_hp = ParseHostPort(target);
  const auto proxy_hp = ParseHostPort(o.Get("proxy", "127.0.0.1:8080"));
  const long clients = o.Int("clients", 50);
  const long seconds = o.Int("seconds", 5);
  const long expect = o.Int("expect-bytes", -1);
  const bool resume = o.Has("resume");
  if (!target_hp || !proxy_hp || clients <= 0 || seconds <= 0) {
    std::fprintf(stderr, "tunnel_load rate: need --target host:port (and a valid --proxy)\n");
    return 2;
  }
  std::string err;
  SslCtxPtr ctx = MakeClientContext(o.Get("cafile"), err);
  if (ctx == nullptr) {
    std::fprintf(stderr, "tunnel_load: %s\n", err.c_str());
    return 2;
  }

  Shared shared;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  auto client = [&] {
    SslSessionPtr session;
    std::vector<double> lat;
    while (Clock::now() < deadline) {
      auto t0 = Clock::now();
      std::string e;
      Fd fd = ConnectTcp(via_proxy ? *proxy_hp : *target_hp, kIoTimeoutSeconds, e);
      if (!fd.valid() || (via_proxy && !ProxyConnect(fd.get(), target, e))) {
        shared.Fail(e);
        continue;
      }
      SslPtr ssl = Handshake(ctx.get(), fd.get(), target_hp->host, resume ? session.get() : nullptr, e);
      if (ssl == nullptr) {
        shared.Fail(e);
        continue;
      }
      Fetched f;
      if (!Fetch(ssl.get(), target, path, f, e)) {
        shared.Fail(e);
        continue;
      }
      if (f.status != 200 || (expect >= 0 && f.body != static_cast<size_t>(expect))) {
        shared.Fail("answer " + std::to_string(f.status) + " with " + std::to_string(f.body) + " body bytes");
        continue;
      }
      if (SSL_session_reused(ssl.get()) == 1) shared.resumed.fetch_add(1);
      if (resume) session.reset(SSL_get1_session(ssl.get()));
      Finish(ssl.get());
      auto t1 = Clock::now();
      // Only what finished inside the window counts towards the rate.
      if (t1 <= deadline) {
        shared.ok.fetch_add(1);
        lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    }
    std::lock_guard<std::mutex> l(shared.mu);
    shared.latencies_ms.insert(shared.latencies_ms.end(), lat.begin(), lat.end());
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (long i = 0; i < clients; ++i) threads.emplace_back(client);
  for (auto& t : threads) t.join();

  for (const auto& e : shared.first_errors) std::fprintf(stderr, "tunnel_load: %s\n", e.c_str());
  const double rps = static_cast<double>(shared.ok.load()) / static_cast<double>(seconds);
  // The load generator's own processor time: on a small machine it shares
  // the processors with the server it measures.
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  std::printf("mode=rate via=%s clients=%ld seconds=%ld ok=%ld errors=%ld resumed=%ld rps=%.1f "
              "lat_p50_ms=%.2f lat_p99_ms=%.2f cpu_ms=%.1f\n",
              via_proxy ? "proxy" : "direct", clients, seconds, shared.ok.load(), shared.errors.load(),
              shared.resumed.load(), rps, Percentile(shared.latencies_ms, 0.5),
              Percentile(shared.latencies_ms, 0.99), ms(used.ru_utime) + ms(used.ru_stime));
  return shared.errors.load() == 0 && shared.ok.load() > 0 ? 0 : 1;
}

std::string HostFor(const std::string& pattern, long i) {
  size_t p = pattern.find("%d");
  if (p == std::string::npos) return pattern;
  return pattern.substr(0, p) + std::to_string(i) + pattern.substr(p + 2);
}

int RunContact(const Options& o) {
  const auto proxy_hp = ParseHostPort(o.Get("proxy", "127.0.0.1:8080"));
  const std::string pattern = o.Get("hosts");
  const std::string port = o.Get("port", "443");
  const long count = o.Int("count", 50);
  const long warm = o.Int("warm", 0);
  if (!proxy_hp || pattern.empty() || count <= 0) {
    std::fprintf(stderr, "tunnel_load contact: need --hosts and a valid --proxy\n");
    return 2;
  }
  std::string err;
  SslCtxPtr ctx = MakeClientContext(o.Get("cafile"), err);
  if (ctx == nullptr) {
    std::fprintf(stderr, "tunnel_load: %s\n", err.c_str());
    return 2;
  }
  std::vector<double> samples;
  long errors = 0;
  for (long i = 1 - warm; i <= count; ++i) {
    const std::string host = HostFor(pattern, i < 1 ? 1 : i);
    auto t0 = Clock::now();
    std::string e;
    Fd fd = ConnectTcp(*proxy_hp, kIoTimeoutSeconds, e);
    SslPtr ssl;
    if (fd.valid() && ProxyConnect(fd.get(), host + ":" + port, e)) {
      ssl = Handshake(ctx.get(), fd.get(), host, nullptr, e);
    }
    Fetched got;
    if (ssl != nullptr && o.Has("path") && (!Fetch(ssl.get(), host + ":" + port, o.Get("path"), got, e) ||
                                            got.status != 200)) {
      if (e.empty()) e = "status " + std::to_string(got.status);
      ssl.reset();
    }
    auto t1 = Clock::now();
    if (ssl == nullptr) {
      if (++errors <= 5) std::fprintf(stderr, "tunnel_load: %s: %s\n", host.c_str(), e.c_str());
      continue;
    }
    Finish(ssl.get());
    if (i >= 1) samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("mode=contact count=%zu errors=%ld median_ms=%.3f p90_ms=%.3f min_ms=%.3f max_ms=%.3f\n",
              samples.size(), errors, Percentile(samples, 0.5), Percentile(samples, 0.9),
              samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end()),
              samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()));
  if (o.Has("samples")) {
    std::printf("samples_ms=");
    for (size_t i = 0; i < samples.size(); ++i) std::printf("%s%.2f", i ? "," : "", samples[i]);
    std::printf("\n");
  }
  return errors == 0 ? 0 : 1;
}

int RunFlood(const Options& o) {
  const auto proxy_hp = ParseHostPort(o.Get("proxy", "127.0.0.1:8080"));
  const std::string pattern = o.Get("hosts");
  const long clients = o.Int("clients", 8);
  const long seconds = o.Int("seconds", 5);
  const long names = o.Int("names", 0);
  const bool refused = o.Has("refused");
  if (!proxy_hp || pattern.find("%d") == std::string::npos || clients <= 0 || names < 0) {
    std::fprintf(stderr, "tunnel_load flood: need --hosts with %%d and a valid --proxy\n");
    return 2;
  }
  std::atomic<long> next{1}, opened{0}, errors{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (long c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        std::string e;
        const long i = next++;
        const std::string host = HostFor(pattern, names > 0 ? (i - 1) % names + 1 : i);
        Fd fd = ConnectTcp(*proxy_hp, kIoTimeoutSeconds, e);
        const bool ok = fd.valid() && ProxyConnect(fd.get(), host + ":443", e);
        // With --refused every CONNECT is meant to get 400.
        if (refused ? (!ok && e.rfind("CONNECT refused: HTTP/1.1 400", 0) == 0) : ok) {
          opened++;
        } else {
          errors++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("mode=flood clients=%ld seconds=%ld opened=%ld errors=%ld\n", clients, seconds, opened.load(),
              errors.load());
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velkor::bench

int main(int argc, char** argv) {
  using namespace velkor::bench;  // NOLINT(build/namespaces)
  if (argc < 2) {
    std::fprintf(stderr, "usage: tunnel_load rate|contact --key value ... (see the source's header)\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      std::fprintf(stderr, "tunnel_load: unexpected argument %s\n", a.c_str());
      return 2;
    }
    a = a.substr(2);
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      o.values[a] = argv[++i];
    } else {
      o.values[a] = "";
    }
  }
  const std::string mode = argv[1];
  if (mode == "rate") return RunRate(o);
  if (mode == "contact") return RunContact(o);
  if (mode == "flood") return RunFlood(o);
  std::fprintf(stderr, "tunnel_load: unknown mode %s\n", mode.c_str());
  return 2;
}
