#include "upstream/upstream_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/blocking.h"
#include "base/handles.h"
#include "base/mutex.h"
#include "http/parse.h"

namespace velkor::upstream {
namespace {

// Settings of every upstream transfer.
constexpr long kConnectTimeoutMs = 30'000;  // name resolution, TCP and (libcurl has no separate limit) TLS
constexpr long kKeepAliveSeconds = 30;      // idle time and probe interval
constexpr long kHappyEyeballsMs = 300;
constexpr long kMaxCachedConnections = 100;
constexpr long kMaxIdleSeconds = 90;
constexpr long kExpectContinueMs = 1'000;
// The most body bytes libcurl hands over in one write callback.
constexpr long kReceiveBufferBytes = 128 * 1024;
// Body bytes a transfer takes in ahead of its reader. A pause and resume
// round costs libcurl a copy of the held piece and a pass through its
// timers, so pieces are gathered up to this bound rather than one at a time.
constexpr size_t kMaxPendingBytes = 256 * 1024;
// The most room the queue of body bytes takes ahead for what is to come.
constexpr size_t kLargePendingBytes = 128 * 1024;
// The largest piece libcurl hands to a write callback.
constexpr size_t kFullWritePiece = CURL_MAX_WRITE_SIZE;
// Upper bound of one wait for socket activity; libcurl's own timers
// shorten it when they are due earlier.
constexpr int kPollMs = 1'000;
// Sockets one transfer has libcurl watch at once: the connection, a
// second address tried beside it, the resolver's wake-up.
constexpr size_t kMaxWatched = 8;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "GET" -> "Get", the way the failing operation is named in error texts.
std::string opName(const std::string& method) {
  std::string op = http::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// What poll said of a socket, in the terms libcurl takes.
int curlBits(short revents) {
  int bits = 0;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) bits |= CURL_CSELECT_IN;
  if ((revents & (POLLOUT | POLLERR)) != 0) bits |= CURL_CSELECT_OUT;
  if ((revents & (POLLERR | POLLNVAL)) != 0) bits |= CURL_CSELECT_ERR;
  return bits;
}

bool safeHeaderText(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// A bounded stack of reusable handles, shared by all threads.
template <typename Ptr>
class Spares {
 public:
  template <typename Make>
  Ptr Take(Make make) {
    {
      MutexLock lock(mu_);
      if (!list_.empty()) {
        Ptr p = std::move(list_.back());
        list_.pop_back();
        return p;
      }
    }
    return make();
  }
  void GiveBack(Ptr p) {
    MutexLock lock(mu_);
    if (list_.size() < kMax) list_.push_back(std::move(p));
  }

 private:
  static constexpr size_t kMax = 64;
  Mutex mu_;
  std::vector<Ptr> list_ GUARDED_BY(mu_);
};

}  // namespace

// The share handle through which every transfer of one client pools its
// connections, DNS answers and TLS sessions. libcurl calls the lock
// callbacks around each use of a shared part; one mutex per part.
struct UpstreamClient::Pool {
  CurlSharePtr share;
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks;

  // Handles of finished transfers, kept for the next ones. A new multi
  // handle costs a socket pair and a handful of system calls, a new easy
  // handle a large zeroed allocation plus a receive buffer: costs that showed
  // in every small request. They are kept here rather than by the thread
  // that used them last, so an idle keep-alive connection holds neither the
  // memory nor the descriptors. Easy handles come back reset to libcurl's
  // defaults (their options, not the pool they share), so nothing of one
  // request reaches the next; they go before `share` on destruction.
  Spares<CurlMultiPtr> multis;
  Spares<CurlEasyPtr> easies;

  // The callbacks take and release a lock across calls, which the
  // analysis cannot follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(userp)->locks[static_cast<size_t>(data)].Lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(userp)->locks[static_cast<size_t>(data)].Unlock();
  }

