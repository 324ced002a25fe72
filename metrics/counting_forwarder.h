// Forwarder decorators that count what passes through them, for the metrics:
//  - ClientBytesCounter wraps the forwarder that the proxy service asks and
//    counts the body bytes of every answer it hands on, as coming from the
//    cache (answers marked X-From-Cache: hit, revalidated, stale on error)
//    or from upstream;
//  - UpstreamFailureCounter wraps the upstream client and counts the
//    exchanges that failed before an answer, by kind.
// Both hand requests and answers on unchanged. They are put in place only
// when metrics are on, so a daemon without them does exactly what it did.
// Thread-safety: as safe as the wrapped forwarder; the counts are atomics.
#pragma once

#include <memory>

#include "base/counters.h"
#include "base/result.h"
#include "http/forwarder.h"

namespace velkor::metrics {

class ClientBytesCounter final : public http::Forwarder {
 public:
  explicit ClientBytesCounter(std::shared_ptr<http::Forwarder> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override;

 private:
  const std::shared_ptr<http::Forwarder> inner_;
};

class UpstreamFailureCounter final : public http::Forwarder {
 public:
  explicit UpstreamFailureCounter(std::shared_ptr<http::Forwarder> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override;

 private:
  const std::shared_ptr<http::Forwarder> inner_;
};

// The kind of a failed exchange, judged by its innermost cause. A request
// the client gave up on is no upstream failure: nullopt.
std::optional<counters::UpstreamFailure> ClassifyUpstreamFailure(const Error& e);

}  // namespace velkor::metrics
