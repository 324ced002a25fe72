// Two velkor instances, each its caching layer over its own Redis store
// (own connections, own local cache), in front of one origin and sharing
// one cluster: what the daemon's wiring builds, twice, in one process.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/mutex.h"
#include "cache/caching_forwarder.h"
#include "cache/test_support.h"
#include "http/date.h"
#include "redisstore/redis_record_store.h"
#include "redisstore/test_env.h"

namespace velkor::redisstore {
namespace {

using cache::testing::MakeRequest;
using cache::testing::PatternBody;
using cache::testing::Served;
using cache::testing::TempDir;

// The origin: the body of a URL is derived from the URL and the URL's
// version, which a test raises to make the origin's answer change.
class Origin final : public http::Forwarder {
 public:
  static std::string Body(const std::string& url, int version, size_t size) {
    std::string b = url + "#" + std::to_string(version) + "\n";
    while (b.size() < size) b += static_cast<char>('a' + b.size() % 26);
    b.resize(std::max(size, b.size()));
    return b;
  }
  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override {
    const std::string url = request.url.String();
    int version;
    size_t size;
    {
      MutexLock lock(mu_);
      ++calls_[url];
      version = versions_[url];
      size = sizes_.count(url) ? sizes_[url] : 1024;
    }
    auto r = std::make_unique<http::Response>();
    r->status = 200;
    r->status_text = "OK";
    r->request_method = request.method;
    r->headers.Set("Cache-Control", "max-age=3600");
    r->headers.Set("Date", http::FormatRfc1123(http::Clock::now()));
    r->headers.Set("Content-Type", "application/octet-stream");
    std::string body = Body(url, version, size);
    r->content_length = static_cast<int64_t>(body.size());
    r->body = std::make_unique<http::BytesBody>(std::move(body));
    return r;
  }
  int Calls(const std::string& url) {
    MutexLock lock(mu_);
    return calls_[url];
  }
  void Change(const std::string& url) {
    MutexLock lock(mu_);
    ++versions_[url];
  }
  int Version(const std::string& url) {
    MutexLock lock(mu_);
    return versions_[url];
  }
  void SetSize(const std::string& url, size_t size) {
    MutexLock lock(mu_);
    sizes_[url] = size;
  }

 private:
  Mutex mu_;
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
  std::map<std::string, int> versions_ GUARDED_BY(mu_);
  std::map<std::string, size_t> sizes_ GUARDED_BY(mu_);
};

class Instance {
 public:
  // The time limit is far above what calls need unless a test is about it:
  // a loaded machine must not turn expected hits into misses.
  Instance(const testing::RedisServers& cluster, std::shared_ptr<Origin> origin, const std::string& spill,
           std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    RedisStoreOptions so;
    so.CallTimeout = limit;
    store_ = std::make_shared<RedisRecordStore>(testing::ClientOf(cluster), so);
    cache::CachingForwarder::Options o;
    o.SpillDir = spill;
    fwd_ = std::make_unique<cache::CachingForwarder>(store_, true, std::move(origin), o);
  }
  Served Get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = MakeRequest("GET", url, std::move(headers));
    auto r = cache::testing::Serve(*fwd_, *req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : Served{};
  }
  RedisRecordStore& store() { return *store_; }

 private:
  std::shared_ptr<RedisRecordStore> store_;
  std::unique_ptr<cache::CachingForwarder> fwd_;
};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testing::SharedCluster();
    ASSERT_NE(cluster_, nullptr) << "redis-server did not start a cluster";
    a_ = std::make_unique<Instance>(*cluster_, origin_, spill_.path());
    b_ = std::make_unique<Instance>(*cluster_, origin_, spill_.path());
  }
  std::string Url(const std::string& name) {
    return "http://fleet.example/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "/" + name;
  }

  testing::RedisServers* cluster_ = nullptr;
  TempDir spill_;
  std::shared_ptr<Origin> origin_ = std::make_shared<Origin>();
  std::unique_ptr<Instance> a_, b_;
};

TEST_F(FleetTest, AMissOnOneInstanceIsAHitOnTheOther) {
  for (size_t size : {1024u, 200000u, (5u << 20) + 7}) {  // inline, pieces, and a spilled recording
    SCOPED_TRACE(size);
    const std::string url = Url(std::to_string(size));
    origin_->SetSize(url, size);
    Served first = a_->Get(url);
    EXPECT_EQ(first.body, Origin::Body(url, 0, size));
    EXPECT_FALSE(first.headers.Has("X-From-Cache"));
    Served second = b_->Get(url);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, Origin::Body(url, 0, size));
    EXPECT_EQ(second.headers.Get("X-From-Cache"), "1");
    EXPECT_EQ(origin_->Calls(url), 1);
  }
}

