// The daemon's metrics: the process's activity figures (base/counters.h) in
// Prometheus's text format, served by a listener of their own at /metrics.
//
// The figures are plain atomics that the modules bump; they become metric
// families only when a scrape asks for them, so the request path never
// touches the reporting library or its locks.
// Thread-safety: a MetricsListener serves scrapes on threads of its own; the
// functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::metrics {

// What the record store holds, measured when asked.
struct StoreUsage {
  uint64_t records = 0;
  uint64_t bytes = 0;
};
using StoreUsageFn = std::function<std::optional<StoreUsage>()>;

// The listening address of the metrics listener: "<IPv4>:<port>" or
// "[<IPv6>]:<port>", the port 1 to 65535. Gives the address in the form the
// listener takes, or an error saying what is wrong with `text`.
Result<std::string> ParseListenAddress(std::string_view text);

// Every family, in the text exposition format, as a scrape would get it.
// `store` may be empty (no store figures).
std::string RenderText(const StoreUsageFn& store);

class MetricsListener final {
 public:
  // Listens on `address` (as ParseListenAddress gives it) and serves the
  // metrics at /metrics, a 404 at every other path. Fails when the address
  // cannot be bound (in use, not an address of this host).
  static Result<std::unique_ptr<MetricsListener>> Start(const std::string& address, StoreUsageFn store);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The port actually bound.
  int port() const;

 private:
  struct Impl;
  explicit MetricsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::metrics
