#include "runtime/blocking.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Notify() const {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeFd::Clear() const {
  uint64_t n = 0;
  (void)!::read(fd_, &n, sizeof n);
}

bool WakeFd::Await(int timeout_ms) const {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = BlockingPoll(&p, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace velkor
