#include "upstream/idle_connections.h"

#include <sys/socket.h>

#include <system_error>
#include <utility>

namespace velkor::upstream {

IdleConnections::IdleConnections(IdleConnectionsOptions options) : options_(std::move(options)) {}

IdleConnections::~IdleConnections() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

void IdleConnections::Opened(int fd, std::string key) {
  MutexLock lock(mu_);
  auto it = entries_.find(fd);
  if (it != entries_.end()) {
    // A number libcurl closed without telling (it always tells): whatever
    // was known of it is stale.
    leaveIdleWithLock(it->second);
    entries_.erase(it);
  }
  Entry e;
  e.key = std::move(key);
  e.token = next_token_++;
  entries_.emplace(fd, std::move(e));
}

void IdleConnections::Closed(int fd) {
  MutexLock lock(mu_);
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  leaveIdleWithLock(it->second);
  entries_.erase(it);
}

uint64_t IdleConnections::Busy(int fd, uint64_t held) {
  MutexLock lock(mu_);
  auto it = entries_.find(fd);
  if (it == entries_.end()) return 0;
  Entry& e = it->second;
  if (held == e.token) return held;
  leaveIdleWithLock(e);
  ++e.users;
  if (e.state != State::kShut) e.state = State::kBusy;
  return e.token;
}

void IdleConnections::Released(int fd, uint64_t token, Clock::time_point now) {
  bool first_idle = false;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(fd);
    if (it == entries_.end() || it->second.token != token) return;
    Entry& e = it->second;
    if (e.users > 0) --e.users;
    if (e.users > 0 || e.state != State::kBusy) return;
    e.state = State::kIdle;
    e.idle_since = now;
    first_idle = idle_order_.empty();
    if (first_idle) ++idle_began_;
    e.in_order = idle_order_.insert(idle_order_.end(), fd);
    ++idle_per_key_[e.key];
    enforceWithLock(e.key);
    if (options_.Reaper && !reaper_started_) {
      reaper_started_ = true;
      try {
        reaper_ = std::thread([this] { reap(); });
      } catch (const std::system_error&) {
        // No thread to be had: idle times go unwatched, the other bounds hold.
      }
    }
  }
  // The reaper may be waiting for nothing, or for a later time than this
  // connection's.
  if (first_idle) wake_.notify_all();
}

std::optional<IdleConnections::Clock::time_point> IdleConnections::Sweep(Clock::time_point now) {
  MutexLock lock(mu_);
  return sweepWithLock(now);
}

size_t IdleConnections::IdleCount() const {
  MutexLock lock(mu_);
  return idle_order_.size();
}

void IdleConnections::leaveIdleWithLock(Entry& e) {
  if (e.state != State::kIdle) return;
  idle_order_.erase(e.in_order);
  auto k = idle_per_key_.find(e.key);
  if (k != idle_per_key_.end() && --k->second == 0) idle_per_key_.erase(k);
  e.state = State::kNew;
}

void IdleConnections::shutWithLock(int fd, Entry& e) {
  leaveIdleWithLock(e);
  e.state = State::kShut;
  // Under the lock: libcurl closes the descriptor only after Closed, so the
  // number is still this connection's.
  if (options_.Shut) {
    options_.Shut(fd);
  } else {
    (void)::shutdown(fd, SHUT_RDWR);
  }
}

void IdleConnections::enforceWithLock(const std::string& key) {
  auto count = idle_per_key_.find(key);
  size_t of_key = count == idle_per_key_.end() ? 0 : count->second;
  for (auto it = idle_order_.begin(); it != idle_order_.end() && of_key > options_.MaxIdlePerKey;) {
    const int fd = *it++;  // before the shut takes it off the list
    Entry& e = entries_.at(fd);
    if (e.key != key) continue;
    shutWithLock(fd, e);
    --of_key;
  }
  while (idle_order_.size() > options_.MaxIdle) {
    const int fd = idle_order_.front();
    shutWithLock(fd, entries_.at(fd));
  }
}

std::optional<IdleConnections::Clock::time_point> IdleConnections::sweepWithLock(Clock::time_point now) {
  while (!idle_order_.empty()) {
    const int fd = idle_order_.front();
    Entry& e = entries_.at(fd);
    const Clock::time_point due = e.idle_since + options_.IdleTimeout;
    if (due > now) return due;
    shutWithLock(fd, e);
  }
  return std::nullopt;
}

void IdleConnections::reap() {
  MutexLock lock(mu_);
  while (!stopping_) {
    const std::optional<Clock::time_point> due = sweepWithLock(Clock::now());
    // With nothing idle it waits until something becomes idle.
    const auto wait = due ? std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now())
                          : std::chrono::milliseconds(options_.IdleTimeout);
    const uint64_t began = idle_began_;
    (void)lock.AwaitFor(wake_, std::max(wait, std::chrono::milliseconds(1)),
                        [this, began]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || idle_began_ != began; });
  }
}

}  // namespace velkor::upstream