  Status init() {
    share.reset(curl_share_init());
    if (!share) return Error::Msg("curl_share_init failed");
    CURLSHcode rc = CURLSHE_OK;
    auto set = [&](CURLSHoption opt, auto value) {
      if (rc == CURLSHE_OK) rc = curl_share_setopt(share.get(), opt, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Pool::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    set(CURLSHOPT_USERDATA, static_cast<void*>(this));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (rc != CURLSHE_OK) {
      share.reset();
      return Error::Msg(std::string("curl share: ") + curl_share_strerror(rc));
    }
    return Status::Ok();
  }
};

namespace {

// One upstream exchange, driven by a multi handle of its own on the thread
// that calls Forward and later on the thread that reads the body. libcurl
// never runs on its own: data moves only while Forward waits for the header
// or Read waits for body bytes, and a write callback that would take the
// bytes not yet read past kMaxPendingBytes pauses the transfer, so at most
// that much (plus the piece libcurl holds while paused) waits here.
class Transfer final : public http::BodyReader {
 public:
  Transfer(std::shared_ptr<UpstreamClient::Pool> pool, http::Request& request)
      : pool_(std::move(pool)), request_(request) {}
  ~Transfer() override { Close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Start(const std::string& url, const std::string& proxy, const UpstreamOptions& options);
  // Drives the transfer until the final answer's header block is complete.
  Status AwaitHeader();
  // Fills a response from the header; the body is this transfer.
  std::unique_ptr<http::Response> MakeResponse(std::unique_ptr<Transfer> self);

  Result<size_t> Read(std::span<char> buf) override;
  // Body bytes are handed out from the queue libcurl fills, unless they
  // still have to be decompressed.
  bool CanView() const override { return !inflating_; }
  Result<std::string_view> ReadView(size_t max) override;
  bool Ready() override;
  void Close() override;
  // Trailer fields the server sent, once the body has ended.
  const http::Headers* Trailers() const override { return &trailers_; }

 private:
  static size_t onHeader(char* p, size_t size, size_t n, void* userp);
  static size_t onWrite(char* p, size_t size, size_t n, void* userp);
  static size_t onRead(char* p, size_t size, size_t n, void* userp);
  static int onSeek(void* userp, curl_off_t offset, int origin);

  Status buildHeaderList();
  void headerLine(std::string_view line);
  Status pump(const std::function<bool()>& enough);
  // Hands libcurl what its sockets hold right now, without waiting.
  Status drainReady();
  Status act(curl_socket_t fd, int bits);
  void collectDone();
  static int onSocket(CURL* e, curl_socket_t fd, int what, void* userp, void* socketp);
  static int onTimer(CURLM* m, long timeout_ms, void* userp);
  Error transferError() const;
  size_t pendingLeft() const { return pending_.size() - pending_pos_; }
  Status resume();
  Result<size_t> inflateSome(std::span<char> out);

  std::shared_ptr<UpstreamClient::Pool> pool_;
  http::Request& request_;
  bool gzip_requested_ = false;

  CurlSlistPtr header_list_;
  CurlMultiPtr multi_;
  CurlEasyPtr easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // What libcurl asked to be told about: the sockets with the events it
  // waits for, and when its next timer is due. The transfer waits on them
  // itself and tells libcurl which socket is ready, which spares libcurl
  // looking at every socket again (a system call each) on every pass.
  std::array<pollfd, kMaxWatched> watched_{};
  size_t watched_count_ = 0;
  bool watch_overflow_ = false;
  bool timer_set_ = false;
  std::chrono::steady_clock::time_point timer_due_{};

  // Header block being read. Interim 1xx blocks are read and dropped.
  bool in_block_ = false;
  bool header_done_ = false;
  int proto_major_ = 1;
  int proto_minor_ = 1;
  int status_ = 0;
  std::string status_text_;
  http::Headers headers_;
  std::string last_name_;
  http::Headers trailers_;

  // Request body.
  std::optional<Error> upload_error_;
  int64_t uploaded_ = 0;

  // Body bytes handed over by libcurl and not yet read.
  std::string pending_;
  size_t pending_pos_ = 0;
  uint64_t body_received_ = 0;  // body bytes libcurl has handed over so far
  bool paused_ = false;

  bool added_ = false;  // the easy handle is in the multi handle
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;

  // Transparent gzip.
  bool inflating_ = false;
  bool z_ready_ = false;
  z_stream z_{};
  bool in_member_ = false;      // a gzip member has begun and not ended
  bool member_ended_ = false;   // the last member ended; more input starts a new one
  bool more_out_ = false;       // inflate filled the output and may hold more
};

Status Transfer::Start(const std::string& url, const std::string& proxy, const UpstreamOptions& options) {
  const std::string& method = request_.method;
  gzip_requested_ = request_.headers.Get("Accept-Encoding").empty() && request_.headers.Get("Range").empty() &&
                    method != "HEAD";
  if (!safeHeaderText(request_.host) || !safeHeaderText(method)) return Error::Msg("invalid request host or method");

  multi_ = pool_->multis.Take([] { return CurlMultiPtr(curl_multi_init()); });
  easy_ = pool_->easies.Take([] { return CurlEasyPtr(curl_easy_init()); });
  if (!multi_ || !easy_) return Error::Msg("curl: cannot create a transfer");
  if (Status s = buildHeaderList(); !s.ok()) return s;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), opt, value);
  };
  CURL* e = easy_.get();
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(CURLOPT_SHARE, pool_->share.get());
  set(CURLOPT_NOSIGNAL, 1L);
  // Always explicit, so libcurl never reads the proxy variables itself;
  // "" for NOPROXY stops it reading no_proxy.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      options.ConnectTimeout ? static_cast<long>(options.ConnectTimeout->count()) : kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.CaFile) set(CURLOPT_CAINFO, options.CaFile->c_str());
  if (options.CaDir) set(CURLOPT_CAPATH, options.CaDir->c_str());
  set(CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  // Content codings are ours to decode (gzip, and only when we asked for
  // it); the chunked transfer coding is libcurl's.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  // The path goes out as the client wrote it, dot segments included.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HTTPHEADER, header_list_.get());

  const bool has_body = request_.body != nullptr && request_.content_length != 0;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request_.content_length < 0 ? -1 : request_.content_length));
    set(CURLOPT_READFUNCTION, &Transfer::onRead);
    set(CURLOPT_READDATA, static_cast<void*>(this));
    set(CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(this));
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (rc != CURLE_OK) return Error::Msg(std::string("curl: ") + curl_easy_strerror(rc));

