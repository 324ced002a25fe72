// UpstreamClient: the HTTP client that sends forwarded requests to their
// servers, on libcurl. Connections (and DNS answers and TLS sessions) are
// pooled across every thread that calls Forward; HTTP/2 is offered on TLS
// connections; the proxy comes from the environment; gzip is asked for and
// decoded transparently when the client did not ask for a coding itself.
// Bodies stream both ways: Forward returns when the answer's header has
// arrived, and the answer's body pulls the transfer along as it is read, so
// a slow reader slows the upstream transfer instead of filling a buffer.
//
// Thread-safety: Forward may be called from many threads at once. A
// response body belongs to one thread at a time, like every body.
// Ownership: the request (and its body, which is read while the transfer
// runs, possibly after Forward returned) must stay alive until the response
// body is closed or destroyed. Responses may outlive the client.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/body.h"
#include "http/forwarder.h"
#include "http/headers.h"
#include "http/message.h"
#include "upstream/proxy_env.h"

namespace velkor::upstream {

// Global libcurl set-up. Call once from main before any thread starts (and
// from tests); later calls do nothing.
void InitCurlOnce();

struct UpstreamOptions {
  // The proxy variables to use instead of the environment's; when unset the
  // environment is read once, at the first request.
  std::optional<ProxyEnv> ProxyEnvironment;
  // Trusted roots; when unset, SSL_CERT_FILE and SSL_CERT_DIR as read at
  // construction, each replacing libcurl's default file or directory when set.
  // They are read once, at the first TLS connection, and shared by all.
  std::optional<std::string> CaFile;
  std::optional<std::string> CaDir;
  // Time limit for name resolution, the TCP connection and the TLS
  // handshake together (libcurl has one limit for all three); 30 s when unset.
  std::optional<std::chrono::milliseconds> ConnectTimeout;
  // Time limit for the TLS handshake alone, from the TCP connection on;
  // 10 s when unset.
  std::optional<std::chrono::milliseconds> TlsHandshakeTimeout;
  // Idle connections kept for reuse: at most this many per origin (2 when
  // unset; 100 in all), each closed once idle this long (90 s when unset).
  std::optional<size_t> MaxIdlePerHost;
  std::optional<std::chrono::milliseconds> IdleTimeout;
};

class UpstreamClient final : public http::Forwarder {
 public:
  UpstreamClient();
  explicit UpstreamClient(UpstreamOptions options);
  ~UpstreamClient() override;
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Sends the request and returns once the final answer's header has
  // arrived (interim 1xx answers are skipped; redirects come back as
  // answers). Failures carry libcurl's error text, wrapped with the method
  // and URL.
  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override;

  // A new origin's connection costs a name lookup, TCP and a TLS handshake,
  // a few milliseconds a client would otherwise wait for after its own
  // handshake with the proxy. Started here, they overlap with it: the
  // transfer runs up to the point where its request is due, then waits (at
  // most a few seconds) for a GET without a body to that origin, which
  // Forward hands it. Nothing is started for an origin used lately (its
  // connection is likely pooled) or whose last early connection went
  // unused (a cached site), through a proxy, or with many already waiting.
  std::unique_ptr<http::Preconnection> Preconnect(const std::string& scheme, const std::string& host,
                                                  ReadyWaiter* waiter) override;

  struct Pool;  // the libcurl share handle and its locks

 private:
  const ProxyEnv& proxyEnv();

  UpstreamOptions options_;
  std::shared_ptr<Pool> pool_;
  std::once_flag env_once_;
  ProxyEnv env_;
};

}  // namespace velkor::upstream
