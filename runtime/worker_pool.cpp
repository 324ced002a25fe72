#include "runtime/worker_pool.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "base/log.h"
#include "runtime/fiber.h"
#include "runtime/report.h"

#if defined(__SANITIZE_THREAD__)
#define VELKOR_POOL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKOR_POOL_TSAN 1
#endif
#endif
#ifdef VELKOR_POOL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace velkor {
namespace {

constexpr size_t kThreadStackSize = 1 << 20;
// A worker idle for this long gives back the stack it touched.
constexpr int kTrimStackAfterMs = 1000;
// Parked workers leave after this long, and at most this many stay parked:
// a burst of blocking work (every tunnel blocks its worker) then costs no
// thread start and finds the thread's TLS and libcurl state already made.
constexpr auto kParkedLifetime = std::chrono::seconds(30);
constexpr int kMaxParked = 64;

// Returns the pages of this thread's stack below the frames in use to the
// system. Serving a request touches a deep stack (TLS, libcurl) that an idle
// worker would otherwise hold for as long as it waits.
void ReleaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char here = 0;
  // Keep a margin below this frame for the calls still to come.
  uintptr_t top = (reinterpret_cast<uintptr_t>(&here) - 4 * 1024) & ~(page - 1);
  uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  if (top > low) madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);
}

// An entry handed to another thread through epoll: the kernel orders the
// arming before the report, which a race checker cannot see; these tell it.
// Without the checker they are nothing.
void HandOver(ReadyEntry* entry) {
#ifdef VELKOR_POOL_TSAN
  __tsan_release(entry);
#else
  (void)entry;
#endif
}
void TakeOver(ReadyEntry* entry) {
#ifdef VELKOR_POOL_TSAN
  __tsan_acquire(entry);
#else
  (void)entry;
#endif
}

// The pool's marks in epoll sets, told apart by address.
class MarkEntry final : public ReadyEntry {
 public:
  void OnReady(uint32_t) override {}
};
// In a worker's own set: the waiting set has reports.
MarkEntry shared_set_mark;
// A report of a batch that is no longer to be served (its wait ended).
MarkEntry skipped_mark;

ReadyEntry* EntryOf(const epoll_event& ev) { return static_cast<ReadyEntry*>(ev.data.ptr); }

// Ready reports a worker took from the waiting set in one call and has not
// served yet. Under load several connections are ready at once, and one
// call for all of them saves a system call per request. The worker's own,
// reachable from its blocking marks.
//
// Reports a handler's wait hands back cost a system call each, and wake
// other workers, so how many are taken adapts: halved when a handler of the
// batch waits with reports still unserved (requests that wait on an origin
// would otherwise be handed from worker to worker), doubled again after a
// full batch served without any wait (hits, answered on the spot).
struct ReadyBatch {
  static constexpr int kMax = 8;
  // Times a worker passes the newcomers over for other ready work before it
  // takes one of them anyway.
  static constexpr int kMaxPassOvers = 4;
  epoll_event events[kMax];
  int next = 0;
  int count = 0;
  int limit = kMax;    // how many reports the next call takes
  bool waited = false;  // a handler of this batch has waited
  int passed_over = 0;  // newcomers passed over since one was last taken
  bool empty() const { return next >= count; }
  void Begin(int n) {
    if (!waited && count == limit) limit = std::min(kMax, limit * 2);
    next = 0;
    count = n;
    waited = false;
  }
};
thread_local ReadyBatch* worker_batch = nullptr;

// Work runs on fibers of its worker. Work that waits for sockets (an
// origin, a client slow to read or to send) suspends its fiber, and the
// worker serves other work until a socket is ready or the wait's time is
// up; its sockets wait in the worker's own epoll set meanwhile, since only
// the thread that suspended a fiber may resume it. A worker that blocks
// otherwise (the disk, the log, a lock) holds its suspended fibers with it;
// those waits are short.
constexpr size_t kFiberStackSize = kThreadStackSize;
// Finished fibers a worker keeps for the next work, stacks included.
constexpr size_t kMaxIdleFibers = 64;
// Sockets one wait may name (a transfer watches one or two).
constexpr nfds_t kMaxFiberWaitFds = 8;

using SteadyClock = std::chrono::steady_clock;

struct WorkerFibers;

// A fiber of a worker, and its wait while suspended: its sockets' entries
// in the worker's own set name it.
struct FiberWait final : ReadyEntry {
  explicit FiberWait(WorkerFibers& o) : owner(o) {}
  void OnReady(uint32_t events) override;