  CURLM* m = multi_.get();
  if (curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxCachedConnections) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Transfer::onSocket) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(this)) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Transfer::onTimer) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(this)) != CURLM_OK) {
    return Error::Msg("curl: cannot start the transfer");
  }
  // Adding the handle sets the first timer; due now in any case.
  timer_set_ = true;
  timer_due_ = std::chrono::steady_clock::now();
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return Error::Msg("curl: cannot start the transfer");
  }
  added_ = true;
  return Status::Ok();
}

// The header lines exactly as the request has them, plus Host, the default
// User-Agent and the gzip request; and empty overrides ("Name:") for the
// lines libcurl would otherwise add on its own.
Status Transfer::buildHeaderList() {
  // Lines go straight into libcurl's list (which copies each), composed
  // in one buffer.
  curl_slist* list = nullptr;
  // libcurl walks the list it is given to its end before appending; given
  // the last node instead, an append costs the same for every field of a
  // large request rather than growing with the fields before it.
  curl_slist* last = nullptr;
  std::string line;
  bool out_of_memory = false;
  auto add = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    line.assign(a).append(b).append(c);
    curl_slist* got = curl_slist_append(last, line.c_str());
    if (got == nullptr) {
      out_of_memory = true;
      return;
    }
    if (list == nullptr) {
      list = got;
      last = got;
    } else {
      last = last->next;
    }
  };
  const std::string& host = request_.host.empty() ? request_.url.host : request_.host;
  add("Host: ", host);
  const http::Headers& h = request_.headers;
  const std::string content_length =
      request_.content_length >= 0 ? std::to_string(request_.content_length) : std::string();
  for (const auto& [name, values] : h.entries()) {
    if (http::EqualsIgnoreCase(name, "Host") || http::EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    // The body is framed from content_length; a length line that says
    // otherwise would break the framing.
    if (http::EqualsIgnoreCase(name, "Content-Length") && (values.empty() || values[0] != content_length)) continue;
    if (http::EqualsIgnoreCase(name, "User-Agent") && !values.empty() && values[0].empty()) continue;
    if (gzip_requested_ && http::EqualsIgnoreCase(name, "Accept-Encoding")) continue;
    if (!safeHeaderText(name)) {
      curl_slist_free_all(list);
      return Error::Msg("invalid header field name");
    }
    for (const auto& v : values) {
      if (!safeHeaderText(v)) {
        curl_slist_free_all(list);
        return Error::Msg("invalid header field value for " + name);
      }
      // libcurl drops "Name:" lines; "Name;" sends the name with an empty value.
      if (v.empty()) {
        add(name, ";");
      } else {
        add(name, ": ", v);
      }
    }
  }
  if (!h.Has("User-Agent")) add("User-Agent: velkor/" VELKOR_VERSION);
  if (gzip_requested_) add("Accept-Encoding: gzip");
  if (!h.Has("Accept")) add("Accept:");
  if (!h.Has("Expect")) add("Expect:");
  if (!h.Has("Content-Type")) add("Content-Type:");
  // libcurl's own line for requests sent through an HTTP proxy.
  if (!h.Has("Proxy-Connection")) add("Proxy-Connection:");
  if (request_.content_length == 0 && !h.Has("Content-Length") &&
      (request_.method == "POST" || request_.method == "PUT" || request_.method == "PATCH")) {
    // Servers may refuse these methods without a length (411).
    add("Content-Length: 0");
  }
  if (out_of_memory) {
    curl_slist_free_all(list);
    return Error::Msg("curl: out of memory");
  }
  header_list_.reset(list);
  return Status::Ok();
}

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* userp) {
  static_cast<Transfer*>(userp)->headerLine(std::string_view(p, size * n));
  return size * n;
}

