#include "cache/caching_forwarder.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/counters.h"
#include "cache/cache_key.h"
#include "cache/directives.h"
#include "cache/freshness.h"
#include "cache/record.h"
#include "cache/vary.h"
#include "http/headers.h"

namespace velkor::cache {
namespace {

// The body of a revalidation copy: reads go to the client request's body,
// which the client request keeps owning and closing.
class BorrowedBody final : public http::BodyReader {
 public:
  explicit BorrowedBody(http::BodyReader* inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  bool CanView() const override { return inner_->CanView(); }
  Result<std::string_view> ReadView(size_t max) override { return inner_->ReadView(max); }
  bool Ready() override { return inner_->Ready(); }
  void Close() override {}  // the client's request closes its own body
  const http::Headers* Trailers() const override { return inner_->Trailers(); }

 private:
  http::BodyReader* inner_;
};

// The body of an answer to a revalidation copy. The upstream client may go on
// reading the request's body while the answer's body is read, so the copy
// lives as long as this body; the inner body goes first.
class RequestKeepingBody final : public http::BodyReader {
 public:
  RequestKeepingBody(std::unique_ptr<http::BodyReader> inner, std::unique_ptr<http::Request> request)
      : request_(std::move(request)), inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  bool CanView() const override { return inner_->CanView(); }
  Result<std::string_view> ReadView(size_t max) override { return inner_->ReadView(max); }
  bool Ready() override { return inner_->Ready(); }
  void Close() override { inner_->Close(); }
  // The record of a revalidated answer takes them from here.
  const http::Headers* Trailers() const override { return inner_->Trailers(); }

 private:
  std::unique_ptr<http::Request> request_;
  std::unique_ptr<http::BodyReader> inner_;
};

// A copy of the request asking the upstream whether the stored response is
// still current, or nullptr when the stored response has no validators to
// ask with. The client's request object is left as it is.
std::unique_ptr<http::Request> revalidationRequest(const http::Request& request, const http::Response& stored) {
  const std::string& etag = stored.headers.Get("ETag");
  const std::string& last_modified = stored.headers.Get("Last-Modified");
  // Only the request's own "ETag" and "Last-Modified" fields hold the
  // validators back; validators the client sent are replaced.
  bool set_etag = !etag.empty() && request.headers.Get("ETag").empty();
  bool set_date = !last_modified.empty() && request.headers.Get("Last-Modified").empty();
  if (!set_etag && !set_date) return nullptr;
  auto copy = std::make_unique<http::Request>();
  copy->method = request.method;
  copy->target = request.target;
  copy->url = request.url;
  copy->proto_major = request.proto_major;
  copy->proto_minor = request.proto_minor;
  copy->headers = request.headers;
  copy->host = request.host;
  copy->remote_addr = request.remote_addr;
  copy->content_length = request.content_length;
  copy->transfer_encoding = request.transfer_encoding;
  copy->close = request.close;
  copy->body = std::make_unique<BorrowedBody>(request.body.get());
  if (set_etag) copy->headers.Set("If-None-Match", etag);
  if (set_date) copy->headers.Set("If-Modified-Since", last_modified);
  return copy;
}

// Whether a 304 to `sent` speaks about the stored response: every validator
// that went upstream is the stored response's own. A 304 to a client's own
// different validators says that the client's copy is current, not the
// record, and merging it would give the record the client's validators.
bool notModifiedAnswersStored(const http::Request& sent, const http::Response& stored) {
  const std::string& inm = sent.headers.Get("If-None-Match");
  if (!inm.empty() && inm != stored.headers.Get("ETag")) return false;
  const std::string& ims = sent.headers.Get("If-Modified-Since");
  if (!ims.empty() && ims != stored.headers.Get("Last-Modified")) return false;
  return true;
}

// The cache is shared by every client of the proxy: a private answer, an
// answer that sets a cookie (one user's session, say), and an answer to a
// request with credentials would reach other users, unless the answer
// declares itself fit for a shared cache.
bool declaredShared(const Directives& answer) { return HasDirective(answer, "public") || HasDirective(answer, "s-maxage"); }

bool sharedCacheMayStore(const http::Request& request, const http::Headers& answer_fields, const Directives& answer) {
  if (HasDirective(answer, "private")) return false;
  if (answer_fields.Has("Set-Cookie") && !declaredShared(answer)) return false;
  if (!request.headers.Has("Authorization")) return true;
  return declaredShared(answer) || HasDirective(answer, "must-revalidate");
}

// A record that sets a cookie without being declared fit for sharing was
// made before such answers were kept out of the cache; it answers no one.
bool mayAnswerFromRecord(const http::Response& stored) {
  return !stored.headers.Has("Set-Cookie") || declaredShared(parseDirectives(stored.headers));
}

// An authority without the scheme's default port, as the Host rule compares
// it (letter case aside): a view into the text, since every request asks.
std::string_view withoutDefaultPort(std::string_view authority, const std::string& scheme) {
  const std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.size() > default_port.size() && authority.ends_with(default_port)) {
    authority.remove_suffix(default_port.size());
  }
  return authority;
}

// Whether the request's "Host" names its URL's authority (or is absent).
// Inside an intercepted tunnel the URL always names the tunnel's host, while
// the client's Host goes upstream as sent: a server that routes by Host
// (shared hosting, a CDN) would answer a Host naming another site with that
// site's page, which must never be recorded as, or be answered by, the
// tunnel host's page. Plain requests send their URL's authority.
bool hostIsTheUrls(const http::Request& request) {
  if (request.host.empty()) return true;
  return http::EqualsIgnoreCase(withoutDefaultPort(request.host, request.url.scheme),
                                withoutDefaultPort(request.url.host, request.url.scheme));
}

// /var/tmp before /tmp: /tmp is often a memory file system, where spilling
// a large body would use the very memory the spill is meant to spare.
std::string DefaultSpillDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] != '\0') return tmp;
  if (::access("/var/tmp", W_OK | X_OK) == 0) return "/var/tmp";
  return "/tmp";
}

}  // namespace

