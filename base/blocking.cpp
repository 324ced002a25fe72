#include "base/blocking.h"

namespace velkor {
namespace {
thread_local BlockingObserver* observer = nullptr;
thread_local int depth = 0;
}  // namespace

void SetBlockingObserver(BlockingObserver* o) { observer = o; }

bool BlockingObserved() { return observer != nullptr; }

BlockingScope::BlockingScope() {
  if (depth++ == 0 && observer != nullptr) observer->EnterBlocking();
}

BlockingScope::~BlockingScope() {
  if (--depth == 0 && observer != nullptr) observer->LeaveBlocking();
}

int BlockingPoll(pollfd* fds, nfds_t n, int timeout_ms) {
  int ready = 0;
  if (depth == 0 && observer != nullptr && observer->PollSuspended(fds, n, timeout_ms, &ready)) return ready;
  BlockingScope waiting;
  return ::poll(fds, n, timeout_ms);
}

}  // namespace velkor
