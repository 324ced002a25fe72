// Small helpers for tests that talk to servers on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "http/parse.h"
#include "http/stream.h"

namespace velkor::testing {

// Waits for a connection whose connect(2) a signal interrupted (it goes on
// being made) and tells whether it was made.
inline bool Connected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  return n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(errno == EINTR && Connected(fd))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client connection with a buffered reader for reading answers.
struct Client {
  explicit Client(uint16_t port)
      : conn(std::make_shared<http::FdStream>(ConnectLoopback(port))),
        reader(std::make_shared<http::BufferedReader>(conn.get(), 4096)) {}
  bool ok() const { return conn->fd() >= 0; }
  bool Send(const std::string& s) { return conn->WriteAll(s).ok(); }
  Result<std::unique_ptr<http::Response>> Read(const std::string& method = "GET") {
    return http::ReadResponse(reader, method);
  }
  // Everything until the peer closes.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      auto got = reader->Read(buf, sizeof buf);
      if (!got.ok() || *got == 0) return out;
      out.append(buf, *got);
    }
  }
  std::shared_ptr<http::FdStream> conn;
  std::shared_ptr<http::BufferedReader> reader;
};

}  // namespace velkor::testing
