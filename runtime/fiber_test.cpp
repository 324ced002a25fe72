#include "runtime/fiber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor {
namespace {

constexpr size_t kStack = 256 * 1024;

// Two fibers suspended in the middle of their functions keep their own
// stacks: each resumes where it left off, with its locals intact, in the
// order the thread resumes them; a finished fiber can be started again.
TEST(FiberTest, SuspendedFibersKeepTheirStacksAndResumeWhereTheyLeft) {
  std::vector<std::string> log;
  auto a = Fiber::New(kStack);
  auto b = Fiber::New(kStack);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto body = [&log](const std::string& name) {
    return [&log, name] {
      std::string local = name;  // lives on the fiber's stack across suspensions
      for (int step = 0; step < 3; ++step) {
        EXPECT_NE(Fiber::Current(), nullptr);
        log.push_back(local + std::to_string(step));
        Fiber::Suspend();
      }
      log.push_back(local + " done");
    };
  };
  a->Reset(body("a"));
  b->Reset(body("b"));
  EXPECT_EQ(Fiber::Current(), nullptr);
  a->Resume();
  b->Resume();
  b->Resume();
  a->Resume();
  EXPECT_FALSE(a->finished());
  a->Resume();
  a->Resume();
  EXPECT_TRUE(a->finished());
  b->Resume();
  b->Resume();
  EXPECT_TRUE(b->finished());
  EXPECT_EQ(Fiber::Current(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "b1", "a1", "a2", "a done", "b2", "b done"}));

  log.clear();
  a->ReleaseStack();  // a finished fiber's pages may go; a restart touches new ones
  a->Reset([&log] { log.push_back("again"); });
  a->Resume();
  EXPECT_TRUE(a->finished());
  EXPECT_EQ(log, std::vector<std::string>{"again"});
}

// Exceptions unwind on the fiber's own stack, across a suspension, and deep
// recursion uses the stack it was given.
TEST(FiberTest, ExceptionsAndDeepCallsStayOnTheFibersStack) {
  std::string caught;
  int depth_reached = 0;
  auto f = Fiber::New(kStack);
  ASSERT_NE(f, nullptr);
  f->Reset([&] {
    std::function<int(int)> recurse = [&](int n) -> int {
      char pad[512];
      pad[0] = static_cast<char>(n);
      if (n == 0) return pad[0];
      depth_reached = std::max(depth_reached, n);
      return recurse(n - 1) + pad[0];
    };
    try {
      recurse(100);
      Fiber::Suspend();
      throw std::runtime_error("thrown after a suspension");
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  f->Resume();
  EXPECT_EQ(depth_reached, 100);
  EXPECT_TRUE(caught.empty());
  f->Resume();
  EXPECT_TRUE(f->finished());
  EXPECT_EQ(caught, "thrown after a suspension");
}

// The floating-point control state belongs to each side of a switch: a
// rounding mode the fiber sets does not leak into the thread that resumed
// it, and is the fiber's again when it resumes.
TEST(FiberTest, FloatingPointControlIsKeptPerSide) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  int inside_after = -1;
  auto f = Fiber::New(kStack);
  ASSERT_NE(f, nullptr);
  f->Reset([&] {
    std::fesetround(FE_UPWARD);
    Fiber::Suspend();
    inside_after = std::fegetround();
    std::fesetround(FE_TONEAREST);
  });
  f->Resume();
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  f->Resume();
  EXPECT_EQ(inside_after, FE_UPWARD);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

// The inaccessible region right below a fiber's stack, as the process's
// memory map shows it: its size, or 0 when the memory below is accessible.
size_t GuardBelow(const char* stack_lo) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto lo = reinterpret_cast<uintptr_t>(stack_lo);
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t from = 0, to = 0;
    char dash;
    std::string perms;
    in >> std::hex >> from >> dash >> to >> perms;
    if (to == lo) return perms.substr(0, 3) == "---" ? to - from : 0;
  }
  return 0;
}

// Wider than any frame the compiler might leave unprobed: a stack clash
// would need a frame of more than 64 KiB to step over it.
TEST(FiberTest, GuardBelowTheStackIsAtLeast64KiB) {
  for (size_t stack : {size_t{16 * 1024}, kStack, size_t{1 << 20}}) {
    SCOPED_TRACE(stack);
    auto f = Fiber::New(stack);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(GuardBelow(f->stack_lo()), size_t{64 * 1024});
  }
}

// A frame far larger than what is left of the stack: touching its lowest
// byte first, as code without probes would, must fault in the guard, not
// write into whatever memory lies below (a fiber made right after this one
// usually does).
__attribute__((noinline)) int BigFrame(int seed) {
  volatile char frame[48 * 1024];
  frame[0] = static_cast<char>(seed);
  frame[sizeof frame - 1] = static_cast<char>(seed);
  return frame[0] + frame[sizeof frame - 1];
}

TEST(FiberTest, FrameLargerThanTheStackFaultsInTheGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto f = Fiber::New(16 * 1024);
        auto below = Fiber::New(16 * 1024);
        if (f == nullptr || below == nullptr) std::exit(0);
        f->Reset([] { (void)BigFrame(7); });
        f->Resume();
        std::exit(0);  // reached only when the frame landed in accessible memory
      },
      "");
}

}  // namespace
}  // namespace velkor
