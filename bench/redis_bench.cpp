// The Redis store against the disk store, through the caching layer as the
// daemon wires it (one CachingForwarder per instance, an origin in process
// so that only the store's cost differs):
//   1. 1 KiB hits and 100 MiB hits, one instance on each store;
//   2. a miss on one instance then a hit on another (Redis), against a miss
//      then a hit on one instance (disk);
//   3. 1 KiB hits per 100 ms on the Redis store while a master is killed and
//      its replica takes over: the dip and how long it lasts.
// Starts its own cluster (three masters, a replica each) on free loopback
// ports. Each figure is the median of several runs, and the ratios are of
// figures of the same run.
//   redis_bench [runs]   (default 5)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_body.h"
#include "cache/caching_forwarder.h"
#include "diskstore/startup.h"
#include "http/date.h"
#include "http/url.h"
#include "redisstore/redis_record_store.h"
#include "redisstore/test_cluster.h"

using namespace velkor;  // NOLINT(build/namespaces)
using Clock = std::chrono::steady_clock;

namespace {

// Answers every URL with a cacheable body whose size is the URL's last
// path segment.
class Origin final : public http::Forwarder {
 public:
  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override {
    const std::string& path = request.url.path;
    uint64_t size = std::strtoull(path.substr(path.rfind('/') + 1).c_str(), nullptr, 10);
    auto r = std::make_unique<http::Response>();
    r->status = 200;
    r->status_text = "OK";
    r->request_method = request.method;
    r->headers.Set("Cache-Control", "max-age=36000");
    r->headers.Set("Date", http::FormatRfc1123(http::Clock::now()));
    r->content_length = static_cast<int64_t>(size);
    r->body = std::make_unique<bench::GeneratedBody>(size);
    return r;
  }
};

struct Outcome {
  bool ok = false;
  bool hit = false;
  uint64_t bytes = 0;
};

Outcome Fetch(http::Forwarder& f, const std::string& url) {
  http::Request req;
  req.method = "GET";
  req.target = url;
  auto u = http::ParseRequestTarget(url, false);
  if (!u.ok()) return {};
  req.url = *u;
  req.host = req.url.host;
  req.content_length = 0;
  req.body = std::make_unique<http::BytesBody>(std::string());
  auto r = f.Forward(req);
  if (!r.ok()) return {};
  Outcome o;
  o.hit = (*r)->headers.Has("X-From-Cache");
  static thread_local std::string buf(256 << 10, '\0');
  for (;;) {
    auto n = (*r)->body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) return {};
    if (*n == 0) break;
    o.bytes += *n;
  }
  (*r)->body->Close();
  req.CloseBody();
  o.ok = true;
  return o;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Instance {
  std::shared_ptr<cache::RecordStore> store;
  std::unique_ptr<cache::CachingForwarder> fwd;
};

Instance RedisInstance(const redisstore::testing::RedisServers& cluster, const std::string& spill) {
  auto seeds = redisstore::ParseRedisUrl(cluster.Url());
  redisstore::ClusterOptions o;
  o.Seeds = *seeds;
  Instance in;
  in.store = std::make_shared<redisstore::RedisRecordStore>(std::make_shared<redisstore::ClusterClient>(o));
  cache::CachingForwarder::Options fo;
  fo.SpillDir = spill;
  in.fwd = std::make_unique<cache::CachingForwarder>(in.store, true, std::make_shared<Origin>(), fo);
  return in;
}

Instance DiskInstance(const std::string& home, const std::string& spill) {
  Instance in;
  auto opened = diskstore::OpenDiskRecordCache(home.c_str(), -1);
  if (opened.ok()) in.store = std::move(*opened);
  cache::CachingForwarder::Options fo;
  fo.SpillDir = spill;
  in.fwd = std::make_unique<cache::CachingForwarder>(in.store, true, std::make_shared<Origin>(), fo);
  return in;
}

// Hits per second of one URL, `n` requests on `threads` threads.
double HitRate(Instance& in, const std::string& url, int n, int threads) {
  if (!Fetch(*in.fwd, url).ok) return 0;
  auto start = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<int> misses{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < n / threads; ++i) {
        if (!Fetch(*in.fwd, url).hit) ++misses;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (misses.load() > 0) std::fprintf(stderr, "warning: %d misses among the hits of %s\n", misses.load(), url.c_str());
  return n / Seconds(Clock::now() - start);
}

// 1 KiB hits over 300 URLs (every master's slots), 4 threads, counted per
// 100 ms; a master killed at 2 s.
void Failover(redisstore::testing::RedisServers& cluster, const char* label, const std::string& dir) {
  Instance writer = RedisInstance(cluster, dir);
  Instance reader = RedisInstance(cluster, dir);
  std::vector<std::string> urls;
  for (int i = 0; i < 300; ++i) urls.push_back("http://bench.example/failover/" + std::to_string(i) + "/1024");
  for (const auto& u : urls) (void)Fetch(*writer.fwd, u);
  for (uint16_t p : cluster.ports()) (void)redisstore::testing::Ask(p, {"WAIT", "1", "1000"});
  constexpr int kBuckets = 100;  // 10 s
  std::vector<std::atomic<int>> done(kBuckets), hits(kBuckets);
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); !stop.load(); i += 7) {
        Outcome o = Fetch(*reader.fwd, urls[i % urls.size()]);
        auto b = static_cast<size_t>(Seconds(Clock::now() - start) * 10);
        if (b >= kBuckets) break;
        if (o.ok) ++done[b];
        if (o.hit) ++hits[b];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  uint16_t victim = cluster.MasterOf(0);
  auto killed = Clock::now();
  cluster.Kill(victim);
  bool healthy = cluster.WaitHealthy();
  double took = Seconds(Clock::now() - killed);
  std::this_thread::sleep_for(std::chrono::seconds(10) - (Clock::now() - start));
  stop = true;
  for (auto& t : ts) t.join();
  std::vector<double> before, hit_before;
  for (int b = 5; b < 20; ++b) {
    before.push_back(done[b] * 10.0);
    hit_before.push_back(hits[b] * 10.0);
  }
  const double base = Median(before), hit_base = Median(hit_before);
  auto dip = [&](auto& counts, double ref, double* worst) {
    int from = -1, to = -1;
    *worst = ref;
    for (int b = 20; b < kBuckets; ++b) {
      double rate = counts[b] * 10.0;
      *worst = std::min(*worst, rate);
      if (rate < ref * 0.8) {
        if (from < 0) from = b;
        to = b;
      }
    }
    return from < 0 ? 0.0 : (to - from + 1) / 10.0;
  };
  double worst = 0, hit_worst = 0;
  double low = dip(done, base, &worst);
  double hit_low = dip(hits, hit_base, &hit_worst);
  std::printf("failover [%s]: replica promoted %s after %.1f s\n", label, healthy ? "ok" : "NOT", took);
  std::printf("  requests/s before %.0f, lowest 100 ms %.0f (%.0f%%), below 80%% over %.1f s\n", base, worst,
              100 * worst / base, low);
  std::printf("  hits/s before %.0f, lowest 100 ms %.0f (%.0f%%), below 80%% over %.1f s\n", hit_base, hit_worst,
              100 * hit_worst / hit_base, hit_low);
  // After the kill: how long until every request is a hit again, and how
  // long no request was.
  int last_partial = -1, zero = 0;
  for (int b = 20; b < kBuckets; ++b) {
    if (done[b] > 0 && hits[b] < done[b]) last_partial = b;
    if (done[b] > 0 && hits[b] == 0) ++zero;
  }
  std::printf("  hits below 100%% of requests until %.1f s after the kill; no hits at all for %.1f s\n",
              last_partial < 0 ? 0.0 : (last_partial + 1 - 20) / 10.0, zero / 10.0);
  std::printf("  per 100 ms from 1.5 s (requests/hits):");
  for (int b = 15; b < kBuckets; ++b) std::printf(" %d/%d", done[b].load(), hits[b].load());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon: a killed node's socket gives EPIPE
  auto cluster = redisstore::testing::RedisServers::Cluster(3);
  if (!cluster) {
    std::fprintf(stderr, "redis_bench: cannot start a cluster (redis-server, redis-cli)\n");
    return 1;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("velkor-redis-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/home");
  Instance redis_a = RedisInstance(*cluster, dir);
  Instance redis_b = RedisInstance(*cluster, dir);
  Instance disk = DiskInstance(dir + "/home", dir);

  // 1. Hits.
  std::vector<double> small_r, small_d, small_ratio, big_r, big_d, big_ratio;
  const uint64_t kBig = 100ULL << 20;
  for (int run = 0; run < runs; ++run) {
    const std::string tag = std::to_string(run);
    double r1 = HitRate(redis_a, "http://bench.example/small/" + tag + "/1024", 4000, 4);
    double d1 = HitRate(disk, "http://bench.example/small/" + tag + "/1024", 4000, 4);
    small_r.push_back(r1);
    small_d.push_back(d1);
    small_ratio.push_back(r1 / d1);
    const std::string big = "http://bench.example/big/" + std::to_string(kBig);
    (void)Fetch(*redis_a.fwd, big);
    (void)Fetch(*disk.fwd, big);
    auto t0 = Clock::now();
    Outcome rb = Fetch(*redis_b.fwd, big);  // the other instance: no local copy (too large for it anyway)
    double rs = Seconds(Clock::now() - t0);
    t0 = Clock::now();
    Outcome db = Fetch(*disk.fwd, big);
    double ds = Seconds(Clock::now() - t0);
    if (!rb.hit || !db.hit || rb.bytes != kBig || db.bytes != kBig) std::fprintf(stderr, "warning: 100 MiB not a whole hit\n");
    big_r.push_back(100 / rs);
    big_d.push_back(100 / ds);
    big_ratio.push_back(ds / rs);
  }
  std::printf("1 KiB hits/s, 4 threads:   redis %.0f  disk %.0f  redis/disk %.2f\n", Median(small_r), Median(small_d),
              Median(small_ratio));
  std::printf("100 MiB hit, MiB/s:        redis %.0f  disk %.0f  redis/disk %.2f\n", Median(big_r), Median(big_d),
              Median(big_ratio));

  // 2. A miss then a hit: on two instances (Redis), on one (disk).
  std::vector<double> pair_r, pair_d, pair_ratio;
  for (int run = 0; run < runs; ++run) {
    const int n = 300;
    auto t0 = Clock::now();
    int bad = 0;
    for (int i = 0; i < n; ++i) {
      std::string url = "http://bench.example/pair/" + std::to_string(run) + "/" + std::to_string(i) + "/1024";
      bad += Fetch(*redis_a.fwd, url).hit;
      bad += !Fetch(*redis_b.fwd, url).hit;
    }
    double rs = Seconds(Clock::now() - t0) / n;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::string url = "http://bench.example/pair/" + std::to_string(run) + "/" + std::to_string(i) + "/1024";
      bad += Fetch(*disk.fwd, url).hit;
      bad += !Fetch(*disk.fwd, url).hit;
    }
    double ds = Seconds(Clock::now() - t0) / n;
    if (bad) std::fprintf(stderr, "warning: %d pairs not a miss then a hit\n", bad);
    pair_r.push_back(rs * 1e6);
    pair_d.push_back(ds * 1e6);
    pair_ratio.push_back(rs / ds);
  }
  std::printf("miss+hit pair, us:         redis (2 instances) %.0f  disk (1 instance) %.0f  redis/disk %.2f\n",
              Median(pair_r), Median(pair_d), Median(pair_ratio));

  // 3. Failover under load, with the cluster's default (every node refuses
  // while a slot has no master) and with cluster-require-full-coverage off.
  Failover(*cluster, "full coverage required (default)", dir);
  cluster.reset();
  auto second = redisstore::testing::RedisServers::Cluster(3);
  if (!second) return 1;
  for (uint16_t p : second->ports()) (void)redisstore::testing::Ask(p, {"CONFIG", "SET", "cluster-require-full-coverage", "no"});
  Failover(*second, "cluster-require-full-coverage no", dir);
  std::filesystem::remove_all(dir);
  return 0;
}
