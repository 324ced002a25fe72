// Small blocking-socket helpers shared by the load tools: an owning file
// descriptor, TCP connect with time-outs, whole writes, and an incremental
// HTTP/1.1 response framer (Content-Length, chunked, or bodiless) that tells
// when a response is complete without waiting for the peer to close.
// Nothing here is shared between threads; every object belongs to one caller.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::bench {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    // A close error on a socket we are done with changes nothing we report.
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "127.0.0.1:8080" -> {"127.0.0.1", 8080}; only numeric IPv4 is needed here.
inline std::optional<HostPort> ParseHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string port(s.substr(colon + 1));
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return std::nullopt;
  return HostPort{std::string(s.substr(0, colon)), static_cast<uint16_t>(p)};
}

// Connects to a numeric IPv4 address with Nagle off and send/receive
// time-outs, so that a stuck peer ends a measurement instead of hanging it.
inline Fd ConnectTcp(const HostPort& hp, int timeout_s, std::string& err) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp.port);
  if (inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr) != 1) {
    err = "not a numeric IPv4 address: " + hp.host;
    return Fd();
  }
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    err = std::string("socket: ") + std::strerror(errno);
    return Fd();
  }
  int one = 1;
  (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{timeout_s, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = std::string("connect: ") + std::strerror(errno);
    return Fd();
  }
  return fd;
}

inline bool WriteAll(int fd, std::string_view data, std::string& err) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = std::string("send: ") + std::strerror(errno);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Frames one HTTP/1.x response held in a growing buffer. Feed() it the bytes
// read so far; it answers whether the response is complete. Bodies here are
// small, so re-scanning the chunked framing from the start is cheap enough.
class ResponseFramer {
 public:
  enum class State { kNeedMore, kComplete, kBad };

  explicit ResponseFramer(bool head_request = false) : head_(head_request) {}

  State Feed(std::string_view buf) {
    if (header_end_ == 0) {
      size_t p = buf.find("\r\n\r\n");
      if (p == std::string_view::npos) return buf.size() > kMaxHeader ? State::kBad : State::kNeedMore;
      header_end_ = p + 4;
      if (!parseHead(buf.substr(0, p))) return State::kBad;
    }
    std::string_view body = buf.substr(header_end_);
    if (head_ || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)) {
      body_len_ = 0;
      return State::kComplete;
    }
    if (chunked_) return scanChunked(body);
    if (content_length_) {
      if (body.size() < *content_length_) return State::kNeedMore;
      body_len_ = *content_length_;
      return State::kComplete;
    }
    // Framed by close: complete only when the caller sees the end.
    body_len_ = body.size();
    return State::kNeedMore;
  }

  bool closeFramed() const { return header_end_ != 0 && !chunked_ && !content_length_; }
  int status() const { return status_; }
  size_t bodyLength() const { return body_len_; }
  bool hasHeader(std::string_view lower_name_colon_value) const {
    return lower_head_.find(lower_name_colon_value) != std::string::npos;
  }

 private:
  static constexpr size_t kMaxHeader = 1 << 20;

  bool parseHead(std::string_view head) {
    if (head.size() < 12 || head.substr(0, 7) != "HTTP/1.") return false;
    status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
    lower_head_.assign(head);
    for (char& c : lower_head_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    chunked_ = lower_head_.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    size_t cl = lower_head_.find("\r\ncontent-length:");
    if (cl != std::string::npos && !chunked_) {
      content_length_ = std::strtoull(lower_head_.c_str() + cl + 17, nullptr, 10);
    }
    return status_ >= 100 && status_ <= 999;
  }

  State scanChunked(std::string_view body) {
    size_t pos = 0;
    size_t total = 0;
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return State::kNeedMore;
      std::string size_line(body.substr(pos, eol - pos));
      char* end = nullptr;
      unsigned long long n = std::strtoull(size_line.c_str(), &end, 16);
      if (end == size_line.c_str()) return State::kBad;
      pos = eol + 2;
      if (n == 0) {
        // Trailers, then an empty line.
        for (;;) {
          size_t t = body.find("\r\n", pos);
          if (t == std::string_view::npos) return State::kNeedMore;
          if (t == pos) {
            body_len_ = total;
            return State::kComplete;
          }
          pos = t + 2;
        }
      }
      if (body.size() < pos + n + 2) return State::kNeedMore;
      total += n;
      pos += n + 2;
    }
  }

  bool head_;
  size_t header_end_ = 0;
  int status_ = 0;
  bool chunked_ = false;
  std::optional<size_t> content_length_;
  size_t body_len_ = 0;
  std::string lower_head_;
};

}  // namespace velkor::bench
