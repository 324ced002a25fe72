// Test helpers for the caching layer: an in-process upstream that answers
// from a script and records what was sent, the proxy service's handling of a
// forwarded response, stores that count their calls, and a temporary
// directory. Test code only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "cache/memory_store.h"
#include "cache/record_store.h"
#include "http/body.h"
#include "http/forwarder.h"
#include "http/message.h"
#include "http/status.h"
#include "http/url.h"

namespace velkor::cache::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-cache-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Names in the directory.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }
  // Open descriptors of this process on files in the directory, named or not.
  int OpenFiles() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind(path_ + "/", 0) == 0) ++n;
    }
    return n;
  }

 private:
  std::string path_;
};

inline std::unique_ptr<http::Request> MakeRequest(const std::string& method, const std::string& url,
                                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                                  std::string body = "") {
  auto r = std::make_unique<http::Request>();
  r->method = method;
  r->target = url;
  auto u = http::ParseRequestTarget(url, false);
  EXPECT_TRUE(u.ok()) << url;
  if (u.ok()) r->url = *u;
  r->host = r->url.host;
  for (auto& [k, v] : headers) r->headers.Add(k, v);
  r->content_length = static_cast<int64_t>(body.size());
  r->body = std::make_unique<http::BytesBody>(std::move(body));
  return r;
}

// A body that produces `size` bytes of a fixed pattern without holding them.
class PatternBody final : public http::BodyReader {
 public:
  explicit PatternBody(uint64_t size) : left_(size) {}
  static char At(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    for (size_t i = 0; i < n; ++i) buf[i] = At(pos_ + i);
    pos_ += n;
    left_ -= n;
    return n;
  }

 private:
  uint64_t pos_ = 0;
  uint64_t left_;
};

// A body that delivers some bytes and then fails, like an upstream reset.
class FailingBody final : public http::BodyReader {
 public:
  explicit FailingBody(std::string first) : first_(std::move(first)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!first_.empty()) {
      size_t n = std::min(buf.size(), first_.size());
      std::copy_n(first_.data(), n, buf.data());
      first_.erase(0, n);
      return n;
    }
    return Error::NetOp("read", ECONNRESET);
  }

 private:
  std::string first_;
};

// A body that reads a field of the request only when it is read, as the
// upstream client reads the request's body while the transfer runs.
class LateRequestReadingBody final : public http::BodyReader {
 public:
  LateRequestReadingBody(const http::Request* request, std::string field) : request_(request), field_(std::move(field)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!read_) {
      left_ = request_->headers.Get(field_);
      read_ = true;
    }
    size_t n = std::min(buf.size(), left_.size());
    std::copy_n(left_.data(), n, buf.data());
    left_.erase(0, n);
    return n;
  }

 private:
  const http::Request* request_;
  std::string field_;
  std::string left_;
  bool read_ = false;
};

// One scripted upstream answer.
struct Scripted {
  std::optional<Error> error;  // set: the upstream fails instead of answering
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t content_length = -2;  // -2: the body's length; -1: not declared
  bool chunked = false;
  int proto_major = 1;
  int proto_minor = 1;
  std::vector<std::pair<std::string, std::string>> trailers;
  // Set for a "Content-Encoding: gzip" answer: what the body decompresses to.
  std::optional<std::string> gzip_plain;
  // Set: the body comes from here instead of `body`.
  std::function<std::unique_ptr<http::BodyReader>()> make_body;
  // Set: the body is this field of the request as sent, read late.
  std::string late_request_field;
};

struct SentRequest {
  std::string method;
  std::string url;
  http::Headers headers;       // the request object's fields
  http::Headers wire_headers;  // what went on the wire (transparent gzip added)
  std::string body;
};

// The upstream client, in process: answers from a script and records every
// request. Like the real client it asks for gzip on the wire when the
// request names no Accept-Encoding and no Range and is not HEAD, and then
// hands on the decompressed body without Content-Encoding and Content-Length.
class FakeUpstream final : public http::Forwarder {
 public:
  void Push(Scripted s) {
    MutexLock lock(mu_);
    script_.push_back(std::move(s));
  }
  std::vector<SentRequest> Sent() {
    MutexLock lock(mu_);
    return sent_;
  }
  size_t Pending() {
    MutexLock lock(mu_);
    return script_.size();
  }