void Transfer::headerLine(std::string_view raw) {
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (header_done_) {
    // Trailer fields of a chunked or HTTP/2 body.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && http::IsToken(line.substr(0, colon))) {
      trailers_.Add(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
    }
    return;
  }
  if (!in_block_) {
    if (line.substr(0, 5) != "HTTP/") return;
    size_t sp = line.find(' ');
    std::string_view version = line.substr(5, sp == std::string_view::npos ? std::string_view::npos : sp - 5);
    proto_major_ = version.empty() ? 1 : version[0] - '0';
    proto_minor_ = version.size() >= 3 && version[1] == '.' ? version[2] - '0' : 0;
    status_ = 0;
    status_text_.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status_ = status_ * 10 + (c - '0');
      }
      if (sp2 != std::string_view::npos && proto_major_ < 2) status_text_ = std::string(rest.substr(sp2 + 1));
    }
    headers_.clear();
    last_name_.clear();
    in_block_ = true;
    return;
  }
  if (line.empty()) {
    in_block_ = false;
    // An interim answer (100 Continue, 103 Early Hints) is followed by
    // another header block.
    if (status_ >= 200) header_done_ = true;
    return;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    // An obsolete folded line continues the previous value.
    if (!last_name_.empty()) {
      http::ValueList* values = headers_.MutableValues(last_name_);
      std::string_view more = trim(line);
      if (values != nullptr && !values->empty() && !more.empty()) values->back() += " " + std::string(more);
    }
    return;
  }
  // libcurl passes on whatever a server sends. A name that is no token
  // (a space, a bracket) would make clients refuse the whole answer, and a
  // record could not be read back with it: the field is dropped, like a
  // line without a colon.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !http::IsToken(line.substr(0, colon))) {
    last_name_.clear();
    return;
  }
  headers_.Add(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
  last_name_ = http::CanonicalName(line.substr(0, colon));
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->pendingLeft() > 0 && t->pendingLeft() + len > kMaxPendingBytes) {
    // The reader is that far behind: hold the transfer here (libcurl keeps
    // this piece and hands it over again on resume).
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pending_pos_ > 0) {
    t->pending_.erase(0, t->pending_pos_);
    t->pending_pos_ = 0;
  }
  if (t->pending_.size() + len > t->pending_.capacity()) {
    // libcurl hands a body over in pieces of at most 16 KiB, and growing the
    // queue piece by piece would copy what it holds each time. It takes
    // room at once for the rest of a declared length or, after a full
    // piece of a body of unknown length, for more pieces: at most
    // kLargePendingBytes beyond what it holds.
    size_t want = t->pending_.size() + len;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(t->easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0) {
      const auto left = static_cast<uint64_t>(std::max<curl_off_t>(declared - t->body_received_, 0));
      want = std::max(want, t->pending_.size() + static_cast<size_t>(std::min<uint64_t>(left, kLargePendingBytes)));
    } else if (len >= kFullWritePiece) {
      want = std::max(want, kLargePendingBytes);
    }
    t->pending_.reserve(want);
  }
  t->pending_.append(p, len);
  t->body_received_ += len;
  return len;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto r = t->request_.body->Read(std::span<char>(p, size * n));
  if (!r.ok()) {
    t->upload_error_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  t->uploaded_ += static_cast<int64_t>(*r);
  return *r;
}

