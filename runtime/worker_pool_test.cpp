#include "runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/blocking.h"
#include "runtime/fiber.h"
#include "testing/wait_util.h"

namespace velkor {
namespace {

int MaxRunnable() { return WorkerPool::MaxRunnable(); }
using velkor::testing::WaitUntil;

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Poke() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// A job on the reading end of a socket pair that runs `fn` once ready; the
// test owns it and counts it open while it is armed.
class PairJob final : public Job {
 public:
  PairJob(WorkerPool& pool, std::function<void()> fn, WorkerPool::Line line = WorkerPool::Line::kServed)
      : pool_(pool), fn_(std::move(fn)), line_(line) {}
  bool Arm() { return pool_.Arm(*this, pair.fds[0], EPOLL_CTL_ADD, line_) == 0; }
  void Run() override {
    char c;
    EXPECT_EQ(::read(pair.fds[0], &c, 1), 1);
    fn_();
    pool_.OpenDone();
  }
  bool Rearm() override { return pool_.Arm(*this, pair.fds[0], EPOLL_CTL_MOD, line_) == 0; }

  SocketPair pair;

 private:
  WorkerPool& pool_;
  std::function<void()> fn_;
  WorkerPool::Line line_;
};

// Jobs waiting on sockets through BlockingPoll suspend their fibers: many
// wait at once on no more workers than processors, each resumes when its
// socket is ready, on the thread that suspended it, with its stack intact.
TEST(WorkerPoolTest, WaitsOnSocketsSuspendTheJobNotTheWorker) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Open().ok());
  constexpr int kJobs = 24;
  std::vector<std::unique_ptr<SocketPair>> origins;
  std::vector<std::unique_ptr<PairJob>> jobs;
  std::atomic<int> waiting{0};
  std::atomic<int> right{0};
  for (int i = 0; i < kJobs; ++i) {
    origins.push_back(std::make_unique<SocketPair>());
    SocketPair* origin = origins.back().get();
    jobs.push_back(std::make_unique<PairJob>(pool, [&, origin, i] {
      const std::thread::id before = std::this_thread::get_id();
      const int on_stack = i;
      const bool on_fiber = Fiber::Current() != nullptr;
      pollfd p{origin->fds[0], POLLIN, 0};
      waiting++;
      const int ready = BlockingPoll(&p, 1, -1);
      char c = 0;
      const bool got = ::read(origin->fds[0], &c, 1) == 1;
      if (on_fiber && ready == 1 && (p.revents & POLLIN) != 0 && got && on_stack == i &&
          std::this_thread::get_id() == before) {
        right++;
      }
    }));
    pool.AddOpen();
    ASSERT_TRUE(jobs.back()->Arm());
    jobs.back()->pair.Poke();
  }
  pool.EnsureWorker();
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == kJobs; }));
  EXPECT_LE(pool.worker_threads(), MaxRunnable());
  for (auto& o : origins) o->Poke();
  ASSERT_TRUE(WaitUntil([&] { return pool.open() == 0; }));
  EXPECT_EQ(right.load(), kJobs);
  pool.Shutdown();
  EXPECT_EQ(pool.worker_threads(), 0);
}

// A wait that holds its worker (a BlockingScope) makes another worker take
// its place: ready work never waits behind it.
TEST(WorkerPoolTest, AWaitThatHoldsTheWorkerGetsAReplacement) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Open().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> held{0};
  std::atomic<int> served{0};
  std::vector<std::unique_ptr<PairJob>> holders;
  for (int i = 0; i < MaxRunnable(); ++i) {
    holders.push_back(std::make_unique<PairJob>(pool, [&] {
      BlockingScope waiting;
      held++;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
    pool.AddOpen();
    ASSERT_TRUE(holders.back()->Arm());
    holders.back()->pair.Poke();
  }
  pool.EnsureWorker();
  ASSERT_TRUE(WaitUntil([&] { return held.load() == MaxRunnable(); }));
  PairJob late(pool, [&] { served++; });
  pool.AddOpen();
  ASSERT_TRUE(late.Arm());
  late.pair.Poke();
  EXPECT_TRUE(WaitUntil([&] { return served.load() == 1; }));
  EXPECT_GT(pool.worker_threads(), MaxRunnable());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return pool.open() == 0; }));
  pool.Shutdown();
  EXPECT_EQ(pool.worker_threads(), 0);
}

