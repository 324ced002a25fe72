// Annotated locks: a reader-writer Mutex, a plain Mutex, and scoped guards.
// Thread-safety: the point of the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace velkor {

class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  // Waits on `cv` until `pred` holds, as std::condition_variable::wait does:
  // the lock is let go while waiting and held whenever `pred` runs.
  template <typename Pred>
  void Await(std::condition_variable& cv, Pred pred) {
    std::unique_lock<std::mutex> ul(mu_.native(), std::adopt_lock);
    cv.wait(ul, pred);
    ul.release();  // still held; this lock lets it go
  }
  // As Await, for at most `timeout`; whether `pred` holds.
  template <typename Rep, typename Period, typename Pred>
  bool AwaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Pred pred) {
    std::unique_lock<std::mutex> ul(mu_.native(), std::adopt_lock);
    const bool met = cv.wait_for(ul, timeout, pred);
    ul.release();
    return met;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace velkor
