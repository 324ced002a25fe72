// The cost of a fiber's context switch: a suspend and a resume (two switches)
// of a fiber that loops, and the start of a fresh function on a kept fiber
// (what a worker pays per connection it serves on one).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/fiber.h"

namespace {

using velkor::Fiber;

constexpr size_t kStack = 256 * 1024;

void BM_SuspendResume(benchmark::State& state) {
  auto f = Fiber::New(kStack);
  if (f == nullptr) {
    state.SkipWithError("no fiber");
    return;
  }
  bool stop = false;
  f->Reset([&stop] {
    while (!stop) Fiber::Suspend();
  });
  for (auto _ : state) f->Resume();
  stop = true;
  f->Resume();
  if (!f->finished()) std::abort();
}
BENCHMARK(BM_SuspendResume);

void BM_StartAndFinish(benchmark::State& state) {
  auto f = Fiber::New(kStack);
  if (f == nullptr) {
    state.SkipWithError("no fiber");
    return;
  }
  int runs = 0;
  for (auto _ : state) {
    f->Reset([&runs] { ++runs; });
    f->Resume();
  }
  if (runs != static_cast<int>(state.iterations())) std::abort();
}
BENCHMARK(BM_StartAndFinish);

}  // namespace

BENCHMARK_MAIN();
