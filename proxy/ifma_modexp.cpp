#include "proxy/ifma_modexp.h"

// GCC 12's AVX-512 headers seed some intrinsics with a deliberately
// undefined value, which its own warning then reports as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "base/handles.h"

namespace velkor::proxy {
namespace {

// Numbers are held as limbs of 52 bits in 512-bit vectors of eight limbs
// each, least significant limb first: 32 limbs (1664 bits) for the
// 1536-bit primes of a 3072-bit key, 40 (2080 bits) for the 2048-bit
// primes of a 4096-bit key.
constexpr int kLimbBits = 52;
constexpr uint64_t kLimbMask = (uint64_t{1} << kLimbBits) - 1;
// The Montgomery products below stay under twice the modulus only while
// R = 2^(52 * limbs) > 4 * modulus.
constexpr int maxModulusBits(int limbs) { return limbs * kLimbBits - 2; }
constexpr int kSmallLimbs = 32;
constexpr int kLargeLimbs = 40;
// Smaller moduli, such as the 1024-bit primes of 2048-bit keys, have fast
// paths in OpenSSL itself.
constexpr int kMinModulusBits = 1100;
constexpr int kWindow = 5;
constexpr int kTableSize = 1 << kWindow;

template <int L>
struct alignas(64) Limbs {
  static constexpr int kVectors = L / 8;
  static constexpr int kBits = L * kLimbBits;
  // Byte buffers are read eight bytes at a time at any limb's offset.
  static constexpr size_t kBytes = kBits / 8 + 16;
  uint64_t v[L];
};

// Everything secret lives here, on the caller's stack, and is wiped on the
// way out.
template <int L>
struct alignas(64) Work {
  Limbs<L> table[kTableSize];
  Limbs<L> modulus;
  Limbs<L> r_squared;
  Limbs<L> base;
  Limbs<L> acc;
  Limbs<L> tmp;
  Limbs<L> one;
  unsigned char exponent[Limbs<L>::kBytes];
  unsigned char bytes[Limbs<L>::kBytes];
  ~Work() { OPENSSL_cleanse(this, sizeof *this); }
};

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;  // x86-64 is little-endian, as the buffers are
}

template <int L>
void toLimbs(Limbs<L>& out, const unsigned char* le) {
  for (int i = 0; i < L; ++i) {
    const int bit = i * kLimbBits;
    out.v[i] = (load64(le + bit / 8) >> (bit % 8)) & kLimbMask;
  }
}

template <int L>
void fromLimbs(unsigned char* le, const Limbs<L>& in) {
  unsigned __int128 pending = 0;
  int bits = 0;
  size_t pos = 0;
  for (int i = 0; i < L; ++i) {
    pending |= static_cast<unsigned __int128>(in.v[i]) << bits;
    bits += kLimbBits;
    while (bits >= 8) {
      le[pos++] = static_cast<unsigned char>(pending);
      pending >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) le[pos] = static_cast<unsigned char>(pending);
}

// -modulus^-1 mod 2^52, for an odd modulus.
uint64_t montgomeryFactor(uint64_t n0) {
  uint64_t x = n0;  // right in the lowest three bits
  for (int i = 0; i < 5; ++i) x *= 2 - n0 * x;
  return (0 - x) & kLimbMask;
}

// res = a * b / R mod n, below 2n when a and b are below 2n (Montgomery
// multiplication without the final subtraction). Word by word: each step
// adds a * b[i] and the multiple m of n that clears the lowest limb, then
// drops that limb. Low halves of the 104-bit products go to the limb they
// belong to, high halves one limb up (added after the shift). Limbs are
// only carried at the end: 40 steps of at most 2^54 each stay within 64
// bits.
//
// The steps are a chain (m needs the lowest limb, which needs the step
// before), so everything that does not need m is computed beside it: the
// products with b[i], and the lowest limb's carry, which is worked out
// with scalar multiplications instead of waiting for the vectors.
template <int L>
__attribute__((target("avx512f,avx512ifma"))) void montMul(Limbs<L>& res, const Limbs<L>& a, const Limbs<L>& b,
                                                           const Limbs<L>& n, uint64_t k0) {
  constexpr int kVectors = Limbs<L>::kVectors;
  __m512i av[kVectors], nv[kVectors], acc[kVectors];
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) {
    av[j] = _mm512_load_si512(a.v + 8 * j);
    nv[j] = _mm512_load_si512(n.v + 8 * j);
    acc[j] = _mm512_setzero_si512();
  }
  const __m512i zero = _mm512_setzero_si512();
  const uint64_t a0 = a.v[0];
  const uint64_t n0 = n.v[0];
  for (int i = 0; i < L; ++i) {
    const uint64_t bi = b.v[i];
    const __m512i bv = _mm512_set1_epi64(static_cast<long long>(bi));
    __m512i lo[kVectors], hi[kVectors];
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) {
      lo[j] = _mm512_madd52lo_epu64(acc[j], av[j], bv);
      hi[j] = _mm512_madd52hi_epu64(zero, av[j], bv);
    }
    // The lowest limb with a[0] * b[i] added, in a scalar register.
    const uint64_t low =
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(acc[0]))) + ((a0 * bi) & kLimbMask);
    const uint64_t m = (low * k0) & kLimbMask;
    const uint64_t carry = (low + ((n0 * m) & kLimbMask)) >> kLimbBits;
    const __m512i mv = _mm512_set1_epi64(static_cast<long long>(m));
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) {
      lo[j] = _mm512_madd52lo_epu64(lo[j], nv[j], mv);
      hi[j] = _mm512_madd52hi_epu64(hi[j], nv[j], mv);
    }