  WorkerFibers& owner;
  std::unique_ptr<Fiber> fiber;
  pollfd* fds = nullptr;  // on the fiber's stack, while it waits
  nfds_t n = 0;
  int ready = 0;
  bool waiting = false;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
};

struct WorkerFibers {
  int own_fd = -1;  // the worker's own set: the waiting set and its fibers' sockets
  FiberWait* running = nullptr;
  std::vector<FiberWait*> suspended;
  // Every fiber of the worker, running, suspended or idle; it lives as long
  // as the worker, and so outlives their entries in its own set.
  std::vector<std::unique_ptr<FiberWait>> all;
  std::vector<FiberWait*> idle;  // finished, kept for reuse

  ~WorkerFibers() {
    if (own_fd >= 0) ::close(own_fd);
  }
  bool EnsureOwnSet(int shared_fd) {
    if (own_fd >= 0) return true;
    own_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (own_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<ReadyEntry*>(&shared_set_mark);
    if (::epoll_ctl(own_fd, EPOLL_CTL_ADD, shared_fd, &ev) != 0) {
      ::close(own_fd);
      own_fd = -1;
      return false;
    }
    return true;
  }
  // A fiber ready to start work, or nullptr (no memory for one): the work
  // then runs on the worker's own stack. While it runs or waits, the fiber
  // is the work's; it comes back through GiveBack once finished.
  FiberWait* Take() {
    if (!idle.empty()) {
      FiberWait* w = idle.back();
      idle.pop_back();
      return w;
    }
    // Room first: nothing is left to undo when there is none.
    if (all.size() == all.capacity()) {
      try {
        all.reserve(all.size() * 2 + 8);
        idle.reserve(all.capacity());
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    std::unique_ptr<FiberWait> w(new (std::nothrow) FiberWait(*this));
    if (w == nullptr) return nullptr;
    w->fiber = Fiber::New(kFiberStackSize);
    if (w->fiber == nullptr) return nullptr;
    all.push_back(std::move(w));  // within the reserved room
    return all.back().get();
  }
  void GiveBack(FiberWait* w) {
    if (idle.size() < kMaxIdleFibers && idle.size() < idle.capacity()) {
      idle.push_back(w);
      return;
    }
    // Enough are kept: this one goes.
    auto it = std::find_if(all.begin(), all.end(), [w](const auto& p) { return p.get() == w; });
    if (it == all.end()) return;
    *it = std::move(all.back());
    all.pop_back();
  }
  void ReleaseIdleStacks() {
    for (FiberWait* w : idle) w->fiber->ReleaseStack();
  }
  // Ends a fiber's wait: its sockets leave the own set, and reports of
  // them still in the batch are dropped.
  void EndWait(FiberWait* w, ReadyBatch* batch) {
    for (nfds_t i = 0; i < w->n; ++i) (void)::epoll_ctl(own_fd, EPOLL_CTL_DEL, w->fds[i].fd, nullptr);
    w->waiting = false;
    auto it = std::find(suspended.begin(), suspended.end(), w);
    if (it != suspended.end()) {
      *it = suspended.back();
      suspended.pop_back();
    }
    if (batch != nullptr) {
      for (int i = batch->next; i < batch->count; ++i) {
        if (EntryOf(batch->events[i]) == w) batch->events[i].data.ptr = static_cast<ReadyEntry*>(&skipped_mark);
      }
    }
  }
  // Milliseconds until the nearest deadline of a suspended fiber, capped
  // at `timeout` (-1: none).
  int Timeout(int timeout) const {
    auto nearest = SteadyClock::time_point::max();
    for (const FiberWait* w : suspended) nearest = std::min(nearest, w->deadline);
    if (nearest == SteadyClock::time_point::max()) return timeout;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - SteadyClock::now()).count();
    int ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    return timeout < 0 ? ms : std::min(timeout, ms);
  }
};
thread_local WorkerFibers* worker_fibers = nullptr;

// Runs `w`'s fiber until it suspends or finishes.
void RunFiber(WorkerFibers& wf, FiberWait* w) {
  wf.running = w;
  w->fiber->Resume();
  wf.running = nullptr;
  if (w->fiber->finished()) wf.GiveBack(w);
}

// Resumes the fibers whose wait's time is up, as poll does: nothing ready.
void ResumeExpired(WorkerFibers& wf, ReadyBatch* batch) {
  if (wf.suspended.empty()) return;
  const auto now = SteadyClock::now();
  FiberWait* due[16];
  size_t n = 0;
  for (FiberWait* w : wf.suspended) {
    if (w->deadline <= now && n < std::size(due)) due[n++] = w;
  }
  for (size_t i = 0; i < n; ++i) {
    FiberWait* w = due[i];
    wf.EndWait(w, batch);
    for (nfds_t j = 0; j < w->n; ++j) w->fds[j].revents = 0;
    w->ready = 0;
    RunFiber(wf, w);
  }
}

// One of the fiber's sockets reported `events`: the fiber resumes.
void FiberWait::OnReady(uint32_t events) {
  if (!waiting) return;
  owner.EndWait(this, worker_batch);
  if (n == 1) {
    short r = 0;
    if ((events & EPOLLIN) != 0) r |= POLLIN;
    if ((events & EPOLLOUT) != 0) r |= POLLOUT;
    if ((events & EPOLLERR) != 0) r |= POLLERR;
    if ((events & EPOLLHUP) != 0) r |= POLLHUP;
    if ((events & EPOLLRDHUP) != 0) r |= POLLRDHUP;
    fds[0].revents = r;
    ready = 1;
  } else {
    // Which of them: the sockets say so themselves.
    int got = ::poll(fds, n, 0);
    ready = got < 0 ? 0 : got;
  }
  RunFiber(owner, this);
}

}  // namespace

// A task in the waiting set.
class WorkerPool::ArmedTask final : public Job {
 public:
  ArmedTask(WorkerPool& pool, std::unique_ptr<ReadyTask> t) : pool_(pool), fd(t->fd()), task(std::move(t)) {}
  void Run() override { pool_.ResumeTask(this); }
  bool Rearm() override {
    const int err = pool_.ArmTask(*this, EPOLL_CTL_MOD);
    if (err != 0) LogLineQuietly([&] { return "http: cannot wait for a task: " + ErrnoText(err); });
    return err == 0;
  }

