// IdleConnections: the upstream connections libcurl keeps for reuse, and the
// bounds on them that libcurl cannot apply itself. libcurl pools every
// connection a transfer leaves open, with no bound per origin, and closes an
// idle one only when a later transfer looks through the pool: after a burst
// of six requests to one origin six connections stay, and with no further
// traffic they stay for ever. Here every connection's socket is registered
// when libcurl makes it and forgotten when libcurl closes it (its socket
// callbacks), transfers mark the sockets they use, and a connection left
// idle is closed when its origin has more than MaxIdlePerKey idle ones,
// when more than MaxIdle are idle in all (the oldest go first), or once it
// has been idle for IdleTimeout.
//
// "Closed" means shut down (shutdown(2)): the origin sees the connection
// end, while the descriptor stays libcurl's, so it cannot be closed under
// libcurl nor its number reused before libcurl closes it through its
// callback (which unregisters it first, under the same lock). libcurl finds
// a shut connection dead when it next looks at it and discards it.
//
// Thread-safety: every operation may be called from any thread; one lock,
// held only for a few map operations and shutdown(2) calls. A thread of its
// own (the reaper) closes connections whose idle time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkor::upstream {

struct IdleConnectionsOptions {
  size_t MaxIdlePerKey = 2;
  size_t MaxIdle = 100;
  std::chrono::milliseconds IdleTimeout{90'000};
  // How a connection is closed; shutdown(fd, SHUT_RDWR) when empty.
  std::function<void(int fd)> Shut;
  // Whether a reaper thread closes connections once their idle time is up
  // (tests of the bounds alone call Sweep themselves).
  bool Reaper = true;
};

class IdleConnections final {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleConnections(IdleConnectionsOptions options);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // libcurl made socket `fd` for a connection to `key` (its origin, and the
  // proxy it goes through).
  void Opened(int fd, std::string key) EXCLUDES(mu_);
  // libcurl is about to close `fd`.
  void Closed(int fd) EXCLUDES(mu_);
  // A transfer uses `fd`: a token to hand back to Released, or 0 when `fd`
  // is no connection registered here (a resolver's descriptor, say). A
  // transfer that already holds `held` for this very connection keeps it
  // and counts once.
  uint64_t Busy(int fd, uint64_t held = 0) EXCLUDES(mu_);
  // The transfer that got `token` for `fd` is done with it; the connection
  // is idle once no transfer uses it. A token of a socket since closed (its
  // number perhaps reused) does nothing.
  void Released(int fd, uint64_t token, Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  // Closes the connections idle for IdleTimeout by `now`; when the next
  // idle one comes due, if any.
  std::optional<Clock::time_point> Sweep(Clock::time_point now) EXCLUDES(mu_);

  size_t IdleCount() const EXCLUDES(mu_);

 private:
  enum class State { kNew, kBusy, kIdle, kShut };
  struct Entry {
    std::string key;
    uint64_t token = 0;
    State state = State::kNew;
    int users = 0;
    Clock::time_point idle_since;
    std::list<int>::iterator in_order;  // within idle_order_ while idle
  };

  void leaveIdleWithLock(Entry& e) REQUIRES(mu_);
  void shutWithLock(int fd, Entry& e) REQUIRES(mu_);
  // Shuts the oldest idle connections of `key` beyond its bound, then the
  // oldest of all beyond MaxIdle.
  void enforceWithLock(const std::string& key) REQUIRES(mu_);
  std::optional<Clock::time_point> sweepWithLock(Clock::time_point now) REQUIRES(mu_);
  void reap() EXCLUDES(mu_);

  const IdleConnectionsOptions options_;
  mutable Mutex mu_;
  std::condition_variable wake_;  // something became idle, or stopping
  std::unordered_map<int, Entry> entries_ GUARDED_BY(mu_);
  std::list<int> idle_order_ GUARDED_BY(mu_);  // idle sockets, longest idle first
  std::unordered_map<std::string, size_t> idle_per_key_ GUARDED_BY(mu_);
  uint64_t next_token_ GUARDED_BY(mu_) = 1;
  uint64_t idle_began_ GUARDED_BY(mu_) = 0;  // times the idle list stopped being empty
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_;  // started with the first idle connection
  bool reaper_started_ GUARDED_BY(mu_) = false;
};

}  // namespace velkor::upstream
