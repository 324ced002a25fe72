// Ready tasks: work that waits for a socket to have something to read
// without holding a thread (nor a fiber) meanwhile, such as a tunnel between
// two messages of its client. See runtime/runtime.h.
// Thread-safety: a task belongs to whoever holds its unique_ptr; a waiter is
// called from any thread.
#pragma once

#include <memory>

namespace velkor {

// Resume is given the task's own ownership: it either hands itself to a
// ReadyWaiter again or is done (and destroyed) when it returns.
class ReadyTask {
 public:
  virtual ~ReadyTask() = default;
  virtual int fd() const = 0;
  // Runs on one of the pool's workers once fd() is readable (or has failed).
  virtual void Resume(std::unique_ptr<ReadyTask> self) = 0;

  // Set by the task while nothing has come from its client yet: it then
  // waits among the newcomers (see WorkerPool::Line), behind work already
  // being served.
  bool newcomer = false;
  // Kept by the waiter: whether fd() is already in one of its sets (armed
  // or not), and whether that is the newcomers' set.
  bool in_waiting_set = false;
  bool in_newcomers_set = false;
};

class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  // Takes the task and resumes it once its socket is readable. Gives the
  // task back when it cannot wait for it (the caller then waits itself).
  virtual std::unique_ptr<ReadyTask> WaitReadable(std::unique_ptr<ReadyTask> task) = 0;
};

}  // namespace velkor
