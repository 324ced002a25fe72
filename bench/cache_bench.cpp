// Micro-benchmarks of the caching layer without sockets: what a hit costs
// inside the proxy, how fast a large hit streams out of the memory store,
// and how much memory recording a large miss takes.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/generated_body.h"
#include "cache/caching_forwarder.h"
#include "cache/memory_store.h"
#include "http/date.h"
#include "http/url.h"

namespace velkor::cache {
namespace {

// An upstream that answers every request with a generated body.
class GeneratingUpstream final : public http::Forwarder {
 public:
  explicit GeneratingUpstream(uint64_t size) : size_(size) {}
  Result<std::unique_ptr<http::Response>> Forward(http::Request& request) override {
    auto r = std::make_unique<http::Response>();
    r->status_text = "OK";
    r->headers.Set("Cache-Control", "max-age=60");
    r->headers.Set("Content-Length", std::to_string(size_));
    r->content_length = static_cast<int64_t>(size_);
    r->request_method = request.method;
    r->body = std::make_unique<bench::GeneratedBody>(size_);
    return r;
  }

 private:
  uint64_t size_;
};

// A store that reads what it is given and keeps nothing, like a disk store
// whose writes cost nothing.
class DiscardStore final : public RecordStore {
 public:
  std::shared_ptr<const std::string> Get(const std::string&) override { return nullptr; }
  void Set(const std::string&, std::string_view) override {}
  void Delete(const std::string&) override {}
  std::unique_ptr<http::BodyReader> GetStream(const std::string&) override { return nullptr; }
  void SetStream(const std::string&, http::BodyReader& source) override {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto got = source.Read(std::span<char>(buf.data(), buf.size()));
      if (!got.ok() || *got == 0) return;
      stored += *got;
    }
  }
  uint64_t stored = 0;
};

std::unique_ptr<http::Request> Get(const std::string& url) {
  auto r = std::make_unique<http::Request>();
  r->method = "GET";
  r->url = *http::ParseRequestTarget(url, false);
  r->body = std::make_unique<http::BytesBody>(std::string());
  return r;
}

// What the proxy does with an answer: stamp it, read it out, close it.
uint64_t Consume(http::Response& r, std::vector<char>& buf) {
  r.headers.Set("X-Session-No", "1");
  r.transfer_encoding = {};
  uint64_t total = 0;
  for (;;) {
    auto got = r.body->Read(std::span<char>(buf.data(), buf.size()));
    if (!got.ok() || *got == 0) break;
    total += *got;
  }
  r.body->Close();
  return total;
}

std::string FreshRecord(size_t body_size) {
  std::string date = http::FormatRfc1123(http::Clock::now());
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_size) +
         "\r\nCache-Control: max-age=86400\r\nContent-Type: application/octet-stream\r\nDate: " + date +
         "\r\nEtag: \"abc\"\r\nX-Session-No: 1\r\n\r\n" + std::string(body_size, 'b');
}

void BM_FreshHit1KiB(benchmark::State& state) {
  static auto store = [] {
    auto s = std::make_shared<MemoryStore>();
    s->Set("http://bench.test/1k", FreshRecord(1024));
    return s;
  }();
  CachingForwarder fwd(store, true, std::make_shared<GeneratingUpstream>(1024));
  std::vector<char> buf(16384);
  for (auto _ : state) {
    auto req = Get("http://bench.test/1k");
    auto r = fwd.Forward(*req);
    if (!r.ok() || (*r)->headers.Get("X-From-Cache") != "1") {
      state.SkipWithError("not a hit");
      break;
    }
    benchmark::DoNotOptimize(Consume(**r, buf));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshHit1KiB)->Threads(1)->Threads(2);

void BM_Hit100MiB(benchmark::State& state) {
  constexpr uint64_t kSize = 100ULL << 20;
  auto store = std::make_shared<MemoryStore>(MemoryStoreOptions{.TotalBytesMax = 256ULL << 20,
                                                                 .RecordBytesMax = 128ULL << 20});
  store->Set("http://bench.test/100m", FreshRecord(kSize));
  CachingForwarder fwd(store, true, std::make_shared<GeneratingUpstream>(0));
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto req = Get("http://bench.test/100m");
    auto r = fwd.Forward(*req);
    if (!r.ok() || Consume(**r, buf) != kSize) {
      state.SkipWithError("short hit");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Hit100MiB)->Unit(benchmark::kMillisecond);

long PeakRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A 1 GiB miss recorded through the spill file; "peak_rss_growth_MiB" is how
// far the process's peak resident memory rose while it ran.
void BM_Miss1GiBRecorded(benchmark::State& state) {
  constexpr uint64_t kSize = 1ULL << 30;
  long before = PeakRssKiB();
  auto store = std::make_shared<DiscardStore>();
  CachingForwarder fwd(store, true, std::make_shared<GeneratingUpstream>(kSize));
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto req = Get("http://bench.test/1g");
    auto r = fwd.Forward(*req);
    if (!r.ok() || Consume(**r, buf) != kSize) {
      state.SkipWithError("short miss");
      break;
    }
  }
  if (store->stored <= kSize) state.SkipWithError("record not stored");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRssKiB() - before) / 1024.0;
}
BENCHMARK(BM_Miss1GiBRecorded)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace velkor::cache

BENCHMARK_MAIN();
