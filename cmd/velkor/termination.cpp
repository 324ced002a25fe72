#include "cmd/velkor/termination.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace velkor::daemon {
namespace {

// How long a stop waits for the log's lines to be written. A standard error
// that takes nothing (a full pipe nobody reads, a stuck journal) must not
// keep a stopped daemon alive: after this the lines are given up.
constexpr auto kFlushBound = std::chrono::seconds(1);

// Flushes the log on a thread of its own and waits for that at most
// kFlushBound; the flush may go on blocking in write(2) until the process
// ends. Without a thread to spare, the signal ends the process unflushed.
void FlushLogWithin() {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  try {
    std::thread([state] {
      FlushLog();
      std::lock_guard<std::mutex> lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return;
  }
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait_for(lock, kFlushBound, [&] { return state->done; });
}

}  // namespace

bool FlushLogOnTermination() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the daemon was started with ignored (nohup, a background
    // job of a script) stays ignored.
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return false;
  try {
    std::thread([set] {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      // A second signal ends the process at once, even if the log's
      // standard error is stuck: the default action, unblocked here only.
      for (int other : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigismember(&set, other) == 1) signal(other, SIG_DFL);
      }
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      FlushLogWithin();
      raise(sig);
    }).detach();
  } catch (const std::exception&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

}  // namespace velkor::daemon