 private:
  WorkerPool& pool_;

 public:
  const int fd;
  std::unique_ptr<ReadyTask> task;
};

void Job::OnReady(uint32_t) {
  WorkerFibers* wf = worker_fibers;
  FiberWait* w = wf != nullptr ? wf->Take() : nullptr;
  if (w == nullptr) {
    Run();
    return;
  }
  w->fiber->Reset([this] { Run(); });
  RunFiber(*wf, w);
}

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() {
  Shutdown();
  if (newcomers_fd_ >= 0) ::close(newcomers_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (done_fd_ >= 0) ::close(done_fd_);
}

int WorkerPool::MaxRunnable() {
  static const int n = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  return n;
}

Status WorkerPool::Open() {
  if (epoll_fd_ >= 0) return Status::Ok();
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return Error::Sys("epoll_create1", errno);
  done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_fd_ < 0) return Error::Sys("eventfd", errno);
  // Level-triggered: once readable, every worker sees it and leaves.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = static_cast<ReadyEntry*>(&done_entry_);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, done_fd_, &ev) != 0) return Error::Sys("epoll_ctl", errno);
  newcomers_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (newcomers_fd_ < 0) return Error::Sys("epoll_create1", errno);
  // Level-triggered: reported again after each take while newcomers are
  // ready, so a worker that passed them over meets them at its next wait.
  ev.data.ptr = static_cast<ReadyEntry*>(&newcomers_mark_);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, newcomers_fd_, &ev) != 0) return Error::Sys("epoll_ctl", errno);
  return Status::Ok();
}

int WorkerPool::Arm(Job& job, int fd, int op, Line line) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = static_cast<ReadyEntry*>(&job);
  HandOver(&job);
  const int set = line == Line::kNewcomers ? newcomers_fd_ : epoll_fd_;
  return ::epoll_ctl(set, op, fd, &ev) == 0 ? 0 : errno;
}

