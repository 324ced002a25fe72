#include "runtime/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#include <exception>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VELKOR_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VELKOR_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKOR_FIBER_TSAN 1
#endif
#endif

#ifdef VELKOR_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef VELKOR_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace velkor {
namespace {

namespace ctx = boost::context::detail;

// The resuming side of the fiber that runs on this thread.
struct ThreadSide {
  // Where a suspending (or finishing) fiber jumps to: the Resume that ran
  // it. Saved by each switch into a fiber, since it is a point in the
  // resumer's stack that moves with every call.
  ctx::fcontext_t resumer = nullptr;
  Fiber* current = nullptr;
  void* asan_fake_stack = nullptr;
  const void* asan_bottom = nullptr;  // the thread's own stack, for the checker
  size_t asan_size = 0;
  void* tsan_thread = nullptr;
};
thread_local ThreadSide side;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

struct Fiber::Entry {
  // Runs the fiber's function on its stack, then switches back for good.
  [[noreturn]] static void Main(ctx::transfer_t in);
};

std::unique_ptr<Fiber> Fiber::New(size_t stack_size) {
  const size_t page = PageSize();
  stack_size = (stack_size + page - 1) & ~(page - 1);
  const size_t guard = (kGuardBytes + page - 1) & ~(page - 1);
  // Allocated first: nothing is left to undo when there is no memory for it.
  std::unique_ptr<Fiber> f(new (std::nothrow) Fiber);
  if (f == nullptr) return nullptr;
  void* map = ::mmap(nullptr, stack_size + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // An overflow faults in the guard instead of writing over whatever lies
  // below.
  if (::mprotect(map, guard, PROT_NONE) != 0) {
    ::munmap(map, stack_size + guard);
    return nullptr;
  }
  f->map_ = static_cast<char*>(map);
  f->map_size_ = stack_size + guard;
  f->stack_lo_ = f->map_ + guard;
  f->stack_size_ = stack_size;
#ifdef VELKOR_FIBER_TSAN
  f->tsan_fiber_ = __tsan_create_fiber(0);
#endif
  return f;
}

Fiber::~Fiber() {
#ifdef VELKOR_FIBER_TSAN
  if (tsan_fiber_ != nullptr) __tsan_destroy_fiber(tsan_fiber_);
#endif
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

void Fiber::Reset(std::function<void()> fn) {
  if (!finished_) std::terminate();  // its stack still holds a suspended call
  fn_ = std::move(fn);
  finished_ = false;
#ifdef VELKOR_FIBER_ASAN
  // The last run's final frame never returned (it switched away), so its
  // guard zones are still marked; the stack starts over clean.
  __asan_unpoison_memory_region(stack_lo_, stack_size_);
#endif
  // A new context at the top of the stack whose first switch calls Main;
  // the library lays out the frame (and the processor's control words) for
  // the architecture it was built for.
  context_ = ctx::make_fcontext(stack_lo_ + stack_size_, stack_size_, &Entry::Main);
}

void Fiber::Resume() {
  ThreadSide& t = side;
  t.current = this;
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_start_switch_fiber(&t.asan_fake_stack, stack_lo_, stack_size_);
#endif
#ifdef VELKOR_FIBER_TSAN
  t.tsan_thread = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  // Comes back when the fiber suspends or finishes, with where it stopped.
  ctx::transfer_t back = ctx::jump_fcontext(context_, this);
  context_ = back.fctx;
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_finish_switch_fiber(side.asan_fake_stack, nullptr, nullptr);
#endif
  side.current = nullptr;
  if (finished_) context_ = nullptr;  // a finished stack is never jumped to
}

void Fiber::Suspend() {
  ThreadSide& t = side;
  Fiber* self = t.current;
  if (self == nullptr) std::terminate();
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_start_switch_fiber(&self->asan_fake_stack_, t.asan_bottom, t.asan_size);
#endif
#ifdef VELKOR_FIBER_TSAN
  __tsan_switch_to_fiber(t.tsan_thread, 0);
#endif
  ctx::transfer_t in = ctx::jump_fcontext(t.resumer, nullptr);
  // Resumed, maybe from another frame of the resumer: that is where the
  // next suspension returns to.
  side.resumer = in.fctx;
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_finish_switch_fiber(self->asan_fake_stack_, &side.asan_bottom, &side.asan_size);
#endif
}

Fiber* Fiber::Current() { return side.current; }

void Fiber::ReleaseStack() {
  if (!finished_) return;
  (void)::madvise(stack_lo_, stack_size_, MADV_DONTNEED);
}

void Fiber::Entry::Main(ctx::transfer_t in) {
  side.resumer = in.fctx;
  auto* self = static_cast<Fiber*>(in.data);
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &side.asan_bottom, &side.asan_size);
#endif
  try {
    self->fn_();
  } catch (...) {
    std::terminate();
  }
  self->fn_ = nullptr;
  self->finished_ = true;
  ThreadSide& t = side;
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_start_switch_fiber(nullptr, t.asan_bottom, t.asan_size);  // this stack's frames are done
#endif
#ifdef VELKOR_FIBER_TSAN
  __tsan_switch_to_fiber(t.tsan_thread, 0);
#endif
  ctx::jump_fcontext(t.resumer, nullptr);
  __builtin_unreachable();
}

}  // namespace velkor
