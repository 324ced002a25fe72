// A small origin server for tests and benchmarks: plain HTTP or HTTPS on
// 127.0.0.1 with an ephemeral port. Each request goes to a handler that
// writes the raw answer bytes itself, so tests control every byte.
// Thread-safety: one thread per connection; the handler must be safe for
// concurrent calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/handles.h"
#include "http/message.h"
#include "http/stream.h"

namespace velkor::testing {

class Origin {
 public:
  using Handler = std::function<void(http::Request& r, http::Stream& out)>;

  // With `ctx` the origin speaks TLS with that server context.
  Origin(Handler handler, SSL_CTX* ctx = nullptr);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  uint16_t port() const { return port_; }
  // Requests served so far.
  int requests() const { return requests_.load(); }
  // Connections accepted so far (for TLS, once the handshake is done).
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::set<int> fds_;
  std::condition_variable cv_;
  int active_ = 0;  // guarded by mu_
};

// From inside a handler: the connection ends, with a TCP reset, as soon as
// the handler returns (whatever it wrote is sent first).
void ResetAfterHandler(http::Request& r);

// "HTTP/1.1 <status> X\r\n<headers>Content-Length: n\r\n\r\n<body>".
std::string RawAnswer(int status, const std::string& headers, const std::string& body);

}  // namespace velkor::testing
