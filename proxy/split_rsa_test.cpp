// The test builds a key with a damaged CRT value through the RSA accessors.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "proxy/split_rsa.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::proxy {
namespace {

EvpPkeyPtr RsaKey(size_t bits) { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits)); }

std::string Sign(EVP_PKEY* key, const std::string& msg, int padding = RSA_PKCS1_PADDING) {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return "";
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(pctx, padding) != 1) return "";
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(msg.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, data, msg.size()) != 1) return "";
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, msg.size()) != 1) return "";
  sig.resize(len);
  return sig;
}

bool Verifies(EVP_PKEY* key, const std::string& msg, const std::string& sig, int padding = RSA_PKCS1_PADDING) {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  return EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

TEST(SplitSigningKey, SignsTheSameBytesAsTheKeyItself) {
  // 4096 bits is the size of the CA keys velkor-ca makes; the halves of it
  // and of 3072-bit keys take the AVX-512 exponentiation where the
  // processor has it.
  for (size_t bits : {size_t{2048}, size_t{3072}, size_t{4096}}) {
    EvpPkeyPtr key = RsaKey(bits);
    ASSERT_NE(key, nullptr);
    EvpPkeyPtr split = SplitSigningKey(key.get());
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(split.get()), static_cast<int>(bits));
    EXPECT_EQ(EVP_PKEY_eq(split.get(), key.get()), 1);
    for (const std::string& msg :
         std::vector<std::string>{"", "a", "certificate to be signed", std::string(5000, 'x')}) {
      const uint64_t before = SplitRsaOperations();
      std::string expected = Sign(key.get(), msg);
      std::string got = Sign(split.get(), msg);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(got, expected) << bits << "-bit key, message of " << msg.size() << " bytes";
      EXPECT_EQ(SplitRsaOperations(), before + 1) << "not computed on two threads";
    }
    // PSS signatures are randomised: they must verify with the original key.
    std::string pss = Sign(split.get(), "pss", RSA_PKCS1_PSS_PADDING);
    EXPECT_TRUE(Verifies(key.get(), "pss", pss, RSA_PKCS1_PSS_PADDING)) << bits;
  }
}

TEST(SplitSigningKey, OnlyForTwoPrimeRsa) {
  struct Case {
    const char* name;
    EvpPkeyPtr key;
  };
  std::vector<Case> cases;
  cases.push_back({"EC P-256", EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))});
  cases.push_back({"Ed25519", EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))});
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* three = nullptr;
  ASSERT_TRUE(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3) == 1 && EVP_PKEY_keygen(ctx.get(), &three) == 1);
  cases.push_back({"three-prime RSA", EvpPkeyPtr(three)});
  for (const Case& c : cases) {
    ASSERT_NE(c.key, nullptr) << c.name;
    EXPECT_EQ(SplitSigningKey(c.key.get()), nullptr) << c.name;
  }
  EXPECT_EQ(SplitSigningKey(nullptr), nullptr);
}

TEST(SplitSigningKey, SignsFromManyThreadsAtOnce) {
  EvpPkeyPtr key = RsaKey(2048);
  EvpPkeyPtr split = SplitSigningKey(key.get());
  ASSERT_NE(split, nullptr);
  std::vector<std::string> sigs(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sigs.size(); ++i) {
    threads.emplace_back([&, i] { sigs[i] = Sign(split.get(), "message " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sigs.size(); ++i) {
    EXPECT_EQ(sigs[i], Sign(key.get(), "message " + std::to_string(i))) << i;
  }
}

std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

size_t ThreadsOfThisProcess() { return ThreadIds().size(); }

// The count once it is `want`, or after 5 s whatever it is then. A joined
// thread stays listed a moment after its joiner wakes: it has cleared its
// id, which ends the join, but the kernel has not yet reaped it.
size_t ThreadsOnceSettledAt(size_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t n = ThreadsOfThisProcess();
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadsOfThisProcess();
  }
  return n;
}

TEST(SplitSigningKey, HelperThreadLivesAsLongAsTheKey) {
  EvpPkeyPtr key = RsaKey(2048);
  const size_t before = ThreadsOfThisProcess();
  EvpPkeyPtr split = SplitSigningKey(key.get());
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "one waiting helper per key";
  // A signing context holds its own reference: the helper must outlive it
  // until the last reference goes, and then stop.
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, split.get()), 1);
  split.reset();
  const std::string msg = "signed after the key's own reference went";
  std::string sig(256, '\0');
  size_t len = sig.size();
  ASSERT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  sig.resize(len);
  EXPECT_TRUE(Verifies(key.get(), msg, sig));
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
  md.reset();
  EXPECT_EQ(ThreadsOnceSettledAt(before), before) << "helper thread left running";
}

