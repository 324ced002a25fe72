#include "upstream/upstream_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/blocking.h"
#include "runtime/ready_task.h"
#include "base/handles.h"
#include "base/mutex.h"
#include "http/parse.h"
#include "upstream/answer_header.h"
#include "upstream/gzip_reader.h"
#include "upstream/idle_connections.h"
#include "upstream/request_headers.h"
#include "upstream/trust_store.h"

namespace velkor::upstream {
namespace {

// Settings of every upstream transfer.
constexpr long kConnectTimeoutMs = 30'000;  // name resolution, TCP and (libcurl counts it in) TLS
constexpr long kTlsHandshakeTimeoutMs = 10'000;  // TLS alone, from the TCP connection on
constexpr long kKeepAliveSeconds = 30;      // idle time and probe interval
constexpr long kHappyEyeballsMs = 300;
constexpr long kMaxCachedConnections = 100;
constexpr long kMaxIdleSeconds = 90;
constexpr size_t kMaxIdlePerHost = 2;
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
// Connections started ahead of their request and not yet taken, at most.
// Each holds a socket, a suspended fiber and a TLS session until a request
// takes it or it is given up.
constexpr size_t kMaxEarly = 16;
// How long a connection started ahead waits for its request once it could
// send one; given up after that.
constexpr int kEarlyWaitMs = 5'000;
// Origins not to start a connection to ahead of a request: used lately, so
// libcurl likely pools a connection (it keeps idle ones kMaxIdleSeconds),
// or whose last early connection went unused. At most kMaxQuietOrigins.
constexpr std::chrono::seconds kQuietFor{kMaxIdleSeconds};
constexpr size_t kMaxQuietOrigins = 4096;
// Early connections that go unused (a tunnel that never asks for anything,
// a flood of them) cost a lookup and a connection each: at most
// kMaxEarly of them at once, then kUnusedEarlyPerSecond. Used ones cost
// nothing.
constexpr double kUnusedEarlyPerSecond = 32;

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

namespace {
class Transfer;
}  // namespace

struct Early;

// The share handle through which every transfer of one client pools its
// connections, DNS answers and TLS sessions. libcurl calls the lock
// callbacks around each use of a shared part; one mutex per part.
struct UpstreamClient::Pool {
  // Idle connections and their bounds; it outlives `share`, whose clean-up
  // closes the pooled connections through it.
  std::unique_ptr<IdleConnections> idle;
  CurlSharePtr share;
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks;
  // The roots every TLS connection verifies against, read once.
  std::unique_ptr<TrustStore> trust;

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

  // Connections started ahead of their request (UpstreamClient::Preconnect)
  // that no request has taken yet; `early_count` lets Forward skip the lock
  // when there are none. Origins where none is to be started, until when.
  Mutex early_mu;
  std::vector<std::shared_ptr<Early>> early GUARDED_BY(early_mu);
  std::atomic<size_t> early_count{0};
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> quiet GUARDED_BY(early_mu);
  // Unused early connections still allowed now, and when that was reckoned.
  double unused_budget GUARDED_BY(early_mu) = kMaxEarly;
  std::chrono::steady_clock::time_point budget_at GUARDED_BY(early_mu) = std::chrono::steady_clock::now();

  // Whether another early connection may start, reckoning the budget.
  bool EarlyAllowed(const std::string& key) REQUIRES(early_mu) {
    const auto now = std::chrono::steady_clock::now();
    const double refill = std::chrono::duration<double>(now - budget_at).count() * kUnusedEarlyPerSecond;
    unused_budget = std::min<double>(kMaxEarly, unused_budget + refill);
    budget_at = now;
    if (early.size() >= kMaxEarly || unused_budget < 1) return false;
    auto q = quiet.find(key);
    return q == quiet.end() || q->second <= now;
  }
  // An early connection went unused.
  void ChargeUnused() REQUIRES(early_mu) { unused_budget = std::max<double>(-double(kMaxEarly), unused_budget - 1); }