  // Called first for every request, e.g. to look at the store at that moment.
  std::function<void(const http::Request&)> on_forward;

  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override {
    if (on_forward) on_forward(request);
    SentRequest sent{request.method, request.url.String(), request.headers, request.headers, ""};
    bool transparent_gzip = request.headers.Get("Accept-Encoding").empty() && request.headers.Get("Range").empty() &&
                            request.method != "HEAD";
    if (transparent_gzip) sent.wire_headers.Set("Accept-Encoding", "gzip");
    auto body = http::ReadAll(*request.body);
    if (body.ok()) sent.body = *body;
    Scripted s;
    {
      MutexLock lock(mu_);
      sent_.push_back(sent);
      if (script_.empty()) {
        ADD_FAILURE() << "unexpected upstream request " << sent.method << " " << sent.url;
        return Error::Msg("no scripted answer");
      }
      s = std::move(script_.front());
      script_.pop_front();
    }
    if (s.error) return *s.error;
    auto r = std::make_unique<http::Response>();
    r->proto_major = s.proto_major;
    r->proto_minor = s.proto_minor;
    r->status = s.status;
    r->status_text = http::ReasonPhrase(s.status);
    for (auto& [k, v] : s.headers) r->headers.Add(k, v);
    for (auto& [k, v] : s.trailers) r->trailers.Add(k, v);
    r->request_method = request.method;
    if (s.chunked) r->transfer_encoding = {"chunked"};
    r->content_length = s.content_length == -2 ? static_cast<int64_t>(s.body.size()) : s.content_length;
    if (s.chunked) r->content_length = -1;
    if (s.gzip_plain && transparent_gzip) {
      r->headers.Del("Content-Encoding");
      r->headers.Del("Content-Length");
      r->content_length = -1;
      r->uncompressed = true;
      s.body = *s.gzip_plain;
    }
    if (request.method == "HEAD") {
      r->body = std::make_unique<http::BytesBody>(std::string());
    } else if (!s.late_request_field.empty()) {
      r->body = std::make_unique<LateRequestReadingBody>(&request, s.late_request_field);
    } else if (s.make_body) {
      r->body = s.make_body();
    } else {
      r->body = std::make_unique<http::BytesBody>(std::move(s.body));
    }
    return r;
  }

 private:
  Mutex mu_;
  std::deque<Scripted> script_ GUARDED_BY(mu_);
  std::vector<SentRequest> sent_ GUARDED_BY(mu_);
};

// What a client received.
struct Served {
  int status = 0;
  http::Headers headers;
  std::string body;
  int64_t content_length = 0;
  std::optional<Error> body_error;
};

struct ServeOptions {
  bool tunnel = false;  // inside an intercepted tunnel: the answer goes out chunked
  std::string session = "1";
  size_t stop_after = std::string::npos;  // the client goes away after this many body bytes
};

// The proxy service's handling of a forwarded response: the response hook
// sets "X-Session-No", the transfer coding is chosen, the body is read to its
// end (or until the client goes away) and closed, and the response dropped.
inline Result<Served> Serve(http::Forwarder& forwarder, http::Request& request, const ServeOptions& opt = {}) {
  auto r = forwarder.Forward(request);
  if (!r.ok()) return r.error();
  std::unique_ptr<http::Response> resp = std::move(*r);
  resp->headers.Set("X-Session-No", opt.session);
  resp->transfer_encoding = opt.tunnel ? std::vector<std::string>{"chunked"} : std::vector<std::string>{};
  Served out;
  out.status = resp->status;
  out.content_length = resp->content_length;
  if (resp->body) {
    char buf[16384];
    for (;;) {
      size_t want = std::min(sizeof buf, opt.stop_after - out.body.size());
      if (want == 0) break;
      auto got = resp->body->Read(std::span<char>(buf, want));
      if (!got.ok()) {
        out.body_error = got.error();
        break;
      }
      if (*got == 0) break;
      out.body.append(buf, *got);
    }
    resp->body->Close();
  }
  out.headers = resp->headers;
  request.CloseBody();
  return out;
}

