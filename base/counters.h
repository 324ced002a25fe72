// The process's activity figures: plain atomics that the modules bump where
// things happen, and that whoever reports them (the daemon's metrics
// listener) reads. Knowing no reporting library keeps every module free of
// one: a module only includes this header, and a figure nobody reads costs
// one relaxed atomic add.
//
// Each figure sits on a cache line of its own, so workers bumping different
// figures do not contend for one line.
// Thread-safety: every operation is a relaxed atomic, safe from any thread
// and never a lock. Figures are only ever approximately simultaneous with
// one another; each on its own is exact.
#pragma once

#include <atomic>
#include <cstdint>

namespace velkor::counters {

// Only ever goes up.
struct alignas(64) Counter {
  std::atomic<uint64_t> value{0};
  void Add(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return value.load(std::memory_order_relaxed); }
};

// Goes up and down (what is open now) or is set outright (a level).
struct alignas(64) Gauge {
  std::atomic<int64_t> value{0};
  void Add(int64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { value.store(n, std::memory_order_relaxed); }
  int64_t Get() const { return value.load(std::memory_order_relaxed); }
};

// Counts one open thing for as long as it lives: a member of the object that
// stands for a connection or a tunnel.
class OpenCount {
 public:
  explicit OpenCount(Gauge& g) : g_(g) { g_.Add(1); }
  ~OpenCount() { g_.Add(-1); }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  Gauge& g_;
};

// How an answer was made, as far as the cache is concerned.
enum class Verdict : int {
  kHit,            // a fresh record answered without asking upstream
  kMiss,           // upstream answered and the answer is being recorded
  kRevalidated,    // a stale record answered after upstream confirmed it (304)
  kStaleOnError,   // a stale record answered because upstream failed
  kNotCacheable,   // upstream answered and the answer may not be recorded
  kCount
};

// Why an exchange with an upstream failed before it gave an answer.
enum class UpstreamFailure : int {
  kConnect,    // refused, unreachable, reset, or the name did not resolve
  kTimeout,
  kTls,        // handshake or verification of the origin's certificate
  kMalformed,  // an answer that does not follow the protocol
  kTooLarge,   // an answer header beyond the limits
  kCutShort,   // the connection ended in the middle of the answer
  kOther,
  kCount
};

struct Figures {
  Counter requests_plain;      // requests read from plain client connections
  Counter requests_tunnelled;  // requests read inside intercepted tunnels
  Counter verdicts[static_cast<int>(Verdict::kCount)];
  Counter client_bytes_from_cache;     // body bytes handed to clients from records
  Counter client_bytes_from_upstream;  // body bytes handed to clients as upstream sent them
  Counter upstream_failures[static_cast<int>(UpstreamFailure::kCount)];
  Gauge open_connections;  // client connections served as plain HTTP
  Gauge open_tunnels;      // intercepted CONNECT tunnels
  Counter certificates_minted;
  Gauge key_pool_ready;  // leaf keys generated ahead and waiting
  Counter read_cache_hits;  // record reads answered from memory, not the disk

  void Count(Verdict v) { verdicts[static_cast<int>(v)].Add(); }
  void Count(UpstreamFailure f) { upstream_failures[static_cast<int>(f)].Add(); }
};

// The process's one set of figures.
extern Figures g;

}  // namespace velkor::counters