  void QuietFor(const std::string& key) EXCLUDES(early_mu) {
    MutexLock lock(early_mu);
    QuietForLocked(key);
  }
  void QuietForLocked(const std::string& key) REQUIRES(early_mu) {
    const auto now = std::chrono::steady_clock::now();
    if (quiet.size() >= kMaxQuietOrigins && quiet.find(key) == quiet.end()) {
      std::erase_if(quiet, [now](const auto& kv) { return kv.second <= now; });
      if (quiet.size() >= kMaxQuietOrigins) quiet.clear();
    }
    quiet[key] = now + kQuietFor;
  }
  // Takes an early connection to `key` nobody has taken, for `request`.
  std::shared_ptr<Early> TakeEarly(const std::string& key, http::Request& request, std::string target)
      EXCLUDES(early_mu);
  // Takes `e` off the list; when it went unused, it is charged and its
  // origin gets no early connection for a while.
  void ForgetEarly(const Early* e, bool unused) EXCLUDES(early_mu);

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

// A connection started ahead of its request (UpstreamClient::Preconnect).
// Its transfer is driven by a task of its own up to libcurl's pre-request
// callback, where it waits for a request to take it; once that request is
// handed to libcurl the driver ends and the taker goes on.
struct Early {
  enum class State { kOpen, kTaken, kDropped };

  explicit Early(std::string origin) : key(std::move(origin)) {}
  ~Early();
  Early(const Early&) = delete;
  Early& operator=(const Early&) = delete;

  const std::string key;  // "https://host:port"
  // The driver's wait: taken, or given up. The taker's: the driver ended.
  WakeFd wake;
  WakeFd done;

  Mutex mu;
  State state GUARDED_BY(mu) = State::kOpen;
  http::Request* request GUARDED_BY(mu) = nullptr;  // the taker's, and its target
  std::string target GUARDED_BY(mu);
  bool driven GUARDED_BY(mu) = false;           // from then on `transfer` is the taker's
  std::optional<Error> failure GUARDED_BY(mu);  // the transfer could not be driven

  // The driver's until `driven`; handed over through `mu`.
  std::unique_ptr<Transfer> transfer;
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
  // `request` is null for a transfer started ahead of its request
  // (StartEarly), which learns it when the request is due.
  Transfer(std::shared_ptr<UpstreamClient::Pool> pool, http::Request* request)
      : pool_(std::move(pool)), request_(request) {}
  ~Transfer() override { Close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Start(const std::string& url, const std::string& proxy, const UpstreamOptions& options);
  // Starts a GET of `url` (an origin, no path) whose request, once the
  // connection can carry it, waits in libcurl's pre-request callback until
  // `early` is taken (its request and target then replace the placeholder)
  // or given up. Until taken, `early`'s wake descriptor is watched too:
  // pump() then also ends when it is readable (woken()).
  Status StartEarly(const std::string& url, const UpstreamOptions& options, Early* early);
  // Addresses for libcurl's name cache ("+host:port:addr,..." lines),
  // used instead of a lookup of its own; kept until the transfer ends.
  void SetResolved(CurlSlistPtr resolved) { resolved_ = std::move(resolved); }
  bool woken() const { return woken_; }
  void ClearWoken() { woken_ = false; }
  void StopWatchingWake() { watch_wake_ = false; }
  // An early transfer's request has been handed to libcurl.
  bool RequestGiven() const { return request_given_; }
  // Drives the transfer until `enough` or its end.
  Status pump(const std::function<bool()>& enough);
  // Drives the transfer until the final answer's header block is complete.
  Status AwaitHeader();
  // Fills a response from the header; the body is this transfer.
  std::unique_ptr<http::Response> MakeResponse(std::unique_ptr<Transfer> self);

  Result<size_t> Read(std::span<char> buf) override;
  // Body bytes are handed out from the queue libcurl fills.
  bool CanView() const override { return true; }
  Result<std::string_view> ReadView(size_t max) override;
  bool Ready() override;
  void Close() override;
  // Trailer fields the server sent, once the body has ended.
  const http::Headers* Trailers() const override { return &lines_.trailers(); }

 private:
  static size_t onHeader(char* p, size_t size, size_t n, void* userp);
  static size_t onWrite(char* p, size_t size, size_t n, void* userp);
  static size_t onRead(char* p, size_t size, size_t n, void* userp);
  static int onSeek(void* userp, curl_off_t offset, int origin);
  static CURLcode onSslContext(CURL* e, void* ssl_ctx, void* userp);

  static int onPrereq(void* userp, char* primary_ip, char* local_ip, int primary_port, int local_port);
  // Connection sockets, made and closed for libcurl so that the idle
  // connections are known (IdleConnections).
  static curl_socket_t onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* userp, curl_socket_t fd);
  // This transfer uses connection socket `fd`; done with every one.
  void holdSocket(curl_socket_t fd);
  void releaseSockets();
  // Fails the transfer once its TLS handshake has taken longer than its
  // limit; shortens `timeout` (ms) to that limit while it runs.
  Status checkHandshake(int& timeout);

