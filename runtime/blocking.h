// Marks where a thread waits for something outside the process (a socket, a
// remote server) for an unknown time. A worker pool that keeps only a few
// threads runnable learns from the marks when one of its threads stops being
// available, and lets another take its place. Which waits suspend a fiber
// and which hold the worker: runtime/runtime.h.
//
// Thread-safety: the observer is per thread; scopes nest, and only the
// outermost one reports.
#pragma once

#include <poll.h>

namespace velkor {

class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  // The thread is about to wait.
  virtual void EnterBlocking() = 0;
  // The thread runs again.
  virtual void LeaveBlocking() = 0;
  // A pool that runs handlers on fibers waits for the sockets as poll(2)
  // does, but with the calling fiber suspended, its thread serving other
  // work until a socket is ready or the time is up; false when the caller
  // is not on such a fiber, and the thread waits as usual.
  virtual bool PollSuspended(pollfd* /*fds*/, nfds_t /*n*/, int /*timeout_ms*/, int* /*ready*/) { return false; }
};

// The observer for the calling thread; nullptr for none.
void SetBlockingObserver(BlockingObserver* observer);
// Whether the calling thread has an observer: code that can find out cheaply
// whether it would wait only needs to ask when someone listens.
bool BlockingObserved();

// poll(2) for a wait on sockets, through the calling thread's observer.
// Returns what poll returns; on failure the error is in errno.
int BlockingPoll(pollfd* fds, nfds_t n, int timeout_ms);

// An eventfd through which one thread wakes another's wait: the waiter
// goes through BlockingPoll, so on a worker's fiber it holds no thread (a
// wait for work that a fiber of the same worker does must not: runtime.h).
// fd() is -1 when no descriptor could be had; the caller then needs
// another way.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  // Makes the descriptor readable (again: wakes are counted, not queued).
  void Notify() const;
  // Makes it unreadable until the next Notify.
  void Clear() const;
  // Waits until readable or `timeout_ms` (-1: no limit) has passed; true
  // when readable. Does not clear it.
  bool Await(int timeout_ms) const;

 private:
  const int fd_;
};

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

}  // namespace velkor
