#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "base/counters.h"
#include "base/fiber.h"
#include "base/log.h"
#include "http/date.h"
#include "http/parse.h"
#include "http/status.h"

namespace velkor::server {
namespace {

// Bytes of a body without a declared length held back before the server
// commits to chunked (or close-delimited) framing: a small answer that ends
// within them goes out with a Content-Length, in one write. A handler whose
// body pauses sends them sooner (Flush).
constexpr size_t kBufferBeforeChunking = 2048;
// Unread request body the server discards to keep a connection; beyond it the
// connection is closed instead.
constexpr int64_t kMaxDrainBytes = 256 * 1024;
constexpr size_t kConnectionReadBuffer = 4096;
constexpr size_t kThreadStackSize = 1 << 20;
// A worker idle for this long gives back the stack it touched.
constexpr int kTrimStackAfterMs = 1000;
// Parked workers leave after this long, and at most this many stay parked:
// a burst of blocking work (every tunnel blocks its worker) then costs no
// thread start and finds the thread's TLS and libcurl state already made.
constexpr auto kParkedLifetime = std::chrono::seconds(30);
constexpr int kMaxParked = 64;

// Runnable workers kept at most: one per processor, at least two.
int MaxRunnable() {
  static const int n = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  return n;
}

// Returns the pages of this thread's stack below the frames in use to the
// system. Serving a request touches a deep stack (TLS, libcurl) that an idle
// worker would otherwise hold for as long as it waits.
void ReleaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char here = 0;
  // Keep a margin below this frame for the calls still to come.
  uintptr_t top = (reinterpret_cast<uintptr_t>(&here) - 4 * 1024) & ~(page - 1);
  uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  if (top > low) madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);
}

void AppendStatusLine(std::string& out, int status) {
  const char* phrase = http::ReasonPhrase(status);
  const std::string code = std::to_string(status);
  out += "HTTP/1.1 ";
  out += code;
  out += ' ';
  if (*phrase != '\0') {
    out += phrase;
  } else {
    out += "status code ";
    out += code;
  }
  out += "\r\n";
}

std::string RemoteAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
}

bool TemporaryAcceptError(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS:
    case ENOMEM: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The request body as the handler sees it: answers "Expect: 100-continue"
// on the first read, and Close only marks it, since the server drains what
// is left once the handler is done.
class ServerBody final : public http::BodyReader {
 public:
  ServerBody(std::unique_ptr<http::BodyReader> inner, http::Stream* conn, bool send_continue)
      : inner_(std::move(inner)), conn_(conn), send_continue_(send_continue) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Error::Msg("http: invalid Read on closed Body");
    if (send_continue_) {
      send_continue_ = false;
      auto st = conn_->WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
      if (!st.ok()) return st.error();
    }
    auto got = inner_->Read(buf);
    if (got.ok() && *got == 0) finished_ = true;
    if (!got.ok()) failed_ = true;
    return got;
  }
  void Close() override { closed_ = true; }

  // Reads what the handler left, up to a bound; true when the connection can
  // carry another request.
  bool DrainForReuse(int64_t declared) {
    if (finished_) return true;
    if (failed_) return false;
    if (send_continue_) return false;  // the client still waits for our go-ahead
    if (declared > kMaxDrainBytes) return false;
    char buf[8192];
    int64_t total = 0;
    for (;;) {
      auto got = inner_->Read(std::span<char>(buf, sizeof buf));
      if (!got.ok()) return false;
      if (*got == 0) return true;
      total += static_cast<int64_t>(*got);
      if (total > kMaxDrainBytes) return false;
    }
  }

 private:
  std::unique_ptr<http::BodyReader> inner_;
  http::Stream* conn_;
  bool send_continue_;
  bool closed_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// Logs the line `make` gives, unless memory for it cannot be had: for
// lines written where nothing may escape (the listener's loop, a worker's
// own loop).
template <typename F>
void LogLineQuietly(F&& make) noexcept {
  try {
    LogLine(make());
  } catch (...) {
  }
}

// Reports a failure that ended a connection or a task, whatever it was.
// Never throws: it runs where nothing may escape (a fiber's or a worker's
// top), and after an allocation failed a log line may not be had either;
// then a fixed text goes straight to standard error.
void ReportEnded(const char* what, const std::string* remote) noexcept {
  try {
    std::string text;
    try {
      throw;
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
      text = "unknown exception";
    }
    LogLine(std::string("http: panic ") + what + (remote != nullptr ? " " + *remote : std::string()) + ": " + text);
  } catch (...) {
    static const char kFixed[] = "http: panic: out of memory; a connection was closed\n";
    (void)!::write(STDERR_FILENO, kFixed, sizeof kFixed - 1);
  }
}

}  // namespace

// One client connection: reads requests one after another and answers each
// through a ServerWriter.
class Connection {
  counters::OpenCount open_{counters::g.open_connections};

