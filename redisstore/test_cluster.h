// Test support: redis-server processes on free loopback ports in a
// temporary directory: a plain server, or a cluster of masters with one
// replica each (built with redis-cli --cluster create), with a short node
// timeout so that a replica takes over a killed master within seconds.
// Thread-safety: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

namespace velkor::redisstore::testing {

struct ContextDeleter {
  void operator()(redisContext* c) const {
    if (c != nullptr) redisFree(c);
  }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// A blocking connection for the test's own look at a server; nullptr when
// it cannot connect.
ContextPtr Connect(uint16_t port);
// One command's answer as text: a string, a status, an error ("ERR ..."), an
// integer in decimal, "(nil)"; "" when the command could not be sent.
std::string Ask(uint16_t port, const std::vector<std::string>& args);

class RedisServers {
 public:
  // A plain server (cluster mode off); nullptr when redis-server is missing
  // or does not start.
  static std::unique_ptr<RedisServers> Single();
  // `masters` masters with one replica each.
  static std::unique_ptr<RedisServers> Cluster(int masters);
  ~RedisServers();

  // "redis://127.0.0.1:p1,127.0.0.1:p2,..." over every server.
  std::string Url() const;
  const std::vector<uint16_t>& ports() const { return ports_; }
  // The port of the master that owns `slot` now.
  uint16_t MasterOf(uint16_t slot) const;
  // kill -9 of the server on `port`.
  void Kill(uint16_t port);
  // Stops (SIGSTOP) or resumes (SIGCONT) the server on `port`: a node that
  // is slow rather than gone.
  void Pause(uint16_t port, bool paused);
  // Waits until a live node shows every slot served by a live master and
  // the cluster state ok; false after `limit`.
  bool WaitHealthy(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  RedisServers() = default;
  bool start(uint16_t port, bool cluster);

  std::string dir_;
  std::vector<uint16_t> ports_;
  std::vector<pid_t> pids_;
};

}  // namespace velkor::redisstore::testing
