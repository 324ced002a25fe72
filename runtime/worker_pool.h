// The worker pool: worker threads that wait together on one epoll set (the
// waiting set) for work whose socket became readable, and run it on fibers
// of their own. The rules for the code it runs are in runtime/runtime.h.
//
// Every entry of an epoll set is a ReadyEntry: epoll hands back the object,
// and the worker calls it. Work from outside (a connection, a task) is a
// Job, owned by whoever armed it (which keeps it until it is done), and run
// once per readiness report on a fiber; the pool's own entries (the waits of
// suspended fibers, the shutdown mark) live as long as the pool or the
// worker that made them.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>

#include <poll.h>
#include <sys/epoll.h>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "runtime/blocking.h"
#include "runtime/ready_task.h"

namespace velkor {

class WorkerPool;

// An entry of an epoll set the pool waits on.
class ReadyEntry {
 public:
  virtual ~ReadyEntry() = default;
  // Called on a worker with what epoll reported for the entry's socket.
  virtual void OnReady(uint32_t events) = 0;
  // The worker that took the report is about to hold its thread (a
  // BlockingScope) before it served it: true when the entry went back to
  // the waiting set for another worker, false to stay with this one.
  virtual bool HandBack() { return false; }

  // Whoever arms the entry in a set holds this until the arming is done,
  // and a worker takes it before it calls the entry: everything the first
  // did (making the entry, to begin with) happens before what the second
  // does, in a way a race checker can see, even when the report comes at
  // once on another thread.
  Mutex handoff_mu;
};

// Work armed in the waiting set for one readiness report at a time.
class Job : public ReadyEntry {
 public:
  // Runs on a fiber of the worker that took the report (on the worker's own
  // stack when no fiber can be had). Whoever owns the job may end it here.
  virtual void Run() = 0;
  // Arms the job in the waiting set again; false when the set refused it.
  virtual bool Rearm() = 0;

 private:
  void OnReady(uint32_t events) final;
  bool HandBack() final { return Rearm(); }
};

class WorkerPool final : public ReadyWaiter, private BlockingObserver {
 public:
  WorkerPool();
  // Shuts down, then closes the waiting set.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Where armed work waits. Newcomers (a connection before its first
  // answer) wait apart, in a set of their own: a worker takes one of them
  // only once what else it was handed is served, one at a time, so a flood
  // of new connections queues behind clients already being served instead
  // of ahead of them. Passed over a few times, a newcomer is taken anyway:
  // under steady load new clients still get in.
  enum class Line { kServed, kNewcomers };

  // Runnable workers kept at most: one per processor, at least two.
  static int MaxRunnable();

  // Makes the waiting set; again does nothing.
  Status Open();
  // Arms `job` for one report of `fd` becoming readable, with `op`
  // (EPOLL_CTL_ADD the first time in a line's set, EPOLL_CTL_MOD after); 0,
  // or the errno of the refusal. The caller holds job.handoff_mu.
  int Arm(Job& job, int fd, int op, Line line = Line::kServed);
  // Takes `fd`, armed before among the newcomers and reported since, out
  // of their set; 0, or the errno of the refusal.
  int LeaveNewcomers(int fd);

  // Open work (a connection, a waiting task): the pool ends only once none
  // is left. A caller counts what it adds, and says when it is done.
  void AddOpen() { active_.fetch_add(1); }
  void OpenDone();
  int open() const { return active_.load(); }
  // Starts a worker when none is runnable: only at the start, and after a
  // thread could not be made.
  void EnsureWorker() {
    if (runnable_.load() == 0) ProvideWorker();
  }

  // Refuses tasks from now on, ends the waiting ones' reads (they are
  // resumed, read the end and may still say goodbye), waits until no work
  // is open and every worker has left. Tasks no worker could resume are
  // destroyed.
  void Shutdown() EXCLUDES(mu_);

  // Worker threads alive, parked ones included.
  int worker_threads() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return workers_;
  }
  // Worker threads parked: alive, but neither serving nor waiting for work.
  int parked_workers() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return parked_;
  }

  // Waits for the task's socket in the waiting set and resumes the task on
  // the worker that takes it. A task still waiting when the pool shuts down
  // is destroyed without being resumed. Refused (the task comes back) once
  // shutting down.
  std::unique_ptr<ReadyTask> WaitReadable(std::unique_ptr<ReadyTask> task) override EXCLUDES(mu_);

 private:
  class ArmedTask;
  // An entry of the waiting set that stands for something other than work
  // (the end of a shutdown, ready newcomers), told apart by its address.
  class Mark final : public ReadyEntry {
   public:
    void OnReady(uint32_t) override {}
  };

  // A worker's life: takes the next report from the waiting set, runs its
  // entry until it has to wait again, takes the next. Surplus workers serve
  // what is ready, then park, and leave when parked too long, when enough
  // others are parked, or at shutdown.
  void RunWorker();
  static void* WorkerMain(void* pool);
  // Makes one more worker runnable: wakes a parked one, else starts one.
  void ProvideWorker() EXCLUDES(mu_);
  bool SpawnWorker() EXCLUDES(mu_);
  // Parked workers not yet told to run.
  int FreeParkedWithLock() const REQUIRES(mu_) { return parked_ - wakeups_; }
  // Parks the calling worker, which no longer counts as runnable. kPoll:
  // woken to wait on the waiting set; kLeave: the worker is to end.
  enum class Woken { kPoll, kLeave };
  Woken Park() EXCLUDES(mu_);
  // A worker is about to hold its thread in a wait: when it was the last
  // runnable one, another takes its place.
  void EnterBlocking() override;
  void LeaveBlocking() override;
  // A wait on sockets on a worker's fiber: the fiber suspends until a
  // socket is ready or the time is up, and the worker serves other work.
  bool PollSuspended(pollfd* fds, nfds_t n, int timeout_ms, int* ready) override;
  // Waits for reports of the waiting set and of the calling worker's
  // suspended fibers; at most `timeout` ms, less when a fiber's wait ends
  // sooner.
  int WaitForWork(epoll_event* events, int limit, int timeout);
  // Puts back the reports the calling worker took along with the one it
  // serves and has not served yet: they are not to wait behind a handler
  // that holds the thread.
  void HandBackReady();
  // Takes an armed task out of the waiting set and resumes it.
  void ResumeTask(ArmedTask* armed) EXCLUDES(mu_);
  // Arms a task's entry with `op`; 0, or the errno of the refusal.
  int ArmTask(ArmedTask& armed, int op);

  int epoll_fd_ = -1;
  // The newcomers' set; itself an entry of the waiting set (level-triggered,
  // reported as newcomers_mark_ while any newcomer is ready).
  int newcomers_fd_ = -1;
  Mark newcomers_mark_;
  // Becomes readable once a shutdown has ended every open work; registered
  // level-triggered, so every worker sees it and leaves.
  int done_fd_ = -1;
  Mark done_entry_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> active_{0};
  // Workers that wait on the waiting set or run work without holding their
  // thread in a wait. Kept at one or more while work is open, so a ready
  // entry never waits for a held worker; kept near the number of
  // processors, so ready work is taken by workers already running instead
  // of waking one per request.
  std::atomic<int> runnable_{0};
  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable park_cv_;
  // Tasks in the waiting set, owned here while they wait.
  std::map<ArmedTask*, std::unique_ptr<ArmedTask>> armed_ GUARDED_BY(mu_);
  int workers_ GUARDED_BY(mu_) = 0;
  int parked_ GUARDED_BY(mu_) = 0;
  int wakeups_ GUARDED_BY(mu_) = 0;  // parked workers told to run
};

}  // namespace velkor
