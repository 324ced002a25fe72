// The HTTP/1.x server: a listener, accept back-off on temporary failures,
// one thread per client connection with blocking I/O, request parsing, the
// response writer that frames bodies, and taking a connection over (CONNECT).
//
// Thread-safety: Serve runs on the caller's thread; every connection runs on
// a thread of its own; Shutdown may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "base/result.h"
#include "http/client_writer.h"
#include "http/message.h"

namespace velkor::server {

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once per request read from a client connection. A throw ends
  // that connection only.
  virtual void ServeHTTP(http::ClientWriter& w, http::Request& r) = 0;
};

class HttpServer {
 public:
  explicit HttpServer(Handler& handler) : handler_(handler) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; `host` empty means every local address.
  Status Listen(const std::string& host, uint16_t port);
  uint16_t port() const { return port_; }
  // Accepts until listening fails or Shutdown is called.
  Status Serve();
  // Stops accepting, ends every connection still served (not those taken
  // over) and waits for their threads. Serve returns; destroy the server
  // only once it has.
  void Shutdown();
  // Connections being served right now.
  int active_connections() const { return active_.load(); }
  // Connection threads waiting for their next connection.
  int parked_threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return parked_;
  }

 private:
  friend class Connection;
  void ServeConnection(int fd, std::string remote_addr);
  // A connection thread's life: serves its first connection, then waits
  // parked for the next one the accept loop hands over, until it has waited
  // too long, enough threads are parked already, or the server shuts down.
  void WorkerLoop(int fd, std::string remote_addr);
  bool AwaitConnection(int& fd, std::string& remote_addr);
  // Hands an accepted connection to a parked thread; false when none waits.
  bool HandOff(int fd, std::string& remote_addr);
  bool Track(int fd);
  void Untrack(int fd);
  void ConnectionDone();

  Handler& handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> active_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_fds_;  // guarded by mu_
  // Connection threads alive, parked ones included; guarded by mu_.
  int workers_ = 0;
  int parked_ = 0;  // guarded by mu_
  struct Handoff {
    int fd;
    std::string remote;
  };
  // Never longer than parked_: one connection for each parked thread at most.
  std::deque<Handoff> handoffs_;  // guarded by mu_
  std::condition_variable park_cv_;
};

}  // namespace velkor::server