 public:
  // Takes what the caller made; allocates nothing, so a failure to make a
  // part leaves the socket with the caller.
  Connection(HttpServer& server, std::unique_ptr<http::FdStream> conn, std::shared_ptr<http::BufferedReader> reader,
             std::string remote) noexcept
      : server_(server), conn_(std::move(conn)), reader_(std::move(reader)), remote_(std::move(remote)) {}
  // Closes the socket unless it was taken over; the connection no longer
  // counts as open.
  ~Connection() {
    if (conn_ != nullptr) {
      server_.Untrack(conn_->fd());  // before the descriptor's number can be reused
      conn_.reset();
    }
    server_.ConnectionDone();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests while the client has them ready. True when the
  // connection is to wait for the client's next request, with nothing
  // buffered; false when it is finished (closed, failed or taken over).
  bool ServeReady();

  // The thread that arms the connection in the waiting set holds this
  // until the arming is done; the worker that takes it next takes it too,
  // so everything the first did to the connection happens before what the
  // second does, even when the readiness report comes at once.
  std::mutex handoff_mu;
  void TakeFromWaiting() { std::lock_guard<std::mutex> lock(handoff_mu); }
  void ReleaseBuffer() { reader_->Release(); }
  // Set before the connection first enters the waiting set.
  bool registered = false;

  http::FdStream* conn() { return conn_.get(); }
  // The socket leaves with its new owner. When it has been in the waiting
  // set it stays there, disarmed (its one report was taken to serve it), so
  // that a task of the new owner can wait through the set without adding
  // it again; closing the socket takes it out.
  std::unique_ptr<http::FdStream> TakeConn() {
    server_.Untrack(conn_->fd());
    return std::move(conn_);
  }
  std::string TakeBuffered() {
    std::string b(reader_->Buffered());
    reader_->Consume(b.size());
    return b;
  }
  const std::string& remote() const { return remote_; }
  http::ReadyWaiter* waiter() { return &server_; }

 private:
  void Reply(const char* status_and_text);

  HttpServer& server_;
  std::unique_ptr<http::FdStream> conn_;
  std::shared_ptr<http::BufferedReader> reader_;
  std::string remote_;
};

// A task in the waiting set. Its entry's pointer has the low bit set, which
// no Connection pointer has, so a worker tells the two apart.
struct ArmedTask {
  std::unique_ptr<http::ReadyTask> task;
  // As Connection::handoff_mu: the arming thread holds it until the entry is
  // armed, and the worker that takes the task takes it too.
  std::mutex handoff_mu;
};

namespace {

void* TagTask(ArmedTask* t) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(t) | 1); }
ArmedTask* TaggedTask(void* p) {
  auto bits = reinterpret_cast<uintptr_t>(p);
  return (bits & 1) != 0 ? reinterpret_cast<ArmedTask*>(bits & ~uintptr_t{1}) : nullptr;
}

class ServerWriter final : public http::ClientWriter {
 public:
  ServerWriter(Connection& c, const http::Request& req) : c_(c), req_(req) {}