  // The options of every transfer, and those of its request; then under way.
  Status configure(const std::string& url, const std::string& proxy, const UpstreamOptions& options);
  Status configureRequest();
  Status launch();
  // The request an early transfer was waiting for has come.
  Status takeRequest(http::Request* request, const std::string& target);
  Status buildHeaderList();
  // Hands libcurl what its sockets hold right now, without waiting.
  Status drainReady();
  Status act(curl_socket_t fd, int bits);
  void collectDone();
  static int onSocket(CURL* e, curl_socket_t fd, int what, void* userp, void* socketp);
  static int onTimer(CURLM* m, long timeout_ms, void* userp);
  Error transferError() const;
  size_t pendingLeft() const { return pending_.size() - pending_pos_; }
  int early_wake_fd() const { return early_->wake.fd(); }
  Status resume();

  std::shared_ptr<UpstreamClient::Pool> pool_;
  http::Request* request_;
  bool gzip_requested_ = false;

  // The pool's name for this transfer's connections: the proxy and origin.
  std::string conn_key_;
  // Connection sockets this transfer uses, with their IdleConnections tokens.
  std::array<std::pair<curl_socket_t, uint64_t>, kMaxWatched> held_{};
  size_t held_count_ = 0;
  // The TLS handshake's own limit, watched until the request is on its way:
  // from when a connection socket was first seen connected.
  std::optional<std::chrono::steady_clock::time_point> tcp_connected_;
  std::chrono::milliseconds handshake_limit_{0};
  bool handshake_watch_ = false;

  // Started ahead of its request: what it waits on.
  Early* early_ = nullptr;
  bool watch_wake_ = false;
  bool woken_ = false;
  // Why the request it waited for could not be set up.
  std::optional<Error> take_error_;
  bool request_given_ = false;

  CurlSlistPtr header_list_;
  CurlSlistPtr resolved_;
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

  // The answer's header lines, then its trailer lines.
  AnswerLines lines_;

