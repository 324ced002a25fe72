#include "base/fiber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor {
namespace {

constexpr size_t kStack = 256 * 1024;

class FiberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Fiber::Supported()) GTEST_SKIP() << "no fibers on this architecture";
  }
};

// Two fibers suspended in the middle of their functions keep their own
// stacks: each resumes where it left off, with its locals intact, in the
// order the thread resumes them; a finished fiber can be started again.
TEST_F(FiberTest, SuspendedFibersKeepTheirStacksAndResumeWhereTheyLeft) {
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
TEST_F(FiberTest, ExceptionsAndDeepCallsStayOnTheFibersStack) {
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
TEST_F(FiberTest, FloatingPointControlIsKeptPerSide) {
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

}  // namespace
}  // namespace velkor
