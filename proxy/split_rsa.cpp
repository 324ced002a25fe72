// RSA_METHOD and the RSA accessors are deprecated in OpenSSL 3 but remain
// the only way to supply the exponentiation of an RSA private operation
// while keeping OpenSSL's padding, blinding and result check.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "proxy/split_rsa.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <exception>
#include <thread>

namespace velkor::proxy {

namespace {

std::atomic<uint64_t> split_operations{0};

using BnCtxPtr = OwnedPtr<BN_CTX, BN_CTX_free>;
using BnMontCtxPtr = OwnedPtr<BN_MONT_CTX, BN_MONT_CTX_free>;
using RsaPtr = OwnedPtr<RSA, RSA_free>;
// Intermediate values of a private operation: cleared when freed.
using SecretBnPtr = OwnedPtr<BIGNUM, BN_clear_free>;

// out = in^exponent mod prime, in constant time. Every temporary lives in
// this call's own context, so the two halves share nothing they write.
bool halfExponent(BIGNUM* out, const BIGNUM* in, const BIGNUM* prime, const BIGNUM* exponent) {
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnMontCtxPtr mont(BN_MONT_CTX_new());
  SecretBnPtr reduced(BN_secure_new());
  BignumPtr in_ct(BN_new());
  BignumPtr prime_ct(BN_new());
  BignumPtr exponent_ct(BN_new());
  if (ctx == nullptr || mont == nullptr || reduced == nullptr || in_ct == nullptr || prime_ct == nullptr ||
      exponent_ct == nullptr) {
    return false;
  }
  BN_with_flags(in_ct.get(), in, BN_FLG_CONSTTIME);
  BN_with_flags(prime_ct.get(), prime, BN_FLG_CONSTTIME);
  BN_with_flags(exponent_ct.get(), exponent, BN_FLG_CONSTTIME);
  return BN_MONT_CTX_set(mont.get(), prime_ct.get(), ctx.get()) == 1 &&
         BN_mod(reduced.get(), in_ct.get(), prime_ct.get(), ctx.get()) == 1 &&
         BN_mod_exp_mont_consttime(out, reduced.get(), exponent_ct.get(), prime_ct.get(), ctx.get(), mont.get()) == 1;
}

// r0 = I^d mod n by the CRT, the q half on a helper thread; then checked
// with the public exponent, as OpenSSL checks its own result.
bool splitModExp(BIGNUM* r0, const BIGNUM* I, RSA* rsa, BN_CTX* ctx) {
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
  if (n == nullptr || e == nullptr || p == nullptr || q == nullptr || dmp1 == nullptr || dmq1 == nullptr ||
      iqmp == nullptr) {
    return false;
  }
  SecretBnPtr m1(BN_secure_new());
  SecretBnPtr r1(BN_secure_new());
  BignumPtr r1_ct(BN_new());
  BignumPtr check(BN_new());
  if (m1 == nullptr || r1 == nullptr || r1_ct == nullptr || check == nullptr) return false;

  // The q half goes to a helper thread, but whichever of the two gets to it
  // first computes it: when the other processor is slow to wake up (a
  // virtual machine's idle processor can take a millisecond), this thread
  // does it after its own half, as OpenSSL would have.
  std::atomic<bool> q_claimed{false};
  bool q_ok = false;
  auto q_half = [&] {
    if (!q_claimed.exchange(true)) q_ok = halfExponent(m1.get(), I, q, dmq1);
  };
  try {
    std::thread helper(q_half);
    const bool p_ok = halfExponent(r0, I, p, dmp1);
    q_half();
    helper.join();
    if (!p_ok || !q_ok) return false;
  } catch (const std::exception&) {
    return false;  // no thread to be had: OpenSSL's own way still works
  }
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

const RSA_METHOD* splitMethod() {
  // One per process, never freed: keys made from it may live until exit.
  static const RSA_METHOD* method = [] {
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (m != nullptr && (RSA_meth_set1_name(m, "velkor split CRT") != 1 || RSA_meth_set_mod_exp(m, modExp) != 1)) {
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
  if (split == nullptr || RSA_set_method(rsa.get(), method) != 1 || EVP_PKEY_assign_RSA(split.get(), rsa.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  (void)rsa.release();  // owned by `split` now
  return split;
}

uint64_t SplitRsaOperations() { return split_operations.load(std::memory_order_relaxed); }

}  // namespace velkor::proxy
