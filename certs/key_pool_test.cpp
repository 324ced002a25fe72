#include "certs/key_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>

namespace velkor::certs {
namespace {

using std::chrono::seconds;

// Cheap stand-in keys, counted, so the tests see every generation.
struct CountingGenerator {
  std::atomic<int> calls{0};
  KeyPool::Generator Fn() {
    return [this]() -> Result<EvpPkeyPtr> {
      calls++;
      return EvpPkeyPtr(EVP_PKEY_new());
    };
  }
};

// Holds the generators of a test until opened; opened at the latest when the
// gate goes out of scope (declare it after the pool, so that a failed
// assertion never leaves the pool's thread waiting for ever).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void Set(bool o) {
    {
      std::lock_guard<std::mutex> l(mu);
      open = o;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
};
struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.Set(true); }
};

TEST(GenerateLeafKey, IsRsa2048WithExponent65537AndTwoPrimes) {
  Result<EvpPkeyPtr> key = GenerateLeafKey();
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_TRUE(BN_is_word(e, 65537));
  BN_free(e);
  BIGNUM* third = nullptr;
  EXPECT_NE(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third), 1) << "more than two primes";
  BN_free(third);
}

TEST(GenerateLeafKey, StopsWhenCanceled) {
  // What lets a pool's destruction cut a background generation short.
  std::atomic<bool> cancel{true};
  Result<EvpPkeyPtr> key = GenerateLeafKey(&cancel);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().code, ErrorCode::kCanceled);
  cancel = false;
  EXPECT_TRUE(GenerateLeafKey(&cancel).ok());
}

TEST(KeyPool, FillsToItsSizeThenWaitsAndRefillsWhatIsTaken) {
  CountingGenerator gen;
  KeyPool pool(3, gen.Fn());
  ASSERT_TRUE(pool.WaitUntilReady(3, seconds(30)));
  // The filler sleeps once the pool is full: no fourth key is made.
  EXPECT_EQ(gen.calls.load(), 3);
  EXPECT_EQ(pool.ready(), 3u);

  Result<EvpPkeyPtr> key = pool.Take();
  ASSERT_TRUE(key.ok());
  ASSERT_NE(key->get(), nullptr);
  ASSERT_TRUE(pool.WaitUntilReady(3, seconds(30)));
  EXPECT_EQ(gen.calls.load(), 4);
}

TEST(KeyPool, RefillWaitsForTakesToPauseUnlessThePoolRunsLow) {
  CountingGenerator gen;
  // Takes never pause for a century here: only running low makes it refill.
  // The first fill must not wait for it either, however long ago the
  // machine started (the steady clock counts from boot).
  KeyPool pool(8, gen.Fn(), std::chrono::hours(24 * 365 * 100));
  ASSERT_TRUE(pool.WaitUntilReady(8, seconds(30)));
  ASSERT_TRUE(pool.Take().ok());
  EXPECT_FALSE(pool.WaitUntilReady(8, std::chrono::milliseconds(200)));
  EXPECT_EQ(gen.calls.load(), 8) << "refilled during a burst of takes";
  // Two left, a quarter: it makes keys again, until more than a quarter is
  // ready, and then waits for the pause once more.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Take().ok());
  ASSERT_TRUE(pool.WaitUntilReady(3, seconds(30)));
  EXPECT_FALSE(pool.WaitUntilReady(4, std::chrono::milliseconds(200)));
  EXPECT_EQ(gen.calls.load(), 9);

  // With a short pause it refills what one take left.
  KeyPool quick(8, gen.Fn(), std::chrono::milliseconds(20));
  ASSERT_TRUE(quick.WaitUntilReady(8, seconds(30)));
  ASSERT_TRUE(quick.Take().ok());
  EXPECT_TRUE(quick.WaitUntilReady(8, seconds(30)));
}