// Signs on a thread of its own bound to `cpu`; returns the signature.
std::string SignOn(int cpu, EVP_PKEY* key, const std::string& msg) {
  std::string sig;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) sig = Sign(key, msg);
  }).join();
  return sig;
}

TEST(SplitSigningKey, HelperIsKeptOffTheSignersProcessor) {
  // Woken on the signer's processor, the helper would take it over and the
  // halves would run one after the other.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";

  EvpPkeyPtr key = RsaKey(2048);
  const std::set<pid_t> before = ThreadIds();
  EvpPkeyPtr split = SplitSigningKey(key.get());
  ASSERT_NE(split, nullptr);
  std::vector<pid_t> added;
  for (pid_t id : ThreadIds()) {
    if (before.count(id) == 0) added.push_back(id);
  }
  ASSERT_EQ(added.size(), 1u);
  const pid_t helper = added[0];

  for (int signer : {cpus[0], cpus[1], cpus[0]}) {
    const uint64_t split_before = SplitRsaOperations();
    const std::string msg = "signed on processor " + std::to_string(signer);
    EXPECT_EQ(SignOn(signer, split.get(), msg), Sign(key.get(), msg));
    EXPECT_EQ(SplitRsaOperations(), split_before + 1);
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(helper, sizeof mask, &mask), 0);
    for (int c : cpus) {
      EXPECT_EQ(CPU_ISSET(c, &mask) != 0, c != signer) << "processor " << c << ", signer on " << signer;
    }
  }
}

TEST(SplitSigningKey, AWrongHalfFallsBackToACorrectSignature) {
  // A damaged CRT exponent gives a wrong half, as a hardware fault would:
  // the check against the public exponent must catch it, and the signature
  // that goes out must still be right (never the faulty one, which would
  // give away the primes).
  EvpPkeyPtr good = RsaKey(2048);
  RSA* rsa = EVP_PKEY_get1_RSA(good.get());
  ASSERT_NE(rsa, nullptr);
  RSA* damaged = RSAPrivateKey_dup(rsa);
  RSA_free(rsa);
  ASSERT_NE(damaged, nullptr);
  const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_crt_params(damaged, &dmp1, &dmq1, &iqmp);
  BIGNUM* wrong = BN_dup(dmq1);
  ASSERT_EQ(BN_add_word(wrong, 2), 1);
  ASSERT_EQ(RSA_set0_crt_params(damaged, BN_dup(dmp1), wrong, BN_dup(iqmp)), 1);
  EvpPkeyPtr bad(EVP_PKEY_new());
  ASSERT_EQ(EVP_PKEY_assign_RSA(bad.get(), damaged), 1);

  EvpPkeyPtr split = SplitSigningKey(bad.get());
  ASSERT_NE(split, nullptr);
  const uint64_t before = SplitRsaOperations();
  std::string sig = Sign(split.get(), "faulty half");
  EXPECT_EQ(SplitRsaOperations(), before) << "a failed check still counted as split";
  EXPECT_TRUE(Verifies(good.get(), "faulty half", sig));
  EXPECT_EQ(sig, Sign(good.get(), "faulty half"));
}

}  // namespace
}  // namespace velkor::proxy