  // Why the trusted roots could not be set up, when that failed a connection.
  std::optional<Error> trust_error_;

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
};

Status Transfer::Start(const std::string& url, const std::string& proxy, const UpstreamOptions& options) {
  gzip_requested_ = WantsGzip(*request_);
  if (!SafeHeaderText(request_->host) || !SafeHeaderText(request_->method)) {
    return Error::Msg("invalid request host or method");
  }
  if (Status s = configure(url, proxy, options); !s.ok()) return s;
  if (Status s = configureRequest(); !s.ok()) return s;
  return launch();
}

Status Transfer::StartEarly(const std::string& url, const UpstreamOptions& options, Early* early) {
  early_ = early;
  watch_wake_ = true;
  if (Status s = configure(url, "", options); !s.ok()) return s;
  CURLcode rc = curl_easy_setopt(easy_.get(), CURLOPT_HTTPGET, 1L);
  if (rc == CURLE_OK && resolved_) rc = curl_easy_setopt(easy_.get(), CURLOPT_RESOLVE, resolved_.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), CURLOPT_PREREQDATA, static_cast<void*>(this));
  if (rc != CURLE_OK) return Error::Msg(std::string("curl: ") + curl_easy_strerror(rc));
  return launch();
}

Status Transfer::configure(const std::string& url, const std::string& proxy, const UpstreamOptions& options) {
  multi_ = pool_->multis.Take([] { return CurlMultiPtr(curl_multi_init()); });
  easy_ = pool_->easies.Take([] { return CurlEasyPtr(curl_easy_init()); });
  if (!multi_ || !easy_) return Error::Msg("curl: cannot create a transfer");

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), opt, value);
  };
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
  // The roots come from the client's shared store (the same file and
  // directory, read once); libcurl reads no CA file of its own for each
  // new connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  set(CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  // libcurl reuses a connection idle for less than this many whole seconds
  // more; one less than the idle time keeps it from taking one that
  // IdleConnections is closing.
  const auto idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(
      options.IdleTimeout.value_or(std::chrono::seconds(kMaxIdleSeconds)));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<int64_t>(idle_seconds.count() - 1, 0)));
  {
    const size_t scheme_end = url.find("://");
    const size_t path = scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
    conn_key_ = proxy + " " + url.substr(0, path);
    handshake_watch_ = url.rfind("https://", 0) == 0;
    handshake_limit_ = options.TlsHandshakeTimeout.value_or(std::chrono::milliseconds(kTlsHandshakeTimeoutMs));
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  // Kept by the connection, which may outlive this transfer in the pool.
  set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(pool_->idle.get()));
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
  if (rc != CURLE_OK) return Error::Msg(std::string("curl: ") + curl_easy_strerror(rc));
  return Status::Ok();
}

Status Transfer::configureRequest() {
  if (Status s = buildHeaderList(); !s.ok()) return s;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), opt, value);
  };
  const std::string& method = request_->method;
  set(CURLOPT_HTTPHEADER, header_list_.get());
  const bool has_body = request_->body != nullptr && request_->content_length != 0;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request_->content_length < 0 ? -1 : request_->content_length));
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
  return Status::Ok();
}

Status Transfer::launch() {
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
  if (curl_multi_add_handle(m, easy_.get()) != CURLM_OK) {
    return Error::Msg("curl: cannot start the transfer");
  }
  added_ = true;
  return Status::Ok();
}

// The lines are composed apart from libcurl (see request_headers.h); here
// they only go into libcurl's list, which copies each.
Status Transfer::buildHeaderList() {
  auto lines = ComposeRequestHeaders(*request_, gzip_requested_);
  if (!lines.ok()) return lines.error();
  CurlSlistPtr list;
  // libcurl walks the list it is given to its end before appending; given
  // the last node instead, an append costs the same for every field of a
  // large request rather than growing with the fields before it.
  curl_slist* last = nullptr;
  for (const std::string& line : *lines) {
    curl_slist* got = curl_slist_append(last, line.c_str());
    if (got == nullptr) return Error::Msg("curl: out of memory");
    if (!list) {
      list.reset(got);
      last = got;
    } else {
      last = last->next;
    }
  }
  header_list_ = std::move(list);
  return Status::Ok();
}

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* userp) {
  static_cast<Transfer*>(userp)->lines_.Feed(std::string_view(p, size * n));
  return size * n;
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
  auto r = t->request_->body->Read(std::span<char>(p, size * n));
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

CURLcode Transfer::onSslContext(CURL*, void* ssl_ctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (Status s = InstallTrustStore(*t->pool_->trust, ssl_ctx); !s.ok()) {
    t->trust_error_ = s.error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

curl_socket_t Transfer::onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(userp);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) t->pool_->idle->Opened(fd, t->conn_key_);
  return fd;
}

int Transfer::onCloseSocket(void* userp, curl_socket_t fd) {
  static_cast<IdleConnections*>(userp)->Closed(fd);  // before the number can be reused
  return ::close(fd);
}

void Transfer::holdSocket(curl_socket_t fd) {
  auto end = held_.begin() + static_cast<ptrdiff_t>(held_count_);
  auto it = std::find_if(held_.begin(), end, [fd](const auto& h) { return h.first == fd; });
  // One that cannot be remembered is not counted as used either: libcurl's
  // own idle limit (MAXAGE_CONN) still applies to it.
  if (it == end && held_count_ == held_.size()) return;
  const uint64_t had = it != end ? it->second : 0;
  const uint64_t token = pool_->idle->Busy(fd, had);
  if (token == 0 || token == had) return;
  if (it == end) ++held_count_;
  *it = {fd, token};  // a held number now names another connection: that one went
}

void Transfer::releaseSockets() {
  for (size_t i = 0; i < held_count_; ++i) pool_->idle->Released(held_[i].first, held_[i].second);
  held_count_ = 0;
}

// libcurl's connect limit covers the TLS handshake too; the handshake's own
// limit runs from the TCP connection (to the origin, or to the proxy that
// tunnels to it) to the end of the handshake. libcurl tells neither when
// the TCP connection was made (its connect time counts the handshake in)
// nor of a handshake under way, so the transfer sees for itself when one of
// its connection sockets has a peer. Once the request is on its way, or the
// connection came from the pool, there is nothing to watch.
Status Transfer::checkHandshake(int& timeout) {
  CURL* e = easy_.get();
  curl_off_t secured = 0;
  curl_off_t sending = 0;
  if (curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sending) != CURLE_OK || sending > 0 ||
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &secured) != CURLE_OK || secured > 0) {
    handshake_watch_ = false;
    return Status::Ok();
  }
  if (!tcp_connected_) {
    for (size_t i = 0; i < held_count_ && !tcp_connected_; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(held_[i].first, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tcp_connected_ = std::chrono::steady_clock::now();
      }
    }
    if (!tcp_connected_) return Status::Ok();  // still connecting: the connect limit's time
  }
  const auto due = *tcp_connected_ + handshake_limit_;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
  if (left <= 0) {
    return Error::Of(ErrorCode::kTimeout,
                     "TLS handshake timed out after " + std::to_string(handshake_limit_.count()) + " ms");
  }
  timeout = static_cast<int>(std::min<int64_t>(timeout, left));
  return Status::Ok();
}

