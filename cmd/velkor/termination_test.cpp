#include "cmd/velkor/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace velkor::daemon {
namespace {

// Runs `child` in a forked process whose standard error goes to a file;
// returns the wait status (or -1 when it did not end within 10 s, after
// killing it) and what it wrote.
std::pair<int, std::string> RunChild(void (*child)()) {
  char path[] = "/tmp/velkor-termination-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 2);
    child();
    ::_exit(0);
  }
  ::close(fd);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return {status, text.str()};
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
    ASSERT_NE(status, -1) << "the process did not end";
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_NE(err.find(" last words\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace velkor::daemon