// libcurl rewinds the body when it must send the request again, for
// instance on a pooled connection that turned out to be closed. Nothing
// read yet means nothing to rewind; after that the body is gone.
int Transfer::onSeek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin == SEEK_SET && offset == 0 && t->uploaded_ == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

void Transfer::collectDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
    }
  }
}

int Transfer::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* t = static_cast<Transfer*>(userp);
  if (t == nullptr) return 0;
  auto end = t->watched_.begin() + static_cast<ptrdiff_t>(t->watched_count_);
  auto it = std::find_if(t->watched_.begin(), end, [fd](const pollfd& p) { return p.fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    if (it != end) {
      *it = *(end - 1);
      --t->watched_count_;
    }
    return 0;
  }
  if (it == end) {
    if (t->watched_count_ == kMaxWatched) {
      t->watch_overflow_ = true;
      return -1;
    }
    it = end;
    ++t->watched_count_;
  }
  it->fd = fd;
  const bool in = (what & CURL_POLL_IN) != 0;
  const bool out = (what & CURL_POLL_OUT) != 0;
  it->events = static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0));
  it->revents = 0;
  return 0;
}

int Transfer::onTimer(CURLM*, long timeout_ms, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t == nullptr) return 0;
  t->timer_set_ = timeout_ms >= 0;
  if (t->timer_set_) t->timer_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

Status Transfer::act(curl_socket_t fd, int bits) {
  int running = 0;
  CURLMcode mc = curl_multi_socket_action(multi_.get(), fd, bits, &running);
  if (mc != CURLM_OK) return Error::Msg(std::string("curl: ") + curl_multi_strerror(mc));
  if (watch_overflow_) return Error::Msg("curl: too many sockets for one transfer");
  collectDone();
  return Status::Ok();
}

Status Transfer::pump(const std::function<bool()>& enough) {
  using Clock = std::chrono::steady_clock;
  while (!done_ && !enough()) {
    int timeout = kPollMs;
    if (timer_set_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer_due_ - Clock::now()).count();
      if (left <= 0) {
        timer_set_ = false;
        if (Status s = act(CURL_SOCKET_TIMEOUT, 0); !s.ok()) return s;
        continue;
      }
      timeout = static_cast<int>(std::min<int64_t>(left, kPollMs));
    }
    std::array<pollfd, kMaxWatched> fds = watched_;
    const size_t n = watched_count_;
    int ready = BlockingPoll(fds.data(), n, timeout);  // on the origin
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("poll", errno);
    }
    if (ready == 0 && !timer_set_) {
      // A quiet spell with no timer of libcurl's due: let it look at the
      // transfer anyway, so that nothing it did not announce can stall it.
      if (Status s = act(CURL_SOCKET_TIMEOUT, 0); !s.ok()) return s;
      continue;
    }
    // libcurl may change what it watches from inside each call: the ready
    // list is this copy.
    for (size_t i = 0; i < n && ready > 0; ++i) {
      const short r = fds[i].revents;
      if (r == 0) continue;
      --ready;
      if (Status s = act(fds[i].fd, curlBits(r)); !s.ok()) return s;
    }
  }
  return Status::Ok();
}