void Transfer::collectDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
      // Its connection is back in the pool (or closed already).
      releaseSockets();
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
    t->holdSocket(fd);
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
    if (handshake_watch_) {
      if (Status s = checkHandshake(timeout); !s.ok()) return s;
    }
    std::array<pollfd, kMaxWatched + 1> fds;
    std::copy(watched_.begin(), watched_.end(), fds.begin());
    const size_t n = watched_count_;
    if (watch_wake_) fds[n] = pollfd{early_wake_fd(), POLLIN, 0};
    int ready = BlockingPoll(fds.data(), n + (watch_wake_ ? 1 : 0), timeout);  // on the origin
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
    if (watch_wake_ && fds[n].revents != 0) {
      woken_ = true;
      --ready;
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

// Runs when the connection could carry the request. An early transfer
// waits here, its fiber suspended, for the request that takes it; the
// placeholder GET of "/" is then made that request: the header lines and
// the request target are read after this returns.
int Transfer::onPrereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  Early* early = t->early_;
  if (early == nullptr) return CURL_PREREQFUNC_OK;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kEarlyWaitMs);
  http::Request* request = nullptr;
  std::string target;
  for (;;) {
    {
      MutexLock lock(early->mu);
      if (early->state == Early::State::kOpen && Clock::now() >= deadline) early->state = Early::State::kDropped;
      if (early->state == Early::State::kDropped) return CURL_PREREQFUNC_ABORT;
      if (early->state == Early::State::kTaken) {
        request = early->request;
        target = early->target;
        break;
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    early->wake.Await(static_cast<int>(std::max<int64_t>(left, 0)));
    early->wake.Clear();
  }
  t->watch_wake_ = false;
  if (Status s = t->takeRequest(request, target); !s.ok()) {
    t->take_error_ = s.error();
    return CURL_PREREQFUNC_ABORT;
  }
  t->request_given_ = true;
  return CURL_PREREQFUNC_OK;
}

Status Transfer::takeRequest(http::Request* request, const std::string& target) {
  request_ = request;
  gzip_requested_ = WantsGzip(*request_);
  if (Status s = buildHeaderList(); !s.ok()) return s;
  CURLcode rc = curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, header_list_.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), CURLOPT_REQUEST_TARGET, target.c_str());
  if (rc != CURLE_OK) return Error::Msg(std::string("curl: ") + curl_easy_strerror(rc));
  return Status::Ok();
}

