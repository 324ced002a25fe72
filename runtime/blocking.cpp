#include "runtime/blocking.h"

#include "base/log.h"

namespace velkor {
namespace {
thread_local BlockingObserver* observer = nullptr;
thread_local int depth = 0;

void EnterMark() {
  if (depth++ == 0 && observer != nullptr) observer->EnterBlocking();
}
void LeaveMark() {
  if (--depth == 0 && observer != nullptr) observer->LeaveBlocking();
}
}  // namespace

void SetBlockingObserver(BlockingObserver* o) {
  // The log lies below the runtime: its writes (standard error may be a
  // slow pipe) are marked through these, as a BlockingScope would.
  if (o != nullptr) SetLogWaitMarks(&EnterMark, &LeaveMark);
  observer = o;
}

bool BlockingObserved() { return observer != nullptr; }

BlockingScope::BlockingScope() { EnterMark(); }

BlockingScope::~BlockingScope() { LeaveMark(); }

int BlockingPoll(pollfd* fds, nfds_t n, int timeout_ms) {
  int ready = 0;
  if (depth == 0 && observer != nullptr && observer->PollSuspended(fds, n, timeout_ms, &ready)) return ready;
  BlockingScope waiting;
  return ::poll(fds, n, timeout_ms);
}

}  // namespace velkor
