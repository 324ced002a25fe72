// Fibers: functions that run on stacks of their own, which the thread that
// resumes one leaves when the function suspends itself and comes back to
// when it is resumed again. The worker pool uses them so that a handler
// waiting for a socket gives its thread to other work instead of holding it
// asleep (see runtime/runtime.h for the rules that follow from it).
//
// The switch itself is Boost.Context's (make_fcontext, jump_fcontext): one
// code path on every processor the library supports (x86-64, ARM64 and
// more), with the unwind notes debuggers and profilers need across it. The
// stacks are ours: mmap'd, with a guard below each.
//
// A fiber is resumed only by the thread that started it: code on its stack
// may keep what belongs to that thread (errno's address, thread-local
// objects) across a suspension, and would read another thread's after a
// move.
//
// Thread-safety: none; a fiber belongs to the thread that resumes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace velkor {

class Fiber {
 public:
  // A fiber with a stack of `stack_size` bytes, reserved (touched as it is
  // used) with kGuardBytes of inaccessible memory below it; nullptr when the
  // memory cannot be had.
  static std::unique_ptr<Fiber> New(size_t stack_size);
  // An overflow of the stack faults in the guard instead of writing over
  // what lies below (another fiber's stack, say). A frame larger than the
  // guard could step over it; the code is built to probe every page of a
  // large frame (-fstack-clash-protection), and this leaves room for any
  // frame that is not probed.
  static constexpr size_t kGuardBytes = 64 * 1024;
  // The lowest address of the stack, right above the guard.
  const char* stack_lo() const { return stack_lo_; }
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Sets the function that the next Resume starts; only on a fiber that is
  // new or finished. The function must not throw: what escapes it ends the
  // process, as on a thread.
  void Reset(std::function<void()> fn);
  // Runs the fiber on the calling thread until it suspends or its function
  // returns. Not from inside a fiber.
  void Resume();
  bool finished() const { return finished_; }
  // Gives the stack's pages back to the system; only while the fiber is not
  // running or suspended.
  void ReleaseStack();

  // From inside a fiber: returns to the Resume that ran it.
  static void Suspend();
  // The fiber running on the calling thread; nullptr outside fibers.
  static Fiber* Current();

 private:
  struct Entry;  // the first function on a new context
  Fiber() = default;

  void* context_ = nullptr;  // where the fiber continues, while it does not run
  char* map_ = nullptr;      // the mapping, guard first
  size_t map_size_ = 0;
  char* stack_lo_ = nullptr;
  size_t stack_size_ = 0;
  std::function<void()> fn_;
  bool finished_ = true;
  // Used by builds with the address or thread checker only.
  [[maybe_unused]] void* asan_fake_stack_ = nullptr;
  [[maybe_unused]] void* tsan_fiber_ = nullptr;
};

}  // namespace velkor