TEST(GenerateLeafKey, KeyIsReadyToSignOnAnotherThread) {
  // The throwaway signature must leave a key any thread can sign with, and
  // its signatures must verify.
  Result<EvpPkeyPtr> key = GenerateLeafKey();
  ASSERT_TRUE(key.ok()) << key.error().text;
  std::string sig(256, '\0');
  size_t sig_len = sig.size();
  const unsigned char msg[] = "leaf";
  std::thread([&] {
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()), 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len, msg, sizeof msg), 1);
  }).join();
  EvpMdCtxPtr verify(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key->get()), 1);
  EXPECT_EQ(EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig_len, msg, sizeof msg), 1);
}

TEST(KeyPool, EmptyPoolGeneratesOnTheCallersThread) {
  CountingGenerator gen;
  KeyPool pool(0, gen.Fn());
  EXPECT_EQ(pool.ready(), 0u);
  Result<EvpPkeyPtr> key = pool.Take();
  ASSERT_TRUE(key.ok());
  EXPECT_NE(key->get(), nullptr);
  EXPECT_EQ(gen.calls.load(), 1);
}

TEST(KeyPool, ReadyKeysAreDistinctAndAnEmptyPoolLendsTheLastOneAgain) {
  // Real (EC) keys from a generator that can be held, so the pool cannot
  // refill while the burst below empties it.
  Gate gate;
  std::atomic<int> on_caller{0};
  const std::thread::id caller = std::this_thread::get_id();
  KeyPool pool(2, [&]() -> Result<EvpPkeyPtr> {
    if (std::this_thread::get_id() == caller) on_caller++;
    gate.Wait();
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  });
  GateOpener opener{gate};
  ASSERT_TRUE(pool.WaitUntilReady(2, seconds(30)));
  gate.Set(false);
  std::vector<EvpPkeyPtr> keys;
  for (int i = 0; i < 4; ++i) {
    Result<EvpPkeyPtr> key = pool.Take();
    ASSERT_TRUE(key.ok()) << key.error().text;
    keys.push_back(std::move(key).value());
  }
  EXPECT_EQ(on_caller.load(), 0) << "a take waited for a key generation";
  EXPECT_NE(EVP_PKEY_eq(keys[0].get(), keys[1].get()), 1) << "two ready keys are two keys";
  EXPECT_EQ(keys[2].get(), keys[1].get()) << "an empty pool lends the last key again";
  EXPECT_EQ(keys[3].get(), keys[1].get());

  gate.Set(true);
  ASSERT_TRUE(pool.WaitUntilReady(1, seconds(30)));
  Result<EvpPkeyPtr> fresh = pool.Take();
  ASSERT_TRUE(fresh.ok());
  for (const EvpPkeyPtr& k : keys) EXPECT_NE(EVP_PKEY_eq(fresh->get(), k.get()), 1) << "refilled: a new key again";
}

TEST(KeyPool, BeforeItsFirstKeyATakeGeneratesAndLendsThatKeyToTheNext) {
  // The pool's own thread is held, so only the caller can make a key.
  Gate gate;
  gate.Set(false);
  std::atomic<int> calls{0};
  const std::thread::id caller = std::this_thread::get_id();
  KeyPool pool(2, [&]() -> Result<EvpPkeyPtr> {
    if (std::this_thread::get_id() != caller) {
      gate.Wait();
      return Error::Msg("stopped");
    }
    calls++;
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  });
  GateOpener opener{gate};
  Result<EvpPkeyPtr> first = pool.Take();
  Result<EvpPkeyPtr> second = pool.Take();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(first->get(), second->get());
}

TEST(KeyPool, FailingGeneratorIsReportedAndNotRetriedInALoop) {
  std::atomic<int> calls{0};
  {
    KeyPool pool(4, [&]() -> Result<EvpPkeyPtr> {
      calls++;
      return Error::Msg("no entropy");
    });
    Result<EvpPkeyPtr> key = pool.Take();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text, "no entropy");
    EXPECT_FALSE(pool.WaitUntilReady(1, std::chrono::milliseconds(50)));
  }
  // One inline call and the filler's first; the filler then backs off
  // instead of spinning (a spinning filler makes thousands of calls here).
  EXPECT_LE(calls.load(), 4);
}

}  // namespace
}  // namespace velkor::certs
