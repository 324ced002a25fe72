// ClusterClient: commands to a Redis Cluster, or to one Redis server, over
// hiredis connections whose waits go through BlockingPoll, so that a fiber
// waiting for Redis lends its worker thread to other work.
//
// Every command names the key whose slot it is for; all keys of a command
// must share that slot. The slot map comes from CLUSTER SLOTS, asked of a
// seed or of any node known; a server that answers it with an error runs
// without cluster mode, and then it owns every slot. A MOVED answer updates
// the slot's owner at once and asks for a new map; an ASK answer is followed
// once, with ASKING, without changing the map. A node that cannot be
// reached or that fails mid-command is left alone for a short while (its
// commands fail at once) and a new map is asked for: after a failover the
// promoted replica owns the slots, and a node that comes back is used
// again.
//
// Every command is bounded by a deadline, redirects and a refresh of the
// map included; what does not finish in time fails. Connections are pooled
// per node: a bounded number kept idle, and a bounded number open at all
// (a command finding the node at its limit fails rather than waits).
//
// hiredis writes with write(2): a node that went away raises SIGPIPE, which
// the process must ignore (the daemon does).
// Thread-safety: every public operation may be called from any thread or
// fiber. One mutex guards the map and the pools; no network wait happens
// under it.
// Ownership: owns its connections; shared by the stores and their readers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <hiredis/hiredis.h>

#include "base/mutex.h"
#include "base/result.h"
#include "redisstore/endpoints.h"
#include "redisstore/key_slot.h"

namespace velkor::redisstore {

using Clock = std::chrono::steady_clock;

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ClusterOptions {
  std::vector<Endpoint> Seeds;
  size_t IdlePerNode = 8;   // connections kept open between commands
  size_t OpenPerNode = 64;  // connections open at once, idle or busy
  // How long a node that failed is not asked again (its commands fail).
  std::chrono::milliseconds DownFor{500};
  // The least time between two reads of the slot map.
  std::chrono::milliseconds RefreshEvery{100};
  int MaxRedirects = 5;
};

class ClusterClient final {
 public:
  explicit ClusterClient(ClusterOptions options);
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  // Sends `args` to the owner of `slot_key`'s slot and gives its answer. A
  // Redis error answer (other than the redirects it follows) is an error
  // with Redis's text; a nil answer is a reply of type REDIS_REPLY_NIL.
  Result<ReplyPtr> Command(std::string_view slot_key, const std::vector<std::string_view>& args,
                           Clock::time_point deadline) EXCLUDES(mu_);

  // Reads the slot map now (also what the first command does).
  Status Refresh(Clock::time_point deadline) EXCLUDES(mu_);
  // Reads the map on a thread of its own, within `limit`, so that the first
  // requests find it (and a connection to each master) ready rather than
  // spend their own time limit on it. The destructor waits for it.
  void StartWarmUp(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // For tests: the owner of a slot by the current map ("" when unknown),
  // whether the server runs without cluster mode, and the commands that
  // followed a MOVED or an ASK.
  std::string OwnerForTest(uint16_t slot) EXCLUDES(mu_);
  bool SingleNodeForTest() EXCLUDES(mu_);
  uint64_t MovedForTest() const { return moved_.load(); }
  uint64_t AskedForTest() const { return asked_.load(); }

 private:
  class Conn;
  struct Node {
    Endpoint endpoint;
    std::vector<std::unique_ptr<Conn>> idle;
    size_t open = 0;
    Clock::time_point down_until{};
  };
  struct Acquired {
    std::unique_ptr<Conn> conn;
    std::string node;
  };

  // The owner of a slot, or the first seed while no map is known.
  Result<Endpoint> ownerWithLock(uint16_t slot) REQUIRES(mu_);
  Node& nodeWithLock(const Endpoint& e) REQUIRES(mu_);
  Result<Acquired> acquire(const Endpoint& e, Clock::time_point deadline) EXCLUDES(mu_);
  void release(Acquired a, bool healthy) EXCLUDES(mu_);
  void markDown(const std::string& node) EXCLUDES(mu_);
  // Runs one command (with ASKING before it when `asking`) on a node.
  Result<ReplyPtr> runOn(const Endpoint& e, const std::vector<std::string_view>& args, bool asking,
                         Clock::time_point deadline) EXCLUDES(mu_);
  void maybeRefresh(Clock::time_point deadline) EXCLUDES(mu_);
  Status refreshFrom(const Endpoint& e, Clock::time_point deadline) EXCLUDES(mu_);

  const ClusterOptions opts_;
  std::atomic<uint64_t> moved_{0};
  std::atomic<uint64_t> asked_{0};

  Mutex mu_;
  std::unordered_map<std::string, Node> nodes_ GUARDED_BY(mu_);
  // Owners by slot, as indexes into owners_; -1 for a slot no node serves.
  std::vector<int32_t> slots_ GUARDED_BY(mu_);
  std::vector<Endpoint> owners_ GUARDED_BY(mu_);
  bool mapped_ GUARDED_BY(mu_) = false;
  bool single_ GUARDED_BY(mu_) = false;
  bool stale_ GUARDED_BY(mu_) = true;
  bool refreshing_ GUARDED_BY(mu_) = false;
  Clock::time_point last_refresh_ GUARDED_BY(mu_){};
  // Declared last: joined first, before anything it uses goes away.
  std::jthread warm_up_;
};

}  // namespace velkor::redisstore
