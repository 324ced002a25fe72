#include "proxy/ifma_modexp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/handles.h"

namespace velkor::proxy {
namespace {

BignumPtr Random(int bits, bool odd, bool top) {
  BignumPtr n(BN_new());
  if (n == nullptr || BN_rand(n.get(), bits, top ? BN_RAND_TOP_ONE : BN_RAND_TOP_ANY,
                              odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY) != 1) {
    return nullptr;
  }
  return n;
}

BignumPtr Prime(int bits) {
  BignumPtr p(BN_new());
  if (p == nullptr || BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr) != 1) return nullptr;
  return p;
}

BignumPtr Value(const BIGNUM* n, long delta) {  // n + delta
  BignumPtr v(BN_dup(n));
  if (v == nullptr) return nullptr;
  if (delta >= 0 ? BN_add_word(v.get(), static_cast<BN_ULONG>(delta)) != 1
                 : BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta)) != 1) {
    return nullptr;
  }
  return v;
}

BignumPtr Small(BN_ULONG w) {
  BignumPtr v(BN_new());
  if (v != nullptr && BN_set_word(v.get(), w) != 1) v.reset();
  return v;
}

std::string Hex(const BIGNUM* n) {
  char* s = BN_bn2hex(n);
  std::string out = s != nullptr ? s : "?";
  OPENSSL_free(s);
  return out;
}

// Checks FastModExp against OpenSSL's own exponentiation.
void ExpectSameAsOpenSsl(const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus, const std::string& what) {
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr want(BN_new()), got(BN_new());
  ASSERT_TRUE(ctx && want && got);
  ASSERT_EQ(BN_mod_exp(want.get(), base, exponent, modulus, ctx.get()), 1);
  ASSERT_TRUE(FastModExp(got.get(), base, exponent, modulus)) << what;
  EXPECT_EQ(BN_cmp(got.get(), want.get()), 0) << what << ": got " << Hex(got.get()) << " want " << Hex(want.get());
}

class FastModExpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FastModExpAvailable()) GTEST_SKIP() << "this processor has no AVX-512 IFMA";
  }
};

TEST_F(FastModExpTest, AgreesWithOpenSslOnEdgeValues) {
  // Moduli of the sizes it serves: prime halves of 3072- and 4096-bit
  // keys, odd numbers that are not prime, and the smallest and largest
  // sizes each of its two widths takes.
  std::vector<std::pair<std::string, BignumPtr>> moduli;
  moduli.emplace_back("1536-bit prime", Prime(1536));
  moduli.emplace_back("2048-bit prime", Prime(2048));
  moduli.emplace_back("2048-bit odd", Random(2048, true, true));
  moduli.emplace_back("1100-bit odd", Random(1100, true, true));
  moduli.emplace_back("1662-bit odd", Random(1662, true, true));
  moduli.emplace_back("1663-bit odd", Random(1663, true, true));
  moduli.emplace_back("2078-bit odd", Random(2078, true, true));
  for (const auto& [name, n] : moduli) {
    ASSERT_NE(n, nullptr) << name;
    const int bits = BN_num_bits(n.get());
    std::vector<std::pair<std::string, BignumPtr>> bases;
    bases.emplace_back("0", Small(0));
    bases.emplace_back("1", Small(1));
    bases.emplace_back("2", Small(2));
    bases.emplace_back("n-1", Value(n.get(), -1));
    bases.emplace_back("n-2", Value(n.get(), -2));
    bases.emplace_back("random", Random(bits - 1, false, false));
    std::vector<std::pair<std::string, BignumPtr>> exponents;
    exponents.emplace_back("0", Small(0));
    exponents.emplace_back("1", Small(1));
    exponents.emplace_back("65537", Small(65537));
    exponents.emplace_back("n-1", Value(n.get(), -1));
    exponents.emplace_back("full length", Random(bits, false, true));
    exponents.emplace_back("short", Random(300, false, true));
    BignumPtr all_ones(BN_new());
    ASSERT_TRUE(all_ones && BN_set_bit(all_ones.get(), bits) == 1 && BN_sub_word(all_ones.get(), 1) == 1);
    exponents.emplace_back("all ones", std::move(all_ones));
    for (const auto& [bname, b] : bases) {
      for (const auto& [ename, e] : exponents) {
        ASSERT_TRUE(b && e);
        ExpectSameAsOpenSsl(b.get(), e.get(), n.get(), name + ", base " + bname + ", exponent " + ename);
      }
    }
  }
}

TEST_F(FastModExpTest, AgreesWithOpenSslOnRandomHalves) {
  // Many bases and exponents for one prime, as a CA key's half sees them.
  for (int bits : {1536, 2048}) {
    BignumPtr p = Prime(bits);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 30; ++i) {
      BignumPtr base(BN_new()), exponent(BN_new());
      ASSERT_TRUE(base && exponent && BN_rand_range(base.get(), p.get()) == 1 &&
                  BN_rand_range(exponent.get(), p.get()) == 1);
      ExpectSameAsOpenSsl(base.get(), exponent.get(), p.get(),
                          std::to_string(bits) + " bits, round " + std::to_string(i));
    }
  }
}

TEST(FastModExp, DeclinesWhatItDoesNotHandle) {
  BignumPtr n = Random(2048, true, true);
  BignumPtr even = Random(2048, false, true);
  ASSERT_TRUE(n && even && BN_clear_bit(even.get(), 0) == 1);
  BignumPtr small = Random(1099, true, true), large = Random(2079, true, true);
  BignumPtr base = Small(5), exponent = Small(7);
  BignumPtr too_big_base = Value(n.get(), 0), long_exponent = Random(2049, false, true);
  BignumPtr negative = Small(3);
  ASSERT_TRUE(small && large && base && exponent && too_big_base && long_exponent && negative);
  BN_set_negative(negative.get(), 1);
  struct Case {
    const char* what;
    const BIGNUM* base;
    const BIGNUM* exponent;
    const BIGNUM* modulus;
  };
  const Case cases[] = {
      {"even modulus", base.get(), exponent.get(), even.get()},
      {"1099-bit modulus", base.get(), exponent.get(), small.get()},
      {"2079-bit modulus", base.get(), exponent.get(), large.get()},
      {"base equal to the modulus", too_big_base.get(), exponent.get(), n.get()},
      {"exponent longer than the modulus", base.get(), long_exponent.get(), n.get()},
      {"negative base", negative.get(), exponent.get(), n.get()},
      {"negative exponent", base.get(), negative.get(), n.get()},
  };
  for (const Case& c : cases) {
    BignumPtr out = Small(42);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(FastModExp(out.get(), c.base, c.exponent, c.modulus)) << c.what;
    EXPECT_TRUE(BN_is_word(out.get(), 42)) << c.what << ": output touched";
  }
  EXPECT_FALSE(FastModExpFits(1099));
  EXPECT_TRUE(FastModExpFits(1536));
  EXPECT_TRUE(FastModExpFits(2048));
  EXPECT_FALSE(FastModExpFits(2079));
}

}  // namespace
}  // namespace velkor::proxy
