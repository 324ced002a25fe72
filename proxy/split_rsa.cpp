// RSA_METHOD and the RSA accessors are deprecated in OpenSSL 3 but remain
// the only way to supply the exponentiation of an RSA private operation
// while keeping OpenSSL's padding, blinding and result check.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "proxy/split_rsa.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "proxy/ifma_modexp.h"

namespace velkor::proxy {

namespace {

std::atomic<uint64_t> split_operations{0};

using RsaPtr = OwnedPtr<RSA, RSA_free>;

// out = in^exponent mod prime, in constant time. Every temporary lives in
// this call's own context, so the two halves share nothing they write.
bool halfExponent(BIGNUM* out, const BIGNUM* in, const BIGNUM* prime, const BIGNUM* exponent) {
  BnCtxPtr ctx(BN_CTX_secure_new());
  SecretBignumPtr reduced(BN_secure_new());
  BignumPtr in_ct(BN_new());
  BignumPtr prime_ct(BN_new());
  BignumPtr exponent_ct(BN_new());
  if (ctx == nullptr || reduced == nullptr || in_ct == nullptr || prime_ct == nullptr || exponent_ct == nullptr) {
    return false;
  }
  BN_with_flags(in_ct.get(), in, BN_FLG_CONSTTIME);
  BN_with_flags(prime_ct.get(), prime, BN_FLG_CONSTTIME);
  BN_with_flags(exponent_ct.get(), exponent, BN_FLG_CONSTTIME);
  if (BN_mod(reduced.get(), in_ct.get(), prime_ct.get(), ctx.get()) != 1) return false;
  // The primes of 3072- and 4096-bit keys go about twice as fast with
  // AVX-512 IFMA, which this OpenSSL only uses for smaller keys; it
  // declines other sizes and processors.
  if (FastModExp(out, reduced.get(), exponent_ct.get(), prime_ct.get())) return true;
  BnMontCtxPtr mont(BN_MONT_CTX_new());
  return mont != nullptr && BN_MONT_CTX_set(mont.get(), prime_ct.get(), ctx.get()) == 1 &&
         BN_mod_exp_mont_consttime(out, reduced.get(), exponent_ct.get(), prime_ct.get(), ctx.get(), mont.get()) == 1;
}

// The q half of one private operation, offered to a key's helper thread.
// Whichever of the two threads claims it first computes it.
struct QHalf {
  const BIGNUM* in;
  const BIGNUM* q;
  const BIGNUM* dmq1;
  BIGNUM* out;
  std::atomic<bool> claimed{false};
  bool ok = false;
  bool finished = false;  // the helper is done with it; under the helper's lock

  void ComputeUnlessClaimed() {
    if (!claimed.exchange(true)) ok = halfExponent(out, in, q, dmq1);
  }
};

// One thread per split key, waiting for q halves. It is started with the
// key and sleeps between signatures instead of being started for each: a
// thread started while its parent keeps computing waits on the parent's
// processor for a scheduler tick (2-3 ms here), while a sleeping thread that
// is woken starts on the idle processor within microseconds. It takes one
// half at a time; a signature that finds it busy computes both halves
// itself, as OpenSSL would.
//
// Before it is woken, the helper is kept off the signing thread's processor.
// Left to itself the scheduler often wakes it there (when the other
// processors look busy, with idle-priority work for one), and it then
// preempts the signer and the two halves run one after the other.
class HalfHelper final {
 public:
  // Returns once the helper has said who it is, so that the first signature
  // can already keep it off the signer's processor.
  HalfHelper() : thread_([this] { run(); }) {
    MutexLock l(mu_);
    l.Await(finished_, [&]() NO_THREAD_SAFETY_ANALYSIS { return started_; });
  }
  ~HalfHelper() {
    {
      MutexLock l(mu_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  HalfHelper(const HalfHelper&) = delete;
  HalfHelper& operator=(const HalfHelper&) = delete;

  // False when the helper is busy or stopping; the caller keeps the half.
  bool Offer(QHalf* half) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (stop_ || busy_ || offered_ != nullptr) return false;
      offered_ = half;
    }
    keepOffProcessor(sched_getcpu());
    work_.notify_one();
    return true;
  }

  // After this the helper no longer touches `half`: it was either never
  // picked up or has been finished (computed, or found claimed).
  void Withdraw(QHalf* half) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (offered_ == half) {
      offered_ = nullptr;
      return;
    }
    l.Await(finished_, [&]() NO_THREAD_SAFETY_ANALYSIS { return half->finished; });
  }

 private:
  // Narrows the helper's processors to those it was started with except
  // `cpu`. Skipped when that leaves none, when `cpu` is already the one left
  // out, or before the helper has said who it is; a refusal (the allowed
  // set changed meanwhile) only costs the parallel half.
  void keepOffProcessor(int cpu) {
    const pid_t tid = tid_.load(std::memory_order_acquire);
    if (tid == 0 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_) || CPU_COUNT(&allowed_) < 2) return;
    if (excluded_.exchange(cpu, std::memory_order_relaxed) == cpu) return;
    cpu_set_t others = allowed_;
    CPU_CLR(cpu, &others);
    if (sched_setaffinity(tid, sizeof others, &others) != 0) excluded_.store(-1, std::memory_order_relaxed);
  }