Error Transfer::transferError() const {
  // A failing request body is the cause, whatever libcurl made of it.
  if (upload_error_) return *upload_error_;
  if (trust_error_) return *trust_error_;
  if (take_error_) return *take_error_;
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  long os_errno = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_errno);
  if (!lines_.Done()) {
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
  if (Status s = pump([this] { return lines_.Done(); }); !s.ok()) return s;
  if (!lines_.Done()) {
    if (done_ && result_ != CURLE_OK) return transferError();
    return Error::Of(ErrorCode::kMalformed, "upstream ended the exchange without an answer");
  }
  return Status::Ok();
}

std::unique_ptr<http::Response> Transfer::MakeResponse(std::unique_ptr<Transfer> self) {
  auto resp = std::make_unique<http::Response>();
  const bool gunzip = FrameAnswer(std::move(lines_.head()), request_->method, gzip_requested_, *resp);
  if (http::BodyForbidden(resp->status, request_->method) || resp->content_length == 0) {
    // Finish now so the connection goes back to the pool even when the
    // caller never reads the empty body.
    (void)pump([] { return false; });
  }
  if (gunzip) {
    resp->body = std::make_unique<GzipReader>(std::move(self));
  } else {
    resp->body = std::move(self);
  }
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

Result<size_t> Transfer::Read(std::span<char> buf) {
  if (closed_) return Error::Msg("read on closed body");
  if (buf.empty()) return size_t{0};
  // A copy of what a read in place hands out.
  auto v = ReadView(buf.size());
  if (!v.ok()) return v.error();
  if (!v->empty()) std::memcpy(buf.data(), v->data(), v->size());
  return v->size();
}

Result<std::string_view> Transfer::ReadView(size_t max) {
  if (closed_) return Error::Msg("read on closed body");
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
  auto ready = [this] { return done_ || pendingLeft() > 0; };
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
  releaseSockets();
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
  pending_.clear();
  pending_.shrink_to_fit();
}

}  // namespace

Early::~Early() = default;

std::shared_ptr<Early> UpstreamClient::Pool::TakeEarly(const std::string& key, http::Request& request,
                                                      std::string target) {
  std::shared_ptr<Early> got;
  {
    MutexLock lock(early_mu);
    for (auto it = early.begin(); it != early.end() && !got; ++it) {
      if ((*it)->key != key) continue;
      MutexLock el((*it)->mu);
      if ((*it)->state != Early::State::kOpen) continue;
      (*it)->state = Early::State::kTaken;
      (*it)->request = &request;
      (*it)->target = std::move(target);
      got = *it;
      early.erase(it);
      early_count.store(early.size());
      break;
    }
  }
  if (got) got->wake.Notify();
  return got;
}

void UpstreamClient::Pool::ForgetEarly(const Early* e, bool unused) {
  MutexLock lock(early_mu);
  std::erase_if(early, [e](const std::shared_ptr<Early>& x) { return x.get() == e; });
  early_count.store(early.size());
  if (unused) {
    ChargeUnused();
    QuietForLocked(e->key);
  }
}

namespace {

// Drives an early connection's transfer on a worker's fiber: resumed at once
// (its descriptor is readable from the start), it runs until the request
// that took the connection is on its way (the taker waits for the answer
// itself, so the hand-over overlaps with the origin's work), or until the
// connection fails or is given up.
class EarlyDriver final : public ReadyTask {
 public:
  EarlyDriver(std::shared_ptr<Early> early, std::string url, const UpstreamOptions& options)
      : early_(std::move(early)), url_(std::move(url)), options_(options) {
    go_.Notify();
    // Behind clients being served, as the tunnel that asked for it is.
    newcomer = true;
  }
  // Destroyed unresumed (the pool shut down first): a taker must not wait.
  ~EarlyDriver() override {
    if (resumed_) return;
    {
      MutexLock lock(early_->mu);
      early_->failure = Error::Msg("the upstream connection was never started");
      early_->driven = true;
    }
    early_->done.Notify();
  }
  EarlyDriver(const EarlyDriver&) = delete;
  EarlyDriver& operator=(const EarlyDriver&) = delete;
  int fd() const override { return go_.fd(); }
  void Resume(std::unique_ptr<ReadyTask> self) override;

