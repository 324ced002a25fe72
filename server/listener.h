// The listening socket of the HTTP/1.x server, and accepting from it with a
// growing pause after temporary failures (no descriptors, no memory, a
// client that went away during the handshake), as a server must not spin
// on them nor give up.
//
// Thread-safety: Accept runs on one thread; Stop may be called from any.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/result.h"

namespace velkor::server {

// A client connection just accepted: its socket (the caller owns it) and
// its address.
struct Accepted {
  int fd = -1;
  sockaddr_storage addr{};
  // "ip:port", or "[ip6]:port".
  std::string RemoteText() const;
};

class Listener {
 public:
  Listener() = default;
  // Closes the socket.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; `host` empty means every local address (IPv6 and
  // IPv4 where the system has IPv6), else an IPv4 address.
  Status Listen(const std::string& host, uint16_t port);
  bool listening() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  // The next connection, with TCP_NODELAY set. Temporary failures are
  // logged and retried after 5 ms, doubling up to 1 s; others end it, as
  // does Stop ("http: Server closed").
  Result<Accepted> Accept();
  // Wakes Accept, in the kernel or in a pause, for good. The socket stays
  // open until the listener is destroyed: Accept may still be on its way
  // out and reads the descriptor meanwhile.
  void Stop();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  Mutex mu_;
  std::condition_variable cv_;  // Stop was called
};

}  // namespace velkor::server