#pragma GCC unroll 8
    // Drop the cleared lowest limb; its carry and the high halves go to the
    // limbs one up, now one place lower.
    for (int j = 0; j < kVectors - 1; ++j) acc[j] = _mm512_add_epi64(_mm512_alignr_epi64(lo[j + 1], lo[j], 1), hi[j]);
    acc[kVectors - 1] = _mm512_add_epi64(_mm512_alignr_epi64(zero, lo[kVectors - 1], 1), hi[kVectors - 1]);
    acc[0] = _mm512_mask_add_epi64(acc[0], 1, acc[0], _mm512_set1_epi64(static_cast<long long>(carry)));
  }
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) _mm512_store_si512(res.v + 8 * j, acc[j]);
  uint64_t carry = 0;
  for (int i = 0; i < L; ++i) {
    const uint64_t t = res.v[i] + carry;
    res.v[i] = t & kLimbMask;
    carry = t >> kLimbBits;
  }
  // The result is below 2n < R, so nothing carries out of the top.
}

// out = table[index], reading every entry.
template <int L>
__attribute__((target("avx512f"))) void selectEntry(Limbs<L>& out, const Limbs<L>* table, unsigned index) {
  constexpr int kVectors = Limbs<L>::kVectors;
  __m512i v[kVectors];
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) v[j] = _mm512_setzero_si512();
  const __m512i want = _mm512_set1_epi64(index);
  for (int k = 0; k < kTableSize; ++k) {
    const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(k), want);
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) v[j] = _mm512_mask_load_epi64(v[j], hit, table[k].v + 8 * j);
  }
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) _mm512_store_si512(out.v + 8 * j, v[j]);
}

// x = x - n when x >= n, for x below 2n; without a branch.
template <int L>
void subtractIfNotBelow(Limbs<L>& x, const Limbs<L>& n) {
  uint64_t diff[L];
  uint64_t borrow = 0;
  for (int i = 0; i < L; ++i) {
    const uint64_t t = x.v[i] - n.v[i] - borrow;
    diff[i] = t & kLimbMask;
    borrow = t >> 63;
  }
  const uint64_t keep_diff = borrow - 1;  // all ones when there was no borrow
  for (int i = 0; i < L; ++i) x.v[i] = (diff[i] & keep_diff) | (x.v[i] & ~keep_diff);
  OPENSSL_cleanse(diff, sizeof diff);
}