  http::Headers& header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;  // only the first status counts
    wrote_header_ = true;
    status_ = status;
  }

  Status Write(std::string_view bytes) override {
    if (taken_) return Error::Msg("http: connection has been hijacked");
    WriteHeader(200);
    if (!BodyAllowed()) {
      if (bytes.empty() || req_.method == "HEAD") return Status::Ok();
      return Error::Msg("http: request method or response status code does not allow body");
    }
    if (!sent_header_ && !DeclaredLength()) {
      pending_.append(bytes);
      if (pending_.size() <= kBufferBeforeChunking) return Status::Ok();
      std::string out = Head(false);
      AppendFramed(out, pending_);
      pending_.clear();
      return Send(out);
    }
    std::string out = sent_header_ ? std::string() : Head(false);
    if (chunked_) {
      AppendFramed(out, bytes);
      return Send(out);
    }
    // Plain bytes go from the caller's buffer, after the head if it is due.
    return Send(out, BodyBytes(bytes));
  }

  // The body pauses: a head and body bytes held back go out now, framed as
  // a body of unknown length (chunked for HTTP/1.1). Nothing is sent before
  // the first body bytes: an answer whose body then ends at once still goes
  // out whole, with its length.
  Status Flush() override {
    if (taken_ || !wrote_header_ || sent_header_ || pending_.empty() || !BodyAllowed()) return Status::Ok();
    std::string out = Head(false);
    AppendFramed(out, pending_);
    pending_.clear();
    return Send(out);
  }

  bool CanTakeOver() const override { return true; }

  Result<http::TakenConnection> TakeOver() override {
    if (taken_) return Error::Msg("http: connection already hijacked");
    if (sent_header_) return Error::Msg("http: response already written");
    taken_ = true;
    http::TakenConnection t;
    t.buffered = c_.TakeBuffered();
    t.in_waiting_set = c_.registered;
    t.conn = c_.TakeConn();
    t.remote_addr = c_.remote();
    t.waiter = c_.waiter();
    return t;
  }

  // The handler is done: sends what is still held back and ends the body.
  Status Finish() {
    if (taken_) return Status::Ok();
    WriteHeader(200);
    if (!sent_header_) {
      std::string out = Head(true);
      if (BodyAllowed()) AppendFramed(out, pending_);
      pending_.clear();
      auto st = Send(out);
      if (!st.ok()) return st;
    }
    if (chunked_) {
      auto st = Send("0\r\n\r\n");
      if (!st.ok()) return st;
    }
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed() && req_.method != "HEAD") close_after_ = true;
    return Status::Ok();
  }

  void Abort() override { aborted_ = true; }

  bool taken() const { return taken_; }
  bool aborted() const { return aborted_; }
  bool close_after() const { return close_after_; }

 private:
  bool BodyAllowed() const { return !http::BodyForbidden(status_, req_.method) || req_.method == "HEAD"; }
  bool NoBodyBytes() const { return http::BodyForbidden(status_, req_.method); }

  bool DeclaredLength() const { return !header_.Get("Content-Length").empty(); }

  // The status line and header block, with the framing decided: `done` says
  // the handler has finished, so everything held back is the whole body.
  std::string Head(bool done) {
    sent_header_ = true;
    int s = status_;
    if (s == 304) {
      header_.Del("Content-Type");
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    } else if ((s >= 100 && s < 200) || s == 204) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    }
    bool keep_alive = !req_.close && req_.proto_major == 1;
    if (http::HasToken(header_.Values("Connection"), "close")) keep_alive = false;
    const std::string& cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      declared_ = http::ParseContentLength(cl);
      if (declared_ < 0) {
        header_.Del("Content-Length");
      }
    }
    if (NoBodyBytes()) {
      header_.Del("Transfer-Encoding");
      // A HEAD answer keeps the length the handler declared.
    } else if (declared_ < 0) {
      header_.Del("Transfer-Encoding");
      if (done) {
        declared_ = static_cast<int64_t>(pending_.size());
        header_.Set("Content-Length", std::to_string(declared_));
      } else if (req_.proto_major == 1 && req_.proto_minor >= 1) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        keep_alive = false;  // the body ends when the connection does
      }
    }
    if (!keep_alive) {
      close_after_ = true;
      if (req_.proto_minor >= 1 && !http::HasToken(header_.Values("Connection"), "close")) {
        header_.Set("Connection", "close");
      }
    } else if (req_.proto_minor == 0) {
      header_.Set("Connection", "keep-alive");
    }
    if (header_.Get("Date").empty()) header_.Set("Date", http::FormatResponseDate(http::Clock::now()));
    std::string out;
    out.reserve(512);  // a usual head at once; the header lines reserve for more
    AppendStatusLine(out, s);
    http::AppendHeaderLines(header_, out);
    out += "\r\n";
    return out;
  }

  // What goes out of `bytes` as body (nothing for HEAD), counted in written_.
  std::string_view BodyBytes(std::string_view bytes) {
    if (req_.method == "HEAD") return {};
    written_ += static_cast<int64_t>(bytes.size());
    return bytes;
  }

  void AppendFramed(std::string& out, std::string_view bytes) {
    bytes = BodyBytes(bytes);
    if (bytes.empty()) return;
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      out += size;
      out.append(bytes);
      out += "\r\n";
      return;
    }
    out.append(bytes);
  }

  // `body` (plain bytes, already counted in written_) follows `out`.
  Status Send(std::string_view out, std::string_view body = {}) {
    if (declared_ >= 0 && written_ > declared_ && req_.method != "HEAD") {
      close_after_ = true;
      return Error::Msg("http: wrote more than the declared Content-Length");
    }
    auto st = c_.conn()->WriteAll(out, body);
    if (!st.ok()) close_after_ = true;
    return st;
  }

  Connection& c_;
  const http::Request& req_;
  http::Headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_header_ = false;
  bool chunked_ = false;
  bool taken_ = false;
  bool close_after_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
};

}  // namespace

void Connection::Reply(const char* status_and_text) {
  std::string out = std::string("HTTP/1.1 ") + status_and_text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status_and_text;
  (void)conn_->WriteAll(out);  // the connection closes either way
}

bool Connection::ServeReady() {
  for (;;) {
    auto parsed = http::ReadRequest(reader_, http::kMaxRequestHeaderBytes);
    if (!parsed.ok()) {
      const Error& e = parsed.error();
      if (e.Is(ErrorCode::kTooLarge)) {
        Reply("431 Request Header Fields Too Large");
      } else if (e.Is(ErrorCode::kMalformed)) {
        Reply("400 Bad Request");
      }
      return false;  // end of stream, a lost or failed connection: nothing to answer
    }
    http::Request& req = **parsed;
    bool preface = req.method == "PRI" && req.target == "*" && req.proto_major == 2 && req.proto_minor == 0;
    if (req.proto_major != 1 && !preface) {
      Reply("400 Bad Request");
      return false;
    }
    req.remote_addr = remote_;
    bool expect_continue = false;
    if (req.proto_major == 1 && req.proto_minor >= 1 &&
        http::EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue") && req.content_length != 0) {
      expect_continue = true;
      req.headers.Del("Expect");
    }
    int64_t declared = req.content_length;
    auto body = std::make_unique<ServerBody>(std::move(req.body), conn_.get(), expect_continue);
    ServerBody* server_body = body.get();
    req.body = std::move(body);

    ServerWriter w(*this, req);
    bool threw = false;
    try {
      server_.handler_.ServeHTTP(w, req);
    } catch (const std::exception& ex) {
      threw = true;
      if (!w.taken()) LogLine("http: panic serving " + remote_ + ": " + ex.what());
    } catch (...) {
      threw = true;
      if (!w.taken()) LogLine("http: panic serving " + remote_ + ": unknown exception");
    }
    if (threw || w.taken() || w.aborted()) return false;
    if (!w.Finish().ok() || w.close_after() || req.close || preface) return false;
    if (!server_body->DrainForReuse(declared)) return false;
    if (reader_->Buffered().empty()) return true;  // else the next request is here already
  }
}

