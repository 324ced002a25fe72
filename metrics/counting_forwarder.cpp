#include "metrics/counting_forwarder.h"

#include <cerrno>

namespace velkor::metrics {
namespace {

// Passes a body on, adding what is read to one counter. A view is counted as
// handed out, like a read.
class CountedBody final : public http::BodyReader {
 public:
  CountedBody(std::unique_ptr<http::BodyReader> inner, counters::Counter& count)
      : inner_(std::move(inner)), count_(count) {}

  Result<size_t> Read(std::span<char> buf) override {
    auto got = inner_->Read(buf);
    if (got.ok()) count_.Add(*got);
    return got;
  }
  bool CanView() const override { return inner_->CanView(); }
  Result<std::string_view> ReadView(size_t max) override {
    auto got = inner_->ReadView(max);
    if (got.ok()) count_.Add(got->size());
    return got;
  }
  bool Ready() override { return inner_->Ready(); }
  void Close() override { inner_->Close(); }
  const http::Headers* Trailers() const override { return inner_->Trailers(); }

 private:
  std::unique_ptr<http::BodyReader> inner_;
  counters::Counter& count_;
};

}  // namespace

Result<std::unique_ptr<http::Response>> ClientBytesCounter::Forward(http::Request& request) {
  auto answer = inner_->Forward(request);
  if (answer.ok() && (*answer)->body) {
    http::Response& r = **answer;
    counters::Counter& count = r.headers.Get("X-From-Cache").empty() ? counters::g.client_bytes_from_upstream
                                                                     : counters::g.client_bytes_from_cache;
    r.body = std::make_unique<CountedBody>(std::move(r.body), count);
  }
  return answer;
}

Result<std::unique_ptr<http::Response>> UpstreamFailureCounter::Forward(http::Request& request) {
  auto answer = inner_->Forward(request);
  if (!answer.ok()) {
    if (auto kind = ClassifyUpstreamFailure(answer.error())) counters::g.Count(*kind);
  }
  return answer;
}

std::optional<counters::UpstreamFailure> ClassifyUpstreamFailure(const Error& e) {
  using counters::UpstreamFailure;
  // The upstream client wraps the transfer's failure with the request it
  // was for; the kind is in the innermost error.
  const Error* inner = &e;
  while (inner->code == ErrorCode::kWrapped && inner->cause != nullptr) inner = inner->cause.get();
  switch (inner->code) {
    case ErrorCode::kCanceled:
      return std::nullopt;
    case ErrorCode::kTimeout:
      return UpstreamFailure::kTimeout;
    case ErrorCode::kTls:
      return UpstreamFailure::kTls;
    case ErrorCode::kMalformed:
      return UpstreamFailure::kMalformed;
    case ErrorCode::kTooLarge:
      return UpstreamFailure::kTooLarge;
    case ErrorCode::kUnexpectedEof:
    case ErrorCode::kEndOfStream:
      return UpstreamFailure::kCutShort;
    case ErrorCode::kNetOp:
      return UpstreamFailure::kConnect;
    default:
      break;
  }
  // libcurl's own words for the failures it reports without an errno.
  const std::string& t = inner->text;
  for (const char* marker : {"Could not resolve", "Couldn't resolve", "Failed to connect", "Connection refused"}) {
    if (t.find(marker) != std::string::npos) return UpstreamFailure::kConnect;
  }
  return UpstreamFailure::kOther;
}

}  // namespace velkor::metrics
