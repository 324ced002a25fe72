// CachingForwarder: the proxy service's forwarder. It answers from a stored
// record when the record may be reused, revalidates it upstream when it may
// not, and otherwise forwards the request; what comes back is recorded for
// later requests. The rules are a reduced form of HTTP caching (RFC 7234)
// for a cache shared by every client of the proxy: answers marked "private",
// and answers to requests with credentials unless the answer allows it, are
// never recorded, and a 304 is never recorded in place of a full answer.
//
// Thread-safety: one instance serves every connection; it has no mutable
// state of its own. The store and the upstream forwarder must be safe for
// concurrent use.
// Ownership: Forward's response belongs to the caller. When the answer is
// being recorded its body is a BodyRecorder that keeps a pointer to the
// response, which must therefore stay where it is until it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cache/body_recorder.h"
#include "cache/record_store.h"
#include "http/date.h"
#include "http/forwarder.h"

namespace velkor::cache {

struct CachingForwarderOptions {
  // Directory for the unnamed spill files of large bodies being recorded;
  // empty means $TMPDIR, else /var/tmp, else /tmp. Best on a disk, not in
  // memory.
  std::string SpillDir;
  // Bytes of a body kept in memory while it is recorded; beyond it the copy
  // spills to a file.
  size_t SpillThreshold = 1 << 20;
  // The wall clock; empty means the system clock.
  std::function<http::Clock::time_point()> Now;
};

class CachingForwarder final : public http::Forwarder {
 public:
  using Options = CachingForwarderOptions;

  CachingForwarder(std::shared_ptr<RecordStore> store, bool markHits, std::shared_ptr<http::Forwarder> upstream,
                   Options options = {});

  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override;
  // Opened upstream: a hit leaves the connection unused, which costs the
  // origin no more than a client's own early connection would.
  std::unique_ptr<http::Preconnection> Preconnect(const std::string& scheme, const std::string& host,
                                                  ReadyWaiter* waiter) override {
    return upstream_->Preconnect(scheme, host, waiter);
  }

 private:
  http::Clock::time_point now() const;
  // Sends a request upstream (the client's or the revalidation copy).
  Result<std::unique_ptr<http::Response>> sendUpstream(http::Request& request);
  // Records the answer when it may be recorded, else deletes the key.
  // `revalidated`: the answer is the stored record, confirmed upstream.
  std::unique_ptr<http::Response> recordAnswer(const std::string& key, bool storable, const http::Request& request,
                                               std::unique_ptr<http::Response> answer, bool revalidated = false);

  const std::shared_ptr<RecordStore> store_;
  const bool markHits_;
  const std::shared_ptr<http::Forwarder> upstream_;
  const BodyRecorderOptions recorder_options_;
  const std::function<http::Clock::time_point()> now_;
};

}  // namespace velkor::cache