HttpServer::~HttpServer() {
  Shutdown();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (done_fd_ >= 0) ::close(done_fd_);
}

Status HttpServer::Listen(const std::string& host, uint16_t port) {
  if (epoll_fd_ < 0) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return Error::Sys("epoll_create1", errno);
    done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (done_fd_ < 0) return Error::Sys("eventfd", errno);
    // Level-triggered: once readable, every worker sees it and leaves.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, done_fd_, &ev) != 0) return Error::Sys("epoll_ctl", errno);
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6 || !host.empty()) {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    v6 = false;
  }
  if (fd < 0) return Error::Sys("socket", errno);
  int one = 1;
  // A restart must not be refused while old connections sit in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (host.empty()) {
      a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      ::close(fd);
      return Error::Msg("listen: bad address " + host);
    }
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Clients of a proxy speak first: wake the accept loop once the request
  // is there, so the connection's thread never starts just to wait for it.
  // A client that stays silent is still accepted after the kernel's
  // retries, as without the option.
  int defer_secs = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_secs, sizeof defer_secs);
  if (rc != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return Error::Sys("listen tcp :" + std::to_string(port), err);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listen_fd_ = fd;
  return Status::Ok();
}

void* HttpServer::WorkerMain(void* server) {
  static_cast<HttpServer*>(server)->RunWorker();
  return nullptr;
}

Status HttpServer::Serve() {
  if (listen_fd_ < 0) return Error::Msg("serve: not listening");
  std::chrono::milliseconds delay(0);
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (shutting_down_.load()) return Error::Msg("http: Server closed");
      if (!TemporaryAcceptError(err)) return Error::Sys("accept", err);
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      LogLineQuietly([&] {
        return "http: Accept error: " + ErrnoText(err) + "; retrying in " + std::to_string(delay.count()) + "ms";
      });
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, delay, [&] { return shutting_down_.load(); });
      continue;
    }
    delay = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Without memory for a connection the client is turned away, as when
    // an accept fails; the listener goes on.
    bool tracked = false;
    try {
      tracked = Track(fd);
    } catch (const std::bad_alloc&) {
    }
    if (!tracked) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<http::FdStream> stream(new (std::nothrow) http::FdStream(fd));
    Connection* c = nullptr;
    if (stream != nullptr) {
      try {
        auto reader = std::make_shared<http::BufferedReader>(stream.get(), kConnectionReadBuffer);
        std::string remote = RemoteAddr(ss);
        // Only the allocation can fail here, and it comes before the
        // arguments take the stream.
        c = new Connection(*this, std::move(stream), std::move(reader), std::move(remote));
      } catch (const std::bad_alloc&) {
      }
    }
    if (c == nullptr) {
      Untrack(fd);  // before the descriptor's number can be reused
      if (stream == nullptr) {
        ::close(fd);
      } else {
        stream.reset();
      }
      ConnectionDone();
      continue;
    }
    // With deferred accept the request is usually there already: the
    // waiting set reports the connection ready at once.
    if (!Wait(c)) delete c;
    // Workers keep one of them runnable; this only matters at the start
    // and after a thread could not be made.
    if (runnable_.load() == 0) ProvideWorker();
  }
}

bool HttpServer::Wait(Connection* c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  std::lock_guard<std::mutex> lock(c->handoff_mu);
  int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c->registered = true;
  c->ReleaseBuffer();  // a waiting connection keeps no read buffer
  if (::epoll_ctl(epoll_fd_, op, c->conn()->fd(), &ev) != 0) {
    LogLineQuietly([&] { return "http: cannot wait for a connection: " + ErrnoText(errno); });
    return false;
  }
  return true;
}

int HttpServer::ArmTask(ArmedTask* armed, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = TagTask(armed);
  // Held until the entry is armed and the task knows it: the worker that
  // takes the task waits for it first.
  std::lock_guard<std::mutex> handoff(armed->handoff_mu);
  http::ReadyTask& t = *armed->task;
  if (::epoll_ctl(epoll_fd_, op, t.fd(), &ev) != 0) return errno;
  t.in_waiting_set = true;
  return 0;
}

