// The HTTP/1.x server: a listener, accept back-off on temporary failures,
// worker threads that serve a connection with blocking I/O while its client
// has requests for it, request parsing, the response writer that frames
// bodies, and taking a connection over (CONNECT).
//
// A connection waiting for its client's next request holds no thread: it
// sits in an epoll set until the client sends, and the next free worker
// takes it. A worker serves a connection on a fiber of its own: handlers
// are written as blocking code, and a wait on sockets (BlockingPoll: an
// origin's answer, a client slow to send or to read) suspends the fiber
// while the worker serves other connections; other waits (marked with a
// BlockingScope) hold the worker, and another takes its place, so there is
// always a worker left to take the next ready connection. A handler that
// took its connection over (a tunnel) can leave its own waits for the
// client to the same set (WaitReadable) instead of holding a fiber.
//
// Thread-safety: Serve runs on the caller's thread; connections are served
// on worker threads, one worker per connection at a time; Shutdown may be
// called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include <sys/epoll.h>
#include <string>

#include "base/blocking.h"
#include "base/result.h"
#include "http/client_writer.h"
#include "http/message.h"

namespace velkor::server {

class Connection;
struct ArmedTask;

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once per request read from a client connection. A throw ends
  // that connection only.
  virtual void ServeHTTP(http::ClientWriter& w, http::Request& r) = 0;
};

class HttpServer : private BlockingObserver, public http::ReadyWaiter {
 public:
  explicit HttpServer(Handler& handler) : handler_(handler) {}
  ~HttpServer() override;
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
  // Connections open right now, waiting ones and waiting tasks included.
  int active_connections() const { return active_.load(); }
  // Worker threads alive, parked ones included.
  int worker_threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return workers_;
  }
  // Worker threads parked: alive, but neither serving nor waiting for work.
  int parked_workers() {
    std::lock_guard<std::mutex> lock(mu_);
    return parked_;
  }
  // Waits for the task's socket in the waiting set, like a connection, and
  // resumes the task on the worker that takes it. A task still waiting when
  // the server shuts down is destroyed without being resumed. Refused (the
  // task comes back) once shutting down.
  std::unique_ptr<http::ReadyTask> WaitReadable(std::unique_ptr<http::ReadyTask> task) override;

 private:
  friend class Connection;
  // A worker's life: takes the next connection with a request ready, serves
  // it until it has to wait for its client again, hands it back to the
  // waiting set and takes the next. Surplus workers serve what is ready,
  // then park, and leave when parked too long, when enough others are
  // parked, or at shutdown.
  void RunWorker();
  static void* WorkerMain(void* server);
  // Makes one more worker runnable: wakes a parked one, else starts one.
  void ProvideWorker();
  bool SpawnWorker();
  // Parked workers not yet told to run; mu_ held.
  int FreeParkedWithLock() const { return parked_ - wakeups_; }
  // Parks the calling worker, which no longer counts as runnable. kPoll:
  // woken to wait on the waiting set; kLeave: the worker is to end.
  enum class Woken { kPoll, kLeave };
  Woken Park();
  // A worker is about to wait inside a handler (a client, the origin, a
  // tunnel): when it was the last runnable one, another takes its place.
  void EnterBlocking() override;
  void LeaveBlocking() override;
  // A wait of a handler on a worker's fiber: the fiber suspends until a
  // socket is ready or the time is up, and the worker serves other work.
  bool PollSuspended(pollfd* fds, nfds_t n, int timeout_ms, int* ready) override;
  // Waits for ready connections and tasks, and for the sockets of the
  // calling worker's suspended fibers; at most `timeout` ms, less when a
  // fiber's wait ends sooner.
  int WaitForWork(epoll_event* events, int limit, int timeout);
  // Serves what a worker took from the waiting set: a connection, until it
  // waits again, or a task, which it resumes.
  void Serve(void* item);
  // Puts a connection into the waiting set (again): a worker takes it once
  // its client sends more. False when the set refused it.
  bool Wait(Connection* c);
  bool Track(int fd);
  void Untrack(int fd);
  // Takes an armed task out of the waiting set and resumes it.
  void ResumeTask(ArmedTask* armed);
  // Arms a task's entry in the waiting set with `op` (EPOLL_CTL_ADD or
  // _MOD); 0, or the errno of the refusal.
  int ArmTask(ArmedTask* armed, int op);
  // Puts back the ready reports the calling worker took along with the one
  // it serves and has not served yet: they are not to wait behind a
  // handler that blocks.
  void HandBackReady();
  void ConnectionDone();

  Handler& handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Connections waiting for their client are registered here, armed for one
  // readiness report each; runnable workers wait on it. An eventfd
  // registered with a null pointer becomes readable once a shutdown has
  // ended every connection.
  int epoll_fd_ = -1;
  int done_fd_ = -1;
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> active_{0};
  // Workers that wait on the waiting set or serve a connection without
  // being blocked in a handler. Kept at one or more while connections are
  // open, so a ready connection never waits for a blocked worker; kept near
  // the number of processors, so ready connections are taken by workers
  // already running instead of waking one per request.
  std::atomic<int> runnable_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable park_cv_;
  std::set<int> open_fds_;      // guarded by mu_
  std::set<ArmedTask*> armed_;  // tasks in the waiting set; guarded by mu_
  int workers_ = 0;             // guarded by mu_
  int parked_ = 0;              // guarded by mu_
  int wakeups_ = 0;             // parked workers told to run; guarded by mu_
};

}  // namespace velkor::server
