// What first contact with a new host costs in certificates: generating a leaf
// key inline, minting with a key made ahead, and a store miss and hit.
//   certs_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proxy/ca_pair.h"
#include "proxy/ifma_modexp.h"
#include "proxy/certificate_store.h"
#include "proxy/key_pool.h"
#include "proxy/mint.h"

namespace {

using velkor::EvpPkeyPtr;
using namespace velkor::proxy;  // NOLINT

constexpr int kKeys = 48;

std::shared_ptr<const CaPair> Ca() {
  static std::shared_ptr<const CaPair> ca =
      NewCaPair(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096})), CaCertificateOptions{}).value();
  return ca;
}

void BM_GenerateLeafKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateLeafKey().value());
}
BENCHMARK(BM_GenerateLeafKey)->Unit(benchmark::kMillisecond)->Iterations(20);

// Signing only: the keys are made before the timed loop.
void BM_MintWithReadyKey(benchmark::State& state) {
  auto ca = Ca();
  std::vector<EvpPkeyPtr> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(GenerateLeafKey().value());
  int i = 0;
  for (auto _ : state) {
    auto cred = mintCertificateWithKey(*ca, {"host" + std::to_string(i) + ".example:443"}, std::move(keys[i]));
    benchmark::DoNotOptimize(cred.value());
    ++i;
  }
}
BENCHMARK(BM_MintWithReadyKey)->Unit(benchmark::kMillisecond)->Iterations(kKeys);

// A store miss as a tunnel sees it, with a full key pool: the same minting
// the store does by default, with the pool made visible so it can be waited on.
void BM_StoreMissWithFullPool(benchmark::State& state) {
  KeyPool keys(kKeys);
  keys.WaitUntilReady(kKeys, std::chrono::minutes(5));
  CertificateStore::Options options;
  options.Mint = [&keys](const CaPair& ca, const std::vector<std::string>& hosts) {
    return mintCertificate(ca, hosts, keys);
  };
  CertificateStore store(Ca(), options);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.certificateFor("new" + std::to_string(i++) + ".example:443"));
}
BENCHMARK(BM_StoreMissWithFullPool)->Unit(benchmark::kMillisecond)->Iterations(kKeys / 2);

// The same with an empty pool: every miss generates its key inline.
void BM_StoreMissWithoutPool(benchmark::State& state) {
  KeyPool keys(0);
  CertificateStore::Options options;
  options.Mint = [&keys](const CaPair& ca, const std::vector<std::string>& hosts) {
    return mintCertificate(ca, hosts, keys);
  };
  CertificateStore store(Ca(), options);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.certificateFor("new" + std::to_string(i++) + ".example:443"));
}
BENCHMARK(BM_StoreMissWithoutPool)->Unit(benchmark::kMillisecond)->Iterations(20);

// One half of a 3072- or 4096-bit RSA signature (an exponentiation modulo a
// 1536- or 2048-bit prime), by OpenSSL's constant-time exponentiation (0)
// and by FastModExp (1). Arguments: prime bits, method.
void BM_HalfExponent(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const bool fast = state.range(1) == 1;
  if (fast && !FastModExpAvailable()) {
    state.SkipWithError("no AVX-512 IFMA on this processor");
    return;
  }
  velkor::BignumPtr p(BN_new()), base(BN_new()), exponent(BN_new()), out(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  if (BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr) != 1 ||
      BN_rand_range(base.get(), p.get()) != 1 || BN_rand_range(exponent.get(), p.get()) != 1 ||
      BN_MONT_CTX_set(mont, p.get(), ctx) != 1) {
    state.SkipWithError("setup");
  } else {
    BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
    for (auto _ : state) {
      bool ok = fast ? FastModExp(out.get(), base.get(), exponent.get(), p.get())
                     : BN_mod_exp_mont_consttime(out.get(), base.get(), exponent.get(), p.get(), ctx, mont) == 1;
      if (!ok) state.SkipWithError("exponentiation failed");
    }
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
}
BENCHMARK(BM_HalfExponent)->ArgsProduct({{1536, 2048}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_StoreHit(benchmark::State& state) {
  // Shared by the benchmark's threads; lives to the end of the process.
  static CertificateStore* store = [] {
    CertificateStore::Options options;
    options.KeyPoolSize = 0;
    auto* s = new CertificateStore(Ca(), options);
    s->certificateFor("example.com:443");
    return s;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(store->certificateFor("example.com:443"));
}
BENCHMARK(BM_StoreHit)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