  void run() EXCLUDES(mu_) {
    CPU_ZERO(&allowed_);
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) == 0) {
      tid_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
    }
    {
      MutexLock l(mu_);
      started_ = true;
    }
    finished_.notify_all();
    for (;;) {
      QHalf* half = nullptr;
      {
        MutexLock l(mu_);
        l.Await(work_, [&]() NO_THREAD_SAFETY_ANALYSIS { return stop_ || offered_ != nullptr; });
        if (offered_ == nullptr) return;  // stopping, nothing pending
        half = offered_;
        offered_ = nullptr;
        busy_ = true;
      }
      half->ComputeUnlessClaimed();
      {
        MutexLock l(mu_);
        busy_ = false;
        half->finished = true;
      }
      finished_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable work_;
  std::condition_variable finished_;
  QHalf* offered_ GUARDED_BY(mu_) = nullptr;
  bool busy_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  // The processors the helper may run on when started; written by the
  // helper before it publishes tid_, read-only after.
  cpu_set_t allowed_;
  std::atomic<pid_t> tid_{0};
  std::atomic<int> excluded_{-1};  // the processor the helper is kept off
  std::thread thread_;             // last: started once everything above exists
};

// r0 = I^d mod n by the CRT, the q half on the key's helper thread; then
// checked with the public exponent, as OpenSSL checks its own result.
bool splitModExp(BIGNUM* r0, const BIGNUM* I, RSA* rsa, BN_CTX* ctx) {
  auto* helper = static_cast<HalfHelper*>(RSA_get_app_data(rsa));
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
  if (helper == nullptr || n == nullptr || e == nullptr || p == nullptr || q == nullptr || dmp1 == nullptr ||
      dmq1 == nullptr || iqmp == nullptr) {
    return false;
  }
  SecretBignumPtr m1(BN_secure_new());
  SecretBignumPtr r1(BN_secure_new());
  BignumPtr r1_ct(BN_new());
  BignumPtr check(BN_new());
  if (m1 == nullptr || r1 == nullptr || r1_ct == nullptr || check == nullptr) return false;

  QHalf q_half{I, q, dmq1, m1.get()};
  const bool offered = helper->Offer(&q_half);
  const bool p_ok = halfExponent(r0, I, p, dmp1);
  // When the helper has not got to it yet (its processor was slow to wake
  // up), this thread does the q half after its own.
  q_half.ComputeUnlessClaimed();
  if (offered) helper->Withdraw(&q_half);
  if (!p_ok || !q_half.ok) return false;
  // r0 = m1 + q * ((r0 - m1) * iqmp mod p)
  if (BN_sub(r0, r0, m1.get()) != 1) return false;
  if (BN_is_negative(r0) && BN_add(r0, r0, p) != 1) return false;
  if (BN_mul(r1.get(), r0, iqmp, ctx) != 1) return false;
  BN_with_flags(r1_ct.get(), r1.get(), BN_FLG_CONSTTIME);
  if (BN_mod(r0, r1_ct.get(), p, ctx) != 1) return false;
  if (BN_is_negative(r0) && BN_add(r0, r0, p) != 1) return false;
  if (BN_mul(r1.get(), r0, q, ctx) != 1 || BN_add(r0, r1.get(), m1.get()) != 1) return false;

  // A fault in either half would otherwise give out a signature from which
  // the primes can be computed.
  if (BN_mod_exp(check.get(), r0, e, n, ctx) != 1) return false;
  return BN_cmp(check.get(), I) == 0;
}

int modExp(BIGNUM* r0, const BIGNUM* I, RSA* rsa, BN_CTX* ctx) {
  if (splitModExp(r0, I, rsa, ctx)) {
    split_operations.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  ERR_clear_error();
  return RSA_meth_get_mod_exp(RSA_PKCS1_OpenSSL())(r0, I, rsa, ctx);
}

// Called when the key's last reference goes: stops its helper thread, then
// frees what OpenSSL's own method keeps.
int finish(RSA* rsa) {
  delete static_cast<HalfHelper*>(RSA_get_app_data(rsa));
  RSA_set_app_data(rsa, nullptr);
  int (*base)(RSA*) = RSA_meth_get_finish(RSA_PKCS1_OpenSSL());
  return base != nullptr ? base(rsa) : 1;
}

const RSA_METHOD* splitMethod() {
  // One per process, never freed: keys made from it may live until exit.
  static const RSA_METHOD* method = [] {
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (m != nullptr && (RSA_meth_set1_name(m, "velkor split CRT") != 1 || RSA_meth_set_mod_exp(m, modExp) != 1 ||
                         RSA_meth_set_finish(m, finish) != 1)) {
      RSA_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

EvpPkeyPtr SplitSigningKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
  const RSA_METHOD* method = splitMethod();
  if (method == nullptr) return nullptr;
  // A copy of its own: the legacy RSA object OpenSSL hands out for `key`
  // is shared with it, and must keep OpenSSL's method.
  RsaPtr view(EVP_PKEY_get1_RSA(key));
  RsaPtr rsa(view != nullptr ? RSAPrivateKey_dup(view.get()) : nullptr);
  if (rsa == nullptr || RSA_get_multi_prime_extra_count(rsa.get()) != 0) {
    ERR_clear_error();
    return nullptr;
  }
  const BIGNUM *p = nullptr, *q = nullptr, *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_factors(rsa.get(), &p, &q);
  RSA_get0_crt_params(rsa.get(), &dmp1, &dmq1, &iqmp);
  if (p == nullptr || q == nullptr || dmp1 == nullptr || dmq1 == nullptr || iqmp == nullptr) return nullptr;
  EvpPkeyPtr split(EVP_PKEY_new());
  if (split == nullptr || RSA_set_method(rsa.get(), method) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // From here on the method's finish stops the helper when `rsa` is freed.
  try {
    RSA_set_app_data(rsa.get(), new HalfHelper());
  } catch (const std::exception&) {
    return nullptr;  // no thread to be had: callers sign with `key` itself
  }
  if (EVP_PKEY_assign_RSA(split.get(), rsa.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  (void)rsa.release();  // owned by `split` now
  return split;
}

uint64_t SplitRsaOperations() { return split_operations.load(std::memory_order_relaxed); }

}  // namespace velkor::proxy
