#include "base/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

#if defined(__x86_64__) && defined(__linux__)
#define VELKOR_FIBER_X86_64 1
// Saves the callee-saved registers, the SSE control word and the x87
// control word on the current stack, stores the stack pointer in *save and
// continues on the stack that `load` points to, restoring the same from it.
// A new stack is laid out so that the return lands in the trampoline, which
// calls r12(rbx) and never comes back.
extern "C" void velkor_fiber_switch(void** save, void* load);
extern "C" void velkor_fiber_trampoline();
asm(R"(
  .text
  .globl velkor_fiber_switch
  .type velkor_fiber_switch,@function
velkor_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw (%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr 8(%rsp)
  fldcw (%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size velkor_fiber_switch,.-velkor_fiber_switch

  .globl velkor_fiber_trampoline
  .type velkor_fiber_trampoline,@function
velkor_fiber_trampoline:
  movq %rbx, %rdi
  call *%r12
  ud2
  .size velkor_fiber_trampoline,.-velkor_fiber_trampoline
)");
#endif

namespace velkor {
namespace {

// The resuming side of the fiber that runs on this thread.
struct ThreadSide {
  void* sp = nullptr;  // the resumer's stack while a fiber runs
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

bool Fiber::Supported() {
#ifdef VELKOR_FIBER_X86_64
  return true;
#else
  return false;
#endif
}

std::unique_ptr<Fiber> Fiber::New(size_t stack_size) {
  if (!Supported()) return nullptr;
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
  prepareStack();
}

void Fiber::prepareStack() {
#ifdef VELKOR_FIBER_ASAN
  // The last run's final frame never returned (it switched away), so its
  // guard zones are still marked; the stack starts over clean.
  __asan_unpoison_memory_region(stack_lo_, stack_size_);
#endif
#ifdef VELKOR_FIBER_X86_64
  // What velkor_fiber_switch pops, from the lowest address: the x87 and SSE
  // control words (defaults), r15 to r12 (r12: the entry), rbx (this), rbp,
  // and the return address (the trampoline). The trampoline then starts
  // with the stack aligned to 16 bytes, as a call expects.
  const uintptr_t top = (reinterpret_cast<uintptr_t>(stack_lo_) + stack_size_) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<uint64_t*>(top - 88);
  std::memset(frame, 0, 88);
  const uint16_t fpu_cw = 0x037f;
  const uint32_t mxcsr = 0x1f80;
  std::memcpy(&frame[0], &fpu_cw, sizeof fpu_cw);
  std::memcpy(&frame[1], &mxcsr, sizeof mxcsr);
  void (*entry)(Fiber*) = &Fiber::Main;
  frame[5] = reinterpret_cast<uint64_t>(entry);                            // r12
  frame[6] = reinterpret_cast<uint64_t>(this);                             // rbx
  frame[8] = reinterpret_cast<uint64_t>(&velkor_fiber_trampoline);         // return address
  sp_ = frame;
#endif
}

void Fiber::Resume() {
#ifdef VELKOR_FIBER_X86_64
  ThreadSide& t = side;
  t.current = this;
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_start_switch_fiber(&t.asan_fake_stack, stack_lo_, stack_size_);
#endif
#ifdef VELKOR_FIBER_TSAN
  t.tsan_thread = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  velkor_fiber_switch(&t.sp, sp_);
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_finish_switch_fiber(side.asan_fake_stack, nullptr, nullptr);
#endif
  side.current = nullptr;
#endif
}

void Fiber::Suspend() {
#ifdef VELKOR_FIBER_X86_64
  ThreadSide& t = side;
  Fiber* self = t.current;
  if (self == nullptr) std::terminate();
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_start_switch_fiber(&self->asan_fake_stack_, t.asan_bottom, t.asan_size);
#endif
#ifdef VELKOR_FIBER_TSAN
  __tsan_switch_to_fiber(t.tsan_thread, 0);
#endif
  velkor_fiber_switch(&self->sp_, t.sp);
#ifdef VELKOR_FIBER_ASAN
  __sanitizer_finish_switch_fiber(self->asan_fake_stack_, &side.asan_bottom, &side.asan_size);
#endif
#endif
}

Fiber* Fiber::Current() { return side.current; }

void Fiber::ReleaseStack() {
  if (!finished_) return;
  (void)::madvise(stack_lo_, stack_size_, MADV_DONTNEED);
}

void Fiber::Main(Fiber* self) {
#ifdef VELKOR_FIBER_X86_64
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
  void* unused = nullptr;
  velkor_fiber_switch(&unused, t.sp);
  __builtin_unreachable();
#else
  (void)self;
#endif
}

}  // namespace velkor