// A store that counts its calls, over a MemoryStore.
class CountingStore final : public RecordStore {
 public:
  explicit CountingStore(MemoryStoreOptions o = {}) : inner_(o) {}
  std::shared_ptr<const std::string> Get(const std::string& key) override {
    ++gets;
    return inner_.Get(key);
  }
  void Set(const std::string& key, std::string_view record) override {
    ++sets;
    inner_.Set(key, record);
  }
  void Delete(const std::string& key) override {
    ++deletes;
    deleted.push_back(key);
    inner_.Delete(key);
  }
  std::unique_ptr<http::BodyReader> GetStream(const std::string& key) override {
    ++gets;
    return inner_.GetStream(key);
  }
  void SetStream(const std::string& key, http::BodyReader& source) override {
    ++stream_sets;
    inner_.SetStream(key, source);
  }
  std::string Record(const std::string& key) {
    auto r = inner_.Get(key);
    return r ? *r : std::string();
  }
  bool Has(const std::string& key) { return inner_.Get(key) != nullptr; }
  void ResetCounts() {
    gets = sets = deletes = stream_sets = 0;
    deleted.clear();
  }

  int gets = 0, sets = 0, deletes = 0, stream_sets = 0;
  std::vector<std::string> deleted;

 private:
  MemoryStore inner_;
};

// A store that keeps each record in a file of its own and moves records in
// and out as streams, remembering the largest piece it was handed at once.
class FileStore final : public RecordStore {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

  std::shared_ptr<const std::string> Get(const std::string& key) override {
    auto s = GetStream(key);
    if (!s) return nullptr;
    auto all = http::ReadAll(*s, 1ULL << 34);
    return all.ok() ? std::make_shared<const std::string>(std::move(*all)) : nullptr;
  }
  void Set(const std::string& key, std::string_view record) override {
    http::BytesBody b{std::string(record)};
    SetStream(key, b);
  }
  void Delete(const std::string& key) override { ::unlink(pathFor(key).c_str()); }
  std::unique_ptr<http::BodyReader> GetStream(const std::string& key) override {
    int fd = ::open(pathFor(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<FdBody>(fd);
  }
  void SetStream(const std::string& key, http::BodyReader& source) override {
    ++stream_sets;
    std::string tmp = pathFor(key) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto got = source.Read(std::span<char>(buf.data(), buf.size()));
      if (!got.ok()) {
        ::close(fd);
        ::unlink(tmp.c_str());
        Delete(key);
        return;
      }
      if (*got == 0) break;
      largest_piece = std::max(largest_piece, *got);
      ASSERT_EQ(::write(fd, buf.data(), *got), static_cast<ssize_t>(*got));
    }
    ::close(fd);
    ::rename(tmp.c_str(), pathFor(key).c_str());
  }
  uint64_t FileSize(const std::string& key) {
    std::error_code ec;
    auto n = std::filesystem::file_size(pathFor(key), ec);
    return ec ? 0 : n;
  }

  int stream_sets = 0;
  size_t largest_piece = 0;

 private:
  class FdBody final : public http::BodyReader {
   public:
    explicit FdBody(int fd) : fd_(fd) {}
    ~FdBody() override { Close(); }
    Result<size_t> Read(std::span<char> buf) override {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) return Error::Sys("read", errno);
      return static_cast<size_t>(n);
    }
    void Close() override {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }

   private:
    int fd_;
  };

  std::string pathFor(const std::string& key) {
    std::string name;
    for (unsigned char c : key) name += std::isalnum(c) ? static_cast<char>(c) : '_';
    return dir_ + "/" + name + "-" + std::to_string(std::hash<std::string>{}(key));
  }

  std::string dir_;
};

}  // namespace velkor::cache::testing
