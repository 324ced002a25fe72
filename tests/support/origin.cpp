#include "tests/support/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "http/parse.h"

namespace velkor::testing {
namespace {

class ServerTls final : public http::Stream {
 public:
  ServerTls(int fd, SSL_CTX* ctx) : ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_.get(), fd); }
  bool Accept() {
    bool ok = SSL_accept(ssl_.get()) == 1;
    ERR_clear_error();
    return ok;
  }
  Result<size_t> ReadSome(char* buf, size_t n) override {
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, n, &got) == 1) return got;
    ERR_clear_error();
    return size_t{0};
  }
  Status WriteAll(const char* p, size_t n) override {
    size_t put = 0;
    if (n == 0) return Status::Ok();
    if (SSL_write_ex(ssl_.get(), p, n, &put) == 1) return Status::Ok();
    ERR_clear_error();
    return Error::Msg("tls write failed");
  }
  ~ServerTls() override {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  SslPtr ssl_;
};

// The connection the calling handler serves (one thread per connection).
thread_local int serving_fd = -1;

}  // namespace

void ResetAfterHandler(http::Request& r) {
  linger l{1, 0};
  ::setsockopt(serving_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  r.close = true;
}

std::string RawAnswer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

Origin::Origin(Handler handler, SSL_CTX* ctx) : handler_(std::move(handler)), ctx_(ctx) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 1024);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Origin::~Origin() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::unique_lock<std::mutex> lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  // Connection threads are detached; wait for them to leave.
  cv_.wait(lock, [this] { return active_ == 0; });
}

void Origin::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      fds_.insert(fd);
      ++active_;
    }
    std::thread([this, fd] {
      Serve(fd);
      std::lock_guard<std::mutex> lock(mu_);
      fds_.erase(fd);
      ::close(fd);
      --active_;
      cv_.notify_all();
    }).detach();
  }
}

void Origin::Serve(int fd) {
  serving_fd = fd;
  std::unique_ptr<http::Stream> stream;
  if (ctx_ != nullptr) {
    auto tls = std::make_unique<ServerTls>(fd, ctx_);
    if (!tls->Accept()) return;
    stream = std::move(tls);
    connections_.fetch_add(1);
  } else {
    auto plain = std::make_unique<http::FdStream>(fd);
    stream = std::move(plain);
    connections_.fetch_add(1);
  }
  auto reader = std::make_shared<http::BufferedReader>(stream.get(), 16384);
  for (;;) {
    auto req = http::ReadRequest(reader);
    if (!req.ok()) break;
    requests_.fetch_add(1);
    handler_(**req, *stream);
    if (!http::Drain(*(*req)->body).ok() || (*req)->close) break;
  }
  if (ctx_ == nullptr) {
    // The FdStream owns fd; give it back so the accept loop closes it once.
    static_cast<http::FdStream*>(stream.get())->Release();
  }
}

}  // namespace velkor::testing
