#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "runtime/report.h"

namespace velkor::server {
namespace {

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

}  // namespace

std::string Accepted::RemoteText() const {
  const sockaddr_storage& ss = addr;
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

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Status Listener::Listen(const std::string& host, uint16_t port) {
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
  fd_ = fd;
  return Status::Ok();
}

Result<Accepted> Listener::Accept() {
  std::chrono::milliseconds delay(0);
  for (;;) {
    Accepted a;
    socklen_t len = sizeof a.addr;
    a.fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a.addr), &len, SOCK_CLOEXEC);
    if (a.fd < 0) {
      int err = errno;
      if (stopped_.load()) return Error::Msg("http: Server closed");
      if (!TemporaryAcceptError(err)) return Error::Sys("accept", err);
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      LogLineQuietly([&] {
        return "http: Accept error: " + ErrnoText(err) + "; retrying in " + std::to_string(delay.count()) + "ms";
      });
      MutexLock lock(mu_);
      (void)lock.AwaitFor(cv_, delay, [this] { return stopped_.load(); });
      continue;
    }
    int one = 1;
    ::setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return a;
  }
}

void Listener::Stop() {
  MutexLock lock(mu_);
  stopped_.store(true);
  // shutdown() wakes a thread blocked in accept(); close() alone would not.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
}

}  // namespace velkor::server