Status Transfer::drainReady() {
  if (timer_set_ && timer_due_ <= std::chrono::steady_clock::now()) {
    timer_set_ = false;
    if (Status s = act(CURL_SOCKET_TIMEOUT, 0); !s.ok()) return s;
  }
  std::array<pollfd, kMaxWatched> fds = watched_;
  const size_t n = watched_count_;
  int ready = ::poll(fds.data(), n, 0);  // a look, not a wait
  for (size_t i = 0; i < n && ready > 0 && !done_; ++i) {
    const short r = fds[i].revents;
    if (r == 0) continue;
    --ready;
    if (Status s = act(fds[i].fd, curlBits(r)); !s.ok()) return s;
  }
  return Status::Ok();
}

Error Transfer::transferError() const {
  // A failing request body is the cause, whatever libcurl made of it.
  if (upload_error_) return *upload_error_;
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  long os_errno = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_errno);
  if (!header_done_) {
    // libcurl refuses a header line over 100 KiB, reporting it as a failed
    // allocation, and a header block over 300 KiB.
    if (result_ == CURLE_OUT_OF_MEMORY) {
      return Error::Of(ErrorCode::kTooLarge, "response header too large for libcurl (" + text + ")");
    }
    if (text.find("Too large response headers") != std::string::npos) return Error::Of(ErrorCode::kTooLarge, text);
  }
  switch (result_) {
    case CURLE_PARTIAL_FILE:
      return Error::Of(ErrorCode::kUnexpectedEof, text);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Of(ErrorCode::kTimeout, text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return Error::Of(ErrorCode::kTls, text);
    case CURLE_WEIRD_SERVER_REPLY:
      return Error::Of(ErrorCode::kMalformed, text);
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno != 0) return Error{ErrorCode::kNetOp, text, static_cast<int>(os_errno), nullptr};
      return Error::Msg(text);
    default:
      return Error::Msg(text);
  }
}

Status Transfer::AwaitHeader() {
  if (Status s = pump([this] { return header_done_; }); !s.ok()) return s;
  if (!header_done_) {
    if (done_ && result_ != CURLE_OK) return transferError();
    return Error::Of(ErrorCode::kMalformed, "upstream ended the exchange without an answer");
  }
  return Status::Ok();
}