std::unique_ptr<http::ReadyTask> HttpServer::WaitReadable(std::unique_ptr<http::ReadyTask> task) {
  if (task == nullptr) return task;
  const int fd = task->fd();
  auto* armed = new ArmedTask{std::move(task), {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_.load()) {
      // Nothing waits from now on: the client's end is made to come at
      // once, so the task that waits for it itself finishes soon (and can
      // still say goodbye).
      ::shutdown(fd, SHUT_RD);
      task = std::move(armed->task);
      delete armed;
      return task;
    }
    armed_.insert(armed);
    active_.fetch_add(1);  // a waiting task is open like a waiting connection
  }
  // A socket armed before stays in the set, disarmed, until it is closed.
  // The task's word for it saves a call; a wrong word costs one more.
  const int op = armed->task->in_waiting_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  const int other = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int err = ArmTask(armed, op);
  if (err == (op == EPOLL_CTL_ADD ? EEXIST : ENOENT)) err = ArmTask(armed, other);
  if (err == 0) return nullptr;
  LogLine("http: cannot wait for a connection: " + ErrnoText(err));
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_.erase(armed);
  }
  task = std::move(armed->task);
  delete armed;
  ConnectionDone();
  return task;
}

void HttpServer::ResumeTask(ArmedTask* armed) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_.erase(armed);
  }
  std::unique_ptr<http::ReadyTask> task;
  {
    std::lock_guard<std::mutex> handoff(armed->handoff_mu);
    task = std::move(armed->task);
  }
  delete armed;
  http::ReadyTask* raw = task.get();
  try {
    raw->Resume(std::move(task));
  } catch (...) {
    ReportEnded("resuming a waiting task", nullptr);
  }
  ConnectionDone();  // a task that waits again counts itself once more
}

namespace {

// Ready reports a worker took from the waiting set in one call and has not
// served yet. Under load several connections are ready at once, and one
// call for all of them saves a system call per request. The worker's own,
// reachable from its blocking marks.
//
// Reports a handler's wait hands back cost a system call each, and wake
// other workers, so how many are taken adapts: halved when a handler of the
// batch waits with reports still unserved (requests that wait on an origin
// would otherwise be handed from worker to worker), doubled again after a
// full batch served without any wait (hits, answered on the spot).
struct ReadyBatch {
  static constexpr int kMax = 8;
  epoll_event events[kMax];
  int next = 0;
  int count = 0;
  int limit = kMax;    // how many reports the next call takes
  bool waited = false;  // a handler of this batch has waited
  bool empty() const { return next >= count; }
  void Begin(int n) {
    if (!waited && count == limit) limit = std::min(kMax, limit * 2);
    next = 0;
    count = n;
    waited = false;
  }
};
thread_local ReadyBatch* worker_batch = nullptr;

// Handlers run on fibers of their worker. A handler that waits for sockets
// (an origin, a client slow to read or to send) suspends its fiber, and the
// worker serves other connections until a socket is ready or the wait's
// time is up; its sockets wait in the worker's own epoll set meanwhile,
// since only the thread that suspended a fiber may resume it. A worker that
// blocks otherwise (the disk, the log, a lock) holds its suspended fibers
// with it; those waits are short.
constexpr size_t kFiberStackSize = kThreadStackSize;
// Finished fibers a worker keeps for the next handlers, stacks included.
constexpr size_t kMaxIdleFibers = 64;
// Sockets one wait may name (a transfer watches one or two).
constexpr nfds_t kMaxFiberWaitFds = 8;

using SteadyClock = std::chrono::steady_clock;

struct FiberWait {
  std::unique_ptr<Fiber> fiber;
  pollfd* fds = nullptr;  // on the fiber's stack, while it waits
  nfds_t n = 0;
  int ready = 0;
  bool waiting = false;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
};

// Entries of a worker's own set: a suspended fiber's sockets carry the
// fiber tagged with 2 in the low bits (a task carries 1, a connection
// none); the shared set itself carries kSharedSetMark.
void* TagFiber(FiberWait* w) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(w) | 2); }
FiberWait* TaggedFiber(void* p) {
  auto bits = reinterpret_cast<uintptr_t>(p);
  return (bits & 3) == 2 ? reinterpret_cast<FiberWait*>(bits & ~uintptr_t{3}) : nullptr;
}
void* const kSharedSetMark = reinterpret_cast<void*>(uintptr_t{4});
// A report of the batch that is no longer to be served (its wait ended).
void* const kSkipMark = reinterpret_cast<void*>(uintptr_t{8});

struct WorkerFibers {
  int own_fd = -1;  // the worker's own set: the shared set and its fibers' sockets
  FiberWait* running = nullptr;
  std::vector<FiberWait*> suspended;
  std::vector<std::unique_ptr<FiberWait>> idle;  // finished, kept for reuse

