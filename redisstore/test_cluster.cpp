#include "redisstore/test_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace velkor::redisstore::testing {

namespace {

// A port that is free now on 127.0.0.1, together with port + 10000 (a
// cluster node's bus port).
bool Free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

uint16_t FreePort(const std::set<uint16_t>& taken) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    if (port == 0 || port > 55000 || taken.count(port) || taken.count(port + 10000)) continue;
    if (Free(port + 10000)) return port;
  }
  return 0;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  // The child's freopen would otherwise write out what the parent's stdio
  // buffers hold, a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A test run that aborts (a failed check in a sanitizer build, say)
    // runs no destructors: its servers end with it rather than linger.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    FILE* f = std::freopen(out.c_str(), "a", stdout);
    (void)f;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

std::string Text(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    default:
      return "(array)";
  }
}

}  // namespace

ContextPtr Connect(uint16_t port) {
  timeval tv{2, 0};
  ContextPtr c(redisConnectWithTimeout("127.0.0.1", port, tv));
  if (!c || c->err != 0) return nullptr;
  (void)redisSetTimeout(c.get(), tv);
  return c;
}

std::string Ask(uint16_t port, const std::vector<std::string>& args) {
  auto c = Connect(port);
  if (!c) return "";
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(args.size()), argv.data(), lens.data()));
  if (r == nullptr) return "";
  std::string t = Text(r);
  freeReplyObject(r);
  return t;
}

bool RedisServers::start(uint16_t port, bool cluster) {
  std::string p = std::to_string(port);
  std::vector<std::string> argv = {"redis-server", "--port", p, "--bind", "127.0.0.1", "--dir", dir_,
                                   "--save", "", "--appendonly", "no", "--daemonize", "no"};
  if (cluster) {
    for (std::string s : {std::string("--cluster-enabled"), std::string("yes"), std::string("--cluster-config-file"),
                          "nodes-" + p + ".conf", std::string("--cluster-node-timeout"), std::string("1000"),
                          // Replicas synchronise at once, and take over whatever their
                          // data's age: a test kills masters seconds after the start.
                          std::string("--repl-diskless-sync-delay"), std::string("0"),
                          std::string("--cluster-replica-validity-factor"), std::string("0")}) {
      argv.push_back(s);
    }
  }
  pid_t pid = Spawn(argv, dir_ + "/redis-" + p + ".log");
  if (pid < 0) return false;
  ports_.push_back(port);
  pids_.push_back(pid);
  // Until it answers PING; a missing binary ends the child at once.
  for (int i = 0; i < 500; ++i) {
    if (Ask(port, {"PING"}) == "PONG") return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pids_.back() = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a child's start-up
  }
  return false;
}

std::unique_ptr<RedisServers> RedisServers::Single() {
  std::unique_ptr<RedisServers> s(new RedisServers);
  char tmpl[] = "/tmp/velkor-redis-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  s->dir_ = tmpl;
  uint16_t port = FreePort({});
  if (port == 0 || !s->start(port, false)) return nullptr;
  return s;
}

std::unique_ptr<RedisServers> RedisServers::Cluster(int masters) {
  std::unique_ptr<RedisServers> s(new RedisServers);
  char tmpl[] = "/tmp/velkor-redis-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  s->dir_ = tmpl;
  std::set<uint16_t> taken;
  for (int i = 0; i < masters * 2; ++i) {
    uint16_t port = FreePort(taken);
    if (port == 0 || !s->start(port, true)) return nullptr;
    taken.insert(port);
    taken.insert(port + 10000);
  }
  std::vector<std::string> argv = {"redis-cli", "--cluster", "create"};
  for (uint16_t p : s->ports_) argv.push_back("127.0.0.1:" + std::to_string(p));
  for (const char* a : {"--cluster-replicas", "1", "--cluster-yes"}) argv.push_back(a);
  pid_t pid = Spawn(argv, s->dir_ + "/create.log");
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  if (!s->WaitHealthy()) return nullptr;
  // Every replica holds its master's data before the cluster is handed out.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint16_t p : s->ports_) {
    for (;;) {
      std::string info = Ask(p, {"INFO", "replication"});
      if (info.find("role:master") != std::string::npos || info.find("master_link_status:up") != std::string::npos) break;
      if (std::chrono::steady_clock::now() > end) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the replica's link
    }
  }
  return s;
}

RedisServers::~RedisServers() {
  for (pid_t pid : pids_) {
    if (pid <= 0) continue;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string RedisServers::Url() const {
  std::string url = "redis://";
  for (size_t i = 0; i < ports_.size(); ++i) url += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(ports_[i]);
  return url;
}

void RedisServers::Kill(uint16_t port) {
  for (size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i] != port || pids_[i] <= 0) continue;
    ::kill(pids_[i], SIGKILL);
    ::waitpid(pids_[i], nullptr, 0);
    pids_[i] = -1;
  }
}

void RedisServers::Pause(uint16_t port, bool paused) {
  for (size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i] == port && pids_[i] > 0) ::kill(pids_[i], paused ? SIGSTOP : SIGCONT);
  }
}

uint16_t RedisServers::MasterOf(uint16_t slot) const {
  for (size_t i = 0; i < ports_.size(); ++i) {
    if (pids_[i] <= 0) continue;
    auto c = Connect(ports_[i]);
    if (!c) continue;
    auto* r = static_cast<redisReply*>(redisCommand(c.get(), "CLUSTER SLOTS"));
    if (r == nullptr) continue;
    uint16_t owner = 0;
    if (r->type == REDIS_REPLY_ARRAY) {
      for (size_t j = 0; j < r->elements; ++j) {
        redisReply* range = r->element[j];
        if (range->element[0]->integer <= slot && slot <= range->element[1]->integer) {
          owner = static_cast<uint16_t>(range->element[2]->element[1]->integer);
        }
      }
    }
    freeReplyObject(r);
    return owner;
  }
  return 0;
}

bool RedisServers::WaitHealthy(std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    bool healthy = true;
    for (size_t i = 0; i < ports_.size() && healthy; ++i) {
      if (pids_[i] <= 0) continue;
      std::string info = Ask(ports_[i], {"CLUSTER", "INFO"});
      healthy = info.find("cluster_state:ok") != std::string::npos;
      if (!healthy) break;
      // Every slot owned by a master that still runs.
      auto c = Connect(ports_[i]);
      auto* r = c ? static_cast<redisReply*>(redisCommand(c.get(), "CLUSTER SLOTS")) : nullptr;
      if (r == nullptr) {
        healthy = false;
        break;
      }
      long long covered = 0;
      for (size_t j = 0; j < r->elements; ++j) {
        redisReply* range = r->element[j];
        auto owner = static_cast<uint16_t>(range->element[2]->element[1]->integer);
        bool alive = false;
        for (size_t k = 0; k < ports_.size(); ++k) alive |= ports_[k] == owner && pids_[k] > 0;
        if (alive) covered += range->element[1]->integer - range->element[0]->integer + 1;
      }
      freeReplyObject(r);
      healthy = covered == 16384;
    }
    if (healthy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the cluster's own gossip
  }
  return false;
}

}  // namespace velkor::redisstore::testing
