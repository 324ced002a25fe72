#include "cmd/velkor/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/daemon.h"

namespace velkor::daemon {
namespace {

// Runs `child` in a forked process whose standard error goes to a file;
// returns how it ended (see Reap; nullopt when it did not end within 10 s,
// after killing it) and what it wrote.
std::pair<std::optional<int>, std::string> RunChild(void (*child)()) {
  const std::string dir = testing::MakeTempDir();
  const std::string path = dir + "/stderr";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {std::nullopt, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 2);
    child();
    ::_exit(0);
  }
  ::close(fd);
  std::optional<int> status = testing::Reap(pid, std::chrono::seconds(10));
  if (!status) {
    ::kill(pid, SIGKILL);
    (void)testing::Reap(pid, std::chrono::seconds(10));
  }
  std::string err = testing::ReadFile(path);
  testing::RemoveTree(dir);
  return {status, err};
}

// A worker holding its line back, as under load, when the signal comes.
template <int Sig>
void HoldLineBackThenSignal() {
  std::thread([] {
    DeferLogWritesOnThisThread(true);
    LogLine("last words");
    ::kill(::getpid(), Sig);
    for (;;) ::pause();
  }).join();
}

template <int Sig>
void LogThenSignal() {
  if (!FlushLogOnTermination()) ::_exit(3);
  HoldLineBackThenSignal<Sig>();
}

// Started with hang-ups ignored (nohup): a hang-up neither ends the process
// nor is taken for a stop; the SIGTERM after it is.
void IgnoredHangUpThenTerm() {
  ::signal(SIGHUP, SIG_IGN);
  if (!FlushLogOnTermination()) ::_exit(3);
  ::kill(::getpid(), SIGHUP);
  HoldLineBackThenSignal<SIGTERM>();
}

TEST(FlushLogOnTermination, QueuedLinesAreWrittenAndTheSignalStillEndsTheProcess) {
  struct Case {
    const char* name;
    void (*child)();
    int sig;
  } cases[] = {
      {"SIGTERM", &LogThenSignal<SIGTERM>, SIGTERM},
      {"SIGINT", &LogThenSignal<SIGINT>, SIGINT},
      {"SIGHUP", &LogThenSignal<SIGHUP>, SIGHUP},
      {"SIGHUP ignored at start, then SIGTERM", &IgnoredHangUpThenTerm, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, err] = RunChild(c.child);
    ASSERT_TRUE(status.has_value()) << "the process did not end";
    EXPECT_EQ(*status, 128 + c.sig) << "not ended by the signal";
    EXPECT_NE(err.find(" last words\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace velkor::daemon
