#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>


namespace velkor {
namespace {

// Lines waiting to be written while one thread writes. Appending is all that
// happens under the lock; the write itself does not hold it, so connection
// threads never queue behind a slow standard error.
constexpr size_t kMaxPendingLogBytes = 1 << 20;
// Lines of a thread that defers its writes wait until it flushes (before it
// waits for anything) or until this much is queued.
constexpr size_t kDeferredLogBytes = 64 * 1024;

std::atomic<void (*)()> enter_wait_mark{nullptr};
std::atomic<void (*)()> leave_wait_mark{nullptr};

// Marks a write that may wait for long, for the runtime to know (see
// SetLogWaitMarks).
class WaitMark {
 public:
  WaitMark() : leave_(leave_wait_mark.load(std::memory_order_acquire)) {
    if (leave_ == nullptr) return;
    if (auto enter = enter_wait_mark.load(std::memory_order_acquire)) enter();
  }
  ~WaitMark() {
    if (leave_ != nullptr) leave_();
  }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;

 private:
  void (*leave_)();
};

thread_local bool defer_writes = false;
thread_local bool writing_here = false;  // this thread is writing lines out

struct LogState {
  std::mutex mu;
  std::condition_variable cv;   // the writer took the pending lines, or finished
  std::string pending;          // whole lines, in the order they were logged
  bool writing = false;         // some thread is writing lines out
  std::function<void(std::string_view)> sink;
  std::atomic<bool> any_pending{false};  // for a look without the lock
};

LogState& State() {
  static LogState* state = new LogState;  // lives until the process ends, for late lines
  return *state;
}

void WriteOut(const std::string& lines) {
  WaitMark waiting;  // standard error may be a slow terminal or pipe
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // lines that cannot be written are dropped
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Called with the lock held, which it gives up while writing: writes out
// what is queued until nothing is left, whole lines in logged order.
void WriteQueued(LogState& st, std::unique_lock<std::mutex>& lock) {
  st.writing = true;
  writing_here = true;
  std::string batch;
  while (!st.pending.empty()) {
    batch.swap(st.pending);
    st.pending.clear();
    st.any_pending.store(false, std::memory_order_relaxed);
    st.cv.notify_all();
    lock.unlock();
    WriteOut(batch);
    lock.lock();
  }
  writing_here = false;
  st.writing = false;
  st.cv.notify_all();
}

}  // namespace

void SetLogWaitMarks(void (*enter)(), void (*leave)()) {
  enter_wait_mark.store(enter, std::memory_order_release);
  leave_wait_mark.store(leave, std::memory_order_release);
}

std::string LogTimePrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  // The time is taken before the lock, so two lines may leave in an order
  // that differs from their stamps; that is accepted.
  // Lines come many to a second: each thread keeps the prefix of the
  // second it last stamped.
  thread_local long long stamped = -1;
  thread_local std::string prefix;
  long long now = static_cast<long long>(time(nullptr));
  if (now != stamped) {
    prefix = LogTimePrefix(now);
    stamped = now;
  }
  LogState& st = State();
  std::unique_lock<std::mutex> lock(st.mu);
  if (st.sink) {
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line = prefix;
    line.append(message);
    line.push_back('\n');
    st.sink(line);
    return;
  }
  // Bounded: a thread that finds too much waiting lets the writer catch up.
  st.cv.wait(lock, [&] { return st.pending.size() < kMaxPendingLogBytes; });
  st.pending.append(prefix);
  st.pending.append(message);
  st.pending.push_back('\n');
  st.any_pending.store(true, std::memory_order_relaxed);
  if (st.writing) return;  // the thread writing takes this line along
  if (defer_writes && st.pending.size() < kDeferredLogBytes) return;
  WriteQueued(st, lock);
}


void DeferLogWritesOnThisThread(bool defer) { defer_writes = defer; }

void FlushLog() {
  if (writing_here) return;  // called from within the write (a blocking mark)
  LogState& st = State();
  std::unique_lock<std::mutex> lock(st.mu);
  if (st.writing) {
    // The writer takes everything queued before it stops. A worker, which
    // flushes before every wait, need not see that happen: were standard
    // error to take nothing (a full pipe, a stuck journal), every worker
    // would wait here behind the one writing, and serving would stop.
    if (defer_writes) return;
    st.cv.wait(lock, [&] { return !st.writing; });
    return;
  }
  if (!st.pending.empty()) WriteQueued(st, lock);
}

bool LogLinesQueued() { return State().any_pending.load(std::memory_order_relaxed); }

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  FlushLog();
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  st.sink = std::move(sink);
}

}  // namespace velkor