int WorkerPool::LeaveNewcomers(int fd) {
  return ::epoll_ctl(newcomers_fd_, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno;
}

void WorkerPool::OpenDone() {
  if (active_.fetch_sub(1) != 1 || !shutting_down_.load()) return;
  // The last open work of a shutdown: idle workers may leave.
  uint64_t one = 1;
  (void)!::write(done_fd_, &one, sizeof one);
  MutexLock lock(mu_);
  cv_.notify_all();
}

void WorkerPool::HandBackReady() {
  ReadyBatch* b = worker_batch;
  if (b == nullptr) return;
  b->waited = true;
  if (b->empty()) return;
  b->limit = std::max(1, b->limit / 2);
  // What the set refuses stays with this worker, to be served once the
  // handler has done its waiting; a fiber's report stays here too.
  int kept = 0;
  for (int i = b->next; i < b->count; ++i) {
    const epoll_event ev = b->events[i];
    ReadyEntry* entry = EntryOf(ev);
    // The newcomers' mark comes again at the next wait of whoever waits.
    if (entry == &skipped_mark || entry == &newcomers_mark_) continue;
    TakeOver(entry);
    {
      MutexLock handoff(entry->handoff_mu);  // after whoever armed it is done
    }
    if (!entry->HandBack()) b->events[kept++] = ev;
  }
  b->next = 0;
  b->count = kept;
}

void WorkerPool::ProvideWorker() {
  {
    MutexLock lock(mu_);
    if (FreeParkedWithLock() > 0) {
      ++wakeups_;
      runnable_.fetch_add(1);
      park_cv_.notify_one();
      return;
    }
  }
  (void)SpawnWorker();
}

bool WorkerPool::SpawnWorker() {
  {
    MutexLock lock(mu_);
    ++workers_;
  }
  runnable_.fetch_add(1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, WorkerMain, this);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  runnable_.fetch_sub(1);
  {
    MutexLock lock(mu_);
    --workers_;
    cv_.notify_all();
  }
  LogLineQuietly([&] { return "http: cannot start a worker thread: " + ErrnoText(rc); });
  return false;
}

void* WorkerPool::WorkerMain(void* pool) {
  static_cast<WorkerPool*>(pool)->RunWorker();
  return nullptr;
}

void WorkerPool::EnterBlocking() {
  if (LogLinesQueued()) FlushLog();  // before the wait, not after it
  HandBackReady();
  if (runnable_.fetch_sub(1) == 1) ProvideWorker();
}

void WorkerPool::LeaveBlocking() { runnable_.fetch_add(1); }

bool WorkerPool::PollSuspended(pollfd* fds, nfds_t n, int timeout_ms, int* ready) {
  WorkerFibers* wf = worker_fibers;
  if (wf == nullptr || wf->running == nullptr || Fiber::Current() == nullptr) return false;
  if (n == 0 || n > kMaxFiberWaitFds || timeout_ms == 0) return false;
  if (!wf->EnsureOwnSet(epoll_fd_)) return false;
  // Room first: a failure to get it reaches the handler before anything
  // is registered that would name a fiber no list holds.
  wf->suspended.reserve(wf->suspended.size() + 1);
  FiberWait* w = wf->running;
  // Registered before the fiber suspends: only this thread waits on the
  // own set, and it runs this fiber until then.
  for (nfds_t i = 0; i < n; ++i) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    if ((fds[i].events & POLLIN) != 0) ev.events |= EPOLLIN | EPOLLRDHUP;
    if ((fds[i].events & POLLOUT) != 0) ev.events |= EPOLLOUT;
    if ((fds[i].events & POLLPRI) != 0) ev.events |= EPOLLPRI;
    ev.data.ptr = static_cast<ReadyEntry*>(w);
    if (::epoll_ctl(wf->own_fd, EPOLL_CTL_ADD, fds[i].fd, &ev) != 0) {
      // Not a socket epoll can watch (or no memory): the thread waits.
      for (nfds_t j = 0; j < i; ++j) (void)::epoll_ctl(wf->own_fd, EPOLL_CTL_DEL, fds[j].fd, nullptr);
      return false;
    }
  }
  w->fds = fds;
  w->n = n;
  w->ready = 0;
  w->waiting = true;
  w->deadline = timeout_ms < 0 ? SteadyClock::time_point::max()
                               : SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  wf->suspended.push_back(w);
  Fiber::Suspend();
  *ready = w->ready;
  return true;
}

