#include "redisstore/cluster_client.h"

#include <gtest/gtest.h>

#include "redisstore/test_env.h"

namespace velkor::redisstore {
namespace {

using testing::Ask;
using testing::ClientOf;
using testing::RedisServers;
using testing::Within;

std::string Text(const Result<ReplyPtr>& r) {
  if (!r.ok()) return "error: " + r.error().text;
  const redisReply* p = r->get();
  if (p->type == REDIS_REPLY_NIL) return "(nil)";
  if (p->type == REDIS_REPLY_INTEGER) return std::to_string(p->integer);
  return std::string(p->str, p->len);
}

std::string Cmd(ClusterClient& c, const std::vector<std::string_view>& args) {
  return Text(c.Command(args.size() > 1 ? args[1] : args[0], args, Within()));
}

RedisServers* Cluster() {
  auto* c = testing::SharedCluster();
  if (c == nullptr) ADD_FAILURE() << "redis-server did not start a cluster";
  return c;
}

TEST(ClusterClientTest, MapsSlotsAsTheClusterDoesAndStoresEverywhere) {
  auto* cluster = Cluster();
  ASSERT_NE(cluster, nullptr);
  // Seeded with one replica only: the map still names the masters.
  ClusterOptions o;
  o.Seeds = {{"127.0.0.1", cluster->ports().back()}};
  ClusterClient c(o);
  ASSERT_TRUE(c.Refresh(Within()).ok());
  EXPECT_FALSE(c.SingleNodeForTest());
  for (uint16_t slot : {0, 5460, 5461, 10922, 10923, 16383}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(c.OwnerForTest(slot), "127.0.0.1:" + std::to_string(cluster->MasterOf(slot)));
  }
  // Keys in every master's slots, each read back from the master by itself.
  for (int i = 0; i < 30; ++i) {
    std::string k = "cc-key-" + std::to_string(i);
    ASSERT_EQ(Cmd(c, {"SET", k, "v" + std::to_string(i)}), "OK");
    EXPECT_EQ(Ask(cluster->MasterOf(KeySlot(k)), {"GET", k}), "v" + std::to_string(i));
    EXPECT_EQ(Cmd(c, {"GET", k}), "v" + std::to_string(i));
  }
  EXPECT_EQ(c.MovedForTest(), 0u);
  // An error answer is an error, with Redis's text.
  EXPECT_NE(Cmd(c, {"INCR", "cc-key-1"}).find("not an integer"), std::string::npos);
}

// Moves an empty slot from one master to another the way resharding does,
// step by step: while it migrates, the old owner answers ASK for keys it
// does not have; once moved, it answers MOVED.
TEST(ClusterClientTest, FollowsAskDuringMigrationAndMovedAfterIt) {
  auto* cluster = Cluster();
  ASSERT_NE(cluster, nullptr);
  auto c = ClientOf(*cluster);
  const std::string key = "{migrating-slot}k";
  const uint16_t slot = KeySlot(key);
  ASSERT_EQ(Cmd(*c, {"GET", key}), "(nil)");  // the map is known now
  const uint16_t from = cluster->MasterOf(slot);
  uint16_t to = cluster->MasterOf(static_cast<uint16_t>((slot + 5461) % kSlotCount));
  ASSERT_NE(from, to);
  const std::string from_id = Ask(from, {"CLUSTER", "MYID"});
  const std::string to_id = Ask(to, {"CLUSTER", "MYID"});
  const std::string s = std::to_string(slot);
  ASSERT_EQ(Ask(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", from_id}), "OK");
  ASSERT_EQ(Ask(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", to_id}), "OK");

  EXPECT_EQ(Cmd(*c, {"SET", key, "during"}), "OK");
  EXPECT_EQ(c->AskedForTest(), 1u);
  // Written on the importing node, as ASK says.
  EXPECT_EQ(Ask(from, {"CLUSTER", "COUNTKEYSINSLOT", s}), "0");
  EXPECT_EQ(Ask(to, {"CLUSTER", "COUNTKEYSINSLOT", s}), "1");
  EXPECT_EQ(c->OwnerForTest(slot), "127.0.0.1:" + std::to_string(from));  // ASK leaves the map alone

  for (uint16_t p : cluster->ports()) (void)Ask(p, {"CLUSTER", "SETSLOT", s, "NODE", to_id});
  EXPECT_EQ(Cmd(*c, {"GET", key}), "during");
  EXPECT_EQ(c->MovedForTest(), 1u);
  EXPECT_EQ(c->OwnerForTest(slot), "127.0.0.1:" + std::to_string(to));
  EXPECT_EQ(Cmd(*c, {"GET", key}), "during");
  EXPECT_EQ(c->MovedForTest(), 1u);  // the map was updated: no second redirect

  // Back where it was, so other tests see the usual layout.
  ASSERT_EQ(Cmd(*c, {"DEL", key}), "1");
  ASSERT_EQ(Ask(from, {"CLUSTER", "SETSLOT", s, "IMPORTING", to_id}), "OK");
  ASSERT_EQ(Ask(to, {"CLUSTER", "SETSLOT", s, "MIGRATING", from_id}), "OK");
  for (uint16_t p : cluster->ports()) (void)Ask(p, {"CLUSTER", "SETSLOT", s, "NODE", from_id});
  EXPECT_EQ(Cmd(*c, {"GET", key}), "(nil)");
}

TEST(ClusterClientTest, PlainServerOwnsEverySlot) {
  auto* single = testing::SharedSingle();
  ASSERT_NE(single, nullptr);
  auto c = ClientOf(*single);
  for (int i = 0; i < 20; ++i) {
    std::string k = "plain-" + std::to_string(i);
    ASSERT_EQ(Cmd(*c, {"SET", k, k}), "OK");
    EXPECT_EQ(Cmd(*c, {"GET", k}), k);
  }
  EXPECT_TRUE(c->SingleNodeForTest());
}

TEST(ClusterClientTest, UnreachableOrStoppedNodesFailWithinTheDeadlineAndComeBack) {
  // Nothing listens on the port: the refusal comes at once.
  {
    auto single = testing::RedisServers::Single();
    ASSERT_NE(single, nullptr);
    auto c = ClientOf(*single);
    const uint16_t port = single->ports().front();
    single.reset();
    auto r = c->Command("k", {"GET", "k"}, Within(std::chrono::milliseconds(200)));
    EXPECT_FALSE(r.ok());
    (void)port;
  }
  // A stopped server accepts connections and never answers: the deadline
  // ends the command, and commands after it fail at once until the node's
  // pause is over; once it runs again it is used again.
  auto single = testing::RedisServers::Single();
  ASSERT_NE(single, nullptr);
  ClusterOptions o;
  o.DownFor = std::chrono::milliseconds(300);
  auto c = ClientOf(*single, o);
  ASSERT_EQ(Cmd(*c, {"SET", "k", "v"}), "OK");
  single->Pause(single->ports().front(), true);
  auto start = Clock::now();
  auto r = c->Command("k", {"GET", "k"}, Clock::now() + std::chrono::milliseconds(200));
  auto took = Clock::now() - start;
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kTimeout);
  // Generous: a shared machine may be slow, but never hang.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(c->Command("k", {"GET", "k"}, Within()).ok());
  single->Pause(single->ports().front(), false);
  std::string got;
  auto until = Clock::now() + std::chrono::seconds(10);
  while (got != "v" && Clock::now() < until) {
    got = Text(c->Command("k", {"GET", "k"}, Within()));
    if (got != "v") std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the node's pause runs out
  }
  EXPECT_EQ(got, "v");
}

TEST(ClusterClientTest, ManyThreadsShareTheBoundedPools) {
  auto* cluster = Cluster();
  ASSERT_NE(cluster, nullptr);
  ClusterOptions o;
  o.IdlePerNode = 2;
  o.OpenPerNode = 64;
  auto c = ClientOf(*cluster, o);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string k = "pool-" + std::to_string(t) + "-" + std::to_string(i);
        std::string set = Cmd(*c, {"SET", k, k});
        std::string got = Cmd(*c, {"GET", k});
        if (set != "OK" || got != k) {
          if (wrong++ == 0) ADD_FAILURE() << set << " / " << got;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velkor::redisstore
