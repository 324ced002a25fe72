#include "tests/support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/socket_util.h"

extern char** environ;

namespace velkor::testing {
namespace {

std::vector<std::string> MergedEnv(const Daemon::Env& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::optional<int> Reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    // Polling a child process's state: there is no descriptor to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Daemon::Daemon(const std::string& binary, const Env& env, const std::string& stderr_file)
    : stderr_file_(stderr_file) {
  start(binary, env, -1);
}

Daemon::Daemon(const std::string& binary, const Env& env, int stderr_fd) { start(binary, env, stderr_fd); }

void Daemon::start(const std::string& binary, const Env& env, int stderr_fd) {
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<std::string> args = {binary};
  auto envp = Pointers(envs);
  auto argv = Pointers(args);
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = stderr_fd >= 0 ? stderr_fd : ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Daemon::~Daemon() { Stop(); }

bool Daemon::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortOpen(port)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Daemon::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ < 0) return -1;
  auto st = Reap(pid_, limit);
  if (!st) return -1;
  pid_ = -1;
  return *st;
}

void Daemon::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!Reap(pid_, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    (void)Reap(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
}

std::string Daemon::Stderr() const { return stderr_file_.empty() ? std::string() : ReadFile(stderr_file_); }

CommandResult RunCommand(const std::vector<std::string>& argv_in, const Daemon::Env& env) {
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<std::string> args = argv_in;
  auto envp = Pointers(envs);
  auto argv = Pointers(args);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execvpe(args[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  CommandResult r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool PortOpen(uint16_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace velkor::testing