std::unique_ptr<http::Response> Transfer::MakeResponse(std::unique_ptr<Transfer> self) {
  auto resp = std::make_unique<http::Response>();
  resp->proto_major = proto_major_;
  resp->proto_minor = proto_major_ >= 2 ? 0 : proto_minor_;
  resp->status = status_;
  resp->status_text = status_text_;
  resp->request_method = request_.method;
  http::Headers& h = resp->headers;
  h = std::move(headers_);
  const bool h1 = proto_major_ < 2;

  bool chunked = false;
  if (h.Has("Transfer-Encoding")) {
    chunked = http::HasToken(h.Values("Transfer-Encoding"), "chunked");
    h.Del("Transfer-Encoding");
  }
  if (chunked) resp->transfer_encoding = {"chunked"};
  if (h1) {
    const auto& conn = h.Values("Connection");
    bool has_close = http::HasToken(conn, "close");
    if (proto_major_ == 1 && proto_minor_ == 0) {
      resp->close = has_close || !http::HasToken(conn, "keep-alive");
    } else if (has_close) {
      resp->close = true;
      // The names the field lists stay known: they are hop-by-hop when a
      // 304 is merged into a stored answer.
      for (const auto& v : conn) resp->connection.emplace_back(v);
      h.Del("Connection");
    }
    http::FixPragmaCacheControl(h);
  }

  const int64_t declared = h.Has("Content-Length") ? http::ParseContentLength(h.Get("Content-Length")) : -1;
  const bool head = request_.method == "HEAD";
  if (head) {
    resp->content_length = declared;
  } else if (http::BodyForbidden(status_, request_.method)) {
    resp->content_length = 0;
  } else if (chunked) {
    resp->content_length = -1;
    h.Del("Content-Length");
  } else {
    resp->content_length = declared;
  }

  const bool has_body = !http::BodyForbidden(status_, request_.method) && resp->content_length != 0;
  if (gzip_requested_ && has_body) {
    const std::string& ce = h.Get("Content-Encoding");
    if (h1 ? http::EqualsIgnoreCase(ce, "gzip") : ce == "gzip") {
      h.Del("Content-Encoding");
      h.Del("Content-Length");
      resp->content_length = -1;
      resp->uncompressed = true;
      inflating_ = true;
    }
  }
  if (inflating_) {
    // 16 + window bits: the gzip wrapper.
    z_ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  if (!has_body) {
    // Finish now so the connection goes back to the pool even when the
    // caller never reads the empty body.
    (void)pump([] { return false; });
  }
  resp->body = std::move(self);
  return resp;
}

Status Transfer::resume() {
  if (!paused_) return Status::Ok();
  paused_ = false;
  // libcurl may hand the held piece over from inside this call.
  CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  if (rc != CURLE_OK) return Error::Msg(std::string("curl: ") + curl_easy_strerror(rc));
  // libcurl goes on reading at its next look, which is due now.
  timer_set_ = true;
  timer_due_ = std::chrono::steady_clock::now();
  return Status::Ok();
}

Result<size_t> Transfer::inflateSome(std::span<char> out) {
  if (!z_ready_) return Error::Msg("gzip: cannot start the decoder");
  size_t produced = 0;
  while (produced == 0 && (pendingLeft() > 0 || more_out_)) {
    if (member_ended_) {
      if (pendingLeft() == 0) {
        more_out_ = false;
        break;
      }
      // Another gzip member follows the one that ended.
      inflateReset(&z_);
      member_ended_ = false;
    }
    size_t left = pendingLeft();
    z_.next_in = reinterpret_cast<Bytef*>(pending_.data() + pending_pos_);
    z_.avail_in = static_cast<uInt>(left);
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    const uInt out_size = z_.avail_out;
    int rc = inflate(&z_, Z_NO_FLUSH);
    pending_pos_ += left - z_.avail_in;
    produced = out_size - z_.avail_out;
    more_out_ = z_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
      in_member_ = false;
      more_out_ = false;
    } else if (rc == Z_OK) {
      in_member_ = true;
    } else if (rc == Z_BUF_ERROR) {
      more_out_ = false;
      if (left - z_.avail_in == 0 && left > 0) return Error::Of(ErrorCode::kMalformed, "gzip: decoder made no progress");
    } else {
      return Error::Of(ErrorCode::kMalformed, std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data"));
    }
  }
  return produced;
}

Result<size_t> Transfer::Read(std::span<char> buf) {
  if (closed_) return Error::Msg("read on closed body");
  if (buf.empty()) return size_t{0};
  if (!inflating_) {
    // A copy of what a read in place hands out.
    auto v = ReadView(buf.size());
    if (!v.ok()) return v.error();
    if (!v->empty()) std::memcpy(buf.data(), v->data(), v->size());
    return v->size();
  }
  for (;;) {
    if (pendingLeft() > 0 || more_out_) {
      auto n = inflateSome(buf);
      if (!n.ok()) return n.error();
      if (*n > 0) return n;
      continue;
    }
    if (done_) {
      if (result_ != CURLE_OK) return transferError();
      if (in_member_) return Error::Of(ErrorCode::kUnexpectedEof, "gzip: unexpected EOF");
      return size_t{0};
    }
    if (Status s = resume(); !s.ok()) return s.error();
    if (Status s = pump([this] { return pendingLeft() > 0; }); !s.ok()) return s.error();
  }
}

Result<std::string_view> Transfer::ReadView(size_t max) {
  if (closed_) return Error::Msg("read on closed body");
  if (inflating_) return Error::Msg("a compressed body cannot be read in place");
  for (;;) {
    if (pendingLeft() > 0) {
      // The queue is only added to (and its read part dropped) while the
      // transfer is driven, which only the next call here does.
      std::string_view v(pending_.data() + pending_pos_, std::min(max, pendingLeft()));
      pending_pos_ += v.size();
      return v;
    }
    if (done_) {
      if (result_ != CURLE_OK) return transferError();
      return std::string_view();
    }
    if (Status s = resume(); !s.ok()) return s.error();
    if (Status s = pump([this] { return pendingLeft() > 0; }); !s.ok()) return s.error();
  }
}

bool Transfer::Ready() {
  // Compressed bytes that have arrived may not decode to anything yet: only
  // output the decoder already holds counts as ready.
  auto ready = [this] { return done_ || (inflating_ ? more_out_ : pendingLeft() > 0); };
  if (closed_ || ready()) return true;
  // A failure here shows again in the next read, which reports it.
  if (!resume().ok() || !drainReady().ok()) return true;
  return ready();
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  // Removing a transfer that has not finished aborts it; libcurl then
  // closes an HTTP/1.x connection instead of pooling it.
  const bool removed = added_ && curl_multi_remove_handle(multi_.get(), easy_.get()) == CURLM_OK;
  // Only handles whose transfer ran to a clean end serve the next one. A
  // failed or cut-short transfer can leave state behind that a reset does
  // not undo: after a failed name lookup (or a URL it could not use),
  // libcurl keeps the handle's receive buffer and refuses every later
  // CURLOPT_BUFFERSIZE with "bad argument", so the next request on that
  // handle would fail before it began. Such handles are cleaned up instead.
  if (removed && done_ && result_ == CURLE_OK) {
    // The spare handle must not call back into this transfer once it is gone.
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, nullptr);
    pool_->multis.GiveBack(std::move(multi_));
    curl_easy_reset(easy_.get());
    pool_->easies.GiveBack(std::move(easy_));
  }
  added_ = false;
  // The easy handle goes first: it may still point at the multi handle
  // when removing it failed.
  easy_.reset();
  multi_.reset();
  header_list_.reset();
  if (z_ready_) {
    inflateEnd(&z_);
    z_ready_ = false;
  }
  pending_.clear();
  pending_.shrink_to_fit();
}

}  // namespace

