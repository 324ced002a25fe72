// What first contact with a new host costs in certificates: the CA key's
// signature by key kind, generating a leaf key inline, minting with a key
// made ahead, and a store miss and hit.
//   certs_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "certs/ca_pair.h"
#include "certs/certificate_store.h"
#include "certs/key_pool.h"
#include "certs/mint.h"

namespace {

using velkor::EvpMdCtxPtr;
using velkor::EvpPkeyPtr;
using namespace velkor::certs;  // NOLINT

constexpr int kKeys = 48;

// The CA kinds by benchmark argument: 0 EC P-256 (velkor-ca's default),
// 3072 and 4096 RSA (velkor-ca --rsa).
EvpPkeyPtr CaKey(int64_t kind) {
  if (kind == 0) return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kind)));
}

std::shared_ptr<const CaPair> Ca(int64_t kind) {
  static std::map<int64_t, std::shared_ptr<const CaPair>> cas;
  auto& ca = cas[kind];
  if (ca == nullptr) ca = NewCaPair(CaKey(kind), CaCertificateOptions{}).value();
  return ca;
}

const char* KindName(int64_t kind) { return kind == 0 ? "EC P-256" : kind == 3072 ? "RSA 3072" : "RSA 4096"; }

// The CA key's signature alone, as minting makes it (EVP_DigestSign with
// the key's digest) over a message the size of a leaf's signed part.
void BM_CaSignature(benchmark::State& state) {
  auto ca = Ca(state.range(0));
  state.SetLabel(KindName(state.range(0)));
  const std::string tbs(700, 'x');
  std::vector<unsigned char> sig(1024);
  for (auto _ : state) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = sig.size();
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, ca->key.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) !=
            1) {
      state.SkipWithError("signature failed");
      break;
    }
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_CaSignature)->Arg(0)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_GenerateLeafKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateLeafKey().value());
}
BENCHMARK(BM_GenerateLeafKey)->Unit(benchmark::kMillisecond)->Iterations(20);

// A whole minting with a leaf key made before the timed loop, by CA kind.
void BM_MintWithReadyKey(benchmark::State& state) {
  auto ca = Ca(state.range(0));
  state.SetLabel(KindName(state.range(0)));
  std::vector<EvpPkeyPtr> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(GenerateLeafKey().value());
  int i = 0;
  for (auto _ : state) {
    auto cred = MintCertificateWithKey(*ca, {"host" + std::to_string(i) + ".example:443"}, std::move(keys[i]));
    benchmark::DoNotOptimize(cred.value());
    ++i;
  }
}
BENCHMARK(BM_MintWithReadyKey)->Arg(0)->Arg(3072)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(kKeys);

// The same with the leaf key as OpenSSL 3's key generation returns it (held
// by its provider), beside the key pool's form, on the EC CA: what the
// pool's RSA object saves each minting.
void BM_MintWithProviderKey(benchmark::State& state) {
  auto ca = Ca(0);
  std::vector<EvpPkeyPtr> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})));
  int i = 0;
  for (auto _ : state) {
    auto cred = MintCertificateWithKey(*ca, {"host" + std::to_string(i) + ".example:443"}, std::move(keys[i]));
    benchmark::DoNotOptimize(cred.value());
    ++i;
  }
}
BENCHMARK(BM_MintWithProviderKey)->Unit(benchmark::kMillisecond)->Iterations(kKeys);

// A store miss as a tunnel sees it, with a full key pool, by CA kind.
void BM_StoreMissWithFullPool(benchmark::State& state) {
  state.SetLabel(KindName(state.range(0)));
  KeyPool keys(kKeys);
  keys.WaitUntilReady(kKeys, std::chrono::minutes(5));
  CertificateStore::Options options;
  options.Mint = [&keys](const CaPair& ca, const std::vector<std::string>& hosts) {
    return mintCertificate(ca, hosts, keys);
  };
  CertificateStore store(Ca(state.range(0)), options);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.certificateFor("new" + std::to_string(i++) + ".example:443"));
}
BENCHMARK(BM_StoreMissWithFullPool)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(kKeys / 2);

void BM_StoreHit(benchmark::State& state) {
  // Shared by the benchmark's threads; lives to the end of the process.
  static CertificateStore* store = [] {
    CertificateStore::Options options;
    options.KeyPoolSize = 0;
    auto* s = new CertificateStore(Ca(0), options);
    s->certificateFor("example.com:443");
    return s;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(store->certificateFor("example.com:443"));
}
BENCHMARK(BM_StoreHit)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
