// The HTTP/1.x server: a Listener, connections served by a WorkerPool
// (runtime/), each answered through a ServerWriter, and taking a connection
// over (CONNECT).
//
// A connection waiting for its client's next request holds no thread: it
// sits in the pool's waiting set until the client sends, and the next free
// worker takes it. A worker serves a connection on a fiber of its own:
// handlers are written as blocking code, and follow the rules of
// runtime/runtime.h (waits on sockets through BlockingPoll suspend the
// fiber; other waits, marked with a BlockingScope, hold the worker). A
// handler that took its connection over (a tunnel) can leave its own waits
// for the client to the same set (WaitReadable) instead of holding a fiber.
//
// Thread-safety: Serve runs on the caller's thread; connections are served
// on worker threads, one worker per connection at a time; Shutdown may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "http/client_writer.h"
#include "http/message.h"
#include "runtime/ready_task.h"
#include "runtime/worker_pool.h"
#include "server/listener.h"

namespace velkor::server {

class Connection;

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once per request read from a client connection. A throw ends
  // that connection only.
  virtual void ServeHTTP(http::ClientWriter& w, http::Request& r) = 0;
};

class HttpServer final {
 public:
  explicit HttpServer(Handler& handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; `host` empty means every local address.
  Status Listen(const std::string& host, uint16_t port);
  uint16_t port() const { return listener_.port(); }
  // Accepts until listening fails or Shutdown is called.
  Status Serve();
  // Stops accepting, ends every connection still served (not those taken
  // over) and waits for their threads. Serve returns; destroy the server
  // only once it has.
  void Shutdown() EXCLUDES(mu_);
  // Connections open right now, waiting ones and waiting tasks included.
  int active_connections() const { return pool_.open(); }
  // Worker threads alive, parked ones included.
  int worker_threads() { return pool_.worker_threads(); }
  // Worker threads parked: alive, but neither serving nor waiting for work.
  int parked_workers() { return pool_.parked_workers(); }
  // Waits for the task's socket in the waiting set, like a connection; see
  // WorkerPool::WaitReadable.
  std::unique_ptr<ReadyTask> WaitReadable(std::unique_ptr<ReadyTask> task) {
    return pool_.WaitReadable(std::move(task));
  }

 private:
  friend class Connection;
  // A connection the server owns, and its socket while it is the server's
  // (-1 once taken over).
  struct Tracked {
    std::unique_ptr<Connection> conn;
    int fd = -1;
  };
  // Takes a new connection; false (the caller keeps it) once shutting down.
  // Throws bad_alloc without memory to track it, with nothing taken.
  bool Adopt(std::unique_ptr<Connection>& c) EXCLUDES(mu_);
  // Puts a connection into the waiting set (again): a worker takes it once
  // its client sends more. False when the set refused it.
  bool Wait(Connection& c);
  // The connection is done: destroyed, its socket closed.
  void End(Connection* c) EXCLUDES(mu_);
  // Its socket leaves with a new owner.
  void Untrack(Connection& c) EXCLUDES(mu_);

  Handler& handler_;
  Listener listener_;
  Mutex mu_;
  std::atomic<bool> shutting_down_{false};
  std::map<Connection*, Tracked> connections_ GUARDED_BY(mu_);
  WorkerPool pool_;
};

}  // namespace velkor::server