UpstreamClient::UpstreamClient() : UpstreamClient(UpstreamOptions{}) {}

UpstreamClient::UpstreamClient(UpstreamOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  auto nonEmptyEnv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  if (!options_.CaFile) options_.CaFile = nonEmptyEnv("SSL_CERT_FILE");
  if (!options_.CaDir) options_.CaDir = nonEmptyEnv("SSL_CERT_DIR");
  auto pool = std::make_shared<Pool>();
  if (pool->init().ok()) pool_ = std::move(pool);
}

UpstreamClient::~UpstreamClient() = default;

const ProxyEnv& UpstreamClient::proxyEnv() {
  std::call_once(env_once_, [this] { env_ = options_.ProxyEnvironment ? *options_.ProxyEnvironment : ReadProxyEnv(); });
  return env_;
}

Result<std::unique_ptr<http::Response>> UpstreamClient::Forward(http::Request& request) {
  // libcurl is given the URL without user information, so that it adds no
  // Authorization line of its own.
  http::Url url = request.url;
  url.user.clear();
  url.password.clear();
  url.has_user = false;
  url.has_password = false;
  const std::string url_text = url.String();
  // Errors name the operation: `Get "http://..."`.
  auto failed = [&](Error e) { return Error::Wrap(opName(request.method) + " \"" + url_text + "\"", std::move(e)); };
  if (!pool_) return failed(Error::Msg("curl share handle unavailable"));

  auto proxy = ChooseProxy(proxyEnv(), url.scheme, url.host);
  if (!proxy.ok()) return failed(proxy.error());

  auto transfer = std::make_unique<Transfer>(pool_, request);
  if (Status s = transfer->Start(url_text, *proxy, options_); !s.ok()) return failed(s.error());
  if (Status s = transfer->AwaitHeader(); !s.ok()) return failed(s.error());
  Transfer* t = transfer.get();
  return t->MakeResponse(std::move(transfer));
}

}  // namespace velkor::upstream