int WorkerPool::WaitForWork(epoll_event* events, int limit, int timeout) {
  WorkerFibers* wf = worker_fibers;
  if (wf == nullptr || wf->suspended.empty()) return ::epoll_wait(epoll_fd_, events, limit, timeout);
  timeout = wf->Timeout(timeout);
  for (;;) {
    int n = ::epoll_wait(wf->own_fd, events, limit, timeout);
    if (n <= 0) return n;
    int out = 0;
    bool shared_ready = false;
    for (int i = 0; i < n; ++i) {
      if (EntryOf(events[i]) == &shared_set_mark) {
        shared_ready = true;
      } else {
        events[out++] = events[i];
      }
    }
    if (shared_ready && out < limit) {
      int more = ::epoll_wait(epoll_fd_, events + out, limit - out, 0);
      if (more > 0) out += more;
    }
    // Another worker may have taken what the shared set reported.
    if (out > 0 || timeout == 0) return out;
    timeout = wf->Timeout(timeout);
  }
}

WorkerPool::Woken WorkerPool::Park() {
  if (LogLinesQueued()) FlushLog();
  auto woken = [this]() NO_THREAD_SAFETY_ANALYSIS { return wakeups_ > 0 || shutting_down_.load(); };
  bool trim = false;
  {
    MutexLock lock(mu_);
    if (parked_ >= kMaxParked) return Woken::kLeave;
    ++parked_;
    trim = !lock.AwaitFor(park_cv_, std::chrono::milliseconds(kTrimStackAfterMs), woken);
  }
  if (trim) ReleaseUnusedStack();
  MutexLock lock(mu_);
  if (trim) (void)lock.AwaitFor(park_cv_, kParkedLifetime, woken);
  --parked_;
  // A wake-up counts even when shutting down: its waker made this worker
  // runnable.
  if (wakeups_ > 0) {
    --wakeups_;
    return Woken::kPoll;
  }
  return Woken::kLeave;
}

void WorkerPool::RunWorker() {
  SetBlockingObserver(this);
  // A worker's log lines go out together when it is about to wait, rather
  // than one write per request while it has ready work to serve.
  DeferLogWritesOnThisThread(true);
  bool stack_trimmed = false;
  bool surplus = false;
  ReadyBatch batch;
  worker_batch = &batch;
  WorkerFibers fibers;
  worker_fibers = &fibers;
  for (;;) {  // runnable_ counts this worker here
    if (batch.empty()) {
      ResumeExpired(fibers, &batch);
      if (!batch.empty()) continue;
      const int timeout = surplus ? 0 : stack_trimmed ? -1 : kTrimStackAfterMs;
      int n;
      if (LogLinesQueued() && !surplus) {
        n = WaitForWork(batch.events, batch.limit, 0);
        if (n == 0) {
          FlushLog();
          n = WaitForWork(batch.events, batch.limit, timeout);
        }
      } else {
        n = WaitForWork(batch.events, batch.limit, timeout);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        LogLineQuietly([&] { return "http: cannot wait for connections: " + ErrnoText(errno); });
        runnable_.fetch_sub(1);
        break;
      }
      if (n == 0 && !fibers.suspended.empty()) continue;  // a wait's time is up
      if (n == 0 && surplus) {
        // Nothing ready: more workers than processors stay runnable only
        // while there is work for them; this one parks until one blocks.
        // (One with suspended fibers stays: only it can resume them.)
        surplus = false;
        int runnable = runnable_.load();
        while (runnable > MaxRunnable() && !runnable_.compare_exchange_weak(runnable, runnable - 1)) {
        }
        if (runnable > MaxRunnable() && Park() == Woken::kLeave) break;
        continue;
      }
      if (n == 0) {
        ReleaseUnusedStack();
        fibers.ReleaseIdleStacks();
        stack_trimmed = true;
        continue;
      }
      batch.Begin(n);
    }
    ReadyEntry* entry = EntryOf(batch.events[batch.next]);
    uint32_t events = batch.events[batch.next].events;
    ++batch.next;
    if (entry == &done_entry_) {  // shut down, and every open work has ended
      runnable_.fetch_sub(1);
      break;
    }
    if (entry == &skipped_mark) continue;
    if (entry == &newcomers_mark_) {
      // Newcomers are ready: one is taken once the rest of the batch is
      // served, or after being passed over a few times.
      if (!batch.empty() && batch.passed_over < ReadyBatch::kMaxPassOvers) {
        ++batch.passed_over;
        continue;
      }
      epoll_event ev;
      if (::epoll_wait(newcomers_fd_, &ev, 1, 0) != 1) continue;  // another worker took it
      batch.passed_over = 0;
      entry = EntryOf(ev);
      events = ev.events;
    }
    TakeOver(entry);
    {
      MutexLock handoff(entry->handoff_mu);  // after whoever armed it is done
    }
    // A suspended fiber resumes; a job starts on a fiber of its own.
    entry->OnReady(events);
    stack_trimmed = false;
    // A worker back from a wait makes more runnable workers than
    // processors. Parking it at once would cost a sleep and a wake-up per
    // wait when requests wait on origins all the time; it serves what is
    // ready first, and parks when nothing is (above).
    surplus = runnable_.load() > MaxRunnable() && fibers.suspended.empty();
  }
  worker_batch = nullptr;
  worker_fibers = nullptr;
  SetBlockingObserver(nullptr);
  DeferLogWritesOnThisThread(false);
  FlushLog();
  MutexLock lock(mu_);
  --workers_;
  cv_.notify_all();
}

