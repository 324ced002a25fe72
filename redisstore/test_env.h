// Test support: one cluster (three masters, a replica each) and one plain
// server shared by the tests of the binary, started at the first use; tests
// that kill or stop nodes start clusters of their own.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "redisstore/cluster_client.h"
#include "redisstore/endpoints.h"
#include "redisstore/test_cluster.h"

namespace velkor::redisstore::testing {

// Writes to a killed node must fail with EPIPE, as in the daemon, not end
// the test run.
inline bool IgnoreSigpipe() {
  static const bool done = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  return done;
}

inline RedisServers* SharedCluster() {
  (void)IgnoreSigpipe();
  static std::unique_ptr<RedisServers> cluster = RedisServers::Cluster(3);
  return cluster.get();
}

inline RedisServers* SharedSingle() {
  static std::unique_ptr<RedisServers> single = RedisServers::Single();
  return single.get();
}

inline std::shared_ptr<ClusterClient> ClientOf(const RedisServers& s, ClusterOptions o = {}) {
  (void)IgnoreSigpipe();
  auto seeds = ParseRedisUrl(s.Url());
  o.Seeds = *seeds;
  return std::make_shared<ClusterClient>(std::move(o));
}

inline Clock::time_point Within(std::chrono::milliseconds ms = std::chrono::milliseconds(2000)) {
  return Clock::now() + ms;
}

}  // namespace velkor::redisstore::testing