  ~WorkerFibers() {
    if (own_fd >= 0) ::close(own_fd);
  }
  bool EnsureOwnSet(int shared_fd) {
    if (own_fd >= 0) return true;
    own_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (own_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = kSharedSetMark;
    if (::epoll_ctl(own_fd, EPOLL_CTL_ADD, shared_fd, &ev) != 0) {
      ::close(own_fd);
      own_fd = -1;
      return false;
    }
    return true;
  }
  // A fiber ready to start a handler, or nullptr (no fibers here, or no
  // memory for one): the handler then runs on the worker's own stack.
  // While it runs or waits, the fiber is the handler's; it comes back
  // through GiveBack once finished.
  FiberWait* Take() {
    if (!idle.empty()) {
      FiberWait* w = idle.back().release();
      idle.pop_back();
      return w;
    }
    auto fiber = Fiber::New(kFiberStackSize);
    if (fiber == nullptr) return nullptr;
    std::unique_ptr<FiberWait> w(new (std::nothrow) FiberWait);
    if (w == nullptr) return nullptr;
    w->fiber = std::move(fiber);
    return w.release();
  }
  void GiveBack(FiberWait* w) {
    std::unique_ptr<FiberWait> owned(w);
    if (idle.size() >= kMaxIdleFibers) return;
    try {
      idle.push_back(std::move(owned));
    } catch (const std::bad_alloc&) {
      // No room to keep it: the fiber goes, and the next is made anew.
    }
  }
  void ReleaseIdleStacks() {
    for (auto& w : idle) w->fiber->ReleaseStack();
  }
  // Ends a fiber's wait: its sockets leave the own set, and reports of
  // them still in the batch are dropped.
  void EndWait(FiberWait* w, ReadyBatch* batch) {
    for (nfds_t i = 0; i < w->n; ++i) (void)::epoll_ctl(own_fd, EPOLL_CTL_DEL, w->fds[i].fd, nullptr);
    w->waiting = false;
    auto it = std::find(suspended.begin(), suspended.end(), w);
    if (it != suspended.end()) {
      *it = suspended.back();
      suspended.pop_back();
    }
    if (batch != nullptr) {
      for (int i = batch->next; i < batch->count; ++i) {
        if (batch->events[i].data.ptr == TagFiber(w)) batch->events[i].data.ptr = kSkipMark;
      }
    }
  }
  // Milliseconds until the nearest deadline of a suspended fiber, capped
  // at `timeout` (-1: none).
  int Timeout(int timeout) const {
    auto nearest = SteadyClock::time_point::max();
    for (const FiberWait* w : suspended) nearest = std::min(nearest, w->deadline);
    if (nearest == SteadyClock::time_point::max()) return timeout;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - SteadyClock::now()).count();
    int ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    return timeout < 0 ? ms : std::min(timeout, ms);
  }
};
thread_local WorkerFibers* worker_fibers = nullptr;

// Runs `w`'s fiber until it suspends or finishes.
void RunFiber(WorkerFibers& wf, FiberWait* w) {
  wf.running = w;
  w->fiber->Resume();
  wf.running = nullptr;
  if (w->fiber->finished()) wf.GiveBack(w);
}

// Resumes the fibers whose wait's time is up, as poll does: nothing ready.
void ResumeExpired(WorkerFibers& wf, ReadyBatch* batch) {
  if (wf.suspended.empty()) return;
  const auto now = SteadyClock::now();
  FiberWait* due[16];
  size_t n = 0;
  for (FiberWait* w : wf.suspended) {
    if (w->deadline <= now && n < std::size(due)) due[n++] = w;
  }
  for (size_t i = 0; i < n; ++i) {
    FiberWait* w = due[i];
    wf.EndWait(w, batch);
    for (nfds_t j = 0; j < w->n; ++j) w->fds[j].revents = 0;
    w->ready = 0;
    RunFiber(wf, w);
  }
}

// Resumes a fiber one of whose sockets reported `events`.
void ResumeReady(WorkerFibers& wf, FiberWait* w, uint32_t events, ReadyBatch* batch) {
  if (!w->waiting) return;
  wf.EndWait(w, batch);
  if (w->n == 1) {
    short r = 0;
    if ((events & EPOLLIN) != 0) r |= POLLIN;
    if ((events & EPOLLOUT) != 0) r |= POLLOUT;
    if ((events & EPOLLERR) != 0) r |= POLLERR;
    if ((events & EPOLLHUP) != 0) r |= POLLHUP;
    if ((events & EPOLLRDHUP) != 0) r |= POLLRDHUP;
    w->fds[0].revents = r;
    w->ready = 1;
  } else {
    // Which of them: the sockets say so themselves.
    int ready = ::poll(w->fds, w->n, 0);
    w->ready = ready < 0 ? 0 : ready;
  }
  RunFiber(wf, w);
}

}  // namespace

void HttpServer::HandBackReady() {
  ReadyBatch* b = worker_batch;
  if (b == nullptr) return;
  b->waited = true;
  if (b->empty()) return;
  b->limit = std::max(1, b->limit / 2);
  // What the set refuses stays with this worker, to be served once the
  // handler has done its waiting.
  int kept = 0;
  for (int i = b->next; i < b->count; ++i) {
    const epoll_event ev = b->events[i];
    bool back = false;
    if (ev.data.ptr == kSkipMark) continue;
    if (ev.data.ptr != nullptr && TaggedFiber(ev.data.ptr) == nullptr) {  // a fiber's report stays here
      if (ArmedTask* armed = TaggedTask(ev.data.ptr)) {
        {
          // As a resumption does, first the lock under which the entry was
          // made, before it was armed: a re-arm (EPOLL_CTL_MOD) that a
          // report came from is no ordering a race checker can see, and
          // the entry may have been made a moment ago on another worker.
          std::lock_guard<std::mutex> lock(mu_);
        }
        const int err = ArmTask(armed, EPOLL_CTL_MOD);
        if (err != 0) LogLineQuietly([&] { return "http: cannot wait for a task: " + ErrnoText(err); });
        back = err == 0;
      } else {
        back = Wait(static_cast<Connection*>(ev.data.ptr));
      }
    }
    if (!back) b->events[kept++] = ev;
  }
  b->next = 0;
  b->count = kept;
}

