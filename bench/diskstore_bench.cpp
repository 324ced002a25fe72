// Micro-benchmarks of the disk store through the caching layer's interface:
//   Set      a record written and flushed to the device (file and directory)
//   GetHit   a record served by the read cache
//   GetMiss  a record read from its file through the read cache's copying
//            reader (two keys take turns in a budget that holds one, so
//            every read misses and then stores, evicting the other)
//   GetStream  a record streamed as the caching layer reads one (hit: /1,
//            miss: /0)
//   GetFile  a record read from its file with the read cache switched off
//   GetHitBudget, GetMissBudget  GetHit and GetMiss with a disk budget set
//            (far above what the run writes: the cost of keeping the books
//            of uses, not of evicting)
// for 1 KiB and 1 MiB records, and reads of different keys on 1 and 2
// threads side by side (items_per_second is the total over the threads);
// the key digest and the store's hit path are also timed apart. Files go to a fresh directory under /tmp, removed
// at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "diskstore/disk_record_cache.h"
#include "diskstore/disk_store.h"
#include "diskstore/key_filename.h"

namespace velkor::diskstore {
namespace {

std::string g_root;

std::string Record(size_t size, char fill) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  std::string r = head;
  r.resize(std::max(size, head.size()), fill);
  r.resize(size);
  return r;
}

// `disk_max` above 0 sets a disk budget (far above what the run writes, so
// that the books are kept but nothing is evicted) and starts its keeper.
std::unique_ptr<DiskRecordCache> NewRecords(const std::string& name, uint64_t budget, uint64_t disk_max = 0) {
  Options o;
  o.BasePath = g_root + "/" + name;
  o.CacheSizeMax = budget;
  o.DiskSizeMax = disk_max;
  auto store = DiskStore::New(o);
  store->StartBudgetKeeper();
  return std::make_unique<DiskRecordCache>(store);
}

constexpr uint64_t kBenchDiskBudget = uint64_t{20} << 30;

std::string Key(int i) { return "http://bench.example/record/" + std::to_string(i); }

void BM_Set(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto records = NewRecords("set-" + std::to_string(size), 104857600);
  const std::string rec = Record(size, 's');
  int i = 0;
  for (auto _ : state) records->Set(Key(i++ % 16), rec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void getHit(benchmark::State& state, DiskRecordCache& records, size_t size) {
  records.Set(Key(0), Record(size, 'h'));
  if (!records.Get(Key(0))) state.SkipWithError("record not found");
  for (auto _ : state) {
    auto r = records.Get(Key(0));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Two keys take turns in a read cache that holds one: every read misses.
void getMiss(benchmark::State& state, DiskRecordCache& records, size_t size) {
  records.Set(Key(0), Record(size, 'a'));
  records.Set(Key(1), Record(size, 'b'));
  int i = 0;
  for (auto _ : state) {
    auto r = records.Get(Key(i++ & 1));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_GetHit(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto records = NewRecords("hit-" + std::to_string(size), 104857600);
  getHit(state, *records, size);
}

// The same with a disk budget: the hit also notes the record's use.
void BM_GetHitBudget(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto records = NewRecords("hit-budget-" + std::to_string(size), 104857600, kBenchDiskBudget);
  getHit(state, *records, size);
}

void BM_GetMiss(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto records = NewRecords("miss-" + std::to_string(size), size);
  getMiss(state, *records, size);
}

void BM_GetMissBudget(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto records = NewRecords("miss-budget-" + std::to_string(size), size, kBenchDiskBudget);
  getMiss(state, *records, size);
}

void BM_GetFile(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto records = NewRecords("file-" + std::to_string(size), 0);
  records->Set(Key(0), Record(size, 'f'));
  for (auto _ : state) {
    auto r = records->Get(Key(0));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A record streamed from the read cache, as the caching layer reads one
// (through a 4 KiB buffer), and from its file when the cache misses.
void BM_GetStream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool hit = state.range(1) != 0;
  auto records = NewRecords("stream-" + std::to_string(size) + (hit ? "-hit" : "-miss"), hit ? 104857600 : size);
  records->Set(Key(0), Record(size, 'a'));
  records->Set(Key(1), Record(size, 'b'));
  char buf[4096];
  int i = 0;
  for (auto _ : state) {
    auto body = records->GetStream(Key(hit ? 0 : (i++ & 1)));
    size_t total = 0;
    for (;;) {
      auto got = body->Read(std::span<char>(buf, sizeof buf));
      if (!got.ok() || *got == 0) break;
      total += *got;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Shared by the threads of one run; made before the threads start.
struct Shared {
  std::unique_ptr<DiskRecordCache> hit;
  std::unique_ptr<DiskRecordCache> miss;
};

Shared& SharedFor(size_t size) {
  static Shared small, large;
  Shared& s = size <= 1024 ? small : large;
  static std::once_flag once_small, once_large;
  std::call_once(size <= 1024 ? once_small : once_large, [&] {
    s.hit = NewRecords("threads-hit-" + std::to_string(size), 104857600);
    s.miss = NewRecords("threads-miss-" + std::to_string(size), size);
    for (int t = 0; t < 4; ++t) {
      s.hit->Set(Key(t), Record(size, 'h'));
      s.hit->Get(Key(t));
      s.miss->Set(Key(2 * t), Record(size, 'a'));
      s.miss->Set(Key(2 * t + 1), Record(size, 'b'));
    }
  });
  return s;
}

// Each thread reads its own key.
void BM_GetHitThreads(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  DiskRecordCache& records = *SharedFor(size).hit;
  const std::string key = Key(state.thread_index());
  for (auto _ : state) {
    auto r = records.Get(key);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each thread takes turns between two keys of its own; every read misses.
void BM_GetMissThreads(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  DiskRecordCache& records = *SharedFor(size).miss;
  const std::string keys[2] = {Key(2 * state.thread_index()), Key(2 * state.thread_index() + 1)};
  int i = 0;
  for (auto _ : state) {
    auto r = records.Get(keys[i++ & 1]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The file name of a cache key alone (MD5 in hexadecimal).
void BM_KeyToFilename(benchmark::State& state) {
  const std::string key = Key(state.thread_index()) + "/some/longer/path?with=query&and=more";
  for (auto _ : state) {
    auto name = keyToFilename(key);
    benchmark::DoNotOptimize(name);
  }
  state.SetItemsProcessed(state.iterations());
}

// A read-cache hit on the store itself, without the key's digest.
void BM_StoreHitThreads(benchmark::State& state) {
  DiskStore& store = *SharedFor(1024).hit->store();
  const std::string key = keyToFilename(Key(state.thread_index()));
  for (auto _ : state) {
    auto r = store.ReadShared(key);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Set)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHit)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetMiss)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHitBudget)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetMissBudget)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStream)->ArgsProduct({{1024, 1 << 20}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetFile)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyToFilename)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_StoreHitThreads)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetHitThreads)->Arg(1024)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetMissThreads)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::diskstore

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velkor-diskstore-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  velkor::diskstore::g_root = tmpl;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