CachingForwarder::CachingForwarder(std::shared_ptr<RecordStore> store, bool markHits,
                                   std::shared_ptr<http::Forwarder> upstream, Options options)
    : store_(std::move(store)),
      markHits_(markHits),
      upstream_(std::move(upstream)),
      recorder_options_{options.SpillDir.empty() ? DefaultSpillDir() : options.SpillDir, options.SpillThreshold},
      now_(std::move(options.Now)) {}

http::Clock::time_point CachingForwarder::now() const { return now_ ? now_() : http::Clock::now(); }

Result<std::unique_ptr<http::Response>> CachingForwarder::Forward(http::Request& request) {
  // Another site's request under this URL: forwarded as it is, with the
  // URL's record neither used nor touched. It has no record to answer from,
  // so "only-if-cached" gets the 504 of any request without one: that
  // nothing goes upstream holds for it too.
  if (!hostIsTheUrls(request)) {
    if (HasDirective(parseDirectives(request.headers), "only-if-cached")) {
      counters::g.Count(counters::Verdict::kNotCacheable);
      return gatewayTimeoutResponse(request);
    }
    auto answer = upstream_->Forward(request);
    if (answer.ok()) counters::g.Count(counters::Verdict::kNotCacheable);
    return answer;
  }
  const std::string key = keyForRequest(request);
  const bool storable = (request.method == "GET" || request.method == "HEAD") && request.headers.Get("Range").empty();

  std::unique_ptr<http::Response> stored;
  if (storable) {
    stored = loadRecord(*store_, key, request);
    if (stored && !mayAnswerFromRecord(*stored)) stored.reset();
  } else {
    store_->Delete(key);
  }

  if (stored) {
    if (markHits_) stored->headers.Set("X-From-Cache", "1");
    std::unique_ptr<http::Request> revalidation;
    const bool agrees = varyAgrees(stored->headers, request.headers);
    if (agrees) {
      switch (judgeFreshness(stored->headers, request.headers, now())) {
        case FreshnessVerdict::kFresh:
          counters::g.Count(counters::Verdict::kHit);
          return stored;
        case FreshnessVerdict::kStale:
          revalidation = revalidationRequest(request, *stored);
          break;
        case FreshnessVerdict::kBypass:
          break;
      }
    }
    http::Request& sent = revalidation ? *revalidation : request;
    auto answer = upstream_->Forward(sent);

    if (answer.ok() && (*answer)->status == 304 && agrees && notModifiedAnswersStored(sent, *stored)) {
      // The stored response is current: it answers, with the 304's fresher
      // end-to-end fields, for GET and HEAD alike. The 304 goes no further.
      MergeNotModified(*stored, **answer);
      (*answer)->CloseBody();
      return recordAnswer(key, storable, request, std::move(stored), true);
    }
    const bool upstream_failed = !answer.ok() || (*answer)->status >= 500;
    if (upstream_failed && request.method == "GET" &&
        staleOnErrorAllowed(stored->headers, request.headers, now())) {
      if (answer.ok()) (*answer)->CloseBody();
      counters::g.Count(counters::Verdict::kStaleOnError);
      return stored;
    }
    stored->CloseBody();
    if (!answer.ok() || (*answer)->status != 200) store_->Delete(key);
    if (!answer.ok()) return answer.error();
    if (revalidation && (*answer)->body) {
      (*answer)->body = std::make_unique<RequestKeepingBody>(std::move((*answer)->body), std::move(revalidation));
    }
    return recordAnswer(key, storable, request, std::move(*answer));
  }

  std::unique_ptr<http::Response> answer;
  if (HasDirective(parseDirectives(request.headers), "only-if-cached")) {
    answer = gatewayTimeoutResponse(request);
  } else {
    auto sent = upstream_->Forward(request);
    if (!sent.ok()) return sent.error();
    answer = std::move(*sent);
  }
  return recordAnswer(key, storable, request, std::move(answer));
}

