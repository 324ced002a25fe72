#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor {
namespace {

// Standard error goes to a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    char name[] = "/tmp/velkor-log-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    Restore();
    ::unlink(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Threads log at once: every line arrives whole, with its prefix, none is
// lost, and each thread's lines keep the order they were logged in.
TEST(LogTest, ConcurrentLinesArriveWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  CapturedStderr captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Lines of different lengths, some longer than a pipe's atomic write.
      for (int i = 0; i < kLines; ++i) {
        LogLine("t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string((i * 37) % 5000, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  FlushLog();
  captured.Restore();

  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<int> next(kThreads, 0);
  auto lines = captured.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 80);
    int t = -1;
    int i = -1;
    int used = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "t%d n%d %n", &t, &i, &used), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    std::string_view tail(line.c_str() + 20 + used);
    EXPECT_EQ(tail.size(), static_cast<size_t>((i * 37) % 5000));
    EXPECT_EQ(tail.find_first_not_of('x'), std::string_view::npos);
    ++next[t];
  }
}

// A thread that defers its writes keeps its lines queued until it flushes,
// or until 64 KiB wait; lines of other threads take queued ones along.
TEST(LogTest, DeferredLinesWaitForFlushOrBound) {
  CapturedStderr captured;
  DeferLogWritesOnThisThread(true);
  LogLine("first");
  EXPECT_TRUE(LogLinesQueued());
  EXPECT_TRUE(captured.Lines().empty());
  FlushLog();
  EXPECT_FALSE(LogLinesQueued());
  ASSERT_EQ(captured.Lines().size(), 1u);

  for (int i = 0; i < 100; ++i) LogLine(std::string(1000, 'a'));  // passes 64 KiB
  size_t written = captured.Lines().size();
  EXPECT_GT(written, 1u);
  EXPECT_LT(written, 101u);

  LogLine("deferred");
  std::thread([] { LogLine("immediate"); }).join();
  auto lines = captured.Lines();
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_NE(lines[101].find(" deferred"), std::string::npos);
  EXPECT_NE(lines[102].find(" immediate"), std::string::npos);
  DeferLogWritesOnThisThread(false);
}

TEST(LogTest, SinkSeesEachLineOnce) {
  std::vector<std::string> seen;
  SetLogSinkForTest([&](std::string_view line) { seen.emplace_back(line); });
  LogLine("hello");
  SetLogSinkForTest(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)")));
}

}  // namespace
}  // namespace velkor