 private:
  Status drive();

  std::shared_ptr<Early> early_;
  std::string url_;
  UpstreamOptions options_;
  WakeFd go_;
  bool resumed_ = false;
};

void EarlyDriver::Resume(std::unique_ptr<ReadyTask> self) {
  resumed_ = true;
  Early& e = *early_;
  Status s = drive();
  std::unique_ptr<Transfer> given_up;
  {
    MutexLock lock(e.mu);
    if (!s.ok()) e.failure = s.error();
    // Given up: the connection goes now (a transfer removed unfinished is
    // closed). Failed before anyone took it: a taker still gets the failure.
    if (e.state == Early::State::kDropped) given_up = std::move(e.transfer);
    e.driven = true;
  }
  e.done.Notify();
  given_up.reset();
  self.reset();
}

// The name looked up here, on the driver's thread (a worker held for the
// lookup's length, like any wait of unknown length): libcurl's own lookup
// starts a thread for each, which a new origin's first request waited
// for. On failure libcurl looks the name up itself, and reports it.
CurlSlistPtr lookUp(const std::string& origin) {
  std::string_view hp = std::string_view(origin).substr(origin.find("://") + 3);
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.empty() || hp[0] == '[') return nullptr;  // no port, or a literal
  const std::string host(hp.substr(0, colon));
  const std::string port(hp.substr(colon + 1));
  // Only names go into libcurl's "host:port:addresses" line; an address
  // needs no lookup.
  const bool name = std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
  });
  in_addr literal{};
  if (!name || host.empty() || inet_pton(AF_INET, host.c_str(), &literal) == 1) return nullptr;
  // As libcurl asks: both families only where IPv6 sockets can be had.
  static const bool ipv6 = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc;
  {
    BlockingScope lookup;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0) return nullptr;
  std::string line = "+" + host + ":" + port + ":";
  bool any = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      line += (any ? "," : "") + std::string(text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      line += (any ? ",[" : "[") + std::string(text) + "]";
    } else {
      continue;
    }
    any = true;
  }
  ::freeaddrinfo(found);
  if (!any) return nullptr;
  return CurlSlistPtr(curl_slist_append(nullptr, line.c_str()));
}

Status EarlyDriver::drive() {
  Early& e = *early_;
  {
    MutexLock lock(e.mu);
    if (e.state == Early::State::kDropped) return Status::Ok();  // given up before it began
  }
  Transfer& t = *e.transfer;
  t.SetResolved(lookUp(e.key));
  if (Status s = t.StartEarly(url_, options_, &e); !s.ok()) return s;
  for (;;) {
    if (Status s = t.pump([&t] { return t.woken() || t.RequestGiven(); }); !s.ok()) return s;
    if (!t.woken()) return Status::Ok();  // on its way, or ended
    t.ClearWoken();
    e.wake.Clear();
    MutexLock lock(e.mu);
    if (e.state == Early::State::kDropped) return Status::Ok();
    if (e.state == Early::State::kTaken) t.StopWatchingWake();
  }
}

// The caller's hold on an early connection: dropped, it gives the
// connection up unless a request has taken it.
class EarlyHandle final : public http::Preconnection {
 public:
  EarlyHandle(std::shared_ptr<UpstreamClient::Pool> pool, std::shared_ptr<Early> early)
      : pool_(std::move(pool)), early_(std::move(early)) {}
  ~EarlyHandle() override {
    bool taken = false;
    bool wake = false;
    {
      MutexLock lock(early_->mu);
      taken = early_->state == Early::State::kTaken;
      if (early_->state == Early::State::kOpen) {
        early_->state = Early::State::kDropped;
        wake = true;
      }
    }
    if (wake) early_->wake.Notify();
    // Unused: its request was served from the cache, say, or never came.
    pool_->ForgetEarly(early_.get(), !taken);
  }
  EarlyHandle(const EarlyHandle&) = delete;
  EarlyHandle& operator=(const EarlyHandle&) = delete;