// A task waiting for its socket holds no worker; shutting down ends its
// read, so it is resumed and finishes; after that the pool refuses tasks.
class EndTask final : public ReadyTask {
 public:
  EndTask(int fd, std::atomic<int>& saw_end) : fd_(fd), saw_end_(saw_end) {}
  int fd() const override { return fd_; }
  void Resume(std::unique_ptr<ReadyTask> self) override {
    char c;
    if (::read(fd_, &c, 1) == 0) saw_end_++;
  }

 private:
  int fd_;
  std::atomic<int>& saw_end_;
};

TEST(WorkerPoolTest, ShutdownEndsWaitingTasksAndThenRefusesThem) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Open().ok());
  SocketPair a;
  SocketPair b;
  std::atomic<int> saw_end{0};
  pool.EnsureWorker();
  EXPECT_EQ(pool.WaitReadable(std::make_unique<EndTask>(a.fds[0], saw_end)), nullptr);
  EXPECT_EQ(pool.open(), 1);
  pool.Shutdown();
  EXPECT_EQ(saw_end.load(), 1);
  EXPECT_EQ(pool.open(), 0);
  EXPECT_EQ(pool.worker_threads(), 0);
  EXPECT_NE(pool.WaitReadable(std::make_unique<EndTask>(b.fds[0], saw_end)), nullptr);
}

// Work already being served goes before newcomers that became ready
// earlier: a flood of new connections does not queue ahead of it.
TEST(WorkerPoolTest, ReadyNewcomersWaitBehindServedWork) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Open().ok());
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int id) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(id);
  };
  constexpr int kNewcomers = 16;
  std::vector<std::unique_ptr<PairJob>> jobs;
  for (int i = 0; i < kNewcomers; ++i) {
    jobs.push_back(std::make_unique<PairJob>(pool, [&, i] { record(i); }, WorkerPool::Line::kNewcomers));
  }
  jobs.push_back(std::make_unique<PairJob>(pool, [&] { record(kNewcomers); }));  // served, ready last
  for (auto& job : jobs) {
    pool.AddOpen();
    ASSERT_TRUE(job->Arm());
    job->pair.Poke();
  }
  pool.EnsureWorker();
  ASSERT_TRUE(WaitUntil([&] { return pool.open() == 0; }));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(order.size(), jobs.size());
  const auto served_at = std::find(order.begin(), order.end(), kNewcomers) - order.begin();
  EXPECT_LT(served_at, MaxRunnable()) << "served work ran behind " << served_at << " newcomers";
  pool.Shutdown();
}

// Served work that is ready all the time does not starve newcomers: they
// are passed over only a few times.
class BusyJob final : public Job {
 public:
  BusyJob(WorkerPool& pool, std::atomic<bool>& stop) : pool_(pool), stop_(stop) {}
  bool Start() {
    pool_.AddOpen();
    pair.Poke();
    return pool_.Arm(*this, pair.fds[0], EPOLL_CTL_ADD) == 0;
  }
  void Run() override {
    char c;
    EXPECT_EQ(::read(pair.fds[0], &c, 1), 1);
    if (!stop_.load()) {
      pair.Poke();  // ready again at once: always work to serve
      if (Rearm()) return;
    }
    pool_.OpenDone();
  }
  bool Rearm() override { return pool_.Arm(*this, pair.fds[0], EPOLL_CTL_MOD) == 0; }

  SocketPair pair;

 private:
  WorkerPool& pool_;
  std::atomic<bool>& stop_;
};

TEST(WorkerPoolTest, NewcomersGetInUnderSteadyLoad) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Open().ok());
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<BusyJob>> busy;
  for (int i = 0; i < 3 * MaxRunnable() * 8; ++i) {
    busy.push_back(std::make_unique<BusyJob>(pool, stop));
    ASSERT_TRUE(busy.back()->Start());
  }
  pool.EnsureWorker();
  std::atomic<int> newcomers_served{0};
  std::vector<std::unique_ptr<PairJob>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(std::make_unique<PairJob>(pool, [&] { newcomers_served++; }, WorkerPool::Line::kNewcomers));
    pool.AddOpen();
    ASSERT_TRUE(newcomers.back()->Arm());
    newcomers.back()->pair.Poke();
  }
  EXPECT_TRUE(WaitUntil([&] { return newcomers_served.load() == 4; }));
  stop.store(true);
  ASSERT_TRUE(WaitUntil([&] { return pool.open() == 0; }));
  pool.Shutdown();
}

}  // namespace
}  // namespace velkor
