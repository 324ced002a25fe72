#include "cmd/velkor/termination.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <thread>

#include "base/log.h"

namespace velkor::daemon {

bool FlushLogOnTermination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return false;
  try {
    std::thread([set] {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      // A second signal ends the process at once, even if the log's
      // standard error is stuck: the default action, unblocked here only.
      sigset_t all = set;
      signal(SIGTERM, SIG_DFL);
      signal(SIGINT, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
      FlushLog();
      raise(sig);
    }).detach();
  } catch (const std::exception&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

}  // namespace velkor::daemon