TEST_F(FleetTest, ARecordReplacedOnOneIsNeverServedOldByTheOther) {
  const std::string url = Url("page");
  ASSERT_EQ(a_->Get(url).body, Origin::Body(url, 0, 1024));
  ASSERT_EQ(b_->Get(url).headers.Get("X-From-Cache"), "1");  // b holds it in memory now
  for (int v = 1; v <= 3; ++v) {
    origin_->Change(url);
    // A client of a insists on a fresh answer; a records the new version.
    Served fresh = a_->Get(url, {{"Cache-Control", "no-cache"}});
    ASSERT_EQ(fresh.body, Origin::Body(url, v, 1024));
    Served other = b_->Get(url);
    EXPECT_EQ(other.body, Origin::Body(url, v, 1024));
    EXPECT_EQ(other.headers.Get("X-From-Cache"), "1");
  }
}

TEST(FleetFailoverTest, AKilledMasterLosesOnlyItsRecordsAndServingGoesOn) {
  auto cluster = testing::RedisServers::Cluster(3);
  ASSERT_NE(cluster, nullptr);
  TempDir spill;
  auto origin = std::make_shared<Origin>();
  Instance a(*cluster, origin, spill.path());
  Instance b(*cluster, origin, spill.path());
  std::vector<std::string> urls;
  for (int i = 0; i < 60; ++i) urls.push_back("http://failover.example/" + std::to_string(i));
  for (const auto& u : urls) ASSERT_EQ(a.Get(u).body, Origin::Body(u, 0, 1024));
  // The replicas have the records before the master goes.
  for (uint16_t p : cluster->ports()) (void)testing::Ask(p, {"WAIT", "1", "1000"});

  const uint16_t victim = cluster->MasterOf(KeySlot(RedisRecordStore::HeadKey(urls[0])));
  ASSERT_NE(victim, 0);
  std::set<uint16_t> victim_slots;
  for (const auto& u : urls) {
    uint16_t slot = KeySlot(RedisRecordStore::HeadKey(u));
    if (cluster->MasterOf(slot) == victim) victim_slots.insert(slot);
  }
  ASSERT_LT(victim_slots.size(), urls.size());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      Instance& in = t % 2 ? a : b;
      for (size_t i = static_cast<size_t>(t); !stop.load(); ++i) {
        const std::string& u = urls[i % urls.size()];
        Served s = in.Get(u);
        ++served;
        if (s.status != 200 || s.body != Origin::Body(u, 0, 1024) || s.body_error) ++wrong;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // requests under way before the kill
  cluster->Kill(victim);
  const bool healthy = cluster->WaitHealthy();
  // Requests keep going across the promoted replica's first answers.
  int before = served.load();
  while (healthy && served.load() < before + 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(healthy) << "no replica took over";
  EXPECT_EQ(wrong.load(), 0);

  // Cache keys of GET requests are the URLs.
  // The records of the other masters are all still there: a fresh instance
  // answers them from the store. Those of the killed master may be lost
  // (the replica had them, but a write that failed against the dying
  // master deletes the head it could not replace, on the new master), and
  // any lost one is recorded again at its next miss.
  Instance c(*cluster, origin, spill.path());
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    int calls = origin->Calls(u);
    Served s = c.Get(u);
    EXPECT_EQ(s.body, Origin::Body(u, 0, 1024));
    if (origin->Calls(u) != calls) {
      EXPECT_TRUE(victim_slots.count(KeySlot(RedisRecordStore::HeadKey(u)))) << "lost from a live master";
      EXPECT_EQ(c.Get(u).headers.Get("X-From-Cache"), "1");
    }
  }
}

TEST(FleetOutageTest, WithTheClusterGoneRequestsAreForwardedAndNothingBreaks) {
  auto cluster = testing::RedisServers::Cluster(3);
  ASSERT_NE(cluster, nullptr);
  TempDir spill;
  auto origin = std::make_shared<Origin>();
  Instance a(*cluster, origin, spill.path(), std::chrono::milliseconds(200));  // the daemon's limit
  const std::string url = "http://outage.example/x";
  ASSERT_EQ(a.Get(url).body, Origin::Body(url, 0, 1024));
  for (uint16_t p : cluster->ports()) cluster->Pause(p, true);  // slow, not gone: every call hits the time limit
  for (int i = 0; i < 3; ++i) {
    Served s = a.Get(url);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, Origin::Body(url, 0, 1024));
    EXPECT_FALSE(s.headers.Has("X-From-Cache"));
  }
  for (uint16_t p : cluster->ports()) cluster->Pause(p, false);
  // Back: served from the store again once the nodes' pause runs out.
  bool hit = false;
  auto until = Clock::now() + std::chrono::seconds(15);
  while (!hit && Clock::now() < until) {
    Served s = a.Get(url);
    EXPECT_EQ(s.body, Origin::Body(url, 0, 1024));
    hit = s.headers.Has("X-From-Cache");
    if (!hit) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the nodes' failure marks run out
  }
  EXPECT_TRUE(hit);
}

}  // namespace
}  // namespace velkor::redisstore
