// Runs the built velkor binary as a child process for end-to-end tests, with
// its standard error captured in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

class Daemon {
 public:
  // Environment changes: a value sets the variable, nullopt removes it.
  using Env = std::map<std::string, std::optional<std::string>>;

  Daemon(const std::string& binary, const Env& env, const std::string& stderr_file);
  // Standard error goes to `stderr_fd` (a pipe, say) instead of a file;
  // Stderr() is then empty.
  Daemon(const std::string& binary, const Env& env, int stderr_fd);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until 127.0.0.1:port accepts connections while the process lives.
  bool WaitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end by itself; its exit status, or -1.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Ends the process (SIGTERM) and reaps it.
  void Stop();
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  void start(const std::string& binary, const Env& env, int stderr_fd);

  pid_t pid_ = -1;
  std::string stderr_file_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};
// Runs argv without a shell, capturing standard output (stderr goes to ours).
CommandResult RunCommand(const std::vector<std::string>& argv, const Daemon::Env& env = {});

// Waits for the child `pid` up to `limit`: its exit status (128 + the
// signal's number when a signal ended it; -1 when it cannot be waited for),
// or nullopt when it still runs.
std::optional<int> Reap(pid_t pid, std::chrono::milliseconds limit);

// True when a TCP connection to 127.0.0.1:port succeeds right now.
bool PortOpen(uint16_t port);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// A new empty directory under the temporary directory.
std::string MakeTempDir();
void RemoveTree(const std::string& path);

}  // namespace velkor::testing