std::unique_ptr<http::Response> CachingForwarder::recordAnswer(const std::string& key, bool storable,
                                                               const http::Request& request,
                                                               std::unique_ptr<http::Response> answer,
                                                               bool revalidated) {
  const Directives answer_directives = parseDirectives(answer->headers);
  // A 304 answers only the validators of whoever asked; as a record it would
  // answer the next client's plain request with no body.
  const bool record = storable && !HasDirective(parseDirectives(request.headers), "no-store") &&
                      !HasDirective(answer_directives, "no-store") && answer->status != 304 &&
                      sharedCacheMayStore(request, answer->headers, answer_directives);
  counters::g.Count(revalidated ? counters::Verdict::kRevalidated
                    : record    ? counters::Verdict::kMiss
                                : counters::Verdict::kNotCacheable);
  if (!record) {
    store_->Delete(key);
    return answer;
  }
  RecordVaried(answer->headers, request.headers);
  if (request.method == "GET") {
    std::unique_ptr<http::BodyReader> inner = std::move(answer->body);
    if (!inner) inner = std::make_unique<http::BytesBody>(std::string());
    http::Response* owner = answer.get();
    answer->body = std::make_unique<BodyRecorder>(std::move(inner), owner, key, request.method, store_,
                                                  recorder_options_);
    answer->headers_read_by_body = true;  // the record is made from them at the end
    return answer;
  }
  // HEAD: no body to wait for.
  auto rec = writeRecord(*answer, request.method, std::string_view());
  if (rec.ok()) {
    store_->Set(key, *rec);
  } else {
    store_->Delete(key);
  }
  return answer;
}

}  // namespace velkor::cache