void HttpServer::ProvideWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (FreeParkedWithLock() > 0) {
      ++wakeups_;
      runnable_.fetch_add(1);
      park_cv_.notify_one();
      return;
    }
  }
  (void)SpawnWorker();
}

bool HttpServer::SpawnWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++workers_;
  }
  runnable_.fetch_add(1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, WorkerMain, this);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  runnable_.fetch_sub(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    --workers_;
    cv_.notify_all();
  }
  LogLineQuietly([&] { return "http: cannot start a worker thread: " + ErrnoText(rc); });
  return false;
}

void HttpServer::EnterBlocking() {
  if (LogLinesQueued()) FlushLog();  // before the wait, not after it
  HandBackReady();
  if (runnable_.fetch_sub(1) == 1) ProvideWorker();
}

void HttpServer::LeaveBlocking() { runnable_.fetch_add(1); }

bool HttpServer::PollSuspended(pollfd* fds, nfds_t n, int timeout_ms, int* ready) {
  WorkerFibers* wf = worker_fibers;
  if (wf == nullptr || wf->running == nullptr || Fiber::Current() == nullptr) return false;
  if (n == 0 || n > kMaxFiberWaitFds || timeout_ms == 0) return false;
  if (!wf->EnsureOwnSet(epoll_fd_)) return false;
  // Room first: a failure to get it reaches the handler before anything
  // is registered that would name a fiber no list holds.
  wf->suspended.reserve(wf->suspended.size() + 1);
  FiberWait* w = wf->running;
  // Registered before the fiber suspends: only this thread waits on the
  // own set, and it runs this fiber until then.
  for (nfds_t i = 0; i < n; ++i) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    if ((fds[i].events & POLLIN) != 0) ev.events |= EPOLLIN | EPOLLRDHUP;
    if ((fds[i].events & POLLOUT) != 0) ev.events |= EPOLLOUT;
    if ((fds[i].events & POLLPRI) != 0) ev.events |= EPOLLPRI;
    ev.data.ptr = TagFiber(w);
    if (::epoll_ctl(wf->own_fd, EPOLL_CTL_ADD, fds[i].fd, &ev) != 0) {
      // Not a socket epoll can watch (or no memory): the thread waits.
      for (nfds_t j = 0; j < i; ++j) (void)::epoll_ctl(wf->own_fd, EPOLL_CTL_DEL, fds[j].fd, nullptr);
      return false;
    }
  }
  w->fds = fds;
  w->n = n;
  w->ready = 0;
  w->waiting = true;
  w->deadline = timeout_ms < 0 ? SteadyClock::time_point::max()
                               : SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  wf->suspended.push_back(w);
  Fiber::Suspend();
  *ready = w->ready;
  return true;
}

int HttpServer::WaitForWork(epoll_event* events, int limit, int timeout) {
  WorkerFibers* wf = worker_fibers;
  if (wf == nullptr || wf->suspended.empty()) return ::epoll_wait(epoll_fd_, events, limit, timeout);
  timeout = wf->Timeout(timeout);
  for (;;) {
    int n = ::epoll_wait(wf->own_fd, events, limit, timeout);
    if (n <= 0) return n;
    int out = 0;
    bool shared_ready = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == kSharedSetMark) {
        shared_ready = true;
      } else {
        events[out++] = events[i];
      }
    }
    if (shared_ready && out < limit) {
      int more = ::epoll_wait(epoll_fd_, events + out, limit - out, 0);
      if (more > 0) out += more;
    }
    // Another worker may have taken what the shared set reported.
    if (out > 0 || timeout == 0) return out;
    timeout = wf->Timeout(timeout);
  }
}

void HttpServer::Serve(void* item) {
  if (ArmedTask* armed = TaggedTask(item)) {
    ResumeTask(armed);
    return;
  }
  auto* c = static_cast<Connection*>(item);
  c->TakeFromWaiting();
  bool wait_again = false;
  try {
    // A failure anywhere in serving the connection (reading a request,
    // the handler, framing the answer: an allocation failed, say) ends
    // this connection, never the worker or the process.
    wait_again = c->ServeReady();
  } catch (...) {
    ReportEnded("serving", &c->remote());
  }
  if (!wait_again || !Wait(c)) delete c;
}

HttpServer::Woken HttpServer::Park() {
  if (LogLinesQueued()) FlushLog();
  std::unique_lock<std::mutex> lock(mu_);
  if (parked_ >= kMaxParked) return Woken::kLeave;
  ++parked_;
  auto woken = [&] { return wakeups_ > 0 || shutting_down_.load(); };
  if (!park_cv_.wait_for(lock, std::chrono::milliseconds(kTrimStackAfterMs), woken)) {
    lock.unlock();
    ReleaseUnusedStack();
    lock.lock();
    park_cv_.wait_for(lock, kParkedLifetime, woken);
  }
  --parked_;
  // A wake-up counts even when shutting down: its waker made this worker
  // runnable.
  if (wakeups_ > 0) {
    --wakeups_;
    return Woken::kPoll;
  }
  return Woken::kLeave;
}