int WorkerPool::ArmTask(ArmedTask& armed, int op) {
  // Held until the entry is armed and the task knows it: the worker that
  // takes the task waits for it first.
  MutexLock handoff(armed.handoff_mu);
  ReadyTask& task = *armed.task;
  const int err = Arm(armed, armed.fd, op, task.in_newcomers_set ? Line::kNewcomers : Line::kServed);
  if (err == 0) task.in_waiting_set = true;
  return err;
}

std::unique_ptr<ReadyTask> WorkerPool::WaitReadable(std::unique_ptr<ReadyTask> task) {
  if (task == nullptr) return task;
  const int fd = task->fd();
  if (task->in_waiting_set && task->in_newcomers_set != task->newcomer) {
    // Its line changed (its client has sent something): it leaves the
    // set it was in. Should that fail, the socket stays there disarmed.
    (void)::epoll_ctl(task->in_newcomers_set ? newcomers_fd_ : epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    task->in_waiting_set = false;
  }
  task->in_newcomers_set = task->newcomer;
  auto owned = std::make_unique<ArmedTask>(*this, std::move(task));
  ArmedTask* armed = owned.get();
  {
    MutexLock lock(mu_);
    if (shutting_down_.load()) {
      // Nothing waits from now on: the client's end is made to come at
      // once, so the task that waits for it itself finishes soon (and can
      // still say goodbye).
      ::shutdown(fd, SHUT_RD);
      return std::move(owned->task);
    }
    armed_.emplace(armed, std::move(owned));
    active_.fetch_add(1);  // a waiting task is open like a waiting connection
  }
  // A socket armed before stays in the set, disarmed, until it is closed.
  // The task's word for it saves a call; a wrong word costs one more.
  const int op = armed->task->in_waiting_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  const int other = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int err = ArmTask(*armed, op);
  if (err == (op == EPOLL_CTL_ADD ? EEXIST : ENOENT)) err = ArmTask(*armed, other);
  if (err == 0) return nullptr;
  LogLine("http: cannot wait for a connection: " + ErrnoText(err));
  {
    MutexLock lock(mu_);
    owned = std::move(armed_.extract(armed).mapped());
  }
  task = std::move(owned->task);
  owned.reset();
  OpenDone();
  return task;
}

void WorkerPool::ResumeTask(ArmedTask* armed) {
  std::unique_ptr<ArmedTask> owned;
  {
    MutexLock lock(mu_);
    owned = std::move(armed_.extract(armed).mapped());
  }
  std::unique_ptr<ReadyTask> task;
  {
    MutexLock handoff(owned->handoff_mu);
    task = std::move(owned->task);
  }
  owned.reset();
  ReadyTask* raw = task.get();
  try {
    raw->Resume(std::move(task));
  } catch (...) {
    ReportEnded("resuming a waiting task", nullptr);
  }
  OpenDone();  // a task that waits again counts itself once more
}

void WorkerPool::Shutdown() {
  std::map<ArmedTask*, std::unique_ptr<ArmedTask>> left;
  {
    MutexLock lock(mu_);
    shutting_down_.store(true);
    // A waiting task reads the end, and may still write its goodbye
    // (close-notify).
    for (const auto& [raw, armed] : armed_) ::shutdown(armed->fd, SHUT_RD);
    if (active_.load() == 0 && done_fd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(done_fd_, &one, sizeof one);
    }
    cv_.notify_all();
    park_cv_.notify_all();
    lock.Await(cv_, [this]() NO_THREAD_SAFETY_ANALYSIS { return active_.load() == 0 && workers_ == 0; });
    // Every task was resumed and ended above, unless no worker could be
    // started to resume it: such tasks end here, closing their sockets.
    left.swap(armed_);
  }
}

}  // namespace velkor