unsigned windowAt(const unsigned char* le, int bit) {
  const unsigned two = static_cast<unsigned>(le[bit / 8]) | (static_cast<unsigned>(le[bit / 8 + 1]) << 8);
  return (two >> (bit % 8)) & (kTableSize - 1);
}

}  // namespace

bool FastModExpAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();  // in case this runs before libgcc's own set-up (static initialisers)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  }();
  return available;
}

bool FastModExpFits(int modulus_bits) {
  return modulus_bits >= kMinModulusBits && modulus_bits <= maxModulusBits(kLargeLimbs);
}

namespace {

// FastModExp with L limbs; its arguments are checked.
template <int L>
bool modExp(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus, int bits) {
  using N = Limbs<L>;
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr r_squared(BN_new());
  SecretBignumPtr result(BN_secure_new());
  if (ctx == nullptr || r_squared == nullptr || result == nullptr || BN_set_bit(r_squared.get(), 2 * N::kBits) != 1 ||
      BN_mod(r_squared.get(), r_squared.get(), modulus, ctx.get()) != 1) {
    return false;
  }
  Work<L> w{};
  if (BN_bn2lebinpad(modulus, w.bytes, N::kBytes) < 0) return false;
  toLimbs(w.modulus, w.bytes);
  if (BN_bn2lebinpad(r_squared.get(), w.bytes, N::kBytes) < 0) return false;
  toLimbs(w.r_squared, w.bytes);
  if (BN_bn2lebinpad(base, w.bytes, N::kBytes) < 0) return false;
  toLimbs(w.base, w.bytes);
  if (BN_bn2lebinpad(exponent, w.exponent, N::kBytes) < 0) return false;
  const uint64_t k0 = montgomeryFactor(w.modulus.v[0]);
  w.one.v[0] = 1;

  // table[k] = base^k * R mod n (below 2n).
  montMul(w.table[0], w.one, w.r_squared, w.modulus, k0);
  montMul(w.table[1], w.base, w.r_squared, w.modulus, k0);
  for (int k = 2; k < kTableSize; ++k) montMul(w.table[k], w.table[k - 1], w.table[1], w.modulus, k0);

  // The windows cover as many bits as the modulus has, whatever the
  // exponent's own length.
  const int windows = (bits + kWindow - 1) / kWindow;
  selectEntry(w.acc, w.table, windowAt(w.exponent, (windows - 1) * kWindow));
  for (int i = windows - 2; i >= 0; --i) {
    for (int s = 0; s < kWindow; ++s) montMul(w.acc, w.acc, w.acc, w.modulus, k0);
    selectEntry(w.tmp, w.table, windowAt(w.exponent, i * kWindow));
    montMul(w.acc, w.acc, w.tmp, w.modulus, k0);
  }
  montMul(w.tmp, w.acc, w.one, w.modulus, k0);  // leave the Montgomery form
  subtractIfNotBelow(w.tmp, w.modulus);

  std::memset(w.bytes, 0, sizeof w.bytes);
  fromLimbs(w.bytes, w.tmp);
  return BN_lebin2bn(w.bytes, N::kBytes, result.get()) != nullptr && BN_copy(out, result.get()) != nullptr;
}

}  // namespace

bool FastModExp(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus) {
  const int bits = BN_num_bits(modulus);
  if (!FastModExpAvailable() || !FastModExpFits(bits) || !BN_is_odd(modulus) || BN_is_negative(base) ||
      BN_is_negative(exponent) || BN_num_bits(exponent) > bits || BN_cmp(base, modulus) >= 0) {
    return false;
  }
  if (bits <= maxModulusBits(kSmallLimbs)) return modExp<kSmallLimbs>(out, base, exponent, modulus, bits);
  return modExp<kLargeLimbs>(out, base, exponent, modulus, bits);
}

}  // namespace velkor::proxy