void HttpServer::RunWorker() {
  SetBlockingObserver(this);
  // A worker's log lines go out together when it is about to wait, rather
  // than one write per request while it has ready connections to serve.
  DeferLogWritesOnThisThread(true);
  bool stack_trimmed = false;
  bool surplus = false;
  ReadyBatch batch;
  worker_batch = &batch;
  WorkerFibers fibers;
  if (Fiber::Supported()) worker_fibers = &fibers;
  for (;;) {  // runnable_ counts this worker here
    if (batch.empty()) {
      ResumeExpired(fibers, &batch);
      if (!batch.empty()) continue;
      const int timeout = surplus ? 0 : stack_trimmed ? -1 : kTrimStackAfterMs;
      int n;
      if (LogLinesQueued() && !surplus) {
        n = WaitForWork(batch.events, batch.limit, 0);
        if (n == 0) {
          FlushLog();
          n = WaitForWork(batch.events, batch.limit, timeout);
        }
      } else {
        n = WaitForWork(batch.events, batch.limit, timeout);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        LogLineQuietly([&] { return "http: cannot wait for connections: " + ErrnoText(errno); });
        runnable_.fetch_sub(1);
        break;
      }
      if (n == 0 && !fibers.suspended.empty()) continue;  // a wait's time is up
      if (n == 0 && surplus) {
        // Nothing ready: more workers than processors stay runnable only
        // while there is work for them; this one parks until one blocks.
        // (One with suspended fibers stays: only it can resume them.)
        surplus = false;
        int runnable = runnable_.load();
        while (runnable > MaxRunnable() && !runnable_.compare_exchange_weak(runnable, runnable - 1)) {
        }
        if (runnable > MaxRunnable() && Park() == Woken::kLeave) break;
        continue;
      }
      if (n == 0) {
        ReleaseUnusedStack();
        fibers.ReleaseIdleStacks();
        stack_trimmed = true;
        continue;
      }
      batch.Begin(n);
    }
    const epoll_event ev = batch.events[batch.next++];
    if (ev.data.ptr == nullptr) {  // shut down, and every connection has ended
      runnable_.fetch_sub(1);
      break;
    }
    if (ev.data.ptr == kSkipMark) continue;
    if (FiberWait* waited = TaggedFiber(ev.data.ptr)) {
      ResumeReady(fibers, waited, ev.events, &batch);
    } else if (FiberWait* w = worker_fibers != nullptr ? fibers.Take() : nullptr) {
      void* item = ev.data.ptr;
      w->fiber->Reset([this, item] { Serve(item); });
      RunFiber(fibers, w);
    } else {
      Serve(ev.data.ptr);
    }
    stack_trimmed = false;
    // A worker back from a wait makes more runnable workers than
    // processors. Parking it at once would cost a sleep and a wake-up per
    // wait when requests wait on origins all the time; it serves what is
    // ready first, and parks when nothing is (above).
    surplus = runnable_.load() > MaxRunnable() && fibers.suspended.empty();
  }
  worker_batch = nullptr;
  worker_fibers = nullptr;
  SetBlockingObserver(nullptr);
  DeferLogWritesOnThisThread(false);
  FlushLog();
  std::lock_guard<std::mutex> lock(mu_);
  --workers_;
  cv_.notify_all();
}

bool HttpServer::Track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutting_down_.load()) return false;
  open_fds_.insert(fd);
  active_.fetch_add(1);
  return true;
}

void HttpServer::Untrack(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
}

void HttpServer::ConnectionDone() {
  if (active_.fetch_sub(1) != 1 || !shutting_down_.load()) return;
  // The last connection of a shutdown: idle workers may leave.
  uint64_t one = 1;
  (void)!::write(done_fd_, &one, sizeof one);
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void HttpServer::Shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  shutting_down_.store(true);
  if (listen_fd_ >= 0) {
    // shutdown() wakes a thread blocked in accept(); close() alone would not.
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  // A waiting connection whose socket is shut down becomes ready: a worker
  // takes it, reads the end and closes it. A waiting task reads the end
  // too, and may still write its goodbye (close-notify).
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  for (ArmedTask* armed : armed_) ::shutdown(armed->task->fd(), SHUT_RD);
  if (active_.load() == 0 && done_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(done_fd_, &one, sizeof one);
  }
  cv_.notify_all();
  park_cv_.notify_all();
  cv_.wait(lock, [&] { return active_.load() == 0 && workers_ == 0; });
  // Every task was resumed and ended above, unless no worker could be
  // started to resume it: such tasks end here, closing their sockets.
  std::set<ArmedTask*> left;
  left.swap(armed_);
  lock.unlock();
  for (ArmedTask* armed : left) delete armed;
  // The listening socket itself is closed by the destructor: Serve may still
  // be on its way out of accept() and reads the descriptor meanwhile.
}

}  // namespace velkor::server
