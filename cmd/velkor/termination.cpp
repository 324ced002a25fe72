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
