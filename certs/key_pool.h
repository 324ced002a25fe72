// A pool of leaf keys generated ahead of time, so that minting a certificate
// for a new host only signs instead of waiting for an RSA key generation.
//
// One background thread keeps up to `size` keys ready: it sleeps on a
// condition variable while the pool is full and is joined when the pool is
// destroyed. While keys are being taken and more than a quarter of the pool
// is left, it waits for the takes to pause before it makes more: the two
// processors of a small machine slow each other down, and a burst of new
// hosts (a browser opening a page) should have its handshakes to itself.
// Take() hands a ready key over (it is removed from the pool). When none is
// ready it hands out the last key it gave, again: a burst of new hosts
// shares that key until the pool has refilled, instead of each one waiting
// for a key generation (tens of milliseconds of a processor, which a flood
// of new names would otherwise take from every other client). Only before
// the pool has made its first key, or without a pool (size 0), does Take()
// generate one on the caller's thread.
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "base/handles.h"
#include "base/mutex.h"
#include "base/result.h"

namespace velkor::certs {

// A fresh leaf key: RSA, 2048-bit modulus, two primes, exponent 65537.
// When `cancel` becomes true the generation stops early with an error.
// The key has made one throwaway signature, so the values OpenSSL computes
// at a key's first use are ready before a handshake needs it.
Result<EvpPkeyPtr> GenerateLeafKey(const std::atomic<bool>* cancel = nullptr);

class KeyPool final {
 public:
  using Generator = std::function<Result<EvpPkeyPtr>()>;
  // A browser's first minutes reach dozens of hosts it has not been to
  // through velkor before; each ready key costs about 11 KiB.
  static constexpr size_t kDefaultSize = 64;
  // How long takes must pause before a well-stocked pool is refilled.
  static constexpr std::chrono::milliseconds kDefaultQuiet{250};

  // Without a generator the pool makes leaf keys (GenerateLeafKey), and its
  // destruction cuts short a generation under way instead of waiting for it.
  explicit KeyPool(size_t size = kDefaultSize, Generator generate = nullptr,
                   std::chrono::milliseconds quiet = kDefaultQuiet);
  ~KeyPool();
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // A key from the pool, or the last one handed out when the pool is empty.
  Result<EvpPkeyPtr> Take() EXCLUDES(mu_);

  size_t ready() EXCLUDES(mu_);
  // Waits until at least min(n, size) keys are ready; false after `timeout`.
  bool WaitUntilReady(size_t n, std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  void fillWithoutLock() EXCLUDES(mu_);

  const size_t size_;
  const std::chrono::milliseconds quiet_;
  std::atomic<bool> stopping_{false};
  const Generator generate_;
  Mutex mu_;
  std::condition_variable room_;    // signalled when a key is taken or on stop
  std::condition_variable filled_;  // signalled when a key is added
  std::deque<EvpPkeyPtr> ready_ GUARDED_BY(mu_);
  EvpPkeyPtr last_ GUARDED_BY(mu_);  // the key handed out last, shared while the pool is empty
  // None until the first take: a pool nobody has taken from yet fills
  // without waiting (the clock's zero is the machine's boot, so a default
  // time point would hold back the first fill on a freshly booted machine).
  std::optional<std::chrono::steady_clock::time_point> last_take_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace velkor::certs