 private:
  std::shared_ptr<UpstreamClient::Pool> pool_;
  std::shared_ptr<Early> early_;
};

// The request target an early connection's placeholder takes, or nothing
// when the request is not one it can carry: a GET without a body whose
// target libcurl would send unchanged (visible ASCII, no fragment).
std::optional<std::string> earlyTarget(const http::Request& request, const http::Url& url) {
  if (request.method != "GET" || (request.body != nullptr && request.content_length != 0)) return std::nullopt;
  if (url.force_query || (!url.path.empty() && url.path[0] != '/')) return std::nullopt;
  std::string target = url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) {
    target += '?';
    target += url.query;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
  }
  if (!SafeHeaderText(request.host)) return std::nullopt;
  return target;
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
  pool->trust = std::make_unique<TrustStore>(options_.CaFile, options_.CaDir);
  IdleConnectionsOptions idle;
  idle.MaxIdlePerKey = options_.MaxIdlePerHost.value_or(kMaxIdlePerHost);
  idle.MaxIdle = static_cast<size_t>(kMaxCachedConnections);
  idle.IdleTimeout = options_.IdleTimeout.value_or(std::chrono::seconds(kMaxIdleSeconds));
  pool->idle = std::make_unique<IdleConnections>(idle);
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

  // Connections are opened ahead only to https origins: only their
  // requests look for one, and only their use is noted.
  const bool https = url.scheme == "https";
  const std::string key = https ? url.scheme + "://" + url.host : std::string();
  std::unique_ptr<Transfer> transfer;
  if (https && pool_->early_count.load() > 0 && proxy->empty()) {
    if (auto target = earlyTarget(request, url)) {
      if (auto early = pool_->TakeEarly(key, request, std::move(*target))) {
        // The driver goes on until the request is on its way; then it is ours.
        for (;;) {
          {
            MutexLock lock(early->mu);
            if (early->driven) break;
          }
          early->done.Await(kPollMs);
        }
        std::optional<Error> failure;
        {
          MutexLock lock(early->mu);
          failure = early->failure;
          transfer = std::move(early->transfer);
        }
        // Past the pre-request callback, the transfer serves `request`;
        // failed before it, it only reports the failure.
        if (failure) return failed(*failure);
      }
    }
  }
  if (!transfer) {
    transfer = std::make_unique<Transfer>(pool_, &request);
    if (Status s = transfer->Start(url_text, *proxy, options_); !s.ok()) return failed(s.error());
  }
  if (Status s = transfer->AwaitHeader(); !s.ok()) return failed(s.error());
  if (https) pool_->QuietFor(key);
  Transfer* t = transfer.get();
  return t->MakeResponse(std::move(transfer));
}

std::unique_ptr<http::Preconnection> UpstreamClient::Preconnect(const std::string& scheme, const std::string& host,
                                                                ReadyWaiter* waiter) {
  if (!pool_ || waiter == nullptr || scheme != "https" || !SafeHeaderText(host) || host.empty()) return nullptr;
  auto proxy = ChooseProxy(proxyEnv(), scheme, host);
  if (!proxy.ok() || !proxy->empty()) return nullptr;
  std::string key = scheme + "://" + host;
  {
    MutexLock lock(pool_->early_mu);
    if (!pool_->EarlyAllowed(key)) return nullptr;
  }
  auto early = std::make_shared<Early>(key);
  if (early->wake.fd() < 0 || early->done.fd() < 0) return nullptr;
  early->transfer = std::make_unique<Transfer>(pool_, nullptr);
  auto driver = std::make_unique<EarlyDriver>(early, key + "/", options_);
  if (driver->fd() < 0) return nullptr;
  if (waiter->WaitReadable(std::move(driver)) != nullptr) return nullptr;  // refused: shutting down
  {
    MutexLock lock(pool_->early_mu);
    pool_->early.push_back(early);
    pool_->early_count.store(pool_->early.size());
  }
  return std::make_unique<EarlyHandle>(pool_, std::move(early));
}

}  // namespace velkor::upstream
